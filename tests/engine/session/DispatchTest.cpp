// What the host sends, as the engine handles it over a real link: the Hello,
// admission and the display list, control kinds, and peer input that is short
// or malformed.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/Text.h"
#include "core/lan/WakeOnLan.h"
#include "engine/session/SessionEngine.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

constexpr uint32_t kControl = static_cast<uint32_t>(PacketType::Control);

// An engine connected to a host of this process.
struct Connected {
  kvtest::ControllerSetup controller;
  kvtest::LocalHost host;
  SessionEngine engine;
  kvtest::EngineLog log{engine};
  std::vector<Connection> connections;

  Connected() {
    kvtest::use_ui_dispatcher();
    host.serve();
    engine.start(utf8_to_wide(host.address()), L"", false, false);
    ok = host.wait_connected() && log.wait_connected();
  }
  ~Connected() {
    // The test's own slots go first: the engine's last signals fire while it
    // stops, after the test's locals they write into are gone.
    connections.clear();
    engine.stop();
    log.wait_finished();
  }
  bool ok = false;
};

TEST(SessionDispatch, AHostTooOldEndsTheSessionAndTheRestOfItsBatch) {
  Connected c;
  ASSERT_TRUE(c.ok);
  int admitted = 0;
  c.connections.push_back(c.engine.admitted.connect([&] { ++admitted; }));
  c.engine.hold_turns_for_tests(true);
  Packet old = make_hello(0, 1, "old host");
  old.a = 2;
  c.host.send(std::move(old));
  c.host.admit();  // never handled
  ASSERT_TRUE(kvtest::wait_until([&] { return c.engine.held_messages_for_tests() >= 3; }));
  c.engine.hold_turns_for_tests(false);
  ASSERT_TRUE(c.log.wait_finished());

  EXPECT_EQ(c.engine.end_code(), 13);
  EXPECT_EQ(c.log.ended, (std::vector<std::wstring>{L"对方版本过低，请对方升级"}));
  EXPECT_TRUE(c.log.saw_status(L"对方版本过低，请对方升级"));
  EXPECT_EQ(admitted, 0);
  EXPECT_TRUE(c.log.host_names.empty());
  ASSERT_TRUE(c.host.wait_control(static_cast<uint32_t>(ControlKind::EndSession)));
  EXPECT_EQ(c.host.control_values(static_cast<uint32_t>(ControlKind::EndSession)), std::vector<uint32_t>{0});
}

TEST(SessionDispatch, AdmissionSendsTheOptionsAndTheHostsWordsAreTaken) {
  Connected c;
  ASSERT_TRUE(c.ok);
  std::vector<std::vector<DisplayItem>> lists;
  std::vector<uint32_t> permission_words;
  std::vector<std::string> macs;
  int admitted = 0;
  c.connections.push_back(c.engine.displays.connect([&](const std::vector<DisplayItem>& d) { lists.push_back(d); }));
  c.connections.push_back(c.engine.permissions.connect([&](uint32_t p) { permission_words.push_back(p); }));
  c.connections.push_back(c.engine.host_facts.connect([&](const std::string& m) { macs.push_back(m); }));
  c.connections.push_back(c.engine.admitted.connect([&] { ++admitted; }));
  c.engine.set_bitrate_cap(20);
  c.engine.choose_display(-2);

  c.host.admit(0, "first name");
  c.host.send(make_hello(0, 1, "second name"));  // a later Hello changes nothing
  c.host.send(make_control(ControlKind::Permissions, 0x1ff));
  c.host.send(make_host_facts({MacAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !permission_words.empty() && !macs.empty(); }));

  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(c.log.host_names, (std::vector<std::wstring>{L"first name"}));
  EXPECT_TRUE(c.log.saw_status(L"对方已允许，正在等待画面…"));
  EXPECT_EQ(permission_words, std::vector<uint32_t>{0x7f});
  EXPECT_EQ(c.engine.host_permissions(), 0x7fu);
  EXPECT_EQ(macs, std::vector<std::string>{"02:11:22:33:44:55"});
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].name, L"显示器 1 · 主屏 · Test Monitor");
  EXPECT_TRUE(lists[0][0].shown);

  // The burst, in its order.
  ASSERT_TRUE(c.host.wait_control(static_cast<uint32_t>(ControlKind::HostSound)));
  std::vector<uint32_t> kinds;
  for (const Packet& p : c.host.received()) {
    uint32_t kind = 0;
    uint32_t value = 0;
    if (p.type != kControl || !read_control(p, &kind, &value) || kind == 7 || kind == 16) continue;
    kinds.push_back(kind);
    if (kind == static_cast<uint32_t>(ControlKind::BitrateCap)) {
      EXPECT_EQ(value, 20000u);
    }
    if (kind == static_cast<uint32_t>(ControlKind::Monitor)) {
      EXPECT_EQ(value, 0xFFFFFFFEu);
    }
  }
  EXPECT_EQ(kinds, (std::vector<uint32_t>{37, 11, 28, 10}));
}

TEST(SessionDispatch, AnOldPongReportsARoundTripOfAMinute) {
  Connected c;
  ASSERT_TRUE(c.ok);
  kvtest::JumpClock clock;
  c.host.link().set_answer_pings(false);
  c.host.admit();
  ASSERT_TRUE(c.host.wait_control(static_cast<uint32_t>(ControlKind::Ping)));
  c.host.send(make_control(ControlKind::Pong, static_cast<uint32_t>(clock.now() - 70000)));
  // A Ping the link answered before its answers were turned off may have
  // been reported first: look for the report of this Pong.
  std::vector<uint32_t> reports;
  const bool reported = kvtest::wait_until([&] {
    reports = c.host.control_values(static_cast<uint32_t>(ControlKind::LinkQuality));
    return !reports.empty() && (reports.back() & 0xffff) >= 1000;
  });
  ASSERT_TRUE(reported);
  EXPECT_EQ(reports.back() & 0xffff, 60000u);
}

// A Pong is timed when the link received it: seconds the engine thread spent
// elsewhere before it got to the message are not a slow network.
TEST(SessionDispatch, APongIsTimedWhenItArrivedNotWhenTheEngineTookIt) {
  Connected c;
  ASSERT_TRUE(c.ok);
  kvtest::JumpClock clock;
  c.host.link().set_answer_pings(false);
  c.host.admit();
  ASSERT_TRUE(c.host.wait_control(static_cast<uint32_t>(ControlKind::Ping)));
  c.engine.hold_turns_for_tests(true);
  // The Pong itself is held: other messages of the admission may be held
  // before it arrives.
  const size_t held = c.engine.held_pongs_for_tests();
  c.host.send(make_control(ControlKind::Pong, static_cast<uint32_t>(clock.now() - 700)));
  ASSERT_TRUE(kvtest::wait_until([&] { return c.engine.held_pongs_for_tests() > held; }));
  clock.advance(3000);  // the engine thread was busy for three seconds
  c.engine.hold_turns_for_tests(false);
  std::vector<uint32_t> reports;
  ASSERT_TRUE(kvtest::wait_until([&] {
    reports = c.host.control_values(static_cast<uint32_t>(ControlKind::LinkQuality));
    return !reports.empty() && (reports.back() & 0xffff) >= 700;
  }));
  EXPECT_LT(reports.back() & 0xffff, 2000u);
}

TEST(SessionDispatch, ChatIsCleanedAndLimitedToEightInFiveSeconds) {
  Connected c;
  ASSERT_TRUE(c.ok);
  kvtest::JumpClock clock;
  std::vector<std::wstring> chats;
  c.connections.push_back(c.engine.chat_received.connect([&](const std::wstring& t) { chats.push_back(t); }));
  c.host.admit();
  c.engine.hold_turns_for_tests(true);
  c.host.send(make_chat("\xE2\x80\xAE hello \x01"));
  for (int i = 0; i < 8; ++i) c.host.send(make_chat("n" + std::to_string(i)));
  ASSERT_TRUE(kvtest::wait_until([&] { return c.engine.held_messages_for_tests() >= 9; }));
  kvtest::LogCapture capture;
  c.engine.hold_turns_for_tests(false);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return capture.count("chat: the host sends too fast") == 1; }));
  ASSERT_TRUE(kvtest::drain_ui());
  ASSERT_EQ(chats.size(), 8u);
  EXPECT_EQ(chats[0], L"hello");
  clock.advance(5000);
  c.host.send(make_chat("later"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return chats.size() == 9; }));
  EXPECT_EQ(chats.back(), L"later");
}

}  // namespace

namespace {

TEST(SessionDispatch, ASilentHostIsShownAsUnstableUntilHeardAgain) {
  Connected c;
  ASSERT_TRUE(c.ok);
  std::vector<bool> unstable;
  c.connections.push_back(c.engine.link_unstable.connect([&](bool on) { unstable.push_back(on); }));
  c.host.admit();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return c.engine.host_admitted(); }));
  kvtest::JumpClock clock;
  c.host.link().set_answer_pings(false);
  // A ping went unanswered, so the pongs have stopped (one may still be on
  // its way: it only delays the verdict by real time).
  ASSERT_TRUE(c.host.wait_control(static_cast<uint32_t>(ControlKind::Ping)));
  clock.advance(kLinkStallMs);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !unstable.empty(); }, 60000));
  EXPECT_EQ(unstable, std::vector<bool>{true});
  EXPECT_TRUE(c.log.saw_status(L"网络不稳定…"));
  c.host.send(make_chat("back"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return unstable.size() == 2; }));
  EXPECT_FALSE(unstable[1]);
  EXPECT_EQ(c.log.statuses.back(), L"对方已允许，正在等待画面…");
}

}  // namespace

namespace {

// Every message kind the host sends, whole; the mutation pass below flips
// and cuts them.
std::vector<Packet> host_messages() {
  std::vector<Packet> out;
  out.push_back(make_hello(0x400, 7, "host"));
  DisplayEntry d;
  d.width = 1920;
  d.height = 1080;
  d.flags = kDisplayPrimary | kDisplayShown | 8;
  d.name = "Model";
  out.push_back(make_host_state({d, d}, 0));
  std::vector<uint8_t> shape(4 * 4 * 4, 0x80);
  CursorSample sample{};
  out.push_back(make_cursor(3, sample, 4, 4, shape.data(), shape.size()));
  out.push_back(make_chat("hello there"));
  out.push_back(make_host_facts({MacAddress{1, 2, 3, 4, 5, 6}}));
  out.push_back(make_control(ControlKind::Permissions, 0x1ff));
  out.push_back(make_control(ControlKind::AskTwoFactor, 0x103));
  const std::vector<uint8_t> garbage(64, 0x5A);
  out.push_back(make_video(3, false, false, 0, 0, garbage.data(), garbage.size()));
  out.push_back(make_video(2, true, false, 64, 64, garbage.data(), garbage.size()));
  Packet ticket;
  ticket.type = static_cast<uint32_t>(PacketType::UdpRelayTicket);
  ticket.payload.assign(18, 0);
  out.push_back(ticket);
  Packet punch;
  punch.type = static_cast<uint32_t>(PacketType::TcpPunch);
  const std::string text = "not an address\n[::1]:\n:0\n";
  punch.payload.assign(text.begin(), text.end());
  out.push_back(punch);
  return out;
}

TEST(SessionDispatch, FlippedAndCutHostMessagesAreIgnoredOrCounted) {
  Connected c;
  ASSERT_TRUE(c.ok);
  c.host.admit(kHostCapTcpPunch);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return c.engine.host_admitted(); }));
  size_t sent = 0;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const Packet& whole : host_messages()) {
    for (int round = 0; round < 12; ++round) {
      Packet m = whole;
      if (!m.payload.empty()) {
        if (round % 2 == 0) {
          m.payload[next() % m.payload.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
        } else {
          m.payload.resize(next() % m.payload.size());
        }
      }
      if (round % 3 == 2) m.a ^= next();
      if (!packet_valid(m)) continue;  // the link would drop the connection: not this check's concern
      c.host.send(std::move(m));
      ++sent;
    }
  }
  EXPECT_GT(sent, 50u);
  // Still the same session, still answering: a Ping after the storm is
  // answered and nothing reconnected.
  c.host.send(make_control(ControlKind::Ping, 4242));
  ASSERT_TRUE(c.host.wait_control(static_cast<uint32_t>(ControlKind::Pong)));
  EXPECT_NE(std::find(c.log.states.begin(), c.log.states.end(), SessionEngine::Connected), c.log.states.end());
  EXPECT_EQ(std::count(c.log.states.begin(), c.log.states.end(), SessionEngine::Reconnecting), 0);
  EXPECT_TRUE(c.engine.link_connected());
}

}  // namespace

namespace {

Packet message_of(PacketType type, const std::string& payload) {
  Packet p;
  p.type = static_cast<uint32_t>(type);
  p.payload.assign(payload.begin(), payload.end());
  return p;
}

// Path-upgrade messages the engine cannot use. A TcpPunch naming no address
// is dropped by the engine on the same link; a relay ticket of the wrong size
// already breaks the link's message rules, so the link is dropped and the
// session reconnects.
TEST(SessionDispatch, UnusablePathUpgradeMessagesAreDroppedAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    Packet message;
    const char* line;
    bool link_dropped;
  };
  const char* kNoAddress = "tcp punch: the host's message";
  const std::vector<Case> cases = {
      {"punch, no address", message_of(PacketType::TcpPunch, "not an address\n"), kNoAddress, false},
      {"punch, port 0 and none", message_of(PacketType::TcpPunch, "10.0.0.1:0\n[::1]:\n"), kNoAddress, false},
      {"punch, empty", message_of(PacketType::TcpPunch, ""), kNoAddress, false},
      {"ticket of 17 bytes", message_of(PacketType::UdpRelayTicket, std::string(17, '\x01')),
       "protocol violation: type 18 payload 17 bytes, dropping link", true},
      {"ticket of 19 bytes", message_of(PacketType::UdpRelayTicket, std::string(19, '\x01')),
       "protocol violation: type 18 payload 19 bytes, dropping link", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connected c;
    ASSERT_TRUE(c.ok);
    int admitted = 0;
    c.connections.push_back(c.engine.admitted.connect([&] { ++admitted; }));
    c.host.admit(kHostCapTcpPunch);
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return admitted == 1; }));
    kvtest::LogCapture capture;
    Packet message = k.message;
    c.host.send(std::move(message));
    ASSERT_TRUE(capture.wait_for(k.line));
    if (k.link_dropped) {
      ASSERT_TRUE(kvtest::pump_ui_until([&] {
        return std::count(c.log.states.begin(), c.log.states.end(), SessionEngine::Reconnecting) > 0;
      }));
      c.host.close();
      c.host.serve();
      ASSERT_TRUE(c.host.wait_connected());
      c.host.admit(kHostCapTcpPunch);
      ASSERT_TRUE(kvtest::pump_ui_until([&] { return admitted == 2; }));
    }
    // Still answering, on the link it has now.
    c.host.send(make_control(ControlKind::Ping, 4242));
    ASSERT_TRUE(c.host.wait_control(static_cast<uint32_t>(ControlKind::Pong)));
    EXPECT_TRUE(c.engine.link_connected());
    EXPECT_TRUE(c.log.ended.empty());
    EXPECT_EQ(capture.count(k.line), 1u);
    EXPECT_EQ(capture.count("udp relay:"), 0u);
    if (!k.link_dropped) {
      EXPECT_EQ(std::count(c.log.states.begin(), c.log.states.end(), SessionEngine::Reconnecting), 0);
    }
  }
}

}  // namespace

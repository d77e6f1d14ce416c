// The host's dispatch, control kinds and permissions over a real session:
// the host test program serving, link_peer.exe controlling.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base/Hex.h"
#include "core/base/Text.h"
#include "core/clip/ClipTypes.h"
#include "core/clip/ClipWire.h"
#include "core/link/Packet.h"
#include "engine/fs/FsRemote.h"
#include "core/term/TermProtocol.h"
#include "core/transfer/FileWire.h"
#include "core/tunnel/TunnelProtocol.h"
#include "engine/host/HostEngine.h"
#include "support/LinkTestSupport.h"
#include "support/ClipTestSupport.h"
#include "support/HostHarness.h"
#include "support/Loopback.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using nlohmann::json;

size_t logged(HostProgram& host, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : host.process.logs()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

json packet_command(const kelvaron::Packet& p) {
  return {{"cmd", "send"}, {"type", p.type}, {"a", p.a}, {"b", p.b}, {"sub", p.sub},
          {"hex", kelvaron::to_hex(p.payload.data(), p.payload.size())}};
}

class HostDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.start("never"));
    ASSERT_TRUE(controller.connect(host.port));
  }
  void admit(uint32_t flags = 0x8) {
    const size_t from = host.process.event_count();
    ASSERT_TRUE(controller.hello(flags, "controller"));
    ASSERT_FALSE(host.signal(8, nullptr, kSlowMs, from).empty());
    host.command({{"cmd", "answer"}, {"allow", true}});
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty());
  }
  // Waits for the Control reply `kind` with `value` from event index `from`.
  bool reply(uint32_t kind, uint32_t value, size_t from) {
    return !controller.process.wait_event([&](const json& e) { return control_is(e, kind, value); }, kSlowMs, from)
                .empty();
  }
  // Sets the session's permissions from the host panel and waits until the
  // controller is told.
  void perms(uint32_t word) {
    const size_t from = controller.process.event_count();
    host.command({{"cmd", "perms"}, {"word", word}});
    ASSERT_TRUE(reply(23, word, from));
  }
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  // The controller runs on this computer: its clipboard is synchronised all
  // the same.
  EnvOverride clip_loopback_{L"KELVARON_CLIP_LOOPBACK", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture or where a click lands
  HostProgram host;
  Controller controller;
};

TEST_F(HostDispatch, BeforeAdmissionOnlyTheWayInCounts) {
  // A Ping is answered before the Hello.
  controller.control(7, 4242);
  ASSERT_TRUE(reply(8, 4242, 0));
  // Kinds other than Ping, EndSession and TwoFactorAnswer wait for admission.
  controller.control(24, 77);
  controller.control(21, 1);
  admit();
  controller.control(24, 5);
  ASSERT_TRUE(host.process.wait_log("controller shows at most 10 fps, sending no more than that"));
  EXPECT_EQ(logged(host, "at most 77 fps"), 0u);
  EXPECT_EQ(logged(host, "view-only mode"), 0u);
}

TEST_F(HostDispatch, AdmittedSessionGetsItsPermissionsAndControlsAreClamped) {
  admit();
  ASSERT_TRUE(reply(23, 0x7F, 0)) << "Permissions";
  ASSERT_TRUE(reply(37, 0x1FFF, 0)) << "Features";
  EXPECT_TRUE(host.process.wait_log("session permissions 0x7f"));

  controller.control(24, 5);
  ASSERT_TRUE(host.process.wait_log("controller shows at most 10 fps, sending no more than that"));
  controller.control(24, 1001);
  ASSERT_TRUE(host.process.wait_log("controller lifted its frame rate cap"));
  controller.control(24, 0);  // the same cap again: nothing to say
  controller.control(28, 1000000);
  ASSERT_TRUE(host.process.wait_log("controller caps the video bitrate at 1000000 kbps"));
  EXPECT_EQ(logged(host, "controller lifted its frame rate cap"), 1u);
  controller.control(28, 1000001);
  ASSERT_TRUE(host.process.wait_log("controller lifted its video bitrate cap"));
  controller.control(34, 2);  // HEVC refused: HEVC and HEVC 4:4:4 were never offered
  controller.control(41, 1);
  EXPECT_FALSE(host.signal(15, [](const json& a) { return a[0] == true; }).empty());
  EXPECT_EQ(logged(host, "cannot decode H265"), 0u);

  // The peer's file requests run as the console user on a host that serves
  // another user (the service's agent). Under Wine the unelevated token comes
  // at identification level only, as on Windows without the user's shell: no
  // thread can take it, so a listing is refused. An interactive host (every
  // Wine process is elevated) works with its own token and serves it.
  const auto list_answer = [&](uint32_t id) {
    const size_t from = controller.process.event_count();
    controller.process.send(packet_command(kelvaron::make_fs_list(id, "C:\\")));
    return controller.process.wait_event(
        [&](const json& e) {
          return e.value("type", 0u) == 12 && (e.value("sub", 0u) & 0xFF) == 2 && e.value("a", 0u) == id;
        },
        kSlowMs, from);
  };
  const json own = list_answer(76);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own["b"], 0) << "an elevated interactive host lists with its own token";
  host.command({{"cmd", "privileged"}, {"on", true}});
  uint32_t id = 77;
  json refused;
  for (; id < 1000 && (refused.empty() || refused["b"] != kelvaron::kFsRefusedNoUserToken); ++id) {
    refused = list_answer(id);
    ASSERT_FALSE(refused.empty());
  }
  EXPECT_EQ(refused["b"], kelvaron::kFsRefusedNoUserToken) << "the reason goes to the controller";
  EXPECT_TRUE(host.process.wait_log("no token of the console user"));
  host.command({{"cmd", "privileged"}, {"on", false}});
  json served;
  for (; id < 2000 && (served.empty() || served["b"] != 0); ++id) {
    served = list_answer(id);
    ASSERT_FALSE(served.empty());
  }
  EXPECT_EQ(served["b"], 0);
  EXPECT_GT(served.value("size", 0u), 5u) << "with entries";
}

TEST_F(HostDispatch, ViewOnlyAndMissingPermissionsRefuseWhatTheyShould) {
  admit();
  ASSERT_TRUE(reply(23, 0x7F, 0));
  size_t from = controller.process.event_count();
  size_t host_from = host.process.event_count();
  controller.control(21, 1);
  ASSERT_FALSE(host.signal(7, [](const json& a) { return a[0] == true; }, kSlowMs, host_from).empty());
  // In view-only mode input kinds do nothing; sound and virtual displays are answered.
  controller.control(26, 0);         // LockComputer
  controller.control(14, 1);         // LockKeys
  controller.control(12, 1);         // VirtualDisplay on: input, ignored
  controller.control(12, 0);         // VirtualDisplay off passes: none here, so refused
  ASSERT_TRUE(reply(50, 2, from));
  controller.control(45, 1);         // HostMute
  ASSERT_TRUE(reply(46, 2, from));
  controller.control(9, 0);          // PrivacyScreen off passes with the privacy bit
  ASSERT_FALSE(host.signal(26, [](const json& a) { return a[0] == false; }, kSlowMs, host_from).empty());
  EXPECT_FALSE(host.fired(34, host_from)) << "no lock in view-only mode";
  size_t answers = 0;
  for (const json& e : controller.process.events()) answers += control_is(e, 50, 2) ? 1 : 0;
  EXPECT_EQ(answers, 1u) << "only the request with 0 reached the answer";

  // Without the privacy bit even "off" is dropped; without files an offer is refused.
  // Taking the bit away turns the privacy screen off itself, and the host may
  // print that after the controller has heard of the new permissions.
  host_from = host.process.event_count();
  perms(0x75);
  ASSERT_FALSE(host.signal(26, [](const json& a) { return a[0] == false; }, kSlowMs, host_from).empty());
  host_from = host.process.event_count();
  from = controller.process.event_count();
  controller.control(9, 0);
  const kelvaron::Packet offer = kelvaron::make_file_offer(5, 10, "a.txt", "", 0);
  controller.process.send({{"cmd", "send"}, {"type", 7}, {"a", 5}, {"sub", 1},
                           {"hex", kelvaron::to_hex(offer.payload.data(), offer.payload.size())}});
  const json refused = controller.process.wait_event(
      [](const json& e) { return e.value("type", 0u) == 7 && (e.value("sub", 0u) & 0xFF) == 4; }, kSlowMs, from);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused["a"], 5);
  EXPECT_NE(refused.value("text", std::string()).find("files not permitted"), std::string::npos);
  EXPECT_FALSE(host.fired(26, host_from));
  // Without files printing is refused too (view-only as well).
  controller.control(51, 1);
  ASSERT_TRUE(reply(52, 2, from));
}

// What a read of clipboard files got (type 7 subtypes 9 and 10 with its
// stream id): the bytes, "failed", or empty while nothing came.
std::string clip_answer(const json& e) {
  if (e.empty()) return std::string();
  if ((e.value("sub", 0u) & 0xFF) == kelvaron::kClipSubReadFailed) return "failed";
  std::vector<uint8_t> bytes;
  if (!kelvaron::from_hex(e.value("hex", std::string()), &bytes) || bytes.size() < 8) return "?";
  return std::string(bytes.begin() + 8, bytes.end());  // after the offset
}

bool clip_answer_to(const json& e, uint32_t stream) {
  const uint32_t sub = e.value("sub", 0u) & 0xFF;
  return e.value("type", 0u) == 7 && e.value("a", 0u) == stream &&
         (sub == kelvaron::kClipSubData || sub == kelvaron::kClipSubReadFailed);
}

TEST_F(HostDispatch, RemovedPermissionsAreAppliedOnTheNextPass) {
  admit(0x8 | 0x4000);  // the controller takes clipboard files
  ASSERT_TRUE(reply(23, 0x7F, 0));
  const size_t host_from = host.process.event_count();
  perms(0x7E);
  EXPECT_FALSE(host.signal(7, [](const json& a) { return a[0] == true; }, kSlowMs, host_from).empty());
  EXPECT_FALSE(host.signal(31, [](const json& a) { return a[0] == false; }, kSlowMs, host_from).empty());
  EXPECT_TRUE(host.process.wait_log("session permissions changed to 0x7e"));
  // The input kinds are gone with the bit.
  const size_t later = host.process.event_count();
  controller.control(26, 0);
  controller.control(44, 1);  // LockAfterEnd without input: refused with false
  EXPECT_FALSE(host.signal(31, [](const json& a) { return a[0] == false; }, kSlowMs, later).empty());
  EXPECT_TRUE(host.process.wait_log("lock after: ignored (view only, or no input permission)"));
  EXPECT_FALSE(host.fired(34, later));

  // Files copied here are offered to the controller, which reads them.
  TempDir copied;
  const std::wstring first = copied / L"first.txt";
  const std::wstring second = copied / L"second.txt";
  ASSERT_TRUE(write_file(first, "first file"));
  ASSERT_TRUE(write_file(second, "second file"));
  // The batch of the list the host offers for a copy of `path` (0: none came).
  const auto copy_and_offer = [&](const std::wstring& path, const wchar_t* name) -> uint32_t {
    const size_t from = controller.process.event_count();
    if (run_copier(L"--files " + quoted(path)) != 0u) return 0;
    const json list = controller.process.wait_event(
        [&](const json& e) {
          if (e.value("type", 0u) != 5 || (e.value("sub", 0u) & 0xFF) != kelvaron::kClipSubFileList) return false;
          std::vector<uint8_t> bytes;
          std::vector<kelvaron::ClipItem> items;
          return kelvaron::from_hex(e.value("hex", std::string()), &bytes) &&
                 kelvaron::file_list_parse(bytes.data(), bytes.size(), &items) && items.size() == 1 &&
                 items[0].name == name;
        },
        kSlowMs, from);
    return list.empty() ? 0 : list.value("a", 0u);
  };
  const auto read = [&](uint32_t stream, uint32_t batch) {
    const size_t from = controller.process.event_count();
    controller.process.send(packet_command(kelvaron::make_clip_read(stream, batch, 0, 0, 4096)));
    return clip_answer(controller.process.wait_event([&](const json& e) { return clip_answer_to(e, stream); },
                                                     kSlowMs, from));
  };
  const uint32_t batch = copy_and_offer(first, L"first.txt");
  ASSERT_NE(batch, 0u) << "the copy is offered";
  EXPECT_EQ(read(101, batch), "first file");

  // A file on its way in is cancelled when the file bit goes.
  const std::string folder = kelvaron::wide_to_utf8(host.profile_dir());
  controller.process.send(packet_command(kelvaron::make_file_offer(21, 1000, "running.bin", folder, 0)));
  const uint8_t part[10] = {};
  controller.process.send(packet_command(kelvaron::make_file_chunk(21, 0, part, sizeof part)));
  const std::wstring partial = host.profile_dir() + L"\\running.bin.kvpart";
  const std::wstring whole = host.profile_dir() + L"\\running.bin";
  const auto on_disk = [&] { return file_exists(partial) || file_exists(whole); };
  ASSERT_TRUE(wait_until(on_disk, kSlowMs)) << "the host takes the file";
  const size_t from = controller.process.event_count();
  perms(0x7C);
  const json cancelled = controller.process.wait_event(
      [](const json& e) {
        return e.value("type", 0u) == 7 && (e.value("sub", 0u) & 0xFF) == kelvaron::kFileSubCancel &&
               e.value("a", 0u) == 21;
      },
      kSlowMs, from);
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled["b"], kelvaron::kRoleReceiver);
  EXPECT_TRUE(wait_until([&] { return !on_disk(); }, kSlowMs)) << "the part received is deleted";

  // Clipboard files are served no more: a read while the bit is away is not
  // answered, and once the bit is back the files offered before stay
  // unserved, while a new copy is served again. The host has taken the read
  // once it refuses a file offered behind it (file messages keep their order;
  // a Control would overtake them). The serving thread answers in order, so
  // the new copy's answer shows the unanswered read got none.
  const size_t offered = controller.process.event_count();
  controller.process.send(packet_command(kelvaron::make_clip_read(102, batch, 0, 0, 4096)));
  controller.process.send(packet_command(kelvaron::make_file_offer(22, 10, "behind.bin", folder, 0)));
  ASSERT_FALSE(controller.process
                   .wait_event([](const json& e) { return e.value("type", 0u) == 7 && e.value("a", 0u) == 22; },
                               kSlowMs, offered)
                   .empty())
      << "the offer behind the read is refused";
  perms(0x7E);
  EXPECT_EQ(read(103, batch), "failed") << "the offer made before the bit went";
  const uint32_t again = copy_and_offer(second, L"second.txt");
  ASSERT_NE(again, 0u) << "a new copy is offered";
  EXPECT_EQ(read(104, again), "second file");
  for (const json& e : controller.process.events())
    EXPECT_FALSE(clip_answer_to(e, 102)) << "answered while the bit was away: " << e.dump();
  clear_clipboard();  // no list of files that are gone for the tests after
}

// One valid message of every type a controller may send to the engine (and
// every Control kind but Ping and EndSession), each asking for something. The
// path messages (types 13, 17 and 18) are the link's own and left out.
std::vector<kelvaron::Packet> every_request() {
  using kelvaron::Packet;
  const auto raw = [](uint32_t type, uint32_t a, uint32_t b, uint32_t sub, size_t size) {
    Packet p;
    p.type = type;
    p.a = a;
    p.b = b;
    p.sub = sub;
    p.payload.assign(size, 0);
    return p;
  };
  const std::string text = "x";
  std::vector<Packet> out = {
      raw(2, 320, 240, 0, 1),  raw(3, 0, 0, 0, 16),     raw(4, 0, 0, 0, 12),
      kelvaron::make_clip_data(1, reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      kelvaron::make_file_offer(9, 1, "a.txt", "", 0),
      raw(8, 48000, 2, 0, 4),  raw(9, 0, 0, 0, 0),      raw(10, 0, 0, 0, 16), raw(11, 0, 0, 0, 0),
      kelvaron::make_fs_list(1, ""),
      kelvaron::make_fs_list(2, "C:\\"),
      kelvaron::make_fs_status(3, 3, "C:\\windows\\win.ini", ""),
      raw(14, 0, 0, 0, 1),     raw(15, 0, 0, 0, 0),     raw(16, 0, 0, 0, 8),
      raw(19, 1, 0, 0, 9),     kelvaron::make_chat("hello"),
      raw(21, 0, 0, 0, 4),     raw(22, 0, 0, 0, 40),    kelvaron::make_term_open(1, 80, 25, kelvaron::kTermShellCmd),
      raw(24, 1, 1, 0, 1),     raw(25, 0, 0, 0, 0),
  };
  for (uint32_t kind = 1; kind <= 60; ++kind) {
    if (kind != 7 && kind != 15) out.push_back(kelvaron::make_control(kind, 1));
  }
  return out;
}

// What a controller not admitted gets whatever it asks: the handshake and
// Control messages of the way in, nothing else, no permissions given. Each stage ends with a
// Ping, whose Pong comes after the host has handled all before it.
TEST_F(HostDispatch, NothingReachesAControllerNotAdmitted) {
  const auto send_all = [&](uint32_t barrier) {
    for (const kelvaron::Packet& p : every_request()) controller.process.send(packet_command(p));
    controller.control(7, barrier);
  };
  const auto only_the_way_in = [&](const char* stage) {
    for (const json& e : controller.process.events()) {
      if (e.value("event", std::string()) != "message" || e.value("type", 0u) == 1) continue;  // the handshake
      EXPECT_EQ(e.value("type", 0u), 6u) << stage << ": " << e.dump();
      const int64_t kind = e.value("kind", int64_t{-1});
      EXPECT_TRUE(kind != 23 && kind != 37) << stage << ": " << e.dump();
    }
  };
  send_all(5001);
  ASSERT_TRUE(reply(8, 5001, 0));
  only_the_way_in("before the Hello");

  // Asked and not answered.
  const size_t from = host.process.event_count();
  ASSERT_TRUE(controller.hello(0x8, "controller"));
  ASSERT_FALSE(host.signal(8, nullptr, kSlowMs, from).empty());
  send_all(5002);
  ASSERT_TRUE(reply(8, 5002, 0));
  only_the_way_in("with the question unanswered");

  // Refused: the link ends, with nothing but the end said.
  host.command({{"cmd", "answer"}, {"allow", false}});
  send_all(5003);
  EXPECT_TRUE(controller.closed());
  only_the_way_in("refused");
  EXPECT_EQ(logged(host, "session permissions"), 0u);
}

json key_command(uint32_t vk, bool down) {
  kelvaron::Packet p{0, static_cast<uint32_t>(kelvaron::PacketType::Key), 0, 0, 0, 0, {}};
  for (uint32_t v : {vk, down ? 1u : 0u, 0u})
    for (int i = 0; i < 4; ++i) p.payload.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return packet_command(p);
}

json click_command(uint32_t buttons) {
  kelvaron::Packet p{0, static_cast<uint32_t>(kelvaron::PacketType::Pointer), 0, 0, 0, 0, {}};
  const float half = 0.5f;
  uint32_t at = 0;
  std::memcpy(&at, &half, 4);
  for (uint32_t v : {at, at, buttons, 0u})
    for (int i = 0; i < 4; ++i) p.payload.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return packet_command(p);
}

// The mode the person at the host admitted holds whatever the controller
// sends afterwards: a controller let in to watch cannot switch view-only
// off, take input, the privacy screen, the clipboard or send files; one let
// in for files sends files but gets no picture, input, clipboard, terminal,
// tunnel or printing. The stage
// ends with a Ping, whose Pong comes after the host has handled all before it.
class HostDispatchModes : public HostDispatch {
 protected:
  void holds(uint32_t hello, uint32_t permissions, const char* admitted_line) {
    ASSERT_NO_FATAL_FAILURE(admit(hello));
    ASSERT_TRUE(reply(23, permissions, 0)) << "the permissions the mode allows of the 0x7F ticked";
    EXPECT_TRUE(host.process.wait_log(admitted_line));
    host.command({{"cmd", "record_input"}});
    ASSERT_TRUE(set_clipboard_text(L"left here"));
    const size_t host_from = host.process.event_count();
    const size_t from = controller.process.event_count();
    controller.control(21, 0);  // ViewOnly off
    controller.control(27, 1);  // InputLock
    controller.control(9, 1);   // PrivacyScreen
    controller.control(26, 0);  // LockComputer
    controller.control(44, 1);  // LockAfterEnd
    controller.process.send(key_command(0x41, true));
    controller.process.send(key_command(0x41, false));
    controller.process.send(click_command(1));
    controller.process.send(click_command(0));
    controller.process.send({{"cmd", "send"}, {"type", 5}, {"sub", 0}, {"text", "written there"}});
    controller.process.send(packet_command(kelvaron::make_file_offer(31, 10, "pushed.txt", "", 0)));
    controller.process.send(packet_command(kelvaron::make_term_open(1, 80, 25, kelvaron::kTermShellCmd)));
    controller.process.send(packet_command(kelvaron::make_tunnel_open(1, "127.0.0.1:" + std::to_string(closed_port()))));
    controller.control(51, 1);  // PrintRequest
    ASSERT_TRUE(reply(52, 2, from)) << "printing is refused";
    const auto refused = [](const json& e) {
      return e.value("type", 0u) == 7 && e.value("a", 0u) == 31 && (e.value("sub", 0u) & 0xFF) == 4;
    };
    // Watching changes nothing here; a file transfer takes the file.
    if (hello & 0x40000) {
      EXPECT_FALSE(controller.process.wait_event(refused, kSlowMs, from).empty()) << "the file offer";
    }
    controller.control(7, 6001);
    ASSERT_TRUE(reply(8, 6001, from));
    // Input waits in its own queue, taken once a pass: two more passes.
    for (uint32_t barrier : {6002u, 6003u}) {
      controller.control(7, barrier);
      ASSERT_TRUE(reply(8, barrier, from));
    }
    EXPECT_TRUE(host.process.wait_log("controller asked to leave view-only mode, refused"));
    EXPECT_TRUE(host.signal(27, [](const json& a) { return a[0] == true; }, 0, host_from).empty()) << "input lock";
    EXPECT_TRUE(host.signal(26, [](const json& a) { return a[0] == true; }, 0, host_from).empty()) << "privacy screen";
    EXPECT_FALSE(host.fired(34, host_from)) << "lock";
    EXPECT_TRUE(host.signal(29, [](const json& a) { return a[0] != 0; }, 0, host_from).empty()) << "a terminal opened";
    EXPECT_TRUE(host.signal(31, [](const json& a) { return a[0] == true; }, 0, host_from).empty()) << "lock after";
    EXPECT_TRUE(host.signal(7, [](const json& a) { return a[0] == false; }, 0, host_from).empty())
        << "the interface was told the session may give input";
    for (const json& e : host.process.events()) {
      EXPECT_NE(e.value("event", std::string()), "input") << "input reached this computer: " << e.dump();
    }
    EXPECT_EQ(clipboard_text(), L"left here") << "the controller wrote the clipboard";
    if (hello & 0x40000) {
      EXPECT_FALSE(file_exists(host.profile_dir() + L"\\pushed.txt"));
    }
    if (hello & 0x80000) {
      for (const json& e : controller.process.events()) EXPECT_FALSE(refused(e)) << "the file offer was refused";
    }
    for (const json& e : controller.process.events()) {
      EXPECT_FALSE(e.value("type", 0u) == 19 && e.value("sub", 9u) == 1) << "a tunnel opened: " << e.dump();
    }
    clear_clipboard();
  }
};

TEST_F(HostDispatchModes, AControllerLetInToWatchGetsNothingMore) {
  ASSERT_NO_FATAL_FAILURE(holds(0x8 | 0x40000, 0x16, "controller admitted for watch only"));
}

TEST_F(HostDispatchModes, AControllerLetInForFilesGetsNoPictureAndNothingMore) {
  ASSERT_NO_FATAL_FAILURE(holds(0x8 | 0x80000, 0x02, "controller admitted for file transfer only"));
  size_t pictures = 0;
  for (const json& e : controller.process.events()) pictures += e.value("type", 0u) == 2 ? 1 : 0;
  EXPECT_EQ(pictures, 0u) << "a file-transfer session got the picture";
  // Its files still work: the host's folders are listed.
  const size_t from = controller.process.event_count();
  controller.process.send(packet_command(kelvaron::make_fs_list(41, "C:\\")));
  const json listed = controller.process.wait_event(
      [](const json& e) { return e.value("type", 0u) == 12 && (e.value("sub", 0u) & 0xFF) == 2 && e.value("a", 0u) == 41; },
      kSlowMs, from);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed["b"], 0);
}

// A drop over the host's screen asks where the files would go: the desktop
// of the signed-in user, but nothing from the service's system host, whose
// folders are not that user's.
TEST_F(HostDispatchModes, TheSystemHostAnswersNoDropFolder) {
  admit();
  ASSERT_TRUE(reply(23, 0x7F, 0));
  const auto drop_answer = [&](uint32_t id) {
    kelvaron::Packet query;
    query.type = static_cast<uint32_t>(kelvaron::PacketType::RemoteFs);
    query.a = id;
    query.sub = 7;
    const float half = 0.5f;
    query.payload.resize(8);
    std::memcpy(query.payload.data(), &half, 4);
    std::memcpy(query.payload.data() + 4, &half, 4);
    const size_t from = controller.process.event_count();
    controller.process.send(packet_command(query));
    const json answer = controller.process.wait_event(
        [&](const json& e) {
          return e.value("type", 0u) == 12 && (e.value("sub", 0u) & 0xFF) == 8 && e.value("a", 0u) == id;
        },
        kSlowMs, from);
    EXPECT_FALSE(answer.empty());
    return answer.value("hex", std::string());
  };
  EXPECT_FALSE(drop_answer(1).empty()) << "the user's own host names a folder";
  host.command({{"cmd", "system_host"}, {"on", true}});
  EXPECT_TRUE(drop_answer(2).empty()) << "the system host names none";
}

// Taking one bit away during the session ends what it allowed, on one
// session bit after bit (the terminal and file bits have tests of their own).
TEST_F(HostDispatch, TakingABitAwayEndsWhatItAllowed) {
  admit();
  ASSERT_TRUE(reply(23, 0x7F, 0));
  host.command({{"cmd", "record_input"}});
  host.command({{"cmd", "awake"}});
  ASSERT_FALSE(host.process.wait_for("awake", kSlowMs).empty());
  // The host handles the controller's messages in order, one worker pass
  // after another: once a withdrawn lock-after (signal 31) sent after them
  // has been answered twice, every message before it was handled, input
  // included (each pass takes the input queue after its messages).
  const auto two_passes = [&] {
    for (int i = 0; i < 2; ++i) {
      const size_t from = host.process.event_count();
      controller.control(44, 0);
      ASSERT_FALSE(host.signal(31, nullptr, kSlowMs, from).empty());
    }
  };
  const auto input_events = [&](size_t from, int vk) {
    std::vector<json> found;
    const std::vector<json> events = host.process.events();
    for (size_t i = from; i < events.size(); ++i)
      if (events[i].value("event", "") == "input" && events[i]["keys"][0].value("vk", 0) == vk) found.push_back(events[i]);
    return found;
  };
  const auto key_event = [&](int vk, bool up, size_t from) {
    return !host.process
                .wait_event(
                    [&](const json& e) {
                      return e.value("event", "") == "input" && e["keys"][0].value("vk", 0) == vk &&
                             ((e["keys"][0].value("flags", 0) & KEYEVENTF_KEYUP) != 0) == up;
                    },
                    kSlowMs, from)
                .empty();
  };
  const auto clip_messages = [&](size_t from, const std::string& text) {
    size_t n = 0;
    const std::vector<json> events = controller.process.events();
    for (size_t i = from; i < events.size(); ++i)
      n += events[i].value("type", 0u) == 5 && events[i].value("text", "") == text ? 1 : 0;
    return n;
  };
  kvtest::winsock_up();
  LoopbackListener target;
  SOCKET accepted = 0;

  struct Case {
    const char* what;
    uint32_t bit;
    std::function<void()> before;  // what the bit allows, shown working
    std::function<void(size_t, size_t)> after;  // host's and controller's events from the change on
  };
  const Case cases[] = {
      {"keyboard and mouse", 0x01,
       [&] {
         const size_t from = host.process.event_count();
         controller.process.send(key_command(0x41, true));
         ASSERT_TRUE(key_event(0x41, false, from)) << "the key is held on the host";
       },
       [&](size_t host_from, size_t) {
         EXPECT_TRUE(key_event(0x41, true, host_from)) << "the held key is let go";
         const size_t clicked = host.process.event_count();
         controller.process.send(click_command(1));
         controller.process.send(click_command(0));
         two_passes();
         EXPECT_TRUE(input_events(clicked, -1).empty()) << "a click after it";
       }},
      {"clipboard", 0x04,
       [&] {
         const size_t from = controller.process.event_count();
         ASSERT_TRUE(set_clipboard_text(L"copied here"));
         ASSERT_FALSE(controller.process
                          .wait_event([](const json& e) { return e.value("type", 0u) == 5 && e.value("text", "") == "copied here"; },
                                      kSlowMs, from)
                          .empty());
         controller.process.send({{"cmd", "send"}, {"type", 5}, {"sub", 0}, {"text", "copied there"}});
         ASSERT_TRUE(wait_until([] { return clipboard_text() == L"copied there"; }, kSlowMs));
       },
       [&](size_t, size_t) {
         const size_t from = controller.process.event_count();
         const int64_t changed = kelvaron::now_ms();
         ASSERT_TRUE(set_clipboard_text(L"kept here"));
         controller.process.send({{"cmd", "send"}, {"type", 5}, {"sub", 0}, {"text", "kept there"}});
         // The host looks at its clipboard every half second: a quiet second
         // of passes shows nothing goes out.
         while (kelvaron::now_ms() - changed < 1000) two_passes();
         EXPECT_EQ(clip_messages(from, "kept here"), 0u) << "sent to the controller";
         EXPECT_EQ(clipboard_text(), L"kept here") << "taken from the controller";
       }},
      {"tunnels", 0x20,
       [&] {
         const size_t from = controller.process.event_count();
         controller.process.send(packet_command(kelvaron::make_tunnel_open(1, "127.0.0.1:" + std::to_string(target.port()))));
         accepted = target.accept_one();
         ASSERT_NE(accepted, 0u);
         ASSERT_FALSE(controller.process
                          .wait_event([](const json& e) { return e.value("type", 0u) == 19 && e.value("sub", 9u) == 1; },
                                      kSlowMs, from)
                          .empty());
       },
       [&](size_t, size_t from) {
         EXPECT_FALSE(controller.process
                          .wait_event([](const json& e) { return e.value("type", 0u) == 19 && e.value("sub", 9u) == 4 && e.value("a", 0u) == 1; },
                                      kSlowMs, from)
                          .empty())
             << "the controller's end is told";
         EXPECT_EQ(recv_all(accepted, kSlowMs), "") << "the target connection ends";
         close_and_clear(accepted);
       }},
      {"sound", 0x10,
       [&] {
         const size_t host_from = host.process.event_count();
         const size_t from = controller.process.event_count();
         controller.control(19, 1);
         ASSERT_FALSE(host.signal(35, nullptr, kSlowMs, host_from).empty());
         host.command({{"cmd", "voice_answer"}, {"accept", true}});
         ASSERT_TRUE(reply(22, 1, from)) << "the call is up";
       },
       [&](size_t, size_t from) {
         EXPECT_TRUE(reply(22, 0, from)) << "the call is hung up";
         EXPECT_TRUE(host.process.wait_log("voice call hung up locally"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(c.before());
    const size_t from = controller.process.event_count();
    const size_t host_from = host.process.event_count();
    ASSERT_NO_FATAL_FAILURE(perms(0x7F & ~c.bit));
    ASSERT_NO_FATAL_FAILURE(c.after(host_from, from));
    ASSERT_NO_FATAL_FAILURE(perms(0x7F));
  }
}

TEST_F(HostDispatch, ATerminalClosesWhenItsBitIsTakenAway) {
  admit();
  ASSERT_TRUE(reply(23, 0x7F, 0));
  // A terminal opens; taking the terminal bit away closes it with reason 2.
  size_t from = controller.process.event_count();
  size_t host_from = host.process.event_count();
  controller.process.send(packet_command(kelvaron::make_term_open(1, 80, 25, kelvaron::kTermShellCmd)));
  ASSERT_FALSE(host.signal(29, [](const json& a) { return a[0] == 1; }, kSlowMs, host_from).empty());
  perms(0x3F);  // no terminal
  const json closed = controller.process.wait_event(
      [](const json& e) { return e.value("type", 0u) == 23 && e.value("sub", 0u) == 5; }, kSlowMs, from);
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed["b"], 2);
}

TEST(HostDispatchGuest, AGuestGetsLessAndIgnoresWhatIsNotItsToAsk) {
  EnvOverride silent{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen;  // the picture is not looked at
  HostProgram host;
  Controller controller;
  ASSERT_TRUE(host.start("never", 0, {{"cmd", "guest"}, {"on", true}}));
  ASSERT_TRUE(controller.connect(host.port));
  ASSERT_TRUE(controller.hello(0x8, "guest"));
  ASSERT_FALSE(host.signal(8).empty());
  host.command({{"cmd", "answer"}, {"allow", true}, {"granted", 0x7F}});
  const auto control = [&](uint32_t kind, uint32_t value) {
    return !controller.process.wait_event([&](const json& e) { return control_is(e, kind, value); }, kSlowMs).empty();
  };
  ASSERT_TRUE(control(23, 0x37)) << "no privacy screen or terminal for a guest";
  ASSERT_TRUE(control(37, kelvaron::feature_switches() & 0xC08));
  const size_t from = host.process.event_count();
  // Printing, locking, lock-after and a reverse invitation are not a guest's.
  controller.control(51, 1);
  controller.control(26, 0);
  controller.control(44, 1);
  const kelvaron::Packet invite =
      kelvaron::make_reverse_invite(kelvaron::ReverseInvite{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "123456789", ""});
  controller.process.send({{"cmd", "send"}, {"type", 22}, {"a", invite.a}, {"b", invite.b}, {"sub", invite.sub},
                           {"hex", kelvaron::to_hex(invite.payload.data(), invite.payload.size())}});
  controller.control(19, 1);  // a call: answered "no" at once
  ASSERT_TRUE(control(22, 0));
  controller.control(24, 5);  // what a guest may set still works
  ASSERT_TRUE(host.process.wait_log("controller shows at most 10 fps"));
  for (int signal : {17, 31, 33, 34}) EXPECT_FALSE(host.fired(signal, from)) << signal;
  for (const json& e : controller.process.events()) EXPECT_FALSE(control_is(e, 52, 2)) << "no print answer";
}

}  // namespace
}  // namespace kvtest

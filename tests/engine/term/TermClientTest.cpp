// The controller's terminal client over a real loopback link: the test plays
// the host on the other end and watches the client's events on the UI thread.
#include "core/base/ByteOrder.h"
#include "core/term/TermProtocol.h"
#include "engine/term/TermClient.h"
#include "support/FeatureLoop.h"
#include "support/LinkTestSupport.h"
#include "support/UiLoop.h"

namespace {

using namespace kelvaron;
using kvtest::collect;

// Comparing whole events checks id, reason and code together. The code is 0 in the closes below
// that are not a shell's exit.
struct Closed {
  uint32_t id, reason, code;
  bool operator==(const Closed&) const = default;
};

// What the client sends leaves through the controller end and is read at the host end. What the
// host sends goes through the engine loop into on_packet, and the resulting signals fill the
// vectors below once the test pumps the UI.
class TermClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }

  void SetUp() override {
    ASSERT_TRUE(pair.ok);
    connections.push_back(client.opened.connect([this](uint32_t id) { opened.push_back(id); }));
    // Bytes are joined per terminal while events are counted apart, so a test can tell one
    // delivery from several.
    connections.push_back(client.data.connect([this](uint32_t id, std::string bytes) {
      data_bytes[id] += bytes;
      ++data_events;
    }));
    connections.push_back(
        client.closed.connect([this](uint32_t id, uint32_t reason, uint32_t code) { closed.push_back({id, reason, code}); }));
  }

  // What the host receives of type 23.
  std::vector<Packet> host_receives(size_t count) {
    return collect(pair.host.link, PacketType::Terminal, [count](const auto& all) { return all.size() >= count; });
  }
  // A failed ASSERT here leaves only this helper, so the calling test runs on.
  void host_sends(Packet&& p) { ASSERT_TRUE(pair.host.link.send(std::move(p))); }
  void host_sends_data(uint32_t id, size_t n, char fill = 'o') {
    const std::vector<uint8_t> bytes(n, static_cast<uint8_t>(fill));
    host_sends(make_term_data(id, bytes.data(), bytes.size()));
  }

  kvtest::LinkPair pair;
  TermClient client{[this](Packet&& p) { pair.controller.send(std::move(p)); }};
  // The loop's callback uses the client, and the client sends through the pair. Declared last of
  // the three, the loop is destroyed first; keep this order.
  kvtest::FeatureLoop engine{pair.controller, PacketType::Terminal, [this](const Packet& p) { client.on_packet(p); }};
  std::vector<Connection> connections;
  std::vector<uint32_t> opened;
  std::map<uint32_t, std::string> data_bytes;
  size_t data_events = 0;
  std::vector<Closed> closed;
};

TEST_F(TermClientTest, OpenAndTheHostsAnswers) {
  // 70000 columns do not fit the 16 bits they get in the packet, so they are capped at 65535. The
  // size travels as columns in the high half and rows in the low half.
  const uint32_t id = client.open(kTermShellPowerShell, 70000, 30);
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(client.is_open(id));
  std::vector<Packet> got = host_receives(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sub, 0u);
  EXPECT_EQ(got[0].a, id);
  EXPECT_EQ(got[0].b, 65535u << 16 | 30);
  EXPECT_EQ(got[0].payload, std::vector<uint8_t>{1});

  host_sends(make_term_opened(id));
  host_sends_data(id, 5);
  host_sends(make_term_exit(id, 3));
  host_sends_data(id, 7);  // after the close: no event
  const uint32_t second = client.open(kTermShellCmd, 80, 25);
  host_sends(make_term_close(second, TermCloseReason::NoPermission));
  // The second terminal's close is the last packet sent, so by then the 7 late bytes have been
  // handled too. The drain lets a wrongly raised event show up before the counts are checked.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return closed.size() == 2; }));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(opened, std::vector<uint32_t>{id});
  EXPECT_EQ(data_bytes[id], "ooooo");
  EXPECT_EQ(data_events, 1u);
  EXPECT_EQ(closed[0], (Closed{id, 1, 3}));
  EXPECT_EQ(closed[1], (Closed{second, 2, 0}));
  EXPECT_FALSE(client.is_open(id));
  EXPECT_EQ(term_close_text(1, 3), L"终端已结束（退出码 3）");
  EXPECT_EQ(term_close_text(99, 0), L"会话已断开，终端已关闭");
  EXPECT_EQ(term_close_text(1, 0xFFFFFFFF), L"终端已结束（退出码 -1）") << "the code reads as signed";
}

TEST_F(TermClientTest, OverrunBeyondTheWindowClosesWithReasonSeven) {
  const uint32_t id = client.open(kTermShellCmd, 80, 25);
  // Nothing is acknowledged, so 32 full packets of 16384 bytes add up to exactly 524288. That
  // fills the window and is still allowed; the single byte after it is what closes the terminal.
  for (int i = 0; i < 32; ++i) host_sends_data(id, kTermMaxDataBytes);
  ASSERT_TRUE(kvtest::wait_until([&] { return engine.handled() >= 32; }));
  EXPECT_TRUE(client.is_open(id));
  EXPECT_EQ(client.unacknowledged(id), 524288u);

  host_sends_data(id, 1);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !closed.empty(); }));
  EXPECT_EQ(closed[0], (Closed{id, 7, 0}));
  EXPECT_FALSE(client.is_open(id));
  std::vector<Packet> got = host_receives(2);  // the open, then the close
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].sub, 5u);
  // The reason 7 appears in the local event only; the close packet sent to the host carries 0
  // here.
  EXPECT_EQ(got[1].b, 0u);
  EXPECT_TRUE(got[1].payload.empty());
}

TEST_F(TermClientTest, InputAcksResizeAndClose) {
  const uint32_t id = client.open(kTermShellCmd, 80, 25);
  host_sends_data(id, 100);
  // The data must be counted before the ack below. Were the ack to run first, the 100 bytes would
  // arrive afterwards and the final count would not be 0.
  ASSERT_TRUE(kvtest::wait_until([&] { return client.unacknowledged(id) == 100; }));
  std::string input(40000, 'x');
  // The input is split into 16384, 16384 and 7232 bytes. As 16384 is not a multiple of 26, the
  // pieces start with different letters (a, e, i), so swapped pieces would show in the joined
  // text.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  client.send_input(id, input);
  client.ack(id, 1000);  // more than was received: the count drops to 0, the host hears 1000
  client.resize(id, 100, 40);
  // Both calls for the unknown id come before the close, so a stray packet from either would shift
  // the positions checked below.
  client.resize(99, 100, 40);  // unknown: nothing
  client.ack(99, 5);
  client.close(id);
  client.close(id);  // once only
  std::vector<Packet> got = host_receives(7);
  ASSERT_EQ(got.size(), 7u) << "open, 3 data, ack, resize, close";
  std::string joined;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(got[i].sub, 2u);
    joined.append(got[i].payload.begin(), got[i].payload.end());
  }
  EXPECT_EQ(got[1].payload.size(), 16384u);
  EXPECT_EQ(got[2].payload.size(), 16384u);
  EXPECT_EQ(got[3].payload.size(), 7232u);
  EXPECT_EQ(joined, input);
  EXPECT_EQ(got[4].sub, 3u);
  EXPECT_EQ(got[4].b, 1000u);
  EXPECT_EQ(got[5].sub, 4u);
  EXPECT_EQ(got[5].b, 100u << 16 | 40);
  EXPECT_EQ(got[6].sub, 5u);
  EXPECT_EQ(client.unacknowledged(id), 0u);
}

TEST_F(TermClientTest, EndClosesEveryTerminalWithoutSending) {
  const uint32_t a = client.open(kTermShellCmd, 80, 25);
  const uint32_t b = client.open(kTermShellCmd, 80, 25);
  // This also takes the two open packets off the host's link, so the last check starts from an
  // empty one.
  ASSERT_EQ(host_receives(2).size(), 2u);
  client.end();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return closed.size() == 2; }));
  EXPECT_EQ(closed[0], (Closed{a, 6, 0}));
  EXPECT_EQ(closed[1], (Closed{b, 6, 0}));
  // A late close from the host for a forgotten id raises nothing.
  host_sends(make_term_close(a, TermCloseReason::Closed));
  client.send_input(a, "late");
  // The host's late close is the first packet the loop handles in this test, so one handled packet
  // means the client has seen it.
  ASSERT_TRUE(kvtest::wait_until([&] { return engine.handled() >= 1; }));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(closed.size(), 2u);
  // The condition is never met, so this listens for the full 300 and shows that neither end() nor
  // the late input sent anything.
  EXPECT_TRUE(collect(pair.host.link, PacketType::Terminal, [](const auto&) { return false; }, 300).empty());
}

}  // namespace

// Port forwarding end to end over a real loopback link: a controller end and
// a host end, each driven by a loop thread as its engine would, carrying
// local connections to the loopback test servers.
#include <tlhelp32.h>

#include <random>

#include "core/base/Hash.h"
#include "core/base/Text.h"
#include "core/tunnel/TunnelEnds.h"
#include "core/tunnel/TunnelProtocol.h"
#include "support/FeatureLoop.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/NetTestSupport.h"

namespace {

using namespace kelvaron;
using kvtest::collect;

std::string target_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Counts the threads of this process. The snapshot covers the whole system whatever process id is
// passed, so entries are filtered by owner. Returns 0 when no snapshot can be taken, a value a
// running process cannot have otherwise.
size_t process_threads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is filled in first.
  entry.dwSize = sizeof(entry);
  size_t n = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) n += entry.th32OwnerProcessID == self;
  CloseHandle(snap);
  return n;
}

// Holds both ends of the tunnel and the link between them. The members depend on their order: the
// ends are built on the link, and the controller's loop calls into the controller end. The host's
// loop is created separately by run_host, so a test can also have a host that stays mute.
class TunnelEndsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.ok);
    ASSERT_TRUE(kvtest::net_servers().ok) << kvtest::net_servers().error;
  }
  void run_host() {
    // The two permission flags are read again for each open request, so a test can change them
    // between connections.
    host_loop = std::make_unique<kvtest::FeatureLoop>(
        pair.host.link, PacketType::Tunnel, [this](const Packet& p) { host.on_open(p, allowed, allow_private); },
        [this] { host.host_tick(); });
  }
  void TearDown() override {
    // The loops stop first, so that no packet or tick reaches an end while it is being shut down.
    // The test's own sockets go last.
    controller_loop.stop();
    if (host_loop) host_loop->stop();
    controller.stop_all();
    host.close_host();
    for (SOCKET& s : locals) kvtest::close_and_clear(s);
  }
  SOCKET connect_local(uint16_t port) {
    SOCKET s = kvtest::connect_loopback(port);
    // Kept so that TearDown closes the socket even when the test returns early.
    locals.push_back(s);
    return s;
  }
  // The refusal the controller end reports, waiting for one.
  bool refusal(uint32_t* reason, std::string* target, int timeout_ms = 20000) {
    // Refusals are picked up by polling, since they arise on the loop's thread some time after the
    // local connect.
    return kvtest::wait_until([&] { return controller.take_refusal(reason, target); }, timeout_ms);
  }

  kvtest::LinkPair pair;
  // Atomic because the test writes these while the host's loop thread reads them.
  std::atomic<bool> allowed{true};
  std::atomic<bool> allow_private{false};
  TunnelEnds controller{link_port(pair.controller)};
  TunnelEnds host{link_port(pair.host.link)};
  kvtest::FeatureLoop controller_loop{pair.controller, PacketType::Tunnel,
                                      [this](const Packet& p) { controller.on_answer(p); },
                                      [this] { controller.controller_tick(); }};
  std::unique_ptr<kvtest::FeatureLoop> host_loop;
  std::vector<SOCKET> locals;
};

TEST_F(TunnelEndsTest, EchoRoundTrip) {
  run_host();
  std::string error;
  // Port 0 asks for a free local port, and the port chosen is returned. A returned 0 means
  // failure, with the cause in error.
  const uint16_t port = controller.forward(0, target_of(kvtest::net_servers().tcp_echo), &error);
  ASSERT_NE(port, 0) << error;
  SOCKET s = connect_local(port);
  // The fixed seed gives the same 3 MiB on each run.
  std::mt19937 rng(7);
  std::string payload(3u << 20, '\0');
  for (char& c : payload) c = static_cast<char>(rng());
  // Sending needs its own thread: the echo comes back while the payload is still going out, and if
  // nobody read it the buffers would fill and both directions would stall.
  std::thread writer([&] { kvtest::send_all(s, payload); });
  const std::string back = kvtest::recv_exact(s, payload.size(), 60000);
  writer.join();
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print both 3 MiB strings.
  EXPECT_TRUE(back == payload) << "echoed " << back.size() << " of " << payload.size() << " bytes";
  const std::vector<ForwardInfo> list = controller.forwards();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].local_port, port);
  EXPECT_EQ(list[0].connections, 1u);
}

TEST_F(TunnelEndsTest, RequestThenHalfCloseGetsTheWholeAnswer) {
  run_host();
  std::string error;
  const uint16_t port = controller.forward(0, target_of(kvtest::net_servers().tcp_eof), &error);
  ASSERT_NE(port, 0) << error;
  SOCKET s = connect_local(port);
  const std::string request(700000, 'q');
  ASSERT_TRUE(kvtest::send_all(s, request));
  // Ends only the sending direction. The end must travel through the tunnel to the server without
  // closing the way back, because the answer is sent after it.
  shutdown(s, SD_SEND);
  const std::string answer = kvtest::recv_all(s, 30000);
  // The count and the hash show that the request arrived whole, in order and unchanged.
  EXPECT_EQ(answer, "got 700000 bytes, sha256 " + sha256_hex(request.data(), request.size()) + "\n");
  // Both directions ended in order: the channels go at the next ticks.
  ASSERT_TRUE(kvtest::wait_until([&] { return controller.mux().channel_count() == 0 && host.mux().channel_count() == 0; }));
}

TEST_F(TunnelEndsTest, TargetsThatRefuseOrNeverAnswer) {
  run_host();
  std::string error;
  // Nothing listens on this port, so the host's connect is turned down and comes back as reason 1.
  const std::string closed_target = target_of(kvtest::closed_port());
  const uint16_t refused = controller.forward(0, closed_target, &error);
  ASSERT_NE(refused, 0) << error;
  SOCKET a = connect_local(refused);
  uint32_t reason = 0;
  std::string target;
  ASSERT_TRUE(refusal(&reason, &target));
  EXPECT_EQ(reason, 1u);
  EXPECT_EQ(target, closed_target);
  // An empty result means the local socket was closed without receiving a byte.
  EXPECT_EQ(kvtest::recv_all(a), "");

  const uint16_t mute = controller.forward(0, target_of(kvtest::net_servers().tcp_mute), &error);
  ASSERT_NE(mute, 0) << error;
  // Taken before the connect, so the measured time cannot come out shorter than the host's own
  // wait.
  const int64_t asked = now_ms();
  SOCKET b = connect_local(mute);
  ASSERT_TRUE(refusal(&reason, &target, 30000));
  // The lower bound shows that reason 2 came from the connect time running out and not from an
  // earlier failure.
  EXPECT_GE(now_ms() - asked, kTunnelConnectMs);
  EXPECT_EQ(reason, 2u);
  EXPECT_EQ(kvtest::recv_all(b), "");
}

TEST_F(TunnelEndsTest, HostRefusesTargetsOutsideTheAllowedSet) {
  kvtest::LogCapture log;
  run_host();
  std::string error;
  struct Case {
    std::string target;
    bool permission;
  };
  // With allow_private off, the first three targets are refused although forwarding is permitted.
  // The last is a loopback target that would be allowed, refused because the permission is off.
  // All four report reason 3.
  const Case cases[] = {{"10.0.0.5:80", true}, {"example.com:80", true}, {"[fe80::1]:80", true},
                        {target_of(kvtest::net_servers().tcp_echo), false}};
  for (const Case& c : cases) {
    // Must be set before the local connect, which is what makes the controller send its open
    // request.
    allowed = c.permission;
    const uint16_t port = controller.forward(0, c.target, &error);
    ASSERT_NE(port, 0) << error;
    SOCKET s = connect_local(port);
    uint32_t reason = 0;
    std::string target;
    ASSERT_TRUE(refusal(&reason, &target)) << c.target;
    EXPECT_EQ(reason, 3u) << c.target;
    EXPECT_EQ(kvtest::recv_all(s), "");
    controller.stop_forward(port);
  }
  EXPECT_TRUE(kvtest::logged(log, "the controller asked for 10.0.0.5:80, refused (reason 3)"));
  // A refused target must not leave a connect attempt behind.
  EXPECT_EQ(host.pending_connects(), 0u);
}

// Plays the controller with handmade packets, which allows ids and targets the real controller end
// would not choose. Mute targets keep the connects pending, so the count stays at the limit while
// the answers are checked.
TEST_F(TunnelEndsTest, HostChecksIdsAndItsConnectionLimit) {
  kvtest::LogCapture log;
  controller_loop.stop();  // the test reads the controller's link itself
  run_host();
  const std::string mute = target_of(kvtest::net_servers().tcp_mute);
  auto send_open = [&](uint32_t id, const std::string& text) {
    // A failed ASSERT here leaves only the lambda, not the test.
    ASSERT_TRUE(pair.controller.send(make_tunnel_open(id, text)));
  };
  for (uint32_t id = 1; id <= 15; ++id) send_open(id, mute);
  send_open(5, mute);   // still connecting under this id: never a second connection
  send_open(16, mute);
  send_open(17, mute);  // one too many
  send_open(18, "127.0.0.1:1\x1b[31m\n");  // refused; the log line is cleaned
  std::vector<Packet> got = collect(pair.controller, PacketType::Tunnel, [](const auto& all) { return all.size() >= 3; });
  ASSERT_EQ(got.size(), 3u);
  // Answers carry the id in a and the reason in b: 5 for the id already in use, 4 for the one over
  // the limit, 3 for the bad target. Id 18 gets 3 even with 16 connects pending, so the target is
  // judged before the limit.
  EXPECT_EQ(got[0].a, 5u);
  EXPECT_EQ(got[0].b, 5u);
  EXPECT_EQ(got[1].a, 17u);
  EXPECT_EQ(got[1].b, 4u);
  EXPECT_EQ(got[2].a, 18u);
  EXPECT_EQ(got[2].b, 3u);
  // Ids 1 to 16. The repeated 5 was turned down without disturbing the connect already running
  // under that id.
  EXPECT_EQ(host.pending_connects(), 16u);
  EXPECT_EQ(log.text().find('\x1b'), std::string::npos);

  // A close from the controller cancels a connect, without an answer.
  ASSERT_TRUE(pair.controller.send(make_tunnel_close(3, TunnelCloseReason::Failed)));
  ASSERT_TRUE(kvtest::wait_until([&] { return host.pending_connects() == 15; }));
  // Fifteen connects remain after id 3 is gone, and each runs into the connect timeout.
  std::vector<Packet> later = collect(pair.controller, PacketType::Tunnel, [](const auto& all) {
    return all.size() >= 15;
  }, 30000);
  EXPECT_EQ(later.size(), 15u) << "the others end with reason 2, none for id 3";
  for (const Packet& p : later) {
    EXPECT_NE(p.a, 3u);
    EXPECT_EQ(p.b, 2u);
  }
}

TEST_F(TunnelEndsTest, ControllerLimitsAndAnswerDeadline) {
  // No host loop: the host never answers.
  std::string error;
  const uint16_t port = controller.forward(0, "127.0.0.1:9", &error);
  ASSERT_NE(port, 0);
  // The first forward is already listening on this port.
  EXPECT_EQ(controller.forward(port, "127.0.0.1:9", &error), 0);
  EXPECT_EQ(error, "local port in use");
  EXPECT_EQ(controller.forward(0, "nocolon", &error), 0);
  EXPECT_EQ(error, "bad target");
  // Seven more make eight with the first. The two failed calls above take up no place.
  for (int i = 1; i < 8; ++i) ASSERT_NE(controller.forward(0, "127.0.0.1:9", &error), 0) << error;
  EXPECT_EQ(controller.forward(0, "127.0.0.1:9", &error), 0);
  EXPECT_EQ(error, "too many forwards");

  for (int i = 0; i < 16; ++i) connect_local(port);
  // The limit applies to opens awaiting an answer, so all 16 must be pending before the next
  // connect is made.
  ASSERT_TRUE(kvtest::wait_until([&] { return controller.pending_opens() == 16; }));
  SOCKET extra = connect_local(port);
  EXPECT_EQ(kvtest::recv_all(extra), "") << "the 17th is closed at once";
  // The condition is never met, so this listens for the full 500 ms and would also catch a 17th
  // open.
  std::vector<Packet> opens = collect(pair.host.link, PacketType::Tunnel, [](const auto&) { return false; }, 500);
  EXPECT_EQ(opens.size(), 16u);

  // Unanswered for 8000 ms: the host hears a close with reason 5 for each,
  // and the controller reports reason 2.
  std::vector<Packet> closes = collect(pair.host.link, PacketType::Tunnel, [](const auto& all) {
    return all.size() >= 16;
  }, 30000);
  ASSERT_EQ(closes.size(), 16u);
  for (const Packet& p : closes) {
    // Sub 4 is a close packet.
    EXPECT_EQ(p.sub, 4u);
    EXPECT_EQ(p.b, 5u);
  }
  uint32_t reason = 0;
  std::string target;
  ASSERT_TRUE(controller.take_refusal(&reason, &target));
  EXPECT_EQ(reason, 2u);
  EXPECT_EQ(target, "127.0.0.1:9");
  // Sixteen opens to the same target expired, yet there is a single refusal to take, and taking it
  // clears it.
  EXPECT_FALSE(controller.take_refusal(&reason, &target));
}

TEST_F(TunnelEndsTest, StopAllAndCloseHostJoinEverything) {
  // Counted before the host's loop exists, so that its thread has to be gone again at the end.
  const size_t threads_before = process_threads();
  run_host();
  std::string error;
  const uint16_t port = controller.forward(0, target_of(kvtest::net_servers().tcp_sink), &error);
  ASSERT_NE(port, 0) << error;
  SOCKET a = connect_local(port);
  SOCKET b = connect_local(port);
  ASSERT_TRUE(kvtest::send_all(a, "first"));
  ASSERT_TRUE(kvtest::send_all(b, "second"));
  // Both channels must be up on both ends; otherwise the shutdown below could run before there is
  // anything to join.
  ASSERT_TRUE(kvtest::wait_until([&] { return host.mux().channel_count() == 2 && controller.mux().channel_count() == 2; }));
  // A pending connect on the host as well.
  ASSERT_TRUE(pair.controller.send(make_tunnel_open(900, target_of(kvtest::net_servers().tcp_mute))));
  ASSERT_TRUE(kvtest::wait_until([&] { return host.pending_connects() == 1; }));

  // With the loops stopped no tick can clean up, so the zero counts below are the work of stop_all
  // and close_host alone.
  controller_loop.stop();
  host_loop->stop();
  controller.stop_all();
  host.close_host();
  EXPECT_EQ(controller.mux().channel_count(), 0u);
  EXPECT_EQ(host.mux().channel_count(), 0u);
  EXPECT_EQ(host.pending_connects(), 0u);
  EXPECT_TRUE(controller.forwards().empty());
  EXPECT_EQ(kvtest::recv_all(a), "");
  EXPECT_EQ(kvtest::recv_all(b), "");
  EXPECT_EQ(kvtest::connect_loopback(port), 0u) << "the forward no longer listens";
  // 0 is what process_threads returns when the snapshot failed.
  if (threads_before == 0) GTEST_SKIP() << "no thread snapshot here";
  EXPECT_LE(process_threads(), threads_before) << "every accept, pump and connect thread has ended";
}

}  // namespace

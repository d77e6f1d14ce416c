/*
 * Runs the TCP hole punch against a small relay in the same process. A punch first asks the relay
 * for its public address, then connects from that same local port to the peer's public address,
 * and at the end hands its socket out once. The tests follow this order: parsing the answer, the
 * query, declined connects, a full connection between two punches, and teardown. Work on the
 * punch's side runs in the background, so the tests poll its finished flags before they read
 * results.
 */
#include "core/lan/TcpPunch.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/lan/LanTestSupport.h"
#include "core/net/Net.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

// A relay's public-address service: on each connection it reads one line and
// answers with `answer(peer address, peer port)`, then closes.
class WhoamiServer {
 public:
  using Answer = std::function<std::string(const std::string& address, uint16_t port)>;
  // Port 0 lets the system choose, and `port()` then tells the real one. If bind or listen fails,
  // no thread starts and `port()` stays 0.
  WhoamiServer(const char* address, uint16_t port, Answer answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0) return;
    port_ = local_port(listener_);
    // Started last, once the listener and the port are set, because `serve` uses the listener from
    // its first step.
    thread_ = std::thread([this] { serve(); });
  }
  ~WhoamiServer() {
    // The thread must be joined before the listener is closed, since `serve` may still be waiting
    // on it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    closesocket(listener_);
  }
  uint16_t port() const { return port_; }
  int asked() const { return asked_.load(); }

 private:
  void serve() {
    while (!stop_) {
      // Waiting at most 50 ms before `accept` keeps the loop from blocking there, so `stop_` is
      // noticed soon even when nobody connects.
      if (wait_readable(listener_, 50) <= 0) continue;
      sockaddr_in peer{};
      int len = sizeof peer;
      const SOCKET s = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (s == INVALID_SOCKET) continue;
      char line[64];
      // Connections are served one after another, and a silent client holds the loop for up to 3
      // seconds. Two punches asking at once simply queue in the listen backlog.
      if (recv_line(s, line, sizeof line, 3000) >= 0 && std::string(line) == "WHOAMI") {
        // Raised before the reply is sent, so `asked()` already includes a query whose answer the
        // punch has read.
        ++asked_;
        const std::string reply = answer_(dotted_ipv4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port));
        send(s, reply.data(), static_cast<int>(reply.size()), 0);
      }
      closesocket(s);
    }
  }

  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

std::string you(const std::string& address, uint16_t port) {
  return "YOU " + address + ":" + std::to_string(port) + "\n";
}

// Waits (bounded) for a worker flag; the workers' own deadlines end far sooner.
bool wait_for(const std::function<bool()>& done) {
  // 2000 rounds of 10 ms make about 20 seconds. `done` is called once more after the loop, so it
  // must stay true once it has been true.
  for (int i = 0; i < 2000 && !done(); ++i) Sleep(10);
  return done();
}

TEST(WhoamiAnswer, AcceptsOnlyAddressesThePeerCanConnectTo) {
  struct Case {
    const char* line;
    const char* relay;
    bool accepted;
  };
  const Case cases[] = {
      {"YOU 198.51.100.7:40001", "203.0.113.1", true},
      {"YOU 10.0.0.5:40001", "203.0.113.1", true},  // a private address is usable
      {"YOU 169.254.3.4:40001", "203.0.113.1", false},
      {"YOU 203.0.113.9:0", "203.0.113.1", false},
      {"YOU 203.0.113.9", "203.0.113.1", false},
      {"ME 203.0.113.9:40001", "203.0.113.1", false},
      {"you 203.0.113.9:40001", "203.0.113.1", false},
      {"YOU relay.example:40001", "203.0.113.1", false},
      {"YOU 224.0.0.1:40001", "203.0.113.1", false},
      {"YOU 255.255.255.255:40001", "203.0.113.1", false},
      {"YOU 0.0.0.0:40001", "203.0.113.1", false},
      {"YOU 127.0.0.1:40001", "203.0.113.1", false},
      {"YOU 127.0.0.1:40001", "127.0.0.1", true},  // relay and both sides on one machine
      {"", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    Endpoint e;
    EXPECT_EQ(parse_whoami_answer(c.line, c.relay, &e), c.accepted) << c.line;
  }
  Endpoint e;
  ASSERT_TRUE(parse_whoami_answer("YOU 198.51.100.7:40001", "203.0.113.1", &e));
  EXPECT_EQ(e.host, "198.51.100.7");
  EXPECT_EQ(e.port, 40001);
}

TEST(PunchQuery, RelayWithoutAPortIsAskedOn7443) {
  WhoamiServer relay(kvtest::kNsAddress, 7443, you);
  ASSERT_EQ(relay.port(), 7443);
  kvtest::LogCapture log;
  auto punch = TcpPunch::create();
  EXPECT_FALSE(punch->query_finished());
  // Before any answer the result holds these placeholder values, so callers have to look at
  // `public_address_known` rather than at the address.
  EXPECT_EQ(punch->result().public_address, "127.0.0.1");
  EXPECT_EQ(punch->result().public_port, 19000);
  punch->start(kvtest::kNsAddress);
  punch->start("203.0.113.1:1");  // once per punch
  ASSERT_TRUE(wait_for([&] { return punch->query_finished(); }));
  // The second `start` must not have replaced the relay: the address comes from the first one,
  // which was asked exactly once.
  const TcpPunch::Result r = punch->result();
  EXPECT_TRUE(r.public_address_known);
  EXPECT_EQ(r.public_address, kvtest::kNsAddress);
  EXPECT_NE(r.local_port, 0);
  EXPECT_EQ(r.public_port, r.local_port);  // no NAT in between
  EXPECT_EQ(relay.asked(), 1);
  EXPECT_EQ(log.count("tcp punch: local port " + std::to_string(r.local_port) + " is " + kvtest::kNsAddress + ":" +
                      std::to_string(r.public_port) + " on the internet"),
            1u);
}

TEST(PunchQuery, RejectedAnswersLeaveTheAddressUnknown) {
  const char* const lines[] = {"YOU 169.254.3.4:40001", "YOU 203.0.113.9:0", "HELLO 203.0.113.9:40001",
                               "YOU 127.0.0.1:40001"};
  // Each line is well-formed enough to reach the parser, but breaks one rule: link-local address,
  // port 0, wrong keyword, or loopback from a relay that is not on loopback.
  for (const char* line : lines) {
    // On a veth address the relay is not on loopback, so a loopback answer
    // is no address either.
    WhoamiServer relay(kvtest::kNsAddress, 0, [line](const std::string&, uint16_t) { return std::string(line) + "\n"; });
    kvtest::LogCapture log;
    auto punch = TcpPunch::create();
    punch->start(std::string(kvtest::kNsAddress) + ":" + std::to_string(relay.port()));
    ASSERT_TRUE(wait_for([&] { return punch->query_finished(); })) << line;
    EXPECT_FALSE(punch->result().public_address_known) << line;
    EXPECT_EQ(punch->result().public_address, "127.0.0.1") << line;
    EXPECT_EQ(log.count(std::string("tcp punch: the server did not tell our public TCP address (") + line + ")"), 1u)
        << log.text();
    // Without a known public address a connect is declined inside the call itself, which is why
    // the flag is checked without waiting. The peer's address is a usable one, so only the punch's
    // own side can be the reason.
    punch->connect_to({"198.51.100.7", 40001});
    EXPECT_TRUE(punch->connect_finished());
    EXPECT_EQ(punch->take_socket(), 0u);
  }
}

TEST(PunchQuery, UnusableRelayTextsEndWithoutAnAddress) {
  // The query has to finish for these texts too, or a caller polling `query_finished` would wait
  // without end.
  for (const char* text : {"", "relay:notaport", "[::1", "10.77.0.1:0"}) {
    auto punch = TcpPunch::create();
    punch->start(text);
    ASSERT_TRUE(wait_for([&] { return punch->query_finished(); })) << text;
    EXPECT_FALSE(punch->result().public_address_known) << text;
  }
}

TEST(PunchConnect, DeclinesUntilBothAddressesAreUsable) {
  WhoamiServer relay("127.0.0.1", 0, you);
  auto punch = TcpPunch::create();
  punch->connect_to({kvtest::kNsPeerAddress, 4000});  // before the query: declined at once
  EXPECT_TRUE(punch->connect_finished());
  // The declined connect above must not use the punch up: the query still runs, and a later
  // `connect_to` can still start.
  punch->start("127.0.0.1:" + std::to_string(relay.port()));
  ASSERT_TRUE(wait_for([&] { return punch->query_finished(); }));
  ASSERT_TRUE(punch->result().public_address_known);  // 127.0.0.1 from a relay on loopback
  EXPECT_EQ(punch->result().public_address, "127.0.0.1");
  // One peer per reason: a link-local address, port 0, and a name where a numeric address is
  // needed.
  for (const Endpoint& peer : {Endpoint{"169.254.1.1", 4000}, Endpoint{kvtest::kNsPeerAddress, 0},
                               Endpoint{"relay.example", 4000}}) {
    punch->connect_to(peer);
    EXPECT_TRUE(punch->connect_finished()) << peer.host << ":" << peer.port;
  }
  // Both sides on loopback: the connects start (and are torn down unfinished).
  punch->connect_to({"127.0.0.1", 4000});
  EXPECT_FALSE(punch->connect_finished());
}

TEST(PunchConnect, BothSidesGetOneDirectConnection) {
  WhoamiServer relay(kvtest::kNsAddress, 0, you);
  const std::string relay_text = std::string(kvtest::kNsAddress) + ":" + std::to_string(relay.port());
  kvtest::LogCapture log;
  auto a = TcpPunch::create();
  auto b = TcpPunch::create();
  a->start(relay_text);
  b->start(relay_text);
  ASSERT_TRUE(wait_for([&] { return a->query_finished() && b->query_finished(); }));
  const TcpPunch::Result ra = a->result(), rb = b->result();
  ASSERT_TRUE(ra.public_address_known && rb.public_address_known);
  // Both punches share one IP address, so only their ports tell the two sides apart in the checks
  // below.
  ASSERT_NE(ra.local_port, rb.local_port);

  // Each side towards the other's public address, at the same time.
  a->connect_to({rb.public_address, rb.public_port});
  b->connect_to({ra.public_address, ra.public_port});
  ASSERT_TRUE(wait_for([&] { return a->connect_finished() && b->connect_finished(); }));
  SOCKET sa = a->take_socket();
  SOCKET sb = b->take_socket();
  ASSERT_NE(sa, 0u) << log.text();
  ASSERT_NE(sb, 0u) << log.text();
  EXPECT_EQ(a->take_socket(), 0u);  // handed out once
  EXPECT_EQ(b->take_socket(), 0u);

  // One connection, from each side's punched port to the other's.
  EXPECT_EQ(local_port(sa), ra.local_port);
  EXPECT_EQ(local_port(sb), rb.local_port);
  sockaddr_in peer{};
  int len = sizeof peer;
  ASSERT_EQ(getpeername(sa, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  // Together with the local ports this shows that `sa` ends at b's punched port. The bytes
  // exchanged below then show that `sb` is the other end of that same connection.
  EXPECT_EQ(ntohs(peer.sin_port), rb.local_port);
  // The timeouts turn a dead connection into a failed check instead of a `recv` that blocks
  // forever.
  set_socket_timeouts(sa, 5000);
  set_socket_timeouts(sb, 5000);
  ASSERT_EQ(send(sa, "ping", 4, 0), 4);
  char buf[8] = {};
  ASSERT_EQ(recv(sb, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(send(sb, "pong", 4, 0), 4);
  ASSERT_EQ(recv(sa, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_EQ(log.count("tcp punch: connecting " + std::to_string(ra.local_port) + " -> " + rb.public_address + ":" +
                      std::to_string(rb.public_port)),
            1u);
  EXPECT_EQ(log.count("tcp punch: direct TCP to " + rb.public_address + ":" + std::to_string(rb.public_port) +
                      " is up after"),
            1u);
  // A taken socket belongs to the caller, so the test closes both.
  close_socket(sa);
  close_socket(sb);
}

TEST(PunchConnect, TeardownClosesAnUntakenSocketAndStopsConnects) {
  WhoamiServer relay(kvtest::kNsAddress, 0, you);
  const std::string relay_text = std::string(kvtest::kNsAddress) + ":" + std::to_string(relay.port());
  auto a = TcpPunch::create();
  auto b = TcpPunch::create();
  a->start(relay_text);
  b->start(relay_text);
  ASSERT_TRUE(wait_for([&] { return a->query_finished() && b->query_finished(); }));
  a->connect_to({b->result().public_address, b->result().public_port});
  b->connect_to({a->result().public_address, a->result().public_port});
  ASSERT_TRUE(wait_for([&] { return a->connect_finished() && b->connect_finished(); }));
  // Only b's end is taken. It serves as the probe that shows what happens to a's end.
  SOCKET sb = b->take_socket();
  ASSERT_NE(sb, 0u);
  a.reset();  // its socket was never taken: the teardown closes it
  set_socket_timeouts(sb, 5000);
  char c;
  // 0 means an orderly close. A timeout or a reset would give an error instead, so this also tells
  // a closed socket from a leaked one.
  EXPECT_EQ(recv(sb, &c, 1, 0), 0);  // the peer closed
  close_socket(sb);

  // A peer that never answers: resets between the veth addresses are
  // dropped, so the connects stay pending until the teardown stops them.
  auto lonely = TcpPunch::create();
  lonely->start(relay_text);
  ASSERT_TRUE(wait_for([&] { return lonely->query_finished(); }));
  lonely->connect_to({kvtest::kNsPeerAddress, 9});
  EXPECT_FALSE(lonely->connect_finished());
  // The check is that this returns at all: a teardown that waited for the pending connects to
  // succeed would hang here.
  lonely.reset();
}

}  // namespace
}  // namespace kelvaron

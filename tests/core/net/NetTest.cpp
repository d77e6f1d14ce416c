/*
 * Runs the socket helpers against real loopback sockets, and checks with tables the functions that
 * only judge a text, an adapter list or an error code. In the TCP and line tests the far end is a
 * scripted peer, a listener or a closed port; the UDP tests send between sockets of their own.
 * Most sockets are bound to port 0 and the chosen port is read back with local_port, so no fixed
 * number has to be free. The connect, bind and accept helpers give 0 on failure, not
 * INVALID_SOCKET, hence the comparisons with 0. Where one result can have several causes, the
 * captured log tells them apart.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/net/Net.h"
#include "support/NetTestSupport.h"

using namespace kelvaron;
using kvtest::closed_port;
using kvtest::LogCapture;
using kvtest::ScriptedPeer;

namespace {

// A listener whose backlog is full: the kernel drops further SYNs, so a new
// connect neither succeeds nor is refused and runs into its time-out.
struct FullBacklog {
  SOCKET listener = INVALID_SOCKET;
  // Kept open for the whole life of the object: they occupy the queue, and closing one could let
  // the connect under test through.
  std::vector<SOCKET> fillers;
  uint16_t port = 0;
  FullBacklog() {
    listener = kvtest::listen_loopback(0, &port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (int i = 0; i < 4; ++i) {
      SOCKET f = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      // Non-blocking, so that connect returns at once even for a filler whose SYN is dropped. Its
      // result is ignored because an unfinished connect is the normal outcome here.
      u_long nb = 1;
      ioctlsocket(f, FIONBIO, &nb);
      connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(f);
    }
    // The fillers' handshakes are still under way when the loop ends; the pause lets them take the
    // queue before the test makes its own connect.
    Sleep(200);
  }
  ~FullBacklog() {
    for (SOCKET f : fillers) closesocket(f);
    closesocket(listener);
  }
};

// Lets a peer send the text and reads one line of it with recv_line. The raw result goes to
// result; after, if given, gets what can still be read from the same socket, which shows whether
// recv_line took bytes beyond the line.
std::string recv_line_of(const std::string& sent, int capacity, int timeout_ms, int* result, std::string* after) {
  ScriptedPeer peer([&](SOCKET s) {
    kvtest::send_all(s, sent);
    char c;
    // The peer must not close first: a text without LF has to run into the time-out, not into the
    // end of the connection.
    while (recv(s, &c, 1, 0) > 0) {
    }  // until the client closes
  });
  SOCKET c = kvtest::connect_loopback(peer.port());
  // Has at least one element even for capacity 0, where recv_line gets a null pointer instead. The
  // '?' filling means that the ending zero has to come from recv_line itself.
  std::vector<char> buffer(static_cast<size_t>(std::max(capacity, 1)), '?');
  *result = recv_line(c, capacity > 0 ? buffer.data() : nullptr, capacity, timeout_ms);
  if (after) *after = kvtest::recv_exact(c, 3, 200);
  closesocket(c);
  // After a failure the buffer may hold no ending zero, so it is not read as a string.
  return *result >= 0 ? std::string(buffer.data()) : std::string();
}

}  // namespace

TEST(NetAddresses, ClassificationTable) {
  struct Row {
    const char* text;
    bool usable, is_private;
  };
  const Row rows[] = {
      {"10.1.2.3", true, true},           {"223.255.255.255", true, false}, {"169.254.1.1", false, true},
      {"224.0.0.1", false, false},        {"0.0.0.0", false, false},        {"255.255.255.255", false, false},
      {"127.0.0.1", false, true},         {"100.127.255.255", true, true},  {"100.128.0.0", true, false},
      {"100.63.255.255", true, false},    {"172.31.0.1", true, true},       {"172.32.0.1", true, false},
      {"172.15.255.255", true, false},    {"192.168.0.1", true, true},      {"192.169.0.1", true, false},
      {"8.8.8.8", true, false},           {"1.2.3", false, false},          {"1.2.3.4.5", false, false},
      {"256.1.1.1", false, false},        {"::1", false, false},            {"localhost", false, false},
      {"010.1.1.1", false, false},         {"1.2.3.4 ", false, false},       {"", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_usable_ipv4(r.text), r.usable) << r.text;
    EXPECT_EQ(is_private_ipv4(r.text), r.is_private) << r.text;
  }
}

TEST(NetAddresses, LanAddressUsesAdapterSubnetsOfPrefixEightOrMore) {
  const std::vector<AdapterNet> slash24{{0xCB007114u /*203.0.113.20*/, 24}};
  const std::vector<AdapterNet> slash7{{0xCB007114u, 7}};
  EXPECT_TRUE(is_lan_address_in("203.0.113.7", slash24));
  EXPECT_FALSE(is_lan_address_in("203.0.114.7", slash24));
  EXPECT_FALSE(is_lan_address_in("203.0.113.7", slash7));
  EXPECT_TRUE(is_lan_address_in("192.168.5.5", {}));  // private needs no adapter
  EXPECT_FALSE(is_lan_address_in("8.8.8.8", {}));
  EXPECT_FALSE(is_lan_address_in("fe80::1", slash24));
  // A private address, so the answer does not depend on the adapters of the machine running the
  // test.
  EXPECT_TRUE(is_lan_address("10.9.8.7"));
}

TEST(NetAddresses, LocalHostTexts) {
  EXPECT_TRUE(is_local_host("127.0.0.1"));
  EXPECT_TRUE(is_local_host("::1"));
  EXPECT_TRUE(is_local_host("localhost"));
  EXPECT_FALSE(is_local_host("LOCALHOST"));
  EXPECT_FALSE(is_local_host("127.0.0.2"));
  EXPECT_FALSE(is_local_host("203.0.113.9"));
  // The machine's own addresses count as local too. Without a network the list may be empty, and
  // the loop then checks nothing.
  for (const std::string& own : local_ipv4_addresses()) EXPECT_TRUE(is_local_host(own)) << own;
}

TEST(NetAddresses, AdapterListSkipsLoopbackAndBroadcastsFollowPrefixes) {
  for (const AdapterNet& n : adapter_ipv4_list()) {
    // Addresses are held in host byte order, so the top byte is the first number of the dotted
    // text.
    EXPECT_NE(n.address >> 24, 127u);
    EXPECT_GE(n.prefix, 1u);
    EXPECT_LE(n.prefix, 32u);
  }
  EXPECT_EQ(adapter_broadcast_addresses().size(), adapter_ipv4_list().size());
  const std::vector<std::string> expected = {"192.168.1.255", "10.255.255.255", "192.0.2.9", "255.255.255.255"};
  EXPECT_EQ(broadcast_addresses_of({{0xC0A80114u, 24}, {0x0A000005u, 8}, {0xC0000209u, 32}, {0x01020304u, 0}}),
            expected);
}

TEST(NetAddresses, PublicIpv6SourceFilter) {
  struct Row {
    const char* text;
    bool public_source;
  };
  const Row rows[] = {{"2a00:1450::1", true},  {"2400:cb00::5", true},    {"2001:0:1::1", false},
                      {"2001:db8::5", false},  {"2002:c000:204::1", false}, {"fd00::1", false},
                      {"fe80::1", false},      {"::1", false},            {"3fff::1", true}};
  for (const Row& r : rows) {
    in6_addr a{};
    // A row that does not parse stops the test here; otherwise the zeroed address would be judged
    // in its place.
    ASSERT_EQ(inet_pton(AF_INET6, r.text, &a), 1) << r.text;
    EXPECT_EQ(is_public_ipv6_source(a), r.public_source) << r.text;
  }
}

TEST(NetAddresses, ResolveIpv4) {
  EXPECT_EQ(resolve_ipv4(""), "");
  EXPECT_EQ(resolve_ipv4("192.0.2.44"), "192.0.2.44");
  EXPECT_EQ(resolve_ipv4("localhost"), "127.0.0.1");
}

TEST(NetTcp, ConnectGivesBlockingNoDelaySocketAndAddressTexts) {
  ScriptedPeer peer([](SOCKET s) { kvtest::send_all(s, "hi"); });
  SOCKET s = tcp_connect("127.0.0.1", peer.port(), nullptr);
  ASSERT_NE(s, 0u);
  BOOL nodelay = FALSE, keepalive = FALSE;
  int len = sizeof nodelay;
  getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len);
  // getsockopt also writes the length, so it is set again before the next use.
  len = sizeof keepalive;
  getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&keepalive), &len);
  EXPECT_TRUE(nodelay);
  EXPECT_TRUE(keepalive);
  char two[2];
  EXPECT_EQ(recv(s, two, 2, MSG_WAITALL), 2);  // blocking again after the connect
  // Both ends are on loopback, so the text is the same whichever end the flag selects.
  EXPECT_EQ(socket_address_text(s, true), "127.0.0.1");
  EXPECT_EQ(socket_address_text(s, false), "127.0.0.1");
  EXPECT_NE(local_port(s), 0);
  close_socket(s);
}

TEST(NetTcp, ConnectFailuresAreLoggedAndGiveZero) {
  LogCapture log;
  const uint16_t port = closed_port();
  EXPECT_EQ(tcp_connect("127.0.0.1", port, nullptr), 0u);
  // 10061 is WSAECONNREFUSED: nothing listens on the port, so the connect is turned down instead
  // of timing out.
  EXPECT_TRUE(kvtest::logged(log, "connect 127.0.0.1:" + std::to_string(port) + " refused/failed 10061")) << log.text();
  // A name with a blank is refused by the resolver itself, without any query.
  EXPECT_EQ(tcp_connect("no such host", 80, nullptr), 0u);
  EXPECT_TRUE(kvtest::logged(log, "getaddrinfo no such host failed")) << log.text();
}

// The test runs give the public servers' names loopback addresses, so that
// nothing asks the network about them.
TEST(NetTcp, NamesListedForTheTestsAnswerWithoutALookup) {
  // Entries are name=address, separated by commas. The second is written in mixed case and asked
  // for in lower case below.
  kvtest::EnvOverride names(L"KELVARON_TEST_NAMES", L"relay.example=127.0.0.1,Other.Example=127.0.0.2");
  EXPECT_EQ(resolve_ipv4("relay.example"), "127.0.0.1");
  EXPECT_EQ(resolve_ipv4("other.example"), "127.0.0.2") << "names are matched in any letter case";
  LogCapture log;
  const uint16_t port = closed_port();
  // The connect uses the same list: a refusal is logged, not a failed lookup, and the log keeps
  // the name as given.
  EXPECT_EQ(tcp_connect("relay.example", port, nullptr), 0u);
  EXPECT_TRUE(kvtest::logged(log, "connect relay.example:" + std::to_string(port) + " refused/failed 10061")) << log.text();
}

TEST(NetTcp, ConnectTimesOutOrSeesTheCancelFlag) {
  FullBacklog full;
  LogCapture log;
  const std::string target = "127.0.0.1:" + std::to_string(full.port);
  EXPECT_EQ(tcp_connect("127.0.0.1", full.port, nullptr), 0u);
  EXPECT_TRUE(kvtest::logged(log, "[ERR] Net.cpp")) << log.text();
  EXPECT_TRUE(kvtest::logged(log, "connect " + target + " timed out")) << log.text();

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    Sleep(300);
    cancel = true;
  });
  // A cancel gives 0 just as the time-out above does; the log line and its level, INF instead of
  // ERR, tell them apart.
  EXPECT_EQ(tcp_connect("127.0.0.1", full.port, &cancel), 0u);
  canceller.join();
  EXPECT_TRUE(kvtest::logged(log, "[INF] Net.cpp")) << log.text();
  EXPECT_TRUE(kvtest::logged(log, "connect " + target + " cancelled")) << log.text();

  // A flag that is set before the call must make it fail as well.
  std::atomic<bool> already{true};
  EXPECT_EQ(tcp_connect("127.0.0.1", full.port, &already), 0u);
}

TEST(NetTcp, NonBlockingConnectSteps) {
  ScriptedPeer peer([](SOCKET) { Sleep(100); });
  SOCKET s = tcp_bind(0);
  ASSERT_NE(s, 0u);
  // Only a numeric address is taken, not even localhost. The refusal leaves the socket fit for
  // use: the next start is made on the same one.
  EXPECT_FALSE(tcp_connect_start(s, "localhost", peer.port()));
  EXPECT_FALSE(tcp_connect_start(0, "127.0.0.1", peer.port()));
  ASSERT_TRUE(tcp_connect_start(s, "127.0.0.1", peer.port()));
  int state = 0;
  // 0 means still connecting, so the wait is repeated, at most 50 times; 1 is connected and -1
  // failed, and either ends the loop.
  for (int i = 0; i < 50 && state == 0; ++i) state = tcp_connect_wait(s, 100);
  EXPECT_EQ(state, 1);
  close_socket(s);

  SOCKET refused = tcp_bind(0);
  ASSERT_TRUE(tcp_connect_start(refused, "127.0.0.1", closed_port()));
  state = 0;
  for (int i = 0; i < 50 && state == 0; ++i) state = tcp_connect_wait(refused, 100);
  EXPECT_EQ(state, -1);
  close_socket(refused);
  EXPECT_EQ(tcp_connect_wait(0, 10), -1);
}

TEST(NetTcp, AcceptSetsSessionOptions) {
  SOCKET listener = tcp_bind(0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The system completes this connect from the listen queue, so one thread can connect first and
  // accept afterwards.
  SOCKET client = kvtest::connect_loopback(local_port(listener));
  SOCKET accepted = tcp_accept(listener);
  ASSERT_NE(accepted, 0u);
  BOOL nodelay = FALSE;
  int len = sizeof nodelay;
  getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len);
  EXPECT_TRUE(nodelay);
  EXPECT_EQ(tcp_accept(0), 0u);
  closesocket(client);
  close_socket(accepted);
  close_socket(listener);
}

TEST(NetLines, RecvLineLimitsAndEndings) {
  // The capacity includes the ending zero, so 8 leaves room for seven characters. The result is
  // the length without the line end: 0 is an empty line, and -1 is a failure.
  struct Row {
    std::string sent;
    int capacity;
    int result;
    std::string line;
  };
  const Row rows[] = {
      {"abcdefgh\n", 8, -1, ""},        // seven bytes fit, the eighth overflows
      {"abcdefg\n", 8, 7, "abcdefg"},   // exactly capacity - 1
      {"ab\r\r\n", 16, 2, "ab"},        // every CR before the LF goes
      {"a\rb\n", 16, 3, "a\rb"},        // a CR inside the line stays
      {"\n", 16, 0, ""},
      {"no end", 16, -1, ""},           // time-out without LF
      {"abc\n", 0, -1, ""},             // no room at all
  };
  // Each row gets a connection of its own, so the unread rest of an overlong line cannot run into
  // the next row.
  for (const Row& r : rows) {
    int result = 0;
    const std::string line = recv_line_of(r.sent, r.capacity, 400, &result, nullptr);
    EXPECT_EQ(result, r.result) << r.sent;
    EXPECT_EQ(line, r.line) << r.sent;
  }
}

TEST(NetLines, RecvLineLeavesTheNextBytesInTheSocket) {
  int result = 0;
  std::string after;
  // Reading stops right behind the LF, so a caller can go on with other data on the same socket.
  EXPECT_EQ(recv_line_of("OK 1\r\nKV0", 64, 400, &result, &after), "OK 1");
  EXPECT_EQ(after, "KV0");
}

TEST(NetLines, RecvLineFailsWhenThePeerCloses) {
  ScriptedPeer peer([](SOCKET s) { kvtest::send_all(s, "half"); });
  SOCKET c = kvtest::connect_loopback(peer.port());
  char buf[32];
  // The four bytes that did arrive are not passed off as a line when the connection ends without
  // an LF.
  EXPECT_EQ(recv_line(c, buf, sizeof buf, 3000), -1);
  closesocket(c);
}

TEST(NetUdp, DualStackSocketTalksToIpv4) {
  SOCKET dual = udp_bind(0);
  SOCKET v4 = udp_bind_v4(0);
  ASSERT_NE(dual, 0u);
  ASSERT_NE(v4, 0u);
  EXPECT_TRUE(is_dual_stack_socket(dual));
  EXPECT_FALSE(is_dual_stack_socket(v4));
  int rcv = 0;
  int len = sizeof rcv;
  getsockopt(dual, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcv), &len);
  EXPECT_EQ(rcv, kUdpReceiveBufferBytes);

  // Dual-stack to IPv4 goes out as ::ffff:127.0.0.1 and arrives from 127.0.0.1.
  ASSERT_EQ(udp_send_to(dual, "ping", 4, "127.0.0.1", local_port(v4)), 4);
  char buf[64];
  std::string from;
  uint16_t from_port = 0;
  // Starts as true, so the check below proves that a successful receive clears it.
  bool unreachable = true;
  ASSERT_EQ(udp_recv_from(v4, buf, sizeof buf, &from, &from_port, 2000, &unreachable), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(from_port, local_port(dual));
  EXPECT_FALSE(unreachable);

  // The answer reaches the dual-stack socket as a mapped address, shown dotted.
  ASSERT_EQ(udp_send_to(v4, "pong", 4, from, from_port), 4);
  ASSERT_EQ(udp_recv_from(dual, buf, sizeof buf, &from, &from_port, 2000, nullptr), 4);
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(from_port, local_port(v4));

  // Over IPv6 loopback the source stays an IPv6 text.
  SOCKET dual2 = udp_bind(0);
  ASSERT_EQ(udp_send_to(dual2, "six", 3, "::1", local_port(dual)), 3);
  ASSERT_EQ(udp_recv_from(dual, buf, sizeof buf, &from, &from_port, 2000, nullptr), 3);
  EXPECT_EQ(from, "::1");

  // An elapsed wait gives 0, not -1: the socket is still good.
  EXPECT_EQ(udp_recv_from(dual, buf, sizeof buf, &from, nullptr, 50, nullptr), 0);  // nothing waiting
  close_socket(dual);
  // Asked straight after the close, before another socket is made, since the system may give a
  // freed handle value to a new socket.
  EXPECT_FALSE(is_dual_stack_socket(dual));
  close_socket(dual2);
  close_socket(v4);
}

TEST(NetUdp, ANonBlockingSocketIsReadUntilEmptyWithoutWaiting) {
  SOCKET sender = udp_bind_v4(0);
  SOCKET receiver = udp_bind_v4(0);
  ASSERT_NE(sender, 0u);
  ASSERT_NE(receiver, 0u);
  u_long non_blocking = 1;
  ASSERT_EQ(ioctlsocket(receiver, FIONBIO, &non_blocking), 0);
  char buf[64];
  std::string from;
  EXPECT_EQ(udp_recv_from(receiver, buf, sizeof buf, &from, nullptr, -1, nullptr), 0) << "empty: no wait, no error";
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(udp_send_to(sender, text, static_cast<int>(std::strlen(text)), "127.0.0.1", local_port(receiver)),
              static_cast<int>(std::strlen(text)));
  }
  // The first wait says the burst is there; the rest is taken without asking.
  ASSERT_EQ(udp_recv_from(receiver, buf, sizeof buf, &from, nullptr, 2000, nullptr), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  std::vector<std::string> rest;
  // A 0 only says that nothing is there yet, so the loop goes on until both datagrams are in, for
  // at most 200 rounds of about 5 ms.
  for (int i = 0; i < 200 && rest.size() < 2; ++i) {
    const int n = udp_recv_from(receiver, buf, sizeof buf, &from, nullptr, -1, nullptr);
    if (n > 0) rest.emplace_back(buf, static_cast<size_t>(n));
    else Sleep(5);  // loopback hands datagrams over asynchronously under Wine
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(udp_recv_from(receiver, buf, sizeof buf, &from, nullptr, -1, nullptr), 0);
  close_socket(sender);
  close_socket(receiver);
}

TEST(NetUdp, BadArgumentsAndAddressTexts) {
  SOCKET dual = udp_bind(0);
  char buf[8] = {};
  EXPECT_EQ(udp_send_to(dual, buf, 1, "fe80::1%3", 9), -1);  // zone suffix refused
  // Names are refused here, not looked up: a send needs a numeric address.
  EXPECT_EQ(udp_send_to(dual, buf, 1, "example.test", 9), -1);
  EXPECT_EQ(udp_send_to(dual, buf, 1, "", 9), -1);
  EXPECT_EQ(udp_send_to(dual, nullptr, 1, "127.0.0.1", 9), -1);
  EXPECT_EQ(udp_send_to(dual, buf, -1, "127.0.0.1", 9), -1);
  EXPECT_EQ(udp_send_to(0, buf, 1, "127.0.0.1", 9), -1);
  EXPECT_EQ(udp_recv_from(0, buf, 8, nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(udp_recv_from(dual, nullptr, 8, nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(local_port(0), 0);
  close_socket(dual);

  SOCKET unconnected = udp_bind_v4(0);
  // The socket is bound but has no peer, so there is no address to show.
  EXPECT_EQ(socket_address_text(unconnected, false), "");
  EXPECT_EQ(socket_address_text(0, true), "");
  close_socket(unconnected);
}

TEST(NetUdp, ReceiveErrorsThatConcernOneDatagram) {
  // Wine never reports an ICMP port-unreachable, so the mapping is checked
  // on the error codes themselves.
  struct Row {
    // Result 0 lets a receive loop carry on, -1 says the socket itself is unusable. On Windows a
    // UDP socket reports WSAECONNRESET when an earlier datagram met a closed port, so it sets
    // unreachable but must not end the loop.
    int error;
    int result;
    bool unreachable;
  };
  const Row rows[] = {{WSAECONNRESET, 0, true},  {WSAEWOULDBLOCK, 0, false}, {WSAEMSGSIZE, 0, false},
                      {WSAENETRESET, 0, false},  {WSAETIMEDOUT, 0, false},   {WSAENOTSOCK, -1, false}};
  for (const Row& r : rows) {
    bool unreachable = false;
    EXPECT_EQ(udp_recv_error_result(r.error, &unreachable), r.result) << r.error;
    EXPECT_EQ(unreachable, r.unreachable) << r.error;
  }
}

TEST(NetUdp, ExclusivePortAndIpv6Switch) {
  LogCapture log;
  SOCKET first = udp_bind_v4(0);
  const uint16_t port = local_port(first);
  // The first socket stays open until both later binds have been tried, as the port would
  // otherwise be free again. 10048 in the log is WSAEADDRINUSE.
  EXPECT_EQ(udp_bind_v4(port), 0u);
  EXPECT_TRUE(kvtest::logged(log, "[WRN] Net.cpp")) << log.text();
  EXPECT_TRUE(kvtest::logged(log, "udp bind " + std::to_string(port) + " failed 10048")) << log.text();
  // The dual-stack bind fails on the same port too, and so does its IPv4 fallback.
  EXPECT_EQ(udp_bind(port), 0u);
  EXPECT_TRUE(kvtest::logged(log, "udp (dual stack) bind " + std::to_string(port) + " failed")) << log.text();
  EXPECT_TRUE(kvtest::logged(log, ", using IPv4 only")) << log.text();
  close_socket(first);

  // Just the exact text 1 switches IPv6 off; 01 and a 1 followed by a blank do not.
  EXPECT_TRUE(ipv6_switched_off_by("1"));
  for (const char* v : {"", "0", "true", "01", "1 ", "yes"}) EXPECT_FALSE(ipv6_switched_off_by(v)) << v;
}

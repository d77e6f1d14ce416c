/*
 * Checks the proxy dialers' wire bytes, results and error texts, then how proxy records are built
 * from settings and how a WinHTTP session uses them. The scripted tests pass a canned answer to
 * dial(), which runs a dialer against a one-connection peer and returns both sides' view as an
 * Exchange. A dialer takes a connected socket and gives back a usable one, or 0 with an error text
 * after closing it. The RealProxies tests repeat the main paths against the running servers that
 * net_servers() reports, so they need those started first.
 */
#include <winsock2.h>

#include <gtest/gtest.h>

#include "core/net/Net.h"
#include "core/net/Proxy.h"
#include "core/store/Settings.h"
#include "core/net/WinHttpHandle.h"
#include "support/NetTestSupport.h"
#include "support/ProfileScope.h"

using namespace kelvaron;
using kvtest::ScriptedPeer;

namespace {

using Dialer = SOCKET (*)(SOCKET, const ProxyConfig&, const std::string&, uint16_t, std::string*);

// Filled from two threads: the peer's thread writes received and closed, the dialing thread writes
// the rest. Read the fields only after the peer has been joined.
struct Exchange {
  SOCKET result = 0;
  std::string error;
  std::string received;     // every byte the proxy got
  bool closed = false;      // the dialer closed the connection
  std::string after;        // bytes the caller read through the tunnel
};

// A scripted proxy that sends its whole answer at once and records what the
// dialer sends until the connection closes. The dialer reads exactly what
// each step needs, so answers for several steps can be sent together.
Exchange dial(Dialer dialer, const std::string& answer, const ProxyConfig& proxy, const std::string& host,
              uint16_t port, size_t read_after = 0, bool sending_broken = false) {
  // Declared outside the inner block so that it outlives the peer. The peer's destructor joins its
  // thread at the end of that block, so received and closed are final before the return.
  Exchange ex;
  {
    ScriptedPeer peer([&](SOCKET s) {
      kvtest::send_all(s, answer);
      shutdown(s, SD_SEND);  // a dialer that wants more sees the end at once
      for (;;) {
        char buf[4096];
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{5, 0};
        // The five seconds bound a dialer that leaves its socket open: the loop then ends with
        // closed still false, and tests that check it fail instead of hanging. Winsock ignores the
        // first argument of select.
        if (select(0, &set, nullptr, nullptr, &tv) <= 0) break;
        const int n = recv(s, buf, sizeof buf, 0);
        // Zero is an orderly end and a negative value an error such as a reset; both count as
        // closed. Zero also follows when dial() shuts down its own sending side, so closed proves
        // nothing about the dialer in that case.
        if (n <= 0) {
          ex.closed = true;
          break;
        }
        ex.received.append(buf, static_cast<size_t>(n));
      }
    });
    SOCKET s = tcp_connect("127.0.0.1", peer.port(), nullptr);
    set_socket_timeouts(s, 3000);
    // With the sending half shut, the dialer's first send fails for certain, while the connection
    // itself still stands.
    if (sending_broken) shutdown(s, SD_SEND);
    ex.result = dialer(s, proxy, host, port, &ex.error);
    // Only a successful dial leaves a socket to close here. After a failure the dialer has closed
    // it already, and a second close could hit a reused handle.
    if (ex.result) {
      // If the dialer read past its own answer, the missing tunnel bytes show up as a shorter or
      // shifted text here.
      ex.after = kvtest::recv_exact(ex.result, read_after, 2000);
      close_socket(ex.result);
    }
  }
  return ex;
}

// The address is only a filler that makes the record active: dialers get a socket that is already
// connected. Tests that depend on host or port overwrite them.
ProxyConfig login(const std::string& user, const std::string& password) {
  ProxyConfig p;
  p.type = kProxyHttp;
  p.host = "127.0.0.1";
  p.port = 3128;
  p.user = user;
  p.password = password;
  return p;
}

// Appending value by value keeps zero bytes, which would end a string built from a plain literal.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace

TEST(HttpConnectProxy, SendsConnectForIpv6TargetAndHandsOverTheTunnel) {
  const Exchange ex = dial(http_connect_proxy, "HTTP/1.0 200 Connection established\r\n\r\nKV02", ProxyConfig{},
                           "2001:db8::5", 443, 4);
  ASSERT_NE(ex.result, 0u) << ex.error;
  // The brackets keep the colons of the IPv6 address apart from the one before the port.
  EXPECT_EQ(ex.received, "CONNECT [2001:db8::5]:443 HTTP/1.1\r\nHost: [2001:db8::5]:443\r\n\r\n");
  EXPECT_EQ(ex.after, "KV02");  // nothing of the target's bytes was eaten
}

TEST(HttpConnectProxy, SendsBasicLoginEvenWithAnEmptyPassword) {
  Exchange ex = dial(http_connect_proxy, "HTTP/1.1 200 OK\r\nVia: x\r\n\r\n", login("kv user", "p:w"),
                     "relay.example.test", 7443);
  ASSERT_NE(ex.result, 0u) << ex.error;
  // The login is Base64 of user, colon, password. A colon inside the password does no harm,
  // because the receiver splits at the first one; an empty password still leaves the colon in
  // place.
  EXPECT_EQ(ex.received,
            "CONNECT relay.example.test:7443 HTTP/1.1\r\nHost: relay.example.test:7443\r\n"
            "Proxy-Authorization: Basic a3YgdXNlcjpwOnc=\r\n\r\n");
  ex = dial(http_connect_proxy, "HTTP/1.1 200 OK\r\n\r\n", login("kvuser", ""), "10.0.0.1", 80);
  EXPECT_NE(ex.received.find("Proxy-Authorization: Basic a3Z1c2VyOg==\r\n"), std::string::npos) << ex.received;
}

TEST(HttpConnectProxy, RefusalsAndBrokenAnswers) {
  // 133 characters, 13 before the run of F. The expected error keeps the first 80, so 67 of the F
  // remain.
  const std::string long_status = "HTTP/1.1 403 " + std::string(120, 'F');
  // All 70 lines make the dialer give up although the header block is complete. The row that stops
  // before X-Line-64 leaves 64 lines, 0 to 63, and passes, which pins the limit between the two.
  const std::string many_headers = [] {
    std::string h;
    for (int i = 0; i < 70; ++i) h += "X-Line-" + std::to_string(i) + ": v\r\n";
    return h;
  }();
  struct Row {
    std::string answer;
    std::string error;  // empty: success
  };
  // Success takes an HTTP/1.x status line with a 2xx code: 204 with bare line feeds passes, HTTP/2
  // with 200 does not. A status line of over 1100 characters is reported like a missing one, while
  // an end inside the headers has its own text.
  const Row rows[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "proxy refused: HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/2 200\r\n\r\n", "proxy refused: HTTP/2 200"},
      {"HTTP/1.1\r\n\r\n", "proxy refused: HTTP/1.1"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "proxy refused: SSH-2.0-OpenSSH_9.2"},
      {long_status + "\r\n\r\n", "proxy refused: " + long_status.substr(0, 80)},
      {"", "no answer from the proxy"},
      {"HTTP/1.1 200 " + std::string(1100, 'o') + "\r\n\r\n", "no answer from the proxy"},
      {"HTTP/1.1 200 OK\r\nX-Half: ", "proxy answer cut off"},
      {"HTTP/1.1 200 OK\r\n" + many_headers + "\r\nKV02", "proxy answer cut off"},
      {"HTTP/1.1 200 OK\r\n" + many_headers.substr(0, many_headers.find("X-Line-64")) + "\r\n", ""},
      {"HTTP/1.1 204 No Content\n\n", ""},
  };
  for (const Row& r : rows) {
    const Exchange ex = dial(http_connect_proxy, r.answer, ProxyConfig{}, "127.0.0.1", 7443);
    if (r.error.empty()) {
      EXPECT_NE(ex.result, 0u) << r.answer.substr(0, 40) << " -> " << ex.error;
    } else {
      EXPECT_EQ(ex.result, 0u) << r.answer.substr(0, 40);
      EXPECT_EQ(ex.error, r.error) << r.answer.substr(0, 40);
      EXPECT_TRUE(ex.closed) << "the dialer must close the socket: " << r.answer.substr(0, 40);
    }
  }
}

TEST(ProxyDialers, SendFailures) {
  for (Dialer dialer : {http_connect_proxy, socks5_connect}) {
    // The peer's answer is empty too, so a dialer that ignored the failed send would report a
    // reading error instead of this text.
    const Exchange ex = dial(dialer, "", ProxyConfig{}, "relay.test", 443, 0, true);
    EXPECT_EQ(ex.result, 0u);
    EXPECT_EQ(ex.error, "send to the proxy failed");
  }
}

TEST(Socks5Proxy, GreetingWithoutUserAndConnectRequestForIpv4AndNames) {
  // The first two bytes choose "no login"; the other ten are the connect reply: version, result, a
  // reserved byte, address type 1, four address bytes and two port bytes.
  Exchange ex = dial(socks5_connect, bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "DATA", ProxyConfig{},
                     "192.0.2.5", 7443, 4);
  ASSERT_NE(ex.result, 0u) << ex.error;
  // Three bytes of greeting offering one method, then the request. The port goes high byte first:
  // 7443 is 0x1D13.
  EXPECT_EQ(ex.received, bytes({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 5, 0x1D, 0x13}));
  EXPECT_EQ(ex.after, "DATA");

  // An IPv6 literal goes as a name.
  ex = dial(socks5_connect, bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), ProxyConfig{}, "2001:db8::5", 443);
  ASSERT_NE(ex.result, 0u) << ex.error;
  // Type 3 is a name with a length byte in front, here 11 characters; 443 is 0x01BB.
  EXPECT_EQ(ex.received, bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "2001:db8::5" + bytes({1, 0xBB}));
}

TEST(Socks5Proxy, UserLoginCutsLongNamesTo255Bytes) {
  const std::string user(300, 'u');
  const Exchange ex =
      dial(socks5_connect, bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), login(user, "pw"), "relay.test", 443);
  ASSERT_NE(ex.result, 0u) << ex.error;
  // With a user set, the greeting offers two methods, 0 and 2. The name's length has a single
  // byte, so 300 would wrap to 44 and the proxy would take the rest of the name for other fields;
  // the cut to 255 keeps length and data in step.
  const std::string expected = bytes({5, 2, 0, 2}) + bytes({1, 0xFF}) + std::string(255, 'u') + bytes({2}) + "pw" +
                               bytes({5, 1, 0, 3, 10}) + "relay.test" + bytes({1, 0xBB});
  EXPECT_EQ(ex.received, expected);
}

TEST(Socks5Proxy, BoundAddressOfEachTypeIsSkipped) {
  // The reply's length depends on its address type: 16 bytes for type 4, a length byte plus the
  // name for type 3, then two port bytes. A wrong count would leave part of the reply in front of
  // NEXT.
  const std::string v6_reply = bytes({5, 0, 5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80});
  const std::string name_reply = bytes({5, 0, 5, 0, 0, 3, 4}) + "host" + bytes({0, 80});
  for (const std::string& reply : {v6_reply, name_reply}) {
    const Exchange ex = dial(socks5_connect, reply + "NEXT", ProxyConfig{}, "relay.test", 443, 4);
    ASSERT_NE(ex.result, 0u) << ex.error;
    EXPECT_EQ(ex.after, "NEXT");
  }
}

TEST(Socks5Proxy, RefusalTexts) {
  struct Row {
    std::string answer;
    bool with_user;
    std::string host;
    std::string error;
  };
  const std::string ok_method = bytes({5, 0});
  // Answers that stop early are refusals too: {5, 2, 1} ends before the login result and counts as
  // a rejected login. A method 2 answer to a client without a user gets its own text. Hosts of 0
  // or 256 bytes are refused rather than cut like the user name, since a cut name would mean
  // another host.
  const Row rows[] = {
      {bytes({4, 0}), false, "relay.test", "not a SOCKS5 proxy"},
      {"", false, "relay.test", "not a SOCKS5 proxy"},
      {bytes({5, 2}), false, "relay.test", "the proxy wants a user name and password"},
      {bytes({5, 0xFF}), true, "relay.test", "the proxy accepts none of our login methods"},
      {bytes({5, 2, 1, 1}), true, "relay.test", "the proxy did not accept the user name and password"},
      {bytes({5, 2, 1}), true, "relay.test", "the proxy did not accept the user name and password"},
      {ok_method, false, std::string(256, 'h'), "host name too long for SOCKS5"},
      {ok_method, false, "", "host name too long for SOCKS5"},
      {ok_method + bytes({5, 5, 0, 1}), false, "relay.test", "proxy could not connect (SOCKS5 reply 5)"},
      {ok_method + bytes({5, 1, 0, 1}), false, "relay.test", "proxy could not connect (SOCKS5 reply 1)"},
      {ok_method + bytes({4, 0, 0, 1}), false, "relay.test", "bad answer from the proxy"},
      {ok_method + bytes({5, 0, 0, 7}), false, "relay.test", "bad answer from the proxy"},
      {ok_method + bytes({5, 0, 0, 1, 1, 2}), false, "relay.test", "bad answer from the proxy"},
      {ok_method + bytes({5, 0}), false, "relay.test", "bad answer from the proxy"},
  };
  for (const Row& r : rows) {
    const Exchange ex =
        dial(socks5_connect, r.answer, r.with_user ? login("kvuser", "kvpass") : ProxyConfig{}, r.host, 443);
    EXPECT_EQ(ex.result, 0u) << r.error;
    EXPECT_EQ(ex.error, r.error);
    EXPECT_TRUE(ex.closed) << r.error;
    // The host length is checked after the method is agreed but before the connect request, so
    // nothing follows the greeting.
    if (r.error == "host name too long for SOCKS5") {
      EXPECT_EQ(ex.received, bytes({5, 1, 0}));  // the greeting only
    }
  }
}

// The main paths through real proxy servers: tinyproxy (HTTP CONNECT with a
// Basic login) and microsocks (SOCKS5 with and without a login).
class RealProxies : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dials a port that was
  // left at 0.
  void SetUp() override { ASSERT_TRUE(servers_.ok) << servers_.error; }

  // Dials through the proxy to the loopback HTTP server and fetches /size/5.
  std::string fetch_through(Dialer dialer, uint16_t proxy_port, const ProxyConfig& proxy, std::string* error) {
    SOCKET s = tcp_connect("127.0.0.1", proxy_port, nullptr);
    // A text of its own, because the refusal tests expect an empty result and would otherwise
    // accept a proxy that is not running.
    if (!s) return "no connection";
    set_socket_timeouts(s, 8000);
    // The old handle is overwritten on purpose: after a refusal the dialer has closed it, so the
    // early return has nothing to release.
    s = dialer(s, proxy, "127.0.0.1", servers_.http, error);
    if (!s) return {};
    set_socket_timeouts(s, 0);
    // Connection: close makes the server end the connection after the body, which is how recv_all
    // knows that it has everything.
    kvtest::send_all(s, "GET /size/5 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string reply = kvtest::recv_all(s);
    close_socket(s);
    // Without a blank line the whole reply is returned, so a failed comparison shows what came
    // back.
    return reply.substr(reply.find("\r\n\r\n") == std::string::npos ? 0 : reply.find("\r\n\r\n") + 4);
  }

  const kvtest::NetServers& servers_ = kvtest::net_servers();
};

TEST_F(RealProxies, TinyproxyConnectWithAndWithoutLogin) {
  std::string error;
  EXPECT_EQ(fetch_through(http_connect_proxy, servers_.tinyproxy, login("kvuser", "kvpass"), &error), "xxxxx") << error;
  error.clear();
  EXPECT_EQ(fetch_through(http_connect_proxy, servers_.tinyproxy, ProxyConfig{}, &error), "");
  // rfind from position 0 can match only at the start, so this is a prefix test. It leaves the
  // minor HTTP version open.
  EXPECT_EQ(error.rfind("proxy refused: HTTP/1.", 0), 0u) << error;
  EXPECT_NE(error.find(" 407 "), std::string::npos) << error;
}

TEST_F(RealProxies, MicrosocksWithAndWithoutLogin) {
  std::string error;
  EXPECT_EQ(fetch_through(socks5_connect, servers_.socks, ProxyConfig{}, &error), "xxxxx") << error;
  EXPECT_EQ(fetch_through(socks5_connect, servers_.socks_auth, login("kvuser", "kvpass"), &error), "xxxxx") << error;
  error.clear();
  // microsocks answers a client without a login with method FF, not 02.
  EXPECT_EQ(fetch_through(socks5_connect, servers_.socks_auth, ProxyConfig{}, &error), "");
  EXPECT_EQ(error, "the proxy accepts none of our login methods");
  // error still holds the previous refusal here; the different text expected next shows that the
  // dialer wrote a new one.
  EXPECT_EQ(fetch_through(socks5_connect, servers_.socks_auth, login("kvuser", "wrong"), &error), "");
  EXPECT_EQ(error, "the proxy did not accept the user name and password");
}

TEST(ProxyRecord, MadeFromTheSavedSettings) {
  kvtest::ProfileScope profile;
  EXPECT_FALSE(current_proxy().active());  // no settings.json: no proxy
  Settings s;
  s.proxy_type = 2;
  s.proxy_host = "socks.example.test";
  s.proxy_port = 1080;
  s.proxy_user = "u";
  // A two-byte UTF-8 letter, to show that the password survives saving and loading byte for byte.
  s.proxy_pass = "p\xC3\xA4ss";
  ASSERT_EQ(save_settings(s), kSettingsSaved);
  const ProxyConfig p = current_proxy();  // the password comes back through DPAPI
  EXPECT_EQ(proxy_describe(p), "2|socks.example.test|1080|u|p\xC3\xA4ss");

  // Out-of-range ports must become 0, which makes the record inactive. Plain truncation to 16 bits
  // would turn 70000 into 4464 and -1 into 65535, both valid-looking ports.
  for (int32_t port : {0, -1, 65536, 70000}) {
    s.proxy_port = port;
    EXPECT_EQ(proxy_from_settings(s).port, 0) << port;
    EXPECT_FALSE(proxy_from_settings(s).active());
  }
  s.proxy_port = 65535;
  EXPECT_EQ(proxy_from_settings(s).port, 65535);
}

TEST(ProxyRecord, DescribeOnlyActiveProxies) {
  ProxyConfig p = login("u", "secret");
  p.host = "proxy.example.test";
  p.port = 8080;
  EXPECT_EQ(proxy_describe(p), "1|proxy.example.test|8080|u|secret");
  p.type = kProxySocks5;
  p.user.clear();
  p.password.clear();
  // Empty fields keep their separators, so the number of fields stays the same.
  EXPECT_EQ(proxy_describe(p), "2|proxy.example.test|8080||");
  // The unary plus turns each lambda into a plain function pointer, giving the list one common
  // type. Each entry spoils one field of a fresh copy, so every one of the three is shown to be
  // required.
  for (auto breaker : {+[](ProxyConfig& c) { c.type = kProxyNone; }, +[](ProxyConfig& c) { c.host.clear(); },
                       +[](ProxyConfig& c) { c.port = 0; }}) {
    ProxyConfig q = p;
    breaker(q);
    EXPECT_FALSE(q.active());
    EXPECT_EQ(proxy_describe(q), "");
  }
}

// What a GET through a session of winhttp_open_session brings back.
std::string winhttp_get(const ProxyConfig& proxy, const std::wstring& host, uint16_t port, bool with_login,
                        DWORD* status) {
  // The handles are destroyed in reverse order: request, connection, session, so no parent goes
  // before its child.
  WinHttpHandle session(winhttp_open_session(proxy));
  WinHttpHandle connection(WinHttpConnect(session.get(), host.c_str(), port, 0));
  WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", L"/size/3", nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  // The login is set on the request, before it is sent; without this step the proxy's challenge
  // stays unanswered.
  if (with_login) winhttp_apply_proxy_auth(proxy, request.get());
  *status = 0;
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return "failed " + std::to_string(GetLastError());
  }
  DWORD size = sizeof *status;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, status, &size,
                      nullptr);
  std::string body;
  char buf[256];
  // A successful read of zero bytes marks the end of the body, hence the second condition of the
  // loop.
  DWORD got = 0;
  while (WinHttpReadData(request.get(), buf, sizeof buf, &got) && got > 0) body.append(buf, got);
  return body;
}

TEST_F(RealProxies, WinHttpSessionGoesThroughAnHttpProxyOnly) {
  ProxyConfig proxy = login("kvuser", "kvpass");
  proxy.port = servers_.proxy;
  DWORD status = 0;
  // A name that is not loopback: the test proxy takes every host to 127.0.0.1.
  EXPECT_EQ(winhttp_get(proxy, L"api.kelvaron.test", servers_.http, true, &status), "xxx");
  EXPECT_EQ(status, 200u);
  // The full URL in the request line is the form a client sends to a proxy, so finding it in the
  // log proves the route.
  EXPECT_NE(kvtest::plain_http_get(servers_.http, "/proxylog")
                .find("GET http://api.kelvaron.test:" + std::to_string(servers_.http) + "/size/3 HTTP/1.1"),
            std::string::npos);
  // Only the status matters here: with no login the proxy's 407 comes back as the final answer.
  winhttp_get(proxy, L"api.kelvaron.test", servers_.http, false, &status);
  EXPECT_EQ(status, 407u);

  // WinHTTP cannot use a SOCKS5 proxy: the session goes direct (here, to the
  // loopback server), never to the SOCKS5 address as if it were HTTP.
  ProxyConfig socks = proxy;
  socks.type = kProxySocks5;
  // The record still carries the HTTP proxy's port, so a session that wrongly used it as HTTP
  // could fetch the page all the same. Only an unchanged proxy log shows that it went direct.
  const std::string before = kvtest::plain_http_get(servers_.http, "/proxylog");
  EXPECT_EQ(winhttp_get(socks, L"127.0.0.1", servers_.http, true, &status), "xxx");
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(kvtest::plain_http_get(servers_.http, "/proxylog"), before);
}

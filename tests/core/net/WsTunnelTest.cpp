/*
 * Drives the WebSocket tunnel dialler and the loopback socket pair against test servers on this
 * machine. A tunnel test dials a relay path, uses the returned socket as a plain byte stream,
 * closes it, and then asks the http server, by the id in the url, what the far end recorded. The
 * close has to come before that question, since the record is polled until it holds a close code.
 * The fixture gives each tunnel test its own settings, which is how the proxy test configures the
 * dialler without touching the others.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/net/Net.h"
#include "core/store/Settings.h"
#include "core/base/Text.h"
#include "core/net/WsTunnel.h"
#include "support/NetTestSupport.h"
#include "support/ProfileScope.h"

using namespace kelvaron;

namespace {

class WsTunnel : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test dials servers that did not
  // start.
  void SetUp() override { ASSERT_TRUE(servers_.ok) << servers_.error; }

  std::string wss(const std::string& path) const {
    return "wss://localhost:" + std::to_string(servers_.https) + path;
  }

  // What the /relay endpoint recorded for one tunnel, once it saw the close
  // (or after five seconds).
  nlohmann::json relay_record(const std::string& id, bool wait_for_close) const {
    // Parsing runs with exceptions off: a broken answer becomes a discarded value, is_object() is
    // false and the loop tries again. After 100 tries of 50 ms the last answer is returned as it
    // is, so callers see what was missing.
    nlohmann::json record;
    for (int i = 0; i < 100; ++i) {
      record = nlohmann::json::parse(kvtest::plain_http_get(servers_.http, "/wslog/" + id), nullptr, false);
      // On a mutable json object, operator[] adds a null for an absent key, so a record without
      // close_code counts as not closed yet.
      if (!wait_for_close || (record.is_object() && !record["close_code"].is_null())) break;
      Sleep(50);
    }
    return record;
  }

  const kvtest::NetServers& servers_ = kvtest::net_servers();
  kvtest::ProfileScope profile_;  // settings.json of its own: no proxy unless a test saves one
  kvtest::LogCapture log_;
};

}  // namespace

TEST_F(WsTunnel, RelayLinesTravelBothWaysAndCloseSends1000) {
  std::string error;
  SOCKET s = ws_dial(wss("/relay?id=both"), nullptr, &error);
  ASSERT_NE(s, 0u) << error;
  // The relay's text message arrives byte for byte.
  EXPECT_EQ(kvtest::recv_until(s, "\n"), "HELLO both\n");
  char line[256];
  ASSERT_TRUE(kvtest::send_all(s, "PING 1\nPING 2\n"));
  // recv_line drops the newline from both the buffer and the count: "ECHO PING 1" is 11
  // characters.
  EXPECT_EQ(recv_line(s, line, sizeof line, 5000), 11);
  EXPECT_STREQ(line, "ECHO PING 1");
  EXPECT_EQ(recv_line(s, line, sizeof line, 5000), 11);
  EXPECT_STREQ(line, "ECHO PING 2");
  // A large write travels whole, in binary messages.
  const std::string big = std::string(200000, 'z') + "\n";
  ASSERT_TRUE(kvtest::send_all(s, big));
  // "ECHO " adds 5 to the 200001 bytes sent. Comparing inside EXPECT_TRUE keeps a mismatch from
  // printing both strings.
  EXPECT_TRUE(kvtest::recv_exact(s, big.size() + 5, 10000) == "ECHO " + big);
  close_socket(s);

  const nlohmann::json record = relay_record("both", true);
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record["close_code"], 1000) << record.dump();
  EXPECT_TRUE(record["masked"].get<bool>());
  // How the bytes were split into messages is left open, so the payloads are joined first: 14
  // bytes of PING lines plus 200001 make 200015.
  std::string relayed;
  for (const auto& m : record["messages"]) {
    EXPECT_EQ(m["opcode"], 2);  // binary
    relayed += m["data"].get<std::string>();
  }
  EXPECT_TRUE(relayed == "PING 1\nPING 2\n" + big) << relayed.size();
}

TEST_F(WsTunnel, RelayClosingGivesEndOfStream) {
  std::string error;
  SOCKET s = ws_dial("ws://127.0.0.1:" + std::to_string(servers_.http) + "/relay?id=bye", nullptr, &error);
  ASSERT_NE(s, 0u) << error;
  EXPECT_EQ(kvtest::recv_until(s, "\n"), "HELLO bye\n");
  ASSERT_TRUE(kvtest::send_all(s, "BYE\n"));
  char c;
  EXPECT_EQ(recv(s, &c, 1, 0), 0);  // end of stream, not an error or a hang
  close_socket(s);
  EXPECT_EQ(relay_record("bye", true)["close_code"], 1000);
}

TEST_F(WsTunnel, RefusalsAndBadUrls) {
  std::string error;
  EXPECT_EQ(ws_dial("http://localhost/relay", nullptr, &error), 0u);
  // rfind with position 0 is a starts-with test; the detail inside the brackets may vary.
  EXPECT_EQ(error.rfind("not a ws:// or wss:// url (", 0), 0u) << error;
  EXPECT_EQ(ws_dial("ws://", nullptr, &error), 0u);
  EXPECT_EQ(error.rfind("bad url (", 0), 0u) << error;
  EXPECT_EQ(ws_dial(wss("/relay-403"), nullptr, &error), 0u);
  EXPECT_EQ(error, "server answered HTTP 403");
  EXPECT_EQ(ws_dial(wss("/no-such-path"), nullptr, &error), 0u);
  EXPECT_EQ(error, "server answered HTTP 404");

  // Port 0 lets the system pick a free port. Its number must be read before the close, after which
  // nothing listens there.
  SOCKET closed = tcp_bind(0);
  const uint16_t port = local_port(closed);
  close_socket(closed);
  EXPECT_EQ(ws_dial("ws://127.0.0.1:" + std::to_string(port) + "/relay", nullptr, &error), 0u);
  EXPECT_EQ(error.rfind("upgrade request failed (", 0), 0u) << error;
}

TEST_F(WsTunnel, CancelWhileTheUpgradeWaits) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    Sleep(200);
    cancel = true;
  });
  std::string error;
  // The server answers after 1500 ms; Wine's WinHTTP returns only then.
  EXPECT_EQ(ws_dial(wss("/relay-hang?id=cancel"), &cancel, &error), 0u);
  // The thread holds references to locals, and destroying a joinable std::thread ends the process.
  canceller.join();
  EXPECT_EQ(error.rfind("cancelled (", 0), 0u) << error;

  // A flag that is set before the call gives the same error as one set during the wait.
  std::atomic<bool> already{true};
  EXPECT_EQ(ws_dial(wss("/relay-hang?id=cancel2"), &already, &error), 0u);
  EXPECT_EQ(error.rfind("cancelled (", 0), 0u) << error;
}

TEST_F(WsTunnel, GoesThroughTheConfiguredHttpProxy) {
  Settings settings;
  settings.proxy_type = 1;
  settings.proxy_host = "127.0.0.1";
  settings.proxy_port = servers_.proxy;
  settings.proxy_user = "kvuser";
  settings.proxy_pass = "kvpass";
  // ws_dial takes no proxy argument, so the proxy has to be in the saved settings before the dial.
  ASSERT_EQ(save_settings(settings), kSettingsSaved);
  std::string error;
  // The test proxy takes relay.kelvaron.test to 127.0.0.1; the certificate
  // names it too.
  SOCKET s = ws_dial("wss://relay.kelvaron.test:" + std::to_string(servers_.https) + "/relay?id=proxied", nullptr,
                     &error);
  ASSERT_NE(s, 0u) << error;
  EXPECT_EQ(kvtest::recv_until(s, "\n"), "HELLO proxied\n");
  ASSERT_TRUE(kvtest::send_all(s, "PING\n"));
  EXPECT_EQ(kvtest::recv_until(s, "\n"), "ECHO PING\n");
  close_socket(s);
  const std::string log = kvtest::plain_http_get(servers_.http, "/proxylog");
  EXPECT_NE(log.find("CONNECT relay.kelvaron.test:" + std::to_string(servers_.https)), std::string::npos) << log;
  EXPECT_EQ(relay_record("proxied", true)["close_code"], 1000);

  // ws:// is plain http: towards a host that is not loopback the proxy login
  // stays home, and the proxy's refusal comes back.
  EXPECT_EQ(ws_dial("ws://relay.kelvaron.test:" + std::to_string(servers_.http) + "/relay?id=plain", nullptr, &error),
            0u);
  EXPECT_EQ(error, "server answered HTTP 407");
  const std::string after = kvtest::plain_http_get(servers_.http, "/proxylog");
  // The last matching request is cut out up to the next quote, so that headers of the earlier
  // CONNECT cannot affect the check.
  const size_t at = after.rfind("GET http://relay.kelvaron.test");
  ASSERT_NE(at, std::string::npos) << after;
  const std::string head = after.substr(at, after.find('"', at) - at);
  EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
}

TEST(LoopbackPair, ConnectedBothWaysWithNoDelay) {
  SOCKET a = 0, b = 0;
  ASSERT_TRUE(loopback_socket_pair(&a, &b));
  EXPECT_EQ(socket_address_text(a, true), "127.0.0.1");
  ASSERT_TRUE(kvtest::send_all(a, "to b"));
  EXPECT_EQ(kvtest::recv_exact(b, 4), "to b");
  ASSERT_TRUE(kvtest::send_all(b, "to a"));
  EXPECT_EQ(kvtest::recv_exact(a, 4), "to a");
  for (SOCKET s : {a, b}) {
    // Starts as FALSE, so a getsockopt that fails also fails the check.
    BOOL nodelay = FALSE;
    int len = sizeof nodelay;
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len);
    EXPECT_TRUE(nodelay);
  }
  close_socket(a);
  close_socket(b);
  EXPECT_FALSE(loopback_socket_pair(nullptr, &b));
}

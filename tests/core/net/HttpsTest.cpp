#include <gtest/gtest.h>

#include <thread>

#include "core/net/DeviceCodeClient.h"
#include "core/store/Settings.h"
#include "core/base/Text.h"
#include "support/NetTestSupport.h"
#include "support/ProfileScope.h"

using namespace kelvaron;

namespace {

// Every test runs with its own data folder (and so its own settings.json
// and log file) and talks to the loopback servers.
class Https : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(servers_.ok) << servers_.error; }

  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(servers_.http) + path; }
  std::string https(const std::string& path) const {
    return "https://localhost:" + std::to_string(servers_.https) + path;
  }

  // settings.json naming the test HTTP proxy, saved as the settings page does.
  void use_test_proxy(const std::string& user, const std::string& password) {
    Settings settings = load_settings();
    settings.proxy_type = 1;
    settings.proxy_host = "127.0.0.1";
    settings.proxy_port = servers_.proxy;
    settings.proxy_user = user;
    settings.proxy_pass = password;
    ASSERT_EQ(save_settings(settings), kSettingsSaved);
  }

  std::string proxy_log() const { return kvtest::plain_http_get(servers_.http, "/proxylog"); }

  const kvtest::NetServers& servers_ = kvtest::net_servers();
  kvtest::ProfileScope profile_;  // a data folder of its own for settings.json
  kvtest::LogCapture log_;
};

// A listener that only notes whether anyone connected.
struct Tripwire {
  std::atomic<bool> hit{false};
  kvtest::ScriptedPeer peer{[this](SOCKET) { hit = true; }};
};

uint32_t send_collect(const wchar_t* method, const std::string& url, const std::string* body, const std::string& token,
                      const std::wstring& headers, std::string* reply, HttpCancel* cancel = nullptr,
                      uint64_t* length = nullptr) {
  reply->clear();
  return http_send(method, url, body, cancel, reply_sink(reply, 1 << 20, now_ms(), 60000), length, token, 5000,
                   headers);
}

}  // namespace

TEST_F(Https, RequestHeadersArriveAsSentOverTls) {
  const std::string body = R"({"code":"123456789"})";
  std::string reply;
  uint64_t length = 0;
  ASSERT_EQ(send_collect(L"POST", https("/echo?x=1"), &body, "tok.EN-123_~", L"X-KV-Device: 123456789\r\n", &reply,
                         nullptr, &length),
            200u)
      << log_.text();
  EXPECT_EQ(length, reply.size());
  EXPECT_EQ(reply.rfind("POST /echo?x=1 HTTP/1.1\r\n", 0), 0u) << reply;
  for (const char* line : {"\r\nUser-Agent: Kelvaron\r\n", "\r\nContent-Type: application/json\r\n",
                           "\r\nAuthorization: Bearer tok.EN-123_~\r\n", "\r\nX-KV-Device: 123456789\r\n",
                           "\r\nContent-Length: 20\r\n"}) {
    EXPECT_NE(reply.find(line), std::string::npos) << line << " in " << reply;
  }
  EXPECT_EQ(reply.substr(reply.size() - body.size()), body);
}

TEST_F(Https, EmptyPostCarriesContentTypeAndGetCarriesNoneOfTheExtras) {
  std::string reply;
  EXPECT_EQ(http_post(http("/echo"), "", &reply, nullptr), 200u);
  EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
  EXPECT_EQ(http_get(http("/echo"), 4096, &reply, nullptr), 200u);
  EXPECT_EQ(reply.find("Content-Type"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Authorization"), std::string::npos) << reply;
}

TEST_F(Https, StatusesAreReturnedAsSentWithTheirBodies) {
  for (uint32_t status : {200u, 201u, 401u, 404u, 429u, 500u}) {
    std::string reply;
    EXPECT_EQ(http_get(https("/status/" + std::to_string(status)), 4096, &reply, nullptr), status);
    EXPECT_EQ(reply, "status " + std::to_string(status));
  }
}

TEST_F(Https, ReplySizeCaps) {
  std::string reply;
  EXPECT_EQ(http_post(http("/size/4096"), "{}", &reply, nullptr), 200u);
  EXPECT_EQ(reply.size(), 4096u);
  EXPECT_EQ(http_post(http("/size/5000"), "{}", &reply, nullptr), 0u);
  EXPECT_GT(reply.size(), 4096u);  // what came before the cap was hit
  EXPECT_LE(reply.size(), 5000u);
  EXPECT_EQ(http_get(http("/size/100"), 100, &reply, nullptr), 200u);
  EXPECT_EQ(http_get(http("/size/101"), 100, &reply, nullptr), 0u);
  EXPECT_EQ(http_get(http("/size/1"), 100, nullptr, nullptr), 0u);
  EXPECT_EQ(http_request(false, http("/size/1"), nullptr, "", 1000, nullptr, nullptr), 0u);
}

TEST_F(Https, BodyShorterThanContentLengthIsAFailure) {
  std::string reply;
  EXPECT_EQ(http_get(https("/short/1000/300"), 4096, &reply, nullptr), 0u);
  EXPECT_EQ(reply.size(), 300u);
  EXPECT_TRUE(kvtest::logged(log_, "[WRN] DeviceCodeClient.cpp")) << log_.text();
  EXPECT_TRUE(kvtest::logged(log_, "ended after 300 of 1000 bytes")) << log_.text();

  uint64_t announced = 0;
  size_t streamed = 0;
  EXPECT_EQ(http_get_stream(http("/short/1000/999"), nullptr,
                            [&](const char*, size_t size, uint64_t length) {
                              announced = length;
                              streamed += size;
                              return true;
                            }),
            0u);
  EXPECT_EQ(announced, 1000u);
  EXPECT_EQ(streamed, 999u);
}

TEST_F(Https, StreamDeliversChunksWithTheAnnouncedLength) {
  uint64_t announced = 0;
  size_t streamed = 0;
  size_t chunks = 0;
  EXPECT_EQ(http_get_stream(https("/size/100000"), nullptr,
                            [&](const char* data, size_t size, uint64_t length) {
                              EXPECT_LE(size, kHttpChunkBytes);
                              EXPECT_EQ(data[0], 'x');
                              announced = length;
                              streamed += size;
                              ++chunks;
                              return true;
                            }),
            200u);
  EXPECT_EQ(announced, 100000u);
  EXPECT_EQ(streamed, 100000u);
  EXPECT_GE(chunks, 100000u / kHttpChunkBytes);
  EXPECT_EQ(http_get_stream(http("/size/10"), nullptr, [](const char*, size_t, uint64_t) { return false; }), 0u);
}

TEST_F(Https, TokensThatCannotBeSentAreRefusedBeforeAnyConnection) {
  Tripwire wire;
  const std::string local = "http://127.0.0.1:" + std::to_string(wire.peer.port()) + "/x";
  std::string reply;
  for (const std::string& token : {std::string("two words"), std::string("line\nfeed"), std::string("nul\0x", 5),
                                   std::string("caf\xC3\xA9")}) {
    EXPECT_EQ(http_request(false, local, nullptr, token, 1000, &reply, nullptr), 0u);
  }
  EXPECT_FALSE(wire.hit);
  EXPECT_EQ(log_.count("http: the access token has characters a token cannot have, request not sent"), 4u);
}

TEST_F(Https, TokenNeverGoesOverPlainHttpOffTheMachine) {
  std::string reply;
  // Refused before any name lookup or connection: the host is not loopback.
  EXPECT_EQ(http_request(true, "http://api.kelvaron.test:8080/api/v1/x", nullptr, "secret", 1000, &reply, nullptr),
            0u);
  EXPECT_TRUE(kvtest::logged(log_, "not sending the access token over plain http to api.kelvaron.test")) << log_.text();
  EXPECT_EQ(log_.text().find("secret"), std::string::npos);
  // Loopback is the exception: a local server may be spoken to in clear.
  EXPECT_EQ(http_request(false, http("/echo"), nullptr, "secret", 1000, &reply, nullptr), 200u);
  EXPECT_NE(reply.find("Authorization: Bearer secret"), std::string::npos);
}

TEST_F(Https, RequestsThroughTheConfiguredProxy) {
  use_test_proxy("kvuser", "kvpass");
  const std::string before = proxy_log();
  std::string reply;
  // A host that is not loopback goes through the proxy. (The test proxy takes
  // every host name to 127.0.0.1, and lets tunnels through without a login:
  // Wine's WinHTTP does not answer a 407 to CONNECT.)
  const std::string remote = "https://relay.kelvaron.test:" + std::to_string(servers_.https) + "/echo";
  EXPECT_EQ(http_request(false, remote, nullptr, "tok", 3000, &reply, nullptr), 200u) << log_.text();
  EXPECT_NE(reply.find("Authorization: Bearer tok"), std::string::npos);
  std::string log = proxy_log();
  EXPECT_NE(log.find("CONNECT relay.kelvaron.test:" + std::to_string(servers_.https)), std::string::npos) << log;

  // Plain http off the machine: the proxy login is not sent, the proxy's 407
  // comes back.
  const std::string plain = "http://api.kelvaron.test:" + std::to_string(servers_.http) + "/size/3";
  EXPECT_EQ(http_get(plain, 4096, &reply, nullptr), 407u);
  log = proxy_log();
  const size_t at = log.rfind("GET http://api.kelvaron.test");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string head = log.substr(at, log.find('"', at) - at);  // this request's head alone
  EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
  EXPECT_TRUE(kvtest::logged(log_, "proxy login is not sent along with a plain http request to api.kelvaron.test"));

  // Loopback hosts never use the proxy.
  const std::string between = proxy_log();
  EXPECT_EQ(http_get(https("/size/3"), 4096, &reply, nullptr), 200u);
  EXPECT_EQ(http_get(http("/size/3"), 4096, &reply, nullptr), 200u);
  EXPECT_EQ(proxy_log(), between);
  EXPECT_NE(before, between);
}

TEST_F(Https, RequestsWithCredentialsOrBodyDoNotFollowRedirects) {
  // localhost redirects to 127.0.0.1: another host as far as HTTP goes.
  const std::string url = "http://localhost:" + std::to_string(servers_.http) + "/redirect/" +
                          std::to_string(servers_.http) + "/echo";
  const std::string body = "{}";
  std::string reply;
  EXPECT_EQ(send_collect(L"GET", url, nullptr, "tok", std::wstring(), &reply), 302u);
  EXPECT_EQ(send_collect(L"GET", url, nullptr, "", L"X-KV-Device: 123456789\r\n", &reply), 302u);
  EXPECT_EQ(send_collect(L"POST", url, &body, "", std::wstring(), &reply), 302u);
  EXPECT_EQ(reply, "moved");
  // A token-less download follows.
  EXPECT_EQ(http_get(url, 4096, &reply, nullptr), 200u);
  EXPECT_EQ(reply.rfind("GET /echo HTTP/1.1", 0), 0u) << reply;
  EXPECT_NE(reply.find("Host: 127.0.0.1:"), std::string::npos) << reply;
}

TEST_F(Https, CertificateMustMatchTheHostName) {
  std::string reply;
  // The server's certificate names localhost, not the address.
  EXPECT_EQ(http_get("https://127.0.0.1:" + std::to_string(servers_.https) + "/size/1", 4096, &reply, nullptr), 0u);
  EXPECT_EQ(http_get(https("/size/1"), 4096, &reply, nullptr), 200u);
}

TEST_F(Https, BadUrlsFailWithoutARequest) {
  std::string reply;
  for (const std::string& url :
       {std::string("not a url"), std::string("ftp://localhost/x"), std::string(""),
        "http://" + std::string(300, 'h') + "/x", http("/" + std::string(2100, 'p'))}) {
    EXPECT_EQ(http_get(url, 4096, &reply, nullptr), 0u) << url.substr(0, 40);
  }
}

TEST_F(Https, SlowRepliesAreGivenUp) {
  std::string reply;
  // Sixty bytes, one every 100 ms: past four times the 1000 ms time-out. (The
  // time-out also bounds the wait for the first byte, which a loaded machine
  // can hold back for a few hundred milliseconds.)
  EXPECT_EQ(http_request(false, http("/trickle/60/100"), nullptr, "", 1000, &reply, nullptr), 0u);
  EXPECT_TRUE(kvtest::logged(log_, "http: the reply is still coming in after 4000 ms, given up")) << log_.text();
}

TEST_F(Https, TimeOutZeroIsNotUnlimited) {
  std::string reply;
  // The server answers after 10 s; with no limit this would be a 200.
  EXPECT_EQ(http_request(false, http("/delay/10000"), nullptr, "", 0, &reply, nullptr), 0u);
}

TEST_F(Https, CancelBeforeSendingAndWhileWaiting) {
  Tripwire wire;
  HttpCancel cancelled;
  cancelled.cancel();
  std::string reply;
  const std::string local = "http://127.0.0.1:" + std::to_string(wire.peer.port()) + "/x";
  EXPECT_EQ(http_get(local, 4096, &reply, &cancelled), 0u);
  EXPECT_EQ(http_post(local, "{}", &reply, &cancelled), 0u);  // and every later request
  EXPECT_FALSE(wire.hit);

  // While the request waits: Wine's WinHTTP returns only when the server
  // answers, but the answer is no longer taken as a success.
  HttpCancel waiting;
  std::thread canceller([&] {
    Sleep(300);
    waiting.cancel();
  });
  EXPECT_EQ(http_get(http("/delay/1500"), 4096, &reply, &waiting), 0u);
  canceller.join();

  // A cancel while the body comes in ends the request as a failure, and no
  // more of the body is handed on after it. (Wine's WinHTTP hands on a chunk
  // only when the chunk is full or the body ended, so the body is larger than one.)
  HttpCancel during;
  size_t got = 0;
  int chunks = 0;
  EXPECT_EQ(http_get_stream(http("/size/100000"), &during,
                            [&](const char*, size_t size, uint64_t) {
                              got += size;
                              ++chunks;
                              during.cancel();
                              return true;
                            }),
            0u);
  EXPECT_EQ(chunks, 1);
  EXPECT_LE(got, kHttpChunkBytes);

  // The server dropping the connection while the request waits.
  EXPECT_EQ(http_get(http("/drop/300"), 4096, &reply, nullptr), 0u);
}

TEST(HttpHosts, LoopbackHostsGoDirect) {
  for (const wchar_t* h : {L"localhost", L"LocalHost", L"127.0.0.1", L"127.9.9.9", L"::1", L"[::1]"}) {
    EXPECT_TRUE(is_loopback_http_host(h)) << wide_to_utf8(h);
  }
  for (const wchar_t* h : {L"localhost.example.test", L"127.example.test", L"128.0.0.1", L"::2", L"api.kelvaron.test", L"localhost:"}) {
    EXPECT_FALSE(is_loopback_http_host(h)) << wide_to_utf8(h);
  }
}

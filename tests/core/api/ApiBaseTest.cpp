#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/AccountSession.h"
#include "core/api/ApiBase.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

class ApiBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_api_notes_for_tests(); }
  kvtest::EnvOverride api_{L"KELVARON_API", std::nullopt};
  kvtest::EnvOverride test_token_{L"KELVARON_TEST_ACCOUNT_TOKEN", std::nullopt};
  kvtest::ProfileScope profile_;
  kvtest::LogCapture log_;
};

TEST_F(ApiBaseTest, BaseComesFromTheFirstRelayEntry) {
  const std::pair<const char*, const char*> cases[] = {
      {" relay.example:7443 , other:1", "https://relay.example"},
      {"relay.example", "https://relay.example"},
      {"\trelay.example:443\n", "https://relay.example"},
      {"[::1]:7443,b", "https://[::1]"},
      {"", ""},
      {",relay.example", ""},
      {"relay.example:99999", ""},
      {"relay.example:0", ""},
      {"relay.example:port", ""},
  };
  for (const auto& [setting, base] : cases) EXPECT_EQ(api_endpoint(setting), base) << setting;
}

TEST_F(ApiBaseTest, ApiOverrideOverPlainHttpOnlyOnLoopback) {
  {
    kvtest::EnvOverride api(L"KELVARON_API", L"http://127.0.0.1:5000");
    EXPECT_EQ(api_endpoint(""), "http://127.0.0.1:5000");
    EXPECT_EQ(api_endpoint("relay.example"), "http://127.0.0.1:5000");
    EXPECT_EQ(log_.count("KELVARON_API is in force, the server API is http://127.0.0.1:5000"), 1u) << log_.text();
  }
  {
    // Passwords and tickets must not cross the network in clear text.
    kvtest::EnvOverride api(L"KELVARON_API", L"http://api.example.test:8080");
    EXPECT_EQ(api_endpoint("relay.example"), "https://relay.example");
    EXPECT_EQ(api_endpoint(""), "");
    EXPECT_EQ(log_.count("KELVARON_API ignored: a server API over plain http is used only on this machine's loopback"),
              1u)
        << log_.text();
  }
  {
    kvtest::EnvOverride api(L"KELVARON_API", L"https://user:secret@staging.example.test");
    EXPECT_EQ(api_endpoint("relay.example"), "https://user:secret@staging.example.test");
    EXPECT_EQ(log_.count("secret"), 0u) << log_.text();
  }
}

TEST_F(ApiBaseTest, LoopbackBases) {
  const std::pair<const char*, bool> cases[] = {
      {"http://LOCALHOST:8080", true},
      {"https://localhost", true},
      {"http://127.0.0.1", true},
      {"http://127.255.3.4/api", true},
      {"http://127.0.0.1?x", true},
      {"https://[::1]:443", true},
      {"http://[::1]", true},
      {"http://127.1/", false},
      {"http://127.0.0.0.1", false},
      {"http://user@127.0.0.1", false},
      {"http://[::1]x", false},
      {"http://[::1", false},
      {"ftp://127.0.0.1", false},
      {"HTTP://127.0.0.1", false},
      {"http://256.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127..0.1", false},
      {"http://128.0.0.1", false},
      {"http://localhost.example", false},
      {"127.0.0.1", false},
  };
  for (const auto& [base, loopback] : cases) EXPECT_EQ(is_loopback_api(base), loopback) << base;
}

TEST_F(ApiBaseTest, BasesLoseTheBlanksAroundThem) {
  const std::pair<const char*, const char*> cases[] = {
      {" \thttps://api.example\r\n", "https://api.example"},
      {"https://a b", "https://a b"},
      {"\n\r\t ", ""},
      {"", ""},
  };
  for (const auto& [base, kept] : cases) EXPECT_EQ(trim_api_base(base), kept) << base;
}

TEST_F(ApiBaseTest, TestTokenOnlyForLoopbackBases) {
  AccountSession saved;
  saved.email = "user@example.com";
  saved.token = "saved-token";
  ASSERT_TRUE(save_account_session(saved));
  EXPECT_EQ(account_bearer_token("https://relay.example"), "saved-token");

  kvtest::EnvOverride token(L"KELVARON_TEST_ACCOUNT_TOKEN", L"test-token");
  EXPECT_EQ(account_bearer_token("http://127.0.0.1:9"), "test-token");
  EXPECT_EQ(account_bearer_token("https://relay.example"), "saved-token");
  EXPECT_EQ(test_account_token("https://relay.example"), "");
  EXPECT_EQ(log_.count("KELVARON_TEST_ACCOUNT_TOKEN ignored: the business API is not on this machine's loopback"),
            1u);
}

TEST_F(ApiBaseTest, ReplyMembersFollowTheirTypes) {
  const nlohmann::json r = nlohmann::json::parse(
      R"({"s":"text","n":5,"neg":-5,"f":2.5,"big":18446744073709551615,"b":true,"bs":"true","code":"bad_code"})");
  EXPECT_EQ(api_text(r, "s"), "text");
  EXPECT_EQ(api_text(r, "n"), "");
  EXPECT_EQ(api_count(r, "n", 3), 3u);
  EXPECT_EQ(api_count(r, "n", 10), 5u);
  EXPECT_EQ(api_count(r, "neg", 10), 0u);
  EXPECT_EQ(api_count(r, "f", 10), 0u);
  EXPECT_EQ(api_count(r, "s", 10), 0u);
  EXPECT_EQ(api_count(r, "big", 86400), 86400u);
  EXPECT_TRUE(api_flag(r, "b"));
  EXPECT_FALSE(api_flag(r, "bs"));
  EXPECT_EQ(api_count(nlohmann::json::array({1}), "n", 10), 0u);
  EXPECT_TRUE(parse_api_reply("[1,2]").is_null());
  EXPECT_TRUE(parse_api_reply("not json").is_null());

  const std::pair<const char*, const char*> words[] = {
      {R"({"code":"bad_code","error":"x"})", "bad_code"},
      {R"({"code":"","error":"rate_limited"})", "rate_limited"},
      {R"({"error":"account_disabled"})", "account_disabled"},
      {R"({"code":"Bad_Code"})", ""},
      {R"({"code":"bad-code"})", ""},
      {R"({"code":7,"error":"locked"})", "locked"},
      {R"({"code":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", ""},
  };
  for (const auto& [body, word] : words) EXPECT_EQ(api_error_word(parse_api_reply(body)), word) << body;
}

TEST_F(ApiBaseTest, BodiesAreCompactSortedAndUtf8) {
  nlohmann::json body = nlohmann::json::object();
  body["zeta"] = 1;
  body["alpha"] = "\xE4\xB8\xAD\xFF";
  body["mid"] = nlohmann::json::array({true, nullptr});
  EXPECT_EQ(api_body(body), "{\"alpha\":\"\xE4\xB8\xAD\xEF\xBF\xBD\",\"mid\":[true,null],\"zeta\":1}");
}

TEST_F(ApiBaseTest, CallsCarryMethodTokenHeaderAndBody) {
  kvtest::ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.script("/echo-me", nlohmann::json{{"status", 201}, {"body", "made"}, {"sticky", true}});
  const std::string body = R"({"a":1})";
  std::string reply = "stale";
  EXPECT_EQ(api_call("PUT", server.base() + "/echo-me", &body, "tok_1", "X-KV-Device: PC%2F1", 4096, &reply,
                     nullptr),
            201u);
  EXPECT_EQ(reply, "made");
  EXPECT_EQ(api_call("DELETE", server.tls_base() + "/echo-me", nullptr, "", "", 4096, &reply, nullptr), 201u);

  const auto seen = server.requests("/echo-me");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "PUT");
  EXPECT_EQ(seen[0]["body"], body);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok_1");
  EXPECT_EQ(seen[0]["headers"]["x-kv-device"], "PC%2F1");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "Kelvaron");
  EXPECT_EQ(seen[1]["method"], "DELETE");
  EXPECT_TRUE(seen[1]["tls"].get<bool>());
  EXPECT_FALSE(seen[1]["headers"].contains("authorization"));
  EXPECT_FALSE(seen[1]["headers"].contains("content-type"));
}

TEST_F(ApiBaseTest, CallsThatCannotBeSentSendNothing) {
  kvtest::ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::string reply;
  const std::string url = server.base() + "/never";
  EXPECT_EQ(api_call("PATCH", url, nullptr, "", "", 4096, &reply, nullptr), 0u);
  EXPECT_EQ(api_call("get", url, nullptr, "", "", 4096, &reply, nullptr), 0u);
  EXPECT_EQ(api_call("GET", url, nullptr, "", "X-A: b\x7F", 4096, &reply, nullptr), 0u);
  EXPECT_EQ(api_call("GET", url, nullptr, "", "X-A: b\r\nX-B: c", 4096, &reply, nullptr), 0u);
  EXPECT_EQ(api_call("GET", url, nullptr, "a token", "", 4096, &reply, nullptr), 0u);
  EXPECT_EQ(api_call("GET", url, nullptr, "", "", 4096, nullptr, nullptr), 0u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(log_.count("http: the access token has characters a token cannot have, request not sent"), 1u);
}

TEST_F(ApiBaseTest, ReplyOneByteOverItsLimitGivesNothing) {
  kvtest::ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.script("/sized", nlohmann::json::array({{{"body", std::string(100, 'a')}},
                                                 {{"body", std::string(101, 'a')}},
                                                 {{"body", std::string(101, 'a')}, {"length", false}}}));
  std::string reply;
  EXPECT_EQ(api_call("GET", server.base() + "/sized", nullptr, "", "", 100, &reply, nullptr), 200u);
  EXPECT_EQ(reply.size(), 100u);
  EXPECT_EQ(api_call("GET", server.base() + "/sized", nullptr, "", "", 100, &reply, nullptr), 0u);
  EXPECT_EQ(api_call("GET", server.base() + "/sized", nullptr, "", "", 100, &reply, nullptr), 0u);
}

}  // namespace

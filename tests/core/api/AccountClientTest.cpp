#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/AccountClient.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

TEST(AccountReplies, ReadByStatusWordAndShape) {
  struct Case {
    uint32_t status;
    std::string body;
    int error;
    int retry_after;
  };
  const Case errors[] = {
      {400, R"({"code":"bad_code","retry_after":90000})", kAccountBadCode, 86400},
      {400, R"({"code":"BAD_CODE"})", kAccountServer, 0},
      {401, R"({"code":"whatever","retry_after":30})", kAccountUnauthorized, 30},
      {401, "", kAccountUnauthorized, 0},
      {429, "<html>slow down</html>", kAccountRateLimited, 0},
      {429, R"({"code":"too_frequent","retry_after":60})", kAccountTooFrequent, 60},
      {403, R"({"code":"reset_disabled"})", kAccountResetDisabled, 0},
      {403, R"({"error":"locked"})", kAccountServer, 0},
      {500, R"({"code":"locked","retry_after":-4})", kAccountLocked, 0},
      {302, "", kAccountServer, 0},
      {0, "", kAccountUnreachable, 0},
      {200, "[1,2]", kAccountServer, 0},
      {200, "plain text", kAccountServer, 0},
  };
  for (const Case& c : errors) {
    const AccountReply r = parse_account_reply(c.status, c.body);
    EXPECT_EQ(r.error, c.error) << c.status << " " << c.body;
    EXPECT_EQ(r.retry_after, c.retry_after) << c.status << " " << c.body;
  }
  for (const AccountErrorWord& w : account_error_words) {
    EXPECT_EQ(parse_account_reply(400, json{{"code", w.word}}.dump()).error, w.error) << w.word;
    EXPECT_STREQ(account_error_word(w.error), w.word);
  }

  const AccountReply empty = parse_account_reply(204, "");
  EXPECT_EQ(empty.error, kAccountOk);
  EXPECT_TRUE(empty.email.empty());

  for (const auto& [cooldown, want] : std::vector<std::pair<std::string, int>>{
           {"-5", 0}, {"2.5", 0}, {"7200", 3600}, {"90", 90}, {"\"90\"", 0}}) {
    EXPECT_EQ(parse_account_reply(200, "{\"cooldown\":" + cooldown + "}").cooldown, want) << cooldown;
  }
  EXPECT_EQ(parse_account_reply(200, R"({"removed":5000000})").removed, 1000000);
}

TEST(AccountReplies, SignInsAreWholeOrRefused) {
  AccountReply r = parse_account_reply(
      200, R"({"token":"tok_1","user":{"email":" A@Example.com ","admin":true,"nickname":" Mr\u200b  X "}})");
  EXPECT_EQ(r.error, kAccountOk);
  EXPECT_EQ(r.token, "tok_1");
  EXPECT_EQ(r.email, "a@example.com");
  EXPECT_EQ(r.nickname, "Mr X");
  EXPECT_TRUE(r.admin);
  EXPECT_TRUE(r.has_nickname);

  r = parse_account_reply(200, R"({"token":"tok_1","user":{"email":"a@example.com"}})");
  EXPECT_EQ(r.error, kAccountOk);
  EXPECT_FALSE(r.has_nickname) << "an older server";

  // A "user" that is no object: the members come from the top level.
  r = parse_account_reply(200, R"({"user":"x","email":"b@example.com","admin":true,"nickname":""})");
  EXPECT_EQ(r.email, "b@example.com");
  EXPECT_TRUE(r.admin);
  EXPECT_TRUE(r.has_nickname);
  r = parse_account_reply(200, R"({"email":"b@example.com","admin":"yes"})");
  EXPECT_FALSE(r.admin);

  for (const char* bad : {R"({"token":"a.b.c","user":{"email":"a@example.com","nickname":"n"}})",
                          R"({"token":12345,"user":{"email":"a@example.com","nickname":"n"}})",
                          R"({"token":"tok","user":{"email":"not-an-address","nickname":"n"}})",
                          R"({"token":"","email":"a@example.com"})"}) {
    r = parse_account_reply(200, bad);
    EXPECT_EQ(r.error, kAccountServer) << bad;
    EXPECT_TRUE(r.token.empty() && r.email.empty() && r.nickname.empty() && !r.has_nickname && !r.admin) << bad;
  }
}

TEST(AccountRequests, DeviceNamesArePercentEncoded) {
  EXPECT_EQ(encode_device_name("Desk-PC.lan_1"), "Desk-PC.lan_1");
  EXPECT_EQ(encode_device_name("a/b~c d"), "a%2Fb%7Ec%20d");
  EXPECT_EQ(encode_device_name("B\xC3\xBCro"), "B%C3%BCro");
  EXPECT_EQ(encode_device_name(std::string(70, 'n')), std::string(64, 'n'));
  std::string cjk;
  for (int i = 0; i < 65; ++i) cjk += "\xE4\xB8\xAD";
  EXPECT_EQ(encode_device_name(cjk).size(), 64u * 9) << "64 characters of three bytes, each as %XX";
  EXPECT_FALSE(device_header_value().empty());
}

TEST(AccountRequests, BodiesAreCompactWithTheCodeTrimmed) {
  EXPECT_EQ(code_request_body("A@b.cd", AccountCodePurpose::register_account),
            R"({"email":"A@b.cd","purpose":"register"})");
  EXPECT_EQ(code_request_body("a@b.cd", AccountCodePurpose::reset), R"({"email":"a@b.cd","purpose":"reset"})");
  EXPECT_EQ(login_body(" a@b.cd ", " pw \"x\" "), R"({"email":" a@b.cd ","password":" pw \"x\" "})");
  EXPECT_EQ(credentials_body("a@b.cd", " 123456\n", "p\xE5\xAF\x86"),
            "{\"code\":\"123456\",\"email\":\"a@b.cd\",\"password\":\"p\xE5\xAF\x86\"}");
}

class AccountRequestsServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
  kvtest::ApiServer server_{json{{"tokens", {{"tok_ok", {{"email", "me@example.com"}, {"nickname", "Me"}}}}}}};
  kvtest::LogCapture log_;
};

TEST_F(AccountRequestsServer, CheckAndSignOut) {
  AccountReply r = fetch_me(server_.tls_base(), "tok_ok", nullptr);
  EXPECT_EQ(r.error, kAccountOk);
  EXPECT_EQ(r.email, "me@example.com");
  EXPECT_EQ(r.nickname, "Me");
  EXPECT_EQ(fetch_me(server_.base(), "tok_gone", nullptr).error, kAccountUnauthorized);
  EXPECT_EQ(fetch_me(server_.base(), "bad token", nullptr).error, kAccountUnauthorized);
  EXPECT_EQ(fetch_me("", "tok_ok", nullptr).error, kAccountUnreachable);
  EXPECT_EQ(server_.requests("GET /api/v1/auth/me").size(), 2u);

  server_.script("POST /api/v1/auth/logout", json::array({{{"status", 204}}, {{"status", 401}}, {{"status", 500}}}));
  post_logout(server_.base(), "tok_ok", nullptr);
  post_logout(server_.base(), "tok_ok", nullptr);
  EXPECT_EQ(log_.count("account: sign-out not confirmed"), 0u);
  post_logout(server_.base(), "tok_ok", nullptr);
  EXPECT_EQ(log_.count("account: sign-out not confirmed by the server (http 500)"), 1u);
  post_logout(server_.base(), "a.b", nullptr);
  const auto seen = server_.requests("POST /api/v1/auth/logout");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok_ok");
  EXPECT_EQ(seen[0]["body"], "");
  EXPECT_EQ(log_.count("tok_ok"), 0u);
}

TEST_F(AccountRequestsServer, PostsCarryTheDeviceHeaderAndNoToken) {
  const AccountReply r =
      account_post_with_device(server_.base(), "/api/v1/auth/login", login_body("x@example.com", "pw"), nullptr);
  EXPECT_EQ(r.error, kAccountOk);
  EXPECT_EQ(r.email, "x@example.com");
  EXPECT_EQ(account_post("", "/api/v1/auth/code", "{}", "", nullptr).error, kAccountUnreachable);
  const auto seen = server_.requests("POST /api/v1/auth/login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["x-kv-device"], device_header_value());
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

}  // namespace

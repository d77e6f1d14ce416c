#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/AccountProfile.h"
#include "core/api/AccountSession.h"
#include "core/api/ApiBase.h"
#include "core/base/Hash.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

TEST(AccountLists, SignInsKeepOnlyUsableElements) {
  const AccountReply r = parse_logins_reply(200, R"({"sessions":[
      {"id":7,"label":" Laptop\u0007 ","ip":"10.0.0.1","created_at":"2024-01-01T00:00:00Z",
       "last_used_at":"2024-01-01 08:00:00.5+08:00","current":true},
      {"id":0},{"id":-3},{"id":"7"},{"id":9.5},[1],"text",
      {"id":9223372036854775807,"created_at":"1969-12-31T23:59:59Z","last_used_at":"yesterday","current":"true"},
      {"id":9223372036854775808}]})");
  EXPECT_EQ(r.error, kAccountOk);
  ASSERT_EQ(r.logins.size(), 2u);
  EXPECT_EQ(r.logins[0].id, 7);
  EXPECT_EQ(r.logins[0].label, "Laptop");
  EXPECT_EQ(r.logins[0].ip, "10.0.0.1");
  EXPECT_EQ(r.logins[0].created_at, 1704067200);
  EXPECT_EQ(r.logins[0].last_used_at, 1704067200);
  EXPECT_TRUE(r.logins[0].current);
  EXPECT_EQ(r.logins[1].id, INT64_MAX);
  EXPECT_EQ(r.logins[1].created_at, 0) << "a time at or before 1970 reads as unknown";
  EXPECT_EQ(r.logins[1].last_used_at, 0);
  EXPECT_FALSE(r.logins[1].current);

  json many = json::array();
  for (int i = 1; i <= 150; ++i) many.push_back({{"id", i}});
  EXPECT_EQ(parse_logins_reply(200, json{{"sessions", many}}.dump()).logins.size(), 100u);
}

TEST(AccountLists, DevicesNeedNineDigitCodes) {
  const AccountReply r = parse_devices_reply(200, R"({"devices":[
      {"code":"123456789","name":"Office\n PC","online":true,"last_seen_at":"2024-02-29T12:00:00Z","current":true},
      {"code":"12345678"},{"code":"1234567890"},{"code":"12345678a"},{"code":123456789},"123456789",
      {"code":"987654321","online":1}]})");
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[0].name, "Office PC");
  EXPECT_TRUE(r.devices[0].online);
  EXPECT_TRUE(r.devices[0].current);
  EXPECT_EQ(r.devices[0].last_seen_at, 1709208000);
  EXPECT_EQ(r.devices[1].code, "987654321");
  EXPECT_FALSE(r.devices[1].online);
}

TEST(AccountLists, MissingListsAndOldServers) {
  EXPECT_EQ(parse_logins_reply(200, R"({"sessions":{}})").error, kAccountServer);
  EXPECT_EQ(parse_logins_reply(200, "{}").error, kAccountServer);
  EXPECT_EQ(parse_devices_reply(200, R"({"sessions":[]})").error, kAccountServer);
  EXPECT_EQ(parse_logins_reply(404, "").error, kAccountUnsupported);
  EXPECT_EQ(parse_devices_reply(405, "{}").error, kAccountUnsupported);
  EXPECT_EQ(parse_devices_reply(401, "").error, kAccountUnauthorized);
  EXPECT_EQ(parse_profile_reply(404, R"({"code":"no_account"})").error, kAccountNoAccount);

  EXPECT_EQ(parse_sign_out_one_reply(404, "{}").error, kAccountOk) << "already gone";
  EXPECT_EQ(parse_sign_out_one_reply(404, "").error, kAccountUnsupported);
  EXPECT_EQ(parse_sign_out_one_reply(404, "<html>404</html>").error, kAccountUnsupported);
  EXPECT_EQ(parse_sign_out_one_reply(404, R"({"code":"bad_code"})").error, kAccountBadCode);
  EXPECT_EQ(parse_sign_out_one_reply(204, "").error, kAccountOk);
}

TEST(AccountNames, NicknameOrTheAddressBeforeItsAt) {
  AccountSession s;
  s.email = "someone@example.com";
  EXPECT_EQ(account_display_name(s), "someone");
  s.nickname = "Nick";
  EXPECT_EQ(account_display_name(s), "Nick");
  s = AccountSession();
  s.email = "no-at";
  EXPECT_EQ(account_display_name(s), "no-at");
}

class AccountProfileServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
  kvtest::ApiServer server_{json{{"tokens", {{"tok_ok", {{"email", "me@example.com"}, {"nickname", "Me"}}}}}}};
  kvtest::LogCapture log_;
};

TEST_F(AccountProfileServer, AddThisDeviceIsSignedOverTheTokenDigest) {
  const AccountReply r = add_device_request(server_.tls_base(), "tok_ok", "123456789", nullptr);
  EXPECT_EQ(r.error, kAccountOk) << log_.text();
  const auto seen = server_.requests("POST /api/v1/auth/device");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["verdict"], "ok");
  const json body = kvtest::ApiServer::body_of(seen[0]);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "pubkey", "sig", "ts"})) << "no digest in the body";
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok_ok");
  EXPECT_EQ(seen[0]["body"].get<std::string>().find(sha256_hex("tok_ok", 6)), std::string::npos);

  // A proof made for another token does not hold for this one.
  std::string pubkey, sig;
  int64_t ts = 0;
  ASSERT_TRUE(report_identity(&pubkey, &ts));
  ASSERT_TRUE(sign_hex(account_device_text(pubkey, "123456789", ts, "tok_other"), &sig));
  const std::string forged = api_body({{"code", "123456789"}, {"pubkey", pubkey}, {"sig", sig}, {"ts", ts}});
  std::string reply;
  EXPECT_EQ(api_call("POST", server_.base() + "/api/v1/auth/device", &forged, "tok_ok", "", 4096, &reply, nullptr),
            403u);
  EXPECT_EQ(server_.requests("POST /api/v1/auth/device").back()["verdict"], "bad_signature");

  const std::string text = account_device_text("ab", "123456789", 17, "tok");
  EXPECT_EQ(text, std::string("KELVARON-ACCOUNT-DEVICE\nab\n123456789\n17\n") + sha256_hex("tok", 3));

  EXPECT_EQ(add_device_request(server_.base(), "a b", "123456789", nullptr).error, kAccountUnauthorized);
  EXPECT_EQ(add_device_request("", "tok_ok", "123456789", nullptr).error, kAccountUnreachable);
  EXPECT_EQ(add_device_request(server_.base(), "tok_ok", "12345678", nullptr).error, kAccountServer);
  EXPECT_EQ(server_.requests("POST /api/v1/auth/device").size(), 2u);
}

TEST_F(AccountProfileServer, NicknamesAreCheckedBeforeAnythingIsSent) {
  const std::string n24(24, 'n');
  EXPECT_EQ(set_nickname_request(server_.base(), "tok_ok", n24 + "n", nullptr).error, kAccountInvalidNickname);
  EXPECT_EQ(set_nickname_request(server_.base(), "", "a\xE2\x80\x8B", nullptr).error, kAccountInvalidNickname)
      << "the nickname is checked before the token";
  EXPECT_TRUE(server_.requests("/api/v1/auth/profile").empty());

  AccountReply r = set_nickname_request(server_.base(), "tok_ok", "  " + n24 + " ", nullptr);
  EXPECT_EQ(r.error, kAccountOk);
  EXPECT_EQ(r.nickname, n24);
  r = set_nickname_request(server_.base(), "tok_ok", " \t", nullptr);
  EXPECT_EQ(r.error, kAccountOk);
  const auto seen = server_.requests("PUT /api/v1/auth/profile");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["body"], "{\"nickname\":\"" + n24 + "\"}");
  EXPECT_EQ(seen[1]["body"], R"({"nickname":""})");
}

TEST_F(AccountProfileServer, RequestsUseTheirMethodsAndPaths) {
  EXPECT_EQ(change_password_request(server_.base(), "tok_ok", "old pw", "new pw", nullptr).error, kAccountOk);
  EXPECT_EQ(delete_account_request(server_.base(), "tok_ok", "pw", nullptr).error, kAccountOk);
  EXPECT_EQ(list_logins_request(server_.base(), "tok_ok", nullptr).error, kAccountOk);
  EXPECT_EQ(sign_out_others_request(server_.base(), "tok_ok", nullptr).error, kAccountOk);
  EXPECT_EQ(sign_out_one_request(server_.base(), "tok_ok", 42, nullptr).error, kAccountOk);
  EXPECT_EQ(list_devices_request(server_.base(), "tok_ok", nullptr).error, kAccountOk);
  EXPECT_EQ(sign_out_one_request(server_.base(), "tok_ok", 0, nullptr).error, kAccountServer);
  EXPECT_EQ(list_devices_request(server_.base(), "tok.bad", nullptr).error, kAccountUnauthorized);
  EXPECT_EQ(list_devices_request("", "tok_ok", nullptr).error, kAccountUnreachable);

  const std::vector<std::pair<std::string, std::string>> want = {
      {"POST /api/v1/auth/password", R"({"new":"new pw","old":"old pw"})"},
      {"POST /api/v1/auth/delete", R"({"password":"pw"})"},
      {"GET /api/v1/auth/sessions", ""},
      {"DELETE /api/v1/auth/sessions", ""},
      {"DELETE /api/v1/auth/sessions/42", ""},
      {"GET /api/v1/auth/devices", ""},
  };
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i]["method"].get<std::string>() + " " + seen[i]["path"].get<std::string>(), want[i].first);
    EXPECT_EQ(seen[i]["body"], want[i].second) << want[i].first;
    EXPECT_EQ(seen[i]["headers"]["authorization"], "Bearer tok_ok");
  }
  EXPECT_EQ(log_.count("pw"), 0u);
}

}  // namespace

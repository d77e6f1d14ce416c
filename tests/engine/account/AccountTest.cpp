/*
 * Runs the account object against a local API server and checks what it reports, stores, sends and
 * logs. A test usually saves a sign-in, lets start check it with the server, then begins an
 * operation and pumps the UI loop until its reply arrives. Calls return at once and results come
 * through two signals, recorded in order in one list. Server scripts delay, hold or fail chosen
 * requests to create overlaps between operations, and the server's request log shows what was
 * really sent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/api/AccountClient.h"
#include "core/api/AccountSession.h"
#include "engine/account/Account.h"
#include "support/ApiServer.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

// Has to match the logged text exactly, since the tests count its occurrences.
constexpr char kLegacyLine[] =
    "account: the server is an older version without the profile and device api; not using it";

// Drives Account on the test's UI thread against an API instance of its own.
// Every event lands in `events_` in order: "changed", or "replied <op> <error>".
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    ASSERT_TRUE(server_.ok()) << server_.error();
  }

  std::unique_ptr<Account> make_account() {
    auto account = std::make_unique<Account>();
    // The connections are kept in the fixture, so the handlers stay attached after this function
    // returns. Replies are stored twice: as text for checking the order against the changed
    // events, and whole for fields such as the cooldown.
    connections_.push_back(account->replied.connect([this](int op, AccountReply reply) {
      events_.push_back("replied " + std::to_string(op) + " " + std::to_string(reply.error));
      replies_.push_back(reply);
    }));
    connections_.push_back(account->changed.connect([this] { events_.push_back("changed"); }));
    return account;
  }
  // n is the total since the lists were last cleared, not the number of further replies. After
  // signed_in_account, which already uses one, the next reply is number 2.
  bool wait_replies(size_t n) {
    return kvtest::pump_ui_until([&] { return replies_.size() >= n; });
  }
  size_t count_events(const std::string& event) const {
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  // Writes the session file that start later reads, as if an earlier run had signed in.
  void save_signed_in(const std::string& token) {
    AccountSession saved;
    saved.email = "me@example.com";
    saved.nickname = "Me";
    saved.token = token;
    ASSERT_TRUE(save_account_session(saved));
  }
  // A saved sign-in that the server accepts, checked by `start`.
  std::unique_ptr<Account> signed_in_account() {
    save_signed_in("tok_saved");
    auto account = make_account();
    // The spaces and line end around the address have to be stripped, or the check below could not
    // reach the server.
    account->start(" " + server_.base() + "\r\n");
    EXPECT_TRUE(wait_replies(1));
    // Operation 4 is the check of the saved sign-in, and error 0 means success.
    EXPECT_EQ(events_.back(), "replied 4 0");
    return account;
  }

  // Knows a single token, so a saved sign-in with another one is refused.
  kvtest::ApiServer server_{json{{"tokens", {{"tok_saved", {{"email", "me@example.com"}, {"nickname", "Me"}}}}}}};
  kvtest::ProfileScope profile_;
  kvtest::LogCapture log_;
  std::vector<Connection> connections_;
  std::vector<std::string> events_;
  std::vector<AccountReply> replies_;
};

TEST_F(AccountTest, SignInOnAnOlderServerStopsUsingTheProfileApi) {
  server_.set({{"legacy", true}});
  auto account = make_account();
  account->start(server_.base());
  // Noted before the sign-in, so a bind is waiting when it succeeds. An older server has no route
  // for it, and the end of the test checks that none was sent.
  account->noteDeviceCode("123456789");
  ASSERT_TRUE(account->signIn("User@Example.com", "pass \"word\""));
  ASSERT_TRUE(wait_replies(1));
  // The change is announced before the reply, so a reply handler already sees the new session.
  EXPECT_EQ(events_, (std::vector<std::string>{"changed", "replied 2 0"}));
  // The session holds the address in lower case, while the request body below carries it as typed.
  EXPECT_EQ(account->session().email, "user@example.com");
  EXPECT_FALSE(account->session().token.empty());
  EXPECT_EQ(load_account_session().token, account->session().token);
  EXPECT_EQ(account->serverMode(), Account::kServerLegacy);
  EXPECT_EQ(log_.count(kLegacyLine), 1u);
  EXPECT_EQ(log_.count("account: sign-in ok, signed in as u***@example.com"), 1u);
  EXPECT_EQ(log_.count("user@example.com"), 0u) << "no log line carries the whole address";

  const auto login = server_.requests("POST /api/v1/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // Compared as raw text, which also checks that the quotes inside the password are escaped.
  EXPECT_EQ(login[0]["body"], R"({"email":"User@Example.com","password":"pass \"word\""})");
  EXPECT_EQ(login[0]["headers"]["x-kv-device"], device_header_value());
  // Searching for the first part of the password would also find it in a logged request body.
  EXPECT_EQ(log_.count("pass"), 0u);

  // The call is accepted and the refusal arrives as a reply with error 21, without a request to
  // the server.
  ASSERT_TRUE(account->setNickname("x"));
  ASSERT_TRUE(wait_replies(2));
  EXPECT_EQ(events_.back(), "replied 5 21");
  EXPECT_EQ(log_.count("account: set-nickname failed"), 0u) << "unsupported is not a failure to log";
  // Runs whatever is still queued first, so that a late request or event would be seen by the
  // checks below.
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(server_.requests("/api/v1/auth/profile").empty());
  EXPECT_TRUE(server_.requests("/api/v1/auth/device").empty()) << "no bind on an older server";
}

TEST_F(AccountTest, OneOperationAtATime) {
  // The delay keeps the first request running while the next two calls are made. The cooldown of
  // 7200 is above the cap and comes back as 3600.
  server_.script("POST /api/v1/auth/code", json{{"delay_ms", 500}, {"body", {{"cooldown", 7200}}}});
  auto account = make_account();
  account->start(server_.base());
  ASSERT_TRUE(account->sendCode("a@example.com", AccountCodePurpose::reset));
  EXPECT_FALSE(account->sendCode("a@example.com", AccountCodePurpose::reset));
  EXPECT_FALSE(account->signIn("a@example.com", "pw"));
  ASSERT_TRUE(wait_replies(1));
  EXPECT_EQ(replies_[0].cooldown, 3600);
  ASSERT_TRUE(kvtest::drain_ui());
  // The two calls that returned false leave no reply behind, so a caller must look at the return
  // value.
  EXPECT_EQ(events_, (std::vector<std::string>{"replied 0 0"}));
  EXPECT_EQ(server_.requests("/api/v1/auth/code").size(), 1u);
  EXPECT_EQ(account->serverMode(), Account::kServerUnknown) << "send-code tells nothing about the server";

  server_.script("POST /api/v1/auth/code", json{{"status", 401}, {"body", "{}"}});
  ASSERT_TRUE(account->sendCode("a@example.com", AccountCodePurpose::register_account));
  ASSERT_TRUE(wait_replies(2));
  // A 401 gives error 15 for this operation too, although it carries no sign-in that could have
  // expired.
  EXPECT_EQ(events_.back(), "replied 0 15");
  EXPECT_EQ(log_.count("account: send-code failed (unauthorized)"), 1u);
  EXPECT_TRUE(account->session().token.empty());
}

TEST_F(AccountTest, SavedSignInThatTheServerRefusesSignsOut) {
  save_signed_in("tok_revoked");
  auto account = make_account();
  account->start(server_.base());
  EXPECT_EQ(account->session().token, "tok_revoked") << "signed in from the file until the check answers";
  EXPECT_EQ(log_.count("account: signed in as m***@example.com (saved), checking with the server"), 1u);
  ASSERT_TRUE(wait_replies(1));
  // The session is already cleared when the reply is delivered. start itself announces no change
  // for the saved sign-in.
  EXPECT_EQ(events_, (std::vector<std::string>{"changed", "replied 4 15"}));
  EXPECT_TRUE(account->session().token.empty());
  // The file goes too; otherwise the next start would try the refused token again.
  EXPECT_FALSE(kvtest::file_exists(profile_ / L"account.json"));
  EXPECT_EQ(log_.count("account: the saved sign-in is no longer valid, signed out"), 1u);
  EXPECT_EQ(server_.requests("GET /api/v1/auth/me")[0]["headers"]["authorization"], "Bearer tok_revoked");
}

TEST_F(AccountTest, SavedSignInWithoutNetworkStaysSignedIn) {
  save_signed_in("tok_saved");
  auto account = make_account();
  // Nothing listens on this port, so connections fail at once.
  account->start("http://127.0.0.1:" + std::to_string(kvtest::closed_port()));
  account->noteDeviceCode("123456789");
  ASSERT_TRUE(wait_replies(2));
  EXPECT_EQ(events_, (std::vector<std::string>{"replied 4 1", "replied 11 1"}))
      << "the bind made pending meanwhile is tried after the check and fails the same way";
  // Error 1 means the server could not be asked, which says nothing about the token. Only a
  // refusal, error 15, signs out.
  EXPECT_EQ(account->session().token, "tok_saved");
  EXPECT_EQ(log_.count("account: check failed (unreachable)"), 1u);
}

TEST_F(AccountTest, DeviceCodeBindsOnceAndYieldsToUserOperations) {
  auto account = signed_in_account();
  EXPECT_EQ(account->serverMode(), Account::kServerProfile);
  account->noteDeviceCode("123 456 789");
  // Both spellings reduce to 123456789, so the second call finds the code already noted and adds
  // no bind.
  account->noteDeviceCode("123-456-789");
  ASSERT_TRUE(wait_replies(2));
  EXPECT_EQ(events_.back(), "replied 11 0");
  EXPECT_EQ(log_.count("account: this device (123456789) is now listed under the account"), 1u);
  const auto binds = server_.requests("POST /api/v1/auth/device");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0]["verdict"], "ok");
  EXPECT_EQ(kvtest::ApiServer::body_of(binds[0])["code"], "123456789");

  // A list while a bind runs: the bind is cut off without a reply and runs
  // again after the list's reply.
  server_.script("POST /api/v1/auth/device", json{{"delay_ms", 3000}, {"body", "{}"}});
  account->noteDeviceCode("987654321");
  // The bind must have reached the server before the list is requested, or there would be nothing
  // to cut off.
  ASSERT_TRUE(server_.wait_requests("POST /api/v1/auth/device", 2));
  ASSERT_TRUE(account->listDevices());
  // Counted from the start: the check, the first bind, the list and the repeated bind.
  ASSERT_TRUE(wait_replies(4));
  EXPECT_EQ(events_[2], "replied 12 0");
  EXPECT_EQ(events_[3], "replied 11 0");
  const auto again = server_.requests("POST /api/v1/auth/device");
  // The first bind, the one cut off and its repeat. The server sees the cut-off request even
  // though the account drops its answer.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(kvtest::ApiServer::body_of(again[2])["code"], "987654321");
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(count_events("replied 11 0"), 2u) << "no reply for the bind that was cut off";

  // Eight digits instead of nine.
  account->noteDeviceCode("12345678");  // not a code: nothing to bind
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(server_.requests("POST /api/v1/auth/device").size(), 3u);
}

TEST_F(AccountTest, SignOutDropsTheRunningReplyAndStillReachesTheServer) {
  auto account = signed_in_account();
  server_.script("GET /api/v1/auth/sessions", json{{"delay_ms", 3000}, {"body", {{"sessions", json::array()}}}});
  server_.script("POST /api/v1/auth/logout", json{{"delay_ms", 1000}, {"status", 204}});
  ASSERT_TRUE(account->listLogins());
  // Makes sure the list is really under way, so that signOut has a running operation to drop.
  ASSERT_TRUE(server_.wait_requests("GET /api/v1/auth/sessions", 1));
  account->signOut();
  // Token and file are gone as soon as signOut returns; the request to the server follows in the
  // background.
  EXPECT_TRUE(account->session().token.empty());
  EXPECT_FALSE(kvtest::file_exists(profile_ / L"account.json"));
  // The next sign-in starts at once, while the sign-out request is still out.
  ASSERT_TRUE(account->signIn("other@example.com", "pw"));
  ASSERT_TRUE(wait_replies(2));
  // One change for the sign-out and one for the new sign-in. Neither the dropped list nor the
  // sign-out itself sends a reply.
  EXPECT_EQ(events_, (std::vector<std::string>{"replied 4 0", "changed", "changed", "replied 2 0"}));
  EXPECT_EQ(account->session().email, "other@example.com");
  ASSERT_TRUE(server_.wait_requests("POST /api/v1/auth/logout", 1));
  // The sign-out request has to carry the old token, although the session was cleared and replaced
  // in the meantime.
  EXPECT_EQ(server_.requests("POST /api/v1/auth/logout")[0]["headers"]["authorization"], "Bearer tok_saved");
  EXPECT_EQ(log_.count("account: signed out (m***@example.com)"), 1u);
  EXPECT_EQ(log_.count("me@example.com"), 0u) << "no log line carries the whole address";
  EXPECT_EQ(log_.count("other@example.com"), 0u);
  ASSERT_TRUE(kvtest::drain_ui());
  // Operation 7 is the list of logins that signOut cut off.
  EXPECT_EQ(count_events("replied 7 0"), 0u);

  account->signOut();
  account->signOut();  // signed out already: nothing
  ASSERT_TRUE(server_.wait_requests("POST /api/v1/auth/logout", 2));
  // Leaves time for a wrongly sent third request to show up before the count is taken.
  Sleep(200);
  EXPECT_EQ(server_.requests("POST /api/v1/auth/logout").size(), 2u);
}

// Under Wine a cancelled request ends only when the server answers (or the
// client's own time-out, logged "http: no answer", gives up): each way of
// leaving a request returns while the test server still holds it, before
// any time-out, and its answer, once released, is dropped.
TEST_F(AccountTest, LeavingARequestDoesNotWaitForItsAnswer) {
  const std::string sessions = "GET /api/v1/auth/sessions";
  const std::string bind = "POST /api/v1/auth/device";
  // True while the newest of exactly n requests is unanswered. An entry without the answered field
  // counts as answered, so the check cannot pass by accident.
  auto still_held = [&](const std::string& route, size_t n) {
    const auto entries = server_.requests(route);
    return entries.size() == n && !entries.back().value("answered", true);
  };
  struct Way {
    const char* name;
    // Takes the pointer by reference so that one of the ways can destroy the account.
    std::function<void(std::unique_ptr<Account>&)> leave;
  };
  const Way ways[] = {
      {"stop", [](std::unique_ptr<Account>& a) { a->stop(); }},
      {"sign-out", [](std::unique_ptr<Account>& a) { a->signOut(); }},
      {"destruction", [](std::unique_ptr<Account>& a) { a.reset(); }},
  };
  // The server's log runs on through the loop, so the expected number of requests grows by one
  // with each way.
  size_t n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Each way has its own hold name, so a release frees only its own request.
    const std::string hold = std::string("list ") + way.name;
    auto account = signed_in_account();
    server_.script(sessions, json{{"hold", hold}, {"body", {{"sessions", json::array()}}}});
    ASSERT_TRUE(account->listLogins());
    ASSERT_TRUE(server_.wait_requests(sessions, ++n));
    // The number of time-outs so far. If it grows during the call, the call returned only because
    // the request gave up.
    const size_t timeouts = log_.count("http: no answer");
    way.leave(account);
    EXPECT_EQ(log_.count("http: no answer"), timeouts) << "left only when the request had timed out";
    EXPECT_TRUE(still_held(sessions, n));
    server_.release(hold);
    // The answer has to be out before the drain; otherwise the check for a dropped reply would
    // prove nothing.
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return server_.requests(sessions).back().value("answered", false); }));
    ASSERT_TRUE(kvtest::drain_ui());
    EXPECT_EQ(count_events("replied 7 0"), 0u);
    // wait_replies counts from the start of the list, so the next round needs it empty.
    replies_.clear();
    events_.clear();
  }

  // A user operation pre-empts the bind the server holds.
  auto account = signed_in_account();
  server_.script(bind, json{{"hold", "bind"}, {"body", "{}"}});
  account->noteDeviceCode("123456789");
  // Without this the list could start before the bind, and nothing would be pre-empted.
  ASSERT_TRUE(server_.wait_requests(bind, 1));
  const size_t timeouts = log_.count("http: no answer");
  ASSERT_TRUE(account->listDevices());
  EXPECT_EQ(log_.count("http: no answer"), timeouts) << "pre-empted only when the bind had timed out";
  EXPECT_TRUE(still_held(bind, 1));
  ASSERT_TRUE(wait_replies(3));  // the check, the list and the bind run again
  EXPECT_EQ(events_[1], "replied 12 0");
  EXPECT_EQ(events_[2], "replied 11 0");
  const auto binds = server_.requests(bind);
  ASSERT_EQ(binds.size(), 2u);
  // The first bind is still held at this point, so the list and the second bind cannot have waited
  // for it.
  EXPECT_FALSE(binds[0].value("answered", true)) << "the list and the second bind ran while the first was held";
  server_.release("bind");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return server_.requests(bind)[0].value("answered", false); }));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(count_events("replied 11 0"), 1u) << "no reply for the bind that was cut off";
}

// The account is destroyed right after signOut, while the request may still be on its way. The
// request must outlive the object, or the token would stay valid on the server.
TEST_F(AccountTest, SignOutReachesTheServerWhenTheAccountGoesAway) {
  server_.script("POST /api/v1/auth/logout", json{{"delay_ms", 1000}, {"status", 204}});
  {
    auto account = signed_in_account();
    account->signOut();
  }
  ASSERT_TRUE(server_.wait_requests("POST /api/v1/auth/logout", 1));
  EXPECT_EQ(server_.requests("POST /api/v1/auth/logout")[0]["headers"]["authorization"], "Bearer tok_saved");
}

TEST_F(AccountTest, AccountDeletedSignsOut) {
  auto account = signed_in_account();
  ASSERT_TRUE(account->deleteAccount("pw"));
  ASSERT_TRUE(wait_replies(2));
  // The sign-out is announced before the reply to the deletion, in the same order as for a refused
  // token.
  EXPECT_EQ(events_, (std::vector<std::string>{"replied 4 0", "changed", "replied 10 0"}));
  EXPECT_TRUE(account->session().token.empty());
  EXPECT_FALSE(kvtest::file_exists(profile_ / L"account.json"));
  EXPECT_EQ(log_.count("account: account m***@example.com deleted, signed out"), 1u);
}

TEST_F(AccountTest, NewNicknameIsStoredAndAnnounced) {
  auto account = signed_in_account();
  // Spaces at the ends are removed and runs inside are reduced to one, so the stored name is "New
  // Name".
  ASSERT_TRUE(account->setNickname("  New   Name "));
  ASSERT_TRUE(wait_replies(2));
  EXPECT_EQ(events_, (std::vector<std::string>{"replied 4 0", "changed", "replied 5 0"}));
  EXPECT_EQ(account->session().nickname, "New Name");
  EXPECT_EQ(load_account_session().nickname, "New Name");
  // A name of 25 characters is refused through the reply, error 16, while the call itself still
  // returns true.
  ASSERT_TRUE(account->setNickname(std::string(25, 'n')));
  ASSERT_TRUE(wait_replies(3));
  EXPECT_EQ(events_.back(), "replied 5 16");
}

}  // namespace

/*
 * Checks the connect-ticket calls by running them against a test API server, and checks the reply
 * parser and the ticket packet on their own. Most server tests queue replies with `script`, call
 * the client, then read back what the server recorded. Queued replies are used up in order, so the
 * calls must stay in the order of the array; once they run out, the server gives its default
 * answer. Refusals made locally are proved by a request count that does not grow.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/api/ConnectTicket.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

// 43 characters is the length the parser takes; the table below refuses tickets of 42 and 44.
const std::string kTicket(43, 'T');
const std::string kCode = "123456789";
const std::string kFp(64, 'f');

// 8 + 35 = 43 characters. The prefix holds both ends of the letter and digit ranges plus '-' and
// '_', so an alphabet check that leaves one out fails the `ok` rows.
std::string mixed_ticket() { return "AZaz09-_" + std::string(35, 'x'); }

class ConnectTicketTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a server that did
  // not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
  kvtest::ApiServer server_;
  kvtest::LogCapture log_;
};

TEST(TicketReplies, ClassifiedByStatusWordAndShape) {
  // `expires` and `retry` are the values expected after defaults and limits are applied, not the
  // ones in the body.
  struct Case {
    uint32_t status;
    std::string body;
    TicketStatus want;
    int32_t expires;
    int32_t retry;
  };
  const std::string t = mixed_ticket();
  // An `expires_in` of 86400 is cut to 3600, while zero, negative, text or absent gives 120. A
  // `retry_after` of 90000 is cut to 86400 and -1 becomes 0. A known word under `code` or `error`
  // outranks the status, so 400 with `unauthorized` is unauthorized. A 503 is `server` when its
  // body is a JSON object and `unreachable` when it is HTML.
  const Case cases[] = {
      {200, json{{"ticket", t}, {"expires_in", 300}}.dump(), TicketStatus::ok, 300, 0},
      {200, json{{"ticket", t}, {"expires_in", 86400}}.dump(), TicketStatus::ok, 3600, 0},
      {200, json{{"ticket", t}, {"expires_in", 0}}.dump(), TicketStatus::ok, 120, 0},
      {200, json{{"ticket", t}, {"expires_in", -4}}.dump(), TicketStatus::ok, 120, 0},
      {200, json{{"ticket", t}, {"expires_in", "60"}}.dump(), TicketStatus::ok, 120, 0},
      {200, json{{"ticket", t}}.dump(), TicketStatus::ok, 120, 0},
      {200, json{{"ticket", std::string(42, 'a')}}.dump(), TicketStatus::server, 0, 0},
      {200, json{{"ticket", std::string(44, 'a')}}.dump(), TicketStatus::server, 0, 0},
      {200, json{{"ticket", std::string(42, 'a') + "+"}}.dump(), TicketStatus::server, 0, 0},
      {200, json{{"ticket", std::string(42, 'a') + "/"}}.dump(), TicketStatus::server, 0, 0},
      {200, "[]", TicketStatus::server, 0, 0},
      {401, "", TicketStatus::unauthorized, 0, 0},
      {400, R"({"code":"unauthorized","retry_after":5})", TicketStatus::unauthorized, 0, 5},
      {403, R"({"error":"account_disabled","retry_after":600})", TicketStatus::account_disabled, 0, 600},
      {429, "", TicketStatus::rate_limited, 0, 0},
      {400, R"({"code":"rate_limited","retry_after":90000})", TicketStatus::rate_limited, 0, 86400},
      {503, "<html>down</html>", TicketStatus::unreachable, 0, 0},
      {503, "{}", TicketStatus::server, 0, 0},
      {404, R"({"code":"nope","retry_after":-1})", TicketStatus::server, 0, 0},
      {0, "", TicketStatus::unreachable, 0, 0},
  };
  for (const Case& c : cases) {
    const TicketReply r = parse_ticket_reply(c.status, c.body);
    // Several rows share a status, so the body is needed to tell which row failed.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.expires_in, c.expires);
    EXPECT_EQ(r.retry_after, c.retry);
    // A reply that is not `ok` must leave the ticket empty, even when a 200 carried a malformed
    // one.
    EXPECT_EQ(r.ticket, c.want == TicketStatus::ok ? t : "");
  }
}

TEST_F(ConnectTicketTest, TicketRequestCarriesTokenAndBodyInKeyOrder) {
  for (const std::string& base : {server_.base(), server_.tls_base()}) {
    const TicketReply r = request_connect_ticket(base, "tok_1", "987654321", kFp, kCode, "files", nullptr);
    EXPECT_EQ(r.status, TicketStatus::ok) << base << log_.text();
    EXPECT_EQ(r.ticket.size(), kTicketChars);
    EXPECT_EQ(r.expires_in, 120);
  }
  std::atomic<bool> stop{false};
  // The five-digit code and the mode `admin` do not fail the call: they are left out of the body
  // and a ticket still comes back. A stop flag that stays false must not change the outcome
  // either.
  const TicketReply r = request_connect_ticket(server_.tls_base(), "tok_1", "987654321", kFp, "12345", "admin", &stop);
  EXPECT_EQ(r.status, TicketStatus::ok);

  const auto seen = server_.requests("POST /api/v1/connect/ticket");
  // Fatal, because the lines below index up to `seen[2]`.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok_1");
  // Compared as raw text rather than parsed JSON, so a change in key order or spacing fails too.
  EXPECT_EQ(seen[0]["body"], R"({"controller_code":"123456789","controller_fp":")" + kFp +
                                 R"(","mode":"files","target":"987654321"})");
  EXPECT_EQ(seen[2]["body"], R"({"controller_fp":")" + kFp + R"(","target":"987654321"})")
      << "a short own code and an unknown mode stay out";
}

TEST_F(ConnectTicketTest, ServerRefusalsAndLocalRefusals) {
  // Three replies for the first three calls. The calls after them must end before anything is
  // sent.
  server_.script("POST /api/v1/connect/ticket",
                 json::array({{{"status", 403}, {"body", {{"error", "account_disabled"}, {"retry_after", 600}}}},
                              {{"status", 503}, {"body", "<html>maintenance</html>"}},
                              {{"status", 503}, {"body", json::object()}}}));
  std::atomic<bool> stop{false};
  TicketReply r = request_connect_ticket(server_.base(), "tok", "987654321", kFp, kCode, "control", &stop);
  EXPECT_EQ(r.status, TicketStatus::account_disabled);
  EXPECT_EQ(r.retry_after, 600);
  EXPECT_EQ(request_connect_ticket(server_.base(), "tok", "987654321", kFp, kCode, "control", nullptr).status,
            TicketStatus::unreachable);
  EXPECT_EQ(request_connect_ticket(server_.tls_base(), "tok", "987654321", kFp, kCode, "control", nullptr).status,
            TicketStatus::server);

  // A token with dots and one of 129 characters are treated as a refused sign-in, an empty token
  // as no sign-in at all, and an empty base as an unreachable server. Callers can tell these apart
  // without a round trip.
  EXPECT_EQ(request_connect_ticket(server_.base(), "a.b.c", "987654321", kFp, kCode, "control", nullptr).status,
            TicketStatus::unauthorized);
  EXPECT_EQ(request_connect_ticket(server_.base(), std::string(129, 'a'), "1", kFp, kCode, "", nullptr).status,
            TicketStatus::unauthorized);
  EXPECT_EQ(request_connect_ticket(server_.base(), "", "987654321", kFp, kCode, "control", nullptr).status,
            TicketStatus::not_signed_in);
  EXPECT_EQ(request_connect_ticket("", "tok", "987654321", kFp, kCode, "control", nullptr).status,
            TicketStatus::unreachable);
  EXPECT_EQ(server_.requests("/api/v1/connect/ticket").size(), 3u) << "local refusals send nothing";
}

// A cancel does not wake a blocked request under Wine: the request ends when
// the server answers (here after 3 s), and the cancelled call must then
// report unreachable, never the ticket that arrived.
TEST_F(ConnectTicketTest, CancelledTicketRequestNeverReportsATicket) {
  // The reply holds a well-formed ticket, so only the stop flag can turn the result into
  // `unreachable`. The delay gives the other thread time to set the flag before the answer
  // arrives.
  server_.script("POST /api/v1/connect/ticket",
                 json{{"delay_ms", 3000}, {"body", {{"ticket", kTicket}, {"expires_in", 60}}}});
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    // Waiting for the request to arrive makes the cancel hit a call in flight. Setting the flag
    // earlier would test a call cancelled before it was sent.
    server_.wait_requests("POST /api/v1/connect/ticket", 1);
    stop = true;
  });
  const int64_t start = now_ms();
  const TicketReply r = request_connect_ticket(server_.base(), "tok", "987654321", kFp, kCode, "view", &stop);
  // Joined before `stop` goes out of scope, since the thread holds a reference to it; destroying a
  // thread that is still joinable would end the process.
  canceller.join();
  EXPECT_EQ(r.status, TicketStatus::unreachable);
  EXPECT_TRUE(r.ticket.empty());
  EXPECT_EQ(r.expires_in, 0);
  EXPECT_LT(now_ms() - start, kConnectTimeoutMs + 10000) << "ends with the server's answer or the time-out";
}

TEST_F(ConnectTicketTest, VerifyIsSignedAndClassifiedByWord) {
  // Six replies for the first six calls. Acceptance needs `ok` to be the boolean true: the text
  // "true" counts as unreachable, and so does false without a word. The word decides over the
  // status, so a 500 with `ticket_mismatch` is a refused ticket. The session id is above 32 bits
  // to catch a narrowing conversion.
  server_.script("POST /api/v1/connect/verify",
                 json::array({{{"body", {{"ok", true}, {"account", {{"nickname", " Bob\xE2\x80\x8B "}}},
                                         {"session_id", 9000000000ULL}}}},
                              {{"status", 500}, {"body", {{"code", "ticket_mismatch"}}}},
                              {{"body", {{"ok", false}}}},
                              {{"status", 404}, {"body", {{"error", "device_unknown"}}}},
                              {{"body", {{"ok", "true"}}}},
                              {{"status", 400}, {"body", {{"code", "something_else"}}}}}));
  VerifyReply r = verify_connect_ticket(server_.base(), kCode, kTicket, kFp, nullptr);
  EXPECT_EQ(r.status, VerifyStatus::accepted);
  // The spaces at both ends and the zero-width space (E2 80 8B) are gone from the nickname.
  EXPECT_EQ(r.nickname, "Bob");
  EXPECT_EQ(r.session_id, 9000000000ULL);
  r = verify_connect_ticket(server_.tls_base(), kCode, kTicket, kFp, nullptr);
  EXPECT_EQ(r.status, VerifyStatus::ticket_refused);
  EXPECT_EQ(r.error, "ticket_mismatch");
  EXPECT_EQ(verify_connect_ticket(server_.base(), kCode, kTicket, kFp, nullptr).status, VerifyStatus::unreachable);
  r = verify_connect_ticket(server_.base(), kCode, kTicket, kFp, nullptr);
  EXPECT_EQ(r.status, VerifyStatus::device_refused);
  EXPECT_EQ(r.error, "device_unknown");
  EXPECT_EQ(verify_connect_ticket(server_.base(), kCode, kTicket, kFp, nullptr).status, VerifyStatus::unreachable);
  r = verify_connect_ticket(server_.base(), kCode, kTicket, kFp, nullptr);
  EXPECT_EQ(r.status, VerifyStatus::unreachable);
  // A word the client does not know leaves the status at `unreachable` but is still handed back in
  // `error`.
  EXPECT_EQ(r.error, "something_else");

  const auto seen = server_.requests("POST /api/v1/connect/verify");
  ASSERT_EQ(seen.size(), 6u);
  // Each request must pass the server's signature check and go without a bearer token: the device
  // proves itself by its key.
  for (const json& entry : seen) {
    EXPECT_EQ(entry["verdict"], "ok");
    EXPECT_FALSE(entry["headers"].contains("authorization"));
  }
  const json body = kvtest::ApiServer::body_of(seen[0]);
  EXPECT_EQ(body["ticket"], kTicket);
  EXPECT_EQ(body["controller_fp"], kFp);
  EXPECT_EQ(body["pubkey"], kvtest::identity_hex());

  // An eight-digit code is refused locally with an error word of the client's own. Together with
  // the empty base below, it must leave the request count at six.
  r = verify_connect_ticket(server_.base(), "12345678", kTicket, kFp, nullptr);
  EXPECT_EQ(r.status, VerifyStatus::device_refused);
  EXPECT_EQ(r.error, "no_device_code");
  EXPECT_EQ(verify_connect_ticket("", kCode, kTicket, kFp, nullptr).status, VerifyStatus::unreachable);
  EXPECT_EQ(server_.requests("POST /api/v1/connect/verify").size(), 6u);
}

TEST_F(ConnectTicketTest, HeartbeatSignsTheIdsAndReadsKicks) {
  // The second item has a negative byte count and the third a path outside the known ones. Both
  // are still sent, with the odd value replaced instead of the item dropped.
  std::vector<HeartbeatItem> items{{5, "relay", 1000}, {9, "direct", -1}, {11, "lan", 7}};
  // Of the first list only 5 and 9 are usable ids. Zero, the negative number, the text "7" and the
  // fraction 2.5 are skipped without spoiling the rest.
  server_.script("POST /api/v1/connect/heartbeat",
                 json::array({{{"body", {{"kick", {5, 0, -3, "7", 9, 2.5}}}}},
                              {{"body", {{"kick", 5}}}},
                              {{"status", 503}, {"body", "{}"}}}));
  // Starts with a leftover id to show that the call replaces the list instead of adding to it.
  std::vector<uint64_t> kick{42};
  EXPECT_EQ(send_session_heartbeat(server_.tls_base(), kCode, items, &kick), 200u);
  EXPECT_EQ(kick, (std::vector<uint64_t>{5, 9}));
  // The server answered 200, yet the call returns 0, so a caller cannot take an unreadable kick
  // list for a successful heartbeat.
  EXPECT_EQ(send_session_heartbeat(server_.base(), kCode, items, &kick), 0u) << "a kick that is not a list";
  EXPECT_TRUE(kick.empty());
  EXPECT_EQ(send_session_heartbeat(server_.base(), kCode, items, &kick), 503u);
  EXPECT_EQ(send_session_heartbeat(server_.base(), kCode, items, &kick), 200u);  // the default: no kicks
  EXPECT_TRUE(kick.empty());

  const auto seen = server_.requests("POST /api/v1/connect/heartbeat");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["verdict"], "ok");
  const json body = kvtest::ApiServer::body_of(seen[0]);
  EXPECT_EQ(body["sessions"], json::parse(R"([{"bytes":1000,"id":5,"path":"relay"},{"bytes":0,"id":9,"path":"direct"},
                                              {"bytes":7,"id":11,"path":""}])"))
      << "a negative byte count goes out as 0, an unknown path as \"\"";

  // 17 items are refused and 16 are sent, so 16 is the limit. An empty list and a four-digit code
  // also return 0 without a request, which is why the total grows only from four to five.
  EXPECT_EQ(send_session_heartbeat(server_.base(), kCode, std::vector<HeartbeatItem>(17, {1, "", 0}), &kick), 0u);
  EXPECT_EQ(send_session_heartbeat(server_.base(), kCode, {}, &kick), 0u);
  EXPECT_EQ(send_session_heartbeat(server_.base(), "1234", items, &kick), 0u);
  EXPECT_EQ(send_session_heartbeat(server_.base(), kCode, std::vector<HeartbeatItem>(16, {1, "", 0}), &kick), 200u);
  EXPECT_EQ(server_.requests("POST /api/v1/connect/heartbeat").size(), 5u);
}

TEST_F(ConnectTicketTest, EndReportsTheReasonAndPath) {
  // Only the first call gets this 200; the next two receive the server's default 204. The
  // differing results show that the HTTP status itself is returned.
  server_.script("POST /api/v1/connect/end", json{{"status", 200}, {"body", "{}"}});
  // Reason 1 goes out as `kicked`, 0 as `normal` and the unknown 7 as `error`. An unknown path
  // becomes empty and a byte count of -9 becomes 0.
  EXPECT_EQ(send_session_end(server_.base(), kCode, 77, 1, "relay", -9), 200u);
  EXPECT_EQ(send_session_end(server_.tls_base(), kCode, 78, 0, "", 5), 204u);
  EXPECT_EQ(send_session_end(server_.base(), kCode, 79, 7, "somewhere", 5), 204u);
  // A session id of 0, an empty code and an empty base each return 0 and send nothing, so three
  // requests remain.
  EXPECT_EQ(send_session_end(server_.base(), kCode, 0, 0, "", 0), 0u);
  EXPECT_EQ(send_session_end(server_.base(), "", 80, 0, "", 0), 0u);
  EXPECT_EQ(send_session_end("", kCode, 80, 0, "", 0), 0u);

  const auto seen = server_.requests("POST /api/v1/connect/end");
  ASSERT_EQ(seen.size(), 3u);
  const char* reasons[] = {"kicked", "normal", "error"};
  const char* paths[] = {"relay", "", ""};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i]["verdict"], "ok");
    const json body = kvtest::ApiServer::body_of(seen[i]);
    EXPECT_EQ(body["reason"], reasons[i]);
    EXPECT_EQ(body["path"], paths[i]);
    EXPECT_EQ(body["id"], 77 + static_cast<int>(i));
  }
  EXPECT_EQ(kvtest::ApiServer::body_of(seen[0])["bytes"], 0);
}

TEST(ConnectTicketMessage, CarriesTheTicketBytesAlone) {
  const Packet p = make_connect_ticket(kTicket);
  EXPECT_EQ(p.type, 26u);
  // The OR is zero only if all three fields are zero, so one check covers them.
  EXPECT_EQ(p.a | p.b | p.sub, 0u);
  EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), kTicket);
}

}  // namespace

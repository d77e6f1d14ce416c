// The connect ticket on the engine's road: none without a sign-in, the ticket
// as the session's first message, a fresh one for every connection, reuse
// only for the same target, account and mode.
#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

// The tag goes into the ticket's text, so a test can tell which scripted reply a connection used.
// The delay key is left out when delay_ms is 0.
nlohmann::json ticket_reply(char tag, int delay_ms = 0) {
  nlohmann::json reply = {{"status", 200}, {"body", {{"ticket", kvtest::ticket_text(tag)}, {"expires_in", 120}}}};
  if (delay_ms) reply["delay_ms"] = delay_ms;
  return reply;
}

// The host really runs and is reachable here, so the missing handshake comes from the engine not
// dialling, not from a dead address.
TEST(SessionTicket, SignedOutEndsAtOnceWithoutTicketOrDial) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::EnvOverride no_token(L"KELVARON_TEST_ACCOUNT_TOKEN", std::nullopt);
  kvtest::TempDir dir;
  kvtest::SessionHost host({.key_file = dir / L"host.key"});
  ASSERT_TRUE(host.ok());

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  ASSERT_TRUE(log.wait_finished());

  // Comparing the whole list also rules out a connected state or a second attempt in between.
  EXPECT_EQ(log.states, (std::vector<int>{1, 0}));
  EXPECT_EQ(engine.end_code(), 21);
  EXPECT_EQ(log.ended, (std::vector<std::wstring>{L"请先登录"}));
  EXPECT_EQ(controller.ticket_requests(), 0u);
  EXPECT_EQ(controller.api.requests().size(), 0u);
  for (const auto& line : host.lines()) EXPECT_NE(line.value("event", ""), "handshake") << line.dump();
}

// The scripted reply takes 3000 ms, which leaves time for stop() to arrive while the ticket
// request is still pending.
TEST(SessionTicket, CancelDuringASlowTicketRequestIsTheUsersEnd) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  controller.api.script("POST /api/v1/connect/ticket", {ticket_reply('s', 3000)});
  kvtest::LogCapture capture;

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide("127.0.0.1:" + std::to_string(kvtest::closed_port())), L"", false, false);
  // Without this wait stop() could run before the request was made, and the test would not reach
  // the case it is about.
  ASSERT_TRUE(controller.api.wait_requests("POST /api/v1/connect/ticket", 1));
  engine.stop();
  ASSERT_TRUE(log.wait_finished());

  EXPECT_EQ(engine.end_code(), 1);
  EXPECT_EQ(engine.failure_code(), 1);
  EXPECT_TRUE(log.ended.empty());
  EXPECT_EQ(log.states.back(), 0);
  // A cancelled request must not be logged as a failure to get a ticket.
  EXPECT_EQ(capture.count("connect: no connect ticket"), 0u);
}

TEST(SessionTicket, TicketGoesFirstThenTheHelloAndEachConnectionGetsAFreshOne) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  controller.api.script("POST /api/v1/connect/ticket", {ticket_reply('a'), ticket_reply('b')});
  kvtest::TempDir dir;
  // The first session is dropped by the host once the Hello came; the
  // engine reconnects into the second.
  kvtest::SessionHost host({.key_file = dir / L"host.key", .script = "await:1;close", .sessions = 2});
  ASSERT_TRUE(host.ok());

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  // Counts type 1 messages over all the host's lines; stopping before the second one could cut off
  // the second session's opening messages.
  ASSERT_TRUE(host.wait_for([](const std::vector<nlohmann::json>& lines) {
    int hellos = 0;
    for (const auto& l : lines) hellos += l.value("type", 0) == 1;
    return hellos == 2;
  }));
  engine.stop();
  ASSERT_TRUE(log.wait_finished());

  std::vector<nlohmann::json> firsts;  // the first two messages of each session
  std::vector<nlohmann::json> session;
  for (const auto& line : host.lines()) {
    // A handshake starts a new session, so the count begins again. Entries 0 and 1 of firsts are
    // then the first session's opening messages, 2 and 3 the second's; a third message makes the
    // size 3 and is skipped.
    if (line.value("event", "") == "handshake") session.clear();
    if (line.value("event", "") != "message") continue;
    session.push_back(line);
    if (session.size() <= 2) firsts.push_back(line);
  }
  // The fixed indexes below need exactly two messages from each of the two sessions.
  ASSERT_EQ(firsts.size(), 4u);
  EXPECT_EQ(firsts[0].value("type", 0), 26);
  EXPECT_EQ(firsts[0].value("text", ""), kvtest::ticket_text('a'));
  EXPECT_EQ(firsts[2].value("type", 0), 26);
  EXPECT_EQ(firsts[2].value("text", ""), kvtest::ticket_text('b'));
  for (const size_t i : {1u, 3u}) {
    const auto& hello = firsts[i];
    EXPECT_EQ(hello.value("type", 0), 1);
    EXPECT_EQ(hello.value("a", 0u), 3u);
    EXPECT_NE(hello.value("b", 0u), 0u);  // the session's nonce
    const uint32_t sub = hello.value("sub", 0u);
    // Comparing with the mask itself requires each of its bits, where a test for non-zero would
    // accept just one. The three masks share no bits, and bits outside them are not checked.
    EXPECT_EQ(sub & 0x5807B90u, 0x5807B90u);
    EXPECT_EQ(sub & 0x2100400u, 0x2100400u);  // the path upgrades: not relay-only
    EXPECT_EQ(sub & 0x40000u, 0u);
  }
  EXPECT_EQ(controller.ticket_requests(), 2u);
}

TEST(SessionTicket, AHeldTicketServesOnlyTheSameMode) {
  kvtest::use_ui_dispatcher();
  struct Case {
    bool second_view_only;
    size_t requests;
  } cases[] = {{false, 1u}, {true, 2u}};
  for (const Case& c : cases) {
    // A new controller and engine for each case, so the request count starts at zero and no ticket
    // is carried over from the case before.
    kvtest::ControllerSetup controller;
    SessionEngine engine;
    kvtest::EngineLog log(engine);
    const std::wstring nowhere = utf8_to_wide("127.0.0.1:" + std::to_string(kvtest::closed_port()));
    engine.start(nowhere, L"", false, false);  // fails to connect, keeps its ticket
    ASSERT_TRUE(log.wait_finished());
    EXPECT_EQ(engine.end_code(), 12);
    // The mode is the only thing that changes between the two starts: with false the held ticket
    // serves again and the count stays 1, with true a second request makes it 2.
    engine.set_view_only_for_tests(c.second_view_only);
    engine.start(nowhere, L"", false, false);
    ASSERT_TRUE(log.wait_finished());
    EXPECT_EQ(controller.ticket_requests(), c.requests) << c.second_view_only;
    if (c.requests == 2u) {
      const auto second = kvtest::ApiServer::body_of(controller.api.requests("POST /api/v1/connect/ticket")[1]);
      EXPECT_EQ(second.value("mode", ""), "view");
    }
  }
}

}  // namespace

// Admission between two processes: codes proved in the handshake, the
// server's word on the connect ticket, the person's confirmation, the
// version, and the temporary code's life.
#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "core/store/TempCode.h"
#include "support/HostHarness.h"

namespace kvtest {
namespace {

using nlohmann::json;

// Drives a real host and controllers through the handshake, the Hello and the verdict, and judges
// the outcome from the host's signals, log, history and the requests its scripted server received.
// Signal 0 carries the session state as its first argument: the tests read 3 as admitted and 1 as
// over, and signal 8 as the question to the person. Waits that could be met by an earlier
// session's signal take event_count() before the action and pass it as the starting point.
// state_is() is the shared predicate for this and tolerates an argument list that is empty or no
// array.
bool state_is(const json& args, int state) { return args.is_array() && !args.empty() && args[0] == state; }

// The members are built before a test's body and destroyed after it, so both settings are in force
// for the whole life of every HostProgram the body creates.
class Admission : public ::testing::Test {
 protected:
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
};

// The history's last record once the session is over.
json last_session(HostProgram& host, size_t from) {
  // The end signal is awaited before the history is read, so the record belongs to the finished
  // session. Callers take `from` before they end the session; taken later, it could already lie
  // past the signal. Without an end in time, or with an empty history, the result is a null json.
  if (host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty()) return json();
  const json history = host.history();
  return history.empty() ? json() : history.back();
}

TEST_F(Admission, TemporaryCodeAndTicketAdmitWithoutAQuestion) {
  HostProgram host;
  // This reply names no mode, unlike the one in TheTicketsModeBindsTheHello. Its session_id 7 is
  // the number the log lines below are searched for.
  host.server->script("POST /api/v1/connect/verify",
                      json{{"status", 200}, {"body", {{"ok", true}, {"account", {{"nickname", "T"}}}, {"session_id", 7}}}});
  ASSERT_TRUE(host.start());
  const std::string code = host.password();
  ASSERT_EQ(code.size(), 6u);
  Controller controller;
  ASSERT_TRUE(controller.connect(host.port, "", code));
  controller.hello();
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs).empty());
  {
    // The host handles its messages in order and its signals reach this
    // test in order: once a withdrawn lock-after (signal 31) sent after the
    // replayed Hello is in, a question the replay raised would be too.
    const size_t replayed = host.process.event_count();
    controller.hello();  // replayed: nothing new
    controller.control(44, 0);
    ASSERT_FALSE(host.signal(31, nullptr, kSlowMs, replayed).empty());
  }
  // This absence means something only because signal 31 has been seen first: any question from
  // either Hello would have arrived before it.
  EXPECT_FALSE(host.fired(8)) << "a proved code needs no question";
  EXPECT_TRUE(host.process.wait_log("session report: server session 7 started"));
  const size_t from = host.process.event_count();
  controller.control(15, 0);
  const json record = last_session(host, from);
  EXPECT_EQ(record.value("admitted", ""), "temp_code");
  // Counted over the whole log instead of stopping at the first match, since a replayed Hello that
  // opened the session twice would show up only as a second line.
  size_t started = 0;
  for (const std::string& line : host.process.logs())
    if (line.find("session report: server session 7 started") != std::string::npos) ++started;
  EXPECT_EQ(started, 1u);
  // One request for two Hellos: the replay did not spend the ticket a second time.
  EXPECT_EQ(host.server->requests("POST /api/v1/connect/verify").size(), 1u);
  // Searched after the session's end, so the lines from handshake, ticket check and closing are
  // all covered.
  for (const std::string& line : host.process.logs()) {
    EXPECT_EQ(line.find(code), std::string::npos) << "the code reached the log: " << line;
    EXPECT_EQ(line.find(kGoodTicket), std::string::npos) << "the ticket reached the log: " << line;
  }
}

TEST_F(Admission, FixedPasswordAndForcedConfirmation) {
  HostProgram host;
  // The settings hold the password in protected form only; the controller below proves the plain
  // text "Fixed4242" against it.
  host.settings({{"password_enc", HostProgram::protect("Fixed4242")}, {"auth_mode", 0}});
  ASSERT_TRUE(host.start());
  {
    Controller controller;
    ASSERT_TRUE(controller.connect(host.port, "", "Fixed4242"));
    controller.hello();
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs).empty());
    const size_t from = host.process.event_count();
    controller.control(15, 0);
    EXPECT_EQ(last_session(host, from).value("admitted", ""), "fixed_code");
  }
  EXPECT_FALSE(host.fired(8)) << "the fixed password needed no question";
  // With confirmation forced the same proved password waits for the click.
  ASSERT_TRUE(host.save_settings({{"confirm_all", 1}}));
  // Taken before the command, so the "reloaded" awaited is the answer to this reload. Connecting
  // before it arrives could still meet the old settings.
  const size_t reloaded = host.process.event_count();
  host.command({{"cmd", "reload"}});
  ASSERT_FALSE(host.process.wait_for("reloaded", kSlowMs, reloaded).empty());
  Controller controller;
  ASSERT_TRUE(controller.connect(host.port, "", "Fixed4242"));
  // The first session on this host also reached state 3. Searching from here keeps that older
  // signal from passing as this session's admission.
  const size_t from = host.process.event_count();
  controller.hello();
  const json request = host.signal(8, nullptr, kSlowMs, from);
  ASSERT_FALSE(request.empty()) << "a proved fixed password is asked about";
  // A timeout of 0 looks only at what has already arrived. That is enough here, because the
  // question is in and the answer has not been sent yet.
  EXPECT_TRUE(host.signal(0, [](const json& a) { return state_is(a, 3); }, 0, from).empty())
      << "admitted before the click";
  host.command({{"cmd", "answer"}, {"allow", true}});
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty());
  const size_t ended = host.process.event_count();
  controller.control(15, 0);
  // The record names what finally let the controller in: the same password gave "fixed_code" above
  // and gives "confirmed" once a click was needed.
  EXPECT_EQ(last_session(host, ended).value("admitted", ""), "confirmed");
}

// Each case proves a correct temporary code, which on an untouched host admits without a question.
// Signal 8 can therefore be put down to the one condition the case sets.
TEST_F(Admission, ConfirmationIsForcedByTheSettingsAndByAnUnreadableTrustStore) {
  struct Case {
    const char* what;
    bool confirm_all;
    bool damaged_settings;
    bool damaged_trust;
  };
  const Case cases[] = {{"confirm_all", true, false, false},
                        {"damaged settings.json", false, true, false},
                        {"unreadable trust.json", false, false, true}};
  for (const Case& c : cases) {
    HostProgram host;
    // The forced confirmation is set before the start, while the damaged files are written after
    // it, so that the host first comes up normally and shows its code.
    if (c.confirm_all) host.settings({{"confirm_all", 1}});
    ASSERT_TRUE(host.start());
    const std::string code = host.password();
    if (c.damaged_settings) write_file(host.profile_dir() + L"\\settings.json", "{ damaged");
    if (c.damaged_trust) write_file(host.profile_dir() + L"\\trust.json", "[ damaged");
    if (c.damaged_settings) {
      // The trust store is read again at each Hello; the settings when the engine starts.
      const size_t from = host.process.event_count();
      // Stop and start restart the engine inside the same process. The code read before must still
      // be good afterwards, as the controller connects with it.
      host.command({{"cmd", "stop"}});
      host.command({{"cmd", "start"}});
      ASSERT_FALSE(host.process.wait_for("started", kSlowMs, from).empty());
    }
    Controller controller;
    ASSERT_TRUE(controller.connect(host.port, "", code)) << c.what;
    controller.hello();
    const json request = host.signal(8, nullptr, kSlowMs);
    EXPECT_FALSE(request.empty()) << c.what;
    if (c.damaged_trust) {
      EXPECT_TRUE(host.process.wait_log("trust.json unreadable: controller ")) << c.what;
    }
  }
}

TEST_F(Admission, VersionAndTicketRefusals) {
  HostProgram host;
  ASSERT_TRUE(host.start("allow"));
  struct Case {
    const char* what;
    uint32_t version;
    std::string ticket;
    uint32_t reason;
  };
  // Each row breaks one thing and expects its own end reason. The malformed ticket is 42 letters
  // and a "+", 43 characters in all: the length is that of a well-formed ticket, so only the
  // character can be at fault.
  const Case cases[] = {
      {"old version", 2, kGoodTicket, 17},
      {"no ticket", 3, "-", 18},
      {"malformed ticket", 3, std::string(42, 'A') + "+", 19},
  };
  for (const Case& c : cases) {
    // After ending a session the host turns new connections away for a short while, so the later
    // cases have to keep trying until they are let in.
    std::unique_ptr<Controller> controller = connect_when_let_in(host.port);
    ASSERT_TRUE(controller) << c.what;
    controller->hello(0x8, "ctl", 0, c.version, c.ticket);
    const json end = controller->end_session(kSlowMs);
    ASSERT_FALSE(end.empty()) << c.what;
    EXPECT_EQ(end["value"], c.reason) << c.what;
  }
  EXPECT_FALSE(host.signal(11, [](const json& a) { return a[0] == "对方版本过低，已断开"; }).empty());
  EXPECT_TRUE(host.server->requests("POST /api/v1/connect/verify").empty()) << "none of them reached the server";
  // A refusal on version or ticket comes before the person is asked anything.
  EXPECT_FALSE(host.fired(8));
}

// The server says what the ticket was asked for: a Hello that asks for more
// is refused, one within it is let in for no more than that.
TEST_F(Admission, TheTicketsModeBindsTheHello) {
  HostProgram host;
  const json view_ticket{{"status", 200},
                         {"body", {{"ok", true}, {"account", {{"nickname", "T"}}}, {"session_id", 8}, {"mode", "view"}}}};
  host.server->script("POST /api/v1/connect/verify", view_ticket);
  ASSERT_TRUE(host.start());
  const std::string code = host.password();
  {
    Controller controller;
    ASSERT_TRUE(controller.connect(host.port, "", code));
    // 0x8 without a mode bit reads as control, which is more than the "view" the server reports
    // for this ticket.
    controller.hello(0x8);  // asks for control
    const json end = controller.end_session(kSlowMs);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end["value"], 19) << "refused as a bad ticket";
    EXPECT_TRUE(host.process.wait_log("it asks for control, its connect ticket was asked for watch"));
  }
  // Scripted again because the second connection brings its own ticket check.
  host.server->script("POST /api/v1/connect/verify", view_ticket);
  std::unique_ptr<Controller> watcher = connect_when_let_in(host.port, L"", code);
  ASSERT_TRUE(watcher);
  // The added bit 0x40000 turns the same Hello into a request to watch, which fits within "view".
  watcher->hello(0x8 | 0x40000);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs).empty());
  const json perms = watcher->message(6, 23, kSlowMs);
  ASSERT_FALSE(perms.empty());
  // 0x16 is 0x10 + 0x4 + 0x2: three permissions, as many as mode_permissions() leaves for
  // watching.
  EXPECT_EQ(perms["value"], 0x16) << "watching: no input, privacy screen, port forwarding or terminal";
  for (const std::string& line : host.process.logs()) {
    EXPECT_EQ(line.find(kGoodTicket), std::string::npos) << "the ticket reached the log: " << line;
  }
}

TEST_F(Admission, SilentServerIsAskedTwiceThenTheControllerIsRefused) {
  HostProgram host;
  // The sticky drop leaves every attempt unanswered, so the two requests counted below show where
  // the host itself stops, not where the script ran out.
  host.server->script("POST /api/v1/connect/verify", json{{"drop", true}, {"sticky", true}});
  ASSERT_TRUE(host.start("allow"));
  Controller controller;
  ASSERT_TRUE(controller.connect(host.port));
  controller.hello();
  const json end = controller.end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  // Reason 20 keeps "the server could not be asked" apart from 19, a ticket found bad. Either way
  // the controller stays out and, as the last check shows, no question takes the server's place.
  EXPECT_EQ(end["value"], 20);
  EXPECT_FALSE(host.signal(11, [](const json& a) { return a[0] == "本机无法连接服务器，已拒绝连接请求"; }).empty());
  EXPECT_EQ(host.server->requests("POST /api/v1/connect/verify").size(), 2u);
  EXPECT_TRUE(host.process.wait_log("trying once more", kSlowMs));
  EXPECT_FALSE(host.fired(8));
}

TEST_F(Admission, CodeLengthAndStoredCodesAcrossRestarts) {
  struct Case {
    const char* what;
    int64_t age_ms;  // negative: made in the future
    bool survives;
  };
  const Case cases[] = {{"59 minutes old", 59 * 60000, true},
                        {"61 minutes old", 61 * 60000, false},
                        {"from the future", -60000, false}};
  for (const Case& c : cases) {
    HostProgram host;
    // Rotation 2 gives a code one hour. Length 7 is read as 6, so the stored six digits still fit
    // and age alone decides each case.
    host.settings({{"code_length", 7}, {"code_rotate", 2}});
    // A negative age moves the creation time forward: -60000 gives a code made one minute from
    // now.
    const kelvaron::TempCode stored{"482913", false, kelvaron::wall_ms() - c.age_ms};
    // Saved before the start, since the host decides at its start whether to take up a stored
    // code.
    ASSERT_TRUE(kelvaron::save_temp_code(stored)) << c.what;
    ASSERT_TRUE(host.start());
    const std::string code = host.password();
    EXPECT_EQ(code.size(), 6u) << "a length of 7 counts as 6";
    EXPECT_EQ(code == "482913", c.survives) << c.what;
  }
}

TEST_F(Admission, UnreadableFixedPasswordNeverFallsBackToTheTemporaryCode) {
  HostProgram host;
  host.settings({{"password_enc", "bm58GFUxtMOywNIeeIYkJXVbd4P="}, {"auth_mode", 2}});
  // A fresh temporary code a falling-back host would take up and admit with.
  ASSERT_TRUE(kelvaron::save_temp_code(kelvaron::TempCode{"482913", false, kelvaron::wall_ms()}));
  ASSERT_TRUE(host.start());
  EXPECT_EQ(host.password(), "") << "no code is shown or taken";
  EXPECT_TRUE(host.process.wait_log("the fixed password cannot be read"));
  {
    Controller with_code;
    // The refusal comes in the handshake already, so connect() itself fails.
    EXPECT_FALSE(with_code.connect(host.port, "", "482913")) << "the stored temporary code admits nobody";
  }
  EXPECT_TRUE(host.process.wait_log("bad access code from 127.0.0.1"));
  Controller controller;
  // Connecting without a code still works here, but it proves nothing, so the person has to
  // decide.
  ASSERT_TRUE(controller.connect(host.port));
  controller.hello();
  EXPECT_FALSE(host.signal(8, nullptr, kSlowMs).empty()) << "every controller is asked about";
}

TEST_F(Admission, CodeIsWithdrawnWhenNoRandomNumbersCanBeHad) {
  HostProgram host;
  ASSERT_TRUE(host.start());
  const std::string old = host.password();
  ASSERT_FALSE(old.empty());
  host.command({{"cmd", "random_fails"}, {"on", true}});
  const size_t from = host.process.event_count();
  host.command({{"cmd", "renew"}});
  // Signal 1 is also sent when the code is withdrawn; waiting for it makes sure that password()
  // below reads the state after the failed renewal.
  ASSERT_FALSE(host.signal(1, nullptr, kSlowMs, from).empty());
  EXPECT_EQ(host.password(), "");
  EXPECT_TRUE(host.process.wait_log("temporary code could not be made"));
  Controller controller;
  EXPECT_FALSE(controller.connect(host.port, "", old)) << "the old code is gone";
  // Once random numbers come back the code step makes a new one.
  const size_t later = host.process.event_count();
  host.command({{"cmd", "random_fails"}, {"on", false}});
  // The length test skips a signal that carries no code, so that only a newly made one ends the
  // wait.
  const json renewed = host.signal(1, [](const json& a) { return a[1].get<std::string>().size() == 6; }, kSlowMs, later);
  ASSERT_FALSE(renewed.empty());
  EXPECT_NE(renewed["args"][1], old);
}

}  // namespace
}  // namespace kvtest

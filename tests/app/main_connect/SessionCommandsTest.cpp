// The "session" commands on the current tab: the window's opacity and the
// host's bitrate kept within their ranges, secrets kept out of the log, and
// disconnecting live and ended sessions.
#include <gtest/gtest.h>

#include <climits>

#include "app/main_connect/ConnectTesting.h"
#include "app/shell/Prefs.h"
#include "support/LogCapture.h"

using kelvaron::MainWindow;
using kelvaron::SessionEngine;

namespace {

// Second key given to wait_message and last_message next to kControlMessage: it picks out the
// control message whose "value" is the bitrate the host was asked for.
constexpr uint32_t kCustomBitrate = 5;

// Parsing skips leading blanks, takes an optional sign and stops at the first character that is no
// digit, so "  -7x" gives -7. Text without a leading number gives 0, and a number too large for 32
// bits stops at the nearest limit instead of wrapping.
TEST(SessionCommands, NumbersAreReadLeniantlyAndSaturate) {
  struct Case {
    const wchar_t* text;
    int32_t value;
  };
  for (const Case& c : {Case{L"10", 10}, Case{L"  -7x", -7}, Case{L"+42", 42}, Case{L"", 0}, Case{L"abc", 0},
                        Case{L"99999999999999", INT32_MAX}, Case{L"-99999999999999", INT32_MIN}}) {
    EXPECT_EQ(kelvaron::commandNumber(c.text), c.value) << kelvaron::wide_to_utf8(c.text);
  }
  // The log form drops what follows the colon, also for the miscased "Logon:", so a typing slip
  // can't expose a password. key-test keeps its argument, and a verb without a colon stays whole.
  EXPECT_EQ(kelvaron::sessionCommandLogForm(L"logon:hunter2hunter"), "logon:");
  EXPECT_EQ(kelvaron::sessionCommandLogForm(L"term-type:dir"), "term-type:");
  EXPECT_EQ(kelvaron::sessionCommandLogForm(L"opacity-40"), "opacity-40");
  EXPECT_EQ(kelvaron::sessionCommandLogForm(L"Logon:hunter2hunter"), "Logon:");
  EXPECT_EQ(kelvaron::sessionCommandLogForm(L"key-test:Ctrl+F"), "key-test:Ctrl+F");
}

TEST(SessionCommands, TheCurrentTabTakesItsCommandsAndAnEndedOneOnlyItsDisconnect) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  kvtest::LogCapture log;
  // The result is true for unknown commands and without a session too, so effects are checked
  // through the log, the window or the host. A failed ASSERT here leaves only the lambda, not the
  // test.
  const auto run = [&](const std::string& command) { ASSERT_TRUE(w.onPipeCommand("session\t" + command, true)); };

  run("refresh");
  EXPECT_EQ(log.count("session command 'refresh': no live session"), 1u);

  auto live = cw.host("334455667");
  ASSERT_TRUE(live);
  w.sessions().startConnect(L"334455667", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  SessionEngine* first = cw.engine(0);
  ASSERT_TRUE(cw.wait_state(first, SessionEngine::Connected));
  // Admission by the host is awaited separately from the Connected state, before any command is
  // sent to the tab.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return first->host_admitted(); }));

  // Opacity is held to 30..100: 10 becomes 30 and 250 becomes 100. The preference stores the
  // clamped number, not the one typed.
  run("opacity-10");
  EXPECT_EQ(w.sessions().mainSessionWindow()->opacity, 30);
  EXPECT_EQ(kelvaron::pref_get_int("session/opacity", 0), 30);
  run("opacity-250");
  EXPECT_EQ(w.sessions().mainSessionWindow()->opacity, 100);
  run("bitrate-900");
  // The request has to travel to the host, hence the wait before reading it; 900 arrives as 500.
  ASSERT_TRUE(live->wait_message(kvtest::kControlMessage, kCustomBitrate));
  EXPECT_EQ(live->last_message(kvtest::kControlMessage, kCustomBitrate).value("value", 0u), 500u);
  run("zoom-0");
  EXPECT_EQ(log.count("session command 'zoom-0' is not one we know"), 1u);
  run("sharpen-1000");
  EXPECT_EQ(w.sessions().findPane(first)->sharpen, 400);
  EXPECT_EQ(kelvaron::pref_get_int("session/sharpen", 0), 400);
  // These three have no check of their own; the later count of unknown commands shows that they
  // were recognised.
  run("display-first");
  run("display-all");
  run("voice-off");
  // The window's own modes.
  run("confine-on");
  EXPECT_TRUE(w.sessions().mainSessionWindow()->confineWanted);
  run("confine-off");
  EXPECT_FALSE(w.sessions().mainSessionWindow()->confineWanted);
  run("pin-on");
  EXPECT_TRUE(w.sessions().mainSessionWindow()->pinned);
  // The fallback is the opposite of the expected value here and after pin-off, so a preference
  // that was never written fails the check.
  EXPECT_TRUE(kelvaron::pref_get_bool("session/pin_bar", false));
  run("pin-off");
  EXPECT_FALSE(kelvaron::pref_get_bool("session/pin_bar", true));
  run("fullscreen-on");
  EXPECT_TRUE(w.sessions().mainSessionWindow()->fullscreen);
  run("fullscreen-off");
  EXPECT_FALSE(w.sessions().mainSessionWindow()->fullscreen);
  run("mini-on");
  EXPECT_TRUE(w.sessions().mainSessionWindow()->mini);
  run("mini-off");
  EXPECT_FALSE(w.sessions().mainSessionWindow()->mini);
  run("security");
  run("security");
  // The log has been captured since before the first command, so this count covers every verb run
  // so far.
  EXPECT_EQ(log.count("is not one we know"), 1u) << "only zoom-0";
  run("key-test:Ctrl+Alt+F");
  EXPECT_EQ(log.count("key test: Ctrl+Alt+F -> session hotkey fullscreen"), 1u);
  run("key-test:banana");
  EXPECT_EQ(log.count("key test: 'banana' is not a key"), 1u);
  // The terminal and chat verbs reach the tab's pane; this host offers neither.
  run("term-state");
  run("term-find:secret words");
  // One line each from term-state and term-find.
  EXPECT_EQ(log.count("terminal: no window"), 2u);
  EXPECT_EQ(log.text().find("secret words"), std::string::npos);
  run("term-open");
  EXPECT_EQ(log.count("terminal: not opened"), 1u);
  run("chat-burst:2");
  EXPECT_EQ(log.count("chat: sent a message"), 0u);

  // Passwords and typed texts never reach the log, nor their length; a
  // mistyped verb is logged up to its colon.
  run("logon:hunter2hunte");
  // The newline in the searched text proves that nothing follows the colon, neither the password
  // nor a length.
  EXPECT_EQ(log.count("session command: logon:\n"), 1u) << log.text();
  run("Logon:hunter2hunte");
  EXPECT_EQ(log.count("session command 'Logon' is not one we know"), 1u);
  run("chat:" + std::string(2000, 'x') + "\"\x01\x1b" + "hunter2hunte");
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
  // "hunter2hunte" has 12 characters, so "<12" would betray a logged length.
  EXPECT_EQ(log.text().find("<12"), std::string::npos);
  EXPECT_EQ(log.text().find("xxxx"), std::string::npos);

  // A second session ends by itself and keeps its closed page: only
  // "disconnect" still reaches it, and closes the page.
  auto ending = cw.host("334455668", "hello;state;wait:300;end:13");
  ASSERT_TRUE(ending);
  w.sessions().startConnect(L"334455668", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  SessionEngine* second = cw.engine(1);
  // The closed page must be up first, since the next two commands rely on the current tab being an
  // ended one.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.sessions().findPane(second)->stage == kelvaron::kStageClosed; }, 60000));
  run("refresh");
  // The first session is still live, yet refresh isn't passed on to it: commands go to the current
  // tab only. The count includes the refresh sent before any connect.
  EXPECT_EQ(log.count("session command 'refresh': no live session"), 2u);
  run("disconnect");
  EXPECT_EQ(log.count("session command: disconnect (the session is over, closing its page)"), 1u);
  EXPECT_FALSE(w.sessions().mainSessionWindow()->hasTab(w.sessions().findPane(second)));

  // The first session is current again: it ends at once and its tab closes.
  EXPECT_EQ(w.sessions().mainSessionWindow()->active, w.sessions().findPane(first));
  run("disconnect");
  // Checked without pumping the UI loop, so disconnect has to stop the engine and remove the tab
  // before it returns.
  EXPECT_EQ(first->state(), SessionEngine::Idle);
  EXPECT_TRUE(w.sessions().mainSessionWindow()->tabs.empty());
}

}  // namespace

// The pane follows a real engine through its stages: against the scripted
// host (exact messages, ends and cut links) and the in-process host (real
// pictures presented into the pane's view), inside a real session window
// whose state page shows the stage.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/pane/PaneTesting.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionStatePage.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "core/base/Text.h"
#include "engine/session/EndTexts.h"
#include "support/LogCapture.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/widget/Host.h"
#include "ui/edit/TextBox.h"

using namespace kelvaron;
using panetest::w;
using nlohmann::json;

namespace {

// A session window with one tab on its own engine.
struct WindowRig {
  // A constructor cannot use ASSERT_TRUE, so the result of Open is kept in ok and each test checks
  // it before going on.
  WindowRig() {
    kvtest::use_ui_dispatcher();
    ok = window.Open();
  }
  // The body runs while all members still exist: the engine stops first, then the UI work already
  // queued runs against a live window, pane and clock. Without the drain that work could outlive
  // the objects it refers to.
  ~WindowRig() {
    engine.stop();
    kvtest::drain_ui();
  }
  // The session gets its tab and the window is activated before the engine starts, so the pane is
  // already there for the engine's first state change. The pane pointer is looked up again on each
  // call.
  void open(const std::wstring& target, const std::wstring& password, bool software = false) {
    SessionOptions options = panetest::default_options();
    options.altRenderer = software;
    window.openSession(&engine, nullptr, options, target);
    // Shown already, as beside another session: a hidden window keeps no
    // page for a session that ended before it was connected.
    window.activate();
    pane = window.paneOf(&engine);
    engine.start(target, password, false, false);
  }
  // What the page last put up, as opposed to pane->stageText(), which gives the text for the
  // moment of the call.
  StageView shown() const { return window.page->shownView; }

  // The order of these members matters. The controller setup and the clock exist before the engine
  // and the window that run under them, and destruction goes in reverse, so the window goes before
  // the engine whose session it shows.
  kvtest::ControllerSetup controller;
  panetest::PaneClock clock;
  SessionEngine engine;
  RemoteWindow window;
  // Null until open has run.
  SessionPane* pane = nullptr;
  bool ok = false;
};

TEST(PaneStage, WaitingForApprovalShowsAfter400MsAndEscWithdrawsTheRequest) {
  kvtest::LogCapture log;
  kvtest::TempDir dir;
  // The script ends after the hello and never sends the state that the other scripts go on to, so
  // the connect stays waiting for approval.
  kvtest::SessionHost host({.key_file = dir / L"host.key", .script = "hello"});
  ASSERT_TRUE(host.ok());
  WindowRig rig;
  ASSERT_TRUE(rig.ok);
  // Set before the session opens: the delay before the approval page then passes at once. With
  // jump off that timer would wait ten minutes and the stage would not come within the test.
  rig.clock.jump = true;
  rig.open(utf8_to_wide(host.address()), L"");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.pane->stage == kStageApproval; }, 60000));
  EXPECT_TRUE(log.count("session page: connecting") >= 1);
  EXPECT_EQ(rig.shown().title, w("等待对方同意"));
  EXPECT_EQ(rig.shown().detail, w("连接请求已发送"));
  EXPECT_TRUE(rig.window.page->visible);
  EXPECT_FALSE(IsWindowVisible(rig.pane->view->window)) << "the page covers the picture";

  // The key goes straight to the page's handler, so this test needs no foreground window; the true
  // result says the page took the key.
  ui::KeyEvent esc;
  esc.vk = VK_ESCAPE;
  EXPECT_TRUE(rig.window.page->OnKeyDown(esc));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.engine.state() == SessionEngine::Idle; }));
  // Idle is the engine's state, not the pane's, so queued UI work runs before the pane and the tab
  // are checked.
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(rig.pane->stage, kStageNone);
  // The log shows that the closed page did not appear even briefly, which the final stage alone
  // could not tell.
  EXPECT_EQ(log.count("session page: closed"), 0u);
  EXPECT_FALSE(rig.window.hasTab(rig.pane)) << "the tab of a cancelled connect closes";
  EXPECT_TRUE(host.wait_message(6, 15)) << "the host hears the withdrawal";
}

TEST(PaneStage, APictureFromTheHostIsPresentedIntoThePaneAndPushesTheStreamSettingsOnce) {
  kvtest::LogCapture log;
  WindowRig rig;
  ASSERT_TRUE(rig.ok);
  kvtest::LocalHost host;
  host.serve();
  rig.open(utf8_to_wide(host.address()), L"", true);
  ASSERT_TRUE(host.wait_connected());
  host.admit();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.pane->stage == kStageLoading; }));
  // The second size shows that the view follows a change of picture size within a running session,
  // and gives the stream settings a chance to be pushed wrongly a second time.
  for (const auto& [width, height] : {std::pair{640, 360}, std::pair{800, 600}}) {
    const auto frames = kvtest::vp9_bars(width, height, 1);
    ASSERT_EQ(frames.size(), 1u);
    // The key frame comes again, as a host answers the engine's requests,
    // until the picture of the new size shows.
    int64_t sentAt = 0;
    ASSERT_TRUE(kvtest::pump_ui_until([&] {
      // With sentAt at 0 the first poll sends at once; after that a frame goes out at most every
      // 400 ms, so a send at tick 10000 is followed by one at 10400 or later.
      if (GetTickCount64() - static_cast<uint64_t>(sentAt) >= 400) {
        sentAt = static_cast<int64_t>(GetTickCount64());
        host.send(kvtest::video_packet(3, static_cast<uint32_t>(width), static_cast<uint32_t>(height), frames[0]));
      }
      return rig.pane->view->frameWidth == width;
    }));
  }
  EXPECT_EQ(rig.pane->stage, kStagePicture);
  EXPECT_FALSE(rig.window.page->visible);
  EXPECT_TRUE(IsWindowVisible(rig.pane->view->window));
  const std::string text = log.text();
  const size_t connecting = text.find("session page: connecting");
  const size_t loading = text.find("session page: loading");
  const size_t picture = text.find("session page: picture");
  // find gives npos, the largest size_t, for a missing text. A missing picture line would
  // therefore pass the comparison with loading below, so it is ruled out first; a missing earlier
  // line fails the comparisons by itself.
  ASSERT_NE(picture, std::string::npos);
  EXPECT_LT(connecting, loading);
  EXPECT_LT(loading, picture);
  // The clock does not jump in this test, so the delay before the approval page cannot run out,
  // however slow the machine is.
  EXPECT_EQ(text.find("session page: approval"), std::string::npos);
  EXPECT_EQ(text.find("presenter attach failed"), std::string::npos);
  // Once the first value has arrived the UI queue is drained, and the lists are then compared
  // whole: a setting pushed again for the second picture would show as a second element.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !host.control_values(5).empty(); }));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(host.control_values(2), std::vector<uint32_t>{1});
  EXPECT_EQ(host.control_values(3), std::vector<uint32_t>{0});
  EXPECT_EQ(host.control_values(5), std::vector<uint32_t>{20});
}

TEST(PaneStage, AWrongPasswordShowsItsClosedPageAndAnEmptyFieldSendsNothing) {
  kvtest::TempDir dir;
  kvtest::SessionHost host(
      {.key_file = dir / L"host.key", .password = "right", .require_password = true, .script = "hello;state"});
  ASSERT_TRUE(host.ok());
  WindowRig rig;
  ASSERT_TRUE(rig.ok);
  std::vector<std::wstring> retries;
  // The hook only records the password, so a retry can be counted while the closed page stays up
  // for the later steps.
  rig.window.onRetry = [&](SessionPane*, const std::wstring& password) { retries.push_back(password); };
  rig.open(utf8_to_wide(host.address()), L"wrong");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.pane->stage == kStageClosed; }, 60000));
  ASSERT_TRUE(kvtest::drain_ui());
  SessionStatePage& page = *rig.window.page;
  EXPECT_EQ(rig.shown().title, w("密码错误"));
  EXPECT_EQ(rig.shown().detail, w("请向对方确认密码"));
  EXPECT_TRUE(page.password->visible);
  EXPECT_EQ(page.password->textBox->placeholder, w("连接密码"));
  EXPECT_EQ(page.buttons[0]->text, w("连接"));
  EXPECT_EQ(page.buttons[0]->kind, ActionButton::Primary);
  EXPECT_EQ(page.buttons[1]->text, w("关闭"));
  EXPECT_EQ(page.buttons[1]->kind, ActionButton::Outline);
  EXPECT_FALSE(page.buttons[2]->visible);

  // The rejected password is not carried over into the field: this click finds it empty, marks it
  // and does not reach onRetry.
  page.buttons[0]->onClick();
  EXPECT_TRUE(page.password->textBox->error);
  EXPECT_TRUE(retries.empty());
  page.password->textBox->SetText(L"right");
  page.buttons[0]->onClick();
  EXPECT_EQ(retries, std::vector<std::wstring>{L"right"});

  // The closed page stays until closed; closing it takes the tab away.
  page.buttons[1]->onClick();
  EXPECT_EQ(rig.pane->stage, kStageNone);
  EXPECT_FALSE(rig.window.hasTab(rig.pane));
}

TEST(PaneStage, ThePagesPasswordFieldAndEscTakeRealKeys) {
  kvtest::TempDir dir;
  kvtest::SessionHost host({.key_file = dir / L"host.key", .password = "right", .require_password = true});
  ASSERT_TRUE(host.ok());
  WindowRig rig;
  ASSERT_TRUE(rig.ok);
  std::vector<std::wstring> retries;
  rig.window.onRetry = [&](SessionPane*, const std::wstring& password) { retries.push_back(password); };
  rig.open(utf8_to_wide(host.address()), L"wrong");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.pane->stage == kStageClosed; }, 60000));
  ASSERT_TRUE(kvtest::drain_ui());
  SessionStatePage& page = *rig.window.page;
  SetForegroundWindow(rig.window.hwnd);
  // Windows may refuse or delay a change of the foreground window. Real keys go to whichever
  // window has the focus, so the test stops here rather than type into another one.
  ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == rig.window.hwnd; }));
  ASSERT_TRUE(page.focusField());
  ASSERT_EQ(rig.window.host->focus, page.password->textBox);

  kvtest::tap(VK_RETURN);
  EXPECT_TRUE(page.password->textBox->error) << "an empty password is marked";
  EXPECT_TRUE(retries.empty());
  kvtest::type_units(L"right");
  EXPECT_FALSE(page.password->textBox->error) << "typing clears the mark";
  kvtest::tap(VK_RETURN);
  // One entry for two presses of Return: the first, on the empty field, did not reach the hook.
  EXPECT_EQ(retries, std::vector<std::wstring>{L"right"});

  kvtest::tap(VK_ESCAPE);
  EXPECT_EQ(rig.pane->stage, kStageNone) << "Esc closes the closed page";
  EXPECT_FALSE(rig.window.hasTab(rig.pane));
}

TEST(PaneStage, ACutLinkCountsDownTheReconnectDeadline) {
  kvtest::LogCapture log;
  kvtest::TempDir dir;
  // The first connection is served and cut; the reconnects find nobody.
  kvtest::SessionHost host({.key_file = dir / L"host.key", .script = "hello;state;wait:300;exit"});
  ASSERT_TRUE(host.ok());
  WindowRig rig;
  ASSERT_TRUE(rig.ok);
  rig.clock.jump = true;
  rig.open(utf8_to_wide(host.address()), L"");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.pane->stage == kStageLinkLost; }, 60000));
  EXPECT_EQ(rig.pane->engineState, SessionEngine::Reconnecting);
  // The deadline counts from 500 ms before the report.
  rig.clock.t = rig.pane->stateSince + 1000;
  const StageView v = rig.pane->stageText();
  EXPECT_EQ(v.title, w("连接中断，正在重连…"));
  EXPECT_EQ(v.detail, w("24 秒 后停止重试"));  // "%1 后停止重试" with "%1 秒"
  EXPECT_EQ(v.actions[0], kActionDisconnect);
  // 24600 ms after the report is 25100 ms into the countdown; no seconds are left to show and the
  // text changes to the last attempt. stageText reads the clock when called, so no timer has to
  // fire in between.
  rig.clock.t = rig.pane->stateSince + 24600;
  EXPECT_EQ(rig.pane->stageText().detail, w("最后一次重试"));
  EXPECT_TRUE(log.count("session page: link-lost") == 1);
}

}  // namespace

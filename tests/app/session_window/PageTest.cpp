// The session window's one state page follows the active tab: it covers a
// tab that connects or has ended and gives way to a tab with its picture,
// takes the focus into its password field once, and its buttons act on the
// active pane or reach the main window's retry hook.
#include <gtest/gtest.h>

#include "app/kit/TextField.h"
#include "app/kit/Dialog.h"
#include "app/session/SessionStatePage.h"
#include "app/session_modes/ModesTesting.h"
#include "app/session_window/WindowTesting.h"
#include "core/link/Packet.h"
#include "engine/session/EndTexts.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

using namespace kelvaron;
using panetest::w;

namespace {

bool focus_in_field(const RemoteWindow& window) { return window.host->focus == window.page->password->textBox; }

TEST(WindowPage, SwitchingTabsSwapsThePageAndTheViewAndFocusesTheFieldOnce) {
  wintest::TwoTabs rig;
  ASSERT_TRUE(rig.ok);
  wintest::show_picture(rig.engineA);
  wintest::end_session(rig.engineB, kEndWrongPassword, w("密码错误"));
  ASSERT_EQ(rig.a->stage, kStagePicture);
  ASSERT_EQ(rig.b->stage, kStageClosed);
  ASSERT_TRUE(rig.window.page->shownView.showPassword);

  rig.window.showPane(rig.a);
  EXPECT_EQ(rig.window.page->pane, nullptr);
  EXPECT_FALSE(rig.window.page->visible);
  EXPECT_TRUE(IsWindowVisible(rig.a->view->window));
  EXPECT_FALSE(IsWindowVisible(rig.b->view->window));

  rig.window.showPane(rig.b);
  EXPECT_EQ(rig.window.page->pane, rig.b);
  EXPECT_TRUE(rig.window.page->visible);
  EXPECT_FALSE(IsWindowVisible(rig.a->view->window)) << "the first tab's view hides";
  EXPECT_FALSE(IsWindowVisible(rig.b->view->window)) << "the page covers the ended tab";
  EXPECT_TRUE(focus_in_field(rig.window));

  // A sync that finds the page on the same pane leaves the focus where the
  // user put it.
  rig.window.host->SetFocus(rig.window.page->buttons[0], ui::FocusByProgram);
  rig.window.showPane(rig.b);
  EXPECT_FALSE(focus_in_field(rig.window));

  rig.window.showPane(rig.a);
  EXPECT_EQ(rig.window.page->pane, nullptr);
  EXPECT_TRUE(IsWindowVisible(rig.a->view->window));
}

TEST(WindowPage, ATypedPasswordReachesTheRetryHookAndWithoutAHookItIsOnlyLogged) {
  kvtest::LogCapture log;
  kvtest::AnimationsOff still;
  wintest::TwoTabs rig;
  ASSERT_TRUE(rig.ok);
  std::vector<std::pair<SessionPane*, std::wstring>> retries;
  rig.window.onRetry = [&](SessionPane* pane, const std::wstring& password) { retries.emplace_back(pane, password); };
  wintest::end_session(rig.engineB, kEndWrongPassword, w("密码错误"));
  ASSERT_TRUE(rig.toFront());
  rig.window.showPane(rig.b);
  ASSERT_TRUE(focus_in_field(rig.window));

  kvtest::type_units(L"n3w");
  kvtest::tap(VK_RETURN);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !retries.empty(); }));
  EXPECT_EQ(retries[0].first, rig.b);
  EXPECT_EQ(retries[0].second, L"n3w");
  EXPECT_EQ(log.count("session page: retry with a new password"), 1u);

  rig.window.onRetry = nullptr;
  rig.window.page->runAction(kActionConnect);
  EXPECT_EQ(log.count("session page: retry has no handler"), 1u);
  EXPECT_EQ(retries.size(), 1u);
}

TEST(WindowPage, CancelStopsAConnectingTabAndDismissingAnEndedPageClosesItsTab) {
  wintest::TwoTabs rig;
  ASSERT_TRUE(rig.ok);
  wintest::start_connecting(rig.engineA);
  wintest::end_session(rig.engineB, kEndHostRefused, w("对方拒绝了"));
  ASSERT_EQ(rig.a->stage, kStageConnecting);

  // Dismissing the ended page of the active tab takes the tab away; the
  // connecting tab becomes active under the page.
  rig.window.showPane(rig.b);
  rig.window.page->runAction(kActionClose);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_FALSE(rig.window.hasTab(rig.b));
  EXPECT_EQ(rig.window.active, rig.a);
  EXPECT_EQ(rig.window.page->pane, rig.a);
  EXPECT_EQ(rig.window.page->shownView.stage, kStageConnecting);

  rig.window.page->runAction(kActionCancel);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(rig.a->endedByUser);
  EXPECT_FALSE(rig.window.hasTab(rig.a)) << "a cancelled connect leaves no tab";
  EXPECT_EQ(rig.window.page->pane, nullptr);
  EXPECT_FALSE(rig.window.visible()) << "the emptied window hides";
}

// The host sits on its secure desktop (a UAC prompt, the lock screen)
// before the first picture: the loading page says so and its buttons ask the
// host for a full picture again and open the logon password question, both
// for the session of the active tab.
TEST(WindowPage, TheLoadingPagesRefreshAndLogonButtonsActOnTheActiveTab) {
  kvtest::AnimationsOff still;
  modestest::ModesRig rig;
  ASSERT_TRUE(rig.ok);
  modestest::Live* s = rig.add(false);
  ASSERT_NE(s, nullptr);
  SessionPane& pane = *s->pane;
  SessionStatePage& page = *rig.window.page;
  constexpr uint32_t kHostFeatureLogon = 0x4;
  ASSERT_TRUE(s->host.send(make_control(ControlKind::Features, kHostFeatureLogon)));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return (s->engine.host_features() & kHostFeatureLogon) != 0; }));
  ASSERT_TRUE(s->host.send(make_control(ControlKind::CaptureState, 1)));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return page.shownView.detail == w("对方处于 UAC 或锁屏界面"); }));
  ASSERT_EQ(page.shownView.stage, kStageLoading);
  ASSERT_EQ(page.shownView.actions[0], static_cast<uint32_t>(kActionRefresh));
  ASSERT_EQ(page.shownView.actions[1], static_cast<uint32_t>(kActionLogonPassword));
  ASSERT_TRUE(rig.toFront(rig.window));
  ASSERT_TRUE(page.buttons[0]->visible && page.buttons[1]->visible);

  rig.window.host->UpdateLayout();
  kvtest::click_widget(rig.window, page.buttons[0]);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.note.text == w("正在刷新画面"); }))
      << wide_to_utf8(pane.note.text);

  ASSERT_TRUE(pane.openQuestions.empty());
  kvtest::click_widget(rig.window, page.buttons[1]);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !pane.openQuestions.empty(); }));
  EXPECT_EQ(pane.openQuestions[0]->spec.title, w("输入登录密码"));
  pane.openQuestions[0]->close();
  ASSERT_TRUE(kvtest::drain_ui());
}

}  // namespace

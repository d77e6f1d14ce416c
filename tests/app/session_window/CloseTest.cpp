// Closing in the session window: the close box asks before it ends a
// connected session (one question, kept on a second press, naming the peer's
// label with its tampering made visible, or counting the busy sessions), ends
// sessions that are only connecting at once, and hides the emptied window;
// the window shows only once a session is connected; a session whose tab is
// in another window opens there.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/session_window/WindowTesting.h"
#include "engine/session/EndTexts.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/widget/Host.h"

using namespace kelvaron;
using panetest::w;

namespace {

// Counts onPaneClosed per pane.
struct ClosedPanes {
  explicit ClosedPanes(RemoteWindow& window) {
    window.onPaneClosed = [this](SessionPane* pane) { ++count[pane]; };
  }
  std::map<SessionPane*, int> count;
};

// Clicks the dialog's accept or cancel button for real, once it is shown and
// laid out.
void answer(DialogWindow* d, bool accept) {
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return IsWindowVisible(d->hwnd) && d->primaryButton->Width() > 0; }));
  const ui::Widget* button = accept ? static_cast<ui::Widget*>(d->primaryButton) : d->secondaryButton;
  const ui::Rect r = button->AbsoluteRect();
  POINT p{static_cast<LONG>(std::lround((r.left + r.right) / 2 * d->scale)),
          static_cast<LONG>(std::lround((r.top + r.bottom) / 2 * d->scale))};
  ClientToScreen(d->hwnd, &p);
  SetForegroundWindow(d->hwnd);
  kvtest::click(p.x, p.y);
}

std::wstring window_text(HWND hwnd) {
  wchar_t text[256] = {};
  GetWindowTextW(hwnd, text, 256);
  return text;
}

TEST(WindowClose, TheCloseBoxAsksAboutTheConnectedSessionOnceAndEndsEverySessionWhenAccepted) {
  kvtest::AnimationsOff still;
  wintest::TwoTabs rig;
  ASSERT_TRUE(rig.ok);
  ClosedPanes closed(rig.window);
  wintest::show_picture(rig.engineA);
  ASSERT_TRUE(rig.window.visible());
  // The host's name could carry a right-to-left override: it shows as a
  // mark, it does not turn the text around.
  rig.a->peerName = L"财务\u202E部";
  fire_callback(rig.a->onTitleChanged);
  rig.window.showPane(rig.a);
  const std::wstring title = window_text(rig.window.hwnd);
  EXPECT_EQ(title.find(L'\u202E'), std::wstring::npos);
  EXPECT_EQ(title, w("澄隼 · 财务\xEF\xBF\xBD部"));

  SendMessageW(rig.window.hwnd, WM_CLOSE, 0, 0);
  DialogWindow* asked = rig.window.confirm;
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->spec.title, w("断开连接"));
  // The name is kept on one line by word joiners between its characters.
  EXPECT_EQ(asked->spec.message, w("断开与 财\u2060务\u2060\xEF\xBF\xBD\u2060部 的连接？")) << "only A is busy: its own question";
  EXPECT_EQ(asked->spec.okText, w("断开"));
  EXPECT_TRUE(asked->spec.danger && asked->spec.focusCancel);

  // A second press, and a tab's own close while it is open, keep that dialog.
  SendMessageW(rig.window.hwnd, WM_CLOSE, 0, 0);
  rig.window.requestClose(rig.a);
  EXPECT_EQ(rig.window.confirm, asked);
  EXPECT_TRUE(rig.window.hasTab(rig.a));
  EXPECT_TRUE(closed.count.empty());

  answer(asked, true);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.window.tabs.empty(); }));
  EXPECT_TRUE(rig.a->endedByUser);
  EXPECT_FALSE(rig.window.visible()) << "the emptied window hides";
  EXPECT_EQ(rig.window.confirm, nullptr);
  EXPECT_EQ(closed.count[rig.a], 1);
  EXPECT_EQ(closed.count[rig.b], 1);
  EXPECT_EQ(window_text(rig.window.hwnd), w("澄隼 · 远程会话"));
}

TEST(WindowClose, TwoBusySessionsAreAskedAboutTogetherAndAConnectingTabClosesWithoutAsking) {
  kvtest::AnimationsOff still;
  wintest::TwoTabs rig;
  ASSERT_TRUE(rig.ok);
  ClosedPanes closed(rig.window);
  wintest::show_picture(rig.engineA);
  wintest::start_connecting(rig.engineB);

  SendMessageW(rig.window.hwnd, WM_CLOSE, 0, 0);
  ASSERT_NE(rig.window.confirm, nullptr);
  EXPECT_EQ(rig.window.confirm->spec.message, w("断开全部 2 个会话？"));
  answer(rig.window.confirm, false);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.window.confirm == nullptr; }));
  EXPECT_EQ(rig.window.tabs.size(), 2u) << "cancelled: nothing ends";

  // A connecting session ends at its tab's close without a question; the
  // other tab becomes the active one.
  rig.window.showPane(rig.b);
  rig.window.requestClose(nullptr);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(rig.window.confirm, nullptr);
  EXPECT_FALSE(rig.window.hasTab(rig.b));
  EXPECT_EQ(rig.window.active, rig.a);
  EXPECT_EQ(closed.count[rig.b], 1);

  // The connected one is asked about; its session ending meanwhile takes the
  // question away, and its ended page keeps the tab.
  rig.window.requestClose(rig.a);
  ASSERT_NE(rig.window.confirm, nullptr);
  EXPECT_EQ(rig.window.askedPane, rig.a);
  EXPECT_EQ(rig.window.confirm->spec.message.find(w("断开与 ")), 0u);
  rig.engineA.set_end_code_for_tests(kEndHostRefused);
  rig.engineA.state_changed.notify(SessionEngine::Idle);
  rig.engineA.ended.notify(w("对方结束了会话"));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(rig.window.confirm, nullptr);
  EXPECT_TRUE(rig.window.hasTab(rig.a));
  EXPECT_EQ(rig.a->stage, kStageClosed);

  // With nothing connected the close box ends and hides without asking.
  SendMessageW(rig.window.hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(rig.window.confirm, nullptr);
  EXPECT_TRUE(rig.window.tabs.empty());
  EXPECT_FALSE(rig.window.visible());
  EXPECT_EQ(closed.count[rig.a], 1);
}

TEST(WindowClose, TheWindowShowsOnceASessionIsConnectedAndASessionThatFailsBeforeLeavesNoTab) {
  kvtest::LogCapture log;
  wintest::TwoTabs rig;
  ASSERT_TRUE(rig.ok);
  ClosedPanes closed(rig.window);
  rig.window.setOpenMode(1);
  wintest::start_connecting(rig.engineA);
  EXPECT_FALSE(rig.window.visible()) << "the connect card shows the progress meanwhile";

  // Ended before it was connected: the hidden window keeps no page for it.
  rig.engineA.set_end_code_for_tests(kEndHostRefused);
  rig.engineA.state_changed.notify(SessionEngine::Idle);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_FALSE(rig.window.hasTab(rig.a));
  EXPECT_EQ(closed.count[rig.a], 1);

  wintest::start_connecting(rig.engineB);
  rig.engineB.state_changed.notify(SessionEngine::Connected);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(rig.window.visible());
  EXPECT_TRUE(IsZoomed(rig.window.hwnd)) << "the open mode maximizes";
  EXPECT_TRUE(rig.window.maximizedBySetting);
  EXPECT_EQ(log.count("session window: opened as maximized (setting: maximized, place not saved for this device)"),
            1u);
  // Its picture size later only brings it forward.
  rig.engineB.admitted.notify();
  rig.engineB.picture_size.notify(1280, 720);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(log.count("session window: opened as"), 1u);
}

TEST(WindowClose, ASessionWhoseTabIsInADetachedWindowOpensThere) {
  kvtest::LogCapture log;
  wintest::TwoTabs rig;
  ASSERT_TRUE(rig.ok);
  RemoteWindow other;
  ASSERT_TRUE(other.Open());
  other.detached = true;
  other.attachPane(rig.window.detachPane(rig.a), true, nullptr);
  ASSERT_EQ(rig.window.paneOf(&rig.engineA), nullptr);

  SessionPane* pane = rig.window.openSession(&rig.engineA, nullptr, panetest::default_options(), L"111111111");
  EXPECT_EQ(pane, rig.a);
  EXPECT_EQ(other.active, rig.a);
  EXPECT_EQ(rig.window.paneOf(&rig.engineA), nullptr) << "no second pane for the engine";
  EXPECT_EQ(log.count("session window: reopening the session in the detached window, its tab is there"), 1u);
  other.removePane(rig.a);
}

}  // namespace

// The session bar in the gallery for a reviewer, posed on sessions whose
// engine signals the test raises, at the DPI of the prefix this executable
// runs in: "session-bar-<shot>-<theme>-
// <dpi>.png" for the title bar with three tabs and its caps, the same bar
// narrowed, an ended session's dimmed tools, the float bar expanded and
// collapsed, the mini window with its bar, and a pulled-out window.
#include <gtest/gtest.h>

#include <string>

#include "app/pane/PaneTesting.h"
#include "app/session/BarTools.h"
#include "app/session/FloatBar.h"
#include "app/session/SessionBar.h"
#include "app/session/SessionTabs.h"
#include "app/session/StatsChip.h"
#include "app/session_bar/BarTesting.h"
#include "app/session_window/WindowTesting.h"
#include "core/base/Text.h"
#include "engine/session/EndTexts.h"
#include "support/Gallery.h"
#include "support/UiLoop.h"
#include "ui/draw/Animation.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

using namespace kelvaron;

namespace {

using bartest::w;

void use_theme(bool light) {
  light_theme = light ? 1 : 0;
  theme::markStale();
  theme::current();
}

bool save(ui::Window& window, const wchar_t* shot, bool light) {
  CreateDirectoryW(kvtest::gallery_folder().c_str(), nullptr);
  window.RefreshTheme();
  window.host->UpdateLayout();
  wchar_t name[96];
  swprintf(name, 96, L"\\session-bar-%ls-%ls-%u.png", shot, light ? L"light" : L"dark", GetDpiForSystem());
  return window.SnapshotToPng(kvtest::gallery_folder() + name);
}

// The caps a reviewer should see: a voice call and seven seconds of recording.
void pose_caps(RemoteWindow& win, int64_t now) {
  BarTools& t = *win.barTools;
  t.capActive[static_cast<size_t>(BarCap::Voice)] = true;
  t.capActive[static_cast<size_t>(BarCap::Recording)] = true;
  t.recordingStart = now - 7000;
  t.capLabels[static_cast<size_t>(BarCap::Voice)] = w("语音中");
  t.capLabels[static_cast<size_t>(BarCap::Recording)] = t.recordingLabel();
  for (BarCap cap : {BarCap::Voice, BarCap::Recording}) {
    PillButton* pill = t.caps[static_cast<size_t>(cap)];
    pill->set(pill->icon, t.capLabels[static_cast<size_t>(cap)]);
    pill->SetVisible(true);
  }
  t.chip->set(true, 38, 0);
  t.setCollapse(t.collapse);
}

TEST(BarGallery, SavesTheBarShotsInBothThemes) {
  panetest::PaneClock clock;
  ui::animationsOff = true;
  bartest::BarRig rig;
  ASSERT_TRUE(rig.ok);
  SessionPane* connecting = rig.quiet(L"111111111", w("测试机-李四"));
  ASSERT_TRUE(connecting);
  wintest::start_connecting(*rig.engines[0]);
  SessionPane* live = rig.quiet(L"333333333", w("财务部-张三的电脑"));
  ASSERT_TRUE(live);
  wintest::show_picture(*rig.engines[1]);
  SessionPane* other = rig.quiet(L"222222222", w("家里的笔记本"));
  ASSERT_TRUE(other);
  other->unreadCount = 2;
  rig.window.showPane(live);
  rig.window.activate();
  RemoteWindow& win = rig.window;
  const int dpi = static_cast<int>(win.dpi);
  for (bool light : {false, true}) {
    use_theme(light);
    rig.resize(MulDiv(1280, dpi, 96), MulDiv(360, dpi, 96));
    win.syncControls();
    pose_caps(win, clock.now());
    EXPECT_EQ(win.barTools->capLabels[static_cast<size_t>(BarCap::Recording)], w("录屏 00:07"));
    EXPECT_TRUE(save(win, L"tabs", light));
    rig.resize(MulDiv(700, dpi, 96), MulDiv(360, dpi, 96));
    pose_caps(win, clock.now());
    win.host->UpdateLayout();
    EXPECT_TRUE(win.tabStrip->overflow->visible);
    EXPECT_TRUE(save(win, L"narrow", light));
  }
  // The float bar with three sessions, the second active.
  win.showPane(rig.window.tabs[1]);
  win.setFullscreen(true);
  ASSERT_TRUE(win.floatBar);
  for (bool light : {false, true}) {
    use_theme(light);
    win.setPinBar(true);
    kvtest::drain_ui();
    EXPECT_EQ(win.floatBar->row->switcher->counter, L"2/3");
    EXPECT_TRUE(save(*win.floatBar, L"float", light));
    win.setPinBar(false);
    win.setBarShown(false);
    kvtest::drain_ui();
    EXPECT_TRUE(save(*win.floatBar, L"handle", light));
  }
  win.setFullscreen(false);
  // An ended session's tools.
  rig.window.showPane(other);
  wintest::end_session(*rig.engines[2], kEndHostRefused, w("对方拒绝了"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return win.barTools->ended; }));
  for (bool light : {false, true}) {
    use_theme(light);
    rig.resize(MulDiv(1280, dpi, 96), MulDiv(360, dpi, 96));
    EXPECT_TRUE(save(win, L"ended", light));
  }
  // The mini window with its bar revealed and the other two sessions counted,
  // then a window a tab was pulled out into, with its merge button.
  win.showPane(rig.window.tabs[1]);
  for (bool light : {false, true}) {
    use_theme(light);
    win.setMini(true);
    win.setBarShown(true);
    win.host->UpdateLayout();
    EXPECT_TRUE(win.sessionBar->overflow->visible);
    EXPECT_TRUE(save(win, L"mini", light));
    win.setMini(false);
  }
  win.detached = true;
  win.syncTabs();
  win.syncControls();
  for (bool light : {false, true}) {
    use_theme(light);
    rig.resize(MulDiv(1280, dpi, 96), MulDiv(360, dpi, 96));
    EXPECT_TRUE(win.tabStrip->mergeButton->visible);
    EXPECT_TRUE(save(win, L"detached", light));
  }
  win.detached = false;
  use_theme(false);
  kvtest::expect_themed_pages({L"session-bar-tabs", L"session-bar-narrow", L"session-bar-ended",
                               L"session-bar-mini", L"session-bar-detached"});
}

}  // namespace

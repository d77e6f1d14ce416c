// Mini mode on a live session's window, its top-edge watch on real timers,
// and the window's opacity with its preference.
#include <gtest/gtest.h>

#include <string>

#include "app/session_modes/ModesTesting.h"
#include "app/shell/Prefs.h"
#include "support/LogCapture.h"
#include "support/PrefRootScope.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

using namespace kelvaron;

namespace {

class Mini : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok); }
  modestest::ModesRig rig;
  RemoteWindow& window = rig.window;
};

// Runs in the 144-DPI prefix too, which has no network fixtures: the pane's
// engine is never started and its view has the picture's size.
TEST(MiniShape, TakesThePictureShapeInTheCornerAndMaximizingEndsIt) {
  modestest::QuietTab tab(L"127.0.0.1:2");
  ASSERT_TRUE(tab.ok);
  RemoteWindow& window = tab.window;
  SessionPane* pane = tab.pane;
  pane->view->frameWidth = 1920;
  pane->view->frameHeight = 1080;
  window.openAs(pane, 1920, 1080);
  RECT before{};
  GetWindowRect(window.hwnd, &before);
  kvtest::LogCapture log;
  window.setMini(true);
  ASSERT_TRUE(window.mini);
  const int d = static_cast<int>(window.dpi);
  RECT client{};
  GetClientRect(window.hwnd, &client);
  // The larger of 360 DIPs and a quarter of the 1920-pixel screen, 16:9.
  EXPECT_EQ(client.right, d == 144 ? 540 : 480);
  EXPECT_EQ(client.bottom, d == 144 ? 304 : 270);
  RECT r{};
  GetWindowRect(window.hwnd, &r);
  const int margin = MulDiv(16, d, 96);
  EXPECT_EQ(r.right, GetSystemMetrics(SM_CXSCREEN) - margin);
  EXPECT_EQ(r.bottom, GetSystemMetrics(SM_CYSCREEN) - margin);
  EXPECT_TRUE(GetWindowLongW(window.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(log.wait_for("session window: mini mode on"));
  EXPECT_FALSE(window.barShown);

  // Maximizing it ends mini mode; restoring returns to the size before it.
  ShowWindow(window.hwnd, SW_MAXIMIZE);
  ASSERT_TRUE(log.wait_for("session window: mini mode off"));
  EXPECT_FALSE(window.mini);
  EXPECT_FALSE(GetWindowLongW(window.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(window.barShown);
  kvtest::drain_ui();
  ShowWindow(window.hwnd, SW_RESTORE);
  GetWindowRect(window.hwnd, &r);
  EXPECT_TRUE(EqualRect(&r, &before)) << r.left << "," << r.top << " " << r.right - r.left << "x" << r.bottom - r.top;
}

TEST_F(Mini, ThePointerAboveTheEdgeRevealsTheBarOnlyAfterLeavingTheBand) {
  ASSERT_TRUE(rig.add());
  // Where the mini window's top edge will be: 16 px above the screen's
  // bottom, minus its height of 270 (at 96 DPI).
  const int d = static_cast<int>(window.dpi);
  const int top = GetSystemMetrics(SM_CYSCREEN) - MulDiv(16, d, 96) - (d == 144 ? 304 : 270);
  // The pointer rests outside every window of the program, where Wine
  // hears of no X pointer motion: the test sets it.
  const int x = GetSystemMetrics(SM_CXSCREEN) - 200;
  SetCursorPos(x, top - 3);
  kvtest::LogCapture log;
  window.setMini(true);
  RECT r{};
  GetWindowRect(window.hwnd, &r);
  ASSERT_EQ(r.top, top);
  // Pumps until the edge watch has ticked `n` more times: each tick reads
  // the pointer where the test last put it.
  const auto ticks = [&](uint64_t n) {
    const uint64_t until = window.miniEdgeChecks + n;
    return kvtest::pump_ui_until([&] { return window.miniEdgeChecks >= until; }, 10000);
  };
  // Four ticks with the pointer resting in the band, where two would reveal it.
  ASSERT_TRUE(ticks(4));
  EXPECT_FALSE(window.barShown);
  EXPECT_EQ(log.count("session bar: shown"), 0u);
  // A tick with it out of the band; back in, the bar comes.
  SetCursorPos(x, top - 100);
  ASSERT_TRUE(ticks(1));
  SetCursorPos(x, top - 3);
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return log.count("session bar: shown") > 0; }, 10000));
  EXPECT_TRUE(window.barShown);
  window.setMini(false);
}

TEST(Opacity, StoredWithinItsRangeAndOpaqueInFullScreen) {
  kvtest::use_ui_dispatcher();
  kvtest::PrefRootScope prefs;
  RemoteWindow window;
  ASSERT_TRUE(window.Open());
  kvtest::LogCapture log;
  window.setOpacity(75);
  BYTE alpha = 0;
  DWORD flags = 0;
  ASSERT_TRUE(GetWindowLongW(window.hwnd, GWL_EXSTYLE) & WS_EX_LAYERED);
  ASSERT_TRUE(GetLayeredWindowAttributes(window.hwnd, nullptr, &alpha, &flags));
  EXPECT_EQ(alpha, 191);
  EXPECT_TRUE(log.wait_for("session window opacity 75%"));

  window.fullscreen = true;
  window.applyOpacity();
  EXPECT_FALSE(GetWindowLongW(window.hwnd, GWL_EXSTYLE) & WS_EX_LAYERED);
  window.fullscreen = false;
  window.applyOpacity();
  ASSERT_TRUE(GetWindowLongW(window.hwnd, GWL_EXSTYLE) & WS_EX_LAYERED);
  ASSERT_TRUE(GetLayeredWindowAttributes(window.hwnd, nullptr, &alpha, &flags));
  EXPECT_EQ(alpha, 191);

  const auto stored = [] {
    std::wstring key;
    std::wstring value;
    pref_key_path("session/opacity", &key, &value);
    DWORD data = 0;
    DWORD size = sizeof data;
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_DWORD, nullptr, &data, &size);
    return status == ERROR_SUCCESS ? static_cast<int>(data) : -1;
  };
  window.setOpacity(10);
  EXPECT_EQ(window.opacity, 30);
  EXPECT_EQ(stored(), 30);
  window.setOpacity(250);
  EXPECT_EQ(window.opacity, 100);
  EXPECT_EQ(stored(), 100);
  EXPECT_FALSE(GetWindowLongW(window.hwnd, GWL_EXSTYLE) & WS_EX_LAYERED);
  // A new window takes the stored value.
  window.setOpacity(60);
  RemoteWindow next;
  ASSERT_TRUE(next.Open());
  EXPECT_EQ(next.opacity, 60);
  ASSERT_TRUE(GetLayeredWindowAttributes(next.hwnd, nullptr, &alpha, &flags));
  EXPECT_EQ(alpha, 153);
}

}  // namespace

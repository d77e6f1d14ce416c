// The session window's first place, its saved place per device (kept under
// the dialled address's key) and the next session's window opening there.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/pane/PaneTesting.h"
#include "app/session_modes/ModesTesting.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/store/DevicePrefs.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

std::string saved_place(const modestest::Live& live) {
  return DevicePrefs::instance().get(modestest::place_key(live), "window");
}

// The end of a move or resize, as the system's move loop sends it.
void end_move(RemoteWindow& window) {
  SendMessageW(window.hwnd, WM_ENTERSIZEMOVE, 0, 0);
  SendMessageW(window.hwnd, WM_EXITSIZEMOVE, 0, 0);
}

TEST(Place, FirstOpenFitsThePictureOnTheMonitor) {
  modestest::QuietTab tab(L"127.0.0.1:1");
  ASSERT_TRUE(tab.ok);
  RemoteWindow& window = tab.window;
  SessionPane* pane = tab.pane;
  kvtest::LogCapture log;
  window.openAs(pane, 1920, 1080);
  RECT r{};
  GetWindowRect(window.hwnd, &r);
  if (window.dpi == 144) {
    EXPECT_EQ(r.left, 341);
    EXPECT_EQ(r.right - r.left, 1237);
  } else {
    EXPECT_EQ(r.left, 323);
    EXPECT_EQ(r.right - r.left, 1273);
  }
  EXPECT_EQ(r.top, 162);
  EXPECT_EQ(r.bottom - r.top, 756);
  EXPECT_TRUE(log.wait_for("session window: opened as window (setting: window, place not saved for this device)"));
  // A second open of the visible window only brings it forward.
  window.openAs(pane, 640, 480);
  RECT again{};
  GetWindowRect(window.hwnd, &again);
  EXPECT_TRUE(EqualRect(&r, &again));
}

TEST(Place, SavedAfterAMoveAndRestoredForTheNextSessionToTheDevice) {
  modestest::ModesRig rig;
  ASSERT_TRUE(rig.ok);
  modestest::Live* s = rig.add();
  ASSERT_TRUE(s);
  kvtest::LogCapture log;
  SetWindowPos(rig.window.hwnd, nullptr, 100, 80, 1273, 756, SWP_NOZORDER | SWP_NOACTIVATE);
  end_move(rig.window);
  EXPECT_EQ(saved_place(*s), "100,80,1273,756,0,96");
  EXPECT_TRUE(log.wait_for("session window: place for " + modestest::place_key(*s) + " saved: 100,80,1273,756,0,96"));
  EXPECT_EQ(modestest::place_key(*s), wide_to_utf8(s->code)) << "the address is its own key";

  // The system-host agent never writes a place.
  is_system_agent = true;
  SetWindowPos(rig.window.hwnd, nullptr, 300, 200, 1273, 756, SWP_NOZORDER | SWP_NOACTIVATE);
  end_move(rig.window);
  is_system_agent = false;
  EXPECT_EQ(saved_place(*s), "100,80,1273,756,0,96");

  // A new window for the next session to the same device opens there.
  SessionEngine next;
  RemoteWindow window;
  ASSERT_TRUE(window.Open());
  SessionPane* pane = window.openSession(&next, nullptr, panetest::default_options(), s->code);
  window.openAs(pane, 0, 0);
  RECT r{};
  GetWindowRect(window.hwnd, &r);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 80);
  EXPECT_EQ(r.right - r.left, 1273);
  EXPECT_EQ(r.bottom - r.top, 756);
  EXPECT_TRUE(log.wait_for("session window: place for " + modestest::place_key(*s) +
                           " restored: 100,80 1273x756 (saved \"100,80,1273,756,0,96\")"));
  EXPECT_TRUE(log.wait_for("(setting: window, place restored)"));

  // A damaged value reads as not saved.
  ASSERT_TRUE(DevicePrefs::instance().set(modestest::place_key(*s), "window", "100,80,1273,756,0,96 "));
  SessionEngine third;
  RemoteWindow other;
  ASSERT_TRUE(other.Open());
  bool maximized = true;
  EXPECT_FALSE(other.restorePlace(
      other.openSession(&third, nullptr, panetest::default_options(), s->code), &maximized));
}

TEST(Place, AWindowMaximizedByTheOpenModeIsSavedAsAWindow) {
  modestest::ModesRig rig;
  ASSERT_TRUE(rig.ok);
  rig.window.setOpenMode(1);
  modestest::Live* s = rig.add();
  ASSERT_TRUE(s);
  ASSERT_TRUE(IsZoomed(rig.window.hwnd));
  rig.window.savePlace();
  const std::string byMode = saved_place(*s);
  EXPECT_EQ(byMode.substr(byMode.size() - 5), ",0,96") << byMode;

  ShowWindow(rig.window.hwnd, SW_RESTORE);
  ShowWindow(rig.window.hwnd, SW_MAXIMIZE);
  rig.window.savePlace();
  const std::string byUser = saved_place(*s);
  EXPECT_EQ(byUser.substr(byUser.size() - 5), ",1,96") << byUser;
  EXPECT_EQ(byUser.substr(0, byUser.size() - 5), byMode.substr(0, byMode.size() - 5)) << "the normal rectangle";
}

}  // namespace

// The session window on a live session from an in-process host: the host's
// cursor shape over the picture, and the host ending the session. Run in the
// 144-DPI prefix too.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/session/RemoteView.h"
#include "app/session/SessionStatePage.h"
#include "app/session_modes/ModesTesting.h"
#include "core/base/WindowDpi.h"
#include "core/link/Packet.h"
#include "engine/session/EndTexts.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

RECT window_rect(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return r;
}

TEST(WindowLive, TheHostsCursorShapeShowsOverThePictureAndItsEndKeepsTheTab) {
  kvtest::LogCapture log;
  modestest::ModesRig rig;
  ASSERT_TRUE(rig.ok);
  modestest::Live* s = rig.add();
  ASSERT_NE(s, nullptr);
  // The picture shown at about half its size.
  const int dpi = static_cast<int>(dpiForWindow(rig.window.hwnd));
  SetWindowPos(rig.window.hwnd, nullptr, 40, 30, 960 * dpi / 96, 640 * dpi / 96, SWP_NOZORDER);
  ASSERT_TRUE(rig.toFront(rig.window));
  SessionPane* pane = s->pane;
  RemoteView& view = *pane->view;
  pane->setScaleCursor(true);

  // A 32 x 32 shape, its hot spot in the middle, shown at the picture's scale.
  std::vector<uint8_t> shape(32 * 32 * 4, 0);
  for (size_t i = 0; i < shape.size(); i += 4) {
    shape[i + 2] = 0xFF;  // red
    shape[i + 3] = 0xFF;
  }
  ASSERT_TRUE(s->host.send(make_cursor(3, CursorSample{960, 540, 16, 16}, 32, 32, shape.data(), shape.size())));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return view.cursorHandle != nullptr && view.cursorImage.width == 32; }));
  const float scale = view.pictureRect().width / 1920.0f;
  const int side = std::lround(32 * scale);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(view.cursorHandle, &info));
  BITMAP colour{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(colour), &colour);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  EXPECT_EQ(colour.bmWidth, side);
  EXPECT_NEAR(static_cast<int>(info.xHotspot), side / 2, 1);
  char line[64];
  snprintf(line, sizeof(line), "os-cursor scale x%.2f (32x32 shape)", scale);
  EXPECT_EQ(log.count(line), 1u) << log.text();

  // Over the middle of the picture the window shows the host's shape.
  const RECT r = window_rect(view.window);
  EXPECT_EQ(kvtest::cursor_chosen_at(view.window, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}),
            view.cursorHandle);

  // The host ends the session: the tab stays with its ended page.
  ASSERT_TRUE(s->host.send(make_control(ControlKind::EndSession, 13)));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane->stage == kStageClosed; }));
  EXPECT_EQ(pane->endKind, kEndHostLeft);
  EXPECT_TRUE(rig.window.hasTab(pane));
  EXPECT_TRUE(rig.window.visible());
  EXPECT_EQ(rig.window.page->pane, pane);
  EXPECT_FALSE(IsWindowVisible(view.window));
  EXPECT_FALSE(rig.window.page->shownView.title.empty());
}

}  // namespace

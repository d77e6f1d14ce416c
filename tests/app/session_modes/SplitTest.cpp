// Splitting a tab off into a detached window and merging it back, as the
// main window does, on live sessions: the session goes on without a new
// handshake and its pictures keep being presented.
#include <gtest/gtest.h>

#include <memory>

#include "app/host/ChatWindow.h"
#include "app/session_modes/ModesTesting.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

class Split : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok); }
  modestest::ModesRig rig;
};

TEST_F(Split, TheActiveTabMovesOutAndBackWithoutInterruption) {
  modestest::Live* one = rig.add();
  modestest::Live* two = rig.add();
  modestest::Live* three = rig.add();
  ASSERT_TRUE(one && two && three);
  RemoteWindow& source = rig.window;
  source.showPane(two->pane);
  ASSERT_TRUE(two->pane->ensureChatWindow());
  RemoteWindow* target = rig.detachedWindow();
  ASSERT_TRUE(target);

  // Nothing to give up or to take in.
  EXPECT_EQ(target->detachPane(two->pane), nullptr);
  EXPECT_EQ(target->attachPane(nullptr, true, nullptr), nullptr);

  kvtest::LogCapture log;
  RECT placement{};
  GetWindowRect(source.hwnd, &placement);
  const int step = MulDiv(48, static_cast<int>(source.dpi), 96);
  OffsetRect(&placement, step, step);
  SessionPane* moved = target->attachPane(source.detachPane(two->pane), true, &placement);
  ASSERT_EQ(moved, two->pane);
  EXPECT_EQ(source.active, three->pane) << "the tab that takes its place";
  EXPECT_EQ(source.tabs.size(), 2u);
  RECT r{};
  GetWindowRect(target->hwnd, &r);
  EXPECT_TRUE(EqualRect(&r, &placement));
  EXPECT_TRUE(target->visible());
  EXPECT_EQ(GetParent(two->pane->view->window), target->hwnd);
  EXPECT_EQ(GetWindow(two->pane->chatWindow->hwnd, GW_OWNER), target->hwnd);
  EXPECT_TRUE(target->keyGrab.running());
  EXPECT_TRUE(log.wait_for("session window: a tab moved in (detached window, 1 tab(s))"));

  // The same session goes on: no new connection at its host, pictures presented.
  EXPECT_EQ(two->engine.state(), SessionEngine::Connected);
  // The session's figures count the pictures presented each second.
  two->pane->hud.fps = 0;
  EXPECT_TRUE(kvtest::pump_ui_until([&] {
    rig.sendPicture(*two);
    kvtest::pump_for(100);
    return two->pane->hud.fps > 0;
  }));
  EXPECT_EQ(two->engine.starts(), 1u);

  // Back into the main window: the detached one hides.
  ASSERT_EQ(source.attachPane(target->detachPane(two->pane), true, nullptr), two->pane);
  EXPECT_FALSE(target->visible());
  EXPECT_TRUE(target->tabs.empty());
  EXPECT_EQ(source.active, two->pane);
  EXPECT_EQ(GetWindow(two->pane->chatWindow->hwnd, GW_OWNER), source.hwnd);
  EXPECT_TRUE(log.wait_for("session window: a tab moved in (main window, 3 tab(s))"));
}

}  // namespace

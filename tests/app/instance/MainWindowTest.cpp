// The least main window: its title, what it makes of a second launch's
// commands, and the end of the Windows session.
#include <gtest/gtest.h>

#include <memory>

#include "InstanceTesting.h"
#include "app/shell/EntryPipe.h"
#include "app/shell/MainWindow.h"
#include "core/base/ProcessFlags.h"
#include "support/UiWindowTest.h"

namespace {

TEST(MainWindowLeast, TitleCommandsAndSessionEnd) {
  kelvaron::LaunchOptions tray_start;
  tray_start.tray = true;
  auto owned = std::make_unique<kelvaron::MainWindow>(tray_start);
  kelvaron::MainWindow& window = *owned;
  ASSERT_TRUE(window.Open());
  EXPECT_EQ(kvtest::window_title(window.hwnd), L"澄隼 Kelvaron");
  EXPECT_FALSE(IsWindowVisible(window.hwnd));  // started into the notification area

  kelvaron::publish_main_window(&window);
  EXPECT_TRUE(kelvaron::entry_pipe_command("raise", false));
  EXPECT_TRUE(IsWindowVisible(window.hwnd));
  EXPECT_TRUE(kelvaron::entry_pipe_command("connect\t123456789\t\tlink", false));
  EXPECT_TRUE(kelvaron::entry_pipe_command("pull\t/a\tC:\\b", true));
  EXPECT_FALSE(kelvaron::entry_pipe_command("devices\tadd", true));
  EXPECT_FALSE(kelvaron::entry_pipe_command("", true));
  kelvaron::publish_main_window(nullptr);
  EXPECT_FALSE(kelvaron::entry_pipe_command("raise", true));

  ASSERT_FALSE(kelvaron::session_ending);
  EXPECT_EQ(SendMessageW(window.hwnd, WM_ENDSESSION, FALSE, 0), 0);
  EXPECT_FALSE(kelvaron::session_ending);  // the end was called off
  EXPECT_EQ(SendMessageW(window.hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_TRUE(kelvaron::session_ending);
  kelvaron::session_ending = false;
  SendMessageW(window.hwnd, WM_ENDSESSION, TRUE, 0);
  EXPECT_TRUE(kelvaron::session_ending);
  kelvaron::session_ending = false;

  // Its end ends the message loop; the quit is taken back so that it reaches
  // no later test's loop.
  owned.reset();
  MSG quit{};
  EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(quit.wParam, 0u);
}

}  // namespace

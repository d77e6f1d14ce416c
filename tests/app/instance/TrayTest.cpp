// A real tray on the run's Xvfb screen with recording callbacks. Wine has no
// clickable notification area, so the icon's callback message and
// "TaskbarCreated" are posted; the tracked menu is answered by real input
// (SendInput with or without the controller's marker, xdotool clicks) from a
// helper thread while the test's thread tracks it.
#include <gtest/gtest.h>

#include <shellapi.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/Tray.h"
#include "host/input/InputInjector.h"
#include "support/UiWindowTest.h"

namespace {

using kelvaron::Tray;

constexpr ULONG_PTR kMarker = kelvaron::kInputMarker;

// The tracked popup menu of the thread, once it is on the screen.
HWND wait_menu_window(DWORD thread) {
  for (int i = 0; i < 2000; ++i) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND hwnd, LPARAM param) -> BOOL {
          wchar_t name[16] = {};
          GetClassNameW(hwnd, name, 16);
          if (wcscmp(name, L"#32768") != 0 || !IsWindowVisible(hwnd)) return TRUE;
          *reinterpret_cast<HWND*>(param) = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found) return found;
    Sleep(10);
  }
  return nullptr;
}

// Screen centre of item `position` of the tracked menu.
POINT item_centre(HWND menu_window, int position) {
  const HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
  RECT r{};
  GetMenuItemRect(nullptr, menu, static_cast<UINT>(position), &r);  // the menu's own window: screen pixels
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

void marked_click(POINT at, ULONG_PTR extra) {
  INPUT in[3] = {};
  for (INPUT& i : in) {
    i.type = INPUT_MOUSE;
    i.mi.dwExtraInfo = extra;
  }
  in[0].mi.dx = MulDiv(at.x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
  in[0].mi.dy = MulDiv(at.y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(3, in, sizeof(INPUT));
}

void press_key(WORD vk, ULONG_PTR extra) {
  INPUT in[2] = {};
  for (INPUT& i : in) {
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    i.ki.dwExtraInfo = extra;
  }
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
}

class TrayTest : public ::testing::Test {
 protected:
  // One tray for the suite: adding and removing an icon costs seconds under Wine.
  static void SetUpTestSuite() {
    shared_ = new Tray;
    shared_->create();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(shared_->window, nullptr);
    tray.status.clear();
    tray.code.clear();
    tray.sessions.clear();
    tray.locked = false;
    tray.code_while_locked = false;
    tray.allow_remote = true;
    tray.on_open = [this] { calls.push_back("open"); };
    tray.on_quit = [this](bool remote) { calls.push_back(remote ? "quit remote" : "quit local"); };
    tray.on_allow_remote = [this](bool allow, bool remote) {
      calls.push_back(std::string("allow ") + (allow ? "on" : "off") + (remote ? " remote" : " local"));
    };
    tray.on_copy_code = [this] { calls.push_back("copy"); };
    tray.on_lock = [this] { calls.push_back("lock"); };
    tray.on_settings = [this] { calls.push_back("settings"); };
    tray.on_connect = [this] { calls.push_back("connect"); };
    tray.on_kick_all = [this](bool remote) { calls.push_back(remote ? "kick remote" : "kick local"); };
  }

  // Opens the menu by the icon's right-button message while `answer` runs on
  // a helper thread with the menu's window; returns when the menu is closed.
  void Track(const std::function<void(HWND menu)>& answer) {
    const DWORD thread = GetCurrentThreadId();
    std::atomic<bool> answered{false};
    std::thread helper([&] {
      HWND menu = wait_menu_window(thread);
      if (menu) answer(menu);
      // A menu the answer did not close would hold the test: close it unchosen.
      for (int i = 0; i < 300 && menu && IsWindowVisible(menu); ++i) Sleep(10);
      if (menu && IsWindowVisible(menu)) {
        press_key(VK_ESCAPE, 0);
        press_key(VK_ESCAPE, 0);
      }
      answered = true;
    });
    // The menu is tracked inside the dispatch of this message.
    PostMessageW(tray.window, kelvaron::kTrayCallbackMessage, 0, WM_RBUTTONUP);
    kvtest::pump_until([&] { return answered && !tray.menu_open; }, 30000);
    helper.join();
    kvtest::pump();
  }

  static Tray* shared_;
  Tray& tray = *shared_;
  std::vector<std::string> calls;
};

Tray* TrayTest::shared_ = nullptr;

// Title, status and the session count make the tip's lines.
TEST_F(TrayTest, TipHasTitleStatusAndSessionCount) {
  EXPECT_EQ(tray.tip_text(), L"澄隼 Kelvaron");
  tray.sessions = {{L"a", nullptr}, {L"b", nullptr}};
  tray.set_tip(L"正在被远程控制");
  EXPECT_EQ(tray.tip_text(), L"澄隼 Kelvaron\n正在被远程控制\n2 个会话进行中");
}

// A new notification area gets the icon again; events other than the
// clicks do nothing; a left click and the selections open the window.
TEST_F(TrayTest, TaskbarCreatedReAddsAndClicksOpen) {
  ASSERT_TRUE(tray.icon_added);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray.window;
  data.uID = kelvaron::kTrayIconId;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));  // the area lost it, as after Explorer restarted
  tray.icon_added = false;
  PostMessageW(tray.window, tray.taskbar_created, 0, 0);
  EXPECT_TRUE(kvtest::pump_until([&] { return tray.icon_added; }));

  for (LPARAM event : {0x200, 0x999, 0x7FFF, 0x402}) PostMessageW(tray.window, kelvaron::kTrayCallbackMessage, 0, event);
  for (LPARAM event : {WM_LBUTTONUP, 0x400, 0x401, 0x405}) {
    PostMessageW(tray.window, kelvaron::kTrayCallbackMessage, 0, event);
  }
  EXPECT_TRUE(kvtest::pump_until([&] { return calls.size() >= 4; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "open", "open", "open"}));
}

// The menu's order; a second right click while it is tracked opens no
// second one; "退出" tells whether the controller chose it.
TEST_F(TrayTest, QuitTellsWhetherTheControllerChoseIt) {
  std::vector<std::wstring> labels;
  for (const Tray::Item& item : tray.menu_entries()) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::wstring>{L"打开主界面", L"设置", L"", L"退出"}));

  bool second_returned = false;
  Track([&](HWND menu) {
    DWORD_PTR result = 0;
    // A nested menu would keep this call from returning until it closed.
    second_returned = SendMessageTimeoutW(tray.window, kelvaron::kTrayCallbackMessage, 0, WM_RBUTTONUP, SMTO_NORMAL,
                                          5000, &result) != 0;
    marked_click(item_centre(menu, 3), kMarker);
  });
  EXPECT_TRUE(second_returned);
  EXPECT_EQ(calls, (std::vector<std::string>{"quit remote"}));

  calls.clear();
  Track([&](HWND menu) {
    const POINT at = item_centre(menu, 3);
    kvtest::xdotool(L"mousemove " + std::to_wstring(at.x) + L" " + std::to_wstring(at.y) + L" click 1");
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"quit local"}));

  // The local person's pointer moves, then one key of the controller's.
  calls.clear();
  Track([&](HWND menu) {
    const POINT at = item_centre(menu, 3);
    kvtest::xdotool(L"mousemove " + std::to_wstring(at.x - 5) + L" " + std::to_wstring(at.y) + L" mousemove " +
                    std::to_wstring(at.x) + L" " + std::to_wstring(at.y));
    press_key(VK_RETURN, kMarker);
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"quit remote"}));
}

// While locked the menu has no "设置", and the kinds that would change or
// reveal something do nothing; the code is copied only when it may show.
TEST_F(TrayTest, LockedTrayRefusesItsGuardedKinds) {
  tray.code = L"123 456 789";
  tray.locked = true;
  std::vector<int> kinds;
  for (const Tray::Item& item : tray.menu_entries()) kinds.push_back(item.kind);
  EXPECT_EQ(kinds, (std::vector<int>{kelvaron::kTrayOpen, kelvaron::kTraySeparator, kelvaron::kTrayQuit}));
  for (int kind : {3, 4, 6, 7, 8, 9}) {
    tray.run_entry(kind, -1, false);
    tray.run_entry(kind, 0, true);
  }
  for (int kind : {-1, 0, 10, 4096}) tray.run_entry(kind, -1, false);
  EXPECT_TRUE(calls.empty());
  tray.code_while_locked = true;
  tray.run_entry(kelvaron::kTrayCopyCode, -1, false);
  tray.run_entry(kelvaron::kTrayLock, -1, false);
  tray.run_entry(kelvaron::kTrayQuit, -1, true);
  EXPECT_EQ(calls, (std::vector<std::string>{"copy", "lock", "quit remote"}));

  calls.clear();
  tray.locked = false;
  tray.code.clear();
  tray.run_entry(kelvaron::kTrayCopyCode, -1, false);  // nothing to copy
  tray.run_entry(kelvaron::kTrayAllowRemote, -1, true);
  tray.run_entry(kelvaron::kTrayConnect, -1, false);
  tray.run_entry(kelvaron::kTraySettings, -1, false);
  tray.run_entry(kelvaron::kTrayKickAll, -1, false);
  EXPECT_EQ(calls, (std::vector<std::string>{"allow off remote", "connect", "settings", "kick local"}));
}

}  // namespace

// The main window's frame: its size and class, the sidebar toggle and its
// preference, pages and titles, the start into the notification area, the
// commands of a second launch, the end of the Windows session and the
// teardown's keep-awake release.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <system_error>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main/MainWindow.h"
#include "app/main/Sidebar.h"
#include "app/run/EntryPipe.h"
#include "app/shell/Monitors.h"
#include "app/shell/Prefs.h"
#include "app/shell/Tray.h"
#include "core/api/PresenceClient.h"
#include "core/clip/Clipboard.h"
#include "core/signal/PollDelay.h"
#include "core/base/ProcessFlags.h"
#include "core/store/DeviceBook.h"
#include "core/store/DevicePrefs.h"
#include "core/store/SessionHistory.h"
#include "core/base/Text.h"
#include "host/wallpaper/WallpaperHider.h"
#include "engine/host/HostEngine.h"
#include "engine/presence/PresenceMonitor.h"
#include "host/accessories/HostAccessories.h"
#include "app/pages/HistoryList.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/MainPages.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/ToastStack.h"
#include "support/ApiServer.h"
#include "support/FakeRelay.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/QuietTaskTable.h"
#include "support/UiWindowTest.h"

namespace {

using kelvaron::MainWindow;

class MainFrame : public ::testing::Test {
 protected:
  // Opens a window with the launch options; the quit its end posts is taken
  // back at the end of the test so that no later loop sees it.
  MainWindow& open(kelvaron::LaunchOptions launch = {}) {
    kvtest::use_ui_dispatcher();
    window_ = std::make_unique<MainWindow>(std::move(launch));
    EXPECT_TRUE(window_->Open());
    kvtest::pump();
    return *window_;
  }
  void TearDown() override {
    window_.reset();
    MSG quit{};
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }
  static RECT rect(const MainWindow& w) {
    RECT r{};
    GetWindowRect(w.hwnd, &r);
    return r;
  }
  static int px(const MainWindow& w, float dip) { return static_cast<int>(std::lround(dip * w.scale)); }

  // The host stays off unless a test lets it listen.
  struct Quiet {
    Quiet() { kelvaron::pref_set_bool("host/listen", false); }
  };
  kvtest::ProfileScope profile_;
  kvtest::PrefRootScope prefs_;
  Quiet quiet_;
  kvtest::QuietTaskTable tasks_;
  std::unique_ptr<MainWindow> window_;
};

// The texts of the toasts the window shows now.
std::vector<std::wstring> toasts(MainWindow& w) {
  std::vector<std::wstring> out;
  if (w.host->toastStack) {
    for (const ui::Toast& t : w.host->toastStack->toasts) out.push_back(t.text);
  }
  return out;
}

TEST_F(MainFrame, OpensAtItsSizeAndTheToggleKeepsTheRightEdgeAndStoresThePreference) {
  MainWindow& w = open();
  wchar_t name[64] = {};
  GetClassNameW(w.hwnd, name, 64);
  EXPECT_STREQ(name, L"KelvaronMain");
  wchar_t title[64] = {};
  GetWindowTextW(w.hwnd, title, 64);
  EXPECT_STREQ(title, L"澄隼 Kelvaron");
  EXPECT_TRUE(IsWindowVisible(w.hwnd));
  const RECT before = rect(w);
  EXPECT_EQ(before.right - before.left, px(w, 784));
  EXPECT_EQ(before.bottom - before.top, px(w, 540));
  EXPECT_EQ(w.widgets().sidebarToggle->icon, kelvaron::Icon::PanelLeftClose);
  EXPECT_EQ(w.widgets().lockButton->icon, kelvaron::Icon::Lock);
  EXPECT_EQ(w.widgets().sidebarToggle->tooltip, L"收起侧栏");
  EXPECT_EQ(w.widgets().closeButton->tooltip, L"最小化到托盘");

  w.toggleSidebar();
  kvtest::pump();
  RECT after = rect(w);
  EXPECT_EQ(after.right, before.right);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(after.right - after.left, px(w, 676));
  EXPECT_TRUE(kelvaron::pref_get_bool("window/sidebar_collapsed", false));
  EXPECT_EQ(w.widgets().sidebarToggle->icon, kelvaron::Icon::PanelLeftOpen);
  EXPECT_EQ(w.widgets().sidebarToggle->tooltip, L"展开侧栏");
  EXPECT_LE(w.widgets().sidebar->bounds.Width(), kelvaron::kSidebarCollapsedWidth + 0.5f);

  // Expanding at the work area's left edge grows to the right instead of
  // leaving the work area.
  RECT work{};
  ASSERT_TRUE(kelvaron::monitor_work_area(MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTONEAREST), &work));
  SetWindowPos(w.hwnd, nullptr, work.left, work.top + 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  w.toggleSidebar();
  kvtest::pump();
  after = rect(w);
  EXPECT_EQ(after.left, work.left);
  EXPECT_EQ(after.right - after.left, px(w, 784));
  EXPECT_FALSE(kelvaron::pref_get_bool("window/sidebar_collapsed", true));

  kelvaron::pref_set_text("window/close_action", L"quit");
  w.updateCloseButtonTip();
  EXPECT_EQ(w.widgets().closeButton->tooltip, L"退出");
}

TEST_F(MainFrame, CollapsedPreferenceOpensNarrowWithLabelsAsTooltips) {
  kelvaron::pref_set_bool("window/sidebar_collapsed", true);
  MainWindow& w = open();
  EXPECT_EQ(rect(w).right - rect(w).left, px(w, 676));
  EXPECT_EQ(w.widgets().sidebarToggle->icon, kelvaron::Icon::PanelLeftOpen);
  EXPECT_FALSE(w.widgets().sidebar->title->visible);
  for (kelvaron::NavItem* item : w.widgets().sidebar->items) {
    if (item) {
      EXPECT_EQ(item->tooltip, item->label);
    }
  }
  w.toggleSidebar();
  for (kelvaron::NavItem* item : w.widgets().sidebar->items) {
    if (item) {
      EXPECT_TRUE(item->tooltip.empty());
    }
  }
}

TEST_F(MainFrame, PagesTitlesAndSidebarMarks) {
  kelvaron::LaunchOptions launch;
  launch.page = 4;
  MainWindow& w = open(launch);
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageHistory);
  EXPECT_EQ(w.widgets().titleText->text, L"连接记录");

  struct Case {
    int page;
    int index;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 5}, Case{2, 1}, Case{3, 2}, Case{4, 3}, Case{5, 0}, Case{6, 6},
                        Case{9, 0}, Case{-1, 0}}) {
    EXPECT_EQ(kelvaron::launchPageIndex(c.page), c.index) << c.page;
  }

  const wchar_t* const titles[] = {L"远程控制", L"我的设备", L"文件传输", L"连接记录", L"", L"设置", L"账号"};
  for (int i = 0; i <= 6; ++i) {
    w.showPage(i);
    EXPECT_EQ(w.widgets().contentStack->selected, i);
    EXPECT_EQ(w.widgets().titleText->text, titles[i]);
    for (int k = 0; k < kelvaron::Sidebar::kItemSlots; ++k) {
      if (kelvaron::NavItem* item = w.widgets().sidebar->items[static_cast<size_t>(k)]) {
        EXPECT_EQ(item->selected, k == i) << i;
      }
    }
    EXPECT_EQ(w.widgets().sidebar->accountCard->selected, i == 6);
  }
  w.showPage(7);
  EXPECT_EQ(w.widgets().contentStack->selected, 6);

  // A real click on the devices item shows that page and its title.
  w.showPage(0);
  kvtest::pump();
  const ui::Rect r = w.widgets().sidebar->items[1]->AbsoluteRect();
  POINT p{px(w, (r.left + r.right) / 2), px(w, (r.top + r.bottom) / 2)};
  ClientToScreen(w.hwnd, &p);
  kvtest::click(p.x, p.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return w.widgets().contentStack->selected == kelvaron::kPageDevices; }));
  EXPECT_EQ(w.widgets().titleText->text, L"我的设备");
  EXPECT_TRUE(w.widgets().sidebar->items[1]->selected);

  // Ctrl+comma opens the settings.
  ASSERT_TRUE(kvtest::x_focus(w.hwnd));
  {
    kvtest::HeldKeys ctrl(L"ctrl", {VK_CONTROL});
    ASSERT_TRUE(ctrl.ok);
    kvtest::tap(VK_OEM_COMMA);
  }
  EXPECT_TRUE(kvtest::pump_until([&] { return w.widgets().contentStack->selected == kelvaron::kPageSettings; }));
}

TEST(SidebarAlone, BadgesAccountCardAndMarks) {
  for (auto [badge, text] : {std::pair{5, L"5"}, std::pair{99, L"99"}, std::pair{100, L"99+"}, std::pair{0, L""},
                             std::pair{-3, L""}}) {
    EXPECT_EQ(kelvaron::navBadgeText(badge), text) << badge;
  }
  kelvaron::Sidebar bar;
  int told = -1;
  bar.onSelect = [&](int item) { told = item; };
  bar.select(6);
  for (kelvaron::NavItem* item : bar.items) {
    if (item) {
      EXPECT_FALSE(item->selected);
    }
  }
  EXPECT_TRUE(bar.accountCard->selected);
  bar.select(4);
  EXPECT_FALSE(bar.accountCard->selected);
  EXPECT_EQ(told, -1);  // select never tells
  bar.accountCard->onClick();
  EXPECT_EQ(told, 6);
  EXPECT_TRUE(bar.accountCard->selected);

  kelvaron::AccountCardText card;
  card.name = L"Ann";
  card.email = L"ann@example.com";
  card.status = L"已登录\n2 台设备";
  bar.setAccount(card);
  EXPECT_EQ(bar.accountCard->tooltip, L"Ann\nann@example.com\n已登录，2 台设备");
  EXPECT_TRUE(bar.accountStatus->visible);
  card.status.clear();
  bar.setAccount(card);
  EXPECT_FALSE(bar.accountStatus->visible);
}

TEST_F(MainFrame, TrayStartStaysHiddenUntilAToast) {
  kelvaron::LaunchOptions launch;
  launch.tray = true;
  MainWindow& w = open(launch);
  EXPECT_FALSE(IsWindowVisible(w.hwnd));
  w.toast(2, L"你好", false);
  EXPECT_TRUE(IsWindowVisible(w.hwnd));
  w.appLock().set_locked_for_tests(true);
  ShowWindow(w.hwnd, SW_HIDE);
  w.toast(2, L"locked", false);
  EXPECT_FALSE(IsWindowVisible(w.hwnd));  // dropped while locked
  w.toast(2, L"forced", true);
  EXPECT_TRUE(IsWindowVisible(w.hwnd));
}

TEST_F(MainFrame, SecondLaunchCommandsSessionEndAndTeardown) {
  kelvaron::LaunchOptions launch;
  launch.tray = true;
  MainWindow& w = open(launch);
  kelvaron::publish_main_window(&w);
  {
    kvtest::LogCapture log;
    EXPECT_TRUE(kelvaron::entry_pipe_command("", true));  // the empty line raises
    EXPECT_TRUE(IsWindowVisible(w.hwnd));
    ShowWindow(w.hwnd, SW_HIDE);
    // A lower-integrity client only raises the window, whatever it asks.
    EXPECT_TRUE(kelvaron::entry_pipe_command("app\ttray:quit", false));
    EXPECT_TRUE(IsWindowVisible(w.hwnd));
    EXPECT_EQ(log.count("single-instance pipe: refusing 'app' from a lower-integrity client"), 1u);
    EXPECT_FALSE(w.quitting());
    EXPECT_TRUE(kelvaron::entry_pipe_command("raise", false));
    EXPECT_EQ(log.count("refusing"), 1u);  // one field: nothing refused

    // "Connect" is no verb: the window comes forward and nothing else happens.
    ShowWindow(w.hwnd, SW_HIDE);
    EXPECT_TRUE(kelvaron::entry_pipe_command("Connect\t123456789", true));
    EXPECT_TRUE(IsWindowVisible(w.hwnd));
    EXPECT_EQ(log.count("from a second launch"), 0u);

    w.hostSide().setRemoteControlFlag(true);
    EXPECT_TRUE(kelvaron::entry_pipe_command("app\tstate\textra\tmore\tignored", true));
    EXPECT_EQ(log.count("app state: visible=1 theme=dark appearance=dark close=tray listen=1"), 1u);
    // An unknown word is logged up to its first ':' only.
    EXPECT_TRUE(kelvaron::entry_pipe_command("app\tfoo:secret", true));
    EXPECT_EQ(log.count("app command 'foo' is not one we know"), 1u);
    EXPECT_TRUE(kelvaron::entry_pipe_command("app\tUnlock:hunter2", true));
    EXPECT_EQ(log.count("app command 'Unlock' is not one we know"), 1u);
    // Before the tray exists its words are unknown too.
    EXPECT_TRUE(kelvaron::entry_pipe_command("app\ttray-menu", true));
    EXPECT_EQ(log.count("tray menu: open | settings | - | quit"), 1u);
    {
      MainWindow unopened{kelvaron::LaunchOptions{}};
      unopened.appCommand(L"tray-menu");
      unopened.appCommand(L"tray:quit");
    }
    EXPECT_EQ(log.count("app command 'tray-menu' is not one we know"), 1u);
    EXPECT_EQ(log.count("app command 'tray' is not one we know"), 1u);
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos);

    // Another process's bytes: invalid UTF-8, NULs, a thousand tabs, 64 KiB.
    const std::string hostile[] = {std::string("app\t\xff\xfe\xc3:x", 9), std::string("app\t\0st\0ate", 12),
                                   "app" + std::string(1000, '\t') + "state", "app\t" + std::string(65536, 'a'),
                                   "app\ttray:" + std::string(30, '9')};
    for (const std::string& line : hostile) EXPECT_TRUE(kelvaron::entry_pipe_command(line, true));
    EXPECT_LE(log.count("is not one we know"), 9u);
  }
  kelvaron::PipeCommand split = kelvaron::splitPipeCommand("a\t\tc\td\te");
  EXPECT_EQ(split.verb, L"a");
  EXPECT_EQ(split.arg1, L"");
  EXPECT_EQ(split.arg2, L"c");
  EXPECT_EQ(split.arg3, L"d");
  EXPECT_EQ(split.fields, 5u);
  kelvaron::publish_main_window(nullptr);
  EXPECT_FALSE(kelvaron::entry_pipe_command("raise", true));

  EXPECT_EQ(SendMessageW(w.hwnd, WM_ENDSESSION, FALSE, 0), 0);
  EXPECT_FALSE(kelvaron::session_ending);
  EXPECT_FALSE(w.quitting());
  EXPECT_EQ(SendMessageW(w.hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_TRUE(kelvaron::session_ending);
  // Windows ends the session while a modal question is open: its loop ends
  // unanswered, the window quits and stores its corner.
  kelvaron::session_ending = false;
  kelvaron::pref_set_text("window/position", L"");
  PostMessageW(w.hwnd, WM_ENDSESSION, TRUE, 0);
  kelvaron::DialogSpec question;
  question.title = L"继续？";
  question.message = L"m";
  question.owner = w.hwnd;
  EXPECT_FALSE(kelvaron::runDialog(question));
  EXPECT_TRUE(kelvaron::session_ending);
  EXPECT_TRUE(w.quitting());
  kelvaron::session_ending = false;
  MSG quit{};
  EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  std::wstring corner;
  EXPECT_TRUE(kelvaron::pref_get("window/position", &corner) && corner.find(L',') != std::wstring::npos);
  EXPECT_FALSE(w.onPipeCommand("app\tstate", true));  // quitting: not looked at

  // Nothing keeps a stopped host's computer awake: the teardown has nothing
  // to release.
  kvtest::LogCapture log;
  window_.reset();
  EXPECT_EQ(log.count("keep awake:"), 0u);
}

// The host listens for real on its default ports and registers with a relay
// fixture; a relay that cannot be reached shows on the banner and the status line.
TEST_F(MainFrame, AListeningHostFollowsItsRelay) {
  auto relay = std::make_unique<kvtest::FakeRelay>();
  ASSERT_TRUE(relay->ok());
  kvtest::ApiServer api;
  kvtest::EnvOverride api_env(L"KELVARON_API", kelvaron::utf8_to_wide(api.base()));
  kvtest::EnvOverride lan(L"KELVARON_LAN_SILENT", L"1");
  ASSERT_TRUE(kvtest::write_file(
      profile_ / L"settings.json",
      nlohmann::json{{"relay_server", relay->text()}, {"relay", 1}, {"hide_wallpaper", 0}}.dump()));
  kelvaron::pref_set_bool("host/listen", true);
  MainWindow& w = open();
  EXPECT_TRUE(w.hostSide().remoteControlOn());
  ASSERT_TRUE(kvtest::pump_until([&] { return w.widgets().remotePage->hostText == L"已就绪"; }, 30000))
      << kelvaron::wide_to_utf8(w.widgets().remotePage->hostText);
  EXPECT_EQ(w.widgets().remotePage->hostTone, 0);
  EXPECT_EQ(w.hostSide().relayStatusBanner().headline, L"已连接服务器");
  EXPECT_FALSE(w.hostSide().deviceCode().empty());


  // A relay that is gone: the banner says so and, while listening, the
  // status line too.
  const std::string gone = "127.0.0.1:" + std::to_string(kvtest::closed_port());
  window_.reset();
  ASSERT_TRUE(kvtest::write_file(profile_ / L"settings.json",
                                 nlohmann::json{{"relay_server", gone}, {"relay", 1}, {"hide_wallpaper", 0}}.dump()));
  MainWindow& again = open();
  ASSERT_TRUE(kvtest::pump_until([&] { return again.hostSide().relayStatusBanner().headline == L"无法连接服务器\n暂不可连接"; }, 30000))
      << kelvaron::wide_to_utf8(again.hostSide().relayStatusBanner().headline);
  EXPECT_EQ(again.hostSide().relayStatusBanner().tone, 2);
  EXPECT_EQ(again.widgets().remotePage->hostText, L"无法连接服务器，暂不可连接");
  EXPECT_EQ(again.widgets().remotePage->hostTone, 2);
}

TEST_F(MainFrame, AColourSchemeChangeFollowsOnlyTheSystemAppearance) {
  MainWindow& w = open();
  ASSERT_EQ(kelvaron::light_theme, 0);
  auto change = [&](const wchar_t* text) {
    SendMessageW(w.hwnd, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(text));
  };
  // Wine has no AppsUseLightTheme value, which reads as light.
  kelvaron::pref_set_text("appearance/mode", L"dark");
  change(L"ImmersiveColorSet");
  EXPECT_EQ(kelvaron::light_theme, 0);
  kelvaron::pref_set_text("appearance/mode", L"system");
  change(L"Policy");
  EXPECT_EQ(kelvaron::light_theme, 0);
  kvtest::LogCapture log;
  change(L"ImmersiveColorSet");
  EXPECT_EQ(kelvaron::light_theme, 1);
  EXPECT_EQ(log.count("appearance: now light (setting: system)"), 1u);
  w.applyTheme(false);
  EXPECT_EQ(kelvaron::light_theme, 0);
}

TEST_F(MainFrame, AWallpaperWorkerThatCannotStartLeavesTheWindowWithoutHiding) {
  kvtest::LogCapture log;
  kelvaron::set_wallpaper_start_for_tests([]() -> std::unique_ptr<kelvaron::WallpaperHider> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  MainWindow& w = open();
  kelvaron::set_wallpaper_start_for_tests({});
  EXPECT_EQ(w.wallpaper(), nullptr);
  EXPECT_TRUE(IsWindowVisible(w.hwnd));
  EXPECT_EQ(log.count("wallpaper worker could not start"), 1u);
}

TEST(HostStatusTexts, HostStateRelayStateAndListenPreference) {
  struct Case {
    int host;
    int relay;
    bool listen;
    int tone;
    const wchar_t* text;
  };
  for (const Case& c : {Case{1, 1, true, 0, L"正在连接服务器…"}, Case{1, 2, true, 0, L"已就绪"},
                        Case{1, 3, true, 2, L"无法连接服务器，暂不可连接"}, Case{1, 200, true, 2, L"未配置服务器，暂不可连接"},
                        Case{2, 2, true, 2, L"收到连接请求"}, Case{3, 3, true, 4, L"正在被控制"},
                        Case{0, 2, true, 2, L"远程控制未启动"}, Case{0, 2, false, 1, L"远程控制已关闭"},
                        Case{-5, 2, false, 1, L"远程控制已关闭"}}) {
    const kelvaron::HostStatusLine line = kelvaron::hostStatus(c.host, static_cast<uint8_t>(c.relay), c.listen);
    EXPECT_EQ(line.tone, c.tone) << c.host << "/" << c.relay;
    EXPECT_EQ(line.text, c.text) << c.host << "/" << c.relay;
  }
  EXPECT_EQ(kelvaron::relayBanner(3).headline, L"无法连接服务器\n暂不可连接");
  EXPECT_EQ(kelvaron::relayBanner(3).tone, 2);
  EXPECT_EQ(kelvaron::relayBanner(1).headline, L"正在连接服务器…");
  EXPECT_TRUE(kelvaron::relayBanner(200).headline.empty());
  EXPECT_EQ(kelvaron::relayBanner(200).tone, 1);
  EXPECT_EQ(kelvaron::trayStatus(3, true), L"正在被远程控制");
  EXPECT_EQ(kelvaron::trayStatus(0, false), L"远程控制已关闭");
  EXPECT_TRUE(kelvaron::trayStatus(1, true).empty());
}

TEST_F(MainFrame, HostWiredButNotListeningAndItsSignalsReachTheInterface) {
  MainWindow& w = open();
  ASSERT_NE(w.hostSide().engine(), nullptr);
  ASSERT_NE(w.hostSide().accessories(), nullptr);
  EXPECT_FALSE(w.hostSide().remoteControlOn());
  EXPECT_EQ(w.hostSide().engine()->state(), 0);
  EXPECT_EQ(w.widgets().remotePage->hostTone, 1);
  EXPECT_EQ(w.widgets().remotePage->hostText, L"远程控制已关闭");
  EXPECT_TRUE(w.widgets().remotePage->hostFailed);
  // The identity goes to the page and becomes the own code.
  w.hostSide().engine()->identity_changed.notify(L"123 456 789", L" pass\t", 19000);
  EXPECT_EQ(w.hostSide().deviceCode(), L"123456789");
  EXPECT_EQ(w.hostSide().deviceCodeText(), L"123 456 789");
  EXPECT_EQ(w.widgets().remotePage->ownCode, L"123456789");
  EXPECT_EQ(w.widgets().remotePage->password, L"pass");
  w.hostSide().engine()->identity_changed.notify(L"  ", L"", 19000);
  EXPECT_TRUE(w.hostSide().deviceCode().empty());
  EXPECT_TRUE(w.hostSide().deviceCodeText().empty());

  // While stopped a relay change touches only the banner.
  w.hostSide().engine()->relay_state.notify(3);
  EXPECT_EQ(w.hostSide().relayStatusBanner().headline, L"无法连接服务器\n暂不可连接");
  EXPECT_EQ(w.widgets().remotePage->hostText, L"远程控制已关闭");

  kvtest::LogCapture log;
  w.hostSide().engine()->port_pending.notify(19555);
  w.hostSide().engine()->session_summary.notify(L"", 65000, 2048);
  const std::vector<std::wstring> shown = toasts(w);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], L"新端口 19555 将在本次会话结束后生效");
  EXPECT_EQ(shown[1].rfind(L"与 未知设备 的会话已结束 · ", 0), 0u) << shown[1];
  // A mute answer goes out only while serving.
  w.hostSide().accessories()->muteState.notify(true, false);
  EXPECT_EQ(log.count("host mute: answered"), 0u);
  // A failed transfer is a warning; a finished one is the transfer window's
  // to show, outside the service's agent.
  w.hostSide().engine()->transfer_status.notify(L"传输失败", 3);
  w.hostSide().engine()->transfer_status.notify(L"传输完成", 2);
  EXPECT_EQ(toasts(w).back(), L"传输失败");
  EXPECT_EQ(toasts(w).size(), 3u);
  w.hostSide().engine()->view_only_changed.notify(true);
  EXPECT_TRUE(w.hostSide().firstControllerViewOnly());
  {
    kvtest::EnvOverride no_lock(L"KELVARON_NO_LOCK", L"1");
    w.hostSide().engine()->lock_now.notify();
    EXPECT_EQ(log.count("workstation lock requested (KELVARON_NO_LOCK: not locking)"), 1u);
  }

  window_.reset();
  EXPECT_EQ(log.count("keep awake:"), 0u);  // a stopped host held nothing
}

// The stored corner comes back inside the work area; one whose title bar
// would be off every monitor, or a text without a comma, leaves the window
// where it is. Closing stores it again.
TEST_F(MainFrame, SavedPositionIsRestoredInsideTheWorkAreaAndStoredOnClose) {
  kelvaron::pref_set_text("window/position", L"300,200");
  MainWindow& w = open();
  EXPECT_EQ(rect(w).left, 300);
  EXPECT_EQ(rect(w).top, 200);
  RECT work{};
  ASSERT_TRUE(kelvaron::monitor_work_area(MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTONEAREST), &work));
  const int width = rect(w).right - rect(w).left;
  const int height = rect(w).bottom - rect(w).top;
  struct Case {
    std::wstring text;
    bool moved;
    LONG left;
    LONG top;
  };
  const std::wstring nearCorner = std::to_wstring(work.right - 60) + L"," + std::to_wstring(work.bottom - 30);
  for (const Case& c : {Case{nearCorner, true, work.right - width, work.bottom - height},
                        Case{L"-30,-15", true, work.left, work.top}, Case{L"-50,-15", false, 300, 200}, Case{L"-30000,5", false, 300, 200},
                        Case{L"120", false, 300, 200}, Case{L"", false, 300, 200}, Case{L"x,y", true, 0, 0}}) {
    SetWindowPos(w.hwnd, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    kelvaron::pref_set_text("window/position", c.text);
    EXPECT_EQ(w.restoreWindowPosition(), c.moved) << kelvaron::wide_to_utf8(c.text);
    EXPECT_EQ(rect(w).left, c.left) << kelvaron::wide_to_utf8(c.text);
    EXPECT_EQ(rect(w).top, c.top) << kelvaron::wide_to_utf8(c.text);
  }

  // Closing with the default action hides to the tray and stores the corner;
  // the hint is noted the first time only.
  SetWindowPos(w.hwnd, nullptr, 410, 220, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_TRUE(w.tray() && w.tray()->icon_added);
  kvtest::LogCapture log;
  SendMessageW(w.hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(w.hwnd));
  std::wstring stored;
  ASSERT_TRUE(kelvaron::pref_get("window/position", &stored));
  EXPECT_EQ(stored, L"410,220");
  w.BringToFront();
  SendMessageW(w.hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(log.count("main window: closed to the tray"), 2u);
  EXPECT_EQ(log.count("main window: tray hint skipped (no system balloon)"), 1u);
  EXPECT_FALSE(w.quitting());

  // Minimised, nothing is stored.
  w.BringToFront();
  ShowWindow(w.hwnd, SW_MINIMIZE);
  kelvaron::pref_set_text("window/position", L"1,2");
  w.saveWindowPosition();
  ASSERT_TRUE(kelvaron::pref_get("window/position", &stored));
  EXPECT_EQ(stored, L"1,2");

  // With the action "quit" and nobody connected, closing quits at once.
  ShowWindow(w.hwnd, SW_RESTORE);
  kelvaron::pref_set_text("window/close_action", L"quit");
  SendMessageW(w.hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(log.count("main window: closed, quitting (close action = quit)"), 1u);
  EXPECT_TRUE(w.quitting());
  EXPECT_TRUE(kelvaron::app_quitting);
  kelvaron::app_quitting = false;
  MSG quit{};
  EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  ASSERT_TRUE(kelvaron::pref_get("window/position", &stored));
  EXPECT_NE(stored, L"1,2");
}

TEST(QuitWarning, NamesWhoIsDisconnected) {
  struct Case {
    int people;
    int live;
    bool locked;
    const wchar_t* name;
    const wchar_t* text;
  };
  for (const Case& c : {Case{1, 0, false, L"Ann", L"Ann 正在控制本机，退出后将断开"},
                        Case{1, 0, true, L"Ann", L"对方正在控制本机，退出后将断开"},
                        Case{1, 0, false, L"", L"对方正在控制本机，退出后将断开"},
                        Case{2, 3, false, L"Ann", L"2 人正在控制本机，另有 3 个会话进行中，退出后全部断开"},
                        Case{2, 0, false, L"Ann", L"2 人正在控制本机，退出后全部断开"},
                        Case{1, 2, false, L"Ann", L"对方正在控制本机，另有 2 个会话进行中，退出后全部断开"},
                        Case{0, 1, false, L"", L"1 个会话进行中，退出后将断开"}, Case{0, 0, false, L"Ann", L""}}) {
    EXPECT_EQ(kelvaron::quitWarningText(c.people, c.live, c.locked, c.name), c.text) << c.people << "/" << c.live;
  }
  const kelvaron::DialogSpec spec = kelvaron::quitPromptSpec(L"w", nullptr, false, true);
  EXPECT_EQ(spec.title, L"退出澄隼？");
  EXPECT_TRUE(spec.danger && spec.focusCancel && spec.localOnly);
  EXPECT_EQ(spec.hint, L"需由本机用户操作");
  EXPECT_TRUE(kelvaron::quitPromptSpec(L"w", nullptr, true, true).hint.empty());
}

// The tray's menu read and pressed through "app" words, and its handlers.
TEST_F(MainFrame, TrayMenuWordsAndHandlers) {
  kelvaron::LaunchOptions launch;
  launch.tray = true;
  MainWindow& w = open(launch);
  ASSERT_NE(w.tray(), nullptr);
  EXPECT_EQ(w.tray()->status, L"远程控制已关闭");
  EXPECT_FALSE(w.tray()->allow_remote);
  kvtest::LogCapture log;
  w.appCommand(L"tray-menu");
  EXPECT_EQ(log.count("tray menu: open | settings | - | quit"), 1u);
  w.appCommand(L"tray:open");
  EXPECT_EQ(log.count("tray menu: invoking open"), 1u);
  EXPECT_TRUE(IsWindowVisible(w.hwnd));

  w.tray()->locked = true;
  w.appCommand(L"tray-menu");
  EXPECT_EQ(log.count("tray menu: open | - | quit"), 1u);
  w.appCommand(L"tray:settings");
  w.appCommand(L"tray:lock:remote");
  EXPECT_EQ(log.count("tray menu: settings is not in the menu now, ignored"), 1u);
  EXPECT_EQ(log.count("tray menu: lock is not in the menu now, ignored"), 1u);
  w.appCommand(L"tray:bogus");
  EXPECT_EQ(log.count("app command 'tray' is not one we know"), 1u);
  w.tray()->locked = false;
  w.appCommand(L"tray:settings:7");
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageSettings);
  // The connect item shows the remote page ready for a code.
  w.tray()->on_connect();
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageRemote);
  EXPECT_EQ(w.host->focus, static_cast<ui::Widget*>(w.widgets().remotePage->codeField->textBox));

  // Copying the own code, forced through a lock.
  w.hostSide().engine()->identity_changed.notify(L"123 456 789", L"pw", 19000);
  EXPECT_EQ(w.tray()->code, L"123 456 789");
  w.tray()->run_entry(kelvaron::kTrayCopyCode, -1, false);
  std::string copied;
  ASSERT_TRUE(kelvaron::clipboard_get_text(&copied));
  EXPECT_EQ(copied, "123456789");
  EXPECT_EQ(toasts(w).back(), L"已复制设备代码");

  // Turning remote control off from the tray.
  w.hostSide().setRemoteControlFlag(true);
  w.tray()->allow_remote = true;
  w.tray()->run_entry(kelvaron::kTrayAllowRemote, -1, false);
  EXPECT_FALSE(w.hostSide().remoteControlOn());
  EXPECT_FALSE(w.tray()->allow_remote);
  EXPECT_FALSE(kelvaron::pref_get_bool("host/listen", true));
  EXPECT_EQ(w.widgets().remotePage->hostText, L"远程控制已关闭");
  EXPECT_EQ(log.count("host: remote control turned off by the user"), 1u);
  EXPECT_EQ(toasts(w).back(), L"已关闭远程控制");

  // A thirty-digit item number reads no further than its limit; nobody is
  // connected, so quitting needs no question.
  w.appCommand(L"tray:quit:" + std::wstring(30, L'9'));
  EXPECT_EQ(log.count("tray menu: invoking quit:"), 1u);
  EXPECT_TRUE(w.quitting());
  kelvaron::app_quitting = false;
}

// The devices of the book, the history and the online reminders are watched;
// the devices item counts those the server reports online. A window started
// hidden in the tray asks only once it is shown.
TEST_F(MainFrame, PresenceCountsTheWatchedDevicesOnline) {
  // The window asks again a second after each answer rather than 30; a query
  // the loaded machine lets run to its give-up is asked again after that.
  kelvaron::set_poll_delay_for_tests(
      [](uint32_t ms) { return ms == kelvaron::kPresenceIntervalMs ? 1000u : ms; });
  struct PollDelayReset {
    ~PollDelayReset() { kelvaron::set_poll_delay_for_tests(nullptr); }
  } poll_delay_reset;
  constexpr int kAskedAgainMs = static_cast<int>(kelvaron::kPresenceGiveUpMs) + 30000;
  kvtest::ApiServer api{nlohmann::json{{"online", {"123456789", "100000003", "100000055"}}}};
  kvtest::EnvOverride api_env(L"KELVARON_API", kelvaron::utf8_to_wide(api.base()));
  ASSERT_EQ(kelvaron::DeviceBook::instance().add("123 456 789", "Desk"), kelvaron::DeviceBook::AddResult::Added);
  kelvaron::HistoryItem record;
  record.target = "100-000-003";
  kelvaron::SessionHistory::instance().add(record);
  record.target = "10.0.0.7:19000";  // an address names no device
  kelvaron::SessionHistory::instance().add(record);
  ASSERT_TRUE(kelvaron::DevicePrefs::instance().set_bool("100000055", "notify", 1));
  kelvaron::LaunchOptions launch;
  launch.tray = true;
  MainWindow& w = open(launch);
  kelvaron::NavItem* devices = w.widgets().sidebar->items[kelvaron::Sidebar::Devices];
  // A reminder keeps the hidden window asking.
  ASSERT_TRUE(kvtest::pump_until([&] { return devices->badge == 3; }, kAskedAgainMs)) << devices->badge;
  const std::vector<nlohmann::json> asked = api.requests("/api/v1/devices/presence");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(nlohmann::json::parse(asked.back()["body"].get<std::string>())["codes"],
            nlohmann::json({"100000003", "100000055", "123456789"}));
  w.applyPresence({}, false);
  EXPECT_EQ(devices->badge, 0);

  // Without reminders the hidden window stops asking; showing it asks again.
  // The shown window keeps asking: its answer is back before it is hidden.
  ASSERT_TRUE(kelvaron::DevicePrefs::instance().set_bool("100000055", "notify", 0));
  w.BringToFront();
  ASSERT_TRUE(kvtest::pump_until([&] { return devices->badge == 3; }, kAskedAgainMs)) << devices->badge;
  ShowWindow(w.hwnd, SW_HIDE);
  kvtest::pump();
  const size_t before = api.requests("/api/v1/devices/presence").size();
  w.applyPresence({}, false);
  w.BringToFront();
  ASSERT_TRUE(kvtest::pump_until(
      [&] { return api.requests("/api/v1/devices/presence").size() > before && devices->badge == 3; }, kAskedAgainMs))
      << devices->badge;
}

// While the app is locked a connect line waits for the unlock, the lock's and
// the tray's own words pass, and everything else is dropped with a log line
// that carries no password.
TEST_F(MainFrame, WhileLockedOnlyLockAndTrayWordsPassAndAConnectIsHeld) {
  MainWindow& w = open();
  kvtest::LogCapture log;
  w.pullFiles(L"C:\\data\\a.txt", L"");
  EXPECT_EQ(toasts(w).back(), L"没有进行中的会话，无法传输文件");
  EXPECT_TRUE(w.onPipeCommand("pull\t\tD:\\in", true));
  EXPECT_EQ(toasts(w).size(), 1u);  // no path: nothing

  w.appLock().set_locked_for_tests(true);
  ShowWindow(w.hwnd, SW_HIDE);
  EXPECT_TRUE(w.onPipeCommand("connect\t123456789\tsecret1", true));
  EXPECT_TRUE(IsWindowVisible(w.hwnd));
  EXPECT_EQ(w.appLock().heldLine(), "connect\t123456789\tsecret1");
  EXPECT_TRUE(w.onPipeCommand("connect\t987654321\tsecret2\tview", true));
  EXPECT_EQ(w.appLock().heldLine(), "connect\t987654321\tsecret2\tview");
  EXPECT_EQ(log.count("app lock: a connect request is held until the app is unlocked"), 2u);

  struct Case {
    const char* line;
    const char* logged;
  };
  for (const Case& c : {Case{"app\tstate", "app state: visible=1"},
                        Case{"app\ttray-menu", "tray menu: open | settings | - | quit"},
                        Case{"app\tunlock:secret3", "app lock: wrong password (1 in a row, next try in 0 s)"},
                        Case{"app\tlock-set:secret4", "app lock: 'app' ignored while locked (lock-set)"},
                        Case{"pull\tC:\\secret5\tD:\\in", "app lock: 'pull' ignored while locked (-)"},
                        Case{"send\tC:\\secret6", "app lock: 'send' ignored while locked (-)"},
                        Case{"devices\tsearch:secret7", "app lock: 'devices' ignored while locked (search)"},
                        Case{"Connect\tx", "app lock: 'Connect' ignored while locked (x)"}}) {
    EXPECT_TRUE(w.onPipeCommand(c.line, true));
    EXPECT_EQ(log.count(c.logged), 1u) << c.line << "\n" << log.text();
  }
  EXPECT_EQ(toasts(w).size(), 1u);  // the locked pull toasted nothing
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
}

// Pumps the window's loop until the controller has received a Control
// message of `kind` (from its event index `from`); its value, or -1.
int64_t pump_for_control(kvtest::Controller& c, uint32_t kind, size_t from) {
  int64_t value = -1;
  kvtest::pump_until(
      [&] {
        const std::vector<nlohmann::json> events = c.process.events();
        for (size_t i = from; i < events.size(); ++i) {
          const nlohmann::json& e = events[i];
          if (e.value("event", std::string()) == "message" && e.value("type", 0u) == 6 &&
              e.value("kind", int64_t{-1}) == static_cast<int64_t>(kind)) {
            value = e.value("value", int64_t{-1});
            return true;
          }
        }
        return false;
      },
      kvtest::kSlowMs);
  return value;
}

// A controller served while the history page is shown is listed there as
// soon as its session ends.
TEST_F(MainFrame, TheShownHistoryPageListsAServedSessionThatEnds) {
  kvtest::ApiServer api;
  kvtest::EnvOverride api_env(L"KELVARON_API", kelvaron::utf8_to_wide(api.base()));
  kvtest::EnvOverride lan(L"KELVARON_LAN_SILENT", L"1");
  ASSERT_TRUE(kvtest::write_file(profile_ / L"settings.json", nlohmann::json{{"relay", 0}, {"hide_wallpaper", 0}}.dump()));
  kelvaron::pref_set_bool("host/listen", true);
  MainWindow& w = open();
  ASSERT_TRUE(kvtest::pump_until([&] { return w.hostSide().engine()->state() == 1; }, kvtest::kSlowMs));
  kelvaron::Connection allow = w.hostSide().engine()->auth_requested.connect(
      [&](kelvaron::AuthRequest r) { w.hostSide().engine()->answer_auth(true, r.fingerprint, 0x7F); });
  w.showPage(3);
  kelvaron::HistoryPage& page = *w.widgets().historyPage;
  const size_t before = page.list->rows.size();
  {
    kvtest::Controller controller;
    ASSERT_TRUE(controller.connect(w.hostSide().engine()->listening_port()));
    ASSERT_TRUE(controller.hello());
    ASSERT_TRUE(kvtest::pump_until([&] { return w.hostSide().engine()->state() == 3; }, kvtest::kSlowMs));
    controller.process.send({{"cmd", "exit"}});
  }
  ASSERT_TRUE(kvtest::pump_until([&] { return w.hostSide().engine()->state() == 1; }, kvtest::kSlowMs));
  EXPECT_TRUE(kvtest::pump_until([&] { return page.list->rows.size() == before + 1; }, 5000))
      << page.list->rows.size() << " rows";
}

// A real controller served by the window's host: mute answers, a port
// change that waits for the session's end, the end's toast, and a teardown
// while serving.
TEST_F(MainFrame, ServingAControllerAnswersMuteMovesPortAfterTheSessionAndTearsDown) {
  kvtest::ApiServer api;
  kvtest::EnvOverride api_env(L"KELVARON_API", kelvaron::utf8_to_wide(api.base()));
  kvtest::EnvOverride lan(L"KELVARON_LAN_SILENT", L"1");
  const nlohmann::json base = {{"relay", 0}, {"hide_wallpaper", 0}};
  ASSERT_TRUE(kvtest::write_file(profile_ / L"settings.json", base.dump()));
  kelvaron::pref_set_bool("host/listen", true);
  MainWindow& w = open();
  ASSERT_TRUE(kvtest::pump_until([&] { return w.hostSide().engine()->state() == 1; }, kvtest::kSlowMs));
  // What the person at this computer would answer.
  kelvaron::Connection allow = w.hostSide().engine()->auth_requested.connect(
      [&](kelvaron::AuthRequest r) { w.hostSide().engine()->answer_auth(true, r.fingerprint, 0x7F); });
  bool muteOk = false;
  kelvaron::Connection mute = w.hostSide().accessories()->muteState.connect([&](bool, bool ok) { muteOk = ok; });
  auto serve = [&](kvtest::Controller& c, uint16_t port) {
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(kvtest::pump_until([&] { return w.hostSide().engine()->state() == 3; }, kvtest::kSlowMs));
    ASSERT_TRUE(kvtest::pump_until([&] { return w.widgets().remotePage->hostText == L"正在被 controller 控制  ·  127.0.0.1"; }));
  };
  const uint16_t first = w.hostSide().engine()->listening_port();
  auto controller = std::make_unique<kvtest::Controller>();
  ASSERT_NO_FATAL_FAILURE(serve(*controller, first));
  EXPECT_EQ(w.widgets().remotePage->hostTone, 4);
  EXPECT_EQ(w.tray()->status, L"正在被远程控制");

  // Muting for real fails here (no playback device) and is answered 3; the
  // switch's other outcomes are answered 1 (muted) and 0 (sound back on).
  kvtest::LogCapture log;
  size_t from = controller->process.event_count();
  controller->control(45, 1);
  EXPECT_EQ(pump_for_control(*controller, 46, from), 3);
  EXPECT_FALSE(muteOk);
  from = controller->process.event_count();
  w.hostSide().accessories()->muteState.notify(true, true);
  EXPECT_EQ(pump_for_control(*controller, 46, from), 1);
  from = controller->process.event_count();
  w.hostSide().accessories()->muteState.notify(false, true);
  EXPECT_EQ(pump_for_control(*controller, 46, from), 0);
  for (const char* line : {"host mute: answered 3", "host mute: answered 1", "host mute: answered 0"}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  // Closing with the action "quit" while served asks first, once.
  kelvaron::pref_set_text("window/close_action", L"quit");
  SendMessageW(w.hwnd, WM_CLOSE, 0, 0);
  ASSERT_NE(w.quitPrompt(), nullptr);
  EXPECT_EQ(w.quitPrompt()->spec.message, L"controller 正在控制本机，退出后将断开");
  EXPECT_EQ(w.quitPrompt()->spec.hint, L"需由本机用户操作");
  kelvaron::DialogWindow* prompt = w.quitPrompt();
  SendMessageW(w.hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(w.quitPrompt(), prompt);
  EXPECT_EQ(log.count("main window: close asks before quitting (live sessions)"), 1u);
  EXPECT_FALSE(w.quitting());
  prompt->close();
  ASSERT_TRUE(kvtest::pump_until([&] { return w.quitPrompt() == nullptr; }));
  // A relay change while serving leaves the status line alone.
  w.hostSide().engine()->relay_state.notify(3);
  EXPECT_EQ(w.widgets().remotePage->hostText, L"正在被 controller 控制  ·  127.0.0.1");

  // A new port waits for the session's end.
  const uint16_t second = kvtest::free_port();
  nlohmann::json moved = base;
  moved["port"] = second;
  ASSERT_TRUE(kvtest::write_file(profile_ / L"settings.json", moved.dump()));
  w.hostSide().engine()->reload_settings();
  const std::wstring pending = L"新端口 " + std::to_wstring(second) + L" 将在本次会话结束后生效";
  ASSERT_TRUE(kvtest::pump_until([&] { return !toasts(w).empty() && toasts(w).back() == pending; }));
  EXPECT_EQ(w.hostSide().engine()->listening_port(), first);
  controller->process.send({{"cmd", "exit"}});
  ASSERT_TRUE(kvtest::pump_until(
      [&] { return w.hostSide().engine()->state() == 1 && w.hostSide().engine()->listening_port() == second; }, kvtest::kSlowMs));
  ASSERT_TRUE(kvtest::pump_until([&] {
    return !toasts(w).empty() && toasts(w).back().rfind(L"与 controller 的会话已结束 · ", 0) == 0;
  })) << kelvaron::wide_to_utf8(toasts(w).back());
  controller.reset();

  // Served again on the new port, then the window goes.
  kvtest::Controller again;
  ASSERT_NO_FATAL_FAILURE(serve(again, second));
  allow.disconnect();
  mute.disconnect();
  kvtest::LogCapture teardown;
  window_.reset();
  EXPECT_EQ(teardown.count("keep awake: system=0 display=0"), 1u);
  EXPECT_TRUE(again.closed(kvtest::kSlowMs));
}

}  // namespace

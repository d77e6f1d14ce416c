// The host preferences the main window keeps: what keeps the computer and the
// display awake, the busy marker that holds back a service update while this
// computer is controlled, the wallpaper hidden while serving, and the
// minute's refresh that takes changed settings over.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/main/ListeningMainWindow.h"
#include "app/main/MainWindow.h"
#include "app/shell/Prefs.h"
#include "app/shell/ServiceUpdate.h"
#include "core/base/Text.h"
#include "core/signal/UiTimer.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "host/accessories/HostAccessories.h"
#include "host/wallpaper/WallpaperHider.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/QuietTaskTable.h"
#include "support/TestSupport.h"
#include "support/UiWindowTest.h"

namespace {

using kelvaron::AwakeWish;
using kelvaron::MainWindow;

TEST(KeepAwakeWish, ControlledControllingAndAnActiveHostOnMains) {
  struct Case {
    bool controlled, controlling, hostActive, keepAwake, screenOn, onBattery;
    bool system, display;
  };
  for (const Case& c : {
           Case{false, false, false, true, true, false, false, false},  // host off: nothing
           Case{false, false, true, true, true, false, true, false},    // listening on mains
           Case{false, false, true, true, true, true, false, false},    // listening on battery may sleep
           Case{false, false, true, false, true, false, false, false},  // keep_awake off
           Case{true, false, true, false, true, true, true, true},      // served, screen on
           Case{true, false, true, true, false, false, true, false},    // served, screen may go off
           Case{false, true, false, false, false, true, true, true},    // controlling another computer
       }) {
    const AwakeWish wish =
        kelvaron::keepAwakeWish(c.controlled, c.controlling, c.hostActive, c.keepAwake, c.screenOn, c.onBattery);
    EXPECT_EQ(wish.system, c.system) << c.controlled << c.controlling << c.hostActive << c.keepAwake << c.onBattery;
    EXPECT_EQ(wish.display, c.display) << c.controlled << c.controlling << c.hostActive << c.screenOn;
  }
}

bool on_battery() {
  SYSTEM_POWER_STATUS power{};
  return GetSystemPowerStatus(&power) && power.ACLineStatus == 0;
}

bool busy_event_exists() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kelvaron::service_busy_event(L"").c_str());
  if (!event) return false;
  CloseHandle(event);
  return true;
}

// The minute's refresh and the lock after a lost session run on short real
// timers; every other delay stays.
// `refreshes` counts the refresh timer's starts: each refresh starts the next
// once it has applied the settings.
struct ShortTimers {
  ShortTimers() {
    kelvaron::set_ui_timer_delay_for_tests([this](uint32_t ms) {
      if (ms == kelvaron::kHostPrefsRefreshMs) ++refreshes;
      return ms == kelvaron::kHostPrefsRefreshMs || ms == kelvaron::kLockAfterLostMs ? 200u : ms;
    });
  }
  std::atomic<int> refreshes{0};
  ~ShortTimers() { kelvaron::set_ui_timer_delay_for_tests(nullptr); }
};

// A listening host keeps the system awake (on mains power); a changed
// settings file reaches the window with the next refresh without any call.
TEST(HostPrefs, AListeningHostStaysAwakeAndTheRefreshTakesChangedSettings) {
  ShortTimers timers;
  kvtest::ListeningMainWindow main;
  ASSERT_TRUE(main.open());
  MainWindow& w = *main.window;
  const uint32_t awake = on_battery() ? ES_CONTINUOUS : ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
  EXPECT_EQ(w.keepAwake().word(), awake);
  EXPECT_FALSE(busy_event_exists());
  EXPECT_TRUE(w.hostSide().accessories()->lockAfterUnlock());

  kvtest::LogCapture log;
  ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json",
                                 nlohmann::json{{"relay", 0}, {"hide_wallpaper", 0}, {"keep_awake", 0},
                                                {"lock_privacy_break", 0}}
                                     .dump()));
  ASSERT_TRUE(kvtest::pump_until([&] { return !w.keepAwakePref(); }, 30000));
  EXPECT_EQ(w.keepAwake().word(), static_cast<uint32_t>(ES_CONTINUOUS));
  EXPECT_FALSE(w.hostSide().accessories()->lockAfterUnlock());
  EXPECT_FALSE(w.hideWallpaperPref());
  EXPECT_EQ(log.count("keep awake: system=0 display=0"), awake != ES_CONTINUOUS ? 1u : 0u) << log.text();
  // Later refreshes with the same settings change nothing.
  const size_t lines = log.count("keep awake:");
  const int refreshed = timers.refreshes.load();
  ASSERT_TRUE(kvtest::pump_until([&] { return timers.refreshes.load() >= refreshed + 2; }, 30000));
  EXPECT_EQ(log.count("keep awake:"), lines);
}

// Serving a controller keeps the display on, holds the busy marker and asks
// the wallpaper worker to hide the wallpaper; the session's end undoes all
// three, and the status line says the computer is controlled.
TEST(HostPrefs, ServingKeepsTheScreenOnHoldsTheBusyMarkerHidesTheWallpaperAndLocksAfter) {
  ShortTimers timers;
  kvtest::EnvOverride no_lock(L"KELVARON_NO_LOCK", L"1");
  std::atomic<int> applied{0};
  kvtest::ListeningMainWindow main;
  kelvaron::set_wallpaper_start_for_tests([&] {
    kelvaron::WallpaperPlace place;
    place.folder = main.profile.dir();
    // Each change the worker applies asks first whether the wallpaper is
    // the system's; answering yes keeps the real desktop untouched.
    place.local_system = [&applied] {
      ++applied;
      return true;
    };
    return std::make_unique<kelvaron::WallpaperHider>(place);
  });
  const bool opened = main.open();
  kelvaron::set_wallpaper_start_for_tests({});
  ASSERT_TRUE(opened);
  MainWindow& w = *main.window;
  ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json",
                                 nlohmann::json{{"relay", 0}, {"hide_wallpaper", 1}, {"screen_on", 1}}.dump()));
  w.applyHostPrefs(kelvaron::load_settings());
  EXPECT_TRUE(w.hideWallpaperPref());
  EXPECT_EQ(applied.load(), 0);  // not controlled: nothing to hide

  kelvaron::Connection allow = w.hostSide().engine()->auth_requested.connect(
      [&](kelvaron::AuthRequest r) { w.hostSide().engine()->answer_auth(true, r.fingerprint, 0x7F); });
  kvtest::Controller controller;
  ASSERT_TRUE(controller.connect(w.hostSide().engine()->listening_port()));
  ASSERT_TRUE(controller.hello());
  // The window hears of the state after the engine is in it.
  ASSERT_TRUE(kvtest::pump_until([&] { return w.widgets().remotePage->hostText == L"正在被 controller 控制  ·  127.0.0.1"; },
                                  kvtest::kSlowMs))
      << kelvaron::wide_to_utf8(w.widgets().remotePage->hostText);
  EXPECT_EQ(w.widgets().remotePage->hostTone, 4);
  EXPECT_EQ(w.keepAwake().word(), static_cast<uint32_t>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED));
  EXPECT_TRUE(busy_event_exists());
  ASSERT_TRUE(kvtest::pump_until([&] { return applied.load() == 1; }, 30000)) << applied.load();
  ASSERT_TRUE(kvtest::pump_until([&] { return w.widgets().remotePage->permissions != 0; }));

  // The controller asks for the computer to be locked when it leaves.
  kvtest::LogCapture log;
  ASSERT_TRUE(controller.control(44, 1));
  ASSERT_TRUE(kvtest::pump_until([&] { return w.hostSide().lockAfterThisSession(); }, 30000));
  EXPECT_EQ(log.count("workstation lock requested (KELVARON_NO_LOCK: not locking)"), 0u);
  controller.process.send({{"cmd", "exit"}});
  ASSERT_TRUE(kvtest::pump_until([&] { return w.widgets().remotePage->hostTone != 4; }, kvtest::kSlowMs));
  EXPECT_FALSE(busy_event_exists());
  EXPECT_EQ(w.keepAwake().word() & ES_DISPLAY_REQUIRED, 0u);
  ASSERT_TRUE(kvtest::pump_until([&] { return applied.load() == 2; }, 30000)) << applied.load();
  ASSERT_TRUE(kvtest::pump_until([&] { return log.count("workstation lock requested (KELVARON_NO_LOCK: not locking)") == 1; }, 30000))
      << log.text();
  EXPECT_EQ(log.count("lock after: the controller asked for it for this session"), 1u);
  EXPECT_FALSE(w.hostSide().lockAfterThisSession());
  allow.disconnect();
}

// The service's agent on the system account serves as the system host: its
// engine answers no drop with its own account's folders. Any other start
// serves as the signed-in user.
TEST(HostFacts, TheServicesSystemHostKnowsItIsOne) {
  kvtest::ProfileScope profile;
  kvtest::PrefRootScope prefs;
  kvtest::QuietTaskTable tasks;
  kelvaron::pref_set_bool("host/listen", false);
  kvtest::use_ui_dispatcher();
  for (const bool service : {false, true}) {
    kelvaron::LaunchOptions options;
    options.from_service = service;
    options.system_host = service;
    options.tray = service;
    auto window = std::make_unique<MainWindow>(options);
    ASSERT_TRUE(window->Open());
    EXPECT_EQ(window->hostSide().engine()->system_host(), service);
    window.reset();
  }
}

// The password rows follow the access settings the host runs with: a fixed
// password beside the temporary code (mode 0), in its place (mode 2), or
// not at all.
TEST(HostFacts, TheHostsAccessSettingsReachThePasswordRows) {
  kvtest::ProfileScope profile;
  kvtest::PrefRootScope prefs;
  kvtest::QuietTaskTable tasks;
  kelvaron::pref_set_bool("host/listen", false);
  kvtest::use_ui_dispatcher();
  auto window = std::make_unique<MainWindow>(kelvaron::LaunchOptions{});
  MainWindow& w = *window;
  ASSERT_TRUE(w.Open());
  struct Case {
    const char* password;
    int mode;
    int rotate;
    bool fixedAlso, fixedMode;
  };
  for (const Case& c : {Case{"Fixed-pass1", 0, 2, true, false}, Case{"Fixed-pass1", 2, 0, false, true},
                        Case{"Fixed-pass1", 1, 0, false, false}, Case{"", 2, 1, false, false}}) {
    kelvaron::Settings settings = kelvaron::load_settings();
    settings.password = c.password;
    settings.auth_mode = c.mode;
    settings.code_rotate = c.rotate;
    ASSERT_EQ(kelvaron::save_settings(settings), kelvaron::kSettingsSaved);
    w.hostSide().engine()->reload_settings();
    w.hostSide().engine()->identity_changed.notify(L"123 456 789", L"code", 19000);
    EXPECT_EQ(w.widgets().remotePage->fixedAlso, c.fixedAlso) << c.mode << c.password;
    EXPECT_EQ(w.widgets().remotePage->fixedMode, c.fixedMode) << c.mode << c.password;
    EXPECT_EQ(w.widgets().remotePage->rotation, c.rotate) << c.mode << c.password;
  }
  window.reset();
  MSG quit{};
  while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

}  // namespace

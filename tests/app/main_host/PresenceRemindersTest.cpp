// The online reminders: the watched devices that come online or go offline
// are announced by name, the first answer after start announces nothing,
// and while the app is locked one forced toast names nobody.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main/MainWindow.h"
#include "app/main/Sidebar.h"
#include "app/pages/DevicesPage.h"
#include "app/shell/Prefs.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "core/store/DevicePrefs.h"
#include "engine/presence/PresenceMonitor.h"
#include "ui/draw/Theme.h"
#include "ui/layers/ToastStack.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/QuietTaskTable.h"
#include "support/TestSupport.h"
#include "support/UiWindowTest.h"

namespace {

using kelvaron::MainWindow;

struct Shown {
  int tone;
  std::wstring text;
};

std::vector<Shown> toasts(MainWindow& w) {
  std::vector<Shown> out;
  if (w.host->toastStack) {
    for (const ui::Toast& t : w.host->toastStack->toasts) out.push_back({t.tone, t.text});
  }
  return out;
}

TEST(PresenceReminders, WatchedDevicesAreAnnouncedByNameAndNamelessWhileLocked) {
  kvtest::ProfileScope profile;
  kvtest::PrefRootScope prefs;
  kelvaron::pref_set_bool("host/listen", false);
  // "Desk" (in the book) is online at start; 100000055 has no name.
  kvtest::ApiServer api{nlohmann::json{{"online", {"123456789"}}}};
  kvtest::EnvOverride api_env(L"KELVARON_API", kelvaron::utf8_to_wide(api.base()));
  ASSERT_EQ(kelvaron::DeviceBook::instance().add("123 456 789", "Desk"), kelvaron::DeviceBook::AddResult::Added);
  ASSERT_EQ(kelvaron::DeviceBook::instance().add("100 000 077", "Quiet"), kelvaron::DeviceBook::AddResult::Added);
  for (const char* code : {"123456789", "100000055"}) {
    ASSERT_TRUE(kelvaron::DevicePrefs::instance().set_bool(code, "notify", 1));
  }
  kvtest::use_ui_dispatcher();
  kvtest::LogCapture log;
  kvtest::QuietTaskTable tasks;
  auto window = std::make_unique<MainWindow>(kelvaron::LaunchOptions{});
  MainWindow& w = *window;
  ASSERT_TRUE(w.Open());
  kelvaron::NavItem* devices = w.widgets().sidebar->items[kelvaron::Sidebar::Devices];
  ASSERT_TRUE(kvtest::pump_until([&] { return devices->badge == 1; }, 30000));
  EXPECT_TRUE(toasts(w).empty());
  EXPECT_EQ(log.count("presence: "), 0u);
  // The pages mark the same answer.
  EXPECT_TRUE(w.widgets().devicesPage->presenceKnown);
  EXPECT_EQ(w.widgets().devicesPage->onlineCodes, std::set<std::string>{"123456789"});
  EXPECT_EQ(w.widgets().remotePage->onlineCodes, std::set<std::string>{"123456789"});

  // Desk goes, the unnamed device comes; a device without a reminder
  // (Quiet) comes unannounced.
  api.set(nlohmann::json{{"online", {"100000055", "100000077"}}});
  // A query still on its way when the answer changed is not repeated: ask
  // until one reads the new answer.
  ASSERT_TRUE(kvtest::pump_until([&] {
    w.presence()->query();
    return log.count("presence: 123456789 went offline") == 1;
  }, 30000));
  EXPECT_EQ(log.count("presence: 100000055 went online"), 1u);
  EXPECT_EQ(log.count("presence: "), 2u);
  std::vector<Shown> shown = toasts(w);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, L"100 000 055 已上线");
  EXPECT_EQ(shown[0].tone, theme::Success);
  EXPECT_EQ(shown[1].text, L"Desk 已离线");
  EXPECT_EQ(shown[1].tone, theme::Info);
  EXPECT_EQ(devices->badge, 2);

  // A failed answer is no news; neither is the same answer again.
  w.applyPresence({}, false);
  w.applyPresence({"100000055", "100000077"}, true);
  EXPECT_EQ(log.count("presence: "), 2u);

  // Locked: the change is logged, and one forced toast tells it without a
  // name.
  if (w.host->toastStack) w.host->toastStack->Clear();
  w.appLock().set_locked_for_tests(true);
  w.applyPresence({"123456789"}, true);
  EXPECT_EQ(log.count("presence: "), 4u);
  shown = toasts(w);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, L"关注的设备上线或离线");
  EXPECT_EQ(shown[0].tone, theme::Info);
  w.appLock().set_locked_for_tests(false);

  window.reset();
  MSG quit{};
  while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

}  // namespace

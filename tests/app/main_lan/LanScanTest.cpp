// The main window's LAN scan on the test network namespace's LAN (run by
// tests/fixtures/lan/netns.sh, never in CTest): showing the devices page
// sweeps once at a time, and closing the window ends a sweep that runs.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "app/main/MainWindow.h"
#include "app/shell/Prefs.h"
#include "core/lan/LanTestSupport.h"
#include "engine/session/LanScan.h"
#include "support/LogCapture.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

namespace {

constexpr uint8_t kReply = 3, kSweepQuery = 4;
constexpr DWORD kWaitMs = 60000;
// Longer than one sweep's whole budget (1.5 s): a second sweep started
// beside the first would have logged its end by then.
constexpr DWORD kSweepSpanMs = 2500;

// The window in a profile of its own with its host off; LAN discovery is not
// silenced here, the namespace is the whole network.
class LanScanWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::write_file(profile / L"settings.json", nlohmann::json{{"relay", 0}}.dump()));
    kelvaron::pref_set_bool("host/listen", false);
    kvtest::use_ui_dispatcher();
    window = std::make_unique<kelvaron::MainWindow>(launch);
    ASSERT_TRUE(window->Open());
    ASSERT_NE(window->lanScan(), nullptr);
  }
  void TearDown() override {
    window.reset();
    MSG quit{};
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }
  bool logged(const std::string& needle, size_t n) {
    return kvtest::pump_ui_until([&] { return log.count(needle) >= n; }, kWaitMs);
  }

  kvtest::ProfileScope profile;
  kvtest::PrefRootScope prefs;
  // No server API in the namespace: requests are refused at once.
  kvtest::EnvOverride api{L"KELVARON_API", L"http://127.0.0.1:9"};
  kelvaron::LaunchOptions launch;
  std::unique_ptr<kelvaron::MainWindow> window;
  kvtest::LogCapture log;
};

TEST_F(LanScanWindow, TwoQuickScansRunOneSweep) {
  kvtest::FakeLanHost device([](const kelvaron::Beacon& q) {
    std::vector<std::vector<uint8_t>> out;
    if (q.kind == kSweepQuery) out.push_back(kvtest::raw_beacon(kReply, "400000001", 5001, "Near"));
    return out;
  });
  ASSERT_TRUE(device.ok());
  kelvaron::MainWindow& w = *window;

  w.showPage(kelvaron::kPageDevices);
  w.showPage(kelvaron::kPageRemote);
  w.showPage(kelvaron::kPageDevices);
  EXPECT_TRUE(w.lanScan()->scanning());
  ASSERT_TRUE(logged("lan scan: 1 device(s) found", 1));
  kvtest::pump_for(kSweepSpanMs);
  EXPECT_EQ(log.count("lan sweep: 1 device(s)"), 1u) << log.text();
  EXPECT_EQ(log.count("lan scan: 1 device(s) found"), 1u);
  EXPECT_GE(device.queries_seen(), 1);

  // Once it is over, the next visit sweeps again.
  w.showPage(kelvaron::kPageDevices);
  ASSERT_TRUE(logged("lan scan: 1 device(s) found", 2));
  EXPECT_EQ(log.count("lan sweep: 1 device(s)"), 2u);
}

TEST_F(LanScanWindow, ClosingTheWindowEndsARunningSweep) {
  window->showPage(kelvaron::kPageDevices);
  ASSERT_TRUE(window->lanScan()->scanning());
  window.reset();  // stops and joins the sweep: its result is dropped
  kvtest::pump_for(kSweepSpanMs);
  EXPECT_EQ(log.count("lan scan:"), 0u) << log.text();
  EXPECT_EQ(log.count("lan sweep: 0 device(s)"), 1u) << log.text();
}

}  // namespace

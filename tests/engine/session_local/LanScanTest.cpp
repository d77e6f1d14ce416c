// The LAN scan's thread handling, with a sweep of the test's own in place of
// the broadcast one (the real sweep runs in the network namespace's tests):
// one sweep at a time, a stopped sweep delivers nothing, an empty result is
// delivered.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/session/LanScan.h"
#include "support/LinkTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

// A sweep that runs until released or stopped.
struct HeldSweep {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  LanScan::Sweep fn() {
    return [this](const std::atomic<bool>* stop) {
      ++runs;
      while (!release.load() && !stop->load()) Sleep(5);
      std::vector<LanDevice> found;
      if (release.load()) found.push_back(LanDevice{"123456789", "desk", "10.0.0.2", 19000, ""});
      return found;
    };
  }
};

TEST(LanScan, OneSweepAtATimeAndItsResultOnTheUiThread) {
  kvtest::use_ui_dispatcher();
  Signal<std::vector<LanDevice>> found;
  std::vector<std::vector<LanDevice>> results;
  Connection c = found.connect([&](const std::vector<LanDevice>& d) { results.push_back(d); });
  HeldSweep sweep;
  LanScan scan(&found, sweep.fn());
  ASSERT_TRUE(scan.start());
  ASSERT_TRUE(kvtest::wait_until([&] { return sweep.runs.load() == 1; }));
  EXPECT_FALSE(scan.start());  // a second start during the sweep does nothing
  sweep.release = true;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !results.empty(); }));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(sweep.runs.load(), 1);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].size(), 1u);
  EXPECT_EQ(results[0][0].code, "123456789");
}

TEST(LanScan, AStoppedSweepDeliversNothingAndAnEmptyOneDeliversEmpty) {
  kvtest::use_ui_dispatcher();
  Signal<std::vector<LanDevice>> found;
  std::vector<std::vector<LanDevice>> results;
  Connection c = found.connect([&](const std::vector<LanDevice>& d) { results.push_back(d); });
  HeldSweep sweep;
  LanScan scan(&found, sweep.fn());
  ASSERT_TRUE(scan.start());
  ASSERT_TRUE(kvtest::wait_until([&] { return sweep.runs.load() == 1; }));
  scan.stop();
  EXPECT_FALSE(scan.scanning());
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(results.empty());

  LanScan empty(&found, [](const std::atomic<bool>*) { return std::vector<LanDevice>(); });
  ASSERT_TRUE(empty.start());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !results.empty(); }));
  EXPECT_TRUE(results[0].empty());
}

}  // namespace

/*
 * Runs a PresenceMonitor against a local HTTP server and checks when it asks which device codes
 * are online and what it reports. A query needs an API base, codes and an active monitor. Each
 * outcome arrives as a signal with a list and a success flag, collected while the test pumps the
 * UI loop. After an outcome the monitor asks for its next delay, except after a refusal or a stop,
 * so the recorded delays show whether polling goes on.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/presence/PresenceMonitor.h"
#include "core/signal/PollDelay.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

const std::string kRoute = "POST /api/v1/devices/presence";

// Real UiTimers on the test's UI thread; the 30 s delay is recorded and
// replaced by `short_delay_` (a long one where a test needs quiet).
class PresenceMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    ASSERT_TRUE(server_.ok()) << server_.error();
    // short_delay_ is read at each call, so a test that needs another value sets it before the
    // monitor becomes active.
    set_poll_delay_for_tests([this](uint32_t ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      delays_.push_back(ms);
      return short_delay_;
    });
    connection_ = monitor_.online_changed.connect([this](std::vector<std::string> online, bool ok) {
      results_.push_back({std::move(online), ok});
    });
    // The blank and the line feed are there on purpose: the base has to be trimmed, or no request
    // of these tests would reach the server.
    monitor_.set_api_base(" " + server_.base() + "\n");
  }
  void TearDown() override {
    // Stopped first, so that no timer is armed with the real delay once the hook is gone. The hook
    // captures this fixture and must not stay set after it.
    monitor_.stop();
    set_poll_delay_for_tests(nullptr);
  }
  size_t delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_.size();
  }
  bool wait_results(size_t n) {
    return kvtest::pump_ui_until([&] { return results_.size() >= n; });
  }

  // The answer to each request that has no scripted one.
  kvtest::ApiServer server_{json{{"online", {"123456789"}}}};
  kvtest::LogCapture log_;
  std::mutex mutex_;
  std::vector<uint32_t> delays_;
  uint32_t short_delay_ = 50;
  PresenceMonitor monitor_;
  Connection connection_;
  std::vector<std::pair<std::vector<std::string>, bool>> results_;
};

TEST_F(PresenceMonitorTest, PollsEveryIntervalWhileActive) {
  monitor_.set_codes({"987654321", "123456789"});
  EXPECT_TRUE(server_.requests(kRoute).empty()) << "not active yet";
  monitor_.set_active(true);
  // One result could come from the activation alone; three show that the timer is armed again
  // after each answer.
  ASSERT_TRUE(wait_results(3));
  EXPECT_EQ(results_[0].first, (std::vector<std::string>{"123456789"}));
  EXPECT_TRUE(results_[0].second);
  EXPECT_GE(server_.requests(kRoute).size(), 3u);
  // The codes are sent sorted, not in the order in which they were set.
  EXPECT_EQ(kvtest::ApiServer::body_of(server_.requests(kRoute)[0])["codes"], json({"123456789", "987654321"}));
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_FALSE(delays_.empty());
  // The monitor asked for its real interval, although the hook made it wait only 50 ms.
  EXPECT_EQ(delays_[0], kPresenceIntervalMs);
}

TEST_F(PresenceMonitorTest, SameCodesInAnotherOrderDoNotAskAgain) {
  short_delay_ = 600000;  // no re-arm within the test
  monitor_.set_active(true);
  monitor_.set_codes({"123456789", "987654321"});
  ASSERT_TRUE(wait_results(1));
  // Same set of codes: neither the new order nor the repeated code counts as a change.
  monitor_.set_codes({"987654321", "123456789", "987654321"});
  monitor_.query();  // the answer came: a query now runs
  ASSERT_TRUE(wait_results(2));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(server_.requests(kRoute).size(), 2u);
  // A really different set asks at once; the armed timer is still 600000 ms long and cannot be the
  // cause.
  monitor_.set_codes({"111111111"});
  ASSERT_TRUE(wait_results(3));
  EXPECT_EQ(server_.requests(kRoute).size(), 3u);
}

TEST_F(PresenceMonitorTest, RefusalStopsEveryQueryForTheRun) {
  // 403 is final, unlike the 503 and 429 of the next test. The listener still gets one result,
  // empty and marked as failed.
  server_.script(kRoute, json{{"status", 403}, {"body", "{}"}});
  monitor_.set_codes({"123456789"});
  monitor_.set_active(true);
  ASSERT_TRUE(wait_results(1));
  EXPECT_TRUE(results_[0].first.empty());
  EXPECT_FALSE(results_[0].second);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(delays(), 0u) << "no re-arm after a refusal";

  // Each of these calls would normally lead to a query; after the refusal none of them does.
  monitor_.set_active(false);
  monitor_.set_active(true);
  monitor_.set_codes({"555555555"});
  monitor_.query();
  // Gives a wrongly sent request time to reach the server before the counts are read.
  Sleep(300);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(server_.requests(kRoute).size(), 1u);
  EXPECT_EQ(results_.size(), 1u);
  EXPECT_EQ(log_.count("presence: rejected by server, not asking again this run"), 1u);
}

TEST_F(PresenceMonitorTest, FailureKeepsTheRhythmWithAnEmptyList) {
  server_.script(kRoute, json::array({{{"status", 503}}, {{"status", 429}}}));
  monitor_.set_codes({"123456789"});
  monitor_.set_active(true);
  // The two scripted failures are used up first, and the third poll gets the server's default
  // answer. Getting that far shows that a failure does not end the polling.
  ASSERT_TRUE(wait_results(3));
  EXPECT_FALSE(results_[0].second);
  EXPECT_FALSE(results_[1].second);
  EXPECT_TRUE(results_[2].second);
  EXPECT_EQ(results_[2].first, (std::vector<std::string>{"123456789"}));
}

TEST_F(PresenceMonitorTest, StopDuringASlowQueryRaisesNothing) {
  // The answer is held back for 3 s, so the stop below falls in the middle of the request.
  server_.script(kRoute, json{{"delay_ms", 3000}, {"body", {{"online", json::array()}}}});
  monitor_.set_codes({"123456789"});
  monitor_.set_active(true);
  ASSERT_TRUE(server_.wait_requests(kRoute, 1));
  monitor_.query();  // one runs already: nothing more
  monitor_.stop();
  Sleep(200);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(results_.empty());
  // No delay was ever asked for: the first query goes out on activation without a timer, and the
  // stopped one arms nothing afterwards.
  EXPECT_EQ(delays(), 0u);
  EXPECT_EQ(server_.requests(kRoute).size(), 1u);
}

TEST_F(PresenceMonitorTest, NoApiBaseNoQuery) {
  PresenceMonitor idle;
  // Only white space, so nothing is left after trimming and the monitor counts as having no base.
  idle.set_api_base(" \r\n");
  idle.set_codes({"123456789"});
  idle.set_active(true);
  idle.query();
  ASSERT_TRUE(kvtest::drain_ui());
  // Looks at all routes. The fixture's own monitor has a base but was given no codes and never
  // activated, so it adds nothing here.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/signal/UiThread.h"
#include "core/signal/UiTimer.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

class UiTimerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }
  std::vector<std::string> calls_;
  auto record(const char* name) {
    return [this, name] {
      calls_.push_back(name);
      EXPECT_EQ(GetCurrentThreadId(), ui_thread_id()) << name;
    };
  }
  bool called(const char* name) const { return std::find(calls_.begin(), calls_.end(), name) != calls_.end(); }
  bool pump_until_called(const char* name) {
    return kvtest::pump_ui_until([&] { return called(name); });
  }
};

TEST_F(UiTimerTest, ZeroDelayFiresOnTheUiThreadAfterTasksAlreadyQueued) {
  UiTimer timer;
  post_to_ui(record("a"));
  post_to_ui(record("b"));
  timer.start(0, record("timer"));
  ASSERT_TRUE(pump_until_called("timer"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"a", "b", "timer"}));
}

TEST_F(UiTimerTest, StartedFromAWorkerTheCallbackStillRunsOnTheUiThread) {
  UiTimer timer;
  std::thread([&] { timer.start(1, record("timer")); }).join();
  ASSERT_TRUE(pump_until_called("timer"));
}

TEST_F(UiTimerTest, RestartDropsTheEarlierCallbackAndFiresOnce) {
  UiTimer timer;
  UiTimer marker;
  timer.start(10, record("first"));
  timer.start(300, record("second"));
  // Firings come in deadline order: when the marker fires, the first start's
  // entry has come due and must have fired into nothing, neither running the
  // dropped callback nor the new one ahead of its own deadline.
  marker.start(50, record("marker"));
  ASSERT_TRUE(pump_until_called("marker"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"marker"}));
  ASSERT_TRUE(pump_until_called("second"));
  marker.start(30, record("marker again"));
  ASSERT_TRUE(pump_until_called("marker again"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"marker", "second", "marker again"}));
}

TEST_F(UiTimerTest, TimersFireInDeadlineOrderAndEqualDelaysInStartOrder) {
  UiTimer late;
  UiTimer first;
  UiTimer second;
  late.start(60, record("late"));
  first.start(0, record("first"));
  second.start(0, record("second"));
  ASSERT_TRUE(pump_until_called("late"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"first", "second", "late"}));
}

TEST_F(UiTimerTest, StartingAgainFromItsOwnCallbackFiresAgain) {
  UiTimer timer;
  int fired = 0;
  std::function<void()> tick = [&] {
    if (++fired < 3) timer.start(5, tick);
  };
  timer.start(5, tick);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return fired == 3; }));
  UiTimer marker;
  marker.start(30, record("marker"));
  ASSERT_TRUE(pump_until_called("marker"));
  EXPECT_EQ(fired, 3);
}

// A lower bound only, measured from before each start: a busy machine may
// make a timer late, never early. A restart counts from the restart.
TEST_F(UiTimerTest, NeverFiresBeforeItsDelay) {
  using Clock = std::chrono::steady_clock;
  const uint32_t delays[] = {1, 15, 40, 120};
  UiTimer timers[4];
  Clock::duration waited[4] = {};
  int fired = 0;
  for (int i = 0; i < 4; ++i) {
    const Clock::time_point started = Clock::now();
    timers[i].start(delays[i], [&, i, started] {
      waited[i] = Clock::now() - started;
      ++fired;
    });
  }
  UiTimer restarted;
  Clock::duration restarted_waited{};
  restarted.start(5, [] {});
  Sleep(2);  // a restart that kept the first start's clock would fire 2 ms early
  const Clock::time_point restarted_at = Clock::now();
  restarted.start(60, [&] {
    restarted_waited = Clock::now() - restarted_at;
    ++fired;
  });
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return fired == 5; }));
  for (int i = 0; i < 4; ++i) EXPECT_GE(waited[i], std::chrono::milliseconds(delays[i])) << delays[i] << " ms";
  EXPECT_GE(restarted_waited, std::chrono::milliseconds(60));
}

// The firing is already in the UI queue when the timer is stopped or
// destroyed; it must then call nothing.
TEST_F(UiTimerTest, StopOrDestroyAfterTheFiringWasPostedRunsNothing) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    calls_.clear();
    auto timer = std::make_unique<UiTimer>();
    bool woke = false;
    post_to_ui([&] {
      timer->start(0, record("timer"));
      woke = kvtest::wait_for_ui_wake();
      if (destroy) {
        timer.reset();
      } else {
        timer->stop();
      }
    });
    ASSERT_TRUE(kvtest::drain_ui());
    ASSERT_TRUE(woke);
    ASSERT_TRUE(kvtest::drain_ui());  // the firing itself came after the first marker
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(UiTimerTest, StopBeforeTheDeadlineRunsNothingAndTheTimerCanStartAgain) {
  UiTimer timer;
  UiTimer marker;
  timer.start(10, record("stopped"));
  timer.stop();
  marker.start(40, record("marker"));
  ASSERT_TRUE(pump_until_called("marker"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"marker"}));
  timer.start(0, record("again"));
  ASSERT_TRUE(pump_until_called("again"));
}

// An owner keeps a UiPoster and a UiTimer for its own work; once it is gone,
// nothing it posted or armed may run.
struct Owner {
  explicit Owner(std::vector<std::string>* log) : log(log) {}
  std::vector<std::string>* log;
  UiPoster poster;
  UiTimer timer;
};

TEST_F(UiTimerTest, PostedTasksRunOnlyWhileTheirPosterLives) {
  auto gone = std::make_unique<Owner>(&calls_);
  Owner kept(&calls_);
  std::thread([&] {
    gone->poster.post([log = gone->log] { log->push_back("gone"); });
    kept.poster.post([&] { calls_.push_back("kept"); });
  }).join();
  gone.reset();
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(calls_, (std::vector<std::string>{"kept"}));
}

TEST_F(UiTimerTest, AnOwnerDestroyedByItsOwnTaskDropsItsOtherWork) {
  auto owner = std::make_unique<Owner>(&calls_);
  Owner* raw = owner.get();
  raw->timer.start(20, [raw] { raw->log->push_back("timer"); });
  raw->poster.post([&] {
    calls_.push_back("close");
    owner.reset();
  });
  raw->poster.post([raw] { raw->log->push_back("after close"); });
  ASSERT_TRUE(kvtest::drain_ui());
  UiTimer marker;
  marker.start(60, record("marker"));
  ASSERT_TRUE(pump_until_called("marker"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"close", "marker"}));
}

}  // namespace

namespace {

// A long delay mapped short runs on the real timer thread; the map sees what
// was asked for, and clearing it restores the identity.
TEST_F(UiTimerTest, TestDelayMapShortensTheDelayAndSeesTheRequest) {
  std::vector<uint32_t> requested;
  set_ui_timer_delay_for_tests([&](uint32_t ms) {
    requested.push_back(ms);
    return ms == 600000 ? 1u : ms;
  });
  UiTimer timer;
  timer.start(600000, record("long"));
  ASSERT_TRUE(pump_until_called("long"));
  set_ui_timer_delay_for_tests(nullptr);
  EXPECT_EQ(requested, std::vector<uint32_t>{600000});
  EXPECT_EQ(ui_timer_delay_ms(600000), 600000u);
}

}  // namespace

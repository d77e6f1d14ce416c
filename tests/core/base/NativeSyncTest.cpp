#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "core/base/NativeSync.h"

using namespace kelvaron;

namespace {

using Clock = std::chrono::steady_clock;

// Two producers and a consumer hand 20,000 numbers through one queue, the
// consumer waiting whenever it is empty and the producers whenever it holds
// eight: nothing is lost, doubled or reordered within a producer, and no
// wake goes missing (a lost one leaves a side asleep until its wait's 5 s
// are out, though the other side never stops).
TEST(NativeSync, HandsEveryItemOverWithoutALostWake) {
  NativeMutex mutex;
  NativeCondition filled, emptied;
  std::deque<int> queue;
  constexpr int kEach = 10000;
  std::atomic<bool> stuck{false};
  // Waits for `ready`; false (and `stuck`) when the wait ran its whole time.
  auto wait = [&](NativeCondition& condition, NativeCondition::Lock& lock, auto ready) {
    const Clock::time_point start = Clock::now();
    condition.wait_for(lock, std::chrono::seconds(5), ready);
    if (Clock::now() - start >= std::chrono::seconds(5)) stuck = true;
    return !stuck;
  };
  auto produce = [&](int base) {
    for (int i = 0; i < kEach; ++i) {
      NativeCondition::Lock lock(mutex);
      if (!wait(emptied, lock, [&] { return queue.size() < 8 || stuck; })) return;
      queue.push_back(base + i);
      filled.notify_one();
    }
  };
  std::thread a(produce, 0), b(produce, 1000000);
  std::vector<int> last = {-1, 999999};
  int taken = 0;
  while (taken < 2 * kEach) {
    NativeCondition::Lock lock(mutex);
    if (!wait(filled, lock, [&] { return !queue.empty(); })) {
      emptied.notify_all();
      break;
    }
    const int v = queue.front();
    queue.pop_front();
    emptied.notify_all();
    int& previous = last[v >= 1000000 ? 1 : 0];
    EXPECT_EQ(v, previous + 1);
    previous = v;
    ++taken;
  }
  a.join();
  b.join();
  EXPECT_FALSE(stuck) << "a wait ran out with work waiting on the other side";
  EXPECT_EQ(taken, 2 * kEach);
}

// A wait whose condition never comes true gives false, and not before its
// time; a condition already true returns at once without sleeping.
TEST(NativeSync, AWaitForReturnsTheConditionAtItsTime) {
  NativeMutex mutex;
  NativeCondition condition;
  NativeCondition::Lock lock(mutex);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(condition.wait_for(lock, std::chrono::milliseconds(50), [] { return false; }));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(condition.wait_for(lock, std::chrono::hours(1), [] { return true; }));
  EXPECT_EQ(condition.wait_for(lock, std::chrono::milliseconds(0)), std::cv_status::timeout);
  EXPECT_TRUE(lock.owns_lock());
}

// The lock excludes: two threads adding under it lose no addition.
TEST(NativeSync, TheMutexExcludes) {
  NativeMutex mutex;
  long long total = 0;
  auto add = [&] {
    for (int i = 0; i < 200000; ++i) {
      std::lock_guard<NativeMutex> lock(mutex);
      total = total + 1;
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(total, 400000);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace

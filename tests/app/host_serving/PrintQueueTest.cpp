// The controller's print queue: one worker for the process, jobs in arrival
// order, at most 16 waiting behind the one that prints.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/session/SessionPanePrint.h"
#include "support/TestSupport.h"
#include "support/UiWindowTest.h"

namespace {

TEST(PrintQueue, SixteenWaitAndTheNextIsRefusedThenAllRunInOrder) {
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(gate, nullptr);
  std::atomic<bool> started{false};
  std::mutex mutex;
  std::vector<int> order;
  // The first job holds the worker, as a printer that never finishes would.
  ASSERT_TRUE(kelvaron::print_queue_push([&] {
    started = true;
    WaitForSingleObject(gate, INFINITE);
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(0);
  }));
  ASSERT_TRUE(kvtest::pump_until([&] { return started.load(); }, 30000));
  for (int i = 1; i <= 16; ++i) {
    ASSERT_TRUE(kelvaron::print_queue_push([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    })) << i;
  }
  EXPECT_FALSE(kelvaron::print_queue_push([] {})) << "a 17th waiting job";
  SetEvent(gate);
  ASSERT_TRUE(kvtest::pump_until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 17;
      },
      30000));
  for (int i = 0; i < 17; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  CloseHandle(gate);
  // Room again once they ran.
  std::atomic<bool> again{false};
  ASSERT_TRUE(kelvaron::print_queue_push([&] { again = true; }));
  EXPECT_TRUE(kvtest::pump_until([&] { return again.load(); }, 30000));
}

}  // namespace

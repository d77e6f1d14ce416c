// The order of UI tasks when a task runs a nested message loop, and a queue
// that keeps moving after a wake-up message could not be posted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/UiDispatcher.h"
#include "core/signal/UiThread.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

TEST(UiDispatcherOrder, ANestedMessageLoopContinuesTheQueueInOrder) {
  kvtest::use_ui_dispatcher();
  ASSERT_TRUE(kvtest::drain_ui());
  std::vector<std::string> ran;
  post_to_ui([&] {
    ran.push_back("a");
    // Another thread posts while this task runs a modal loop of its own,
    // which goes on until that task has run.
    std::thread poster([&] { post_to_ui([&] { ran.push_back("d"); }); });
    poster.join();
    EXPECT_TRUE(kvtest::pump_ui_until([&] { return contains(ran, "d"); }, 10000));
  });
  post_to_ui([&] { ran.push_back("b"); });
  post_to_ui([&] { ran.push_back("c"); });
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(kvtest::drain_ui());
}

std::atomic<int> g_posts_to_fail{0};

BOOL WINAPI failing_post(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_posts_to_fail.load() > 0) {
    --g_posts_to_fail;
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return PostMessageW(window, message, wparam, lparam);
}

TEST(UiDispatcherOrder, AFailedWakeUpDoesNotStallLaterTasks) {
  kvtest::use_ui_dispatcher();
  ASSERT_TRUE(kvtest::drain_ui());
  kvtest::LogCapture log;
  set_ui_post_message_for_tests(&failing_post);
  g_posts_to_fail = 1;
  std::vector<std::string> ran;
  std::thread([&] { post_to_ui([&] { ran.push_back("lost wake-up"); }); }).join();
  std::thread([&] { post_to_ui([&] { ran.push_back("next"); }); }).join();
  const bool both = kvtest::pump_ui_until([&] { return ran.size() == 2; }, 10000);
  set_ui_post_message_for_tests(nullptr);
  EXPECT_TRUE(both);
  EXPECT_EQ(ran, (std::vector<std::string>{"lost wake-up", "next"}));
  EXPECT_EQ(log.count("ui dispatcher: PostMessageW failed (1816)"), 1u) << log.text();
  ASSERT_TRUE(kvtest::drain_ui());
}

}  // namespace

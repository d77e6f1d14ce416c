#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/shell/UiDispatcher.h"
#include "core/signal/UiThread.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

class UiDispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }
  // Wake-up messages still waiting in this thread's message queue.
  static int queued_wakes() {
    int n = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, kUiWakeMessage, kUiWakeMessage, PM_REMOVE)) ++n;
    return n;
  }
};

TEST_F(UiDispatcherTest, IsAMessageOnlyWindowOfTheUiThread) {
  // Other processes of the session may have their own dispatcher windows.
  HWND window = nullptr;
  for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, kUiDispatcherClass, nullptr); w && !window;
       w = FindWindowExW(HWND_MESSAGE, w, kUiDispatcherClass, nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) window = w;
  }
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
  EXPECT_EQ(ui_thread_id(), GetCurrentThreadId());
  wchar_t title[8] = L"x";
  EXPECT_EQ(GetWindowTextW(window, title, 8), 0);
}

// Posts made while the UI thread is busy elsewhere all wait in one queue and
// are run by a single wake-up, in the order the posters took the lock.
TEST_F(UiDispatcherTest, ABurstFromTwoThreadsRunsInOneBatchInPostingOrder) {
  constexpr int kEach = 500;
  std::mutex order_lock;
  int next = 0;
  std::vector<int> ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard<std::mutex> guard(order_lock);
        const int seq = next++;
        post_to_ui([&ran, seq] { ran.push_back(seq); });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const uint64_t wakes = kvtest::ui_wake_messages();
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(kvtest::ui_wake_messages() - wakes, 1u);
  EXPECT_EQ(queued_wakes(), 0);
  ASSERT_EQ(ran.size(), 2u * kEach);
  for (int i = 0; i < 2 * kEach; ++i) ASSERT_EQ(ran[i], i);
}

TEST_F(UiDispatcherTest, ATaskPostedByATaskRunsInALaterBatch) {
  std::vector<std::string> ran;
  const uint64_t wakes = kvtest::ui_wake_messages();
  post_to_ui([&] {
    ran.push_back("a");
    post_to_ui([&] { ran.push_back("from a"); });
  });
  post_to_ui([&] { ran.push_back("b"); });
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "from a"}));
  EXPECT_EQ(kvtest::ui_wake_messages() - wakes, 2u);
  EXPECT_EQ(queued_wakes(), 0);
}

TEST_F(UiDispatcherTest, AnEmptyTaskIsSkipped) {
  bool after = false;
  ui_dispatcher_post(UiTask());
  post_to_ui([&] { after = true; });
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(after);
}

// The whole life of a process's dispatcher, which only a fresh process shows:
// tasks and emissions before the start are dropped with one error line, tasks
// still queued at shutdown are released unrun, later ones dropped silently.
TEST(UiDispatcherLifetime, DropsBeforeStartWithOneErrorLineAndSilentlyAfterShutdown) {
  kvtest::TempDir dir;
  kvtest::EnvOverride env(L"LOCALAPPDATA", dir.path());
  const std::wstring cmd = L"\"" + kvtest::exe_dir() + L"\\ui_post_child.exe\" ui-post-child";
  const std::optional<DWORD> code = kvtest::run_process(cmd);
  const std::string log = kvtest::read_file(dir.path() + L"\\Kelvaron\\logs\\ui-post-child.log");
  ASSERT_TRUE(code.has_value()) << "the child did not finish\n" << log;
  EXPECT_EQ(*code, 0u) << log;

  const std::string line = "post_to_ui: no UI dispatcher installed, dropping UI tasks";
  size_t count = 0;
  size_t at = 0;
  for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) {
    ++count;
    at = pos;
  }
  EXPECT_EQ(count, 1u) << log;
  const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const std::string whole = log.substr(begin, log.find('\n', at) - begin);
  EXPECT_NE(whole.find("[Kelvaron][ERR] UiThread.cpp:"), std::string::npos) << whole;
  EXPECT_NE(log.find("child done"), std::string::npos) << log;
}

}  // namespace

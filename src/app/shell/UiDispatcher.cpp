#include "app/shell/UiDispatcher.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "core/base/Log.h"

namespace kelvaron {
namespace {

// Threads may post up to the very end of the process, after static
// destructors have begun, so this state is never destroyed.
struct DispatcherQueue {
  std::mutex lock;
  HWND window = nullptr;
  std::deque<UiTask> tasks;
  bool wake_pending = false;  // a wake-up message is in the window's queue
};

DispatcherQueue& dispatcher_queue() {
  static DispatcherQueue* q = new DispatcherQueue;
  return *q;
}

std::atomic<BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM)> g_post_message{&PostMessageW};

// Called with the lock held when a wake-up is needed and none is pending.
void send_wake_locked(DispatcherQueue& q) {
  q.wake_pending = true;
  if (g_post_message.load()(q.window, kUiWakeMessage, 0, 0)) return;
  // Not on its way: the next post or the end of the running batch tries again.
  q.wake_pending = false;
  LOG_ERROR("ui dispatcher: PostMessageW failed (%lu)", GetLastError());
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_ui_post_message_for_tests(UiPostMessageFn fn) { g_post_message = fn ? fn : &PostMessageW; }
#endif

bool ui_dispatcher_start() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ui_dispatcher_wnd_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kUiDispatcherClass;
  RegisterClassExW(&wc);  // already registered by an earlier start: fine

  HWND window = CreateWindowExW(0, kUiDispatcherClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!window) {
    LOG_ERROR("ui dispatcher: CreateWindowExW failed (%lu)", GetLastError());
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(dispatcher_queue().lock);
    dispatcher_queue().window = window;
    dispatcher_queue().wake_pending = false;
  }
  set_ui_dispatcher(ui_dispatcher_post);
  return true;
}

void ui_dispatcher_post(UiTask task) {
  DispatcherQueue& q = dispatcher_queue();
  std::unique_lock<std::mutex> guard(q.lock);
  if (!q.window) {
    guard.unlock();
    return;  // `task` is destroyed here, outside the lock
  }
  q.tasks.push_back(std::move(task));
  if (!q.wake_pending) send_wake_locked(q);
}

LRESULT CALLBACK ui_dispatcher_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kUiWakeMessage) return DefWindowProcW(window, message, wparam, lparam);
  DispatcherQueue& q = dispatcher_queue();
  size_t batch = 0;
  {
    std::lock_guard<std::mutex> guard(q.lock);
    // This wake-up has arrived: the next post sends another, which a nested
    // message loop inside one of the tasks below then dispatches.
    q.wake_pending = false;
    batch = q.tasks.size();
  }
  // Only the tasks queued before this wake-up: later ones have their own, so
  // a task that keeps posting cannot keep the thread from its messages.
  for (size_t i = 0; i < batch; ++i) {
    UiTask task;
    {
      std::lock_guard<std::mutex> guard(q.lock);
      if (q.tasks.empty()) break;  // a nested loop ran them already
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    if (task) task();
  }
  std::lock_guard<std::mutex> guard(q.lock);
  if (!q.tasks.empty() && !q.wake_pending && q.window) send_wake_locked(q);
  return 0;
}

void ui_dispatcher_shutdown() {
  HWND window = nullptr;
  std::deque<UiTask> dropped;
  {
    std::lock_guard<std::mutex> guard(dispatcher_queue().lock);
    window = std::exchange(dispatcher_queue().window, nullptr);
    dropped.swap(dispatcher_queue().tasks);
    dispatcher_queue().wake_pending = false;
  }
  if (window && !DestroyWindow(window)) LOG_ERROR("ui dispatcher: DestroyWindow failed (%lu)", GetLastError());
  dropped.clear();
}

}  // namespace kelvaron

#include "app/shell/UiDispatcher.h"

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
};

DispatcherQueue& dispatcher_queue() {
  static DispatcherQueue* q = new DispatcherQueue;
  return *q;
}

}  // namespace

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
  }
  set_ui_dispatcher(ui_dispatcher_post);
  return true;
}

void ui_dispatcher_post(UiTask task) {
  DispatcherQueue& q = dispatcher_queue();
  HWND window = nullptr;
  bool was_empty = false;
  {
    std::unique_lock<std::mutex> guard(q.lock);
    if (!q.window) {
      guard.unlock();
      return;  // `task` is destroyed here, outside the lock
    }
    was_empty = q.tasks.empty();
    q.tasks.push_back(std::move(task));
    window = q.window;
  }
  if (was_empty && !PostMessageW(window, kUiWakeMessage, 0, 0)) {
    LOG_ERROR("ui dispatcher: PostMessageW failed (%lu)", GetLastError());
  }
}

LRESULT CALLBACK ui_dispatcher_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kUiWakeMessage) return DefWindowProcW(window, message, wparam, lparam);
  std::deque<UiTask> batch;
  {
    std::lock_guard<std::mutex> guard(dispatcher_queue().lock);
    batch.swap(dispatcher_queue().tasks);
  }
  // Tasks posted from here on land in the fresh queue, whose first post sends
  // the next wake-up; they run after this batch.
  for (UiTask& task : batch) {
    if (task) task();
  }
  return 0;
}

void ui_dispatcher_shutdown() {
  HWND window = nullptr;
  std::deque<UiTask> dropped;
  {
    std::lock_guard<std::mutex> guard(dispatcher_queue().lock);
    window = std::exchange(dispatcher_queue().window, nullptr);
    dropped.swap(dispatcher_queue().tasks);
  }
  if (window && !DestroyWindow(window)) LOG_ERROR("ui dispatcher: DestroyWindow failed (%lu)", GetLastError());
  dropped.clear();
}

}  // namespace kelvaron

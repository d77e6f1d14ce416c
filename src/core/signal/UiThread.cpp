/*
 * Keeps one process-wide dispatcher behind a mutex and hands tasks to it. Installing a dispatcher
 * swaps it in and records the caller's thread id under the same lock; posting copies the
 * dispatcher under the lock and calls the copy afterwards. UiPoster wraps its task with a shared
 * alive flag, which its destructor clears and the wrapper reads just before running the task.
 */
#include "core/signal/UiThread.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "core/base/Log.h"

namespace kelvaron {
namespace {

// Worker threads (the timer thread among them) may still post while the
// process runs its exit handlers, so this state is never destroyed.
struct DispatcherSlot {
  std::mutex lock;
  UiDispatcher dispatcher;
};

DispatcherSlot& slot() {
  static DispatcherSlot* s = new DispatcherSlot;
  return *s;
}

std::atomic<uint32_t> g_ui_thread_id{0};
std::atomic<bool> g_missing_dispatcher_logged{false};

}  // namespace

void set_ui_dispatcher(UiDispatcher dispatcher) {
  // Declared outside the locked block, so the replaced dispatcher is destroyed after the lock is
  // released and whatever it captured may call into this module while going away.
  UiDispatcher old;
  {
    std::lock_guard<std::mutex> guard(slot().lock);
    old = std::exchange(slot().dispatcher, std::move(dispatcher));
    g_ui_thread_id.exchange(GetCurrentThreadId());
  }
}

void post_to_ui(UiTask task) {
  UiDispatcher dispatcher;
  {
    std::lock_guard<std::mutex> guard(slot().lock);
    dispatcher = slot().dispatcher;
  }
  if (!dispatcher) {
    if (!g_missing_dispatcher_logged.exchange(true)) {
      LOG_ERROR("post_to_ui: no UI dispatcher installed, dropping UI tasks");
    }
    return;
  }
  dispatcher(std::move(task));
}

uint32_t ui_thread_id() { return g_ui_thread_id.load(); }

UiPoster::UiPoster() : alive_(std::make_shared<bool>(true)) {}

UiPoster::~UiPoster() { *alive_ = false; }

void UiPoster::post(UiTask task) const {
  post_to_ui([alive = alive_, task = std::move(task)] {
    if (*alive && task) task();
  });
}

}  // namespace kelvaron

#include "core/signal/UiTimer.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <thread>

#include "core/signal/DelayMap.h"
#include "core/signal/UiThread.h"

namespace kelvaron {

// Generation g is the number of starts and stops so far; only the firing
// scheduled by the start that produced the current generation may call the
// callback. Guarded by `lock`, which is never held together with the timer
// thread's lock.
struct UiTimer::State {
  std::mutex lock;
  uint64_t generation = 0;
  std::function<void()> callback;  // empty when idle or while firing
};

namespace {

// Nanoseconds of the performance counter, split so that the product cannot
// overflow however long the machine has been up.
int64_t monotonic_ns() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const int64_t ticks = c.QuadPart;
  return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

// The one thread that counts every UiTimer's delay. Created on first use and
// never destroyed; its thread is detached and lives until the process ends.
// Pending entries hold only weak references, so destroyed timers simply expire.
class TimerThread {
 public:
  struct Entry {
    std::weak_ptr<UiTimer::State> timer;
    uint64_t generation;
  };

  // Throws when the thread cannot be started; the next call then tries again
  // (a function-local static whose initialiser threw is initialised anew).
  static TimerThread& instance() {
    static TimerThread* thread = create();
    return *thread;
  }

  void schedule(uint32_t delay_ms, std::weak_ptr<UiTimer::State> timer, uint64_t generation) {
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(delay_ms) * 1'000'000;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // A multimap inserts after the entries of an equal key, so timers with the
      // same deadline fire in the order they were started.
      deadlines_.emplace(deadline, Entry{std::move(timer), generation});
    }
    wake_.notify_one();
  }

 private:
  static TimerThread* create() {
    auto* timer_thread = new TimerThread;
    try {
      std::thread(&TimerThread::run, timer_thread).detach();
    } catch (...) {
      delete timer_thread;
      throw;
    }
    return timer_thread;
  }

  [[noreturn]] void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      if (deadlines_.empty()) {
        wake_.wait(guard);
        continue;
      }
      const int64_t wait_ns = deadlines_.begin()->first - monotonic_ns();
      if (wait_ns > 0) {
        // A new earlier entry or a spurious wake-up both land back here.
        wake_.wait_for(guard, std::chrono::nanoseconds(wait_ns));
        continue;
      }
      Entry entry = std::move(deadlines_.begin()->second);
      deadlines_.erase(deadlines_.begin());
      guard.unlock();
      fire(std::move(entry));
      guard.lock();
    }
  }

  static void fire(Entry entry) {
    post_to_ui([entry = std::move(entry)] {
      std::shared_ptr<UiTimer::State> state = entry.timer.lock();
      if (!state) return;
      std::function<void()> callback;
      {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->generation != entry.generation || !state->callback) return;
        // Moved out so that the callback may start its own timer again (or
        // destroy it) while it runs.
        callback = std::move(state->callback);
        state->callback = nullptr;
      }
      callback();
    });
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::multimap<int64_t, Entry> deadlines_;
};

#if defined(KELVARON_TEST_BUILD)
DelayMap g_delay_map;
#endif

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_ui_timer_delay_for_tests(std::function<uint32_t(uint32_t)> map) { g_delay_map.set(std::move(map)); }
#endif

uint32_t ui_timer_delay_ms(uint32_t requested_ms) {
#if defined(KELVARON_TEST_BUILD)
  return g_delay_map.apply(requested_ms);
#else
  return requested_ms;
#endif
}

UiTimer::UiTimer() : state_(std::make_shared<State>()) {}

UiTimer::~UiTimer() { stop(); }

void UiTimer::start(uint32_t delay_ms, std::function<void()> callback) {
  uint64_t generation = 0;
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    generation = ++state_->generation;
    old = std::exchange(state_->callback, std::move(callback));
  }
  TimerThread::instance().schedule(ui_timer_delay_ms(delay_ms), state_, generation);
}

void UiTimer::stop() {
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    ++state_->generation;
    old = std::exchange(state_->callback, nullptr);
  }
}

}  // namespace kelvaron

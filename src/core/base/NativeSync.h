// kelvaron::NativeMutex and kelvaron::NativeCondition: the system's slim
// reader/writer lock and condition variable, for the locks that threads hand
// work through many times a second (the link's queues, the received-data
// writer). std::mutex and std::condition_variable here sit on the POSIX
// threads library, which makes every contended lock, wait and wake a kernel
// object: under Wine each is a request to its server. These wait and wake
// within the process.
//
// NativeMutex is a Lockable (std::lock_guard, std::unique_lock); it is not
// recursive. NativeCondition waits with a std::unique_lock<NativeMutex>.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvaron {

class NativeMutex {
 public:
  NativeMutex() = default;
  NativeMutex(const NativeMutex&) = delete;
  NativeMutex& operator=(const NativeMutex&) = delete;

  void lock() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native_handle() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class NativeCondition {
 public:
  using Lock = std::unique_lock<NativeMutex>;

  NativeCondition() = default;
  NativeCondition(const NativeCondition&) = delete;
  NativeCondition& operator=(const NativeCondition&) = delete;

  void notify_one() { WakeConditionVariable(&condition_); }
  void notify_all() { WakeAllConditionVariable(&condition_); }

  void wait(Lock& lock) { sleep(lock, INFINITE); }
  template <class Predicate>
  void wait(Lock& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }

  // Waits at most `timeout` (a wake may come early, as with any condition
  // variable).
  template <class Rep, class Period>
  std::cv_status wait_for(Lock& lock, std::chrono::duration<Rep, Period> timeout) {
    return sleep(lock, milliseconds_of(timeout)) ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  // Waits until ready() or `timeout` has passed; ready()'s last value.
  template <class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return ready();
      sleep(lock, milliseconds_of(left));
    }
    return true;
  }

 private:
  // True when woken, false when the time ran out.
  bool sleep(Lock& lock, DWORD ms) {
    return SleepConditionVariableSRW(&condition_, lock.mutex()->native_handle(), ms, 0) != 0;
  }
  // Whole milliseconds, rounded up so that a wait never ends before its
  // time, and below INFINITE.
  template <class Rep, class Period>
  static DWORD milliseconds_of(std::chrono::duration<Rep, Period> d) {
    if (d <= d.zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms >= static_cast<decltype(ms)>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  }

  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

}  // namespace kelvaron

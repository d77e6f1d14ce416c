// The real main window for the lock, sign-in and link tests: the connect
// tests' window (its own profile, the relay and API fixtures), signed out
// unless a test token is asked for, with the application clock in the test's
// hands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/kit/TextView.h"
#include "app/main/lock/LockPage.h"
#include "app/main_connect/ConnectTesting.h"
#include "app/shell/AppClock.h"
#include "core/store/AppLock.h"

namespace kvtest {

// The application clock, standing still unless `frozen` is cleared (then it
// is the real one).
class TestAppClock : public kelvaron::AppClock {
 public:
  // The wall clock starts at the real time: lock.json's waits are cut to
  // what the real clock allows when they are read.
  TestAppClock() : wall_ms(AppClock::wall()) { kelvaron::set_app_clock_for_tests(this); }
  ~TestAppClock() override { kelvaron::set_app_clock_for_tests(nullptr); }
  int64_t now() override { return frozen ? now_ms : AppClock::now(); }
  int64_t wall() override { return frozen ? wall_ms : AppClock::wall(); }
  int64_t now_ms = 1'000'000;
  int64_t wall_ms;
  bool frozen = true;
};

// The connect window without the test account token unless `signedIn`.
class GateWindow {
 public:
  explicit GateWindow(bool signedIn = false)
      : no_token_(L"KELVARON_TEST_ACCOUNT_TOKEN",
                  signedIn ? std::optional<std::wstring>(L"test-token") : std::nullopt) {}
  bool open() { return cw.open(); }
  // Quits the window and starts a new one in the same profile.
  bool restart() {
    cw.window.reset();
    MSG quit{};
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    return cw.open();
  }
  kelvaron::MainWindow& window() { return *cw.window; }

  TestAppClock clock;
  ConnectWindow cw;

 private:
  EnvOverride no_token_;
};

// A lock record with the lock password `password` (its verifier made the
// program's way) and no idle lock.
inline kelvaron::AppLock lockRecordWith(const std::wstring& password) {
  kelvaron::AppLock lock;
  lock.enabled = true;
  lock.verifier = kelvaron::make_lock_verifier(password);
  lock.idle_minutes = 0;
  return lock;
}

// lock.json as the store reads it now.
inline kelvaron::AppLock lockFile() { return kelvaron::load_app_lock(kelvaron::app_lock_path()); }

// The lock page's message line as shown (empty while hidden).
inline std::wstring lockMessage(kelvaron::MainWindow& w) {
  return w.widgets().lockPage->messageLine->visible ? w.widgets().lockPage->messageLine->text : std::wstring();
}

}  // namespace kvtest

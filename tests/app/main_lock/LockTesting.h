// The real main window for the lock, sign-in and link tests: the connect
// tests' window (its own profile, the relay and API fixtures), signed out
// unless a test token is asked for, with the application clock in the test's
// hands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/main_connect/ConnectTesting.h"
#include "app/shell/AppClock.h"

namespace kvtest {

class TestAppClock : public kelvaron::AppClock {
 public:
  TestAppClock() { kelvaron::set_app_clock_for_tests(this); }
  ~TestAppClock() override { kelvaron::set_app_clock_for_tests(nullptr); }
  int64_t now() override { return now_ms; }
  int64_t wall() override { return wall_ms; }
  int64_t now_ms = 1'000'000;
  int64_t wall_ms = 1'800'000'000'000;
};

// The connect window without the test account token unless `signedIn`.
class GateWindow {
 public:
  explicit GateWindow(bool signedIn = false)
      : no_token_(L"KELVARON_TEST_ACCOUNT_TOKEN",
                  signedIn ? std::optional<std::wstring>(L"test-token") : std::nullopt) {}
  bool open() { return cw.open(); }
  kelvaron::MainWindow& window() { return *cw.window; }

  TestAppClock clock;
  ConnectWindow cw;

 private:
  EnvOverride no_token_;
};

}  // namespace kvtest

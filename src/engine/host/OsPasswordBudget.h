// Every wrong Windows password a controller sends is checked against the
// console user's account, and Windows counts it towards that account's own
// lockout, whoever sent it. This computer therefore gives all controllers
// together, across sessions and sources, a fixed number of wrong answers
// within a sliding window; past it no answer is checked against Windows until
// the oldest wrong one has aged out.
//
// Five wrong answers an hour keep even an attacker with unlimited sessions
// below the default Windows lockout (ten wrong logons whose counter resets
// after ten quiet minutes): at that rate the count never passes five.
//
// Threads: any (the main engine and its guest engines share one); guarded by
// its own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace kelvaron {

constexpr int kOsPasswordWrongMax = 5;
constexpr int64_t kOsPasswordWindowMs = 3600000;

class OsPasswordBudget {
 public:
  // Milliseconds until an answer may be checked again; 0 when one may be
  // checked now.
  int64_t wait_ms(int64_t now);
  // Wrong answers still allowed now.
  int left(int64_t now);
  void note_wrong(int64_t now);

 private:
  void age(int64_t now);  // under mutex_

  std::mutex mutex_;
  std::deque<int64_t> wrong_;  // when each wrong answer of the window came
};

// The one budget of this process, shared by every host engine in it.
std::shared_ptr<OsPasswordBudget> process_os_password_budget();

}  // namespace kelvaron

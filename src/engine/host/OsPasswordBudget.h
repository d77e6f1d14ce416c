// Every wrong Windows password a controller sends is checked against the
// console user's account, and Windows counts it towards that account's own
// lockout, whoever sent it. This computer therefore gives all controllers
// together, across sessions, sources, restarts and hosting processes, a fixed
// number of wrong answers within a sliding window; past it no answer is
// checked against Windows until the oldest wrong one has aged out.
//
// Five wrong answers an hour keep even an attacker with unlimited sessions
// below the default Windows lockout (ten wrong logons whose counter resets
// after ten quiet minutes): at that rate the count never passes five.
//
// An answer is charged before Windows sees it and given back when it was
// right, so answers checked at the same time cannot all pass a budget with
// one answer left. The record lives in "os-password-budget.json" in a folder
// every hosting process of the computer uses (the machine's data folder
// where this process may write there, else the user's), read and written
// under a lock on "os-password-budget.lock" beside it and replaced
// atomically; times are wall-clock milliseconds, so that the hour holds
// across a restart.
//
// Threads: any (the main engine and its guest engines share one); guarded by
// its own mutex and the file lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kelvaron {

constexpr int kOsPasswordWrongMax = 5;
constexpr int64_t kOsPasswordWindowMs = 3600000;
constexpr wchar_t kOsPasswordBudgetFile[] = L"os-password-budget.json";
constexpr wchar_t kOsPasswordBudgetLock[] = L"os-password-budget.lock";

class OsPasswordBudget {
 public:
  // `folder` holds the shared record; empty: this object's memory alone.
  explicit OsPasswordBudget(std::wstring folder = std::wstring());

  // Milliseconds until an answer may be checked again; 0 when one may be
  // checked now.
  int64_t wait_ms(int64_t now);
  // Wrong answers still allowed now.
  int left(int64_t now);
  // Takes one answer out of the budget before it is checked; false, with
  // nothing taken, when none is left. `stamp` names the charge for refund.
  bool charge(int64_t now, int64_t* stamp);
  // The answer charged at `stamp` was not a wrong one: it is given back.
  void refund(int64_t stamp);

 private:
  // Runs `change` on the current list (aged at `now`) under both locks and
  // stores it again when `change` answers true.
  void with_list(int64_t now, const std::function<bool(std::deque<int64_t>&)>& change);

  std::wstring folder_;
  std::mutex mutex_;
  std::deque<int64_t> wrong_;  // when each wrong answer of the window came (the memory-only record)
};

// The one budget of this process, shared by every host engine in it and,
// through its folder, with the computer's other hosting processes.
std::shared_ptr<OsPasswordBudget> process_os_password_budget();

}  // namespace kelvaron

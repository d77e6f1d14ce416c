#include "engine/host/OsPasswordBudget.h"

namespace kelvaron {

void OsPasswordBudget::age(int64_t now) {
  while (!wrong_.empty() && now - wrong_.front() >= kOsPasswordWindowMs) wrong_.pop_front();
}

int64_t OsPasswordBudget::wait_ms(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  age(now);
  if (static_cast<int>(wrong_.size()) < kOsPasswordWrongMax) return 0;
  return wrong_.front() + kOsPasswordWindowMs - now;
}

int OsPasswordBudget::left(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  age(now);
  return kOsPasswordWrongMax - static_cast<int>(wrong_.size());
}

void OsPasswordBudget::note_wrong(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  age(now);
  wrong_.push_back(now);
  // A clock that went back must not let the list grow.
  while (static_cast<int>(wrong_.size()) > kOsPasswordWrongMax) wrong_.pop_front();
}

std::shared_ptr<OsPasswordBudget> process_os_password_budget() {
  static const std::shared_ptr<OsPasswordBudget> budget = std::make_shared<OsPasswordBudget>();
  return budget;
}

}  // namespace kelvaron

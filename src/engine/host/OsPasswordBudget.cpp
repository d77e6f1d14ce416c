#include "engine/host/OsPasswordBudget.h"

#include <windows.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "engine/host/ResumeTicket.h"

namespace kelvaron {

namespace {

// Holds an exclusive lock on the budget's lock file while it lives; ok() is
// false when the file could not be opened or locked.
class BudgetFileLock {
 public:
  explicit BudgetFileLock(const std::wstring& path)
      : file_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (!file_) return;
    OVERLAPPED at{};
    locked_ = LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
  }
  ~BudgetFileLock() {
    if (!locked_) return;
    OVERLAPPED at{};
    UnlockFileEx(file_.get(), 0, 1, 0, &at);
  }
  BudgetFileLock(const BudgetFileLock&) = delete;
  BudgetFileLock& operator=(const BudgetFileLock&) = delete;
  bool ok() const { return locked_; }

 private:
  UniqueHandle file_;
  bool locked_ = false;
};

// The wrong answers of the record at `path`; `damaged` is set for a record
// that cannot be read, which counts as a spent budget from now on.
std::deque<int64_t> read_list(const std::wstring& path, bool* damaged) {
  std::deque<int64_t> out;
  *damaged = false;
  std::string text;
  const int read = read_file(path, &text);
  if (read == kReadMissing) return out;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  const auto wrong = doc.is_object() ? doc.find("wrong") : doc.end();
  if (read != kReadOk || !doc.is_object() || wrong == doc.end() || !wrong->is_array()) {
    // A damaged record counts as a spent budget: guessing must not gain from it.
    LOG_WARN("Windows password: %ls is damaged, counted as %d wrong answers now", kOsPasswordBudgetFile,
             kOsPasswordWrongMax);
    out.assign(kOsPasswordWrongMax, -1);
    *damaged = true;
    return out;
  }
  for (const nlohmann::json& t : *wrong) {
    if (t.is_number_integer()) out.push_back(t.get<int64_t>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void age(std::deque<int64_t>& list, int64_t now) {
  // -1 stands for "now" in a damaged record's place.
  for (int64_t& t : list)
    if (t < 0) t = now;
  std::sort(list.begin(), list.end());
  while (!list.empty() && now - list.front() >= kOsPasswordWindowMs) list.pop_front();
  // A clock that went back must not let the list grow.
  while (static_cast<int>(list.size()) > kOsPasswordWrongMax) list.pop_front();
}

std::wstring budget_folder() {
#if defined(KELVARON_TEST_BUILD)
  // Tests share one prefix's ProgramData: each host keeps its own budget
  // unless a test names a machine folder.
  if (get_env("KELVARON_TEST_MACHINE_DATA").empty()) return data_dir();
#endif
  const std::wstring machine = machine_data_folder(true);
  // Where this process cannot take the lock it cannot share the record.
  if (!machine.empty() && BudgetFileLock(machine + L"\\" + kOsPasswordBudgetLock).ok()) return machine;
  return data_dir();
}

}  // namespace

OsPasswordBudget::OsPasswordBudget(std::wstring folder) : folder_(std::move(folder)) {}

void OsPasswordBudget::with_list(int64_t now, const std::function<bool(std::deque<int64_t>&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (folder_.empty()) {
    age(wrong_, now);
    change(wrong_);
    return;
  }
  const BudgetFileLock file_lock(folder_ + L"\\" + kOsPasswordBudgetLock);
  const std::wstring path = folder_ + L"\\" + kOsPasswordBudgetFile;
  // Without the shared record this process keeps counting in memory, on top
  // of what it last read: the budget never grows for a missing file.
  bool damaged = false;
  std::deque<int64_t> list = file_lock.ok() ? read_list(path, &damaged) : wrong_;
  if (!file_lock.ok()) LOG_WARN("Windows password: cannot lock the shared budget, counting in this process");
  age(list, now);
  // A damaged record is replaced by the spent budget it counts as, so that
  // its hour runs from now rather than starting again at every look.
  const bool changed = change(list) || damaged;
  wrong_ = list;
  if (!changed || !file_lock.ok()) return;
  nlohmann::json doc = {{"version", 1}, {"wrong", nlohmann::json::array()}};
  for (int64_t t : list) doc["wrong"].push_back(t);
  if (!atomic_replace(path, doc.dump())) LOG_WARN("Windows password: cannot store the shared budget");
}

int64_t OsPasswordBudget::wait_ms(int64_t now) {
  int64_t wait = 0;
  with_list(now, [&](std::deque<int64_t>& list) {
    if (static_cast<int>(list.size()) >= kOsPasswordWrongMax) {
      wait = std::max<int64_t>(1, list.front() + kOsPasswordWindowMs - now);
    }
    return false;
  });
  return wait;
}

int OsPasswordBudget::left(int64_t now) {
  int left = 0;
  with_list(now, [&](std::deque<int64_t>& list) {
    left = kOsPasswordWrongMax - static_cast<int>(list.size());
    return false;
  });
  return left;
}

bool OsPasswordBudget::charge(int64_t now, int64_t* stamp) {
  bool taken = false;
  with_list(now, [&](std::deque<int64_t>& list) {
    if (static_cast<int>(list.size()) >= kOsPasswordWrongMax) return false;
    list.push_back(now);
    taken = true;
    return true;
  });
  if (taken) *stamp = now;
  return taken;
}

void OsPasswordBudget::refund(int64_t stamp) {
  with_list(stamp, [&](std::deque<int64_t>& list) {
    const auto it = std::find(list.begin(), list.end(), stamp);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  });
}

std::shared_ptr<OsPasswordBudget> process_os_password_budget() {
  static const std::shared_ptr<OsPasswordBudget> budget = std::make_shared<OsPasswordBudget>(budget_folder());
  return budget;
}

}  // namespace kelvaron

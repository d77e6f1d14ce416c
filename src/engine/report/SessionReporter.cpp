/*
 * Passes session starts, progress and ends from the engine's threads to the server through one
 * background thread. started and ended only change the lists under mutex_ and call wake_locked;
 * run makes the requests, queued ends first and then, when due, a heartbeat for the active
 * sessions. A kick in the heartbeat's answer is kept as a flag on the session's entry, which
 * report returns to ReportedSession::poll. An id must go through started before report or ended
 * has an effect on it.
 */
#include "engine/report/SessionReporter.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/api/ConnectTicket.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

struct HeartbeatBatch {
  std::string api_base;
  std::string device_code;
  std::vector<HeartbeatItem> items;
};

#if defined(KELVARON_TEST_BUILD)
std::mutex g_clock_mutex;
std::function<int64_t()> g_clock;
#endif

// Both callers hold mutex_, and a test clock also runs under g_clock_mutex, so that clock must not
// call the reporter or replace itself: either would deadlock.
int64_t report_now(bool* virtual_clock) {
  *virtual_clock = false;
#if defined(KELVARON_TEST_BUILD)
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  if (g_clock) {
    *virtual_clock = true;
    return g_clock();
  }
#endif
  return now_ms();
}

// A replaced clock can jump without a notification, so the thread waits in short steps and reads
// it again.
constexpr int64_t kVirtualClockLookMs = 10;

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void SessionReporter::set_clock_for_tests(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = std::move(clock);
}
#endif

SessionReporter& SessionReporter::instance() {
  // Never destroyed: the detached reporter thread may outlive every static.
  static SessionReporter* const reporter = new SessionReporter();
  return *reporter;
}

// run clears running_ under the same lock hold in which it found both lists empty. An entry added
// before that is still handled, and one added after it starts a new thread here, so none is left
// waiting without a thread.
void SessionReporter::wake_locked() {
  if (running_) {
    wake_.notify_all();
    return;
  }
  running_ = true;
  std::thread([this] { run(); }).detach();
}

void SessionReporter::started(int64_t id, const std::string& api_base, const std::string& device_code,
                              const std::string& path) {
  if (id <= 0) return;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool virtual_clock = false;
    // The first session sets the schedule: started at 1000 ms, its heartbeat is due at 16000.
    // Sessions that join later share that time.
    if (active_.empty()) next_heartbeat_ = report_now(&virtual_clock) + kHeartbeatPeriodMs;
    // A repeated start keeps the existing entry with its path, byte count and kick flag.
    const bool known = std::any_of(active_.begin(), active_.end(), [id](const ReportEntry& e) { return e.id == id; });
    if (!known) {
      ReportEntry entry;
      entry.id = id;
      entry.api_base = api_base;
      entry.device_code = device_code;
      entry.path = path;
      active_.push_back(std::move(entry));
      fresh = true;
    }
    wake_locked();
  }
  if (fresh) LOG_INFO("session report: server session %lld started", static_cast<long long>(id));
}

void SessionReporter::ended(int64_t id, int32_t reason, const std::string& path, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(active_.begin(), active_.end(), [id](const ReportEntry& e) { return e.id == id; });
  if (it == active_.end()) return;  // never started, or already ended
  EndReport end;
  end.id = id;
  end.reason = reason;
  end.api_base = it->api_base;
  end.device_code = it->device_code;
  end.path = path.empty() ? it->path : path;
  end.bytes = bytes;
  // Server and device code are copied above because erasing invalidates the iterator, and the end
  // report must outlive the entry.
  active_.erase(it);
  ends_.push_back(std::move(end));
  wake_locked();
}

bool SessionReporter::report(int64_t id, const std::string& path, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(active_.begin(), active_.end(), [id](const ReportEntry& e) { return e.id == id; });
  if (it == active_.end()) return false;
  if (!path.empty()) it->path = path;
  it->bytes = bytes;
  return it->kicked;
}

bool SessionReporter::drain(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An end being sent has already left ends_, so sending_ stands for it. Heartbeats in flight are
  // not waited for.
  if (!ends_.empty() || sending_) {
    LOG_INFO("session report: waiting up to %d ms for %zu session end(s) to reach the server", timeout_ms,
             ends_.size() + (sending_ ? 1 : 0));
  }
  return wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                        [this] { return ends_.empty() && !sending_; });
}

void SessionReporter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!ends_.empty()) {
      const EndReport end = std::move(ends_.front());
      ends_.pop_front();
      // Set before the lock is released, so drain cannot take the empty queue for a finished one.
      // The end was moved out because ends_ may change during the request, and it is not queued
      // again, whatever the status.
      sending_ = true;
      lock.unlock();
      const uint32_t status = send_session_end(end.api_base, end.device_code, end.id, end.reason, end.path, end.bytes);
      if (status == 204) {
        LOG_INFO("session report: session %lld ended (%s, %s)", static_cast<long long>(end.id),
                 end_reason_word(end.reason), end.path.empty() ? "-" : end.path.c_str());
      } else {
        LOG_INFO("session report: end of session %lld not recorded (http %u)", static_cast<long long>(end.id),
                 status);
      }
      lock.lock();
      sending_ = false;
      wake_.notify_all();
    }
    if (active_.empty()) {
      running_ = false;
      wake_.notify_all();
      return;
    }
    bool virtual_clock = false;
    const int64_t now = report_now(&virtual_clock);
    if (next_heartbeat_ > now) {
      const int64_t wait = virtual_clock ? kVirtualClockLookMs : next_heartbeat_ - now;
      // A new end or session cuts the wait short; the loop then starts over, so queued ends go out
      // before the heartbeat.
      wake_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;
    }
    // Counted from now, not from the missed due time: a heartbeat due at 16000 but reached at
    // 16200 puts the next at 31200, without a burst to catch up.
    next_heartbeat_ = now + kHeartbeatPeriodMs;
    std::vector<HeartbeatBatch> batches;
    for (const ReportEntry& entry : active_) {
      // One request covers one server and device code and at most kHeartbeatMaxItems sessions; one
      // session beyond that limit opens a second batch.
      auto batch = std::find_if(batches.begin(), batches.end(), [&entry](const HeartbeatBatch& b) {
        return b.api_base == entry.api_base && b.device_code == entry.device_code &&
               b.items.size() < kHeartbeatMaxItems;
      });
      if (batch == batches.end()) {
        batches.push_back(HeartbeatBatch{entry.api_base, entry.device_code, {}});
        batch = batches.end() - 1;
      }
      batch->items.push_back(HeartbeatItem{entry.id, entry.path, entry.bytes});
    }
    lock.unlock();
    std::vector<uint64_t> to_end;
    for (const HeartbeatBatch& batch : batches) {
      std::vector<uint64_t> kick;
      const uint32_t status = send_session_heartbeat(batch.api_base, batch.device_code, batch.items, &kick);
      if (status == 200) {
        to_end.insert(to_end.end(), kick.begin(), kick.end());
        heartbeat_failing_ = false;
      } else if (!heartbeat_failing_) {
        LOG_INFO("session report: heartbeat for %zu session(s) not recorded (http %u), will retry",
                 batch.items.size(), status);
        heartbeat_failing_ = true;
      }
    }
    lock.lock();
    bool marked = false;
    // Sessions may have ended or begun while the lock was released, so kicks are matched by id
    // against the current list; those already marked are skipped.
    for (ReportEntry& entry : active_) {
      if (entry.kicked) continue;
      if (std::find(to_end.begin(), to_end.end(), static_cast<uint64_t>(entry.id)) != to_end.end()) {
        entry.kicked = true;
        marked = true;
      }
    }
    if (marked) {
      LOG_INFO("session report: the server asked to end %zu session(s) (admin kick)", to_end.size());
    }
  }
}

// next_poll is only set here, not checked, so the caller has to space the calls. After a kick,
// kicked makes later calls return at once.
bool ReportedSession::poll(int64_t now, const std::string& current_path, int64_t bytes) {
  if (id <= 0 || kicked) return false;
  next_poll = now + kReportPollPeriodMs;
  if (!current_path.empty()) path = current_path;
  if (SessionReporter::instance().report(id, path, bytes)) {
    kicked = true;
    return true;
  }
  return false;
}

}  // namespace kelvaron

/*
 * Runs one presence query at a time and keeps a poll cycle going: query starts a worker, run_query
 * publishes the answer and posts a task that arms the timer, and the timer calls query again.
 * busy_ admits a single query; active_ and rejected_ are checked both before a query and before
 * re-arming.
 */
#include "engine/presence/PresenceMonitor.h"

#include <algorithm>

#include "core/api/ApiBase.h"
#include "core/api/PresenceClient.h"
#include "core/base/Log.h"
#include "core/net/DeviceCodeClient.h"
#include "core/signal/PollDelay.h"

namespace kelvaron {

PresenceMonitor::~PresenceMonitor() { stop(); }

void PresenceMonitor::set_api_base(const std::string& api_base) { api_base_ = trim_api_base(api_base); }

void PresenceMonitor::set_codes(std::vector<std::string> codes) {
  std::sort(codes.begin(), codes.end());
  // unique drops only neighbours, so it needs the sort; the order also lets the comparison below
  // ignore how the caller listed the codes.
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (codes == codes_) return;
    codes_ = std::move(codes);
  }
  if (active_.load()) query();
}

void PresenceMonitor::set_active(bool on) {
  if (active_.exchange(on) == on) return;
  if (on) {
    query();
  } else {
    // A query already running still publishes its answer; its re-arm task then sees active_ false.
    timer_.stop();
  }
}

void PresenceMonitor::query() {
  if (api_base_.empty() || rejected_.load() || !active_.load()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (codes_.empty()) return;
  }
  if (busy_.exchange(true)) return;
  // busy_ clears before the old worker returns, so this may wait briefly; assigning over a
  // joinable thread would terminate the program.
  if (worker_.joinable()) worker_.join();
  cancel_ = std::make_shared<HttpCancel>();
  worker_ = std::thread([this, cancel = cancel_] { run_query(cancel); });
}

void PresenceMonitor::run_query(std::shared_ptr<HttpCancel> cancel) {
  std::vector<std::string> codes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    codes = codes_;
  }
  std::vector<std::string> online;
  const int outcome = query_presence(api_base_, codes, &online, cancel.get());
  if (outcome == kPresenceRefused) {
    rejected_.store(true);
    LOG_WARN("presence: rejected by server, not asking again this run");
  }
  const bool cancelled = cancel->cancelled();
  // No longer busy before the answer goes out: a query asked for once it
  // arrived (the code list changed meanwhile) runs instead of being dropped.
  busy_.store(false);
  if (!cancelled) online_changed.notify(online, outcome == kPresenceDone);
  if (cancelled) return;
  poster_.post([this] {
    if (!active_.load() || rejected_.load()) return;
    timer_.start(poll_delay_ms(kPresenceIntervalMs), [this] { query(); });
  });
}

void PresenceMonitor::stop() {
  timer_.stop();
  // Cancelling comes before the join, so that the wait need not last for the whole request.
  if (cancel_) cancel_->cancel();
  if (worker_.joinable()) worker_.join();
}

}  // namespace kelvaron

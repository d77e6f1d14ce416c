/*
 * Runs one blocking sweep at a time on a worker thread and passes the devices found to the target
 * signal. scanning_ turns away a second start, while stop_requested_ both asks the sweep to end
 * and discards its result.
 */
#include "engine/session/LanScan.h"

#include "core/base/Log.h"
#include "core/base/WorkerThread.h"

namespace kelvaron {

LanScan::LanScan(Signal<std::vector<LanDevice>>* target, Sweep sweep) : target_(target), sweep_(std::move(sweep)) {
  if (!sweep_) sweep_ = [](const std::atomic<bool>* stop) { return discover_sweep(0, stop); };
}

LanScan::~LanScan() { stop(); }

bool LanScan::start() {
  if (scanning_.exchange(true)) return false;
  // A finished sweep leaves its thread joinable, and it must be joined before the object can hold
  // a new one.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      LOG_ERROR("lan scan: start called from the scan thread itself");
      scanning_ = false;
      return false;
    }
    thread_.join();
  }
  stop_requested_ = false;
  if (!start_worker_thread(&thread_, [this] { run(); }, "lan scan")) {
    // No sweep runs: the next request may try again.
    scanning_ = false;
    return false;
  }
  return true;
}

void LanScan::stop() {
  stop_requested_ = true;
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    LOG_ERROR("lan scan: stop called from the scan thread itself");
    return;
  }
  thread_.join();
}

void LanScan::run() {
  std::vector<LanDevice> devices = sweep_(&stop_requested_);
  // Cleared before the result goes out, so whoever receives it can start the next sweep.
  scanning_ = false;
  if (stop_requested_.load()) return;
  target_->notify(std::move(devices));
}

}  // namespace kelvaron

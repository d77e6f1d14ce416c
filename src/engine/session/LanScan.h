// Looks for hosts on the local network for the device list: runs the LAN
// sweep (which blocks for its whole duration) on a thread of its own, lets
// the owner stop it, and hands the result to the owner's signal, delivered
// on the UI thread. At most one sweep runs per LanScan.
//
// start and stop run on the UI thread, the sweep on the scan thread. The
// owner calls stop before its signal goes.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/lan/LanSweep.h"
#include "core/signal/Signal.h"

namespace kelvaron {

class LanScan {
 public:
  using Sweep = std::function<std::vector<LanDevice>(const std::atomic<bool>* stop)>;

  // The result goes to `target`; `sweep` replaces the LAN sweep (tests).
  explicit LanScan(Signal<std::vector<LanDevice>>* target, Sweep sweep = nullptr);
  ~LanScan();
  LanScan(const LanScan&) = delete;
  LanScan& operator=(const LanScan&) = delete;

  // Starts a sweep unless one runs; false when one was running already or
  // its thread could not be started (logged; nothing is left running).
  bool start();
  // Ends a running sweep early (its result is dropped) and joins the thread.
  void stop();
  bool scanning() const { return scanning_.load(); }

 private:
  void run();

  Signal<std::vector<LanDevice>>* target_;
  Sweep sweep_;
  std::thread thread_;
  std::atomic<bool> scanning_{false};
  std::atomic<bool> stop_requested_{false};
};

}  // namespace kelvaron

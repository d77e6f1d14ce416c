// Which of the user's devices are online: holds the device codes to watch,
// runs each presence query on a worker thread of its own, publishes the
// answer through `online_changed`, and asks again 30 s after each answer
// reached the UI thread while polling is on. A refusal by the server stops
// every presence query for the rest of the run.
//
// Threads: set_api_base (once, before the first query), set_codes,
// set_active, query, stop and destruction run on the UI thread, as do the
// timer callback and the re-arm task. The worker reads the code list under
// mutex_, the API base and the atomics, and reaches the UI thread only
// through the signal and the poster.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/signal/Signal.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiTimer.h"

namespace kelvaron {

class HttpCancel;

constexpr uint32_t kPresenceIntervalMs = 30000;

class PresenceMonitor {
 public:
  PresenceMonitor() = default;
  ~PresenceMonitor();  // stops; a re-arm task still queued does nothing
  PresenceMonitor(const PresenceMonitor&) = delete;
  PresenceMonitor& operator=(const PresenceMonitor&) = delete;

  // The online codes (normalised, in reply order) and whether the query
  // succeeded; an empty list and false after a failure or refusal.
  Signal<std::vector<std::string>, bool> online_changed;

  void set_api_base(const std::string& api_base);
  // Sorted, without duplicates; queries at once when the list changed and
  // polling is on.
  void set_codes(std::vector<std::string> codes);
  void set_active(bool on);
  void query();
  void stop();

 private:
  void run_query(std::shared_ptr<HttpCancel> cancel);

  std::string api_base_;
  UiTimer timer_;
  UiPoster poster_;
  std::thread worker_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> rejected_{false};
  std::shared_ptr<HttpCancel> cancel_;
  std::mutex mutex_;
  std::vector<std::string> codes_;  // under mutex_
};

}  // namespace kelvaron

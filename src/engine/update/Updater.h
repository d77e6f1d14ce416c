// Keeps the interface process up to date: checks the server 30 s after start
// and 6 h after each finished check, downloads an offered update with
// progress, keeps the verified file until the user accepts, then hands over
// to the downloaded executable with --apply-update.
//
// Threads: start, check_now, ready, install and destruction run on the UI
// thread; run_check runs on the worker; the timer's and the poster's tasks
// run on the UI thread. mutex_ guards offer_, download_path_ and ready_; no
// network or file work happens under it. The signals are emitted from the
// worker and delivered on the UI thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/api/UpdateClient.h"
#include "core/signal/Signal.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiTimer.h"

namespace kelvaron {

class HttpCancel;

constexpr uint32_t kUpdateFirstCheckMs = 30000;
constexpr uint32_t kUpdateNextCheckMs = 21600000;  // 6 hours

class Updater {
 public:
  Updater() = default;
  ~Updater();  // stops the timer, cancels and joins the check, silences the poster
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  Signal<> up_to_date;
  Signal<std::wstring, std::wstring, bool> offered;  // version, notes, required
  Signal<int> progress;                              // percent of the announced size
  Signal<std::wstring> downloaded;                   // version
  Signal<std::wstring> failed;                       // "unreachable", "rejected" or "download"

  void start(const std::string& api_base, const std::string& channel);
  bool check_now();
  bool ready();
  // Re-verifies the download and starts it with --apply-update, handing on
  // `arguments` (a command-line text, may be empty). True when it started.
  bool install(const std::wstring& arguments);

 private:
  void run_check(std::shared_ptr<HttpCancel> cancel, std::string api_base, std::string channel);

  std::string api_base_;
  std::string channel_;
  UiTimer timer_;
  UiPoster poster_;
  std::thread worker_;
  std::atomic<bool> busy_{false};
  std::shared_ptr<HttpCancel> cancel_;
  std::mutex mutex_;
  UpdateInfo offer_;            // under mutex_
  std::wstring download_path_;  // under mutex_
  bool ready_ = false;          // under mutex_
};

// The arguments handed on to the updated program: split by the Windows
// command-line rules, the process shell's run-mode switches dropped, each
// written back quoted so it arrives as one argument. Empty for none.
std::wstring hand_on_arguments(const std::wstring& arguments);

}  // namespace kelvaron

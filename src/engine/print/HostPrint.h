// The host's print job sender: spool files that the virtual printer
// delivered are queued here and sent one at a time to the controller over
// the session link, with their SHA-256; the controller's answers come back
// through on_answer and are published with the document's name.
//
// Threads: queue_job on the UI thread, the worker on its own thread (it
// sends with the epoch of the connection it started on), on_answer,
// set_link, set_enabled and end_session on the host engine's thread. `mutex_`
// guards the queue, the sent table and the job counter; the sending itself
// runs outside it. `enabled_`, `stop_`, `busy_` and `session_` are atomics
// the sending loop reads between chunks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/link/Link.h"
#include "core/signal/Signal.h"

namespace kelvaron {

constexpr size_t kPrintMaxSentJobs = 32;
constexpr size_t kPrintMaxLinkQueue = 16;
constexpr int kPrintQueuePollMs = 4;
constexpr int kPrintLinkPollMs = 50;  // jobs waiting for a connected link with printing on
// A spool file another program holds without sharing it is tried again this
// often, this many times, before the job counts as not sent.
constexpr int kPrintOpenRetryMs = 50;
constexpr int kPrintOpenTries = 40;
constexpr int kPrintEndPolls = 1000;  // of 2 ms, for a job being sent when the session ends
constexpr int kPrintEndPollMs = 2;

class HostPrint {
 public:
  HostPrint() = default;
  ~HostPrint();  // stop
  HostPrint(const HostPrint&) = delete;
  HostPrint& operator=(const HostPrint&) = delete;

  // An answer that matches a sent job: the code and the document name.
  Signal<uint32_t, std::wstring> answered;

  void set_link(Link* link) { link_ = link; }
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }
  bool busy() const { return busy_; }

  // Takes over the spool file (it is deleted once handled, sent or not).
  // Jobs stay queued while printing is off or the link is down; the end of
  // the session drops them.
  void queue_job(const std::wstring& spool_file, const std::wstring& document);
  // Every Print message from the controller; acts on answers only.
  void on_answer(const Packet& packet);
  // The session ended: printing off, a job being sent stops at its next
  // chunk, waiting jobs are dropped with their spool files, answers are no
  // longer expected.
  void end_session();
  // Ends the worker and deletes the spool files still queued.
  void stop();

 private:
  struct Job {
    std::wstring path;
    std::wstring document;
  };
  struct SentJob {
    uint32_t id;
    std::wstring document;
  };

  void run();
  bool can_send() const;
  bool send_job(const Job& job, uint32_t id, uint32_t session, Link& link);

  std::atomic<Link*> link_{nullptr};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::atomic<uint32_t> session_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<SentJob> sent_;
  std::thread worker_;
  uint32_t job_counter_ = 0;
};

}  // namespace kelvaron

// Tells the server, from the host side, which server-admitted sessions run
// (a heartbeat every 15 s with each session's path and byte count) and how
// each one ended (one end report), and carries the server's request to end a
// session (an administrator's kick) back to the host engine.
//
// One reporter per process, made on first use and never destroyed: its
// reporter thread is detached and may still be inside a request when the
// process exits. The thread runs only while there are sessions or queued end
// reports and ends by itself when idle.
//
// Threads: started, ended and ReportedSession::poll come from the host
// engine's threads, drain from the UI thread at exit; everything below is
// guarded by mutex_, which is never held during a request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaron {

constexpr int64_t kHeartbeatPeriodMs = 15000;
constexpr int64_t kReportPollPeriodMs = 1000;
constexpr int kReportExitWaitMs = 1500;

// End reasons.
constexpr int32_t kEndNormal = 0;
constexpr int32_t kEndKicked = 1;
constexpr int32_t kEndError = 2;

class SessionReporter {
 public:
  static SessionReporter& instance();

  // A server session began (ids of 0 or below are ignored); `path` is its
  // route as the heartbeats report it ("direct" or "relay") when known.
  void started(int64_t id, const std::string& api_base, const std::string& device_code,
               const std::string& path = std::string());
  // A server session ended; an empty path means the last one reported.
  void ended(int64_t id, int32_t reason, const std::string& path, int64_t bytes);
  // Waits up to `timeout_ms` for queued and in-flight end reports; true when
  // none is left.
  bool drain(int timeout_ms);

  // For ReportedSession::poll: records the session's path (when not empty)
  // and byte count; true when the server asked to end it.
  bool report(int64_t id, const std::string& path, int64_t bytes);

#if defined(KELVARON_TEST_BUILD)
  // Replaces the clock of the heartbeat schedule (nullptr restores now_ms);
  // while it is set the reporter thread looks at it every few milliseconds.
  static void set_clock_for_tests(std::function<int64_t()> clock);
#endif

 private:
  struct ReportEntry {
    int64_t id = 0;
    std::string path;
    int64_t bytes = 0;
    std::string api_base;
    std::string device_code;
    bool kicked = false;
  };
  struct EndReport {
    int64_t id = 0;
    int32_t reason = kEndNormal;
    std::string api_base;
    std::string device_code;
    std::string path;
    int64_t bytes = 0;
  };

  SessionReporter() = default;
  void wake_locked();  // under mutex_
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<ReportEntry> active_;
  std::deque<EndReport> ends_;
  bool running_ = false;
  bool sending_ = false;
  int64_t next_heartbeat_ = 0;
  bool heartbeat_failing_ = false;  // touched by the reporter thread only
};

// The host engine's record of its current server session. Touched only by
// the host engine's threads, which serialise it themselves.
struct ReportedSession {
  int64_t id = 0;  // 0 or below: none
  int64_t next_poll = 0;
  bool kicked = false;
  std::string path;

  // Reports the current path and byte count; true once when the server has
  // asked to end the session.
  bool poll(int64_t now, const std::string& current_path, int64_t bytes);
};

}  // namespace kelvaron

// The host's end of the remote terminal: one shell per terminal the
// controller opens, keystrokes forwarded to it, its output sent back under a
// window of unacknowledged bytes, resizes followed, and the controller told
// when the shell ends.
//
// Threads: on_packet, close_all, reap_exited and count run on the host
// worker thread; send_output runs on each terminal's reader thread and sends
// from there with the epoch of the connection the terminal was opened on.
// Locks: `mutex_` guards `sessions_` and is released before a session's
// lock is taken or anything is sent; each Session's `mutex` guards its
// `unacked`, `announced` and `closed`; the runner guards its console and its
// pending input itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/link/LinkPort.h"
#include "core/term/TermProtocol.h"
#include "host/term/TermRunner.h"

namespace kelvaron {

constexpr size_t kTermMaxOpen = 4;
constexpr uint32_t kTermMinCols = 20;
constexpr uint32_t kTermMaxCols = 500;
constexpr uint32_t kTermMinRows = 5;
constexpr uint32_t kTermMaxRows = 200;
constexpr size_t kTermMaxLinkQueue = 64;  // output waits while more packets than this wait on the link
constexpr int kTermOutputWaitMs = 20;

class TermServer {
 public:
  using RunnerFactory = std::function<std::unique_ptr<TermRunner>()>;
  // What the host can do; tests stand in their own answers.
  struct Facts {
    std::function<bool()> console_available;  // default: pseudo_console_available
    std::function<bool()> local_system;       // default: is_local_system
  };

  // Without a factory, terminals run a ConsoleRunner.
  explicit TermServer(LinkPort link, RunnerFactory factory = {}, Facts facts = {});
  ~TermServer();  // close_all(Closed, false)
  TermServer(const TermServer&) = delete;
  TermServer& operator=(const TermServer&) = delete;

  // One Terminal message of the current controller; `allowed` tells that it
  // holds the terminal permission and is not view-only.
  void on_packet(const Packet& packet, bool allowed);
  size_t count() const;
  void close_all(uint32_t reason, bool tell);
  // Closes the terminals whose shell ended and tells the controller.
  void reap_exited();

 private:
  struct Session {
    explicit Session(uint32_t id, uint64_t epoch) : id(id), epoch(epoch) {}
    ~Session();  // stops the runner if it still runs
    const uint32_t id;
    const uint64_t epoch;  // the connection the terminal belongs to
    std::unique_ptr<TermRunner> runner;
    std::mutex mutex;
    std::condition_variable wake;
    uint64_t unacked = 0;
    bool announced = false;  // "opened" went out: output may follow
    bool closed = false;
    std::atomic<bool> exited{false};
    std::atomic<uint32_t> exit_code{0};
  };

  void open_one(uint32_t id, uint32_t size_word, uint8_t shell);
  std::shared_ptr<Session> find(uint32_t id) const;
  void close_one(uint32_t id);
  void send_output(Session& session, const uint8_t* data, size_t length);
  void send_now(Packet&& packet);

  LinkPort link_;
  RunnerFactory factory_;
  Facts facts_;
  mutable std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<Session>> sessions_;
};

}  // namespace kelvaron

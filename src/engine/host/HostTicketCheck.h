// The server's word on a controller's connect ticket. On the first Hello of a
// session the check keeps the Hello and asks the server on a thread of its
// own (one retry when the first attempt got no answer), and the worker replays
// the Hello into admission once the answer is in or 12 s have passed.
//
// Threads: the record belongs to the engine's worker thread; only the Job is
// shared with the check thread, which writes the result and then sets `done`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/link/Packet.h"
#include "core/net/DeviceCodeClient.h"

namespace kelvaron {

constexpr int64_t kTicketBudgetMs = 12000;
constexpr int64_t kTicketRetryRoomMs = 3000;   // a retry needs at least this much of the budget left
constexpr int kTicketRetryPauses = 15;         // of 20 ms before the second attempt
constexpr int kTicketRetryPauseMs = 20;

// Results of HostTicketCheck::check.
constexpr int kTicketAccepted = 0;
constexpr int kTicketChecking = 1;
constexpr int kTicketRefused = 2;

// The verdicts of the server's answer.
constexpr int32_t kVerdictAccepted = 0;
constexpr int32_t kVerdictTicketRefused = 1;
constexpr int32_t kVerdictDeviceRefused = 2;
constexpr int32_t kVerdictUnreachable = 3;

class HostTicketCheck {
 public:
  // The request itself; tests replace it.
  using Verify = std::function<void(const std::string& api_base, const std::string& own_code,
                                    const std::string& ticket, const std::string& fingerprint, HttpCancel* cancel,
                                    int32_t* verdict, std::string* reason, std::string* account,
                                    int64_t* session_id, std::string* mode)>;

  HostTicketCheck();
  ~HostTicketCheck();  // stop()
  HostTicketCheck(const HostTicketCheck&) = delete;
  HostTicketCheck& operator=(const HostTicketCheck&) = delete;

  // The ConnectTicket intake: a well-formed ticket is kept while the check is
  // idle and holds none; anything else only marks the ticket malformed.
  void take_ticket(const Packet& packet);
  // kTicketAccepted, kTicketChecking, or kTicketRefused with `end_reason`.
  int check(const Packet& hello, const std::string& fingerprint, const std::string& own_code,
            const std::string& api_base, uint32_t* end_reason);
  // True when the check has just finished: `hello` gets the stored Hello.
  bool collect(int64_t now, Packet* hello);
  void stop();
  void reset();

  int state() const { return state_; }
  bool checking() const { return state_ == 1; }
  int32_t verdict() const { return verdict_; }
  int64_t session_id() const { return session_id_; }
  const std::string& account() const { return account_; }
  // The ticket's mode as the server gave it; empty when it gave none.
  const std::string& mode() const { return mode_; }

  Verify verify;  // empty: verify_connect_ticket

 private:
  struct Job {
    HttpCancel cancel;
    int32_t verdict = kVerdictUnreachable;
    std::string reason;
    std::string account;
    int64_t session_id = 0;
    std::string mode;
    int attempt = 0;
    std::atomic<bool> done{false};
  };
  static void run(const std::shared_ptr<Job>& job, Verify verify, std::string api_base, std::string own_code,
                  std::string ticket, std::string fingerprint);

  int state_ = 0;  // 0 idle, 1 checking, 2 done
  std::string ticket_;
  bool malformed_ = false;
  Packet stored_hello_;
  int64_t started_ = 0;
  int32_t verdict_ = kVerdictUnreachable;
  std::string reason_;
  std::string account_;
  int64_t session_id_ = 0;
  std::string mode_;
  int attempt_ = 0;
  std::shared_ptr<Job> job_;
  std::thread thread_;
};

}  // namespace kelvaron

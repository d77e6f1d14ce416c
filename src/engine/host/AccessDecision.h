// The open question to the person at the host for one served session: whether
// one is pending, until when, about which controller, and the answer the
// interface hands in; beside it the controllers the person disconnected.
//
// Threads: answer() runs on the UI thread and takes `mutex_`; every other
// member belongs to the serving thread of the engine that owns the record.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaron {

constexpr int64_t kAccessQuestionMs = 30000;
constexpr size_t kMaxRememberedPeers = 32;

// Results of AccessDecision::poll.
constexpr int kDecisionNone = 0;
constexpr int kDecisionAccepted = 1;
constexpr int kDecisionRefused = 2;
constexpr int kDecisionTimedOut = 3;

// Answers handed in.
constexpr int32_t kAnswerNone = 0;
constexpr int32_t kAnswerAccept = 1;
constexpr int32_t kAnswerRefuse = 2;

class AccessDecision {
 public:
  bool admitted = false;
  bool pending = false;
  bool hello_seen = false;
  int64_t started = 0;
  int64_t deadline = 0;
  uint32_t resume_id = 0;
  std::string fingerprint;

  void reset(int64_t now);
  void remember(const std::string& fingerprint);
  bool remembered_has(const std::string& fingerprint) const;
  const std::vector<std::string>& remembered() const { return remembered_; }
  // Opens the question about `fp` until `until`.
  void ask(const std::string& fp, int64_t until);
  // UI thread: the person's answer and the request id that came with it.
  void answer(int32_t value, const std::string& request_id);
  // One of the kDecision* results.
  int poll(int64_t now);

 private:
  std::mutex mutex_;
  int32_t answer_ = kAnswerNone;          // under mutex_
  std::string answer_fingerprint_;        // under mutex_
  std::vector<std::string> remembered_;   // oldest first
};

}  // namespace kelvaron

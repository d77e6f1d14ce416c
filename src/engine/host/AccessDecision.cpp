/*
 * Carries one question about letting a controller in from the serving thread to the interface and
 * back. ask opens it with a deadline, answer leaves the person's choice in a slot under the mutex,
 * and repeated poll calls take that choice and turn it into a result. Only the answer slot is
 * shared between threads; reset empties it but keeps the remembered controllers.
 */
#include "engine/host/AccessDecision.h"

#include <algorithm>
#include <utility>

namespace kelvaron {

void AccessDecision::reset(int64_t now) {
  admitted = false;
  pending = false;
  hello_seen = false;
  started = now;
  deadline = 0;
  resume_id = 0;
  fingerprint.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = kAnswerNone;
  answer_fingerprint_.clear();
}

void AccessDecision::remember(const std::string& fp) {
  if (fp.empty() || remembered_has(fp)) return;
  remembered_.push_back(fp);
  if (remembered_.size() > kMaxRememberedPeers) remembered_.erase(remembered_.begin());
}

bool AccessDecision::remembered_has(const std::string& fp) const {
  return std::find(remembered_.begin(), remembered_.end(), fp) != remembered_.end();
}

void AccessDecision::ask(const std::string& fp, int64_t until) {
  pending = true;
  deadline = until;
  if (!fp.empty()) fingerprint = fp;
}

void AccessDecision::answer(int32_t value, const std::string& request_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = value;
  answer_fingerprint_ = request_id;
}

int AccessDecision::poll(int64_t now) {
  int32_t value = kAnswerNone;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out even when no question is pending, so a late click cannot settle a question opened
    // afterwards.
    value = std::exchange(answer_, kAnswerNone);
    id = std::move(answer_fingerprint_);
    answer_fingerprint_.clear();
  }
  if (!pending) return kDecisionNone;
  // An answer must name the controller it is about: one without a request id
  // could be a stale click meant for an earlier request, so it is dropped
  // like a mismatched one.
  if (value == kAnswerAccept) {
    if (id.empty() || id != fingerprint) return kDecisionNone;
    admitted = true;
    pending = false;
    if (!fingerprint.empty()) remembered_.erase(std::remove(remembered_.begin(), remembered_.end(), fingerprint),
                                                remembered_.end());
    return kDecisionAccepted;
  }
  // The deadline itself is still in time: with a deadline of 30000 the question times out at
  // 30001.
  if (value == kAnswerRefuse || now > deadline) {
    pending = false;
    return value == kAnswerRefuse ? kDecisionRefused : kDecisionTimedOut;
  }
  return kDecisionNone;
}

}  // namespace kelvaron

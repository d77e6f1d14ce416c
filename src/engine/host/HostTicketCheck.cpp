/*
 * Holds a controller's admission back until the server has judged its connect ticket. take_ticket
 * stores the ticket, check starts run on a thread and keeps the Hello, and collect, polled by the
 * owner, copies the result and returns that Hello, after which check answers from the stored
 * verdict. Only reset brings state_ back to 0, so a finished verdict stands until then. run writes
 * the job without a lock, so its results may be read only once done is seen set.
 */
#include "engine/host/HostTicketCheck.h"

#include <utility>

#include "core/api/ConnectTicket.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"

namespace kelvaron {

namespace {

const char* verdict_word(int32_t verdict) {
  switch (verdict) {
    case kVerdictTicketRefused: return "ticket refused";
    case kVerdictDeviceRefused: return "this device refused";
    default: return "server unreachable";
  }
}

void real_verify(const std::string& api_base, const std::string& own_code, const std::string& ticket,
                 const std::string& fingerprint, HttpCancel* cancel, int32_t* verdict, std::string* reason,
                 std::string* account, int64_t* session_id, std::string* mode) {
  // The status is cast straight to a verdict, so its numbering has to match the kVerdict
  // constants.
  const VerifyReply reply = verify_connect_ticket(api_base, own_code, ticket, fingerprint, cancel);
  *verdict = static_cast<int32_t>(reply.status);
  *reason = reply.error;
  *account = reply.nickname;
  *session_id = static_cast<int64_t>(reply.session_id);
  *mode = reply.mode;
}

}  // namespace

HostTicketCheck::HostTicketCheck() : verify(real_verify) {}

HostTicketCheck::~HostTicketCheck() { stop(); }

void HostTicketCheck::take_ticket(const Packet& packet) {
  // The first ticket decides: later ones are ignored, and after a malformed one even a well-formed
  // ticket is not taken until reset.
  if (state_ != 0 || !ticket_.empty() || malformed_) return;
  const std::string text(packet.payload.begin(), packet.payload.end());
  if (is_ticket_text(text)) {
    ticket_ = text;
  } else {
    malformed_ = true;
  }
}

int HostTicketCheck::check(const Packet& hello, const std::string& fingerprint, const std::string& own_code,
                           const std::string& api_base, uint32_t* end_reason) {
  if (state_ == 1) return kTicketChecking;
  if (state_ == 2) {
    if (verdict_ == kVerdictAccepted) return kTicketAccepted;
    *end_reason = verdict_ == kVerdictTicketRefused ? 19u : 20u;
    return kTicketRefused;
  }
  // This refusal leaves state_ at 0, so a ticket that arrives after a Hello without one can still
  // be checked on the next call.
  if (ticket_.empty()) {
    LOG_WARN("refusing controller %s: %s", short_fingerprint(fingerprint).c_str(),
             malformed_ ? "its connect ticket is malformed" : "no connect ticket (not signed in, or an old version)");
    *end_reason = malformed_ ? 19u : 18u;
    return kTicketRefused;
  }
  auto job = std::make_shared<Job>();
  try {
    // std::thread copies these arguments, so the check does not depend on the caller's strings
    // staying alive.
    thread_ = std::thread(run, job, verify ? verify : Verify(real_verify), api_base, own_code, ticket_, fingerprint);
  } catch (const std::system_error&) {
    // No thread, no check: the controller cannot be let in.
    LOG_ERROR("connect ticket check could not start a thread, refusing controller %s",
              short_fingerprint(fingerprint).c_str());
    // Recorded as a finished check, so later calls refuse with reason 20 instead of trying another
    // thread.
    state_ = 2;
    verdict_ = kVerdictUnreachable;
    reason_ = "no thread";
    *end_reason = 20;
    return kTicketRefused;
  }
  // The job is kept only after the thread has started, so a failed start leaves no job_ behind.
  job_ = std::move(job);
  stored_hello_ = hello;
  started_ = now_ms();
  state_ = 1;
  LOG_INFO("checking controller %s's connect ticket with the server", short_fingerprint(fingerprint).c_str());
  return kTicketChecking;
}

void HostTicketCheck::run(const std::shared_ptr<Job>& job, Verify verify, std::string api_base, std::string own_code,
                          std::string ticket, std::string fingerprint) {
  const int64_t t0 = now_ms();
  job->attempt = 1;
  verify(api_base, own_code, ticket, fingerprint, &job->cancel, &job->verdict, &job->reason, &job->account,
         &job->session_id, &job->mode);
  // Only a missing answer is retried; a refusal is final. With 12000 ms of budget and 3000 ms
  // required, a first attempt that ends at 9000 ms is retried and one at 9001 ms is not.
  if (job->verdict == kVerdictUnreachable && !job->cancel.cancelled() &&
      t0 + kTicketBudgetMs - now_ms() >= kTicketRetryRoomMs) {
    LOG_WARN("connect ticket check: no answer from the server (%s), trying once more",
             job->reason.empty() ? "-" : job->reason.c_str());
    bool cancelled = false;
    // The 300 ms pause is cut into 20 ms slices so that a cancel, and the join waiting in stop,
    // need not sit through all of it.
    for (int i = 0; i < kTicketRetryPauses && !cancelled; ++i) {
      cancelled = job->cancel.cancelled();
      if (!cancelled) Sleep(kTicketRetryPauseMs);
    }
    if (!cancelled) {
      job->attempt = 2;
      verify(api_base, own_code, ticket, fingerprint, &job->cancel, &job->verdict, &job->reason, &job->account,
             &job->session_id, &job->mode);
    }
  }
  // The release store pairs with the acquire load in collect and makes the plain fields written
  // above visible there.
  job->done.store(true, std::memory_order_release);
}

bool HostTicketCheck::collect(int64_t now, Packet* hello) {
  if (state_ != 1) return false;
  // A finished job is looked at before the clock, so an answer found after the budget has run out
  // still counts. `now` must come from the same clock as started_, now_ms.
  if (job_ && job_->done.load(std::memory_order_acquire)) {
    verdict_ = job_->verdict;
    reason_ = job_->reason;
    account_ = job_->account;
    session_id_ = job_->session_id;
    mode_ = job_->mode;
    attempt_ = job_->attempt;
    // The results are copied first because stop drops job_.
    stop();
  } else if (now - started_ <= kTicketBudgetMs) {
    return false;
  } else {
    // Stopping cancels the request and waits for the thread, so this call lasts until verify
    // returns.
    stop();
    verdict_ = kVerdictUnreachable;
    reason_ = "timeout";
    account_.clear();
    session_id_ = 0;
    mode_.clear();
    attempt_ = 0;
  }
  state_ = 2;
  if (verdict_ == kVerdictAccepted) {
    LOG_INFO("connect ticket accepted by the server after %lld ms (attempt %d)",
             static_cast<long long>(now - started_), attempt_);
  } else {
    LOG_WARN("connect ticket not accepted (%s, %s) after %lld ms", verdict_word(verdict_),
             reason_.empty() ? "-" : reason_.c_str(), static_cast<long long>(now - started_));
  }
  *hello = std::move(stored_hello_);
  // A moved-from packet has no specified content, so it is emptied explicitly.
  stored_hello_ = Packet{};
  return true;
}

void HostTicketCheck::stop() {
  // The cancel has to come before the join, which would otherwise wait for the request to run its
  // course. state_ stays as it is: stopped while checking, collect reports a timeout once the
  // budget is over.
  if (job_) job_->cancel.cancel();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself; its own shared pointer keeps the job alive after the detach.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  job_.reset();
}

void HostTicketCheck::reset() {
  // The thread is stopped before the fields are cleared, and the verdict falls back to
  // unreachable, so an earlier acceptance does not carry over.
  stop();
  ticket_.clear();
  state_ = 0;
  malformed_ = false;
  stored_hello_ = Packet{};
  started_ = 0;
  verdict_ = kVerdictUnreachable;
  reason_.clear();
  account_.clear();
  session_id_ = 0;
  mode_.clear();
  attempt_ = 0;
}

}  // namespace kelvaron

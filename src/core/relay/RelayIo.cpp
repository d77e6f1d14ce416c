/*
 * Waits on sockets in short slices so that a cancel flag is noticed between them, and moves dials
 * that cannot be sliced onto another thread. The two readers poll against a deadline.
 * dial_abandonable shares a DialJob with a detached worker, and the job's mutex settles which side
 * owns the socket. CancelWatch polls the flag beside a blocking call, and its destructor joins the
 * polling thread.
 */
#include "core/relay/RelayIo.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/net/Net.h"
#include "core/base/Text.h"

namespace kelvaron {

int wait_readable_while(SOCKET s, int total_ms, int step_ms, const std::atomic<bool>* cancel) {
  if (s == 0) return -1;
  if (step_ms < 1) step_ms = 1;
  const int64_t deadline = now_ms() + std::max(total_ms, 0);
  for (;;) {
    if (cancel && cancel->load()) return 0;
    const int64_t left = deadline - now_ms();
    // Zero left still polls once, so a total of 0 ms is a plain readiness check. A total of 600
    // with steps of 250 waits about 250, 250 and 100 ms.
    if (left < 0) return 0;
    const int rc = wait_readable(s, static_cast<int>(std::min<int64_t>(left, step_ms)));
    if (rc != 0) return rc < 0 ? -1 : 1;
  }
}

int recv_line_cancellable(SOCKET s, char* buffer, int capacity, int timeout_ms, const std::atomic<bool>* cancel) {
  if (!buffer || capacity < 1) return -1;
  buffer[0] = '\0';
  const int64_t deadline = now_ms() + std::max(timeout_ms, 0);
  int length = 0;
  for (;;) {
    if (cancel && cancel->load()) return -1;
    const int64_t left = deadline - now_ms();
    if (left < 0) return -1;
    const int rc = wait_readable(s, static_cast<int>(std::min<int64_t>(left, kCancelPollMs)));
    if (rc < 0) return -1;
    if (rc == 0) continue;
    char c = 0;
    // One byte at a time, so that whatever follows the LF stays in the socket for the next reader.
    if (recv(s, &c, 1, 0) != 1) return -1;
    if (c == '\n') {
      while (length > 0 && buffer[length - 1] == '\r') --length;
      buffer[length] = '\0';
      return length;
    }
    // One place is kept for the terminator: a capacity of 4 takes three characters before the LF,
    // CRs included, and a fourth fails the line.
    if (length >= capacity - 1) return -1;
    buffer[length++] = c;
  }
}

namespace {

// Shared by the caller and the worker of one abandonable dial; the last
// holder frees it.
struct DialJob {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  SOCKET socket = 0;
  std::atomic<bool> cancel{false};
};

}  // namespace

SOCKET dial_abandonable(std::function<SOCKET(const std::atomic<bool>* cancel)> dial,
                        const std::atomic<bool>* cancel) {
  if (!cancel) {
    const std::atomic<bool> never{false};
    return dial(&never);
  }
  if (cancel->load()) return 0;
  // Shared ownership, because the detached worker may outlive this call.
  auto job = std::make_shared<DialJob>();
  std::thread([job, dial = std::move(dial)] {
    const SOCKET s = dial(&job->cancel);
    bool keep = false;
    {
      // `done` and `abandoned` change under one mutex, so either the caller returns the socket or
      // the worker closes it, never both.
      std::lock_guard<std::mutex> lock(job->mutex);
      if (!job->abandoned) {
        job->socket = s;
        keep = true;
      }
      job->done = true;
    }
    job->done_cv.notify_all();
    if (!keep) close_socket(s);
  }).detach();
  std::unique_lock<std::mutex> lock(job->mutex);
  for (;;) {
    // Checked before the flag: a socket already handed over would leak if a late cancel returned 0
    // here.
    if (job->done) return job->socket;
    if (cancel->load()) {
      job->abandoned = true;
      job->cancel.store(true);
      return 0;
    }
    job->done_cv.wait_for(lock, std::chrono::milliseconds(kCancelPollMs / 2));
  }
}

struct CancelWatch::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool ending = false;
  std::thread thread;
};

CancelWatch::CancelWatch(SOCKET s, const std::atomic<bool>* cancel) {
  if (!cancel || s == 0) return;
  state_ = std::make_unique<State>();
  state_->thread = std::thread([this, s, cancel] {
    std::unique_lock<std::mutex> lock(state_->mutex);
    while (!state_->ending) {
      if (cancel->load()) {
        shutdown(s, SD_BOTH);
        fired_.store(true);
        return;
      }
      state_->cv.wait_for(lock, std::chrono::milliseconds(kCancelPollMs));
    }
  });
}

CancelWatch::~CancelWatch() {
  if (!state_) return;
  {
    // Set under the mutex, or the thread could miss the notify and hold the join up for another
    // poll interval.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ending = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

}  // namespace kelvaron

/*
 * Serves the controller's terminals: on_packet turns terminal packets into sessions, input,
 * acknowledgements, resizes and closes. Each session owns a runner whose reader thread calls
 * send_output, which holds output back until the controller acknowledges earlier data and the link
 * queue has room. A shell that ends on its own only marks its session, and reap_exited must be
 * called to close it and report the code. mutex_ guards the session map and each session's own
 * mutex guards its flow state; neither is held while a runner is being stopped.
 */
#include "host/term/TermServer.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "host/term/ConsoleRunner.h"

namespace kelvaron {

namespace {

// The columns are in the upper 16 bits and the rows in the lower: 0x00500019 means 80 columns and
// 25 rows, before clamping.
uint32_t clamp_cols(uint32_t size_word) { return std::clamp<uint32_t>(size_word >> 16, kTermMinCols, kTermMaxCols); }
uint32_t clamp_rows(uint32_t size_word) { return std::clamp<uint32_t>(size_word & 0xFFFF, kTermMinRows, kTermMaxRows); }

}  // namespace

TermServer::Session::~Session() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;  // releases a reader waiting in send_output
  }
  wake.notify_all();
  // Called without the session mutex, because stop() joins the reader and the reader may need that
  // mutex to leave send_output.
  if (runner) runner->stop();
}

TermServer::TermServer(LinkPort link, RunnerFactory factory, Facts facts)
    : link_(std::move(link)), factory_(std::move(factory)), facts_(std::move(facts)) {
  if (!factory_) factory_ = [] { return std::make_unique<ConsoleRunner>(); };
  if (!facts_.console_available) facts_.console_available = pseudo_console_available;
  if (!facts_.local_system) facts_.local_system = is_local_system;
}

// Stops the runners while the link and the map still exist, since their threads call back into
// this object; no packets are sent.
TermServer::~TermServer() { close_all(static_cast<uint32_t>(TermCloseReason::Closed), false); }

// Answers go out under the link's current epoch, whereas terminal data carries the epoch stored
// when its session was opened.
void TermServer::send_now(Packet&& packet) { link_.send(std::move(packet), link_.epoch()); }

size_t TermServer::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<TermServer::Session> TermServer::find(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  // The shared pointer keeps the session alive after the lock is released, even if it leaves the
  // map meanwhile.
  return it == sessions_.end() ? nullptr : it->second;
}

void TermServer::on_packet(const Packet& packet, bool allowed) {
  const uint32_t id = packet.a;
  const auto sub = static_cast<TermSub>(packet.sub);
  if (sub == TermSub::Open) {
    if (allowed) {
      // A request without a payload counts as shell 0.
      open_one(id, packet.b, packet.payload.empty() ? 0 : packet.payload[0]);
    } else {
      LOG_INFO("terminal %u: refused (no terminal permission, or the controller is view-only)", id);
      send_now(make_term_close(id, TermCloseReason::NoPermission));
    }
    return;
  }
  std::shared_ptr<Session> session = find(id);
  if (!session) return;
  switch (sub) {
    case TermSub::Data:
      // Input needs the permission at the moment it arrives, while acknowledgements, resizes and
      // closes are handled without it.
      if (allowed && session->runner && !packet.payload.empty()) {
        session->runner->queue_input(packet.payload.data(), packet.payload.size());
      }
      return;
    case TermSub::Ack: {
      {
        std::lock_guard<std::mutex> lock(session->mutex);
        // The minimum keeps the unsigned count from wrapping: with 100 bytes outstanding, an
        // acknowledgement of 300 leaves 0.
        session->unacked -= std::min<uint64_t>(session->unacked, packet.b);
      }
      session->wake.notify_all();
      return;
    }
    case TermSub::Resize: {
      const uint32_t cols = clamp_cols(packet.b);
      const uint32_t rows = clamp_rows(packet.b);
      if (session->runner) session->runner->resize(cols, rows);
      LOG_INFO("terminal %u: resized to %ux%u", id, cols, rows);
      return;
    }
    case TermSub::Close:
      close_one(id);
      LOG_INFO("terminal %u: closed by the controller", id);
      return;
    default: return;
  }
}

void TermServer::open_one(uint32_t id, uint32_t size_word, uint8_t shell) {
  const char* refusal = nullptr;
  TermCloseReason reason = TermCloseReason::Closed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second open for an id in use is ignored without an answer, and the running terminal is
    // untouched.
    if (sessions_.count(id)) return;
    if (sessions_.size() >= kTermMaxOpen) {
      refusal = "too many open";
      reason = TermCloseReason::TooMany;
    }
  }
  if (!refusal && !facts_.console_available()) {
    refusal = "this Windows has no pseudo console";
    reason = TermCloseReason::Unsupported;
  }
  if (!refusal && facts_.local_system()) {
    refusal = "running as SYSTEM";
    reason = TermCloseReason::Unsupported;
  }
  if (refusal) {
    LOG_INFO("terminal %u: not opened (%s)", id, refusal);
    send_now(make_term_close(id, reason));
    return;
  }

  const uint32_t cols = clamp_cols(size_word);
  const uint32_t rows = clamp_rows(size_word);
  const bool powershell = shell == kTermShellPowerShell;
  auto session = std::make_shared<Session>(id, link_.epoch());
  session->runner = factory_();
  Session* raw = session.get();  // the runner's threads are joined before the session goes
  TermStart start;
  start.powershell = powershell;
  start.cols = cols;
  start.rows = rows;
  start.on_output = [this, raw](const uint8_t* data, size_t length) { send_output(*raw, data, length); };
  // Runs on the runner's reader thread, which stop() joins, so the session cannot be closed from
  // here. The code is stored before the flag because reap_exited reads it once it sees the flag.
  start.on_exit = [raw](uint32_t code) {
    raw->exit_code = code;
    raw->exited = true;
  };
  std::string error;
  if (!session->runner || !session->runner->start(std::move(start), &error)) {
    if (error.empty()) error = "no runner";
    LOG_INFO("terminal %u: not opened (%s)", id, error.c_str());
    session->runner.reset();
    send_now(make_term_close(id, TermCloseReason::StartFailed));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a started session enters the map, so the other methods never meet one whose start
    // failed.
    sessions_[id] = session;
  }
  LOG_INFO("terminal %u: opened (%s, %ux%u, pid %u)", id, powershell ? "PowerShell" : "cmd", cols, rows,
           session->runner->process_id());
  send_now(make_term_opened(id));
  // Output the shell wrote meanwhile waited for the answer above, so the
  // controller sees "opened" before the first data.
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    session->announced = true;
  }
  session->wake.notify_all();
}

void TermServer::send_output(Session& session, const uint8_t* data, size_t length) {
  for (size_t at = 0; at < length;) {
    const size_t piece = std::min(kTermMaxDataBytes, length - at);
    {
      std::unique_lock<std::mutex> lock(session.mutex);
      // A piece waits until the opening has been announced, it fits in the window of
      // unacknowledged bytes and the link queue is short enough. Blocking here stops the reader,
      // so the output pipe fills and the shell is slowed down.
      while (!session.closed &&
             (!session.announced || session.unacked + piece > kTermHostWindow || link_.queued() > kTermMaxLinkQueue)) {
        // The wait is timed because nothing here signals the session when the link's queue
        // shrinks.
        session.wake.wait_for(lock, std::chrono::milliseconds(kTermOutputWaitMs));
      }
      if (session.closed) return;
      // Counted before the send, so that an acknowledgement arriving at once finds the bytes
      // already in the count.
      session.unacked += piece;
    }
    link_.send(make_term_data(session.id, data + at, piece), session.epoch);
    at += piece;
  }
}

void TermServer::close_one(uint32_t id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    // Out of the map first, so that a later packet for this id no longer finds the session.
    sessions_.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    // Must precede stop(): the reader may be waiting in send_output, and stop() would wait for it
    // without end.
    session->closed = true;
  }
  session->wake.notify_all();
  if (session->runner) {
    session->runner->stop();
    session->runner.reset();
  }
}

void TermServer::reap_exited() {
  // The ended sessions are collected first because close_one takes mutex_ itself and erases from
  // the map being walked.
  std::vector<std::pair<uint32_t, uint32_t>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, session] : sessions_) {
      if (session->exited) ended.emplace_back(id, session->exit_code.load());
    }
  }
  for (const auto& [id, code] : ended) {
    close_one(id);
    LOG_INFO("terminal %u: the shell exited with code %u", id, code);
    // The reader reports the exit after its last output, so the controller gets the remaining data
    // before this packet.
    send_now(make_term_exit(id, code));
  }
}

void TermServer::close_all(uint32_t reason, bool tell) {
  // The ids are copied for the same reason as in reap_exited; an id closed in the meantime is
  // simply not found by close_one.
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : sessions_) ids.push_back(entry.first);
  }
  for (uint32_t id : ids) {
    close_one(id);
    LOG_INFO("terminal %u: closed (reason %u)", id, reason);
    if (tell) send_now(make_term_close(id, static_cast<TermCloseReason>(reason)));
  }
}

}  // namespace kelvaron

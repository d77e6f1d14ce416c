// The link object and how a connection comes up: listening, accepting and
// adopting sockets with one handshake worker each, taking a finished
// handshake, connecting, and the controller's handshake with its watchdog.
#include "core/link/Link.h"

#include <algorithm>
#include <utility>

#include "core/link/IdentityKey.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

// How often the watchdog of client_handshake looks at the clock, and so about how far it can
// overshoot the cut.
constexpr int kWatchdogStepMs = 50;

// The handshake works with blocking calls, while a socket accepted from a non-blocking listener
// starts out non-blocking in Winsock.
bool make_blocking(SOCKET socket) {
  u_long non_blocking = 0;
  return ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// The link's UDP socket does not block: the UDP thread reads it until it is
// empty and waits only then.
SOCKET bind_link_udp(uint16_t port) {
  const SOCKET s = udp_bind(port);
  u_long non_blocking = 1;
  if (s && ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    LOG_WARN("udp: cannot make the socket non-blocking (%d)", WSAGetLastError());
    close_socket(s);
    return 0;
  }
  return s;
}

// Shuts down without closing: a call blocked on the socket fails, but the handle stays valid until
// its owner closes it. A zero socket is ignored.
void shutdown_socket(SOCKET socket) {
  if (socket) shutdown(socket, SD_BOTH);
}

// Runs the handshake on `socket` and fills `result`; the label travels apart.
bool run_handshake(AeadSession& session, SOCKET socket, bool host_side, const HandshakeOptions& options,
                   HandshakeResult* result) {
  return session.handshake(socket, host_side, options, result);
}

}  // namespace

// The order matters. The shutdown makes a blocked worker fail, the join waits until it no longer
// uses the socket, and only then is the handle closed. Whoever takes the socket over must leave 0
// here, or it would be closed under the new owner.
PendingHandshake::~PendingHandshake() {
  if (worker.joinable()) {
    shutdown_socket(socket);
    worker.join();
  }
  if (socket) close_socket(std::exchange(socket, 0));
}

// Closes the socket of a handover that nobody adopted; adopt_handover leaves 0 here.
LinkHandover::~LinkHandover() {
  if (socket) close_socket(std::exchange(socket, 0));
}

Link::Link() = default;

Link::~Link() {
  running_ = false;
  udp_up_ = false;
  // Handshake workers go first, then the connection, then the listening and UDP sockets.
  stop_pending();
  close();
  if (listen_socket_) close_socket(std::exchange(listen_socket_, 0));
  listen_port_ = 0;
  close_udp_socket();
  // Only reachable when the owner broke its promise and destroys the link
  // from one of its own threads: better a detached thread than terminate().
  std::lock_guard<std::mutex> lock(threads_mutex_);
  if (recv_thread_.joinable()) recv_thread_.detach();
  if (send_thread_.joinable()) send_thread_.detach();
  if (udp_thread_.joinable()) udp_thread_.detach();
}

// ---- Settings

void Link::set_password(const std::string& password) {
  std::lock_guard<std::mutex> lock(password_mutex_);
  password_ = password;
}

void Link::set_second_password(const std::string& password) {
  std::lock_guard<std::mutex> lock(password_mutex_);
  // Only handshakes on the host side receive this password and the reverse code; see
  // handshake_options.
  second_password_ = password;
}

void Link::set_reverse_code(const std::string& code) {
  std::lock_guard<std::mutex> lock(password_mutex_);
  reverse_code_ = code;
}

void Link::set_address_filter(std::function<bool(const std::string&)> filter) { address_filter_ = std::move(filter); }

void Link::set_peer_verdict(std::function<PeerVerdict(const std::string&)> verdict) {
  peer_verdict_ = std::move(verdict);
}

// Larger values are cut to kMaxRttMs.
void Link::set_rtt_ms(uint32_t rtt) { rtt_ms_ = rtt > kMaxRttMs ? kMaxRttMs : rtt; }

std::string Link::peer_label() const {
  std::lock_guard<std::mutex> lock(label_mutex_);
  return peer_label_;
}

std::string Link::peer_fingerprint() const {
  std::lock_guard<std::mutex> lock(label_mutex_);
  return peer_fingerprint_;
}

std::string Link::attempt_label() const {
  std::lock_guard<std::mutex> lock(label_mutex_);
  return attempt_label_;
}

std::string Link::extra_text() const {
  std::lock_guard<std::mutex> lock(label_mutex_);
  return extra_text_;
}

SOCKET Link::tcp_socket() const {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  return tcp_socket_;
}

// ---- Handshakes

HandshakeOptions Link::handshake_options(bool host_side) const {
  // Builds a copy of the settings for one handshake, so a password changed later affects only
  // handshakes started afterwards. The passwords are copied under their mutex, since the setters
  // may run on another thread.
  HandshakeOptions options;
  {
    std::lock_guard<std::mutex> lock(password_mutex_);
    options.password = password_;
    if (host_side) {
      options.second_password = second_password_;
      options.reverse_code = reverse_code_;
    }
  }
  if (host_side) options.require_password = require_password_;
  // Without an identity set on the link, the process-wide one is used, which the first such call
  // loads or creates.
  options.identity = identity_ ? identity_ : &identity_key();
  options.peer_verdict = peer_verdict_;
  // A probe never carries the password, even if one is set on the link.
  if (!host_side && probe_only_) {
    options.password.clear();
    options.probe_only = true;
  }
  return options;
}

void Link::apply_handshake_result(const HandshakeResult& result, const std::string& label, bool success) {
  // Runs for failed handshakes too. peer_label_ changes only on success, so it goes on naming the
  // last peer that got in, while attempt_label_ names whoever tried last.
  last_result_ = static_cast<int32_t>(result.code);
  password_bound_ = result.bound;
  password_index_ = result.password_index;
  peer_trusted_ = result.trusted;
  std::lock_guard<std::mutex> lock(label_mutex_);
  if (success) peer_label_ = label;
  peer_fingerprint_ = result.fingerprint;
  attempt_label_ = label;
}

// Gives the socket to a worker thread of its own. On success the pending entry owns the socket; on
// false the caller still does and must close it.
bool Link::start_pending_handshake(SOCKET socket, bool relay, const std::string& label, const std::string& extra) {
  make_blocking(socket);
  auto pending = std::make_unique<PendingHandshake>();
  pending->socket = socket;
  pending->relay = relay;
  pending->label = label;
  pending->extra_text = extra;
  pending->started_ms = now_ms();
  pending->options = handshake_options(true);
  // The worker keeps this raw pointer. It stays valid when pending_ grows or the entry is moved,
  // because only the unique_ptr moves, not the object.
  PendingHandshake* p = pending.get();
  try {
    p->worker = std::thread([p] {
      p->success = run_handshake(p->session, p->socket, true, p->options, &p->result);
      // Stored last, with release order: it publishes success, result and session to the thread
      // that reads done with acquire in take_finished_pending.
      p->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    LOG_ERROR("handshake worker could not start");
    pending->socket = 0;  // the caller keeps it
    return false;
  }
  pending_.push_back(std::move(pending));
  return true;
}

// The socket must already be in tcp_socket_, because the watchdog shuts it down only if it still
// finds it there. On failure the socket is closed here, so callers just return.
bool Link::client_handshake(SOCKET socket, const std::string& label) {
  // A hung handshake ends after about 4 s whatever the socket time-outs
  // allow: the watchdog shuts the socket down, which fails the blocked call.
  std::mutex watch_mutex;
  std::condition_variable watch_wake;
  bool done = false;
  std::thread watchdog([&] {
    const int64_t start = now_ms();
    std::unique_lock<std::mutex> lock(watch_mutex);
    while (!done) {
      // The wait ends early when done is set; otherwise each step falls through to the time check.
      if (watch_wake.wait_for(lock, std::chrono::milliseconds(kWatchdogStepMs), [&] { return done; })) break;
      if (now_ms() - start >= handshake_cut_ms()) {
        // Holding the socket mutex for both the comparison and the shutdown keeps the handle from
        // being closed or replaced in between.
        std::lock_guard<std::mutex> socket_lock(socket_mutex_);
        if (tcp_socket_ == socket) shutdown_socket(socket);
        break;
      }
    }
  });
  HandshakeResult result;
  const bool ok = run_handshake(session_, socket, false, handshake_options(false), &result);
  {
    std::lock_guard<std::mutex> lock(watch_mutex);
    done = true;
  }
  // Without the wake-up, the join could wait for the rest of a watchdog step after each handshake.
  watch_wake.notify_all();
  // The watchdog refers to locals of this function, so it must have ended before they go out of
  // scope.
  watchdog.join();
  apply_handshake_result(result, label, ok);
  if (!ok) {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (tcp_socket_) close_socket(std::exchange(tcp_socket_, 0));
  }
  return ok;
}

// Last step of each way to connect here: the socket and the session must be in place before
// connected_ and running_ turn true. The epoch is raised under the send mutex, so it cannot change
// in the middle of a section that holds that mutex.
void Link::begin_connection() {
  {
    std::lock_guard<NativeMutex> lock(send_mutex_);
    epoch_.fetch_add(1);
    full_logged_ = false;
  }
  connected_ = true;
  running_ = true;
}

void Link::ensure_udp_socket(const char* failure_line) {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  // A socket that is already open is kept, so a listening link goes on using the UDP port it
  // shares with TCP. A new one binds port 0, and the number the system picked is read back.
  if (!udp_socket_) {
    udp_socket_ = bind_link_udp(0);
    udp_port_ = udp_socket_ ? local_port(udp_socket_) : 0;
  }
  if (!udp_socket_) LOG_WARN("%s", failure_line);
}

void Link::close_udp_socket() {
  std::lock_guard<std::mutex> lock(udp_mutex_);
  if (udp_socket_) close_socket(std::exchange(udp_socket_, 0));
  udp_port_ = 0;
}

// ---- Host side

bool Link::listen(uint16_t port) {
  // Drops any earlier listener, connection and pending handshakes, so listening again starts from
  // nothing.
  unlisten();

  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    LOG_ERROR("listen socket failed %d", WSAGetLastError());
    return false;
  }
  BOOL exclusive = TRUE;
  // Must be set before bind. It stops another socket from binding the same port, even with
  // SO_REUSEADDR.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    LOG_ERROR("bind %u failed %d", static_cast<unsigned>(port), WSAGetLastError());
    closesocket(s);
    return false;
  }
  if (::listen(s, kListenBacklog) != 0) {
    LOG_ERROR("listen failed %d", WSAGetLastError());
    closesocket(s);
    return false;
  }
  u_long non_blocking = 1;
  // A client may vanish between the readiness check and the accept; on a blocking socket that
  // accept would then hang.
  ioctlsocket(s, FIONBIO, &non_blocking);
  listen_socket_ = s;
  // With port 0 the system picked one; the UDP socket takes the same number.
  const uint16_t bound = local_port(s);
  listen_port_ = bound;
  {
    std::lock_guard<std::mutex> lock(udp_mutex_);
    udp_socket_ = bind_link_udp(bound);
    udp_port_ = udp_socket_ ? bound : 0;
  }
  // Not a failure of listen: the link still takes connections, only without UDP.
  if (udp_port_ == 0) LOG_WARN("udp bind %u failed, media stays on TCP", static_cast<unsigned>(bound));
  running_ = true;
  return true;
}

// running_ and udp_up_ fall first, so loops that watch them can end while the sockets are being
// closed.
void Link::unlisten() {
  running_ = false;
  udp_up_ = false;
  stop_pending();
  close();
  if (listen_socket_) close_socket(std::exchange(listen_socket_, 0));
  listen_port_ = 0;
  close_udp_socket();
}

// Takes at most one waiting connection and does not wait for one. True means only that a handshake
// has started; its outcome comes later from take_pending or take_pending_handover.
bool Link::accept_one(bool allow_while_connected) {
  if (connected_ && !allow_while_connected) return false;
  if (pending_.size() >= kMaxPendingHandshakes || !listen_socket_) return false;
  if (wait_readable(listen_socket_, 0) <= 0) return false;
  SOCKET s = tcp_accept(listen_socket_);
  if (!s) return false;
  const std::string address = socket_address_text(s, true);
  if (address_filter_ && !address_filter_(address)) {
    close_socket(s);
    return false;
  }
  // One source trickling bytes must not hold every handshake slot.
  const size_t from_there = static_cast<size_t>(std::count_if(
      pending_.begin(), pending_.end(), [&](const std::unique_ptr<PendingHandshake>& p) {
        return !p->relay && p->label == address;
      }));
  // Only direct connections count, since relayed ones all carry the label "relay" and would look
  // like a single source.
  if (from_there >= kMaxPendingPerAddress) {
    LOG_WARN("refusing %s: %zu handshakes from it are still pending", address.c_str(), from_there);
    close_socket(s);
    return false;
  }
  if (!start_pending_handshake(s, false, address, std::string())) {
    close_socket(s);
    return false;
  }
  return true;
}

// Accepts and closes at once, so a caller that cannot be served learns it now instead of waiting
// in the backlog.
bool Link::refuse_one() {
  if (!listen_socket_ || wait_readable(listen_socket_, 0) <= 0) return false;
  SOCKET s = tcp_accept(listen_socket_);
  if (!s) return false;
  close_socket(s);
  return true;
}

// For a socket that was connected elsewhere. On false the socket remains the caller's, unlike in
// connect_over, which closes it when the handshake fails.
bool Link::adopt(SOCKET socket, bool relay, bool allow_while_connected, const std::string& extra) {
  if (!socket) return false;
  if (connected_ && !allow_while_connected) return false;
  if (pending_.size() >= kMaxPendingHandshakes) return false;
  const std::string label = relay ? std::string("relay") : socket_address_text(socket, true);
  return start_pending_handshake(socket, relay, label, extra);
}

// Returns at most one finished handshake per call, successful or not, and on the way cuts off
// those that have run too long. A cut one is not returned at once: its worker first has to fail
// and set done.
std::unique_ptr<PendingHandshake> Link::take_finished_pending() {
  const int64_t now = now_ms();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    PendingHandshake& p = **it;
    if (!p.done.load(std::memory_order_acquire)) {
      // A peer that opened TCP and went quiet: its worker fails soon.
      if (now - p.started_ms >= handshake_cut_ms()) shutdown_socket(p.socket);
      continue;
    }
    // Moved out before the erase, which would otherwise destroy the entry and close its socket.
    std::unique_ptr<PendingHandshake> finished = std::move(*it);
    pending_.erase(it);
    // Setting done was the worker's last step, so this join is short.
    finished->worker.join();
    {
      std::lock_guard<std::mutex> lock(label_mutex_);
      extra_text_ = finished->extra_text;
    }
    return finished;
  }
  return nullptr;
}

// Returns 0 when nothing has finished, 1 when the link now runs on the new connection, and 2 when
// a handshake failed.
int Link::take_pending() {
  std::unique_ptr<PendingHandshake> finished = take_finished_pending();
  if (!finished) return 0;
  relay_kind_ = finished->relay;
  if (!finished->success) {
    apply_handshake_result(finished->result, finished->label, false);
    close_socket(std::exchange(finished->socket, 0));
    return 2;
  }
  // The old connection ends only now, after the newcomer has passed its handshake; a failed
  // attempt does not get this far.
  close();
  apply_handshake_result(finished->result, finished->label, true);
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    // The exchange leaves 0 behind, so the destructor of the finished handshake does not close the
    // socket the link now uses.
    tcp_socket_ = std::exchange(finished->socket, 0);
  }
  session_ = std::move(finished->session);
  reset_udp_state();
  if (finished->relay) ensure_udp_socket("udp socket failed, relay media stays on TCP");
  begin_connection();
  // This link serves one connection, so the other handshakes still under way are dropped.
  stop_pending();
  return 1;
}

// Unlike take_pending, this leaves the link's own connection and the other pending handshakes
// alone. The finished one is packed up for another link to take with adopt_handover. The
// fingerprint and label are filled in for failures as well.
HandoverTake Link::take_pending_handover() {
  HandoverTake take;
  std::unique_ptr<PendingHandshake> finished = take_finished_pending();
  if (!finished) return take;
  take.relay = finished->relay;
  take.fingerprint = finished->result.fingerprint;
  take.label = finished->label;
  if (!finished->success) {
    close_socket(std::exchange(finished->socket, 0));
    take.status = 2;
    take.code = finished->result.code;
    return take;
  }
  auto handover = std::make_unique<LinkHandover>();
  handover->socket = std::exchange(finished->socket, 0);
  handover->relay = finished->relay;
  handover->session = std::move(finished->session);
  handover->bound = finished->result.bound;
  handover->password_index = finished->result.password_index;
  handover->trusted = finished->result.trusted;
  handover->fingerprint = finished->result.fingerprint;
  handover->label = finished->label;
  take.status = 1;
  take.handover = std::move(handover);
  return take;
}

bool Link::adopt_handover(std::unique_ptr<LinkHandover> handover) {
  if (!handover || !handover->socket) return false;
  close();
  HandshakeResult result;
  // Only a successful handshake becomes a handover, so the result can be rebuilt as a sealed one
  // from the fields carried along.
  result.code = kHandshakeSealed;
  result.bound = handover->bound;
  result.password_index = handover->password_index;
  result.trusted = handover->trusted;
  result.fingerprint = handover->fingerprint;
  apply_handshake_result(result, handover->label, true);
  relay_kind_ = handover->relay;
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    // From here the link owns the socket, and the handover's destructor finds 0.
    tcp_socket_ = std::exchange(handover->socket, 0);
  }
  session_ = std::move(handover->session);
  reset_udp_state();
  ensure_udp_socket("udp socket failed, this controller's media stays on TCP");
  begin_connection();
  return true;
}

void Link::stop_pending() {
  // All sockets are shut down before the first join, so the workers fail side by side. Left to the
  // destructors alone, each would be shut down only after the one before it had been joined.
  for (auto& p : pending_) shutdown_socket(p->socket);
  // Each destructor joins its worker and closes its socket.
  pending_.clear();
}

// ---- Controller side

void Link::prepare_connect() {
  // A link that connects out gives up its host side: pending handshakes, the current connection,
  // the listener and the UDP socket all go.
  running_ = false;
  udp_up_ = false;
  stop_pending();
  close();
  if (listen_socket_) close_socket(std::exchange(listen_socket_, 0));
  listen_port_ = 0;
  close_udp_socket();
}

bool Link::connect(const std::string& host, uint16_t port, const std::atomic<bool>* cancel) {
  prepare_connect();
  SOCKET s = tcp_connect(host, port, cancel);
  if (!s) {
    // No handshake ran, so the result is set by hand for whoever asks why the connection failed.
    last_result_ = kHandshakeIo;
    return false;
  }
  {
    // Stored before the handshake, so that the watchdog and shut_down_socket can reach the socket
    // while the handshake blocks.
    std::lock_guard<std::mutex> lock(socket_mutex_);
    tcp_socket_ = s;
  }
  std::string label = socket_address_text(s, true);
  // The typed host name stands in when the socket gives no address.
  if (label.empty()) label = host;
  if (!client_handshake(s, label)) return false;
  // The host's UDP socket listens on its TCP port number: label:port is the
  // first candidate of the UDP path.
  ensure_udp_socket("udp socket failed, media stays on TCP");
  // With port 19000, the first candidate is the peer's address with UDP port 19000.
  add_peer_candidate(label, port);
  begin_connection();
  return true;
}

void Link::shut_down_socket() {
  // The lock keeps the handle from being closed or replaced during the shutdown. Closing it is
  // left to the code that owns the connection.
  std::lock_guard<std::mutex> lock(socket_mutex_);
  shutdown_socket(tcp_socket_);
}

std::string Link::local_address() const {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  return tcp_socket_ ? socket_address_text(tcp_socket_, false) : std::string();
}

// Runs the controller's side on a socket that is already connected. A non-zero socket belongs to
// the link from here on, even if the handshake fails.
bool Link::connect_over(SOCKET socket, bool relay) {
  prepare_connect();
  if (!socket) {
    last_result_ = kHandshakeIo;
    return false;
  }
  make_blocking(socket);
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    tcp_socket_ = socket;
  }
  const std::string label = relay ? std::string("relay") : socket_address_text(socket, true);
  if (!client_handshake(socket, label)) return false;
  // No peer candidate is added here, unlike in connect, because the far end of this socket may be
  // a relay and not the host.
  reset_udp_state();
  ensure_udp_socket("udp socket failed, relay media stays on TCP");
  begin_connection();
  return true;
}

}  // namespace kelvaron

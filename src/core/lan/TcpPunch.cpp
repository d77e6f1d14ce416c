/*
 * Finds out through a relay which public address and port a local TCP port maps to, then tries to
 * connect to the peer from that same local port. start runs run_query on one thread; once
 * query_finished_ is set, connect_to can run run_connect on a second one, which reuses the local
 * port the query stored in result_. Results and the connected socket pass between threads under
 * mutex_, and each worker sets its finished flag as its last step, so a reader that sees the flag
 * finds the data in place. stop_ ends both workers early.
 */
#include "core/lan/TcpPunch.h"

#include <winsock2.h>
#include <windows.h>

#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/Text.h"
#include "core/net/UniqueSocket.h"

namespace kelvaron {
namespace {

constexpr uint16_t kRelayDefaultPortForPunch = 7443;
constexpr int kRelayConnectMs = 3000;
constexpr int kQueryStepMs = 100;
constexpr int kAnswerWaitMs = 3000;
constexpr int kAnswerLineMs = 1000;
constexpr int kAnswerLineBytes = 128;
constexpr int kLingerMs = 2000;
constexpr int kConnectStepMs = 20;
constexpr int kIdleStepMs = 10;

// The dot belongs to the prefix, so a text such as "1270" does not match; a text shorter than four
// characters does not either.
bool starts_with_127(const std::string& text) { return text.compare(0, 4, "127.") == 0; }

// The connect is polled in non-blocking mode; afterwards plain send and recv calls need a socket
// that waits.
bool make_blocking(SOCKET s) {
  u_long mode = 0;
  return ioctlsocket(s, FIONBIO, &mode) == 0;
}

}  // namespace

bool parse_whoami_answer(const std::string& line, const std::string& relay_address, Endpoint* out) {
  if (line.compare(0, 4, "YOU ") != 0) return false;
  Endpoint e;
  // The default port of 0 turns an answer without a port into a rejected one instead of filling in
  // a guess.
  if (!parse_host_port(line.substr(4), &e, nullptr, 0) || e.port == 0) return false;
  if (!parse_dotted_ipv4(e.host, nullptr)) return false;
  // Two sides and a relay on one machine see each other on loopback.
  const bool loopback_test = starts_with_127(relay_address) && starts_with_127(e.host);
  if (!is_usable_ipv4(e.host) && !loopback_test) return false;
  if (out) *out = e;
  return true;
}

std::unique_ptr<TcpPunch> TcpPunch::create() { return std::unique_ptr<TcpPunch>(new TcpPunch()); }

TcpPunch::~TcpPunch() {
  // The flag must be set before the joins, or they would wait for the full time budgets. Once both
  // threads are gone, a socket nobody took is closed here.
  stop_.store(true);
  if (query_worker_.joinable()) query_worker_.join();
  if (connect_worker_.joinable()) connect_worker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  close_socket(socket_);
  socket_ = 0;
}

void TcpPunch::start(const std::string& relay) {
  if (query_started_) return;
  query_started_ = true;
  query_worker_ = std::thread(&TcpPunch::run_query, this, relay);
}

void TcpPunch::connect_to(const Endpoint& peer) {
  if (connect_started_) return;
  bool ready = query_finished_.load() && peer.port != 0;
  if (ready) {
    // The query worker writes result_ under this lock. Loopback peers pass only when our own
    // public address is loopback too, as in a test on one machine.
    std::lock_guard<std::mutex> lock(mutex_);
    ready = result_.public_address_known &&
            (is_usable_ipv4(peer.host) ||
             (starts_with_127(result_.public_address) && starts_with_127(peer.host)));
  }
  if (!ready) {
    connect_finished_.store(true);
    return;
  }
  connect_started_ = true;
  // Cleared before the thread starts: an earlier declined call may have left it true, and clearing
  // it later could wipe out the worker's own true.
  connect_finished_.store(false);
  connect_worker_ = std::thread(&TcpPunch::run_connect, this, peer, kPunchConnectBudgetMs);
}

SOCKET TcpPunch::take_socket() {
  std::lock_guard<std::mutex> lock(mutex_);
  const SOCKET s = socket_;
  // Zero marks the slot as empty, so the destructor no longer owns the socket and a second call
  // returns 0.
  socket_ = 0;
  return s;
}

TcpPunch::Result TcpPunch::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

void TcpPunch::run_query(std::string relay) {
  // Port 0 lets the system choose. The number is kept because run_connect must bind the same one
  // for the address learned here to apply.
  UniqueSocket s(tcp_bind(0));
  const uint16_t port = local_port(s.get());
  std::string line;
  bool accepted = false;
  Endpoint answer;

  Endpoint target;
  const bool parsed = parse_host_port(relay, &target, nullptr, kRelayDefaultPortForPunch);
  // The owner's thread joins this one in the destructor: the lookup must
  // give up when told to, however slow the name server.
  const std::string relay_ip = parsed ? resolve_ipv4_while(target.host, &stop_) : std::string();
  if (s && !relay_ip.empty() && tcp_connect_start(s.get(), relay_ip, target.port)) {
    int state = 0;
    const int64_t connect_deadline = now_ms() + kRelayConnectMs;
    while (state == 0 && !stop_.load() && now_ms() < connect_deadline) state = tcp_connect_wait(s.get(), kQueryStepMs);
    if (state == 1 && make_blocking(s.get())) {
      set_socket_timeouts(s.get(), kAnswerLineMs);
      static const char kAsk[] = "WHOAMI\n";
      // Sends seven bytes; the terminating zero of the array stays out.
      if (send(s.get(), kAsk, sizeof kAsk - 1, 0) == static_cast<int>(sizeof kAsk - 1)) {
        int readable = 0;
        const int64_t answer_deadline = now_ms() + kAnswerWaitMs;
        while (readable == 0 && !stop_.load() && now_ms() < answer_deadline)
          readable = wait_readable(s.get(), kQueryStepMs);
        char buffer[kAnswerLineBytes];
        if (readable > 0 && recv_line(s.get(), buffer, sizeof buffer, kAnswerLineMs) >= 0) line = buffer;
      }
      // Without an answer the line is still empty, which the parser rejects, so a timeout and a
      // bad answer end the same way.
      accepted = parse_whoami_answer(line, relay_ip, &answer);
      if (!accepted) LOG_INFO("tcp punch: the server did not tell our public TCP address (%s)", line.c_str());
      // The relay may still be writing; leaving at once could make it see a
      // reset. Read and drop until it closes, for a bounded time.
      const int64_t linger_deadline = now_ms() + kLingerMs;
      while (!stop_.load() && now_ms() < linger_deadline) {
        const int r = wait_readable(s.get(), kQueryStepMs);
        if (r < 0) break;
        if (r == 0) continue;
        char c;
        if (recv(s.get(), &c, 1, 0) != 1) break;
      }
    }
  }
  // Closed before query_finished_ is set, because run_connect binds this same local port
  // afterwards.
  s.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The port is stored even when the query failed; the address fields then keep their defaults,
    // and public_address_known tells the two cases apart.
    result_.local_port = port;
    if (accepted) {
      result_.public_address = answer.host;
      result_.public_port = answer.port;
    }
    result_.public_address_known = accepted;
  }
  if (accepted)
    LOG_INFO("tcp punch: local port %u is %s:%u on the internet", static_cast<unsigned>(port), answer.host.c_str(),
             static_cast<unsigned>(answer.port));
  query_finished_.store(true);
}

void TcpPunch::run_connect(Endpoint peer, int budget_ms) {
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    port = result_.local_port;
  }
  LOG_INFO("tcp punch: connecting %u -> %s:%u", static_cast<unsigned>(port), peer.host.c_str(),
           static_cast<unsigned>(peer.port));
  // The budget covers tries and pauses together: tries that hang for 1500 ms plus a 100 ms pause
  // fit about five times into 8000 ms.
  const int64_t deadline = now_ms() + budget_ms;
  int attempts = 0;
  UniqueSocket s;
  int64_t attempt_start = 0;
  int64_t next_try = now_ms();
  bool connected = false;
  while (!connected && !stop_.load() && now_ms() < deadline) {
    // Each try uses a new socket on the same port; an empty `s` means the loop is between tries.
    // The idle sleep is short so that stop_ and the deadline are seen soon.
    if (!s) {
      if (now_ms() < next_try) {
        Sleep(kIdleStepMs);
        continue;
      }
      s.reset(tcp_bind(port));
      attempt_start = now_ms();
      ++attempts;
      if (!s) {
        // The port may be held a moment longer by the query's connection;
        // pause like after a failed connect rather than spin on bind.
        next_try = now_ms() + kPunchRetryPauseMs;
        continue;
      }
      if (!tcp_connect_start(s.get(), peer.host, peer.port)) {
        s.reset();
        next_try = now_ms() + kPunchRetryPauseMs;
        continue;
      }
    }
    const int state = tcp_connect_wait(s.get(), kConnectStepMs);
    if (state == 1) {
      connected = true;
    } else if (state < 0 || now_ms() - attempt_start > kPunchAttemptMs) {
      s.reset();
      next_try = now_ms() + kPunchRetryPauseMs;
    }
  }
  // The new owner gets a blocking socket; if the mode cannot be changed, the connection counts as
  // failed and is closed below.
  if (connected && !make_blocking(s.get())) connected = false;
  if (connected) {
    LOG_INFO("tcp punch: direct TCP to %s:%u is up after %d attempt(s)", peer.host.c_str(),
             static_cast<unsigned>(peer.port), attempts);
    std::lock_guard<std::mutex> lock(mutex_);
    // Ownership moves to socket_ before connect_finished_ is set, so whoever sees the flag can
    // take the socket.
    socket_ = s.release();
  } else {
    s.reset();
    if (!stop_.load())
      LOG_INFO("tcp punch: %s:%u did not get through after %d attempt(s)", peer.host.c_str(),
               static_cast<unsigned>(peer.port), attempts);
  }
  connect_finished_.store(true);
}

}  // namespace kelvaron

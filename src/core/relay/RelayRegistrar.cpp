/*
 * Runs one thread that keeps the host registered with a relay and turns the relay's offers into
 * joined sockets. The thread walks a ranked list, dials, registers and then sits in a holding loop
 * that reads lines, sends pings and reports address changes; a lost connection leads back to the
 * dial. An offer is joined from inside that loop on a second connection, and its record is stored
 * before the socket goes to the callback. One stop flag ends the loops, and shutting down the
 * published registration socket wakes a blocked read.
 */
#include "core/relay/RelayRegistrar.h"

#include <iphlpapi.h>

#include <algorithm>

#include "core/base/Hex.h"
#include "core/link/IdentityKey.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/Random.h"
#include "core/relay/RelayClient.h"
#include "core/relay/RelayDial.h"
#include "core/relay/RelayIo.h"
#include "core/relay/RelayList.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

// Marks a signed text as a relay registration: 18 characters and a LF.
constexpr char kRegistrationTag[] = "KELVARON-RELAY-REG\n";
static_assert(sizeof kRegistrationTag - 1 == 19);

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A colon in the host marks IPv6, whose brackets keep the port apart: host ::1 with port 443 gives
// [::1]:443.
std::string relay_address(const Endpoint& relay) {
  const bool v6 = relay.host.find(':') != std::string::npos;
  return (v6 ? "[" + relay.host + "]" : relay.host) + ":" + std::to_string(relay.port);
}

// A line from the relay as it may be logged: the keyword whole, what follows
// only in part, since it may hold a pairing token.
std::string line_tag(const std::string& line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return line;
  return line.substr(0, space + 1) + token_tag(line.substr(space + 1));
}

}  // namespace

RegistrarEnv::~RegistrarEnv() { unwatch_addresses(); }

int64_t RegistrarEnv::now() { return now_ms(); }

void RegistrarEnv::pause(int64_t ms, const std::atomic<bool>& stop) {
  const int64_t end = now_ms() + ms;
  while (!stop.load()) {
    const int64_t left = end - now_ms();
    if (left <= 0) return;
    Sleep(static_cast<DWORD>(std::min<int64_t>(left, kRegistrarPauseStepMs)));
  }
}

// The namespace is needed: the bare name would find this member and call itself without end.
int RegistrarEnv::wait_readable(SOCKET s, int ms) { return kelvaron::wait_readable(s, ms); }

const IdentityKey& RegistrarEnv::identity() { return identity_key(); }

std::vector<std::string> RegistrarEnv::local_addresses() { return local_ipv4_addresses(); }

// A notification reports a single change, so the holding loop calls this again after every hit;
// the event is made once and kept. When arming fails, addresses_changed just gives false and the
// registration goes on.
bool RegistrarEnv::watch_addresses() {
  if (!address_event_) address_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!address_event_) return false;
  address_overlapped_ = OVERLAPPED{};
  address_overlapped_.hEvent = address_event_;
  HANDLE handle = nullptr;
  address_armed_ = NotifyAddrChange(&handle, &address_overlapped_) == ERROR_IO_PENDING;
  return address_armed_;
}

bool RegistrarEnv::addresses_changed() {
  // The zero timeout makes this a poll, and a successful wait resets the auto-reset event, so one
  // change is seen once.
  return address_armed_ && WaitForSingleObject(address_event_, 0) == WAIT_OBJECT_0;
}

void RegistrarEnv::unwatch_addresses() {
  if (address_armed_) CancelIPChangeNotify(&address_overlapped_);
  address_armed_ = false;
  if (address_event_) CloseHandle(address_event_);
  address_event_ = nullptr;
}

std::string lan_line(const std::vector<std::string>& addresses) {
  std::string line = "LAN";
  size_t taken = 0;
  for (const std::string& a : addresses) {
    if (taken == kMaxLanAddresses) break;
    // Skipped addresses do not count towards the limit, so loopback entries at the front cannot
    // crowd out usable ones.
    if (!is_private_ipv4(a) || starts_with(a, "127.") || starts_with(a, "169.254.")) continue;
    line += " " + a;
    ++taken;
  }
  return taken ? line : std::string();
}

// Writes the outputs only after every check has passed. In "FROM abc 0123456789abcdef" the second
// space is at 8, so the token is the 3 characters from 5 and the source is the 16 from 9.
bool parse_from_line(const std::string& line, std::string* token, std::string* source) {
  if (!starts_with(line, "FROM ")) return false;
  const size_t space = line.find(' ', 5);
  if (space == std::string::npos || space == 5) return false;
  const std::string src = line.substr(space + 1);
  if (src.size() != 16) return false;
  for (char c : src) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  *token = line.substr(5, space - 5);
  *source = src;
  return true;
}

std::string registration_text(const std::string& device_id, const std::string& nonce) {
  return std::string(kRegistrationTag) + device_id + "\n" + nonce;
}

RelayRegistrar::RelayRegistrar(std::shared_ptr<RegistrarEnv> env)
    : env_(env ? std::move(env) : std::make_shared<RegistrarEnv>()) {}

RelayRegistrar::~RelayRegistrar() {
  stop();
  if (thread_.joinable()) thread_.detach();  // only when the last stop ran on the thread itself
}

void RelayRegistrar::start(const std::vector<std::string>& relays, const std::string& device_id,
                           SocketCallback on_socket, StateCallback on_state) {
  stop();
  if (thread_.joinable()) {
    // The previous run was stopped from its own thread, which ends soon.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  relays_.clear();
  for (const std::string& r : relays) {
    if (!r.empty()) relays_.push_back(r);
  }
  current_relay_ = relays_.empty() ? std::string() : relays_.front();
  last_reported_.clear();
  device_id_ = device_id;
  no_fingerprint_ = false;
  on_socket_ = std::move(on_socket);
  on_state_ = std::move(on_state);
  if (relays_.empty() || device_id_.empty()) return;
  // Cleared before the thread exists, since run leaves its loop as soon as it sees the flag set.
  stop_.store(false);
  thread_ = std::thread([this] { run(); });
}

// Shutdown only wakes a blocked read; closing the socket stays with the registrar thread. The
// state is swapped after the join, so an ending run that was waited for cannot overwrite Off. A
// call made from a callback skips the join, because a thread cannot wait for its own end.
RelayState RelayRegistrar::stop() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    const SOCKET s = registration_socket_.load();
    if (s != 0) shutdown(s, SD_BOTH);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return static_cast<RelayState>(state_.exchange(static_cast<uint8_t>(RelayState::Off)));
}

std::optional<JoinRecord> RelayRegistrar::take_join(SOCKET s) {
  std::lock_guard<std::mutex> lock(join_mutex_);
  for (auto it = joins_.begin(); it != joins_.end(); ++it) {
    if (it->socket == s) {
      JoinRecord record = std::move(*it);
      joins_.erase(it);
      return record;
    }
  }
  return std::nullopt;
}

// Reports when the state or the relay differs from the last report, so moving from one unreachable
// relay to another still reaches the callback, while the warning is logged only on entering
// Unreachable.
void RelayRegistrar::set_state(RelayState s) {
  const auto old = static_cast<RelayState>(state_.exchange(static_cast<uint8_t>(s)));
  if (s == old && current_relay_ == last_reported_) return;
  if (s == RelayState::Unreachable && old != RelayState::Unreachable) {
    LOG_WARN("relay: cannot reach the relay server (last tried %s), will keep retrying", current_relay_.c_str());
  }
  last_reported_ = current_relay_;
  if (on_state_) on_state_(s, current_relay_);
}

// At 1000 ms the jitter is 0 to 250 ms. The value then doubles for the next wait: 2000, 4000,
// 8000, 16000, and 30000, where the cap holds it.
void RelayRegistrar::backoff_wait(int64_t* backoff) {
  // Up to a quarter more, so that hosts that lost the same relay at the same
  // moment do not all come back in step.
  const int64_t jitter = static_cast<int64_t>(random_u32() % static_cast<uint32_t>(*backoff / 4 + 1));
  env_->pause(*backoff + jitter, stop_);
  *backoff = std::min(*backoff * 2, kRegistrarMaxBackoffMs);
}

void RelayRegistrar::run() {
  std::vector<std::string> list = relays_;
  size_t index = 0;
  bool rank_due = list.size() >= 2;
  set_state(RelayState::Connecting);
  int64_t backoff = kRegistrarFirstBackoffMs;
  // Moves on without a pause until the list is used up. With three relays, the second and third
  // are tried at once; after the third the index returns to 0, a new ranking is due and the
  // back-off is waited out.
  auto advance = [&] {
    if (++index >= list.size()) {
      index = 0;
      rank_due = list.size() >= 2;
      backoff_wait(&backoff);
    }
  };
  while (!stop_.load()) {
    if (rank_due) {
      list = relay_rank(list, &stop_);
      rank_due = false;
      index = 0;
      if (stop_.load()) break;
    }
    current_relay_ = list[index];
    Endpoint relay;
    ResolveError error = ResolveError::None;
    if (!parse_host_port(current_relay_, &relay, &error, kRelayPort)) {
      LOG_WARN("relay: invalid server address '%s'", current_relay_.c_str());
      set_state(RelayState::Unreachable);
      advance();
      continue;
    }
    bool used_443 = false;
    const SOCKET s = relay_dial(relay, &stop_, &used_443);
    if (s == 0) {
      if (stop_.load()) break;
      set_state(RelayState::Unreachable);
      if (list.size() >= 2) LOG_INFO("relay: %s unreachable, trying the next one", current_relay_.c_str());
      advance();
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(socket_mutex_);
      // Checked under the lock that stop takes after setting the flag: either stop finds the
      // socket stored here and shuts it down, or this check sees the flag. Without the lock a stop
      // could slip in between and miss the socket.
      if (stop_.load()) {
        close_socket(s);
        break;
      }
      registration_socket_.store(s);
    }
    set_keepalive(s, kRegistrarKeepAliveIdleMs, kRegistrarKeepAliveIntervalMs);
    const RelayState result = register_on(s);
    if (result != RelayState::Registered) {
      {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        // Cleared before the close, so that stop cannot shut down a handle value the system has
        // since given to another socket.
        registration_socket_.store(0);
      }
      close_socket(s);
      if (stop_.load()) break;
      if (result == RelayState::Unreachable) {
        // The dial worked but the registration exchange broke off, so port 443 is asked for first
        // for a while, unless it was the port in use.
        if (!used_443) set_relay_443_first_until(now_ms() + kRelay443FirstMs);
        set_state(RelayState::Unreachable);
        advance();
      } else {
        set_state(result);
        // A refusal does not move on to the next relay: the list starts over from its first entry
        // after a pause.
        index = 0;
        backoff_wait(&backoff);
      }
      continue;
    }
    LOG_INFO("relay: registered %s at %s%s", device_id_.c_str(), current_relay_.c_str(),
             used_443 ? " over port 443" : "");
    bool failed = false;
    send_lan(s, &failed);
    set_state(RelayState::Registered);
    const int64_t registered_at = env_->now();
    if (!failed) hold(s, relay);
    {
      std::lock_guard<std::mutex> lock(socket_mutex_);
      registration_socket_.store(0);
    }
    close_socket(s);
    if (stop_.load()) break;
    set_state(RelayState::Connecting);
    // Registering alone does not reset the back-off. After 60 s or more the next dial is immediate
    // and the count restarts at 1000 ms; a connection lost after 5 s waits with the value reached
    // so far.
    if (env_->now() - registered_at >= kRegistrarSteadyMs) {
      backoff = kRegistrarFirstBackoffMs;
    } else {
      backoff_wait(&backoff);
    }
  }
}

bool RelayRegistrar::read_line(SOCKET s, std::string* line) {
  char buffer[kRegistrarLineBytes];
  const int n = recv_line_cancellable(s, buffer, sizeof buffer, kRegistrarLineWaitMs, &stop_);
  if (n < 0) return false;
  line->assign(buffer, static_cast<size_t>(n));
  return true;
}

void RelayRegistrar::send_lan(SOCKET s, bool* failed) {
  const std::string line = lan_line(env_->local_addresses());
  if (!line.empty() && !send_line(s, line)) *failed = true;
}

// The last line read decides the state. Unreachable stands for a failed send or read and makes run
// try the next relay; a refusal in words, or a challenge that cannot be signed, gives one of the
// other states.
RelayState RelayRegistrar::register_on(SOCKET s) {
  std::string answer;
  if (!send_line(s, "REG " + device_id_) || !read_line(s, &answer)) return RelayState::Unreachable;
  if (answer.size() >= 10 && starts_with(answer, "CHALLENGE ")) {
    const std::string text = registration_text(device_id_, answer.substr(10));
    const IdentityKey& key = env_->identity();
    uint8_t signature[kIdentitySignatureBytes];
    if (!key.has_key() ||
        !identity_sign(key, reinterpret_cast<const uint8_t*>(text.data()), text.size(), signature)) {
      LOG_WARN("relay: cannot sign registration challenge (no identity key)");
      return RelayState::Refused;
    }
    const std::string auth = "AUTH " + to_hex(key.public_key().data(), key.public_key().size()) + " " +
                             to_hex(signature, sizeof signature);
    if (!send_line(s, auth) || !read_line(s, &answer)) return RelayState::Unreachable;
  }
  if (answer == "OK") return RelayState::Registered;
  LOG_WARN("relay: registration refused: %s", answer.c_str());
  if (answer == "ERR taken") return RelayState::IdTaken;
  if (answer == "ERR identity") return RelayState::IdentityRefused;
  if (answer == "ERR banned") return RelayState::Banned;
  return RelayState::Refused;
}

// Returns when the connection fails, a PING stays unanswered or stop is set; the caller closes the
// socket. Waits are cut into steps of kRegistrarHoldStepMs so that timers, address changes and the
// flag are checked while the relay is silent.
void RelayRegistrar::hold(SOCKET s, const Endpoint& relay) {
  env_->watch_addresses();
  int64_t last_ping = env_->now();
  bool ping_outstanding = false;
  std::optional<std::pair<std::string, std::string>> pending_from;
  while (!stop_.load()) {
    const int rc = env_->wait_readable(s, kRegistrarHoldStepMs);
    if (rc < 0) break;
    if (rc > 0) {
      std::string line;
      if (!read_line(s, &line)) break;
      ping_outstanding = false;
      std::string token, source;
      if (line.size() >= 5 && starts_with(line, "OPEN ")) {
        token = line.substr(5);
        // A FROM line gives the source for a later OPEN, but only if the tokens match. It is
        // dropped after any OPEN, so it cannot be attached to another pairing.
        source = pending_from && pending_from->first == token ? pending_from->second : std::string();
        pending_from.reset();
        on_open(relay, token, source);
      } else if (parse_from_line(line, &token, &source)) {
        pending_from.emplace(token, source);
      } else if (line != "PONG") {
        LOG_INFO("relay: ignored line on registration: %s", line_tag(line).c_str());
      }
    }
    // Any line read clears the flag, not just PONG. A PING sent at 20001 ms with nothing read
    // since ends the hold at the first check past 30001 ms.
    if (ping_outstanding && env_->now() - last_ping > kRegistrarPingAnswerMs) {
      LOG_WARN("relay: no reply to PING within %lld ms, registering again",
               static_cast<long long>(kRegistrarPingAnswerMs));
      break;
    }
    bool changed = false;
    if (env_->addresses_changed()) {
      // Armed again before the addresses are read, so a change during the sending raises a new
      // notification instead of being lost.
      env_->watch_addresses();
      LOG_INFO("relay: local network changed, checking the registration");
      bool failed = false;
      send_lan(s, &failed);
      if (failed) break;
      changed = true;
    }
    // A network change sends a PING at once, since the old connection may be dead without an
    // error; if one is outstanding, its answer is awaited instead.
    if (!ping_outstanding && (changed || env_->now() - last_ping > kRegistrarPingEveryMs)) {
      if (!send_line(s, "PING")) break;
      last_ping = env_->now();
      ping_outstanding = true;
    }
  }
  env_->unwatch_addresses();
}

// Runs inside the holding loop, so registration lines and pings wait until the join is done. A
// badtoken answer to a JOIN with a fingerprint leads to one more without it; if that works, later
// joins of this run leave it out from the start.
void RelayRegistrar::on_open(const Endpoint& relay, const std::string& token, const std::string& source) {
  const std::string tag = token_tag(token);
  LOG_INFO("relay: OPEN %s, joining", tag.c_str());
  const IdentityKey& key = env_->identity();
  const std::string fingerprint = key.has_key() && !no_fingerprint_ ? key.fingerprint() : std::string();
  std::string answer;
  SOCKET s = join(relay, token, fingerprint, &answer);
  if (s == 0 && !fingerprint.empty() && answer == "ERR badtoken") {
    LOG_INFO("relay: server does not take a fingerprint on JOIN; joining %s without it", tag.c_str());
    s = join(relay, token, std::string(), &answer);
    // Only a relay that then takes the JOIN has shown that the fingerprint
    // was the trouble; a token that was simply stale says nothing about it.
    if (s != 0) no_fingerprint_ = true;
  }
  if (s == 0) return;
  if (!on_socket_) {
    close_socket(s);
    return;
  }
  LOG_INFO("relay: incoming session, joined token %s", tag.c_str());
  if (!source.empty()) LOG_INFO("relay: token %s comes from source %s", tag.c_str(), source.c_str());
  {
    std::lock_guard<std::mutex> lock(join_mutex_);
    // A record left for a socket that was closed without being taken would
    // otherwise give this session, whose socket may have the same value, the
    // token and source of another pairing.
    joins_.erase(std::remove_if(joins_.begin(), joins_.end(), [s](const JoinRecord& r) { return r.socket == s; }),
                 joins_.end());
    if (joins_.size() >= kMaxJoinRecords) joins_.pop_front();
    joins_.push_back(JoinRecord{s, token, relay_address(relay), source});
  }
  // Called after the record is stored and the lock released, so the callback may call take_join
  // itself; under the lock that would deadlock.
  on_socket_(s);
}

// Gives a socket on which the relay has said GO, or 0 with the connection closed. A refusal is
// left in *answer, which is how on_open recognises ERR badtoken; it stays empty when no reply
// came.
SOCKET RelayRegistrar::join(const Endpoint& relay, const std::string& token, const std::string& fingerprint,
                            std::string* answer) {
  answer->clear();
  const std::string tag = token_tag(token);
  const SOCKET s = relay_dial(relay, &stop_, nullptr);
  if (s == 0) {
    if (!stop_.load()) {
      LOG_WARN("relay: JOIN %s: cannot open a data connection to %s", tag.c_str(), relay.host.c_str());
    }
    return 0;
  }
  std::string reason;
  const std::string request = fingerprint.empty() ? "JOIN " + token : "JOIN " + token + " " + fingerprint;
  if (!send_line(s, request)) {
    reason = "send failed";
  } else if (wait_readable_while(s, kRegistrarLineWaitMs, kRelayWaitStepMs, &stop_) != 1 || !read_line(s, answer)) {
    reason = "no reply";
  } else if (*answer == "GO") {
    return s;
  }
  if (!stop_.load()) {
    LOG_WARN("relay: JOIN %s failed: %s", tag.c_str(), reason.empty() ? answer->c_str() : reason.c_str());
  }
  close_socket(s);
  return 0;
}

}  // namespace kelvaron

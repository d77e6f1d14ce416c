/*
 * Talks to relay servers in single text lines: it asks what they know of a device and pairs a
 * socket with that device. relay_ask puts one question with a time limit, relay_ask_any puts it to
 * several relays at once, and relay_whois and relay_near build on that. relay_pair_one runs the
 * CONNECT exchange on one relay, and relay_connect_any races it over several. Signed PIN
 * statements from both paths go through relay_check_pin, which ties them to the device id and the
 * random id of the request. A socket value of 0 means "none" throughout.
 */
#include "core/relay/RelayClient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/Hash.h"
#include "core/base/Hex.h"
#include "core/link/IdentityKey.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/Random.h"
#include "core/relay/RelayDial.h"
#include "core/relay/RelayIo.h"
#include "core/base/Text.h"
#include "core/store/Settings.h"

namespace kelvaron {
namespace {

// Marks a signed text as a relay's PIN statement: 18 characters and a LF.
constexpr char kPinTag[] = "KELVARON-RELAY-PIN\n";
// The array's size includes the terminating NUL, which is not part of the signed text.
static_assert(sizeof kPinTag - 1 == 19);

constexpr int kWaitStepMs = 20;

bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(); }

// An address without a port gets kRelayPort. The detailed parse error is dropped; callers learn
// only whether the address is usable.
bool parse_relay(const std::string& text, Endpoint* out) {
  if (text.empty()) return false;
  ResolveError error = ResolveError::None;
  return parse_host_port(text, out, &error, kRelayPort);
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// One answer line after waiting up to `wait_ms` for it to start, or empty.
bool read_answer(SOCKET s, int wait_ms, const std::atomic<bool>* cancel, std::string* line) {
  // Two limits apply in turn: wait_ms until the first data arrives, then kRelayAnswerWaitMs for
  // the line itself. A received empty line returns true, so relay_ask tests for that separately.
  if (wait_readable_while(s, wait_ms, kRelayWaitStepMs, cancel) != 1) return false;
  char buffer[kRelayLineBytes];
  const int n = recv_line_cancellable(s, buffer, sizeof buffer, kRelayAnswerWaitMs, cancel);
  if (n < 0) return false;
  line->assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

bool send_line(SOCKET s, const std::string& text) {
  if (s == 0) return false;
  const std::string line = text + "\n";
  size_t sent = 0;
  // send may take only part of the data, so the loop carries on from the first unsent byte until
  // the line feed is out.
  while (sent < line.size()) {
    const int n = send(s, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string relay_random_id() {
  uint8_t bytes[16];
  if (!random_bytes(bytes, sizeof bytes)) {
    // A guessable id would let another client pass off a signed answer for
    // this request as its own: better no request at all.
    LOG_ERROR("relay: no unguessable request id, not asking the relay");
    return {};
  }
  return to_hex(bytes, sizeof bytes);
}

std::string relay_attest_key() {
#if defined(KELVARON_TEST_BUILD)
  // Only test builds read this override; in other builds the key comes from the settings or the
  // built-in constant.
  const std::string forced = get_env("KELVARON_RELAY_ATTEST_PUB");
  if (!forced.empty()) return forced;
#endif
  // The stored value only: a whole settings load would also decrypt the
  // stored secrets at every check.
  const std::string key = parse_relay_attest_key(stored_settings_string("relay_attest_key"));
  // A missing stored value and one that parse_relay_attest_key turns into an empty string both
  // lead to the built-in key.
  return key.empty() ? std::string(kBuiltinRelayAttestKey) : key;
}

// These bytes must match what the relay signed exactly, including the order of the fields, the
// line feeds and the lack of one at the end.
std::string relay_pin_text(const std::string& device_id, const std::string& key_hex, const std::string& relay_id) {
  return std::string(kPinTag) + device_id + "\n" + key_hex + "\n" + relay_id;
}

// Returns the SHA-256 fingerprint of the device's key, or an empty string if any check fails. The
// layout is "PIN " at 0, 128 hex digits of key from 4, a space at 132 and 128 hex digits of
// signature from 133, together 261 characters. The length is tested first, so that index 132
// exists when it is read.
std::string relay_check_pin(const std::string& answer, const std::string& device_id, const std::string& relay_id) {
  if (answer.size() != kPinStatementChars || !starts_with(answer, "PIN ") || answer[132] != ' ') return {};
  const std::string key_text = answer.substr(4, 128);
  const std::string signature_text = answer.substr(133, 128);
  std::vector<uint8_t> key, signature, attest;
  if (!from_hex(key_text, &key) || key.size() != kIdentityPublicBytes) return {};
  if (!from_hex(signature_text, &signature) || signature.size() != kIdentitySignatureBytes) return {};
  if (!from_hex(relay_attest_key(), &attest) || attest.size() != kIdentityPublicBytes) return {};
  // Uses the key's hex text just as it was received. Encoding it again could change the letter
  // case and so break the signature.
  const std::string text = relay_pin_text(device_id, key_text, relay_id);
  if (!identity_verify(attest.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       signature.data())) {
    return {};
  }
  // The hash covers the decoded key bytes, not their hex text.
  return sha256_hex(key.data(), key.size());
}

// Returns one non-empty answer line, or an empty string on failure, timeout or cancel. The worker
// does the network calls while this thread watches the clock and the caller's flag. The worker
// sees only its own cancel flag, so a timeout can stop it without touching the caller's.
std::string relay_ask(const Endpoint& relay, const std::string& request, int timeout_ms,
                      const std::atomic<bool>* cancel) {
  struct Ask {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string answer;
  };
  auto ask = std::make_shared<Ask>();
  std::thread worker([ask, relay, request] {
    std::string answer;
    const SOCKET s = relay_dial(relay, &ask->cancel, nullptr);
    if (s != 0) {
      std::string line;
      if (send_line(s, request) && read_answer(s, kRelayAnswerWaitMs, &ask->cancel, &line) && !line.empty()) {
        answer = line;
      }
      close_socket(s);
    }
    {
      std::lock_guard<std::mutex> lock(ask->mutex);
      ask->done = true;
      ask->answer = answer;
    }
    ask->cv.notify_all();
  });
  const int64_t start = now_ms();
  std::string answer;
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(ask->mutex);
    for (;;) {
      if (ask->done || is_set(cancel)) break;
      const int64_t left = start + timeout_ms - now_ms();
      if (left <= 0) break;
      // Sleeps for at most 20 ms at a time, because setting the caller's cancel flag does not wake
      // the condition variable.
      ask->cv.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, kWaitStepMs)));
    }
    // Copied before the join: an answer that arrives between the time limit and the end of the
    // worker is left out.
    answer = ask->answer;
    finished = ask->done;
  }
  if (!finished) {
    ask->cancel.store(true);
    // Logs only the first five characters of the request, such as "WHOIS", which leaves out the
    // device id and request id.
    LOG_INFO("relay: no answer to '%.5s…' from %s within %d ms", request.c_str(), relay.host.c_str(), timeout_ms);
  }
  // The join waits until the worker has noticed the flag, so the call can last somewhat longer
  // than timeout_ms.
  worker.join();
  return answer;
}

// Returns the first answer that accept approves, or an empty string. build runs on the calling
// thread, once for each relay whose address parses, so requests can differ from relay to relay.
// accept runs on the worker threads but under the shared mutex and not again after a win, so
// callers may write to captured variables in it without a lock.
std::string relay_ask_any(const std::vector<std::string>& relays, const std::function<std::string()>& build,
                          const std::atomic<bool>* cancel,
                          const std::function<bool(const std::string& request, const std::string& answer)>& accept) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    size_t finished = 0;
    bool won = false;
    std::string winner;
  };
  auto shared = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  for (const std::string& text : relays) {
    Endpoint relay;
    if (!parse_relay(text, &relay)) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      // A skipped relay must still be counted, or the wait below would go on until a cancel when
      // no other relay wins. The lock is needed because workers started earlier in the loop may
      // already be counting.
      ++shared->finished;
      continue;
    }
    const std::string request = build();
    if (request.empty()) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      ++shared->finished;
      continue;
    }
    // accept is captured by reference; this holds because all the threads are joined before the
    // function returns.
    threads.emplace_back([shared, relay, request, &accept] {
      const std::string answer = relay_ask(relay, request, kRelayAskTimeoutMs, &shared->stop);
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Counting and accepting happen under one lock, so the waiting thread cannot see the last
        // relay finished without also seeing its win.
        ++shared->finished;
        if (!shared->won && !answer.empty() && accept(request, answer)) {
          shared->won = true;
          shared->winner = answer;
        }
      }
      shared->cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->won && shared->finished < relays.size() && !is_set(cancel)) {
      shared->cv.wait_for(lock, std::chrono::milliseconds(kWaitStepMs));
    }
  }
  shared->stop.store(true);
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(shared->mutex);
  // Read after the joins, so an accepted answer that came in during the shutdown is still
  // returned, even after a cancel.
  return shared->winner;
}

// Returns the fingerprint of the key that a relay vouches for, or an empty string if no statement
// verifies. Each relay is asked with a fresh random id, so a statement signed for one request does
// not verify for another.
std::string relay_whois(const std::vector<std::string>& relays, const std::string& device_id,
                        const std::atomic<bool>* cancel) {
  if (relays.empty() || device_id.empty()) return {};
  std::string winning_id;
  bool unverified_seen = false;
  const std::string answer = relay_ask_any(
      relays,
      [&device_id] {
        const std::string id = relay_random_id();
        return id.empty() ? std::string() : "WHOIS " + device_id + " " + id;
      },
      cancel,
      [&](const std::string& request, const std::string& answer) {
        // The id is hex without blanks, so the text after the last space is the id sent to this
        // very relay.
        const std::string relay_id = request.substr(request.rfind(' ') + 1);
        if (!relay_check_pin(answer, device_id, relay_id).empty()) {
          winning_id = relay_id;
          return true;
        }
        // Remembered only to choose the log text: a statement that fails the check is told apart
        // from no statement at all.
        if (starts_with(answer, "PIN ")) unverified_seen = true;
        return false;
      });
  // accept reports only yes or no, so the statement is checked once more here to get the
  // fingerprint. This needs the winner's own id.
  const std::string fingerprint = answer.empty() ? std::string() : relay_check_pin(answer, device_id, winning_id);
  if (!fingerprint.empty()) {
    LOG_INFO("relay: the server vouches for %s as %s", device_id.c_str(), short_fingerprint(fingerprint).c_str());
    return fingerprint;
  }
  if (unverified_seen) {
    LOG_INFO("relay: no word from the server on %s (signature does not verify)", device_id.c_str());
  } else {
    LOG_INFO("relay: no server vouches for %s", device_id.c_str());
  }
  return {};
}

std::vector<std::string> relay_near(const std::vector<std::string>& relays, const std::string& device_id,
                                    const std::atomic<bool>* cancel) {
  std::vector<std::string> addresses;
  if (relays.empty() || device_id.empty()) return addresses;
  const std::string line = "NEAR " + device_id;
  // The first relay that answers "NEAR " wins, and the addresses come from it alone; lists from
  // several relays are not merged.
  const std::string answer = relay_ask_any(
      relays, [&line] { return line; }, cancel,
      [](const std::string&, const std::string& answer) { return answer.size() >= 5 && starts_with(answer, "NEAR "); });
  size_t start = 5;
  while (start <= answer.size() && addresses.size() < kMaxNearAddresses && !answer.empty()) {
    size_t end = answer.find(' ', start);
    if (end == std::string::npos) end = answer.size();
    const std::string piece = answer.substr(start, end - start);
    // Keeps private IPv4 addresses and leaves out loopback ones, which would lead back to this
    // machine. Other pieces are skipped without counting toward the limit.
    if (is_private_ipv4(piece) && !starts_with(piece, "127.")) addresses.push_back(piece);
    start = end + 1;
  }
  if (!addresses.empty()) {
    LOG_INFO("relay: %s is behind the same exit, %zu LAN address(es) to try", device_id.c_str(), addresses.size());
  }
  return addresses;
}

// Sends CONNECT, reads an optional PIN line and then the verdict. On success the caller owns the
// open socket and pairing is filled in; on failure the socket is closed, 0 is returned and only
// error is written.
SOCKET relay_pair_one(const std::string& relay_text, const std::string& device_id, ResolveError* error,
                      const std::atomic<bool>* cancel, RelayPairing* pairing) {
  auto fail = [error](ResolveError e) {
    if (error) *error = e;
    return SOCKET{0};
  };
  Endpoint relay;
  if (!parse_relay(relay_text, &relay)) return fail(ResolveError::RelayAddressInvalid);
  const std::string relay_id = relay_random_id();
  // Without an id nothing is dialled, as a signed statement could not be tied to this request.
  if (relay_id.empty()) return fail(ResolveError::RelaySendFailed);
  bool used_443 = false;
  const SOCKET s = relay_dial(relay, cancel, &used_443);
  if (s == 0) return fail(is_set(cancel) ? ResolveError::Cancelled : ResolveError::RelayUnreachable);
  if (!send_line(s, "CONNECT " + device_id + " " + relay_id)) {
    close_socket(s);
    return fail(ResolveError::RelaySendFailed);
  }
  std::string line;
  auto no_reply = [&] {
    close_socket(s);
    return fail(is_set(cancel) ? ResolveError::Cancelled : ResolveError::RelayNoReply);
  };
  if (!read_answer(s, kRelayPairWaitMs, cancel, &line)) return no_reply();
  std::string attested;
  bool pin_unverified = false;
  if (line.size() > 3 && starts_with(line, "PIN ")) {
    attested = relay_check_pin(line, device_id, relay_id);
    if (!attested.empty()) {
      LOG_INFO("relay: the server vouches for %s as %s", device_id.c_str(), short_fingerprint(attested).c_str());
    } else {
      // Not the same as no statement: someone between here and the server
      // may have changed it, so the host's identity gets checked.
      LOG_WARN("relay: the server's word on %s does not verify, checking the host's identity instead",
               device_id.c_str());
      pin_unverified = true;
    }
    // The PIN line comes before the verdict, so a second line is read, with a full waiting time of
    // its own.
    if (!read_answer(s, kRelayPairWaitMs, cancel, &line)) return no_reply();
  }
  bool paired = false;
  std::string claim;
  if (line == "GO") {
    paired = true;
  } else if (starts_with(line, "GO ") && line.size() == 3 + 64) {
    paired = true;
    claim = line.substr(3);
  }
  if (paired) {
    if (pairing) {
      pairing->claim = claim;
      pairing->attested = attested;
      pairing->pin_unverified = pin_unverified;
      pairing->relay = relay_text;
    }
    LOG_INFO("relay: paired with %s via %s%s", device_id.c_str(), relay.host.c_str(), used_443 ? " (port 443)" : "");
    return s;
  }
  LOG_INFO("relay: %s refused: %s", relay.host.c_str(), line.c_str());
  close_socket(s);
  if (line == "ERR offline") return fail(ResolveError::PeerOffline);
  if (line == "ERR timeout") return fail(ResolveError::PeerTimeout);
  if (line == "ERR ratelimit") return fail(ResolveError::RateLimited);
  if (line == "ERR busy") return fail(ResolveError::RelayBusy);
  return fail(ResolveError::RelayRefused);
}

// Pairs through whichever relay says "GO" first. With fewer than two relays it runs on the calling
// thread; an empty list becomes an empty address and so ends in RelayAddressInvalid.
SOCKET relay_connect_any(const std::vector<std::string>& relays, const std::string& device_id, ResolveError* error,
                         const std::atomic<bool>* cancel, RelayPairing* pairing) {
  if (relays.size() < 2) {
    return relay_pair_one(relays.empty() ? std::string() : relays[0], device_id, error, cancel, pairing);
  }
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    size_t finished = 0;
    SOCKET winner = 0;
    bool over = false;  // the caller has gone: every later socket is closed
    RelayPairing pairing;
    ResolveError reported = ResolveError::RelayUnreachable;
  };
  auto shared = std::make_shared<Shared>();
  // The threads are not joined: the host waits only a few seconds for the
  // handshake after "GO", so the winner goes to the caller at once while
  // the losers, which see the stop flag, close what they hold themselves.
  for (const std::string& relay : relays) {
    // Captures copies and a shared_ptr only, since a detached thread can outlive this call and its
    // arguments.
    std::thread([shared, relay, device_id] {
      ResolveError own = ResolveError::None;
      RelayPairing own_pairing;
      const SOCKET s = relay_pair_one(relay, device_id, &own, &shared->stop, &own_pairing);
      bool close_it = false;
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        ++shared->finished;
        if (s != 0) {
          if (shared->winner != 0 || shared->over) {
            close_it = true;
          } else {
            shared->winner = s;
            shared->pairing = own_pairing;
          }
        } else if (pairing_error_rank(own) > pairing_error_rank(shared->reported)) {
          shared->reported = own;
        }
      }
      shared->cv.notify_all();
      if (close_it) close_socket(s);
    }).detach();
  }
  SOCKET winner = 0;
  ResolveError reported = ResolveError::RelayUnreachable;
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (shared->winner == 0 && shared->finished < relays.size() && !is_set(cancel)) {
      shared->cv.wait_for(lock, std::chrono::milliseconds(kWaitStepMs));
    }
    shared->stop.store(true);
    // Set under the same lock that takes the winner. As winner goes back to 0 below, only this
    // flag tells a late thread to close its socket instead of storing it where nobody would
    // collect it.
    shared->over = true;
    winner = shared->winner;
    shared->winner = 0;
    reported = shared->reported;
    if (winner != 0 && pairing) *pairing = shared->pairing;
  }
  // A socket already won is returned even if a cancel arrived meanwhile, and error is then left as
  // it was.
  if (winner != 0) return winner;
  if (error) *error = is_set(cancel) ? ResolveError::Cancelled : reported;
  return 0;
}

// Orders failures for relay_connect_any; a higher rank replaces a lower one. Errors not listed
// here, such as RelaySendFailed, get 0.
int pairing_error_rank(ResolveError error) {
  switch (error) {
    case ResolveError::RelayNoReply: return 1;
    case ResolveError::PeerOffline: return 2;
    case ResolveError::RelayBusy: return 3;
    case ResolveError::RelayRefused: return 4;
    case ResolveError::RateLimited: return 5;
    case ResolveError::PeerTimeout: return 6;
    default: return 0;
  }
}

std::string token_tag(const std::string& token) {
  constexpr size_t kShown = 6;
  // Shows at most six characters and at most half of the token: a token of 40 characters shows 6,
  // one of 8 shows 4, and one of a single character shows only the dots.
  return token.substr(0, std::min(kShown, token.size() / 2)) + "...";
}

}  // namespace kelvaron

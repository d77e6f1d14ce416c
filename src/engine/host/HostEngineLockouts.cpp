// Failed and hostile attempts and the lockouts they earn: which failure
// counts under which key, the bad-code window that renews the temporary code,
// and what a relayed connection meets when the relay hands it over.
//
// Keys of one source (a direct address, a relay route with its reported
// source, a fingerprint) may refuse outright. Keys that everyone behind a
// relay shares ("relay", "relay-noise", "relay-all", "relay-noise-all") only
// tighten admission: anyone can make broken or wrong-code relayed attempts,
// so such a lock must not keep out a device this host has already admitted.
//
// Everything here runs on the main engine's worker thread, except the relay
// verdict, which runs on a handshake worker with copies of what it needs.
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

constexpr char kRelayKey[] = "relay";
constexpr char kRelayAllKey[] = "relay-all";
constexpr char kRelayNoiseAllKey[] = "relay-noise-all";

bool contains(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& item : list)
    if (item == text) return true;
  return false;
}

}  // namespace

std::string relay_noise_key(const std::string& route) {
  return route.empty() ? std::string("relay-noise") : "relay-noise|" + route;
}

std::string relay_peer_label(const std::string& fingerprint, const std::string& route) {
  std::string label = fingerprint.empty() ? std::string("relay") : "relay fp=" + short_fingerprint(fingerprint);
  if (route.rfind("relay:", 0) == 0) label += " (" + route + ")";
  return label;
}

std::string HostEngine::failure_key(const std::string& source, const std::string& fingerprint) const {
  if (source != kRelayKey) return source;
  return relay_sources_.label_of(fingerprint, kRelayKey);
}

void HostEngine::note_bad_code_window() {
  address_throttle_.prune(clock());
  if (address_throttle_.window_count() >= address_throttle_.config().window_limit) {
    address_throttle_.clear_window();
    renew_after_bad_codes();
  }
}

void HostEngine::on_handshake_outcome(const std::string& source, int outcome, const std::string& fp, bool proved) {
  const int64_t now = clock();
  const bool relayed = source == kRelayKey;
  const std::string key = failure_key(source, fp);
  const bool key_is_source = key == source;
  const std::string route = relayed ? link_->extra_text() : std::string();
  const std::string label = relayed ? relay_peer_label(fp, key_is_source ? route : key) : source;

  switch (outcome) {
    case 0:
      // Only a proved password clears a count: a bare handshake between bad
      // codes says nothing about the guesser.
      if (!proved) return;
      if (!relayed) {
        address_throttle_.forget(source);
        return;
      }
      if (!fp.empty()) address_throttle_.forget(fp);
      if (address_throttle_.wait_left(key, now) == 0) address_throttle_.forget(key);
      if (!key_is_source && relayed_throttle_.wait_left(kRelayAllKey, now) == 0) relayed_throttle_.forget(kRelayAllKey);
      forget_relay_noise(route);
      return;
    case 3:
      address_throttle_.fail(key, now);
      if (!key_is_source) relayed_throttle_.fail(kRelayAllKey, now);
      if (relayed && !fp.empty()) address_throttle_.note_failure(fp, now);
      LOG_WARN("bad access code from %s (lockout %u ms)", label.c_str(), address_throttle_.wait_left(key, now));
      note_bad_code_window();
      return;
    case 4:
      LOG_INFO("refused %s: access code required", label.c_str());
      return;
    case 5:
      LOG_WARN("handshake with %s failed: local CNG/identity error", label.c_str());
      return;
    case 6: {
      std::string counted = source;
      if (relayed) {
        counted = fp.empty() ? relay_noise_key(route) : fp;
        if (fp.empty() && !route.empty()) relayed_throttle_.note_failure(kRelayNoiseAllKey, now);
      }
      address_throttle_.note_failure(counted, now);
      LOG_WARN("refused %s: identity rejected (lockout %u ms)", label.c_str(), address_throttle_.wait_left(counted, now));
      return;
    }
    default: {
      std::string counted = source;
      if (relayed) {
        counted = relay_noise_key(route);
        if (!route.empty()) relayed_throttle_.note_failure(kRelayNoiseAllKey, now);
        if (!fp.empty()) address_throttle_.note_failure(fp, now);
      }
      address_throttle_.note_failure(counted, now);
      LOG_WARN("refused %s: %s (lockout %u ms)", label.c_str(),
               outcome == 2 ? "incompatible handshake version" : "no/garbled handshake",
               address_throttle_.wait_left(counted, now));
      return;
    }
  }
}

void HostEngine::count_failure(const std::string& source, const std::string& fp, bool wrong_secret) {
  if (guest_) {
    // Only the main engine keeps counts; it takes these on its next pass.
    if (strikes_) strikes_->add(source, fp, wrong_secret);
    return;
  }
  const int64_t now = clock();
  const std::string key = failure_key(source, fp);
  if (source == kRelayKey && !fp.empty()) address_throttle_.note_failure(fp, now);
  if (!wrong_secret) {
    address_throttle_.note_failure(key, now);
    return;
  }
  address_throttle_.fail(key, now);
  if (key != source) relayed_throttle_.fail(kRelayAllKey, now);
  note_bad_code_window();
}

void HostEngine::forget_relay_noise(const std::string& route) {
  const int64_t now = clock();
  for (const std::string& key : {relay_noise_key(std::string()), relay_noise_key(route)})
    if (address_throttle_.wait_left(key, now) == 0) address_throttle_.forget(key);
  if (!route.empty() && relayed_throttle_.wait_left(kRelayNoiseAllKey, now) == 0)
    relayed_throttle_.forget(kRelayNoiseAllKey);
}

void HostEngine::forget_after_authorisation() {
  // Admitted: whatever this source and device did before is forgiven, and a
  // relayed device joins the ones that get in while relay keys are locked.
  const bool relayed = route_ == kRelayKey;
  if (!relayed) {
    address_throttle_.forget(route_);
    return;
  }
  if (peer_fp_.empty()) return;
  address_throttle_.forget(peer_fp_);
  seen_relay_devices_.remember(peer_fp_);
}

void HostEngine::hand_over_relay_socket(SOCKET socket, const std::string& route) {
  std::lock_guard<std::mutex> lock(relay_mutex_);
  if (relay_waiting_ || !running_.load()) {
    close_socket(socket);
    return;
  }
  relay_waiting_ = socket;
  relay_waiting_route_ = route;
  waiting_token_.clear();
  waiting_relay_.clear();
}

SOCKET HostEngine::take_relay_socket(std::string* route) {
  std::lock_guard<std::mutex> lock(relay_mutex_);
  const SOCKET s = std::exchange(relay_waiting_, 0);
  *route = s ? relay_waiting_route_ : std::string();
  if (s) {
    // What the UDP relay request and the P2P negotiation of this session use.
    relay_route_ = waiting_relay_;
    session_token_ = std::exchange(waiting_token_, std::string());
    session_relay_ = std::exchange(waiting_relay_, std::string());
  }
  return s;
}

bool HostEngine::adopt_relay_sock(SOCKET socket, bool guest, const std::string& from) {
  const int64_t now = clock();
  // Only a lock on this very route (its reported source) closes the socket.
  if (!from.empty()) {
    const uint32_t noise = address_throttle_.wait_left(relay_noise_key(from), now);
    if (noise > 0) {
      if (last_relay_refusal_log_ == 0 || now - last_relay_refusal_log_ >= kRelayRefusalLogMs) {
        last_relay_refusal_log_ = now;
        LOG_WARN("refusing relay sessions from %s: locked out for %u ms after repeated broken handshakes from it "
                 "(or from too many sources at once)",
                 from.c_str(), noise);
      }
      close_socket(socket);
      return false;
    }
  }
  bool strict = relayed_throttle_.wait_left(kRelayAllKey, now) > 0 ||
                relayed_throttle_.wait_left(kRelayNoiseAllKey, now) > 0 ||
                address_throttle_.wait_left(kRelayKey, now) > 0 ||
                address_throttle_.wait_left(relay_noise_key(std::string()), now) > 0;
  if (!from.empty()) strict = strict || address_throttle_.wait_left(from, now) > 0;
  const std::vector<std::string> locked = address_throttle_.locked_keys(now);
  const std::vector<std::string> seen = seen_relay_devices_.items();
  PeerLabels* sources = &relay_sources_;
  link_->set_peer_verdict([this, strict, locked, seen, from, sources](const std::string& fp) {
    sources->remember(fp, from);
    const PeerVerdict own = trust_verdict(fp);
    if (own == PeerVerdict::Refuse) return own;
    if (contains(locked, fp)) {
      LOG_WARN("refusing relay controller %s: locked out after repeated failures", short_fingerprint(fp).c_str());
      return PeerVerdict::Refuse;
    }
    if (!strict || contains(seen, fp)) return own;
    if (!from.empty()) {
      LOG_WARN("refusing relay controller %s: its source (%s) or the relay as a whole is locked out after repeated "
               "bad codes, only already-seen devices get in for now",
               short_fingerprint(fp).c_str(), from.c_str());
    } else {
      LOG_WARN("refusing relay controller %s: relay connections are locked out after repeated bad codes, only "
               "already-seen devices get in for now",
               short_fingerprint(fp).c_str());
    }
    return PeerVerdict::Refuse;
  });
  const bool adopted = link_->adopt(socket, true, guest, from);
  link_->set_peer_verdict([this](const std::string& fp) { return trust_verdict(fp); });
  if (!adopted) close_socket(socket);
  return adopted;
}

}  // namespace kelvaron

/*
 * Sends a sweep query to the discovery destinations, collects the beacons that come back within a
 * fixed time and returns the senders as a sorted list. Each received datagram from a LAN address
 * goes through sweep_add_reply, which checks it and merges it into the SweepState. That record is
 * local to one discover_sweep call, so concurrent sweeps share no list. Sorting happens once at
 * the end, on a copy.
 */
#include "core/lan/LanSweep.h"

#include <winsock2.h>

#include <algorithm>

#include "core/lan/Discover.h"
#include "core/link/Identity.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/store/TrustStore.h"
#include "core/net/UniqueSocket.h"

namespace kelvaron {
namespace {

// On a silent network each loop turn lasts about 150 ms, so the 500 ms resend falls due at the
// turn near 600 ms: queries leave at roughly 0, 600 and 1200 ms.
constexpr int kSweepBudgetMs = 1500;
constexpr int kSweepResendMs = 500;
constexpr int kSweepReceiveWaitMs = 150;

// Plain char may be signed: byte 0xC3 would then count as -61 and sort before 'z' (0x7A). The cast
// puts it after.
bool bytes_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

bool lan_device_before(const LanDevice& a, const LanDevice& b) {
  if (a.name.empty() != b.name.empty()) return !a.name.empty();
  if (a.name != b.name) return bytes_less(a.name, b.name);
  return bytes_less(a.code, b.code);
}

std::vector<LanDevice> sweep_sorted_devices(const SweepState& state) {
  std::vector<LanDevice> sorted = state.devices;
  std::stable_sort(sorted.begin(), sorted.end(), lan_device_before);
  return sorted;
}

bool sweep_add_reply(SweepState& state, const uint8_t* data, size_t length, const std::string& source) {
  // The checks run before the pin lookup, so a malformed beacon, our own or one without a port
  // costs no trust store access.
  Beacon b;
  if (!parse_beacon(data, length, &b)) return false;
  std::string fingerprint;
  const BeaconIdentity identity = classify_beacon_tail(data, length, b, &fingerprint);
  if (!is_code_digits(b.code)) return false;
  if (b.kind != static_cast<uint8_t>(BeaconKind::Announce) && b.kind != static_cast<uint8_t>(BeaconKind::Reply))
    return false;
  if (b.port == 0 || b.code == state.own_code || source.empty() || source == "0.0.0.0") return false;
  if (identity == BeaconIdentity::FingerprintText || identity == BeaconIdentity::Forged) return false;

  std::string pin;
  const bool pin_counts = state.pinned && state.pinned(b.code, &pin) && !pin.empty();
  // A device whose identity is pinned is listed only on proof of that
  // identity: neither another key nor an unsigned beacon stands for it.
  if (pin_counts && fingerprint != pin) return false;

  // The name comes from the network, so it is cleaned before it is stored or shown.
  LanDevice candidate{b.code, sanitize_text(b.name, kNameTextLimit), source, b.port, fingerprint};
  // One entry per code. The first answer stays unless a later one adds a verified key or matches
  // the pin; a replacement keeps its slot, so it also works when the list is full.
  for (LanDevice& listed : state.devices) {
    if (listed.code != candidate.code) continue;
    const bool better_proven = listed.fingerprint.empty() && !candidate.fingerprint.empty();
    const bool matches_pin = pin_counts && candidate.fingerprint == pin && listed.fingerprint != pin;
    if (!better_proven && !matches_pin) return false;
    listed = std::move(candidate);
    return true;
  }
  if (state.devices.size() >= kMaxSweepDevices) return false;
  state.devices.push_back(std::move(candidate));
  return true;
}

std::vector<LanDevice> discover_sweep(int /*unused*/, const std::atomic<bool>* cancel) {
  SweepState state;
  state.own_code = local_device_facts().code;
  state.pinned = [](const std::string& code, std::string* fingerprint) {
    return TrustStore::instance().pinned_fingerprint(code, fingerprint);
  };

  if (lan_silent()) {
    LOG_INFO("lan sweep: staying silent on the LAN (KELVARON_LAN_SILENT)");
    return {};
  }
  UniqueSocket s(open_discovery_socket(0));
  if (!s) return {};
  set_socket_timeouts(s.get(), kSweepReceiveWaitMs);

  std::vector<uint8_t> query;
  make_beacon(BeaconKind::SweepQuery, kSweepCode, 0, std::string(), nullptr, &query);
  const int64_t deadline = now_ms() + kSweepBudgetMs;
  bool sent_once = false;
  int64_t last_send = 0;
  uint8_t buffer[kBeaconBufferBytes];
  // A null cancel pointer means the sweep cannot be cancelled; a cancelled sweep still returns
  // what it has found so far.
  while (now_ms() < deadline && !(cancel && cancel->load())) {
    if (!sent_once || now_ms() - last_send >= kSweepResendMs) {
      send_to_discovery_destinations(s.get(), query);
      last_send = now_ms();
      sent_once = true;
    }
    std::string source;
    const int n = udp_recv_from(s.get(), buffer, sizeof buffer, &source, nullptr, kSweepReceiveWaitMs, nullptr);
    if (n > 0 && is_lan_address(source)) sweep_add_reply(state, buffer, static_cast<size_t>(n), source);
  }
  s.reset();

  std::vector<LanDevice> sorted = sweep_sorted_devices(state);
  LOG_INFO("lan sweep: %zu device(s)", sorted.size());
  for (const LanDevice& d : sorted)
    LOG_INFO("lan sweep: %s %s:%u%s", d.code.c_str(), d.address.c_str(), static_cast<unsigned>(d.port),
             d.fingerprint.empty() ? " unsigned" : "");
  return sorted;
}

}  // namespace kelvaron

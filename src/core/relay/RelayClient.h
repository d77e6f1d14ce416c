// The controlling side of the relay line protocol: asking every relay the same
// question at once, learning a device's attested fingerprint (WHOIS) and its
// LAN addresses (NEAR), and pairing with a host (CONNECT). The host's side
// (REG, AUTH, LAN, PING, OPEN, JOIN) is core/RelayRegistrar, the UDP relay
// request core/UdpRelay.
//
// Every line is ASCII: a keyword, then its fields after single spaces, ended
// by one LF. Each request goes over a connection of its own made by
// relay_dial. The operations block for seconds and run on worker threads,
// never on the UI thread; every call joins or hands over the threads it
// starts. Cancel flags belong to the caller and are only read here.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/Endpoint.h"

namespace kelvaron {

constexpr uint16_t kRelayPort = 7443;
constexpr int kRelayAskTimeoutMs = 1500;
constexpr int kRelayAnswerWaitMs = 8000;
constexpr int kRelayPairWaitMs = 30000;
constexpr int kRelayLineBytes = 512;
constexpr int kRelayWaitStepMs = 250;
constexpr size_t kPinStatementChars = 261;
constexpr size_t kMaxNearAddresses = 8;

// What a successful pairing learnt.
struct RelayPairing {
  std::string claim;     // the fingerprint the relay passed on after "GO", or empty
  std::string attested;  // the fingerprint of a verified PIN statement, or empty
  std::string relay;     // the relay server text the pairing went through
  bool pin_unverified = false;  // a PIN statement came but did not verify
};

// Sends the text and one LF; true only when every byte went out.
bool send_line(SOCKET s, const std::string& text);

// 16 random bytes as 32 lower-case hex digits; names one request so that a
// signed answer can be bound to it. Empty (logged) when the system generator
// fails: the callers then send no request.
std::string relay_random_id();

// The relay attestation key (X then Y, 128 hex digits): the settings'
// `relay_attest_key`, the built-in key unless a relay server of one's own is
// set up. In a test build KELVARON_RELAY_ATTEST_PUB replaces it. Read afresh
// at every check.
std::string relay_attest_key();

// The text a relay signs in a PIN statement.
std::string relay_pin_text(const std::string& device_id, const std::string& key_hex, const std::string& relay_id);

// The fingerprint of the key in a PIN statement about `device_id` signed for
// `relay_id` by the attestation key, or empty.
std::string relay_check_pin(const std::string& answer, const std::string& device_id, const std::string& relay_id);

// One request on a connection of its own; the answer line, or empty when none
// came within `timeout_ms` (or *cancel was set).
std::string relay_ask(const Endpoint& relay, const std::string& request, int timeout_ms,
                      const std::atomic<bool>* cancel);

// The same question to every relay at once (each gets its own request from
// `build`, 1500 ms to answer); the first answer `accept` takes, or empty.
std::string relay_ask_any(const std::vector<std::string>& relays, const std::function<std::string()>& build,
                          const std::atomic<bool>* cancel,
                          const std::function<bool(const std::string& request, const std::string& answer)>& accept);

// The fingerprint a relay vouches for, or empty.
std::string relay_whois(const std::vector<std::string>& relays, const std::string& device_id,
                        const std::atomic<bool>* cancel);

// The host's private LAN IPv4 addresses when it shares this side's public
// address (at most 8, in answer order).
std::vector<std::string> relay_near(const std::vector<std::string>& relays, const std::string& device_id,
                                    const std::atomic<bool>* cancel);

// Pairs through one relay: a socket carrying the host's bytes, or 0 with the
// reason in *error.
SOCKET relay_pair_one(const std::string& relay, const std::string& device_id, ResolveError* error,
                      const std::atomic<bool>* cancel, RelayPairing* pairing);

// Pairs through every relay at once; the first socket wins and is returned as
// soon as it comes (the others are closed by their own threads). Without a
// socket, *error holds the most telling refusal. `error` and `pairing` may
// be null.
SOCKET relay_connect_any(const std::vector<std::string>& relays, const std::string& device_id, ResolveError* error,
                         const std::atomic<bool>* cancel, RelayPairing* pairing);

// How telling a failed pairing's error is when several relays failed.
int pairing_error_rank(ResolveError error);

// A pairing token as it may appear in the log: its first characters only,
// since whoever holds the whole token can join the pairing.
std::string token_tag(const std::string& token);

}  // namespace kelvaron

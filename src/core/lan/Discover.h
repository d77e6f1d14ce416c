// LAN discovery: the beacon datagram that hosts and controllers exchange on
// UDP port 19001, the host's responder, and the controller's lookup of one
// device code (which races the server route and may be handed addresses the
// server reported). The sweep (core/LanSweep) uses the same beacons.
//
// Beacon layout, packed: "KV03", version 1, kind, nine ASCII digits of device
// code, u16 TCP port (little-endian; 0 in queries), name length n, n bytes of
// name, then optionally the sender's identity key (X, Y: 64 bytes) and an
// ECDSA P-256 signature (r, s: 64 bytes) over everything before it.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/Endpoint.h"

namespace kelvaron {

// KELVARON_LAN_SILENT is "1" (read once): this process neither answers nor
// sends on the LAN discovery port.
bool lan_silent();

class IdentityKey;

constexpr uint16_t kDiscoveryPort = 19001;
inline constexpr const char kDiscoveryGroup[] = "239.26.68.1";
constexpr size_t kBeaconHeaderBytes = 18;
constexpr size_t kMaxBeaconName = 64;
constexpr size_t kBeaconBufferBytes = 320;  // the largest beacon is 210 bytes
inline constexpr const char kSweepCode[] = "000000000";

enum class BeaconKind : uint8_t { Announce = 1, Query = 2, Reply = 3, SweepQuery = 4 };

// What the bytes after a beacon's name prove about its sender.
enum class BeaconIdentity {
  None,             // no identity given
  FingerprintText,  // 64 hex digits: a fingerprint claimed without proof
  Signed,           // key and a valid signature
  Forged,           // an all-zero key or a signature that fails
};

// A received beacon whose header is well formed.
struct Beacon {
  uint8_t kind = 0;
  std::string code;  // the nine code bytes as sent (not checked to be digits)
  uint16_t port = 0;
  std::string name;  // raw bytes; clean with sanitize_text before keeping
  size_t name_end = 0;  // offset of the tail
};

// True when the datagram is at least 18 bytes, starts with "KV03" version 1
// and holds the name its length byte announces.
bool parse_beacon(const uint8_t* data, size_t length, Beacon* out);
bool is_code_digits(const std::string& code);
// Sorts the tail after the name; `fingerprint` gets the key's fingerprint for
// Signed, else is emptied.
BeaconIdentity classify_beacon_tail(const uint8_t* data, size_t length, const Beacon& beacon,
                                    std::string* fingerprint);

// UDP port 19001 on 255.255.255.255, the group 239.26.68.1 and each adapter's
// directed broadcast address, in that order.
std::vector<Endpoint> discovery_destinations();
// SO_BROADCAST (required), SO_REUSEADDR, multicast TTL 1 and membership of
// the discovery group (best effort).
bool prepare_discovery_socket(SOCKET s);
void send_to_discovery_destinations(SOCKET s, const std::vector<uint8_t>& bytes);
// An IPv4 UDP socket, prepared as above and bound to 0.0.0.0:port (0: any
// port); 0 on failure, with the Winsock error of a failed bind (only) in
// `bind_error`.
SOCKET open_discovery_socket(uint16_t port, int* bind_error = nullptr);

// False when the code is not nine characters, or when signing with an
// identity that holds a key fails (`out` is then emptied). Without an
// identity (or one without a key) the beacon ends after the name.
bool make_beacon(BeaconKind kind, const std::string& code, uint16_t port, const std::string& name,
                 const IdentityKey* identity, std::vector<uint8_t>* out);

// At most this many replies a second, so that the responder can neither be
// used to reflect traffic in bulk nor kept busy signing.
constexpr int kMaxLanRepliesPerSecond = 20;

// True for a dotted IPv4 source that one host could send from: not 0.0.0.0,
// not the limited broadcast, not multicast or reserved (224.0.0.0 and up),
// and not the directed broadcast address of a subnet given (prefixes up to
// /30; /31 and /32 have none).
bool is_unicast_source(const std::string& address, const std::vector<std::string>& subnet_broadcasts);

// Where a query came from, as the responder sees it.
struct QuerySource {
  std::string address;  // dotted IPv4
  uint16_t port = 0;
  bool lan = false;     // is_lan_address holds
};

// Whether the responder answers this query: a sweep query only while it
// announces; a code query only for its own code; while `answer_any_source`
// is off only from a LAN source; and only to a unicast source with a port.
bool lan_query_answerable(const Beacon& query, const std::string& own_code, bool announce, bool answer_any_source,
                          const QuerySource& source, const std::vector<std::string>& subnet_broadcasts);

// The host's answerer on UDP port 19001, owned by the host engine.
//
// Threads: start and stop come from the owner's thread (serialised by stop's
// join); the switches may be flipped from any thread and take effect at the
// responder thread's next step. The socket, code, name and port are written
// only while no responder thread runs.
class LanResponder {
 public:
  LanResponder() = default;
  ~LanResponder() { stop(); }
  LanResponder(const LanResponder&) = delete;
  LanResponder& operator=(const LanResponder&) = delete;

  // (Re)starts answering queries for `code`; false (and stopped) when the code
  // is not nine characters, the port is 0, KELVARON_LAN_SILENT is "1" or the
  // socket cannot be set up.
  bool start(const std::string& code, uint16_t tcp_port, const std::string& name);
  void stop();
  bool running() const { return running_.load(); }

  // Answer code queries from any source (off: only LAN sources).
  void set_answer_any_source(bool on) { answer_any_source_.store(on); }
  // Announce every second and answer sweep queries.
  void set_announce(bool on) { announce_.store(on); }

 private:
  void run();
  // Whether a reply may go out now (the per-second cap); responder thread only.
  bool take_reply_slot(int64_t now);

  std::atomic<bool> running_{false};
  std::atomic<bool> answer_any_source_{false};
  std::atomic<bool> announce_{true};
  std::thread thread_;
  SOCKET socket_ = 0;
  std::string code_;
  std::string name_;
  uint16_t port_ = 0;
  // Responder thread only.
  int64_t reply_window_start_ = 0;
  int reply_window_count_ = 0;
};

// Addresses the server reported for a device, released to a running lookup
// by its hint thread. `hints` is guarded by `mutex`.
struct HintBox {
  std::mutex mutex;
  std::vector<std::string> hints;
};

// Finds the host with this device code on the local network within 2000 ms.
// Errors: BadCode (no endpoint record or not nine characters), SearchFailed
// (no socket), Cancelled, NotFound.
bool lan_lookup(const std::string& code, Endpoint* out, ResolveError* error, const std::atomic<bool>* cancel,
                HintBox* hints);
// The lookup with the server's addresses for the device, released to it
// 120 ms into the search so that the LAN broadcast goes first.
bool lan_lookup_with_hints(const std::string& code, const std::vector<std::string>& hints, Endpoint* out,
                           ResolveError* error, const std::atomic<bool>* cancel);

// lan_lookup with the KELVARON_DISCOVER_HINTS_ONLY switch given by the
// caller instead of read once per process.
bool lan_lookup_in_mode(const std::string& code, Endpoint* out, ResolveError* error, const std::atomic<bool>* cancel,
                        HintBox* hints, bool hints_only);
bool lan_lookup_with_hints_in_mode(const std::string& code, const std::vector<std::string>& hints, Endpoint* out,
                                   ResolveError* error, const std::atomic<bool>* cancel, bool hints_only);

}  // namespace kelvaron

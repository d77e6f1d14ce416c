/*
 * Encodes and decodes the discovery datagram and runs both ends of its exchange over UDP.
 * LanResponder::start binds the fixed port and starts a thread whose loop announces when due and
 * then handles one received datagram; stop joins that thread before closing the socket. A lookup
 * sends from a socket on a system-chosen port, repeats its query until the time budget ends and
 * takes the first answer that passes the header, code, port and identity checks. A second thread
 * may feed addresses into a running lookup through a HintBox, guarded by its mutex. Both ends
 * share make_beacon and parse_beacon, so the byte layout must change in both together.
 */
#include "core/lan/Discover.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "core/link/Identity.h"
#include "core/link/IdentityKey.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/link/Packet.h"
#include "core/base/Text.h"
#include "core/store/TrustStore.h"
#include "core/net/UniqueSocket.h"

namespace kelvaron {
namespace {

constexpr uint8_t kBeaconVersion = 1;
// The wait given to each receive. The loops look at their stop or cancel flag only between
// receives, so this also bounds how late they notice it.
constexpr int kReceiveWaitMs = 200;
constexpr int kAnnounceEveryMs = 1000;
constexpr int kLookupBudgetMs = 2000;
constexpr int kLookupResendMs = 400;
constexpr int kHintHeadStartSteps = 12;  // of 10 ms: the broadcast goes first
constexpr int kHintStepMs = 10;
constexpr int kAdapterRefreshMs = 1000;

bool hints_only_switch() {
  static const bool on = get_env("KELVARON_DISCOVER_HINTS_ONLY") == "1";
  return on;
}

bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Directed broadcast addresses of these subnets; /31 and /32 subnets have none.
std::vector<std::string> subnet_broadcasts(std::vector<AdapterNet> nets) {
  // The list is a copy, so dropping entries leaves the caller's adapters whole; run still needs
  // the /31 and /32 ones to judge whether a source is on the LAN.
  nets.erase(std::remove_if(nets.begin(), nets.end(), [](const AdapterNet& n) { return n.prefix > 30; }), nets.end());
  return broadcast_addresses_of(nets);
}

// The 18-byte query for one code (kind 2) or for everyone (kind 4).
std::vector<uint8_t> make_query(BeaconKind kind, const std::string& code) {
  std::vector<uint8_t> q;
  // Without name or identity only the header remains: 4 + 1 + 1 + 9 + 2 + 1 = 18 bytes. The result
  // is not passed on: a code of another length gives an empty vector, so lan_lookup_in_mode checks
  // the length first.
  make_beacon(kind, code, 0, std::string(), nullptr, &q);
  return q;
}

}  // namespace

bool lan_silent() {
  static const bool silent = get_env("KELVARON_LAN_SILENT") == "1";
  return silent;
}

bool is_code_digits(const std::string& code) {
  return code.size() == 9 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parse_beacon(const uint8_t* data, size_t length, Beacon* out) {
  if (!data || length < kBeaconHeaderBytes || std::memcmp(data, "KV03", 4) != 0 || data[4] != kBeaconVersion)
    return false;
  const size_t n = data[17];
  // The sender chooses n, which can reach 255 although make_beacon writes at most 64. With n = 5
  // the datagram must hold at least 23 bytes; further bytes are left for classify_beacon_tail.
  if (length < kBeaconHeaderBytes + n) return false;
  out->kind = data[5];
  out->code.assign(reinterpret_cast<const char*>(data + 6), 9);
  // Low byte first: 0x39 followed by 0x30 gives 0x3039, port 12345.
  out->port = static_cast<uint16_t>(data[15] | (data[16] << 8));
  out->name.assign(reinterpret_cast<const char*>(data + kBeaconHeaderBytes), n);
  out->name_end = kBeaconHeaderBytes + n;
  return true;
}

BeaconIdentity classify_beacon_tail(const uint8_t* data, size_t length, const Beacon& beacon,
                                    std::string* fingerprint) {
  if (fingerprint) fingerprint->clear();
  // Needs a beacon that parse_beacon filled from this same datagram. That guarantees name_end <=
  // length; otherwise the unsigned subtraction would wrap to a huge tail.
  const size_t tail = length - beacon.name_end;
  const uint8_t* t = data + beacon.name_end;
  if (tail < 64) return BeaconIdentity::None;
  // From 64 to 127 bytes there is no room for a key and a whole signature, so the tail is either a
  // fingerprint in text or counts as no identity.
  if (tail < 128) return std::all_of(t, t + 64, is_hex_digit) ? BeaconIdentity::FingerprintText : BeaconIdentity::None;
  if (std::all_of(t, t + 64, [](uint8_t b) { return b == 0; })) return BeaconIdentity::Forged;
  // The signed range runs from the first header byte through the key. With a five-byte name,
  // name_end is 23, so 87 bytes are covered and the signature starts at offset 87. A change to the
  // kind, port or name therefore makes the check fail.
  if (!identity_verify(t, data, beacon.name_end + 64, t + 64)) return BeaconIdentity::Forged;
  if (fingerprint) *fingerprint = public_key_fingerprint(t);
  return BeaconIdentity::Signed;
}

std::vector<Endpoint> discovery_destinations() {
  std::vector<Endpoint> list{{"255.255.255.255", kDiscoveryPort}, {kDiscoveryGroup, kDiscoveryPort}};
  for (const std::string& b : adapter_broadcast_addresses()) list.push_back({b, kDiscoveryPort});
  return list;
}

bool prepare_discovery_socket(SOCKET s) {
  BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) return false;
  // Must come before bind to have an effect; it lets this socket share the discovery port with
  // others that set the option too.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  DWORD ttl = 1;  // discovery never leaves the local network
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl);
  ip_mreq join{};
  inet_pton(AF_INET, kDiscoveryGroup, &join.imr_multiaddr);
  // INADDR_ANY lets the system pick the interface for the membership.
  join.imr_interface.s_addr = htonl(INADDR_ANY);
  setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&join), sizeof join);
  return true;
}

void send_to_discovery_destinations(SOCKET s, const std::vector<uint8_t>& bytes) {
  // Send results are ignored, so a destination that cannot be reached does not keep the query from
  // the remaining ones.
  for (const Endpoint& d : discovery_destinations())
    udp_send_to(s, bytes.data(), static_cast<int>(bytes.size()), d.host, d.port);
}

SOCKET open_discovery_socket(uint16_t port, int* bind_error) {
  if (bind_error) *bind_error = 0;
  const SOCKET raw = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // Failure is reported as 0 rather than INVALID_SOCKET, matching the value LanResponder keeps in
  // socket_ when it has none.
  if (raw == INVALID_SOCKET) return 0;
  UniqueSocket s(raw);
  if (!prepare_discovery_socket(s.get())) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Read before the return, because closing the socket in the UniqueSocket destructor may
    // replace the thread's last Winsock error.
    if (bind_error) *bind_error = WSAGetLastError();
    return 0;
  }
  return s.release();
}

bool make_beacon(BeaconKind kind, const std::string& code, uint16_t port, const std::string& name,
                 const IdentityKey* identity, std::vector<uint8_t>* out) {
  if (!out) return false;
  out->clear();
  if (code.size() != 9) return false;
  // The cut keeps the length within its single byte and the whole signed beacon within 18 + 64 +
  // 64 + 64 = 210 bytes.
  const std::string cut = cut_utf8(name, kMaxBeaconName);
  out->insert(out->end(), {'K', 'V', '0', '3', kBeaconVersion, static_cast<uint8_t>(kind)});
  out->insert(out->end(), code.begin(), code.end());
  out->push_back(static_cast<uint8_t>(port & 0xFF));
  out->push_back(static_cast<uint8_t>(port >> 8));
  out->push_back(static_cast<uint8_t>(cut.size()));
  out->insert(out->end(), cut.begin(), cut.end());
  if (identity && identity->has_key()) {
    const auto& key = identity->public_key();
    // The key goes in before signing so that the signature covers it, as classify_beacon_tail
    // expects. The signature is built in a separate array because growing the vector could move
    // the bytes being signed.
    out->insert(out->end(), key.begin(), key.end());
    uint8_t signature[kIdentitySignatureBytes];
    if (!identity_sign(*identity, out->data(), out->size(), signature)) {
      out->clear();
      return false;
    }
    out->insert(out->end(), signature, signature + sizeof signature);
  }
  return true;
}

bool is_unicast_source(const std::string& address, const std::vector<std::string>& subnet_broadcasts) {
  uint32_t a = 0;
  if (!parse_dotted_ipv4(address, &a)) return false;
  if (a == 0 || a >= 0xE0000000u) return false;  // unspecified, multicast, reserved and 255.255.255.255
  return std::find(subnet_broadcasts.begin(), subnet_broadcasts.end(), address) == subnet_broadcasts.end();
}

// ---------------------------------------------------------------------------
// Responder

bool lan_query_answerable(const Beacon& query, const std::string& own_code, bool announce, bool answer_any_source,
                          const QuerySource& source, const std::vector<std::string>& subnet_broadcasts) {
  if (!is_code_digits(query.code)) return false;
  // A sweep query needs nine digits like any other, but their value is not compared; only a code
  // query must match own_code.
  const bool wanted = (query.kind == static_cast<uint8_t>(BeaconKind::SweepQuery) && announce) ||
                      (query.kind == static_cast<uint8_t>(BeaconKind::Query) && query.code == own_code);
  if (!wanted) return false;
  if (!answer_any_source && !source.lan) return false;
  // A reply goes to where the query says it came from: only a single real
  // sender is answered, never a broadcast or group address (or port 0), so
  // that one forged query cannot make every host answer a third party.
  return source.port != 0 && is_unicast_source(source.address, subnet_broadcasts);
}

bool LanResponder::start(const std::string& code, uint16_t tcp_port, const std::string& name) {
  // Ending an earlier run first makes this a restart, and ensures that no thread reads the fields
  // written below.
  stop();
  if (code.size() != 9 || tcp_port == 0) return false;
  if (lan_silent()) {
    LOG_INFO("discover: staying silent on the LAN (KELVARON_LAN_SILENT)");
    return false;
  }
  int bind_error = 0;
  UniqueSocket s(open_discovery_socket(kDiscoveryPort, &bind_error));
  if (!s) {
    if (bind_error != 0) LOG_ERROR("discover bind %u failed %d", static_cast<unsigned>(kDiscoveryPort), bind_error);
    return false;
  }
  set_socket_timeouts(s.get(), kReceiveWaitMs);
  code_ = code;
  name_ = name;
  port_ = tcp_port;
  socket_ = s.release();
  reply_window_start_ = 0;
  reply_window_count_ = 0;
  // Set before the thread exists; otherwise run could find the flag still false and leave its loop
  // at once.
  running_.store(true);
  thread_ = std::thread(&LanResponder::run, this);
  LOG_INFO("lan announce %s tcp=%u", code.c_str(), static_cast<unsigned>(tcp_port));
  return true;
}

// The order matters: the flag ends the loop, the join waits out a pending receive, and only then
// is the socket closed, so the thread never uses a closed handle. start and the destructor call
// this too, even when no thread was started.
void LanResponder::stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  close_socket(socket_);
  socket_ = 0;
  code_.clear();
  name_.clear();
  port_ = 0;
}

// Counts calls in a window that opens with its first call. Of 25 calls within one second the first
// 20 get true and the last 5 false; the first call at least 1000 ms after the window opened logs
// those 5 and opens the next window.
bool LanResponder::take_reply_slot(int64_t now) {
  if (reply_window_count_ == 0 || now - reply_window_start_ >= 1000) {
    if (reply_window_count_ > kMaxLanRepliesPerSecond)
      LOG_WARN("discover: %d queries left unanswered in one second (limit %d)",
               reply_window_count_ - kMaxLanRepliesPerSecond, kMaxLanRepliesPerSecond);
    reply_window_start_ = now;
    reply_window_count_ = 0;
  }
  return ++reply_window_count_ <= kMaxLanRepliesPerSecond;
}

void LanResponder::run() {
  const IdentityKey& key = identity_key();
  const IdentityKey* identity = key.has_key() ? &key : nullptr;
  std::vector<uint8_t> announcement;
  if (!make_beacon(BeaconKind::Announce, code_, port_, name_, identity, &announcement)) return;

  // Dated back past the announce interval, so the first pass announces immediately if the switch
  // is on.
  int64_t last_announce = now_ms() - 2000;
  // The adapter list is read at most once a second: under a flood of queries
  // each look-up would otherwise cost more than answering.
  std::vector<AdapterNet> nets;
  std::vector<std::string> broadcasts;
  int64_t nets_read = 0;
  bool nets_known = false;
  uint8_t buffer[kBeaconBufferBytes];
  while (running_.load()) {
    if (announce_.load() && now_ms() - last_announce >= kAnnounceEveryMs) {
      send_to_discovery_destinations(socket_, announcement);
      last_announce = now_ms();
    }
    std::string source;
    uint16_t source_port = 0;
    const int n = udp_recv_from(socket_, buffer, sizeof buffer, &source, &source_port, kReceiveWaitMs, nullptr);
    // Checked again because stop may have been called during the wait; a query that arrived
    // meanwhile is then dropped.
    if (!running_.load()) break;
    if (n <= 0) continue;
    Beacon query;
    if (!parse_beacon(buffer, static_cast<size_t>(n), &query)) continue;
    // Announcements and replies (our own among them) need no adapter look-up.
    if (query.kind != static_cast<uint8_t>(BeaconKind::Query) &&
        query.kind != static_cast<uint8_t>(BeaconKind::SweepQuery))
      continue;
    if (!nets_known || now_ms() - nets_read >= kAdapterRefreshMs) {
      nets = adapter_ipv4_list();
      broadcasts = subnet_broadcasts(nets);
      nets_read = now_ms();
      nets_known = true;
    }
    const QuerySource from{source, source_port, is_lan_address_in(source, nets)};
    if (!lan_query_answerable(query, code_, announce_.load(), answer_any_source_.load(), from, broadcasts)) continue;
    // Taken only after the query proved answerable, so other traffic uses up no slots, and before
    // the reply is built, so that the cap limits signing as well as sending.
    if (!take_reply_slot(now_ms())) continue;
    std::vector<uint8_t> reply;
    // The announcement cannot be reused with another kind byte, since the signature covers that
    // byte.
    if (!make_beacon(BeaconKind::Reply, code_, port_, name_, identity, &reply)) continue;
    udp_send_to(socket_, reply.data(), static_cast<int>(reply.size()), source, source_port);
  }
}

// ---------------------------------------------------------------------------
// Lookup

namespace {

// The sending side of the hints, used by the lookup thread alone; only the box it points to is
// shared with the releasing thread.
struct LookupHints {
  HintBox* box = nullptr;
  std::vector<std::string> sent;  // every hint released so far, in release order

  bool was_sent(const std::string& address) const { return std::find(sent.begin(), sent.end(), address) != sent.end(); }

  // New hints are sent at once; with `all`, the known ones again too.
  void send(SOCKET s, const std::vector<uint8_t>& query, bool all) {
    if (!box) return;
    std::vector<std::string> copy;
    {
      // Copied under the lock and sent after it is released, so network calls never hold up the
      // thread that adds hints.
      std::lock_guard<std::mutex> lock(box->mutex);
      copy = box->hints;
    }
    for (const std::string& address : copy) {
      const bool known = was_sent(address);
      // Recorded before the address is parsed, so text that is not dotted IPv4 counts as known
      // too, though nothing is sent to it.
      if (!known) sent.push_back(address);
      if (known && !all) continue;
      if (parse_dotted_ipv4(address, nullptr))
        udp_send_to(s, query.data(), static_cast<int>(query.size()), address, kDiscoveryPort);
    }
  }
};

bool fail(ResolveError* error, ResolveError e) {
  if (error) *error = e;
  return false;
}

}  // namespace

// Writes the endpoint only on success and the error only on failure. Each rejected datagram just
// returns to the loop head, where the deadline and the cancel flag are checked again, so a wrong
// answer does not end the search.
bool lan_lookup_in_mode(const std::string& code, Endpoint* out, ResolveError* error, const std::atomic<bool>* cancel,
                        HintBox* hints, bool hints_only) {
  if (!out || code.size() != 9) return fail(error, ResolveError::BadCode);
  const DeviceFacts self = local_device_facts();
  if (code == self.code) {
    out->host = "127.0.0.1";
    out->port = self.port;
    LOG_INFO("discovered self %s -> 127.0.0.1:%u", code.c_str(), static_cast<unsigned>(self.port));
    return true;
  }
  std::string pin;
  TrustStore::instance().pinned_fingerprint(code, &pin);

  // Port 0 gives the lookup a port of its own, apart from the responder's; replies come back to it
  // because the responder answers to the query's source port.
  UniqueSocket s(open_discovery_socket(0));
  if (!s) return fail(error, ResolveError::SearchFailed);
  set_socket_timeouts(s.get(), kReceiveWaitMs);

  const std::vector<uint8_t> query = make_query(BeaconKind::Query, code);
  LookupHints sent_hints{hints, {}};
  const int64_t deadline = now_ms() + kLookupBudgetMs;
  // Far enough back that the first pass sends in full.
  int64_t last_full_send = now_ms() - 8000;
  uint8_t buffer[kBeaconBufferBytes];
  while (now_ms() < deadline) {
    if (cancel && cancel->load()) return fail(error, ResolveError::Cancelled);
    if (now_ms() - last_full_send >= kLookupResendMs) {
      if (!hints_only) send_to_discovery_destinations(s.get(), query);
      sent_hints.send(s.get(), query, true);
      last_full_send = now_ms();
    } else {
      // Hints released between two full sends go out on the next pass. One released at 120 ms,
      // during the first receive, is sent at about 200 ms instead of waiting for the resend at 400
      // ms.
      sent_hints.send(s.get(), query, false);
    }
    std::string source;
    const int n = udp_recv_from(s.get(), buffer, sizeof buffer, &source, nullptr, kReceiveWaitMs, nullptr);
    if (n <= 0) continue;
    const size_t length = static_cast<size_t>(n);
    Beacon b;
    if (!parse_beacon(buffer, length, &b) || !is_code_digits(b.code)) continue;
    if (b.kind != static_cast<uint8_t>(BeaconKind::Announce) && b.kind != static_cast<uint8_t>(BeaconKind::Reply))
      continue;
    if (b.code != code || b.port == 0) continue;
    std::string fingerprint;
    // Inside this switch, break accepts the identity and goes on to the source checks, while
    // continue drops the datagram and resumes the receive loop.
    switch (classify_beacon_tail(buffer, length, b, &fingerprint)) {
      case BeaconIdentity::Signed:
        // Without a pin, a valid signature from whichever key is enough; with one, the key's
        // fingerprint must equal it.
        if (!pin.empty() && fingerprint != pin) {
          LOG_WARN("discover skip %s: signed beacon identity mismatch", code.c_str());
          continue;
        }
        break;
      case BeaconIdentity::None:
        // A device whose identity is pinned must prove it: an unsigned
        // answer could come from anyone on the network.
        if (!pin.empty()) {
          LOG_WARN("discover skip %s: unsigned beacon for a pinned device ignored", code.c_str());
          continue;
        }
        break;
      case BeaconIdentity::FingerprintText:
      case BeaconIdentity::Forged:
        LOG_WARN("discover skip %s: unsigned or forged beacon ignored", code.c_str());
        continue;
    }
    if (source.empty() || source == "0.0.0.0") continue;
    const bool from_hint = sent_hints.was_sent(source);
    // In this mode announcements do not count, nor do replies from addresses that were not among
    // the hints sent.
    if (hints_only && (b.kind != static_cast<uint8_t>(BeaconKind::Reply) || !from_hint)) continue;
    // The host is the datagram's sender, but the port is the TCP port named in the beacon, not the
    // UDP port it was sent from.
    out->host = source;
    out->port = b.port;
    LOG_INFO("discovered %s -> %s:%u%s", code.c_str(), source.c_str(), static_cast<unsigned>(b.port),
             from_hint ? " (address from the server)" : "");
    return true;
  }
  return fail(error, ResolveError::NotFound);
}

bool lan_lookup(const std::string& code, Endpoint* out, ResolveError* error, const std::atomic<bool>* cancel,
                HintBox* hints) {
  return lan_lookup_in_mode(code, out, error, cancel, hints, hints_only_switch());
}

bool lan_lookup_with_hints_in_mode(const std::string& code, const std::vector<std::string>& hints, Endpoint* out,
                                   ResolveError* error, const std::atomic<bool>* cancel, bool hints_only) {
  // The releasing thread holds references to this box, the flag and the caller's hints, so it must
  // be joined before this function returns.
  HintBox box;
  std::atomic<bool> finished{false};
  std::thread releaser;
  if (!hints.empty()) {
    releaser = std::thread([&box, &finished, &hints] {
      // Waits 12 steps of 10 ms, 120 ms in all. Checking the flag at every step lets a lookup that
      // ends early join the thread after about one step.
      for (int i = 0; i < kHintHeadStartSteps && !finished.load(); ++i) Sleep(kHintStepMs);
      if (finished.load()) return;
      std::lock_guard<std::mutex> lock(box.mutex);
      for (const std::string& h : hints)
        if (std::find(box.hints.begin(), box.hints.end(), h) == box.hints.end()) box.hints.push_back(h);
    });
  }
  const bool found = lan_lookup_in_mode(code, out, error, cancel, &box, hints_only);
  // Set before the join; otherwise a lookup that finished early would wait out the whole head
  // start.
  finished.store(true);
  if (releaser.joinable()) releaser.join();
  return found;
}

bool lan_lookup_with_hints(const std::string& code, const std::vector<std::string>& hints, Endpoint* out,
                           ResolveError* error, const std::atomic<bool>* cancel) {
  return lan_lookup_with_hints_in_mode(code, hints, out, error, cancel, hints_only_switch());
}

}  // namespace kelvaron

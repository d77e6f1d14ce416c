/*
 * Turns MAC addresses into text and back, gathers them from the local adapters, and sends the
 * packets that wake a machine. On the reporting side adapter_macs feeds make_host_facts; on the
 * receiving side parse_host_facts yields the list that wake_magic_packet takes. Text, adapter data
 * and destinations are handled by functions without system calls, while adapter_macs and
 * wake_magic_packet do the system work around them. The formatter, the parser and the adapter
 * choice share one filter and one limit, is_wakeable and kMaxWakeMacs.
 */
#include "core/lan/WakeOnLan.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "core/net/Net.h"
#include "core/base/Text.h"
#include "core/net/UniqueSocket.h"

namespace kelvaron {
namespace {

constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypeWifi = 71;
constexpr uint16_t kWakePorts[] = {9, 7};  // "discard" and "echo": what wake tools and NICs listen for

bool is_wakeable(const MacAddress& mac) {
  // The lowest bit of the first byte marks a group address, so FF:FF:FF:FF:FF:FF is refused here
  // as well.
  if (mac[0] & 0x01) return false;  // group (multicast/broadcast) address
  return std::any_of(mac.begin(), mac.end(), [](uint8_t b) { return b != 0; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One piece of a list text: true with the MAC when it holds exactly twelve
// hex digits and nothing but separators besides.
bool parse_mac_piece(const std::string& piece, MacAddress* mac) {
  int digits = 0;
  for (char c : piece) {
    if (c == ' ' || c == '\t' || c == '-' || c == ':') continue;
    const int v = hex_value(c);
    // A thirteenth digit fails the piece instead of being cut off. The output may be half written
    // by then, so callers use it only on true.
    if (v < 0 || digits == 12) return false;
    uint8_t& byte = (*mac)[static_cast<size_t>(digits / 2)];
    // The even digit sets the high half and the odd one adds the low half: "1A" gives 0x10, then
    // 0x1A. Bytes need both digits; "0:1A:2B:3C:4D:5E" has eleven and is refused.
    byte = (digits % 2 == 0) ? static_cast<uint8_t>(v << 4) : static_cast<uint8_t>(byte | v);
    ++digits;
  }
  return digits == 12;
}

void add_destination(std::vector<WakeDestination>& list, const std::string& address, uint16_t port) {
  WakeDestination d{address, port};
  // Keeps the first occurrence, so the sending order stays as built.
  if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(std::move(d));
}

}  // namespace

std::string format_mac_list(const std::vector<MacAddress>& macs) {
  std::string text;
  size_t taken = 0;
  for (const MacAddress& m : macs) {
    // Counts the MACs written, not those looked at, so skipped ones do not use up the limit. Four
    // entries make 4 * 17 + 3 = 71 characters.
    if (taken == kMaxWakeMacs) break;
    if (!is_wakeable(m)) continue;
    char buf[24];
    snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    if (taken++ > 0) text += ',';
    text += buf;
  }
  return text;
}

std::vector<MacAddress> parse_mac_list(const std::string& text) {
  std::vector<MacAddress> macs;
  size_t start = 0;
  // With `<=`, a text that is empty or ends in a separator gives one last empty piece, which has
  // no digits and is dropped; start then passes the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string::npos) end = text.size();
    MacAddress mac{};
    if (parse_mac_piece(text.substr(start, end - start), &mac) && is_wakeable(mac) && macs.size() < kMaxWakeMacs &&
        std::find(macs.begin(), macs.end(), mac) == macs.end())
      macs.push_back(mac);
    start = end + 1;
  }
  return macs;
}

std::vector<MacAddress> pick_adapter_macs(const std::vector<AdapterHardware>& adapters) {
  std::vector<MacAddress> macs;
  // The first pass takes adapters with a gateway and the second the rest, so the limit of four
  // cuts off the less useful ones first.
  for (int pass = 0; pass < 2; ++pass) {
    const bool want_gateway = pass == 0;
    for (const AdapterHardware& a : adapters) {
      if (macs.size() == kMaxWakeMacs) return macs;
      if (a.has_gateway != want_gateway || !a.up || !a.has_unicast) continue;
      if (a.if_type != kIfTypeEthernet && a.if_type != kIfTypeWifi) continue;
      // Longer hardware addresses are skipped, not shortened; the check also keeps the copy below
      // inside the six bytes of `mac`.
      if (a.address.size() != 6) continue;
      MacAddress mac{};
      std::copy(a.address.begin(), a.address.end(), mac.begin());
      if (!is_wakeable(mac) || std::find(macs.begin(), macs.end(), mac) != macs.end()) continue;
      macs.push_back(mac);
    }
  }
  return macs;
}

std::vector<MacAddress> adapter_macs() {
  const ULONG flags =
      GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The call reads `size` as the room available and writes back the room needed. One retry with
  // that size follows; if it fails too, the result is an empty list.
  ULONG size = 16384;
  std::vector<unsigned char> buffer(size);
  ULONG rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  std::vector<AdapterHardware> adapters;
  // The entries and what they point to live inside `buffer`, so the values are copied out while it
  // exists.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    AdapterHardware hw;
    hw.up = a->OperStatus == IfOperStatusUp;
    hw.has_unicast = a->FirstUnicastAddress != nullptr;
    hw.if_type = a->IfType;
    // Up to eight bytes are kept, so an eight-byte address still shows its length and
    // pick_adapter_macs can refuse it.
    hw.address.assign(a->PhysicalAddress, a->PhysicalAddress + std::min<ULONG>(a->PhysicalAddressLength, 8));
    hw.has_gateway = a->FirstGatewayAddress != nullptr;
    adapters.push_back(std::move(hw));
  }
  return pick_adapter_macs(adapters);
}

Packet make_host_facts(const std::vector<MacAddress>& macs) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::HostFacts);
  // An empty list still gives "mac=\n", which reads back as an empty list.
  const std::string text = "mac=" + format_mac_list(macs) + "\n";
  p.payload.assign(text.begin(), text.end());
  return p;
}

bool parse_host_facts(const Packet& packet, std::vector<MacAddress>* out) {
  if (!out || packet.payload.size() > kMaxHostFactsPayload) return false;
  // Cleared first, so a message without a "mac=" line does not leave an older list behind.
  out->clear();
  const std::string text(packet.payload.begin(), packet.payload.end());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines with another key are passed over. A later "mac=" line replaces the earlier list, even
    // with an empty one.
    if (line.compare(0, 4, "mac=") == 0) *out = parse_mac_list(line.substr(4));
    start = end + 1;
  }
  return true;
}

std::vector<WakeDestination> wake_destinations(const std::vector<std::string>& broadcasts, const std::string& echo) {
  std::vector<WakeDestination> list;
  // The limited broadcast comes first. Two adapter broadcasts make (1 + 2) * 2 = 6 destinations,
  // or seven with an echo address.
  std::vector<std::string> texts{"255.255.255.255"};
  texts.insert(texts.end(), broadcasts.begin(), broadcasts.end());
  for (const std::string& t : texts) {
    if (!parse_dotted_ipv4(t, nullptr)) continue;
    for (uint16_t port : kWakePorts) add_destination(list, t, port);
  }
  if (!echo.empty()) {
    Endpoint e;
    // A port of 0 could never be sent to, so the echo needs one.
    if (parse_host_port(echo, &e, nullptr, 0) && e.port != 0 && parse_dotted_ipv4(e.host, nullptr))
      add_destination(list, e.host, e.port);
  }
  return list;
}

std::array<uint8_t, kMagicPacketBytes> magic_packet(const MacAddress& mac) {
  std::array<uint8_t, kMagicPacketBytes> packet{};
  std::fill(packet.begin(), packet.begin() + 6, uint8_t{0xFF});
  // Copy i starts at 6 + 6 * i, so the last one fills bytes 96 to 101 and ends exactly at 102.
  for (size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + i * 6);
  return packet;
}

int wake_magic_packet(const std::vector<MacAddress>& macs) {
  if (macs.empty()) return 0;
  const SOCKET raw = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (raw == INVALID_SOCKET) return 0;
  UniqueSocket s(raw);
  BOOL on = TRUE;
  // Without this option Winsock refuses to send to a broadcast address.
  setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  const std::vector<WakeDestination> destinations =
      wake_destinations(adapter_broadcast_addresses(), get_env("KELVARON_WAKE_ECHO"));
  int sent = 0;
  for (const MacAddress& mac : macs) {
    const auto packet = magic_packet(mac);
    // A destination that fails does not stop the others. Four MACs and six destinations give at
    // most 24, and 0 means nothing went out.
    for (const WakeDestination& d : destinations)
      if (udp_send_to(s.get(), packet.data(), static_cast<int>(packet.size()), d.address, d.port) ==
          static_cast<int>(kMagicPacketBytes))
        ++sent;
  }
  return sent;
}

}  // namespace kelvaron

// Wake-on-LAN: the MAC list a host reports in its HostFacts message and the
// controller stores with the device's preferences, the collection of this
// computer's adapter MACs, and the magic packets that wake a stored device.
//
// Stateless; every function runs on the caller's thread. Nothing here logs:
// the callers report the outcome.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/link/Packet.h"

namespace kelvaron {

using MacAddress = std::array<uint8_t, 6>;

constexpr size_t kMaxWakeMacs = 4;
constexpr size_t kMagicPacketBytes = 102;  // six 0xFF, then the MAC sixteen times
constexpr size_t kMaxHostFactsPayload = 1024;

// "00:1A:2B:3C:4D:5E,..." of the first four MACs that are neither all zero nor
// group addresses, in list order.
std::string format_mac_list(const std::vector<MacAddress>& macs);

// Pieces split at "," and ";"; blanks, "-" and ":" inside a piece are skipped;
// a piece of exactly twelve hex digits is one MAC. Malformed pieces, all-zero
// and group MACs and repeats yield nothing; at most four MACs.
std::vector<MacAddress> parse_mac_list(const std::string& text);

// The MACs of this computer's Ethernet and Wi-Fi adapters that are up and
// hold an address, those with a gateway first; at most four.
std::vector<MacAddress> adapter_macs();

// HostFacts message: "mac=" + the list text + "\n".
Packet make_host_facts(const std::vector<MacAddress>& macs);
// False without an out list or for a payload over kMaxHostFactsPayload;
// otherwise `out` holds the list of the last "mac=" line (maybe none).
bool parse_host_facts(const Packet& packet, std::vector<MacAddress>* out);

// Sends one magic packet per MAC to UDP ports 9 and 7 of the limited broadcast
// address and of every adapter's directed broadcast address (and to the
// KELVARON_WAKE_ECHO host:port when set); the number of packets sent whole.
int wake_magic_packet(const std::vector<MacAddress>& macs);

// The parts of the above that do not touch the system.

struct AdapterHardware {
  bool up = false;
  bool has_unicast = false;
  uint32_t if_type = 0;           // IF_TYPE_* (6 Ethernet, 71 IEEE 802.11)
  std::vector<uint8_t> address;   // hardware address as reported
  bool has_gateway = false;
};
std::vector<MacAddress> pick_adapter_macs(const std::vector<AdapterHardware>& adapters);

struct WakeDestination {
  std::string address;  // dotted IPv4
  uint16_t port = 0;
  bool operator==(const WakeDestination&) const = default;
};
// The destinations in sending order for the given directed broadcast texts
// and KELVARON_WAKE_ECHO value, without repeats.
std::vector<WakeDestination> wake_destinations(const std::vector<std::string>& broadcasts, const std::string& echo);

std::array<uint8_t, kMagicPacketBytes> magic_packet(const MacAddress& mac);

}  // namespace kelvaron

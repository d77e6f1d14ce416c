// The LAN sweep: lists the devices that answer the beacon protocol's sweep
// query on the local network, for the device list of the main window.
//
// discover_sweep runs entirely on the caller's worker thread; a cancel flag
// may be set from another thread and is seen within one 150 ms receive wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvaron {

// One device found on the local network.
struct LanDevice {
  std::string code;         // nine digits
  std::string name;         // cleaned, at most 48 bytes; may be empty
  std::string address;      // dotted IPv4 source of its beacon
  uint16_t port = 0;        // its TCP listening port
  std::string fingerprint;  // of its verified key; empty when its beacon was unsigned
};

constexpr size_t kMaxSweepDevices = 64;

// Whether the trust store pins the code; the pinned fingerprint (maybe empty).
using PinLookup = std::function<bool(const std::string& code, std::string* fingerprint)>;

// The working record of one sweep.
struct SweepState {
  std::string own_code;
  PinLookup pinned;  // may be empty: nothing is pinned
  std::vector<LanDevice> devices;
};

// Named devices first, then by name (bytes compared unsigned, a prefix first),
// then by code.
bool lan_device_before(const LanDevice& a, const LanDevice& b);

// Sends the sweep query for 1500 ms and returns the devices that answered
// from LAN addresses, sorted; an empty list when the socket cannot be set up.
// The first argument is not consulted.
std::vector<LanDevice> discover_sweep(int unused, const std::atomic<bool>* cancel);

// Checks one datagram and merges it into the list; true when the list changed.
bool sweep_add_reply(SweepState& state, const uint8_t* data, size_t length, const std::string& source);

std::vector<LanDevice> sweep_sorted_devices(const SweepState& state);

}  // namespace kelvaron

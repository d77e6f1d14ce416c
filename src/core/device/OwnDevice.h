// This device as the interface names it: its nine-digit code, its computer
// name and its identity key's fingerprint. The records behind them are kept
// by the link's identity files; this is what a page or window reads of them.
// Any thread: each is settled once per process and only read afterwards.
#pragma once

#include <string>

namespace kelvaron {

// The device code, nine ASCII digits, or empty when none is settled.
std::string own_device_code();
// The computer's name as peers see it (its NetBIOS name, or "PC").
std::string own_device_name();
// The identity key's fingerprint in full: 64 hex digits, empty without a key.
std::string own_fingerprint();
// Any fingerprint cut short for display: "0A1B 2C3D 4E5F 6789".
std::string fingerprint_short_text(const std::string& fingerprint);

}  // namespace kelvaron

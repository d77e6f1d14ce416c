// The per-device session memo: the stream and view settings a user changed
// during a session to a device, kept as one short text ("q=3;a=0;z=150") in
// that device's "session" preference and applied to the next session there;
// and the rule that names a session from its label, device name and code.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

// -1: not remembered.
struct PaneMemo {
  int32_t quality = -1;    // q, 0..4
  int32_t frameRate = -1;  // f, 0..360
  int32_t bitrate = -1;    // b, 1..500 Mbps
  int32_t audio = -1;      // a, 0..1
  int32_t clipboard = -1;  // c, 0..3
  int32_t zoom = -1;       // z, 25..800 percent
};

// The present fields in key order, "k=v" joined by ";"; out-of-range values
// are left out.
std::string encode_pane_memo(const PaneMemo& memo);
// Unusable items are skipped; a later item for a key replaces an earlier one.
PaneMemo decode_pane_memo(const std::string& text);
// 0 or less: 0 (fit); otherwise percent / 100 within 0.25..8.
float zoom_from_percent(int32_t percent);
// Mode 0: the label (else the device name), else the code; 1: the code,
// else the name; 2: "name · code" when both exist and differ, else as 0.
std::wstring session_display_name(uint32_t mode, const std::wstring& label, const std::wstring& deviceName,
                                  const std::wstring& code);

}  // namespace kelvaron

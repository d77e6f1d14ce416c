// The records a session engine hands to the interface: the heads-up figures,
// the host's pointer shape, a snapshot of the picture, a requested extra
// view. Plain values; copied for every delivery.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/link/Packet.h"

namespace kelvaron {

// Once a second: how the session is doing.
struct SessionHud {
  int rtt = 0;          // ms
  int kbps = 0;         // received kilobits per second
  int fps = 0;          // pictures presented per second
  int dropped = 0;      // pictures lost in the period
  int loss = 0;         // the link's loss figure, percent
  int latency = 0;      // average ms from arrival to presentation
  int width = 0;
  int height = 0;
  std::wstring codec_text;  // "VP9 4:2:0"
  bool is_444 = false;
  std::wstring route;   // the link's route, empty for "relay"
  std::wstring local;   // the session's local address
  bool host_hw = false;
  bool decoder_hw = false;
  bool udp = false;
  bool relay_session = false;
  bool all_udp = false;
  bool ipv6 = false;
  bool relayed_udp = false;
};

// The longest side of a pointer shape the host may send.
constexpr int kMaxCursorImageSide = static_cast<int>(kMaxCursorSide);

// The host's pointer shape, colours premultiplied by alpha.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hot_x = 0;
  int hot_y = 0;
  std::vector<uint32_t> pixels;  // BGRA, one per pixel, row after row
};

// A picture of the remote view, taken on request.
struct FrameShot {
  int width = 0;
  int height = 0;
  uint32_t request = 0;  // the snapshot request it answers
  std::shared_ptr<const std::vector<uint8_t>> pixels;  // BGRA; empty when nothing could be taken
};

// A window that shows a region of the picture (fractions of the whole).
struct ExtraView {
  HWND window = nullptr;
  float x = 0;
  float y = 0;
  float width = 1;
  float height = 1;
  int pixel_width = 0;   // the drawing area; 0 or less leaves the presenter's size
  int pixel_height = 0;
};

}  // namespace kelvaron

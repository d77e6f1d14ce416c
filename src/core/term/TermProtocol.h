// The remote terminal's messages (PacketType::Terminal): subtypes, close
// reasons, limits and builders shared by the controller's TermClient and the
// host's TermServer. `a` is the terminal id (never 0), chosen by the
// controller. Free functions without state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/link/Packet.h"

namespace kelvaron {

enum class TermSub : uint32_t {
  Open = 0,    // controller -> host; b: cols << 16 | rows; payload: 1 byte shell kind
  Opened = 1,  // host -> controller
  Data = 2,    // both; 1..16384 raw bytes
  Ack = 3,     // controller -> host; b: output bytes consumed
  Resize = 4,  // controller -> host; b: cols << 16 | rows
  Close = 5,   // both; host -> controller: b the reason, with Exited the exit code (u32 LE)
};

enum class TermCloseReason : uint32_t {
  Closed = 0,        // closed on the host's side
  Exited = 1,        // the shell ended
  NoPermission = 2,  // no terminal permission, or view-only
  Unsupported = 3,   // no pseudo console, or the host runs as LocalSystem
  StartFailed = 4,   // the shell could not be started
  TooMany = 5,       // the host runs its maximum of terminals
  SessionGone = 6,   // the link went away (never sent)
  Overrun = 7,       // the host outran the controller's window (never sent)
};

constexpr uint8_t kTermShellCmd = 0;
constexpr uint8_t kTermShellPowerShell = 1;

constexpr size_t kTermMaxDataBytes = 16384;
constexpr uint64_t kTermHostWindow = 262144;        // output unacknowledged per terminal, host side
constexpr uint64_t kTermControllerWindow = 524288;  // tolerated by the controller before it closes

// cols << 16 | rows, each capped at 65535.
uint32_t term_size_word(uint32_t cols, uint32_t rows);

Packet make_term_open(uint32_t id, uint32_t cols, uint32_t rows, uint8_t shell);
Packet make_term_opened(uint32_t id);
Packet make_term_data(uint32_t id, const uint8_t* data, size_t length);
Packet make_term_ack(uint32_t id, uint32_t count);
Packet make_term_resize(uint32_t id, uint32_t cols, uint32_t rows);
Packet make_term_close(uint32_t id, TermCloseReason reason);
// Close with reason Exited and the exit code as the 4-byte payload.
Packet make_term_exit(uint32_t id, uint32_t exit_code);

}  // namespace kelvaron

// The controller's end of the remote terminal: asks the host to open shells,
// carries keystrokes to them, acknowledges their output once drawn and
// reports what the host says about each terminal.
//
// Threads: on_packet and end run on the session engine's thread; open, close,
// resize, send_input and ack on the UI thread. `mutex_` guards `terminals_`
// and `next_id_`; every operation releases it before it sends or notifies.
// The signals deliver on the UI thread, in arrival order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/link/Packet.h"
#include "core/term/TermProtocol.h"
#include "core/signal/Signal.h"

namespace kelvaron {

class TermClient {
 public:
  // `send` puts one message on the session link; its result is not used.
  explicit TermClient(std::function<void(Packet&&)> send);

  Signal<uint32_t> opened;                        // terminal id
  Signal<uint32_t, std::string> data;             // terminal id, output bytes of one message
  Signal<uint32_t, uint32_t, uint32_t> closed;    // terminal id, close reason, exit code

  // Asks for a shell (kTermShellCmd or kTermShellPowerShell) of the screen's
  // size; returns the new id without waiting for the answer.
  uint32_t open(uint8_t shell, uint32_t cols, uint32_t rows);
  bool is_open(uint32_t id) const;
  bool forget(uint32_t id);
  void close(uint32_t id);
  void resize(uint32_t id, uint32_t cols, uint32_t rows);
  // In messages of at most 16384 bytes, in order.
  void send_input(uint32_t id, const std::string& bytes);
  void ack(uint32_t id, uint64_t count);

  void on_packet(const Packet& packet);
  // The link is gone: every terminal ends with SessionGone; nothing is sent.
  void end();

  // Output bytes received and not acknowledged yet; 0 for an unknown id.
  uint64_t unacknowledged(uint32_t id) const;

 private:
  std::function<void(Packet&&)> send_;
  mutable std::mutex mutex_;
  std::map<uint32_t, uint64_t> terminals_;  // id -> output bytes not acknowledged
  uint32_t next_id_ = 1;
};

// The text the terminal window shows for a close reason.
std::wstring term_close_text(uint32_t reason, uint32_t exit_code);

}  // namespace kelvaron

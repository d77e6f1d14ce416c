// kelvaron::SessionEngine, the controlling side of one session. This is the
// part that remote printing needs: the session's link, whether the session is
// established, whether remote printing is on at this side, the incoming job
// slot and the event of a received job. The rest of the engine joins it.
//
// Threads: on_print runs on the engine's thread; answer_print on the UI
// thread; the flags are atomics; `print_in_` belongs to the engine's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/link/Link.h"
#include "core/print/PrintIn.h"
#include "engine/signal/Signal.h"

namespace kelvaron {

class SessionEngine {
 public:
  SessionEngine() = default;
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // A verified job: job id, file path, document name (cleaned). The session
  // pane prints it and answers with answer_print.
  Signal<uint32_t, std::wstring, std::wstring> print_received;

  void set_link(Link* link) { link_ = link; }
  void set_established(bool on) { established_ = on; }
  // Set when the controller asks for remote printing.
  void set_print_enabled(bool on) { print_enabled_ = on; }
  bool print_enabled() const { return print_enabled_; }
  // Session start: printing off, any job in progress dropped.
  void reset_print();

  // Every Print message of the session (subtypes 1 to 3).
  void on_print(Link& link, const Packet& packet);
  // The pane's answer for a job.
  void answer_print(uint32_t job_id, uint32_t code);

 private:
  std::atomic<Link*> link_{nullptr};
  std::atomic<bool> established_{false};
  std::atomic<bool> print_enabled_{false};
  std::unique_ptr<PrintIn> print_in_;
};

// Where received jobs are written: the data folder's "print-in".
std::wstring print_in_folder();

}  // namespace kelvaron

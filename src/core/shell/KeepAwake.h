// Keeping the computer and the display awake: one holder of the thread
// execution state last applied with SetThreadExecutionState. The main window
// owns one; the host's keep-awake effect sets it while a session wants it.
//
// The execution state belongs to the calling thread, so a holder is set,
// released and destroyed on one thread (the UI thread).
#pragma once

#include <windows.h>

#include <cstdint>

namespace kelvaron {

class KeepAwake {
 public:
  // SetThreadExecutionState, or a stand-in of the tests.
  using SetState = EXECUTION_STATE(WINAPI*)(EXECUTION_STATE flags);

  explicit KeepAwake(SetState set_state = SetThreadExecutionState) : set_state_(set_state) {}
  ~KeepAwake() { release(); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Asks for the system (also when only the display is wanted) and the
  // display to stay on; nothing when those flags are applied already.
  void set(bool system, bool display);
  // Takes every request back; nothing when none is applied. A holder that was
  // never set is released once too.
  void release();

  // The flags last applied: 0 before the first call, ES_CONTINUOUS alone when
  // nothing is requested.
  uint32_t word() const { return word_; }

 private:
  void apply(uint32_t flags, bool system, bool display);

  SetState set_state_;
  uint32_t word_ = 0;
};

}  // namespace kelvaron

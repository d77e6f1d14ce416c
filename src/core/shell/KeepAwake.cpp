/*
 * Turns the system and display wishes into one execution state word and applies it only when it
 * differs from the last one applied.
 */
#include "core/shell/KeepAwake.h"

#include "core/base/Log.h"

namespace kelvaron {

void KeepAwake::set(bool system, bool display) {
  uint32_t flags = ES_CONTINUOUS;
  if (system || display) flags |= ES_SYSTEM_REQUIRED;
  if (display) flags |= ES_DISPLAY_REQUIRED;
  if (flags == word_) return;
  apply(flags, system, display);
}

void KeepAwake::release() {
  if (word_ == ES_CONTINUOUS) return;
  apply(ES_CONTINUOUS, false, false);
}

void KeepAwake::apply(uint32_t flags, bool system, bool display) {
  // Success returns the previous state, failure 0.
  if (set_state_(flags) == 0) {
    LOG_WARN("keep awake: SetThreadExecutionState failed");
    return;
  }
  // Reached only on success, so after a failure the same request is tried again.
  word_ = flags;
  LOG_INFO("keep awake: system=%d display=%d", system ? 1 : 0, display ? 1 : 0);
}

}  // namespace kelvaron

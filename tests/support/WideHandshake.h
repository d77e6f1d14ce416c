// While it lives, this process's own side of a link waits as long for each
// handshake step as the test host programs do (kHandshakeStepMs): a freshly
// started program beside a loaded machine's other work can take seconds to
// say its first words. For tests that are not about the handshake's time-out.
#pragma once

#include "core/link/AeadSession.h"
#include "support/HostHarness.h"

namespace kvtest {

class WideHandshake {
 public:
  WideHandshake() { kelvaron::set_handshake_step_ms_for_tests(kHandshakeStepMs); }
  ~WideHandshake() { kelvaron::set_handshake_step_ms_for_tests(0); }
  WideHandshake(const WideHandshake&) = delete;
  WideHandshake& operator=(const WideHandshake&) = delete;
};

}  // namespace kvtest

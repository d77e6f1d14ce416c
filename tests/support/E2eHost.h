// The host side of a whole-session test: the relay fixture, the host test
// program in a Wine prefix of its own (started through the launcher that
// tests/fixtures/e2e/run.sh exports) with a window of colour blocks over its
// screen that records the input it gets, and the controller's profile and API
// server in this process. Tests that need the host's own screen share it.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/FakeRelay.h"
#include "support/HostHarness.h"
#include "support/ProfileScope.h"
#include "support/ScriptedProcess.h"
#include "support/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/WideHandshake.h"

namespace kvtest {

// Whether a host signal's arguments start with the given state.
bool signal_state_is(const nlohmann::json& args, int state);

class E2eHost {
 public:
  E2eHost();
  ~E2eHost();
  E2eHost(const E2eHost&) = delete;
  E2eHost& operator=(const E2eHost&) = delete;

  // The launcher into the host's prefix; empty outside run.sh.
  static std::wstring launcher();

  // Starts the screen window and the host program with the given answer to
  // its user's question ("allow", "never", …), and waits until the host is
  // listening and registered at the relay. Adds a test failure and returns
  // false when any step fails.
  bool start(const std::string& answer);

  // The next event the screen window recorded from index `from` on with the
  // given message (and passing `also`); empty when none comes in time.
  nlohmann::json recorded(const std::string& msg, size_t from,
                          const std::function<bool(const nlohmann::json&)>& also = nullptr);

 private:
  EnvOverride attest_;
  EnvOverride no_tunnel_;
  EnvOverride silent_;

 public:
  FakeRelay relay;
  ScriptedProcess screen;
  // The screen window's "ready" line: its size in "w" and "h".
  nlohmann::json screen_ready;
  // The controller in this process waits as long as the host program for
  // each handshake step.
  WideHandshake wide;
  // The host's data folder first; the controller's is a profile of its own.
  HostProgram host;
  ProfileScope controller_profile;
  ControllerSetup controller;
  std::string code;
};

}  // namespace kvtest

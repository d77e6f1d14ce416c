// A pane on a running session with the in-process host: the host admitted
// the controller and announced its feature bits, so that the pane's tools
// (terminal, chat) can be opened. The host's link is the test's.
#pragma once

#include <cstdint>
#include <memory>

#include "app/pane/PaneTesting.h"
#include "support/SessionTestSupport.h"

namespace panetest {

struct LiveSession {
  LiveSession();
  ~LiveSession();
  // Connects, admits with the capability bits `caps` and announces
  // `features`; false when any step failed.
  bool start(uint32_t features, uint32_t caps = 0);

  kvtest::ControllerSetup controller;
  PaneClock clock;
  kvtest::LocalHost host;
  kelvaron::SessionEngine engine;
  std::unique_ptr<PaneRig> rig;
};

}  // namespace panetest

/*
 * Brings a pane and an in-process host to a connected, admitted session whose feature bits the
 * pane has heard. Each stage waits for the one before, and a failed wait ends start with false.
 */
#include "app/pane/PaneSession.h"

#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace panetest {

LiveSession::LiveSession() : rig(std::make_unique<PaneRig>(engine)) {}

// The rig goes first, since its destructor stops the engine through the pane.
LiveSession::~LiveSession() { rig.reset(); }

bool LiveSession::start(uint32_t features, uint32_t caps) {
  host.serve();
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  if (!host.wait_connected()) return false;
  host.admit(caps);
  SessionPane& pane = *rig->pane;
  if (!kvtest::pump_ui_until([&] { return engine.host_admitted() && pane.engineState == SessionEngine::Connected; })) {
    return false;
  }
  // The pane hears the features on the UI thread after the engine stored them.
  int heard = 0;
  const Connection c = engine.features_received.connect([&] { ++heard; });
  host.send(make_control(ControlKind::Features, features));
  return kvtest::pump_ui_until([&] { return heard > 0; }) && engine.host_features() == features;
}

}  // namespace panetest

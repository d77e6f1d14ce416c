// The desktop effects' side of the engine: whether the virtual display is
// offered, and the answers the main window sends back once HostAccessories has
// acted on a request (host mute 46, virtual display 50).
#include "core/link/Packet.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "host/vdd/VirtualDisplay.h"

namespace kelvaron {

bool HostEngine::virtual_display_offered() const {
  return !guest_ && load_settings().virtual_display != 0 && vdd_available();
}

void HostEngine::answer_control(uint32_t kind, uint32_t value) {
  if (state_.load() != kHostServing) return;
  link_->send(make_control(kind, value));
}

}  // namespace kelvaron

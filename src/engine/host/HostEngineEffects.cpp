// The desktop effects' side of the engine: whether the virtual display is
// offered, and the answers the main window sends back once it has acted on a
// request (host mute, virtual display, remote printing, the camera).
#include <cstdint>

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

void HostEngine::answer_virtual_display(uint32_t value) {
  answer_control(static_cast<uint32_t>(ControlKind::VirtualDisplayAnswer), value);
}

void HostEngine::answer_host_mute(uint32_t value) {
  answer_control(static_cast<uint32_t>(ControlKind::HostMuteAnswer), value);
}

void HostEngine::answer_print_request(uint32_t state) {
  answer_control(static_cast<uint32_t>(ControlKind::PrintAnswer), state);
}

bool HostEngine::answer_camera(uint32_t value) {
  return send_if_room(make_control(ControlKind::CameraAnswer, value), SIZE_MAX);
}

}  // namespace kelvaron

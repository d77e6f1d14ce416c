// The controller's requests for desktop effects on the host: Ctrl+Alt+Del,
// which runs here, and the privacy screen, input lock, host mute and virtual
// display, which the engine hands to the main window as signals. Runs on the
// engine's thread that dispatches control messages.
#include "core/base/Log.h"
#include "core/link/Packet.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "host/sas/SecureAttention.h"
#include "host/vdd/VirtualDisplay.h"

namespace kelvaron {

namespace {

constexpr uint32_t kKindSecureAttention = 1;
constexpr uint32_t kKindPrivacyScreen = 9;
constexpr uint32_t kKindVirtualDisplay = 12;
constexpr uint32_t kKindInputLock = 13;
constexpr uint32_t kKindHostMute = 45;
constexpr uint32_t kKindHostMuteAnswer = 46;
constexpr uint32_t kKindVirtualDisplayAnswer = 50;
constexpr uint32_t kVirtualNotAvailable = 2;
constexpr uint32_t kMuteRefused = 2;

// The host offers the virtual display when the setting is on, the engine is
// not a guest, and the dry run or a usable driver is there.
bool virtual_display_offered(bool guest) {
  return !guest && load_settings().virtual_display != 0 && vdd_available();
}

}  // namespace

void HostEngine::answer_control(uint32_t kind, uint32_t value) {
  if (state_.load() != kHostServing) return;
  link_->send(make_control(kind, value));
}

bool HostEngine::on_desktop_control(uint32_t kind, uint32_t value) {
  if (kind != kKindSecureAttention && kind != kKindPrivacyScreen && kind != kKindVirtualDisplay &&
      kind != kKindInputLock && kind != kKindHostMute) {
    return false;
  }
  // A guest session does not switch the host's desktop effects.
  if (guest_ && kind != kKindSecureAttention) return true;
  const uint32_t perms = perms_.load();
  const bool view_only = view_only_request_.load();
  if (kind == kKindHostMute) {
    if (value != 0 && (view_only || (perms & kPermSound) == 0)) {
      LOG_INFO("host mute: refused (view only, or no audio permission)");
      link_->send(make_control(kKindHostMuteAnswer, kMuteRefused));
      return true;
    }
    LOG_INFO("host mute: the controller wants this computer %s", value != 0 ? "silent" : "audible again");
    speaker_mute.notify(value != 0);
    return true;
  }
  const bool input_kind = kind == kKindSecureAttention || (kind == kKindVirtualDisplay && value != 0);
  if (view_only && (input_kind || ((kind == kKindPrivacyScreen || kind == kKindInputLock) && value != 0))) return true;
  if (input_kind && (perms & kPermInput) == 0) return true;
  if ((kind == kKindPrivacyScreen || kind == kKindInputLock) && (perms & kPermPrivacy) == 0) return true;
  switch (kind) {
    case kKindSecureAttention:
      send_secure_attention();
      return true;
    case kKindPrivacyScreen:
      privacy_screen.notify(value != 0);
      return true;
    case kKindInputLock:
      input_lock.notify(value != 0);
      return true;
    case kKindVirtualDisplay:
      if (!virtual_display_offered(guest_)) {
        link_->send(make_control(kKindVirtualDisplayAnswer, kVirtualNotAvailable));
        return true;
      }
      virtual_display_request.notify(value);
      return true;
    default:
      return false;
  }
}

}  // namespace kelvaron

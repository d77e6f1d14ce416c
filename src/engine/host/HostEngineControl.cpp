// The host's policy for the controller's Control messages once it is
// admitted: which kinds a guest ignores, which need which permission, which
// are refused with an answer, and what each changes or tells the interface.
// Runs on the engine's thread; the values it writes are atomics.
#include "core/base/Log.h"
#include "engine/host/HostEngine.h"
#include "host/sas/SecureAttention.h"

namespace kelvaron {

namespace {

// Sits just above the low byte that carries the codec number, so 0x102 is codec 2 with this flag
// set.
constexpr uint32_t kCodecFullColour = 0x100;
constexpr uint32_t kMaxFpsCap = 1000;
constexpr uint32_t kMinFpsCap = 10;
constexpr uint32_t kMaxBitrateCapKbps = 1000000;
constexpr uint32_t kFeatureRecordingNotice = 0x8;
// The feature bits a guest session keeps; on_features masks the others out of what it stores.
constexpr uint32_t kGuestFeatureBits = kFeatureFiles2 | kFeatureClipRich;
constexpr uint32_t kRefused = 2;

// Kinds that act on the computer beyond the shared picture. on_control uses the list for guest
// sessions and, except for printing, for file-transfer sessions too. A new kind is let through
// unless it is added here.
bool guest_ignores(ControlKind kind) {
  switch (kind) {
    case ControlKind::PrivacyScreen: case ControlKind::VirtualDisplay: case ControlKind::InputLock:
    case ControlKind::LockComputer: case ControlKind::TcpPunchMove: case ControlKind::AdaptResolution:
    case ControlKind::RebootRequest: case ControlKind::PointAt: case ControlKind::LockAfterEnd:
    case ControlKind::HostMute: case ControlKind::CameraAsk: case ControlKind::PrintRequest:
      return true;
    default:
      return false;
  }
}

// Clears `bits` from `word`; the bits that were set.
uint32_t clear_bits(std::atomic<uint32_t>& word, uint32_t bits) {
  // Retries until no other thread has changed the word between the read and the write; a failed
  // exchange reloads before. Clearing 0011 from 0110 leaves 0100 and returns 0010, and a result of
  // 0 tells the caller nothing was set.
  uint32_t before = word.load();
  while (!word.compare_exchange_weak(before, before & ~bits)) {
  }
  return before & bits;
}

}  // namespace

// A message passes the session gates, then a first switch for kinds with their own permission
// rules, then the shared view-only and permission checks, then the second switch that acts. A new
// kind that needs permission must be added to the checks, since the second switch mostly assumes
// they were made.
void HostEngine::on_control(uint32_t raw_kind, uint32_t value) {
  const auto kind = static_cast<ControlKind>(raw_kind);
  const bool on = value != 0;
  const auto reply = [this](ControlKind k, uint32_t v) { link_->send(make_control(k, v)); };

  // Gates, in order. A file-transfer session has no screen, camera or
  // desktop effects to ask for; printing is answered (refused below).
  if (admitted_mode() == AdmittedMode::Files && guest_ignores(kind) && kind != ControlKind::PrintRequest) return;
  if (guest_) {
    if (guest_ignores(kind)) return;
    // A guest has no voice call. A request to start gets state 0 as its answer, so the controller
    // is not left waiting; a request to stop needs none.
    if (kind == ControlKind::VoiceRequest) {
      if (on) reply(ControlKind::VoiceState, 0);
      return;
    }
  }
  if ((kind == ControlKind::SecureAttention || kind == ControlKind::LockKeys) && capture_.state.load() == 1 &&
      !capture_.on_input_desktop.load()) {
    return;
  }
  // Read once, so that all checks on this message see the same permissions even if the person
  // changes them meanwhile.
  const uint32_t perms = perms_.load();
  const bool view_only = view_only_now();
  const bool input_perm = (perms & kPermInput) != 0;
  switch (kind) {
    case ControlKind::TcpPunchMove:
      move_to_punched_tcp();
      return;
    case ControlKind::ViewOnly:
      set_view_only(on);
      return;
    case ControlKind::LockAfterEnd: {
      const bool allowed = !view_only && input_perm;
      // Withdrawing is accepted whatever the permissions. A refused request still notifies false,
      // which clears an earlier request that was allowed at the time.
      if (on && !allowed) {
        LOG_INFO("lock after: ignored (view only, or no input permission)");
        lock_after_session.notify(false);
        return;
      }
      LOG_INFO("lock after: the controller %s locking this computer when the session ends",
               on ? "asked for" : "withdrew");
      lock_after_session.notify(on && allowed);
      return;
    }
    case ControlKind::HostMute:
      // Only muting needs permission. Making the computer audible again goes through even after
      // the sound permission is gone, so it cannot stay silent for that reason.
      if (on && (view_only || !(perms & kPermSound))) {
        LOG_INFO("host mute: refused (view only, or no audio permission)");
        reply(ControlKind::HostMuteAnswer, kRefused);
        return;
      }
      LOG_INFO("host mute: the controller wants this computer %s", on ? "silent" : "audible again");
      speaker_mute.notify(on);
      return;
    default:
      break;
  }
  // Switching a virtual display off does not count as input, so it still works in view-only mode
  // and without the input permission.
  const bool input_kind = kind == ControlKind::SecureAttention || kind == ControlKind::LockKeys ||
                          kind == ControlKind::LockComputer || (kind == ControlKind::VirtualDisplay && on);
  // In view-only mode the privacy screen and input lock can be switched off but not on. The
  // privacy permission below applies to both directions.
  if (view_only && (input_kind || ((kind == ControlKind::PrivacyScreen || kind == ControlKind::InputLock) && on))) {
    return;
  }
  if (input_kind && !input_perm) return;
  if ((kind == ControlKind::PrivacyScreen || kind == ControlKind::InputLock) && !(perms & kPermPrivacy)) return;
  if (kind == ControlKind::VoiceRequest && on && !(perms & kPermSound)) {
    reply(ControlKind::VoiceState, 0);
    return;
  }

  // Does nothing while there is no encoder backend, so settings that arrive early are simply
  // stored.
  const auto key_frame = [this] {
    if (pipeline_.holder && pipeline_.holder->backend) pipeline_.holder->backend->request_key_frame();
  };
  switch (kind) {
    case ControlKind::SecureAttention:
      send_secure_attention();
      return;
    case ControlKind::Quality:
      // exchange returns the previous value, so a repeated setting is not logged again; the key
      // frame is requested either way.
      if (quality_.exchange(static_cast<int32_t>(value)) != static_cast<int32_t>(value)) {
        LOG_INFO("controller set the picture quality to %u", value);
      }
      key_frame();
      return;
    case ControlKind::FrameRate:
      fps_ = static_cast<int32_t>(value);
      return;
    case ControlKind::Colour: {
      const int32_t colour = value == 1 ? 1 : 0;
      if (colour_.exchange(colour) != colour) {
        LOG_INFO("controller set the colour to %s", colour == 1 ? "true colour (4:4:4)" : "normal (4:2:0)");
      }
      key_frame();
      return;
    }
    case ControlKind::CustomBitrate:
      if (custom_mbps_.exchange(static_cast<int32_t>(value)) != static_cast<int32_t>(value)) {
        LOG_INFO("controller set the custom bitrate to %u Mbps", value);
      }
      return;
    case ControlKind::RefreshPicture:
      if (value == 1) LOG_INFO("controller asked to refresh the picture");
      key_frame();
      return;
    case ControlKind::PrivacyScreen:
      privacy_screen.notify(on);
      return;
    case ControlKind::HostSound:
      desktop_sound_on_ = on;
      return;
    case ControlKind::Monitor:
      // Values other than the all-displays one lose their top bit and so become non-negative:
      // 0x80000002 selects display 2.
      pending_display_ = static_cast<int32_t>(value) == kAllDisplaysShown ? kAllDisplaysShown
                                                                          : static_cast<int32_t>(value & 0x7FFFFFFFu);
      follow_ = FollowTracking{};
      return;
    case ControlKind::VirtualDisplay:
      if (vdd_available_) {
        virtual_display_request.notify(value);
      } else {
        reply(ControlKind::VirtualDisplayAnswer, kRefused);
      }
      return;
    case ControlKind::InputLock:
      input_lock.notify(on);
      return;
    case ControlKind::LockKeys: {
      // Held across the three keys so that other input sent under this mutex cannot fall between
      // them. A value of 5 asks for Caps Lock and Scroll Lock on and Num Lock off.
      std::lock_guard<std::mutex> lock(input_mutex_);
      sync_lock_key(injector_, VK_CAPITAL, (value & 1) != 0);
      sync_lock_key(injector_, VK_NUMLOCK, (value & 2) != 0);
      sync_lock_key(injector_, VK_SCROLL, (value & 4) != 0);
      return;
    }
    case ControlKind::LinkQuality:
      // Two numbers share the word: 0x00050028 is a round trip of 40 ms and a loss of 5 per mille.
      rtt_ms_ = value & 0xFFFF;
      loss_permille_ = value >> 16;
      return;
    case ControlKind::DecoderLimits:
      if (value == 1) {
        if (clear_bits(session_flags_, kCapHevc444)) {
          LOG_WARN("controller cannot decode HEVC 4:4:4, true colour falls back to VP9 4:4:4");
        }
      } else if (clear_bits(session_flags_, kCapHevc)) {
        LOG_WARN("controller cannot decode HEVC, switching this session to H.264");
      }
      return;
    case ControlKind::VoiceRequest:
      on_voice_request(on);
      return;
    case ControlKind::PointAt:
      on_point_at(value);
      return;
    case ControlKind::FpsCap: {
      // 0 stands for no cap. 5 is raised to 10, 60 stays, and 2000 is over the limit and counts as
      // no cap rather than as 1000.
      uint32_t cap = value > kMaxFpsCap ? 0 : value;
      if (cap != 0 && cap < kMinFpsCap) cap = kMinFpsCap;
      if (fps_cap_.exchange(cap) != cap) {
        if (cap) LOG_INFO("controller shows at most %u fps, sending no more than that", cap);
        else LOG_INFO("controller lifted its frame rate cap");
      }
      return;
    }
    case ControlKind::LockComputer:
      LOG_INFO("controller asked to lock this computer");
      lock_now.notify();
      return;
    case ControlKind::DisplayFollow:
      // Tracking restarts only on a real change, so a repeated message does not disturb following
      // in progress.
      if (display_follow_.exchange(on) != on) {
        follow_ = FollowTracking{};
        LOG_INFO("display follow %s", on ? "on" : "off");
      }
      return;
    case ControlKind::BitrateCap: {
      const uint32_t cap = value > kMaxBitrateCapKbps ? 0 : value;
      if (bitrate_cap_.exchange(cap) != cap) {
        if (cap) LOG_INFO("controller caps the video bitrate at %u kbps", cap);
        else LOG_INFO("controller lifted its video bitrate cap");
      }
      return;
    }
    case ControlKind::FixedFps:
      if (fixed_fps_.exchange(on) != on) {
        LOG_INFO("fixed frame rate %s", on ? "on: a weak network lowers the quality only" : "off");
      }
      return;
    case ControlKind::CodecRefused:
      codec_refused(value);
      return;
    case ControlKind::AdaptResolution:
      // The size is stored before the flag, so whoever sees the flag set finds this size or a
      // newer one.
      requested_screen_ = value;
      screen_pending_ = true;
      return;
    case ControlKind::Features:
      on_features(value);
      return;
    case ControlKind::RebootRequest:
      reboot_requested_ = true;
      return;
    case ControlKind::Recording:
      LOG_INFO("the controller %s recording this session", on ? "started" : "stopped");
      controller_recording.notify(on);
      return;
    case ControlKind::CameraAsk:
      {
        std::lock_guard<std::mutex> lock(camera_mutex_);
        // The mutex covers just the field; listeners are notified after it is released.
        camera_asked_ = on;
      }
      camera_wanted.notify(on);
      return;
    case ControlKind::PrintRequest:
      // With printing switched off on this side the request gets no answer at all; a refusal is
      // sent only when the feature is on but permission is missing. Switching printing off needs
      // no permission.
      if (!(feature_switches() & kFeaturePrint)) return;
      if (!on || (!view_only && (perms & kPermFiles))) {
        print_asked_ = on;
        print_.set_enabled(on);
        remote_printing.notify(on);
        return;
      }
      LOG_INFO("print: the controller asked for remote printing, refused (%s)",
               view_only ? "it is view only" : "no file permission");
      reply(ControlKind::PrintAnswer, kRefused);
      return;
    default:
      // The other kinds travel from the host to the controller.
      return;
  }
}

void HostEngine::set_view_only(bool on) {
  // View only is the controller's to enter; it leaves it only back to what
  // it was admitted for.
  if (!on && admitted_mode() != AdmittedMode::Control) {
    LOG_INFO("controller asked to leave view-only mode, refused: it was admitted for %s", mode_name(admitted_mode()));
    return;
  }
  // A repeated request ends here, so the terminals are closed and the interface told once per
  // change.
  if (view_only_request_.exchange(on) == on) return;
  LOG_INFO("controller %s view-only mode", on ? "entered" : "left");
  if (on) {
    release_input();
    terms_.close_all(static_cast<uint32_t>(TermCloseReason::NoPermission), true);
    update_terminal_count();
    // The first argument hands back its current value, so only the second permission is withdrawn.
    // Leaving view-only mode takes that one from perms_ again, so a file permission removed in the
    // meantime is not restored.
    fs_.allow(fs_.files_allowed, false);
    view_only_changed.notify(true);
  } else {
    fs_.allow(fs_.files_allowed, (perms_.load() & kPermFiles) != 0);
    // Still reports view only when the input permission is missing, because the controller cannot
    // operate the computer then either.
    view_only_changed.notify((perms_.load() & kPermInput) == 0);
  }
}

// Drops what the controller failed to decode from the session's capabilities. 0x102 removes HEVC
// 4:4:4 alone, while 0x002 removes HEVC in both forms, since a decoder that fails the normal
// format is no use for the fuller one. Codec 1 ignores the colour flag, and unknown numbers change
// nothing.
void HostEngine::codec_refused(uint32_t value) {
  const uint32_t codec = value & 0xFF;
  const bool full = (value & kCodecFullColour) != 0;
  uint32_t bits = 0;
  const char* name = "RAW";
  if (codec == 1) {
    bits = kCapH264;
    name = "H264";
  } else if (codec == 2) {
    bits = full ? kCapHevc444 : (kCapHevc444 | kCapHevc);
    name = "H265";
  } else if (codec == 3) {
    bits = full ? kCapVp9_444 : (kCapVp9_444 | kCapVp9);
    name = "VP9";
  } else {
    return;
  }
  // A codec that was already dropped is not reported twice.
  if (!clear_bits(session_flags_, bits)) return;
  const bool none_left = (session_flags_.load() & (kCapH264 | kCapHevc | kCapVp9)) == 0;
  LOG_WARN("controller cannot decode %s%s, dropping it for this session%s", name, full ? " 4:4:4" : "",
           none_left ? " (no video codec left that it can decode)" : "");
}

void HostEngine::on_features(uint32_t value) {
  const uint32_t stored = guest_ ? (value & kGuestFeatureBits) : value;
  controller_features_ = stored;
  const uint32_t own = feature_switches();
  // A feature runs only if both sides have its bit, so the controller's word is combined with this
  // side's switches.
  files_.peer_v2 = (stored & own & kFeatureFiles2) != 0;
  clipboard_.bundle_mode = (stored & own & kFeatureClipRich) != 0;
  // Read from the raw value, so the guest mask does not hide the recording bit.
  recording_notice_ = (value & kFeatureRecordingNotice) != 0;
  features_arrived.notify();
}

}  // namespace kelvaron

// Session options and operations: the burst of the user's choices sent at
// admission, the operations that live in the engine, and the per-turn
// operations step (port-forward notices, snapshots).
#include <cmath>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/TypeText.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

// Runs from on_host_state once host_admitted_ is set, since the guard below would otherwise
// return. Plain switches go out only when on, and a negative quality, frame rate, custom rate or
// colour counts as not chosen and is left out.
void SessionEngine::send_session_options() {
  if (!link_->connected() || !host_admitted_.load()) return;
  auto send = [this](ControlKind kind, uint32_t value) { link_->send(make_control(kind, value)); };
  send(ControlKind::Features, feature_switches());
  // No packed point equals this value, so the next point is sent even if it has not changed since
  // the last link.
  last_point_at_sent_ = 0xFFFFFFFF;
  // Needs the host's feature bits. If they arrive after admission, on_features sends the same
  // notice instead.
  if (recorder_.is_recording() && (host_features_.load() & kHostFeatureRecordingNotice)) send(ControlKind::Recording, 1);
  if (view_only_.load()) send(ControlKind::ViewOnly, 1);
  if (privacy_screen_.load()) send(ControlKind::PrivacyScreen, 1);
  if (input_lock_.load()) send(ControlKind::InputLock, 1);
  const int display = chosen_display_.load();
  // The all-displays choice is tested by itself because the test for a display number, zero or
  // above, is not meant to cover it.
  if (display >= 0 || display == kAllDisplaysShown) send(ControlKind::Monitor, static_cast<uint32_t>(display));
  const int quality = opt_quality_.load();
  const int frame_rate = opt_frame_rate_.load();
  const int custom = opt_custom_mbps_.load();
  const int colour = opt_colour_.load();
  if (quality >= 0) send(ControlKind::Quality, static_cast<uint32_t>(quality));
  if (frame_rate >= 0) send(ControlKind::FrameRate, static_cast<uint32_t>(frame_rate));
  if (custom >= 0) send(ControlKind::CustomBitrate, static_cast<uint32_t>(custom));
  if (colour >= 0) send(ControlKind::Colour, static_cast<uint32_t>(colour));
  const int cap = rate_cap_mbps_.load();
  // The option is kept in Mbps and sent in thousandths of that: a cap of 20 goes out as 20000.
  // Zero means no cap and is not sent.
  if (cap > 0) send(ControlKind::BitrateCap, static_cast<uint32_t>(cap) * 1000);
  if (fixed_fps_.load()) send(ControlKind::FixedFps, 1);
  LOG_INFO("video options: rate cap %d Mbps, fixed fps %d, vsync %d, lag guard %d, hw decode %d, software render %d",
           cap, fixed_fps_.load() ? 1 : 0, vsync_.load() ? 1 : 0, lag_guard_.load() ? 1 : 0, hardware_decoding_ ? 1 : 0,
           software_rendering_ ? 1 : 0);
  send(ControlKind::HostSound, host_sound_.load() ? 1 : 0);
  const uint32_t caps = host_caps_.load();
  // Display following shares its capability bit with type_text, and set_display_follow tests the
  // same bit; keep the two places in step.
  if (display_follow_.load() && (caps & kHostCapTypeText)) send(ControlKind::DisplayFollow, 1);
  const uint32_t size = adapt_size_.load();
  if (size != 0 && (caps & kHostCapAdaptResolution)) send(ControlKind::AdaptResolution, size);
  if (voice_wanted_.load()) request_voice();
  // When this runs outside the UI thread, it sends the lock state that thread stored last.
  sync_lock_keys();
}

// A host without the ringing step never answers, so the call counts as live at once. With ringing,
// voice_live_ stays false, and handle drops voice packets, until on_control gets the accepting
// VoiceState. The notified states are 1 ringing, 2 live and 3 ended.
void SessionEngine::request_voice() {
  const bool rings = (host_caps_.load() & kHostCapVoiceRings) != 0;
  voice_live_ = !rings;
  LOG_INFO("voice call: %s", rings ? "ringing, waiting for the host to answer" : "live (host has no answer step)");
  link_->send(make_control(ControlKind::VoiceRequest, 1));
  voice_state.notify(rings ? 1 : 2);
}

void SessionEngine::ask_camera(bool watch) {
  assert_ui_thread();
  if (!link_->connected() || !host_admitted_.load() || !(host_features_.load() & kHostFeatureCamera)) return;
  // Set before the request leaves, because handle drops camera pictures while this is false.
  camera_watched_ = watch;
  link_->send(make_control(ControlKind::CameraAsk, watch ? 1 : 0));
  LOG_INFO("camera: %s", watch ? "asking the host to show its camera" : "no longer watching");
}

void SessionEngine::send_files(const std::vector<std::wstring>& paths, const std::wstring& folder, uint32_t options) {
  assert_ui_thread();
  if (!host_admitted_.load()) {
    files_.set_status(13, 3, L"", 0, 0, 0);
    return;
  }
  if (link_->connected() && !paths.empty()) files_.send_paths(link_, paths, folder, 0, options);
}

// With a usable point and a host that can name the folder under it, the files wait in
// pending_drops_ for that answer. Otherwise they are sent straight away.
void SessionEngine::drop_files(const std::vector<std::wstring>& paths, float x, float y) {
  assert_ui_thread();
  if (!host_admitted_.load()) {
    files_.set_status(13, 3, L"", 0, 0, 0);
    return;
  }
  const bool has_point = std::isfinite(x) && std::isfinite(y) && x >= 0.0f && y >= 0.0f;
  if (!has_point || !(host_caps_.load() & kHostCapDropTarget)) {
    if (link_->connected() && !paths.empty()) files_.send_paths(link_, paths, L"", 0, 0);
    files_queued.notify(static_cast<int>(paths.size()), std::wstring());
    return;
  }
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(drops_mutex_);
    id = ++next_drop_id_;
    // Stored before the question is sent, so that even a very quick answer finds its entry. The
    // deadline lets expire_drops take over if none comes.
    pending_drops_[id] = PendingDrop{paths, engine_now() + kDropAnswerMs};
  }
  link_->send(make_fs_drop_point(id, x, y));
}

void SessionEngine::on_drop_target(const Packet& p) {
  PendingDrop drop;
  {
    std::lock_guard<std::mutex> lock(drops_mutex_);
    auto it = pending_drops_.find(p.a);
    if (it == pending_drops_.end()) return;  // expired, or never asked
    // Moving the entry out under the lock means the files go either here or in expire_drops, never
    // both.
    drop = std::move(it->second);
    pending_drops_.erase(it);
  }
  std::wstring folder = utf8_to_wide(std::string(p.payload.begin(), p.payload.end()));
  // The folder may arrive with a terminating zero, which would otherwise become part of the path.
  if (!folder.empty() && folder.back() == L'\0') folder.pop_back();
  if (link_->connected() && !drop.paths.empty()) files_.send_paths(link_, drop.paths, folder, 0, 0);
  files_queued.notify(static_cast<int>(drop.paths.size()), folder);
}

// Drops the host did not answer in time are sent without waiting for its folder any longer. They
// are collected under the lock and sent after it is released, so the file code never runs with
// drops_mutex_ held.
void SessionEngine::expire_drops(int64_t now) {
  std::vector<PendingDrop> expired;
  {
    std::lock_guard<std::mutex> lock(drops_mutex_);
    for (auto it = pending_drops_.begin(); it != pending_drops_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second));
        it = pending_drops_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const PendingDrop& drop : expired) {
    if (link_->connected() && !drop.paths.empty()) files_.send_paths(link_, drop.paths, L"", 0, 0);
    files_queued.notify(static_cast<int>(drop.paths.size()), std::wstring());
  }
}

// Returns how many wide characters were sent, 0 if none. The folded length is reported even when
// nothing goes out, and a caller that compares the two can tell that the text was cut.
size_t SessionEngine::type_text(const std::wstring& text, size_t* folded_length) {
  assert_ui_thread();
  const std::wstring folded = fold_crlf(text);
  if (folded_length) *folded_length = folded.size();
  if (!link_->connected() || !host_admitted_.load() || view_only_.load() || !(host_caps_.load() & kHostCapTypeText) ||
      !(host_permissions_.load() & kPermissionInput))
    return 0;
  if (input_held_.load()) {
    LOG_INFO("type text: not sent, input is held while the lag is high");
    return 0;
  }
  // The cut is made on the UTF-8 form, so the result is converted back below to count in the
  // caller's units.
  const std::string utf8 = cut_type_text(wide_to_utf8(folded));
  if (utf8.empty()) return 0;
  // Keys held at the host are let go first, so that a Ctrl or Shift still down does not mix with
  // the typed text.
  release_keys();
  link_->send(make_type_text_packet(utf8));
  // The length stays out of the log: the text may be a password.
  LOG_INFO("type text: sent to the host");
  return utf8_to_wide(utf8).size();
}

void SessionEngine::adapt_resolution(uint32_t size) {
  assert_ui_thread();
  // The choice is stored even without a link, and send_session_options delivers it at admission. A
  // size of 0 is sent from here but left out there.
  if (adapt_size_.exchange(size) == size) return;
  if (link_->connected() && host_admitted_.load() && (host_caps_.load() & kHostCapAdaptResolution))
    link_->send(make_control(ControlKind::AdaptResolution, size));
}

void SessionEngine::set_display_follow(bool on) {
  assert_ui_thread();
  if (display_follow_.exchange(on) == on) return;
  if (link_->connected() && host_admitted_.load() && (host_caps_.load() & kHostCapTypeText))
    link_->send(make_control(ControlKind::DisplayFollow, on ? 1 : 0));
}

std::vector<ForwardInfo> SessionEngine::forwards() { return tunnels_->forwards(); }

uint16_t SessionEngine::forward(uint16_t local_port, const std::string& target, std::string* error) {
  assert_ui_thread();
  return tunnels_->forward(local_port, target, error);
}

bool SessionEngine::stop_forward(uint16_t local_port) {
  assert_ui_thread();
  return tunnels_->stop_forward(local_port);
}

// Grants at most one request per kRefreshSpacingMs, with 0 meaning none made yet. If the exchange
// fails, last holds the current value and the loop tests the spacing again, so of two competing
// claims one wins.
bool SessionEngine::claim_key_frame_request() {
  assert_ui_thread();
  const int64_t now = engine_now();
  int64_t last = last_refresh_at_.load();
  while (last == 0 || now - last >= kRefreshSpacingMs) {
    if (last_refresh_at_.compare_exchange_weak(last, now)) return true;
  }
  return false;
}

bool SessionEngine::start_recording(const std::wstring& folder, const std::wstring& base_name, std::string* error) {
  assert_ui_thread();
  return recorder_.start(folder, base_name, error);
}

void SessionEngine::operations_tick() {
  tunnels_->controller_tick();
  uint32_t reason = 0;
  std::string target;
  if (tunnels_->take_refusal(&reason, &target)) {
    std::wstring text = utf8_to_wide(target);
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    forward_notice.notify(reason, text);
  }

  // One slot holds the request: several made between two ticks collapse into the newest, and
  // taking it with an exchange answers it once.
  const uint32_t request = snapshot_request_.exchange(0);
  if (request == 0) return;
  FrameShot shot;
  shot.request = request;
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  if (presenter_attached_.load() && presenter_->snapshot(&pixels, &width, &height)) {
    LOG_INFO("snapshot: %ux%u", width, height);
    shot.width = static_cast<int>(width);
    shot.height = static_cast<int>(height);
    shot.pixels = std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
  } else {
    LOG_INFO("snapshot: no picture to grab yet");
    // A failed grab is still answered, under the same request number and with an empty buffer
    // rather than a null pointer, so the asker is not left waiting.
    shot.pixels = std::make_shared<const std::vector<uint8_t>>();
  }
  snapshot.notify(std::move(shot));
}

}  // namespace kelvaron

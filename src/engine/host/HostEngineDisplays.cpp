// What the host tells its controller of its own: the display list with the
// one shown (HostState), the adapters' hardware addresses (HostFacts) and the
// pointer (Cursor); and the video geometry that the picture and the pointer
// share.
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/host/HostEngine.h"
#include "media/capture/DxgiCaptureImpl.h"

namespace kelvaron {

int32_t HostEngine::captured_display() const { return capture_.display_id(); }

// The steps build on their order: the display check can raise send_host_state_, which is consumed
// right after it in the same call, and a display switch asked for meanwhile is applied last with
// its own state message.
void HostEngine::refresh_displays() {
  const int64_t now = now_ms();
  // Zero means not checked yet. In whole milliseconds, more than kDisplayCheckMs - 1 is the same
  // as at least kDisplayCheckMs.
  if (last_display_check_ == 0 || now - last_display_check_ > kDisplayCheckMs - 1) {
    last_display_check_ = now;
    std::vector<DisplayRecord> list = system_.displays();
    const std::string signature = displays_text(list);
    // An empty signature marks the first check, which just records the list as the base for later
    // comparisons.
    if (!display_signature_.empty() && signature != display_signature_) {
      const int32_t shown = captured_display();
      // The all-displays view is no entry of the list, so it counts as found without a search.
      bool found = shown == kAllDisplaysShown;
      for (const DisplayRecord& d : list) found = found || static_cast<int32_t>(d.id) == shown;
      LOG_INFO("displays changed (%zu now)%s", list.size(), found ? "" : ", the one shown is gone");
      if (!found) {
        capture_.select(-1);
        // Must follow select, because it reads the rectangle and rotation from the capture. The
        // zeros ask for a target size worked out from the new display.
        update_geometry(0, 0);
      }
      send_host_state_ = true;
    }
    display_signature_ = signature;
    displays_ = std::move(list);
  }
  // exchange reads and clears the flag in one step, so a request raised by another thread is
  // either served now or kept for the next call.
  if (send_host_state_.exchange(false)) send_host_state();
  if (send_host_facts_.exchange(false)) {
    const std::vector<MacAddress> macs = system_.macs();
    LOG_INFO("host facts: %zu network adapter address(es) sent to the controller", macs.size());
    link_->send(make_host_facts(macs));
  }
  if (capture_.impl().hdr_mode) {
    // Told once for each stretch of HDR; the flag is cleared when HDR goes off, so turning it on
    // again brings a new notice.
    if (!hdr_told_) {
      hdr_told_ = true;
      status_text.notify(L"本机已开启 HDR，远程画面颜色可能偏灰");
    }
  } else {
    hdr_told_ = false;
  }
  // There may be no encoder yet, so the holder is tested before its backend is taken.
  IEncoderBackend* backend = pipeline_.holder ? pipeline_.holder->backend.get() : nullptr;
  if (colour_.load() == 1 && pipeline_.open && backend && pipeline_.colour_444) {
    // The notice is re-armed when an encoder really runs 4:4:4, not when the colour setting
    // changes.
    if (!backend->is_444()) {
      if (!colour_told_) {
        colour_told_ = true;
        LOG_INFO("true colour: the controller cannot decode 4:4:4, using 4:2:0");
        status_text.notify(L"对方不支持真彩，已用常规色彩");
      }
    } else {
      colour_told_ = false;
    }
  }
  // -1 means no request. If several arrive between two calls, the last one wins.
  const int32_t wanted = pending_display_.exchange(-1);
  if (wanted != -1) {
    capture_.select(wanted);
    update_geometry(0, 0);
    // Sent directly rather than through the flag, whose turn in this call has passed.
    send_host_state();
    // A matched screen size follows the capture to its new display.
    if (requested_screen_.load() != 0) screen_pending_ = true;
  }
}

void HostEngine::send_host_state() {
  std::vector<DisplayRecord> list = system_.displays();
  // An empty list gets one immediate second try; if that is empty too, the message goes out with
  // no displays.
  if (list.empty()) list = system_.displays();
  const int32_t shown = captured_display();
  // The id travels unsigned, so -1 would go out as 4294967295.
  link_->send(make_host_state(display_list(list), static_cast<uint32_t>(shown)));
}

void HostEngine::update_geometry(uint32_t width, uint32_t height) {
  const RECT rect = capture_.desktop_rect();
  const uint32_t rotation = capture_.impl().rotation;
  const LONG rw = rect.right - rect.left;
  const LONG rh = rect.bottom - rect.top;
  // A width or height below 2, such as the 0,0 passed on a display change, means the size is to be
  // derived from the quality setting and the display's own size. If the display rectangle is
  // unusable as well, the old target size stays, while rectangle and rotation are still replaced
  // below.
  if ((width < 2 || height < 2) && rw > 1 && rh > 1)
    target_size_for(quality_.load(), static_cast<uint32_t>(rw), static_cast<uint32_t>(rh), &width, &height);
  std::lock_guard<std::mutex> lock(geometry_mutex_);
  geometry_rect_ = rect;
  geometry_rotation_ = rotation;
  if (width > 1 && height > 1) {
    target_width_ = width;
    target_height_ = height;
  }
}

void HostEngine::send_cursor() {
  if (!input_allowed_.load()) return;
  RECT rect{};
  uint32_t width = 0, height = 0;
  {
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    rect = geometry_rect_;
    width = target_width_;
    height = target_height_;
  }
  // Without both a target size and a rectangle the pointer cannot be placed in the picture.
  if (width <= 1 || height <= 1 || rect.right <= rect.left || rect.bottom <= rect.top) return;
  const int64_t now = now_ms();
  // Tested before the capture, so a call that comes too early does no capture work. The gap runs
  // from the last message sent, not from the last call.
  if (cursor_.any_sent && now - cursor_.sent_at < kCursorGapMs) return;
  CursorShot shot;
  if (!cursor_capture_.capture(rect, static_cast<int32_t>(width), static_cast<int32_t>(height),
                               static_cast<uint64_t>(now), &shot))
    return;
  const uint8_t flags = shot.visible ? 0x1 : 0x0;
  // Compared with what was last sent, so movement during skipped calls is still noticed. Showing
  // or hiding the pointer counts as a move.
  const bool moved = !cursor_.any_sent || shot.x != cursor_.x || shot.y != cursor_.y || shot.visible != cursor_.visible;
  // The image goes out when it changed or when none has been sent in this session state; a shot
  // without pixels falls through to the position test.
  if ((shot.changed || !cursor_.image_sent) && !shot.pixels.empty()) {
    // Width and height are capped in the call below because they travel in 16 bits, where 65536
    // would wrap to 0.
    CursorSample sample{static_cast<uint32_t>(shot.x), static_cast<uint32_t>(shot.y),
                        static_cast<uint16_t>(shot.hot_x), static_cast<uint16_t>(shot.hot_y)};
    // An image too large for the message goes out as a position.
    link_->send(make_cursor(flags, sample, static_cast<uint16_t>(std::min(shot.width, 65535)),
                            static_cast<uint16_t>(std::min(shot.height, 65535)), shot.pixels.data(),
                            shot.pixels.size()));
    cursor_.image_sent = true;
  } else if (moved) {
    // Zero size and no pixels make this a position-only message.
    CursorSample sample{static_cast<uint32_t>(shot.x), static_cast<uint32_t>(shot.y), 0, 0};
    link_->send(make_cursor(flags, sample, 0, 0, nullptr, 0));
  } else {
    return;
  }
  // Reached just after a send; the early return above leaves the last sent values as the base for
  // comparison.
  cursor_.any_sent = true;
  cursor_.sent_at = now;
  cursor_.x = shot.x;
  cursor_.y = shot.y;
  cursor_.visible = shot.visible;
}

}  // namespace kelvaron

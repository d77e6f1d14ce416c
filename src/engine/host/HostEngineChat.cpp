// The controller reaching the person at the host: chat lines for the chat
// window and the pointer mark for the overlay; and what these features, the
// call and the display mode leave behind when a session ends.
// on_chat and on_point_at run on the engine's thread; take_pointer_mark on
// the UI thread (the mark is one atomic word).
#include <algorithm>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UserText.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

constexpr int kChatLimit = 8;
constexpr uint32_t kControllerChat = 0x1;  // the controller's feature bit
constexpr int64_t kChatWindowMs = 5000;
constexpr uint32_t kPointHide = 0xFFFFFFFFu;
constexpr float kPointScale = 65534.0f;

uint64_t pack_pixel(int32_t x, int32_t y) {
  return static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32 | static_cast<uint32_t>(y);
}

}  // namespace

void HostEngine::on_chat(const Packet& packet) {
  if (packet.payload.empty() || packet.payload.size() > kMaxUserTextBytes) return;
  const std::string text = clean_user_text(std::string(packet.payload.begin(), packet.payload.end()));
  if (text.empty()) return;
  int64_t now = clock();
  if (chat_window_start_ == 0 || now - chat_window_start_ >= kChatWindowMs || now < chat_window_start_) {
    chat_window_start_ = now != 0 ? now : 1;
    chat_count_ = 0;
  }
  if (chat_count_ >= kChatLimit) {
    LOG_WARN("chat: the controller sends too fast, dropped a message");
    return;
  }
  ++chat_count_;
  LOG_INFO("chat: received a message (%zu bytes)", text.size());
  chat_received.notify(utf8_to_wide(text));
}

bool HostEngine::send_chat(const std::wstring& text) {
  assert_ui_thread();
  if (state_.load() != kHostServing || (controller_features_.load() & kControllerChat) == 0) return false;
  // Cleaning keeps whole characters within the Chat packet's 4096 bytes.
  const std::string cleaned = clean_user_text(wide_to_utf8(text));
  if (cleaned.empty()) return false;
  link_->send(make_chat(cleaned));
  LOG_INFO("chat: sent a message (%zu bytes)", cleaned.size());
  return true;
}

void HostEngine::on_point_at(uint32_t value) {
  if (value == kPointHide) {
    if (pointer_shown_.exchange(false)) LOG_INFO("pointer: hidden");
    pointer_position_ = 0;
  } else {
    const float x = std::min(1.0f, static_cast<float>(value >> 16) / kPointScale);
    const float y = std::min(1.0f, static_cast<float>(value & 0xFFFF) / kPointScale);
    RECT rect;
    {
      std::lock_guard<std::mutex> lock(geometry_mutex_);
      rect = geometry_rect_;
    }
    if (rect.left >= rect.right || rect.top >= rect.bottom) {
      rect = RECT{0, 0, injector_.system.metric(SM_CXSCREEN), injector_.system.metric(SM_CYSCREEN)};
    }
    const POINT p = captured_pixel(x, y);
    if (!pointer_shown_.load()) {
      LOG_INFO("pointer: the controller is pointing at (%d,%d) on the desk (%ld,%ld %dx%d)", static_cast<int>(p.x),
               static_cast<int>(p.y), rect.left, rect.top, static_cast<int>(rect.right - rect.left),
               static_cast<int>(rect.bottom - rect.top));
    }
    pointer_position_ = pack_pixel(p.x, p.y);
    pointer_shown_ = true;
  }
  // One notification in flight at most: the interface reads the latest mark.
  if (!pointer_pending_.exchange(true)) pointer_spot.notify();
}

HostEngine::PointerMark HostEngine::take_pointer_mark() {
  pointer_pending_ = false;
  PointerMark mark;
  mark.shown = pointer_shown_.load();
  const uint64_t packed = pointer_position_.load();
  mark.x = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
  mark.y = static_cast<int32_t>(static_cast<uint32_t>(packed & 0xFFFFFFFFu));
  return mark;
}

void HostEngine::end_view_and_calls() {
  display_mode_.restore();
  chat_window_start_ = 0;
  chat_count_ = 0;
  requested_screen_ = 0;
  screen_pending_ = false;
  if (pointer_shown_.exchange(false)) LOG_INFO("pointer: hidden");
  pointer_position_ = 0;
  if (!pointer_pending_.exchange(true)) pointer_spot.notify();
  // The controller's camera request ends with its session.
  camera_wanted.notify(false);
}

}  // namespace kelvaron

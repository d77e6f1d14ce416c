// The per-session input thread: it takes the controller's Pointer, Key and
// TypeText messages from the link's input queue, injects them, types queued
// text at its pace and sends the pointer. The tick drains the same queue, so
// each message is handled once, by whichever caller takes the queue first.
#include <mutex>

#include "core/base/Desktop.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/audio/MmcssScope.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

// KELVARON_NO_INJECT=1: messages are taken and logged, nothing is injected.
bool no_inject() {
  static std::once_flag once;
  static bool set = false;
  std::call_once(once, [] {
    wchar_t value[8] = {};
    const DWORD n = GetEnvironmentVariableW(L"KELVARON_NO_INJECT", value, 8);
    set = n == 1 && value[0] == L'1';
  });
  return set;
}

}  // namespace

void HostEngine::run_input_thread() {
  MmcssScope scope(L"Games");
  int64_t last_desktop = 0;
  while (input_run_.load() && running_.load()) {
    const int64_t now = now_ms();
    if (last_desktop == 0 || now - last_desktop >= kInputDesktopEveryMs) {
      last_desktop = now;
      move_to_input_desktop();
    }
    process_input_batch(kInputWaitMs);
    if (!input_run_.load()) break;
    typing_step();
    send_cursor();
  }
}

namespace {
constexpr char kDropViewOnly[] = "the session is view-only";
constexpr char kDropNotPermitted[] = "input is not permitted";
constexpr char kDropNotYet[] = "input is not allowed yet";
}  // namespace

bool HostEngine::input_ok() const {
  return input_allowed_.load() && !view_only_now() && (perms_.load() & kPermInput) != 0;
}

void HostEngine::process_input_batch(int wait_ms) {
  std::vector<Packet> batch;
  link_->take_input(&batch, wait_ms);
  if (batch.empty()) return;
  last_activity_ = clock();
  if (!input_ok()) {
    const char* why = view_only_now()                        ? kDropViewOnly
                      : (perms_.load() & kPermInput) == 0 ? kDropNotPermitted
                                                          : kDropNotYet;
    if (why != input_drop_said_) {
      input_drop_said_ = why;
      LOG_INFO("input: dropped while %s", why);
    }
    for (Packet& p : batch) {
      if (p.type == static_cast<uint32_t>(PacketType::TypeText)) std::fill(p.payload.begin(), p.payload.end(), 0);
    }
    return;
  }
  input_drop_said_ = nullptr;
  const bool inert = no_inject();
  std::lock_guard<std::mutex> lock(input_mutex_);
  for (Packet& p : batch) {
    switch (static_cast<PacketType>(p.type)) {
      case PacketType::TypeText:
        queue_type_text(p);
        std::fill(p.payload.begin(), p.payload.end(), 0);
        break;
      case PacketType::Pointer:
        if (!inert) inject_pointer(p);
        break;
      case PacketType::Key:
        if (!inert) inject_key_message(p);
        break;
      default:
        break;
    }
  }
}

void HostEngine::inject_pointer(const Packet& packet) {
  PointerEvent event;
  if (!parse_pointer(packet.payload, &event)) return;
  const bool pressed = (event.buttons & ~last_buttons_) != 0;
  last_buttons_ = event.buttons;
  const int32_t horizontal = static_cast<int32_t>(packet.sub);
  if (packet.a & 1) {
    if (pressed) LOG_INFO("click (relative) buttons=%u", event.buttons);
    inject_pointer_relative(injector_, event, horizontal);
  } else {
    RECT rect;
    uint32_t rotation;
    {
      std::lock_guard<std::mutex> lock(geometry_mutex_);
      rect = geometry_rect_;
      rotation = geometry_rotation_;
    }
    if (rect.left >= rect.right || rect.top >= rect.bottom) {
      rect = RECT{0, 0, injector_.system.metric(SM_CXSCREEN), injector_.system.metric(SM_CYSCREEN)};
    }
    unrotate(rotation, &event.x, &event.y);
    // Where a press lands stays out of the log: on an on-screen keyboard,
    // at the sign-in screen too, the points are what was typed.
    if (pressed) LOG_INFO("click buttons=%u", event.buttons);
    inject_pointer_absolute(injector_, event, rect, horizontal);
  }
  check_elevated_target(pressed);
}

void HostEngine::inject_key_message(const Packet& packet) {
  KeyEvent event;
  if (!parse_key(packet.payload, &event) || event.vk < 1 || event.vk > 255) return;
  if (event.down != 0 && typing_.pending() > 0) {
    // No counts in these lines: at the logon screen the text is a password,
    // and its length is a secret as well.
    if (typing_.holds_logon()) LOG_INFO("type text: cancelled by a key press (a logon password not typed)");
    else LOG_INFO("type text: cancelled by a key press (the rest not typed)");
    typing_.clear();
  }
  inject_key(injector_, event);
}

void HostEngine::queue_type_text(const Packet& packet) {
  if (packet.payload.empty() || packet.payload.size() > kMaxTypeTextBytes) return;
  std::string utf8(packet.payload.begin(), packet.payload.end());
  std::wstring wide = utf8_to_wide(utf8);
  wipe(&utf8);
  std::wstring units = fold_crlf(wide);
  wipe(&wide);
  if (units.empty()) return;
  if (no_inject()) {
    LOG_INFO("type text: received (KELVARON_NO_INJECT: not typing)");
    wipe(&units);
    return;
  }
  release_all_input(injector_);
  if (!typing_.add(units)) {
    LOG_WARN("type text: dropped, too much is already waiting");
    link_->send(make_control(ControlKind::TypeTextAnswer, 2));
  } else {
    LOG_INFO("type text: queued");
  }
  wipe(&units);
}

void HostEngine::typing_step() {
  std::lock_guard<std::mutex> lock(input_mutex_);
  if (typing_.pending() == 0) return;
  if (!input_ok()) {
    if (typing_.holds_logon()) LOG_INFO("type text: stopped, input is no longer allowed (a logon password not typed)");
    else LOG_INFO("type text: stopped, input is no longer allowed (the rest not typed)");
    typing_.clear();
    return;
  }
  if (typing_.holds_logon() && !on_secure_desktop()) {
    // The password belongs to the logon screen only: once that is gone the
    // rest, with its Enter, would land in whatever window has the focus.
    LOG_WARN("logon: the logon screen went away, the rest of the password and its Enter were dropped");
    typing_.clear();
    return;
  }
  std::wstring chunk = next_typing_chunk(typing_, now_ms());
  const bool typed = type_text_chunk(injector_, typing_system_, chunk);
  wipe(&chunk);
  if (!typed) {
    LOG_WARN("type text: the system refused the keys (the rest not typed)");
    typing_.clear();
    link_->send(make_control(ControlKind::TypeTextAnswer, 1));
  }
}

void HostEngine::release_input() {
  std::lock_guard<std::mutex> lock(input_mutex_);
  release_all_input(injector_);
  last_buttons_ = 0;
}

void HostEngine::drop_typing() {
  std::lock_guard<std::mutex> lock(input_mutex_);
  typing_.clear();
}

}  // namespace kelvaron

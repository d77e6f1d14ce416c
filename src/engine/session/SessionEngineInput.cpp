// Input sending: pointer and key messages for the host, the keys held down
// there (so that they can always be released), the lock keys, where the user
// points, and the lag guard that holds input back while the lag is high.
// The senders run on the UI thread, the lag guard and the pointer-at upkeep
// on the engine thread.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/AeadSession.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"
#include "core/signal/UiThread.h"

namespace kelvaron {

namespace {

// Both ceilings bound the test window: start and duration are each cut to 3600 s, so the window
// ends at most 7,200,000 ms after admission.
constexpr uint32_t kFakeLagMaxMs = 600000;
constexpr uint32_t kFakeLagMaxSeconds = 3600;

// KELVARON_FAKE_LAG "extra,start,duration": extra ms of lag from start
// seconds after admission for duration seconds. Read once per process.
struct FakeLag {
  bool on = false;
  uint32_t extra = 0;
  int64_t from_ms = 0;
  int64_t until_ms = 0;
};

// The lambda runs on the first call and the static keeps its result, so a change to the
// environment after that has no effect. "300,10,5" gives extra 300, from_ms 10000 and until_ms
// 15000.
const FakeLag& fake_lag() {
  static const FakeLag lag = [] {
    FakeLag f;
    const std::string text = get_env("KELVARON_FAKE_LAG");
    unsigned extra = 0, start = 0, duration = 0;
    // All three numbers must parse. A zero extra or duration leaves the switch off, while a zero
    // start is valid and means right from admission.
    if (std::sscanf(text.c_str(), "%u,%u,%u", &extra, &start, &duration) == 3 && extra != 0 && duration != 0) {
      f.on = true;
      f.extra = std::min<uint32_t>(extra, kFakeLagMaxMs);
      f.from_ms = int64_t{std::min<uint32_t>(start, kFakeLagMaxSeconds)} * 1000;
      f.until_ms = f.from_ms + int64_t{std::min<uint32_t>(duration, kFakeLagMaxSeconds)} * 1000;
    }
    return f;
  }();
  return lag;
}

// A coordinate the host can use: not a number or infinite reads as 0.0.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// The finite check has to come first: both comparisons are false for not a number, which would
// then pass through. Infinity becomes 0, not 1.
float clamp_unit(float v) {
  v = finite_or_zero(v);
  return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// Payload of 16 bytes: x at 0, y at 4, buttons at 8, wheel at 12. The horizontal wheel travels in
// sub as its raw bits, so -120 is sent as 0xFFFFFF88.
Packet pointer_packet(bool relative, float x, float y, uint32_t buttons, int32_t wheel, int32_t horizontal) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::Pointer);
  p.a = relative ? 1 : 0;
  p.sub = static_cast<uint32_t>(horizontal);
  p.payload.resize(16);
  std::memcpy(p.payload.data(), &x, 4);
  std::memcpy(p.payload.data() + 4, &y, 4);
  std::memcpy(p.payload.data() + 8, &buttons, 4);
  std::memcpy(p.payload.data() + 12, &wheel, 4);
  return p;
}

Packet key_packet(uint32_t key, bool down, uint32_t flags) {
  std::array<uint8_t, 12> event{};
  const uint32_t state = down ? 1 : 0;
  std::memcpy(event.data(), &key, 4);
  std::memcpy(event.data() + 4, &state, 4);
  std::memcpy(event.data() + 8, &flags, 4);
  return make_key(event);
}

// Bit 0 marks an extended key, bit 1 says that bits 16 to 23 hold a scan code. Extended with scan
// 0x1D gives 0x001D0003; a scan of 0 leaves bit 1 clear.
uint32_t key_flags(uint8_t extended, uint32_t scan) {
  uint32_t flags = extended ? 1u : 0u;
  if (scan != 0) flags |= 2u | ((scan & 0xff) << 16);
  return flags;
}

}  // namespace

// The lag hold is deliberately not part of this test: send_key must still pass releases during a
// hold, so the senders check input_held_ themselves.
bool SessionEngine::input_allowed() const {
  return link_->connected() && host_admitted_.load() && !view_only_.load();
}

void SessionEngine::send_mouse_move(float x, float y, uint32_t buttons, int32_t wheel, int32_t horizontal_wheel) {
  assert_ui_thread();
  if (!input_allowed() || input_held_.load()) return;
  // After a hold, a button the user never let go would press again at the host. Buttons are sent
  // as 0 until one call arrives with none down, which ends the suppression; movement and wheel
  // still go out meanwhile.
  if (buttons_suppressed_.load()) {
    if (buttons != 0) {
      buttons = 0;
    } else {
      buttons_suppressed_ = false;
    }
  }
  x = clamp_unit(x);
  y = clamp_unit(y);
  // Remembered for lag_guard_tick, which uses the mode and position to release the buttons where
  // the pointer last was.
  last_buttons_ = buttons;
  last_relative_ = false;
  last_x_ = x;
  last_y_ = y;
  link_->send(pointer_packet(false, x, y, buttons, wheel, horizontal_wheel));
}

void SessionEngine::send_mouse_input(float dx, float dy, uint32_t buttons, int32_t wheel, int32_t horizontal_wheel) {
  assert_ui_thread();
  if (!input_allowed() || input_held_.load()) return;
  if (buttons_suppressed_.load()) {
    if (buttons != 0) {
      buttons = 0;
    } else {
      buttons_suppressed_ = false;
    }
  }
  last_buttons_ = buttons;
  last_relative_ = true;
  // Relative motion is not limited to 0..1 as positions are; just the non-finite values are
  // replaced.
  link_->send(pointer_packet(true, finite_or_zero(dx), finite_or_zero(dy), buttons, wheel, horizontal_wheel));
}

void SessionEngine::send_key(uint32_t virtual_key, bool down, uint8_t extended, uint8_t scan_code) {
  if (virtual_key < 1 || virtual_key > 255 || !input_allowed()) return;
  // Presses are refused during a hold, but releases go through so that no key stays down at the
  // host.
  if (down && input_held_.load()) return;
  {
    std::lock_guard<std::mutex> lock(held_keys_mutex_);
    auto it = std::find_if(held_keys_.begin(), held_keys_.end(),
                           [&](const HeldKey& k) { return k.key == virtual_key; });
    // Auto-repeat sends the same key down again, so an existing entry is updated instead of added
    // twice. One release then clears it.
    if (down) {
      if (it == held_keys_.end()) {
        held_keys_.push_back(HeldKey{virtual_key, scan_code, extended});
      } else {
        it->scan = scan_code;
        it->extended = extended;
      }
    } else if (it != held_keys_.end()) {
      held_keys_.erase(it);
    }
  }
  link_->send(key_packet(virtual_key, down, key_flags(extended, scan_code)));
}

// Takes the whole list under the lock and sends after letting it go. The list is emptied even with
// the link down, so old keys are not released on a later link.
void SessionEngine::release_keys() {
  std::vector<HeldKey> keys;
  {
    std::lock_guard<std::mutex> lock(held_keys_mutex_);
    keys.swap(held_keys_);
  }
  if (!link_->connected()) return;
  for (const HeldKey& k : keys) link_->send(key_packet(k.key, false, key_flags(k.extended, k.scan)));
}

// GetKeyState reports the state as seen by the calling thread, so the keys are read on the UI
// thread alone; a call from elsewhere sends the bits stored last. Bit 31 marks that they were read
// at least once and is removed before sending: caps and scroll lock on are stored as 0x80000005
// and sent as 5.
void SessionEngine::sync_lock_keys() {
  if (GetCurrentThreadId() == ui_thread_id()) {
    uint32_t bits = 0x80000000u;
    if (GetKeyState(VK_CAPITAL) & 1) bits |= 1;
    if (GetKeyState(VK_NUMLOCK) & 1) bits |= 2;
    if (GetKeyState(VK_SCROLL) & 1) bits |= 4;
    lock_keys_ = bits;
  }
  const uint32_t bits = lock_keys_.load();
  if ((bits & 0x80000000u) && link_->connected())
    link_->send(make_control(ControlKind::LockKeys, bits & 0x7fffffffu));
}

// Packs x into the high half and y into the low half, each 0 to 0xFFFE, so neither half is ever
// 0xFFFF. The point (0.5, 1.0) becomes 0x7FFFFFFE.
void SessionEngine::point_at(float x, float y) {
  assert_ui_thread();
  auto pack = [](float v) -> uint32_t {
    if (!(v > 0.0f)) return 0;  // also not a number
    if (v >= 1.0f) return 0xFFFE;
    return static_cast<uint32_t>(v * 65534.0f + 0.5f);
  };
  pointer_at_ = (pack(x) << 16) | pack(y);
}

void SessionEngine::point_at_step(int64_t now) {
  if (!(host_features_.load() & kHostFeaturePointAt)) return;
  const uint32_t value = point_at_on_.load() ? pointer_at_.load() : kNoPointAt;
  if (value == last_point_at_sent_) return;
  // Points are spaced out, but withdrawing the point goes at once. A point skipped here is not
  // lost: last_point_at_sent_ still differs, so a later step sends the newest one.
  if (value != kNoPointAt && now - last_point_at_time_ < kPointAtMinMs) return;
  last_point_at_sent_ = value;
  last_point_at_time_ = now;
  link_->send(make_control(ControlKind::PointAt, value));
}

// Decides with two thresholds and two timers. Lag must stay at or above kHighLagMs for
// kLagHoldAfterMs to start a hold, and at or below kLowLagMs for kLagReleaseAfterMs to end it, so
// a value hovering around one limit does not switch input on and off.
void SessionEngine::lag_guard_tick(int64_t now) {
  uint32_t lag = 0;
  if (lag_guard_.load() && host_admitted_.load() && !view_only_.load()) {
    const FakeLag& test_lag = fake_lag();
    uint32_t fake = 0;
    if (test_lag.on) {
      const int64_t since = now - admitted_at_;
      if (since >= test_lag.from_ms && since < test_lag.until_ms) fake = test_lag.extra;
    }
    lag = rtt_ms_;
    // A stalled link brings no Pong and would leave rtt_ms_ at its old good value, so the age of
    // the oldest unanswered Ping counts too. With a round trip of 80 ms and a Ping out for 300 ms,
    // the lag is 300.
    if (first_ping_at_ != 0 && first_ping_at_ < now) {
      const int64_t age = std::min<int64_t>(now - first_ping_at_, kMaxLagAgeMs);
      if (age > static_cast<int64_t>(rtt_ms_)) lag = static_cast<uint32_t>(age);
    }
    lag = std::max(lag, fake);
    if (lag >= kHighLagMs) {
      low_lag_since_ = 0;
      if (high_lag_since_ == 0) high_lag_since_ = now;
      if (now - high_lag_since_ >= kLagHoldAfterMs) lag_hold_ = true;
    } else if (lag > kLowLagMs) {
      // Between the thresholds both timers restart, while the hold stays as it is.
      high_lag_since_ = 0;
      low_lag_since_ = 0;
    } else {
      high_lag_since_ = 0;
      if (low_lag_since_ == 0) low_lag_since_ = now;
      if (lag_hold_ && now - low_lag_since_ >= kLagReleaseAfterMs) lag_hold_ = false;
    }
  } else {
    // With the guard off, no admission or view-only on, a hold ends at once without the release
    // delay.
    lag_hold_ = false;
    high_lag_since_ = 0;
    low_lag_since_ = 0;
  }

  // Nothing below runs unless the state changed. The flag is set before release_keys, so presses
  // checked from here on are already refused.
  if (input_held_.exchange(lag_hold_) == lag_hold_) return;
  if (lag_hold_) {
    LOG_INFO("input held: lag %u ms, mouse and keyboard are not sent until it drops", lag);
    release_keys();
    buttons_suppressed_ = true;
    // The release uses the mode of the last message: no motion for relative input, the last
    // position for absolute, so the pointer does not jump.
    if (last_buttons_.exchange(0) != 0 && link_->connected()) {
      if (last_relative_.load()) {
        link_->send(pointer_packet(true, 0.0f, 0.0f, 0, 0, 0));
      } else {
        link_->send(pointer_packet(false, last_x_.load(), last_y_.load(), 0, 0, 0));
      }
    }
  } else {
    LOG_INFO("input resumes (lag %u ms)", lag);
  }
  input_hold_changed.notify(lag_hold_, static_cast<int>(lag));
}

void SessionEngine::reset_input_hold() {
  lag_hold_ = false;
  high_lag_since_ = 0;
  low_lag_since_ = 0;
  // Raises no notice itself; it leaves a mark, and does so only if a hold was really on.
  if (input_held_.exchange(false)) input_hold_reset_pending_ = true;
}

void SessionEngine::answer_two_factor(uint32_t code) {
  assert_ui_thread();
  if (!link_->connected() || host_admitted_.load()) return;
  LOG_INFO("two-factor code sent");
  link_->send(make_control(ControlKind::TwoFactorAnswer, code));
}

// The text is taken by value and wiped on both paths, sent or refused.
void SessionEngine::answer_os_password(std::string text) {
  assert_ui_thread();
  if (link_->connected() && !host_admitted_.load() && !text.empty() && text.size() <= kMaxOsPassword) {
    link_->send(make_os_password(text));
    LOG_INFO("Windows password sent");
  }
  wipe(text.data(), text.size());
  text.clear();
}

}  // namespace kelvaron

// Voice calls: the controller asks (kind 19), the host rings, the person at
// the host accepts or declines, and VoiceState (kind 22) tells the
// controller. Every change of the voice state is one atomic swap or
// compare-and-swap, so a ring time-out, the controller's cancel and a local
// answer that race end in exactly one outcome and one VoiceState message.
// on_voice_request and voice_step run on the engine's thread; answer_voice
// and hang_up_voice on the UI thread as well.
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

constexpr int kVoiceNone = 0;
constexpr int kVoiceRinging = 1;
constexpr int kVoiceConnected = 2;
constexpr int64_t kRingMs = 32000;

}  // namespace

void HostEngine::on_voice_request(bool on) {
  const auto state_message = [this](uint32_t value) { link_->send(make_control(ControlKind::VoiceState, value)); };
  if (!on) {
    voice_carry_ = false;
    const int was = voice_state_.exchange(kVoiceNone);
    if (was == kVoiceRinging) {
      LOG_INFO("voice call cancelled by controller");
      voice_missed.notify();
    } else if (was == kVoiceConnected) {
      LOG_INFO("voice call ended by controller");
      voice_connected.notify(false);
    }
    return;
  }
  if (voice_carry_.load()) {
    if (voice_state_.exchange(kVoiceConnected) != kVoiceConnected) {
      LOG_INFO("voice call resumed (already accepted in this session)");
      voice_connected.notify(true);
    }
    state_message(1);
    return;
  }
  int expected = kVoiceNone;
  // The deadline is in place before the state says "ringing", so the tick
  // never sees a ringing call with an old deadline.
  const int64_t deadline = clock() + kRingMs;
  const int64_t old_deadline = ring_deadline_;
  ring_deadline_ = deadline;
  if (voice_state_.compare_exchange_strong(expected, kVoiceRinging)) {
    LOG_INFO("voice call requested by controller, waiting for local answer");
    voice_request.notify(utf8_to_wide(peer_name_));
    return;
  }
  ring_deadline_ = old_deadline;
  if (expected == kVoiceConnected) state_message(1);
}

void HostEngine::answer_voice(bool accept) {
  assert_ui_thread();
  int expected = kVoiceRinging;
  if (!voice_state_.compare_exchange_strong(expected, accept ? kVoiceConnected : kVoiceNone)) return;
  LOG_INFO("voice call %s locally", accept ? "accepted" : "declined");
  if (accept) voice_carry_ = true;
  link_->send(make_control(ControlKind::VoiceState, accept ? 1u : 0u));
  if (accept) voice_connected.notify(true);
}

void HostEngine::hang_up_voice() {
  voice_carry_ = false;
  const int was = voice_state_.exchange(kVoiceNone);
  if (was == kVoiceNone) return;
  LOG_INFO("voice call hung up locally");
  link_->send(make_control(ControlKind::VoiceState, 0));
  if (was == kVoiceConnected) voice_connected.notify(false);
  else voice_missed.notify();
}

void HostEngine::voice_step() {
  if (voice_state_.load() != kVoiceRinging || clock() < ring_deadline_) return;
  int expected = kVoiceRinging;
  if (!voice_state_.compare_exchange_strong(expected, kVoiceNone)) return;
  LOG_INFO("voice call not answered in time");
  link_->send(make_control(ControlKind::VoiceState, 0));
  voice_missed.notify();
}

}  // namespace kelvaron

// Voice calls: the controller asks (kind 19), the host rings, the person at
// the host accepts or declines, and VoiceState (kind 22) tells the
// controller. The call's state and whether it carries over (a call accepted
// once in this session resumes without ringing) change together under
// voice_mutex_, so a ring time-out, the controller's cancel and a local
// answer that race end in exactly one outcome and one VoiceState message.
// on_voice_request and voice_step run on the engine's thread; answer_voice
// and hang_up_voice on the UI thread as well.
#include <mutex>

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
    int was = kVoiceNone;
    {
      std::lock_guard lock(voice_mutex_);
      voice_carry_ = false;
      was = voice_state_.exchange(kVoiceNone);
    }
    if (was == kVoiceRinging) {
      LOG_INFO("voice call cancelled by controller");
      voice_missed.notify();
    } else if (was == kVoiceConnected) {
      LOG_INFO("voice call ended by controller");
      voice_connected.notify(false);
    }
    return;
  }
  enum class Outcome { Resumed, StillConnected, Ringing, Nothing };
  Outcome outcome = Outcome::Nothing;
  bool resumed_now = false;
  {
    std::lock_guard lock(voice_mutex_);
    if (voice_carry_.load()) {
      resumed_now = voice_state_.exchange(kVoiceConnected) != kVoiceConnected;
      outcome = Outcome::Resumed;
    } else if (voice_state_.load() == kVoiceNone) {
      // The deadline is in place before the state says "ringing", so the
      // tick never sees a ringing call with an old deadline.
      ring_deadline_ = clock() + kRingMs;
      voice_state_ = kVoiceRinging;
      outcome = Outcome::Ringing;
    } else if (voice_state_.load() == kVoiceConnected) {
      outcome = Outcome::StillConnected;
    }
  }
  switch (outcome) {
    case Outcome::Resumed:
      if (resumed_now) {
        LOG_INFO("voice call resumed (already accepted in this session)");
        voice_connected.notify(true);
      }
      state_message(1);
      return;
    case Outcome::Ringing:
      LOG_INFO("voice call requested by controller, waiting for local answer");
      voice_request.notify(utf8_to_wide(peer_name_));
      return;
    case Outcome::StillConnected:
      state_message(1);
      return;
    case Outcome::Nothing:
      return;
  }
}

void HostEngine::answer_voice(bool accept) {
  assert_ui_thread();
  {
    std::lock_guard lock(voice_mutex_);
    if (voice_state_.load() != kVoiceRinging) return;
    voice_state_ = accept ? kVoiceConnected : kVoiceNone;
    if (accept) voice_carry_ = true;
  }
  LOG_INFO("voice call %s locally", accept ? "accepted" : "declined");
  link_->send(make_control(ControlKind::VoiceState, accept ? 1u : 0u));
  if (accept) voice_connected.notify(true);
}

void HostEngine::hang_up_voice() {
  int was = kVoiceNone;
  {
    std::lock_guard lock(voice_mutex_);
    voice_carry_ = false;
    was = voice_state_.exchange(kVoiceNone);
  }
  if (was == kVoiceNone) return;
  LOG_INFO("voice call hung up locally");
  link_->send(make_control(ControlKind::VoiceState, 0));
  if (was == kVoiceConnected) voice_connected.notify(false);
  else voice_missed.notify();
}

void HostEngine::voice_step() {
  if (voice_state_.load() != kVoiceRinging) return;
  {
    std::lock_guard lock(voice_mutex_);
    if (voice_state_.load() != kVoiceRinging || clock() < ring_deadline_) return;
    voice_state_ = kVoiceNone;
  }
  LOG_INFO("voice call not answered in time");
  link_->send(make_control(ControlKind::VoiceState, 0));
  voice_missed.notify();
}

}  // namespace kelvaron

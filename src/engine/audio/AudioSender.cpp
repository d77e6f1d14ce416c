/*
 * Captures sound on its own thread and sends it to the peer as Opus, or as plain PCM when Opus is
 * off or no encoder can be made. start is called with the wanted state and the current time and
 * begins or ends the run; nothing retries between its calls. run reports through outcome_ whether
 * the capture opened, and start derives the back-off from that. Within a run, last_send_ tells
 * whether the encoder may still hold sound to flush.
 */
#include "engine/audio/AudioSender.h"

#include <algorithm>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/Link.h"
#include "core/link/Packet.h"
#include "engine/audio/MmcssScope.h"
#include "media/audio/AudioDevices.h"

namespace kelvaron {

namespace {

int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

// Handles one frame. For stereo the third channel is added to both sides at about 0.707 and any
// further ones are ignored: 1000, 0, 2000 gives a centre of 1414, so 2414 and 1414. For any other
// target only the first sample is written, as the average of all source channels.
void mix_frame(const int16_t* source, uint32_t source_channels, int16_t* target, uint32_t target_channels) {
  if (source_channels == 0) return;
  if (target_channels == 2) {
    int32_t left = source[0];
    int32_t right = source_channels >= 2 ? source[1] : source[0];
    if (source_channels >= 3) {
      const int32_t centre = source[2] * 707 / 1000;
      // Summed in 32 bits, as two loud channels can exceed the 16-bit range; clamp16 then limits
      // the result instead of letting it wrap.
      left += centre;
      right += centre;
    }
    target[0] = clamp16(left);
    target[1] = clamp16(right);
    return;
  }
  int32_t sum = 0;
  for (uint32_t c = 0; c < source_channels; ++c) sum += source[c];
  target[0] = clamp16(sum / static_cast<int32_t>(source_channels));
}

AudioSender::AudioSender(int mode, int voice) : mode_(mode), voice_(voice) {}

AudioSender::~AudioSender() {
  running_ = false;
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  encoder_.destroy();
  capture_.stop();
  capture_.release();
}

void AudioSender::start(Link* link, bool wanted, int64_t now) {
  if (wanted && !running_) {
    const int outcome = outcome_.load();
    // -1 means the last run could not open the capture, 1 that it did, 0 that it is not known yet.
    // Only -1 makes the start wait; after 1 the back-off goes back to its first value.
    if (outcome == -1) {
      if (now < next_start_) return;
      back_off_ = back_off_ < kSenderDoubleBelowMs ? back_off_ * 2 : kSenderLongBackOffMs;
    } else if (outcome == 1) {
      back_off_ = kSenderFirstBackOffMs;
    }
    next_start_ = now + back_off_;
    outcome_ = 0;
    // A run that ended by itself leaves a joinable thread, and assigning over one would terminate
    // the program.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    ++runs_started_;
    // The thread uses the raw link pointer until it ends, so the link must outlive the run.
    thread_ = std::thread([this, link] { run(link); });
  } else if (!wanted && running_) {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
}

void AudioSender::send_payloads(Link* link, std::vector<std::vector<uint8_t>>* payloads) {
  const uint8_t flag = voice_ == 1 ? 1 : 0;
  for (const std::vector<uint8_t>& payload : *payloads)
    link->send(make_audio(kAudioOpus, flag, kOpusRate, encoder_.channels(), payload.data(), payload.size()));
  payloads->clear();
}

void AudioSender::send_encoded(Link* link) {
  // 0 marks the encoder as having nothing left to flush, so one gap is flushed only once.
  last_send_ = 0;
  packets_.clear();
  encoder_.flush(&packets_);
  send_payloads(link, &packets_);
}

void AudioSender::run(Link* link) {
  MmcssScope mmcss(L"Pro Audio");
  if (!capture_.open(mode_)) {
    outcome_ = -1;
    running_ = false;
    return;
  }
  outcome_ = 1;
  int errors = 0;
  int64_t retry_time = 0;
  uint32_t reopen_back_off = kSenderReopenFirstMs;
  bool encoder_failed = false;
  int64_t last_encode = 0;
  last_send_ = 0;
  uint32_t mic_generation = microphone_generation();
  std::vector<int16_t> samples;
  const uint8_t flag = voice_ == 1 ? 1 : 0;

  while (running_ && link->connected()) {
    if (mode_ == kCaptureMicrophone) {
      const uint32_t generation = microphone_generation();
      if (generation != mic_generation) {
        mic_generation = generation;
        capture_.open(kCaptureMicrophone);
      }
    }
    uint32_t rate = 0;
    uint32_t channels = 0;
    bool error = false;
    const bool got = capture_.read(&samples, &rate, &channels, &error);
    const int64_t now = now_ms();
    if (!got) {
      // A full count of errors leads to at most one reopening, and only once retry_time has
      // passed. Each failed attempt doubles the wait up to the maximum; a good one resets it. The
      // count starts over either way.
      if (error && ++errors >= kSenderReadErrorsBeforeReopen) {
        if (now >= retry_time) {
          retry_time = now + reopen_back_off;
          reopen_back_off = capture_.open(mode_) ? kSenderReopenFirstMs
                                                 : std::min(reopen_back_off * 2, kSenderReopenMaxMs);
        }
        errors = 0;
      }
      // When the source pauses, this sends the end of the sound instead of holding it until more
      // arrives.
      if (last_send_ != 0 && now - last_send_ > kSenderFlushAfterMs) send_encoded(link);
      Sleep(kSenderIdleSleepMs);
      continue;
    }
    errors = 0;
    if (channels == 0) continue;
    const size_t frames = samples.size() / channels;
    if (frames == 0) continue;

    // During digital silence one block in 80 ms still goes out, so the peer's
    // player keeps its stream and the link its rhythm.
    const bool silent = std::all_of(samples.begin(), samples.end(), [](int16_t v) { return v == 0; });
    // The test for 0 lets the first block of a run through even when it is silent. Blocks held
    // back do not move last_encode, so the interval counts from the last one let through.
    if (silent && last_encode != 0 && now - last_encode < kSenderSilenceEveryMs) {
      if (last_send_ != 0) send_encoded(link);
      continue;
    }
    last_encode = now;

    if (use_opus_ && !encoder_failed && !encoder_.has_encoder()) {
      // A failure is remembered for the rest of the run, which then sends PCM instead of trying
      // again with each block.
      if (!encoder_.create(voice_ == 1)) encoder_failed = true;
    }
    if ((!use_opus_ || encoder_failed) && encoder_.has_encoder()) encoder_.free_encoder();

    if (encoder_.has_encoder()) {
      packets_.clear();
      if (rate != 0 && channels >= 1 && channels <= kMaxAudioChannels) {
        const uint32_t target = encoder_.channels();
        mixed_.resize(frames * target);
        for (size_t f = 0; f < frames; ++f) mix_frame(samples.data() + f * channels, channels, mixed_.data() + f * target, target);
        encoder_.add_samples(mixed_.data(), frames, rate);
        encoder_.encode(&packets_);
      }
      // Set even if no packet came out, because the samples may be waiting in the encoder for a
      // full frame.
      last_send_ = now;
      send_payloads(link, &packets_);
    } else {
      size_t per_message = kMaxAudioPayload / (static_cast<size_t>(channels) * 2);
      // Limits a message to 20 ms: 960 frames at 48000 Hz. Below 50 Hz the division would give 0
      // and the loop would never advance.
      if (rate >= 50) per_message = std::min<size_t>(per_message, rate / 50);
      for (size_t at = 0; at < frames; at += per_message) {
        const size_t n = std::min(per_message, frames - at);
        link->send(make_audio(kAudioPcm, flag, rate, channels,
                              reinterpret_cast<const uint8_t*>(samples.data() + at * channels), n * channels * 2));
      }
    }
  }
  encoder_.free_encoder();
  capture_.stop();
  // Matters when the link dropped or the run ended by itself: start then sees no run in progress
  // and can begin a new one.
  running_ = false;
}

}  // namespace kelvaron

// Streams sound of one kind over a link: captures it, mixes to the encoder's
// channel count, resamples to 48 kHz, encodes 20 ms Opus packets and sends
// each as an Audio message; without Opus it sends raw PCM. One thread per
// sender, tuned with MmcssScope; a capture that cannot be opened ends the run
// and start() retries it under a growing back-off.
//
// Threads: start() and the destructor run on the owning engine's thread. The
// sender thread owns the capture, the encoder and the packet list while it
// runs. running_, outcome_ and use_opus_ are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "media/audio/AudioCapture.h"
#include "media/audio/AudioOpus.h"

namespace kelvaron {

class Link;

constexpr uint32_t kSenderFirstBackOffMs = 2000;
constexpr uint32_t kSenderDoubleBelowMs = 30000;
constexpr uint32_t kSenderLongBackOffMs = 60000;
constexpr int kSenderReadErrorsBeforeReopen = 3;
constexpr uint32_t kSenderReopenFirstMs = 500;
constexpr uint32_t kSenderReopenMaxMs = 8000;
constexpr int64_t kSenderFlushAfterMs = 30;
constexpr int64_t kSenderSilenceEveryMs = 80;
constexpr uint32_t kSenderIdleSleepMs = 4;

// Mixes one frame to 2 channels (centre at 0.707 on both) or to mono (the
// average of all source channels).
void mix_frame(const int16_t* source, uint32_t source_channels, int16_t* target, uint32_t target_channels);

class AudioSender {
 public:
  // mode: kCaptureDesktop or kCaptureMicrophone; voice: 1 for the voice call.
  AudioSender(int mode, int voice);
  ~AudioSender();
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;

  // The peer decodes Opus; set before every start().
  void set_use_opus(bool on) { use_opus_ = on; }
  // Switches the sender on or off; called on every tick of the owner with now_ms().
  void start(Link* link, bool wanted, int64_t now);

  bool running() const { return running_.load(); }
  // 0 no outcome yet, 1 the last run opened its capture, -1 it failed to.
  int outcome() const { return outcome_.load(); }
  uint32_t runs_started() const { return runs_started_; }
  int64_t next_start() const { return next_start_; }

 private:
  void run(Link* link);
  void send_payloads(Link* link, std::vector<std::vector<uint8_t>>* payloads);
  void send_encoded(Link* link);

  AudioCapture capture_;
  const int mode_;
  const int voice_;
  AudioEncoder encoder_;
  std::atomic<bool> use_opus_{false};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> outcome_{0};
  int64_t next_start_ = 0;
  uint32_t back_off_ = kSenderFirstBackOffMs;
  uint32_t runs_started_ = 0;
  // The sender thread's own state.
  int64_t last_send_ = 0;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<int16_t> mixed_;
};

}  // namespace kelvaron

// Sound capture with WASAPI in shared mode, handed out as interleaved int16,
// at most two channels, at the stream's own rate. Two modes: desktop sound
// (what the computer plays, without this program's own output) and the
// microphone.
//
// One thread uses an instance at a time (the audio sender's thread, or the
// caller of a microphone check with its own instance); that thread has COM
// initialised. The activation completion arrives on a system thread and
// touches only its own reference-counted object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvaron {

constexpr int kCaptureDesktop = 0;
constexpr int kCaptureMicrophone = 1;

constexpr uint32_t kCaptureWaitMs = 8;              // an event-driven read waits at most this long
constexpr uint32_t kCaptureMaxBlockDivisor = 25;    // at most rate / 25 frames (40 ms) per read
constexpr uint32_t kLoopbackActivateWaitMs = 4000;

class AudioCapture {
 public:
  AudioCapture();
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Stops a running stream, then opens `mode` (kCaptureMicrophone, anything
  // else is desktop sound).
  bool open(int mode);
  // True when at least one frame was delivered. `error` is set when the stream
  // or the device failed, and stays clear when there was merely nothing yet.
  bool read(std::vector<int16_t>* samples, uint32_t* rate, uint32_t* channels, bool* error);
  // Stops the stream and releases it; the capture event survives.
  void stop();
  // Frees everything, the event too.
  void release();

  bool started() const;
  bool event_driven() const;

 private:
  struct Impl;
  bool init_client(uint32_t flags, int64_t buffer_100ns, const char* label, int category, bool raw);
  bool open_desktop();
  bool open_microphone();
  void release_client();

  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvaron

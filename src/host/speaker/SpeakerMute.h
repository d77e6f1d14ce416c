// Muting the host's default playback device while a controller asks for it,
// and unmuting it afterwards, also at the next start when the program ended
// while the device was muted (the marker `speaker_muted` in the data folder
// names the device while the mute is in force).
//
// Used on the UI thread (through HostAccessories).
#pragma once

#include <string>

#include "host/speaker/EndpointVolume.h"

namespace kelvaron {

constexpr wchar_t kSpeakerMarkerName[] = L"speaker_muted";
// At most this many bytes of the marker are read.
constexpr size_t kMaxSpeakerMarkerBytes = 1022;

struct SpeakerSystem {
  OpenEndpoint open = open_endpoint_volume;
  std::wstring marker_path;  // empty: <data_dir>\speaker_muted
};

// KELVARON_NO_SPEAKER_MUTE is "1" (read once per process).
bool speaker_mute_disabled();

// Unmutes the device named in the marker and deletes the marker.
void undo_speaker_mute(const SpeakerSystem& system = {});

class SpeakerMute {
 public:
  explicit SpeakerMute(SpeakerSystem system = {}) : system_(std::move(system)) {}
  ~SpeakerMute() { restore(); }
  SpeakerMute(const SpeakerMute&) = delete;
  SpeakerMute& operator=(const SpeakerMute&) = delete;

  // True when the mute is in force (also when the device was muted already,
  // or muting is switched off).
  bool mute();
  void restore();

  bool requested() const { return requested_; }
  bool muted_by_us() const { return muted_by_us_; }

 private:
  SpeakerSystem system_;
  bool requested_ = false;
  bool muted_by_us_ = false;
  std::wstring device_id_;
};

}  // namespace kelvaron

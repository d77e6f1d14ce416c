/*
 * Mutes the default playback device on request and undoes only a mute it made itself. mute()
 * records the device id in a marker file before it touches the device. restore() goes through
 * undo_speaker_mute, which works from that file alone and so can also run without a SpeakerMute
 * object.
 */
#include "host/speaker/SpeakerMute.h"

#include <windows.h>

#include <mutex>

#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

std::wstring marker_path(const SpeakerSystem& system) {
  return system.marker_path.empty() ? data_dir() + L"\\" + kSpeakerMarkerName : system.marker_path;
}

}  // namespace

bool speaker_mute_disabled() {
  static std::once_flag once;
  static bool disabled = false;
  std::call_once(once, [] { disabled = get_env("KELVARON_NO_SPEAKER_MUTE") == "1"; });
  return disabled;
}

void undo_speaker_mute(const SpeakerSystem& system) {
  const std::wstring path = marker_path(system);
  std::string bytes;
  if (read_file(path, &bytes) != kReadOk) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileW(path.c_str());
    return;
  }
  // A damaged marker still names as much of the device as it can: the first
  // whole units within the limit. An id that names no device unmutes nothing.
  if (bytes.size() > kMaxSpeakerMarkerBytes) bytes.resize(kMaxSpeakerMarkerBytes);
  // Clearing the lowest bit drops a trailing odd byte: 7 bytes become 6, which is three UTF-16
  // units.
  bytes.resize(bytes.size() & ~size_t{1});
  std::wstring id(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < id.size(); ++i) {
    // Low byte first, as mute() writes it: 0x41 0x00 gives L'A'. The casts to uint8_t keep bytes
    // from 0x80 up from being sign-extended into the other half.
    id[i] = static_cast<wchar_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  if (id.empty()) {
    DeleteFileW(path.c_str());
    return;
  }
  bool unmuted = false;
  if (auto endpoint = system.open(id)) unmuted = endpoint->set_mute(false);
  DeleteFileW(path.c_str());
  LOG_INFO("speaker unmuted%s", unmuted ? "" : " (the device is gone, nothing to undo)");
}

bool SpeakerMute::mute() {
  if (requested_) return true;
  if (speaker_mute_disabled()) {
    requested_ = true;
    LOG_INFO("speaker mute requested (KELVARON_NO_SPEAKER_MUTE: not muting)");
    return true;
  }
  auto endpoint = system_.open(std::wstring());
  if (!endpoint || endpoint->id().empty()) {
    LOG_WARN("speaker not muted: no playback device");
    return false;
  }
  bool muted = false;
  // A state that cannot be read counts as not muted, so the mute is still attempted.
  if (!endpoint->get_mute(&muted)) muted = false;
  if (muted) {
    // muted_by_us_ stays false here, so restore() leaves the device muted as it was found.
    requested_ = true;
    LOG_INFO("speaker was already muted, leaving it alone");
    return true;
  }
  const std::wstring id = endpoint->id();
  std::string bytes;
  bytes.reserve(id.size() * 2);
  for (wchar_t c : id) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  const std::wstring path = marker_path(system_);
  // The marker goes first. If the process dies between the two steps, the next undo makes a
  // needless unmute; in the other order the device could stay muted with no record of it.
  if (!atomic_replace(path, bytes)) {
    LOG_WARN("speaker not muted: cannot write the restore marker (%lu)", GetLastError());
    return false;
  }
  if (!endpoint->set_mute(true)) {
    DeleteFileW(path.c_str());
    LOG_WARN("speaker not muted: the system refused");
    return false;
  }
  requested_ = true;
  muted_by_us_ = true;
  device_id_ = id;
  LOG_INFO("speaker muted while being controlled");
  return true;
}

void SpeakerMute::restore() {
  if (!requested_) return;
  // Cleared before anything else, so a second restore(), such as the one from the destructor, does
  // nothing.
  requested_ = false;
  if (speaker_mute_disabled()) {
    LOG_INFO("speaker restore requested (KELVARON_NO_SPEAKER_MUTE: nothing to undo)");
    return;
  }
  if (!muted_by_us_) return;
  muted_by_us_ = false;
  device_id_.clear();
  undo_speaker_mute(system_);
}

}  // namespace kelvaron

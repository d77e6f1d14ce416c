/*
 * Splits a stream of encoded frames into numbered .mkv files. start prepares only the folder and
 * counters; a file first appears when write_frame gets a key frame and start_part opens the
 * writer. write_frame also closes the open part when codec or size changes, and its return value
 * asks the feeder for key frames. close_part moves a finished part's numbers into the closed_
 * totals, to which status adds those of the open writer.
 */
#include "engine/record/StreamRecorder.h"

#include <shlobj.h>
#include <windows.h>

#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

const char* codec_name(uint32_t codec) {
  switch (codec) {
    case 1:
      return "H264";
    case 2:
      return "H265";
    case 3:
      return "VP9";
    default:
      return "RAW";
  }
}

bool file_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

bool StreamRecorder::start(const std::wstring& folder, const std::wstring& base_name, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (recording_) return true;
  const int rc = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_EXISTS && rc != ERROR_ALREADY_EXISTS) {
    if (error) *error = "无法创建录像文件夹：" + wide_to_utf8(folder);
    return false;
  }
  folder_ = folder;
  base_ = base_name;
  part_path_.clear();
  part_width_ = part_height_ = part_codec_ = 0;
  // Zero means no key frame was seen or asked for yet, so a first frame that is not a key frame
  // asks at once.
  last_key_ = 0;
  closed_bytes_ = 0;
  closed_duration_ = 0;
  closed_frames_ = 0;
  parts_ = 0;
  start_failure_logged_ = false;
  recording_ = true;
  LOG_INFO("recording: started");
  return true;
}

// Called with mutex_ held. The totals are taken before finish, so they count even when closing
// fails; the last timestamp serves as the part's length because write_frame passes times relative
// to the part's start.
void StreamRecorder::close_part() {
  if (!writer_.is_open()) return;
  closed_bytes_ += writer_.bytes_written();
  closed_duration_ += writer_.last_timestamp();
  closed_frames_ += writer_.frames_written();
  if (!writer_.finish()) LOG_WARN("recording: closing the part failed");
}

void StreamRecorder::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recording_) return;
  close_part();
  recording_ = false;
  LOG_INFO("recording: stopped, %u part(s), %u frame(s), %llu bytes, %lld ms", parts_, closed_frames_,
           static_cast<unsigned long long>(closed_bytes_), static_cast<long long>(closed_duration_));
}

bool StreamRecorder::is_recording() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_;
}

// Numbering starts at the count of opened parts plus one: with none opened it tries base.mkv,
// base-2.mkv and so on to base-100.mkv. Names taken on disk are skipped, so the number in a name
// can run ahead of parts_.
std::wstring StreamRecorder::part_path(bool* found) {
  *found = false;
  for (int i = 0; i < kRecordPartCandidates; ++i) {
    const uint32_t n = parts_ + 1 + static_cast<uint32_t>(i);
    std::wstring path = folder_ + L"\\" + base_;
    if (n >= 2) path += L"-" + std::to_wstring(n);
    path += L".mkv";
    if (!file_exists(path)) {
      *found = true;
      return path;
    }
  }
  return {};
}

bool StreamRecorder::start_part(uint32_t codec, uint32_t width, uint32_t height, const uint8_t* bytes, size_t length,
                                int64_t time_ms) {
  bool found = false;
  const std::wstring path = part_path(&found);
  std::string error;
  // Every candidate name taken: the part is refused rather than written over
  // an earlier recording.
  if (!found) error = "every part name is taken";
  if (found && writer_.open(path, static_cast<FrameCodec>(codec), width, height, bytes, length, &error)) {
    start_failure_logged_ = false;
    // Counted only after a successful open, so a failed attempt leaves the numbering as it was.
    ++parts_;
    part_path_ = path;
    part_codec_ = codec;
    part_width_ = width;
    part_height_ = height;
    part_start_ = time_ms;
    LOG_INFO("recording: part %u, %ux%u %s", parts_, width, height, codec_name(codec));
    return true;
  }
  if (!start_failure_logged_) LOG_WARN("recording: cannot start a part (%s)", error.c_str());
  start_failure_logged_ = true;
  return false;
}

bool StreamRecorder::write_frame(uint32_t codec, uint32_t width, uint32_t height, const uint8_t* bytes, size_t length,
                                 bool key, int64_t time_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recording_ || !bytes || length == 0) return false;
  // The old part is closed even when this frame is not a key frame; frames are then dropped until
  // a key frame opens the next part.
  if (writer_.is_open() && (codec != part_codec_ || width != part_width_ || height != part_height_)) {
    LOG_INFO("recording: the picture changed to %ux%u %s, starting a new part", width, height, codec_name(codec));
    close_part();
  }
  if (writer_.is_open()) {
    if (!writer_.write_frame(bytes, length, key, time_ms - part_start_)) {
      LOG_WARN("recording: writing failed (disk full?), recording stopped");
      close_part();
      recording_ = false;
      return false;
    }
    if (key) last_key_ = time_ms;
    // With the last key frame at 10000 ms, a frame at 15000 returns true and moves last_key_ to
    // 15000; if no key frame follows, the next request comes at 20000 rather than on each frame.
    if (time_ms - last_key_ >= kRecordKeyIntervalMs) {
      last_key_ = time_ms;
      return true;
    }
    return false;
  }
  if (key && start_part(codec, width, height, bytes, length, time_ms)) {
    last_key_ = time_ms;
    return false;
  }
  // No part is open here, so the frame is dropped. After a request at 10000 ms, a frame at 10300
  // does not ask and one at 10500 asks again.
  if (last_key_ != 0 && time_ms - last_key_ < kRecordKeyRetryMs) return false;
  last_key_ = time_ms;
  return true;
}

RecordingStatus StreamRecorder::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordingStatus s;
  s.recording = recording_;
  s.path = part_path_;
  s.bytes = closed_bytes_;
  s.duration_ms = closed_duration_;
  s.frames = closed_frames_;
  s.parts = parts_;
  if (writer_.is_open()) {
    s.bytes += writer_.bytes_written();
    s.duration_ms += writer_.last_timestamp();
    s.frames += writer_.frames_written();
  }
  return s;
}

std::wstring recording_file_name_at(const std::wstring& peer_name, const SYSTEMTIME& t) {
  std::wstring name = peer_name.substr(0, kRecordNameChars);
  // Never keep half of a surrogate pair.
  if (!name.empty() && name.size() == kRecordNameChars && name.back() >= 0xD800 && name.back() <= 0xDBFF)
    name.pop_back();
  // Replacing comes before trimming: "Lab: 1. " first becomes "Lab_ 1. " and then "Lab_ 1".
  for (wchar_t& c : name)
    if (c < 32 || wcschr(L"\\/:*?\"<>|", c)) c = L'_';
  while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) name.pop_back();
  if (name.empty()) name = L"Kelvaron";
  wchar_t suffix[32];
  swprintf(suffix, 32, L"_%04u%02u%02u_%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return name + suffix;
}

std::wstring recording_file_name(const std::wstring& peer_name) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return recording_file_name_at(peer_name, now);
}

std::wstring default_recording_folder() {
  std::wstring folder = user_known_folder(FOLDERID_Videos);
  if (folder.empty()) folder = user_known_folder(FOLDERID_Documents);
  if (folder.empty()) return {};
  return folder + L"\\Kelvaron";
}

}  // namespace kelvaron

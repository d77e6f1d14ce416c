// Records a session's encoded video into Matroska parts without decoding:
// one part per stretch of constant codec and picture size, a new part at the
// first key frame after a change. Fed by the host's encoder output or by the
// controller's received Video messages; it tells its feeder when it wants a
// key frame.
//
// Threads: write_frame from the encoder or engine thread, start, stop and
// status from the UI thread; every public call holds `mutex_` throughout,
// the file writes included.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "media/record/MatroskaWriter.h"

namespace kelvaron {

constexpr int64_t kRecordKeyIntervalMs = 5000;  // ask for a key frame this long after the last
constexpr int64_t kRecordKeyRetryMs = 500;      // while waiting for a part's first key frame
constexpr int kRecordPartCandidates = 100;
constexpr size_t kRecordNameChars = 40;

struct RecordingStatus {
  bool recording = false;
  std::wstring path;
  uint64_t bytes = 0;
  int64_t duration_ms = 0;
  uint32_t frames = 0;
  uint32_t parts = 0;
};

class StreamRecorder {
 public:
  // Creates the folder; false with "无法创建录像文件夹：<folder>" in `error` when it cannot.
  bool start(const std::wstring& folder, const std::wstring& base_name, std::string* error = nullptr);
  void stop();
  bool is_recording();
  // True when the feeder should send a key frame. Time: the feeder's now_ms.
  bool write_frame(uint32_t codec, uint32_t width, uint32_t height, const uint8_t* bytes, size_t length, bool key,
                   int64_t time_ms);
  RecordingStatus status();

 private:
  bool start_part(uint32_t codec, uint32_t width, uint32_t height, const uint8_t* bytes, size_t length,
                  int64_t time_ms);
  std::wstring part_path(bool* found);
  void close_part();

  std::mutex mutex_;
  MatroskaWriter writer_;
  bool recording_ = false;
  std::wstring folder_;
  std::wstring base_;
  std::wstring part_path_;
  int64_t part_start_ = 0;
  uint32_t part_codec_ = 0;
  uint32_t part_width_ = 0;
  uint32_t part_height_ = 0;
  int64_t last_key_ = 0;
  uint64_t closed_bytes_ = 0;
  int64_t closed_duration_ = 0;
  uint32_t closed_frames_ = 0;
  uint32_t parts_ = 0;
  bool start_failure_logged_ = false;
};

// The base name of a recording: the peer's name cut to 40 characters (never
// inside a surrogate pair), characters a file name cannot hold replaced by
// "_", trailing spaces and dots removed ("Kelvaron" when nothing is left),
// then "_YYYYMMDD_HHMMSS" of the local time.
std::wstring recording_file_name(const std::wstring& peer_name);
// The same with a given local time (for tests).
std::wstring recording_file_name_at(const std::wstring& peer_name, const SYSTEMTIME& local);
// The user's Videos folder (else Documents) with "\Kelvaron"; empty without either.
std::wstring default_recording_folder();

}  // namespace kelvaron

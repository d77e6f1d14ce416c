// One recording part as a Matroska file with one video track holding the
// H.264, HEVC or VP9 frames as the encoder made them. Written front to back,
// with sizes, the seek index and the duration patched in at the end, so a
// file cut short by a crash still plays up to its last complete frame.
//
// Threads: not thread-safe; its owner (the stream recorder) serialises calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "media/encode/EncoderBackend.h"

namespace kelvaron {

constexpr int64_t kMkvClusterSpanMs = 30000;
constexpr uint32_t kMkvSeekSpace = 128;
constexpr uint64_t kMkvMaxParameterSet = 65535;

struct CuePoint {
  int64_t timestamp = 0;  // ms
  int64_t cluster_position = 0;  // relative to the segment data
};

// EBML element writers, appending to a buffer.
void put_ebml_id(std::vector<uint8_t>* out, uint32_t id);
void put_ebml_size(std::vector<uint8_t>* out, uint64_t size);
void put_ebml_uint(std::vector<uint8_t>* out, uint32_t id, uint64_t value);
void put_ebml_string(std::vector<uint8_t>* out, uint32_t id, const void* bytes, size_t size);
void put_ebml_master(std::vector<uint8_t>* out, uint32_t id, const std::vector<uint8_t>& children);

// Decoder configuration records of the first key frame; false when its
// parameter sets are missing or unusable.
bool avc_codec_private(const uint8_t* frame, size_t size, std::vector<uint8_t>* out);
bool hevc_codec_private(const uint8_t* frame, size_t size, std::vector<uint8_t>* out);

class MatroskaWriter {
 public:
  MatroskaWriter() = default;
  ~MatroskaWriter() { finish(); }
  MatroskaWriter(const MatroskaWriter&) = delete;
  MatroskaWriter& operator=(const MatroskaWriter&) = delete;

  // Finishes any open part, then writes the header and the first frame (as a
  // key frame at 0). On failure `error` is one of the English texts
  // "this codec cannot be recorded", "the first key frame carries no
  // parameter sets", "cannot create the file", "cannot write the file",
  // "cannot write the first frame".
  bool open(const std::wstring& path, FrameCodec codec, uint32_t width, uint32_t height, const uint8_t* first,
            size_t length, std::string* error);
  // Timestamp in ms from the part's start; one lower than the last is raised to it.
  bool write_frame(const uint8_t* bytes, size_t length, bool key, int64_t timestamp);
  // Closes the part; true also when none is open.
  bool finish();
  // Hands what the C stream holds to the system, so that everything written
  // so far survives the process being killed.
  bool flush() { return file_ && fflush(file_) == 0; }

  bool is_open() const { return file_ != nullptr; }
  uint64_t bytes_written() const { return bytes_written_; }
  uint32_t frames_written() const { return frames_written_; }
  int64_t last_timestamp() const { return last_timestamp_; }

 private:
  bool write(const void* data, size_t size);
  bool patch_size(int64_t offset, uint64_t size);
  bool close_cluster();
  void close_file();

  FILE* file_ = nullptr;
  FrameCodec codec_ = FrameCodec::Vp9;
  int64_t segment_data_ = 0;
  int64_t seek_space_ = 0;
  int64_t info_position_ = 0;
  int64_t tracks_position_ = 0;
  int64_t duration_offset_ = 0;
  int64_t cluster_size_offset_ = 0;
  int64_t cluster_data_ = 0;
  int64_t cluster_timecode_ = 0;
  std::vector<CuePoint> cues_;
  uint64_t bytes_written_ = 0;
  uint32_t frames_written_ = 0;
  int64_t last_timestamp_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace kelvaron

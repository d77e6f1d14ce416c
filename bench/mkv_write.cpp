// Writing recordings: MB/s and frames/s of 1080p-sized H.264 and VP9 frames
// through MatroskaWriter, against plain fwrite of the same frames into a file
// in the same run. The H.264 frames are Annex B (three NAL units each, start
// codes rewritten to lengths on the way); the VP9 frames are stored as given.
// Both sides write a fresh file each round, rounds alternate which side goes
// first, a first round of each warms the file system and is not counted, and
// the figures are medians.
//
//   bench_mkv_write.exe [frames, default 600] [rounds, default 5]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/record/MatroskaWriter.h"

using namespace kelvaron;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Frame sizes of a 1080p screen stream at about 8 Mbit/s and 60 fps: a key
// frame of 120 kB every 120 frames, 14 kB otherwise.
std::vector<std::vector<uint8_t>> make_frames(int count, bool annexb) {
  std::vector<std::vector<uint8_t>> frames;
  uint32_t seed = 1;
  for (int i = 0; i < count; ++i) {
    const size_t size = i % 120 == 0 ? 120000 : 14000;
    std::vector<uint8_t> f(size);
    for (auto& b : f) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24 | 1);
    if (annexb) {
      // SPS, PPS, slice on a key frame; a delimiter and a slice otherwise.
      const uint8_t key_head[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80,
                                  0, 0, 0, 1, 0x65};
      const uint8_t inter_head[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41};
      if (i % 120 == 0)
        std::copy(std::begin(key_head), std::end(key_head), f.begin());
      else
        std::copy(std::begin(inter_head), std::end(inter_head), f.begin());
    } else {
      f[0] = i % 120 == 0 ? 0x82 : 0x86;
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds to write the frames with fwrite, one call a frame, into a fresh file.
double write_plain(const std::wstring& path, const std::vector<std::vector<uint8_t>>& frames) {
  DeleteFileW(path.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) return -1;
  for (const auto& frame : frames) fwrite(frame.data(), 1, frame.size(), f);
  fclose(f);
  return seconds_since(t0);
}

// Seconds to write the same frames as a recording into a fresh file.
double write_mkv(const std::wstring& path, const std::vector<std::vector<uint8_t>>& frames, bool h264) {
  DeleteFileW(path.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  MatroskaWriter writer;
  std::string error;
  if (!writer.open(path, h264 ? FrameCodec::H264 : FrameCodec::Vp9, 1920, 1080, frames[0].data(), frames[0].size(),
                   &error)) {
    printf("mkv_write: open failed: %s\n", error.c_str());
    return -1;
  }
  for (size_t i = 1; i < frames.size(); ++i)
    if (!writer.write_frame(frames[i].data(), frames[i].size(), i % 120 == 0, static_cast<int64_t>(i) * 16))
      return -1;
  if (!writer.finish()) return -1;
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(120, atoi(argv[1])) : 600;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring mkv = std::wstring(temp) + L"kelvaron_bench.mkv";
  const std::wstring raw = std::wstring(temp) + L"kelvaron_bench.raw";
  for (const bool h264 : {true, false}) {
    const auto frames = make_frames(count, h264);
    uint64_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    if (write_plain(raw, frames) < 0 || write_mkv(mkv, frames, h264) < 0) return 1;  // warm-up
    std::vector<double> plain, ours;
    for (int r = 0; r < rounds; ++r) {
      const bool plain_first = r % 2 == 0;
      if (plain_first) plain.push_back(write_plain(raw, frames));
      ours.push_back(write_mkv(mkv, frames, h264));
      if (!plain_first) plain.push_back(write_plain(raw, frames));
      if (plain.back() < 0 || ours.back() < 0) return 1;
    }
    const double p = median(plain), o = median(ours);
    const double mb = bytes / 1e6;
    printf("mkv_write %s 1080p: %.0f MB/s, %.0f frames/s through MatroskaWriter; plain fwrite %.0f MB/s; ours/plain %.2f"
           " (medians of %d rounds)\n",
           h264 ? "H.264" : "VP9", mb / o, count / o, mb / p, p / o, rounds);
  }
  DeleteFileW(mkv.c_str());
  DeleteFileW(raw.c_str());
  return 0;
}

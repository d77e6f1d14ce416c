// VP9 encoding speed of the host's encoder on a screen-like sequence at
// 1920x1080 (8000 kbit/s) and 1280x720 (6000 kbit/s), 60 fps: frames/s
// through VpxBackend (BGRA in, with the BGRA->I420 step) and through the same
// encoder fed ready I420 planes (without it), timed around the encoding
// calls only. With KELVARON_BENCH_DIR set (scripts/bench.sh does) it writes
// the I420 frames as Y4M plus the vpxenc arguments matching the backend's
// settings, so that bench/native/vp9_encode.after.sh compares it with Debian's
// native vpxenc on the same frames: rounds of this program's --round form
// interleaved with vpxenc, each side timed by its own encoding time.
//
//   bench_vp9_encode.exe [frames, default 90]
//   bench_vp9_encode.exe --round 1080p|720p [frames]   one size, printed as
//                                                      "round <tag> <fps BGRA> <fps I420>"
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "ScreenSequence.h"
#include "core/base/Text.h"
#include "media/encode/VpxBackend.h"
#include "media/encode/VpxCodec.h"

using namespace kelvaron;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<uint8_t> to_i420(const std::vector<uint8_t>& bgra, int w, int h) {
  std::vector<uint8_t> planes(static_cast<size_t>(w) * h * 3 / 2);
  uint8_t* y = planes.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w) * h / 4;
  libyuv::ARGBToI420(bgra.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
  return planes;
}

bool write_y4m(const std::wstring& path, int w, int h, const std::vector<std::vector<uint8_t>>& frames) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) return false;
  fprintf(f, "YUV4MPEG2 W%d H%d F60:1 Ip A1:1 C420jpeg\n", w, h);
  for (const auto& frame : frames) {
    fputs("FRAME\n", f);
    fwrite(frame.data(), 1, frame.size(), f);
  }
  return fclose(f) == 0;
}

struct Result {
  double with_convert = 0;
  double without_convert = 0;
  size_t bytes = 0;
};

Result run(int w, int h, uint32_t bitrate, int frames, std::vector<std::vector<uint8_t>>* i420_out) {
  std::vector<std::vector<uint8_t>> bgra;
  for (int i = 0; i < frames; ++i) bgra.push_back(bench::screen_frame(w, h, i));
  std::vector<std::vector<uint8_t>> i420;
  for (const auto& f : bgra) i420.push_back(to_i420(f, w, h));

  EncoderConfig config;
  config.width = w;
  config.height = h;
  config.bitrate = bitrate;
  config.fps = 60;
  config.flags = kCapVp9;
  Result r;
  {
    VpxBackend backend;
    if (!backend.open(config)) return r;
    std::vector<uint8_t> out;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : bgra) {
      if (backend.encode(f.data(), w * 4, &out, nullptr) != kEncodeDone) return r;
      r.bytes += out.size();
    }
    r.with_convert = frames / seconds_since(t0);
  }
  {
    // The same encoder set-up, handed I420 planes directly.
    std::unique_ptr<VpxCodec> codec = make_vpx_codec();
    if (!codec->open_encoder(w, h, bitrate, 60, false, false)) return r;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      vpx_image_t image;
      vpx_img_wrap(&image, VPX_IMG_FMT_I420, w, h, 1, i420[i].data());
      if (vpx_codec_encode(&codec->encoder, &image, i, 1, i == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) !=
          VPX_CODEC_OK)
        return r;
      vpx_codec_iter_t iter = nullptr;
      while (vpx_codec_get_cx_data(&codec->encoder, &iter)) {
      }
    }
    r.without_convert = frames / seconds_since(t0);
  }
  if (i420_out) *i420_out = std::move(i420);
  return r;
}

struct Size {
  int w, h;
  uint32_t bitrate;
  const char* tag;
};
constexpr Size kSizes[] = {{1920, 1080, 8000000, "1080p"}, {1280, 720, 6000000, "720p"}};

}  // namespace

int main(int argc, char** argv) {
  const bool round = argc > 2 && std::string(argv[1]) == "--round";
  const char* frames_arg = round ? (argc > 3 ? argv[3] : nullptr) : (argc > 1 ? argv[1] : nullptr);
  const int frames = frames_arg ? std::max(10, atoi(frames_arg)) : 90;
  if (round) {
    for (const Size& s : kSizes) {
      if (std::string(argv[2]) != s.tag) continue;
      const Result r = run(s.w, s.h, s.bitrate, frames, nullptr);
      if (r.with_convert == 0 || r.without_convert == 0) {
        printf("vp9_encode %s: encoder failed\n", s.tag);
        return 1;
      }
      printf("round %s %.3f %.3f\n", s.tag, r.with_convert, r.without_convert);
      return 0;
    }
    printf("vp9_encode: no size %s\n", argv[2]);
    return 2;
  }
  const std::string dir = get_env("KELVARON_BENCH_DIR");
  std::wstring wdir;
  if (!dir.empty()) {
    wdir = L"Z:" + utf8_to_wide(dir);
    for (auto& c : wdir)
      if (c == L'/') c = L'\\';
  }
  std::string native_lines;
  for (const Size& s : kSizes) {
    std::vector<std::vector<uint8_t>> i420;
    const Result r = run(s.w, s.h, s.bitrate, frames, wdir.empty() ? nullptr : &i420);
    if (r.with_convert == 0 || r.without_convert == 0) {
      printf("vp9_encode %s: encoder failed\n", s.tag);
      return 1;
    }
    printf("vp9_encode %s @ %u kbit/s: %.1f frames/s with BGRA->I420, %.1f frames/s from I420 (%.1f kB/frame)\n",
           s.tag, s.bitrate / 1000, r.with_convert, r.without_convert, r.bytes / 1000.0 / frames);
    if (wdir.empty()) continue;
    const std::wstring y4m = wdir + L"\\" + utf8_to_wide(s.tag) + L".y4m";
    if (!write_y4m(y4m, s.w, s.h, i420)) {
      printf("vp9_encode: cannot write %s.y4m\n", s.tag);
      return 1;
    }
    // The settings open_encoder makes, in vpxenc's words.
    const uint32_t kbps = s.bitrate / 1000;
    const uint32_t max_q = vp9_max_quantizer(false, s.bitrate, s.w, s.h, 60, false);
    char line[1024];
    snprintf(line, sizeof line,
             "%s %d --codec=vp9 --profile=0 --rt --cpu-used=6 --threads=8 --row-mt=1 --tile-columns=2 "
             "--tune-content=screen --aq-mode=0 --passes=1 --lag-in-frames=0 --error-resilient=1 --end-usage=vbr "
             "--target-bitrate=%u --min-q=4 --max-q=%u --undershoot-pct=90 --overshoot-pct=100 --buf-sz=500 "
             "--buf-initial-sz=250 --buf-optimal-sz=400 --drop-frame=0 --kf-min-dist=0 --kf-max-dist=480 "
             "--timebase=1/60 --fps=60/1\n",
             s.tag, frames, kbps, max_q);
    native_lines += line;
  }
  if (!wdir.empty()) {
    FILE* f = _wfopen((wdir + L"\\vp9_encode.runs").c_str(), L"wb");
    if (!f) return 1;
    fputs(native_lines.c_str(), f);
    fclose(f);
  }
  return 0;
}

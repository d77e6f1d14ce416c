// VP9 decoding speed on the controller at 1920x1080: frames/s through
// VpxCodec::decode (libvpx, then I420 -> BGRA with libyuv) and through the
// bare libvpx decoder doing the same work (the same thread count, each frame
// converted to BGRA the same way) on the same frames, timed around the
// decoding calls only. With KELVARON_BENCH_DIR set (scripts/bench.sh does) it
// writes the frames as IVF, so that bench/native/vp9_decode.after.sh compares
// it with a native build of that same work (bench/native/vp9_decode.cpp:
// Debian's libvpx and libyuv, the same threads, on the same cores): rounds of
// this program's --round form (which decodes that file) interleaved with the
// native one, each side timed by its own decoding time.
//
//   bench_vp9_decode.exe [frames, default 120]
//   bench_vp9_decode.exe --round   the IVF file of KELVARON_BENCH_DIR, printed
//                                  as "round <fps VpxCodec::decode> <fps bare>"
#include <windows.h>

#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ScreenSequence.h"
#include "core/base/Text.h"
#include "media/encode/VpxCodec.h"

using namespace kelvaron;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void put32(FILE* f, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  fwrite(b, 1, 4, f);
}

bool write_ivf(const std::wstring& path, int w, int h, const std::vector<std::vector<uint8_t>>& frames) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) return false;
  fwrite("DKIF", 1, 4, f);
  const uint8_t version_header[4] = {0, 0, 32, 0};
  fwrite(version_header, 1, 4, f);
  fwrite("VP90", 1, 4, f);
  const uint8_t size[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
                           static_cast<uint8_t>(h >> 8)};
  fwrite(size, 1, 4, f);
  put32(f, 60);
  put32(f, 1);
  put32(f, static_cast<uint32_t>(frames.size()));
  put32(f, 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    put32(f, static_cast<uint32_t>(frames[i].size()));
    put32(f, static_cast<uint32_t>(i));
    put32(f, 0);
    fwrite(frames[i].data(), 1, frames[i].size(), f);
  }
  return fclose(f) == 0;
}

bool read_ivf(const std::wstring& path, std::vector<std::vector<uint8_t>>* frames) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  uint8_t header[32];
  bool ok = fread(header, 1, sizeof header, f) == sizeof header && memcmp(header, "DKIF", 4) == 0;
  while (ok) {
    uint8_t frame_header[12];
    if (fread(frame_header, 1, sizeof frame_header, f) != sizeof frame_header) break;
    const uint32_t size = static_cast<uint32_t>(frame_header[0]) | (static_cast<uint32_t>(frame_header[1]) << 8) |
                          (static_cast<uint32_t>(frame_header[2]) << 16) |
                          (static_cast<uint32_t>(frame_header[3]) << 24);
    std::vector<uint8_t> frame(size);
    ok = size > 0 && fread(frame.data(), 1, size, f) == size;
    if (ok) frames->push_back(std::move(frame));
  }
  fclose(f);
  return ok && !frames->empty();
}

std::wstring bench_dir() {
  const std::string dir = get_env("KELVARON_BENCH_DIR");
  if (dir.empty()) return std::wstring();
  std::wstring wdir = L"Z:" + utf8_to_wide(dir);
  for (auto& c : wdir)
    if (c == L'/') c = L'\\';
  return wdir;
}

// Frames/s through VpxCodec::decode and through the bare decoder with the
// same threads and the same conversion; false when a frame does not decode.
bool time_decoding(const std::vector<std::vector<uint8_t>>& frames, int w, int h, double* ours, double* bare) {
  const double count = static_cast<double>(frames.size());
  {
    VpxCodec codec;
    std::vector<uint8_t> bgra;
    uint32_t stride = 0, dw = 0, dh = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : frames)
      if (!codec.decode(f.data(), f.size(), &bgra, &stride, &dw, &dh)) return false;
    *ours = count / seconds_since(t0);
  }
  vpx_codec_ctx_t ctx{};
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = vp9_decode_threads(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  if (vpx_codec_dec_init(&ctx, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK) return false;
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * 4 * static_cast<size_t>(h));
  bool converted = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : frames) {
    vpx_codec_decode(&ctx, f.data(), static_cast<unsigned>(f.size()), nullptr, 0);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter)) {
      converted = converted && img->fmt == VPX_IMG_FMT_I420 && static_cast<int>(img->d_w) == w &&
                  static_cast<int>(img->d_h) == h &&
                  libyuv::I420ToARGB(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                                     img->stride[2], bgra.data(), w * 4, w, h) == 0;
    }
  }
  *bare = count / seconds_since(t0);
  vpx_codec_destroy(&ctx);
  return converted;
}

}  // namespace

int main(int argc, char** argv) {
  const std::wstring wdir = bench_dir();
  double ours = 0, bare = 0;
  if (argc > 1 && std::string(argv[1]) == "--round") {
    std::vector<std::vector<uint8_t>> frames;
    if (wdir.empty() || !read_ivf(wdir + L"\\1080p.ivf", &frames)) {
      printf("vp9_decode: no IVF file to decode\n");
      return 1;
    }
    if (!time_decoding(frames, 1920, 1080, &ours, &bare)) {
      printf("vp9_decode: decode failed\n");
      return 1;
    }
    printf("round %.3f %.3f\n", ours, bare);
    return 0;
  }
  const int count = argc > 1 ? std::max(10, atoi(argv[1])) : 120;
  const int w = 1920, h = 1080;
  std::vector<std::vector<uint8_t>> frames;
  {
    VpxCodec encoder;
    if (!encoder.open_encoder(w, h, 8000000, 60, false, false)) {
      printf("vp9_decode: encoder failed\n");
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      const std::vector<uint8_t> picture = bench::screen_frame(w, h, i);
      std::vector<uint8_t> out;
      if (!encoder.encode(picture.data(), w * 4, &out, nullptr)) {
        printf("vp9_decode: encoding frame %d failed\n", i);
        return 1;
      }
      frames.push_back(std::move(out));
    }
  }
  if (!time_decoding(frames, w, h, &ours, &bare)) {
    printf("vp9_decode: decode failed\n");
    return 1;
  }
  const unsigned threads = vp9_decode_threads(w, h);
  printf("vp9_decode 1080p: %.1f frames/s through VpxCodec::decode, %.1f frames/s bare libvpx; both %u threads, "
         "I420->BGRA\n",
         ours, bare, threads);
  if (wdir.empty()) return 0;
  if (!write_ivf(wdir + L"\\1080p.ivf", w, h, frames)) {
    printf("vp9_decode: cannot write the IVF file\n");
    return 1;
  }
  FILE* runs = _wfopen((wdir + L"\\vp9_decode.runs").c_str(), L"w");
  if (!runs) return 1;
  fprintf(runs, "1080p %d %u\n", count, threads);
  fclose(runs);
  return 0;
}

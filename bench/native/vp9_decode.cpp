// The native half of bench_vp9_decode: the same work as VpxCodec::decode on
// Linux (Debian's libvpx and libyuv), so that the two sides differ only in
// where they run. Decodes an IVF file with the given decoder threads and
// converts each frame from I420 to BGRA with libyuv, timed around the
// decoding and converting calls only; prints the frames/s.
//
//   vp9_decode FILE THREADS
#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t le32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

bool read_ivf(const char* path, std::vector<std::vector<uint8_t>>* frames) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t header[32];
  bool ok = std::fread(header, 1, sizeof header, f) == sizeof header && std::memcmp(header, "DKIF", 4) == 0;
  while (ok) {
    uint8_t frame_header[12];
    if (std::fread(frame_header, 1, sizeof frame_header, f) != sizeof frame_header) break;
    std::vector<uint8_t> frame(le32(frame_header));
    ok = !frame.empty() && std::fread(frame.data(), 1, frame.size(), f) == frame.size();
    if (ok) frames->push_back(std::move(frame));
  }
  std::fclose(f);
  return ok && !frames->empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vp9_decode FILE THREADS\n");
    return 2;
  }
  std::vector<std::vector<uint8_t>> frames;
  if (!read_ivf(argv[1], &frames)) {
    std::fprintf(stderr, "vp9_decode: cannot read %s\n", argv[1]);
    return 1;
  }
  vpx_codec_ctx_t ctx{};
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = static_cast<unsigned>(std::atoi(argv[2]));
  if (vpx_codec_dec_init(&ctx, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK) return 1;
  std::vector<uint8_t> bgra;
  bool converted = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : frames) {
    vpx_codec_decode(&ctx, f.data(), static_cast<unsigned>(f.size()), nullptr, 0);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter)) {
      const int w = static_cast<int>(img->d_w), h = static_cast<int>(img->d_h);
      bgra.resize(static_cast<size_t>(w) * 4 * static_cast<size_t>(h));
      converted = converted && img->fmt == VPX_IMG_FMT_I420 &&
                  libyuv::I420ToARGB(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                                     img->stride[2], bgra.data(), w * 4, w, h) == 0;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  vpx_codec_destroy(&ctx);
  if (!converted) {
    std::fprintf(stderr, "vp9_decode: a frame did not convert\n");
    return 1;
  }
  std::printf("%.3f\n", static_cast<double>(frames.size()) / seconds);
  return 0;
}

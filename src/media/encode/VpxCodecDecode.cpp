// The controller's side of VpxCodec: VP9 frames to BGRA pictures.
#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>

#include <atomic>

#include "core/base/Log.h"
#include "core/base/PictureTrace.h"
#include "media/encode/VpxCodec.h"

namespace kelvaron {
namespace {
// Shared by the whole process, not one decoder: exchange() lets a single caller see false, so a
// stream of unsupported frames logs one warning instead of one per frame.
std::atomic<bool> format_warned{false};
}  // namespace

unsigned vp9_decode_threads(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return kVp9DecodeThreads;
  // Widened to 64 bits before multiplying so large sides cannot wrap. The area decides, not the
  // orientation: 1920 x 1080 and 1080 x 1920 both get 2 threads, while 1920 x 1088 gets 8.
  return uint64_t{width} * height <= 1920ull * 1080 ? kVp9DecodeThreadsUpTo1080p : kVp9DecodeThreads;
}

bool VpxCodec::decode(const uint8_t* bytes, uint64_t count, std::vector<uint8_t>* bgra, uint32_t* stride,
                      uint32_t* out_width, uint32_t* out_height) {
  // libvpx takes the length as unsigned int, so a larger count would be cut short by the casts
  // below.
  if (!bytes || count == 0 || count > 0xFFFFFFFFull || !bgra) return false;
  if (!decoder_ready) {
    vpx_codec_stream_info_t info{};
    info.sz = sizeof info;
    // The peek serves the thread count alone, so its failure is not an error: 0 x 0 selects the
    // larger count. The choice then holds until close(), even if later frames change size.
    if (vpx_codec_peek_stream_info(vpx_codec_vp9_dx(), bytes, static_cast<unsigned int>(count), &info) !=
        VPX_CODEC_OK)
      info.w = info.h = 0;
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = vp9_decode_threads(info.w, info.h);
    if (vpx_codec_dec_init(&decoder, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK) {
      const char* text = vpx_codec_error(&decoder);
      LOG_WARN("VP9 decoder %s", text ? text : "");
      return false;
    }
    decoder_ready = true;
  }
  if (vpx_codec_decode(&decoder, bytes, static_cast<unsigned int>(count), nullptr, 0) != VPX_CODEC_OK) return false;
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* img = vpx_codec_get_frame(&decoder, &iter);
  if (img) picture_note(PictureStage::Decoded);
  // Checked before the resize because the stream sets these sizes. The side limit alone would
  // admit 8192 x 8192; the pixel limit stops at 37,748,736, about 151 MB of BGRA.
  if (!img || img->d_w == 0 || img->d_h == 0 || img->d_w > kVp9DecodeMaxSide || img->d_h > kVp9DecodeMaxSide ||
      uint64_t{img->d_w} * img->d_h > kVp9DecodeMaxPixels)
    return false;
  const uint32_t w = img->d_w;
  const uint32_t h = img->d_h;
  bgra->resize(size_t{w} * 4 * h);
  int rc;
  if (img->fmt == VPX_IMG_FMT_I444) {
    // libyuv names ARGB by the little-endian word, which lies in memory as B, G, R, A.
    rc = libyuv::I444ToARGB(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                            img->stride[2], bgra->data(), static_cast<int>(w * 4), static_cast<int>(w),
                            static_cast<int>(h));
  } else if (img->fmt == VPX_IMG_FMT_I420) {
    rc = libyuv::I420ToARGB(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                            img->stride[2], bgra->data(), static_cast<int>(w * 4), static_cast<int>(w),
                            static_cast<int>(h));
  } else {
    if (!format_warned.exchange(true)) LOG_WARN("VP9 frame format %d unsupported", static_cast<int>(img->fmt));
    return false;
  }
  if (rc != 0) return false;
  picture_note(PictureStage::ViewConverted);
  if (stride) *stride = w * 4;
  if (out_width) *out_width = w;
  if (out_height) *out_height = h;
  return true;
}

}  // namespace kelvaron

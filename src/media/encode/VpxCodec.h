// The libvpx VP9 state object: the encoder the host's VP9 backend drives, and
// the decoder context the controller's VP9 decoding uses.
//
// Threads: one object is used by one thread at a time (the host's session
// worker for the encoder side).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "media/encode/EncoderBackend.h"

namespace kelvaron {

constexpr uint32_t kVp9MinBitrateKbps = 200;

struct VpxCodec {
  vpx_codec_ctx_t encoder{};
  vpx_codec_enc_cfg_t config{};  // as initialised, updated by each successful reconfigure
  vpx_codec_ctx_t decoder{};
  bool encoder_ready = false;
  bool decoder_ready = false;
  bool is_444 = false;
  bool capped = false;  // a bitrate cap was in force at open
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;
  uint64_t frame_counter = 0;  // presentation time of the next picture, in frames
  bool force_key = true;
  std::vector<uint8_t> planes;      // I420 or I444 planes of the current picture
  std::vector<uint8_t> active_map;  // one byte per 16x16 macroblock, 1 = changed
  bool map_in_use = false;

  VpxCodec() = default;
  ~VpxCodec() { close(); }
  VpxCodec(const VpxCodec&) = delete;
  VpxCodec& operator=(const VpxCodec&) = delete;

  // Destroys the contexts that are initialised; zeroes frame counter and size.
  void close();
  bool open_encoder(uint32_t width, uint32_t height, uint32_t bitrate, uint32_t fps, bool is_444, bool capped);
  // Applies a new target bitrate (bits per second) to the running encoder.
  bool set_bitrate(uint32_t bitrate);
  // Encodes one BGRA picture of the open size; `out` gets every compressed
  // packet in order. False on any failure or when the encoder returned nothing.
  bool encode(const uint8_t* bgra, int32_t stride, std::vector<uint8_t>* out, const DirtyRegion* dirty);
  // Decodes one VP9 frame into `bgra` (resized to width x 4 x height),
  // converted with BT.601 limited-range coefficients. The decoder context is
  // made on first use (threads by vp9_decode_threads) and kept until close().
  bool decode(const uint8_t* bytes, uint64_t count, std::vector<uint8_t>* bgra, uint32_t* stride,
              uint32_t* out_width, uint32_t* out_height);
};

constexpr uint32_t kVp9DecodeMaxSide = 8192;
constexpr uint64_t kVp9DecodeMaxPixels = 8192ull * 4608;
constexpr unsigned kVp9DecodeThreads = 8;
constexpr unsigned kVp9DecodeThreadsUpTo1080p = 2;

// Decoder threads for a stream of this size (0 x 0 when its first frame did
// not say): under Wine every extra decoder thread costs wineserver round
// trips on each frame, and up to 1920 x 1080 two threads decode as fast as
// eight do natively.
unsigned vp9_decode_threads(uint32_t width, uint32_t height);

constexpr unsigned kVp9MaxEncodeThreads = 8;

// Encoder threads for a host that may run on `cores` processors: one per
// processor, up to kVp9MaxEncodeThreads. Threads beyond the processors only
// wait for each other, and under Wine each of their waits is a wineserver
// round trip: with eight threads on two busy processors a 1080p key frame
// took 4 to 5 s.
unsigned vp9_encode_threads(unsigned cores);
// The processors this process may run on (its affinity mask), at least 1.
unsigned usable_cores();

std::unique_ptr<VpxCodec> make_vpx_codec();

uint32_t vp9_max_quantizer(bool is_444, uint32_t bitrate, uint32_t width, uint32_t height, uint32_t fps, bool capped);

// Marks the 16x16 macroblocks that the rectangles touch, clipped to the grid.
// `map` is resized to rows x cols and cleared first.
void build_active_map(const DirtyRegion& dirty, uint32_t cols, uint32_t rows, std::vector<uint8_t>* map);

}  // namespace kelvaron

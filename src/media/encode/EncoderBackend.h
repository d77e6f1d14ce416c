// The one interface every video encoder of the host sits behind, with the
// records that cross it: the configuration the selection hands to a backend
// and the encoded picture an asynchronous backend delivers; a CPU picture's
// dirty region comes from the capture (media/capture/DirtyRects.h).
//
// Threads: open, close, reconfigure, encode and encode_texture run on the
// host's session worker thread only. An asynchronous backend calls its output
// callback on its own collector thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "media/capture/DirtyRects.h"

struct ID3D11Device;
struct ID3D11Texture2D;

namespace kelvaron {

// The same numbers travel in the low byte of a Video message's `sub`.
enum class FrameCodec : uint32_t {
  H264 = 1,
  Hevc = 2,
  Vp9 = 3,
};

// Bits of EncoderConfig::flags. The low bits are the controller's video
// capability word; the pipeline ORs in the three high bits.
constexpr uint32_t kCapH264 = 0x1;
constexpr uint32_t kCapHevc = 0x2;
constexpr uint32_t kCapVp9_444 = 0x4;
constexpr uint32_t kCapVp9 = 0x8;
constexpr uint32_t kCapHevc444 = 0x200000;
constexpr uint32_t kFlagBitrateCap = 0x20000000;
constexpr uint32_t kFlagHardwareOff = 0x40000000;
constexpr uint32_t kFlagUdp = 0x80000000;

// Encode results.
constexpr int kEncodeDone = 0;
constexpr int kEncodeBusy = 1;
constexpr int kEncodeError = 2;

struct EncoderConfig {
  uint32_t width = 0;    // even, at least 16
  uint32_t height = 0;   // even, at least 16
  uint32_t bitrate = 0;  // bits per second
  uint32_t fps = 0;      // 0: the backend's default
  uint32_t flags = 0;
  uint8_t is_444 = 0;    // the chroma format the selection asks for in this pass
  ID3D11Device* device = nullptr;  // the capture's device, or null
};

struct EncodedFrame {
  std::vector<uint8_t> data;  // one whole picture in the codec's bitstream form
  uint32_t width = 0;
  uint32_t height = 0;
  FrameCodec codec = FrameCodec::Vp9;
  bool is_444 = false;
  bool hardware = false;
};

using EncodedOutput = std::function<void(EncodedFrame&&)>;

class IEncoderBackend {
 public:
  virtual ~IEncoderBackend() = default;
  virtual const char* name() const = 0;
  // Closes any open session first. True means the next picture is a key frame.
  virtual bool open(const EncoderConfig& config) = 0;
  virtual void close() = 0;
  virtual FrameCodec codec() const = 0;
  virtual bool is_444() const { return false; }
  virtual bool is_hardware() const { return false; }
  virtual bool takes_textures() const { return false; }
  virtual bool is_async() const { return false; }
  virtual void set_output(EncodedOutput output) { (void)output; }
  virtual void take_counters(uint32_t* frames, uint32_t* latency_ms) {
    if (frames) *frames = 0;
    if (latency_ms) *latency_ms = 0;
  }
  virtual void request_key_frame() = 0;
  virtual bool key_frame_pending() const = 0;
  // Changes the bitrate in place; fps 0 keeps the frame rate. False makes the
  // caller reopen.
  virtual bool reconfigure(uint32_t bitrate, uint32_t fps) = 0;
  // One BGRA picture of the configured size. `out` is emptied and gets the bytes
  // of the picture finished, if any. Null `dirty` means the whole picture.
  virtual int encode(const uint8_t* bgra, int32_t stride, std::vector<uint8_t>* out, const DirtyRegion* dirty) {
    (void)bgra, (void)stride, (void)out, (void)dirty;
    return kEncodeError;
  }
  virtual int encode_texture(ID3D11Texture2D* texture, uint32_t width, uint32_t height, std::vector<uint8_t>* out,
                             const DirtyRegion* dirty) {
    (void)texture, (void)width, (void)height, (void)out, (void)dirty;
    return kEncodeError;
  }
};

// Bits per pixel turned into 0 (bits to spare) .. 1 (starved); fps 0 counts as 60.
float quality_scale(uint32_t bitrate, uint32_t width, uint32_t height, uint32_t fps);
// KELVARON_NO_HEVC is exactly "1" at its first reading in this process: no
// HEVC is encoded or announced.
bool hevc_turned_off();

}  // namespace kelvaron

// The controller's video decoder front: one received Video message in, one
// picture out. H.264 and HEVC go through a Media Foundation decoder transform
// (HEVC preferring the native Direct3D 11 decoder on the presenter's device),
// VP9 through libvpx. The picture comes out as a GPU texture slice (NV12, or
// AYUV for 4:4:4 HEVC), as NV12 bytes in memory, or as BGRA bytes in the
// caller's buffer.
//
// Threads: owned and used by the session engine's thread only.
#pragma once

#include <d3d11.h>
#include <mfidl.h>
#include <mftransform.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "media/decode/HevcD3D11Decoder.h"
#include "media/encode/VpxCodec.h"
#include "media/gpu/ComPtr.h"

namespace kelvaron {

constexpr int64_t kDecoderSampleDuration = 333333;  // 1/30 s in 100-ns units
constexpr int64_t kDecoderWarnIntervalMs = 2000;
constexpr uint32_t kDecoderOutputSlack = 4096;

// Creates the system HEVC decoder transform, else the best-merit synchronous
// HEVC-to-NV12 decoder found; null when there is none. Media Foundation must
// be started.
IMFTransform* create_hevc_mft();
// Whether an HEVC decoder transform can be created at all.
bool hevc_mft_available();

// Copies one NV12 picture out of a Media Foundation buffer (the chroma plane
// directly after `height` luma rows). A picture is copied only when the
// buffer's length is known and holds height x stride x 3/2 bytes; otherwise
// it is dropped (false).
bool copy_nv12(IMFMediaBuffer* buffer, uint32_t width, uint32_t height, uint32_t stride_hint,
               std::vector<uint8_t>* bytes, uint32_t* stride);

class VideoDecoder {
 public:
  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // One message: codec 1 H.264, 2 HEVC, 3 VP9. True when a new picture is
  // available in one of the three forms.
  bool decode(const uint8_t* bytes, uint64_t count, uint32_t width, uint32_t height, uint32_t codec,
              std::vector<uint8_t>* bgra, uint32_t* stride);
  bool open(uint32_t width, uint32_t height, uint32_t codec);
  void close();

  // The presenter's device (one more reference is held); closes the decoder
  // and clears native-refused, so the next message reopens on it.
  void set_device(ID3D11Device* device);
  // Closes the decoder when the value changes.
  void set_software_only(bool on);
  void clear_native_refused() { native_refused_ = false; }
  HevcD3D11Decoder& native_decoder() { return *native_decoder_; }
  // Where the native decoder finds the video interfaces; null: the device's own.
  void set_video_layer(VideoLayer* layer) {
    layer_ = layer;
    native_decoder_->set_video_layer(layer);
  }

  ID3D11Texture2D* picture_texture() const { return picture_texture_; }
  uint32_t picture_slice() const { return picture_slice_; }
  uint32_t output_width() const { return output_width_; }
  uint32_t output_height() const { return output_height_; }
  const std::vector<uint8_t>& nv12_bytes() const { return nv12_; }
  uint32_t nv12_stride() const { return nv12_stride_; }
  bool nv12_valid() const { return nv12_valid_; }
  bool gpu_output() const { return gpu_output_; }
  bool vp9_mode() const { return vp9_mode_; }
  bool is_open() const { return open_; }
  bool native() const { return native_; }
  bool native_refused() const { return native_refused_; }

 private:
  bool drain_output(std::vector<uint8_t>* bgra, uint32_t* stride);
  bool pick_nv12_output();

  VideoLayer* layer_ = nullptr;
  std::unique_ptr<HevcD3D11Decoder> native_decoder_;
  bool native_ = false;
  bool native_refused_ = false;
  bool holds_mf_ = false;
  bool software_only_ = false;
  ComPtr<IMFTransform> transform_;
  ComPtr<ID3D11Device> device_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  ComPtr<IMFSample> held_sample_;
  ComPtr<ID3D11Texture2D> held_texture_;
  UINT reset_token_ = 0;
  bool gpu_output_ = false;
  uint32_t open_width_ = 0;
  uint32_t open_height_ = 0;
  uint32_t output_width_ = 0;
  uint32_t output_height_ = 0;
  uint32_t output_stride_ = 0;
  uint32_t open_codec_ = 0;
  bool open_ = false;
  int64_t next_sample_time_ = 0;
  ID3D11Texture2D* picture_texture_ = nullptr;  // kept alive by held_texture_ or the native decoder
  uint32_t picture_slice_ = 0;
  std::vector<uint8_t> nv12_;
  uint32_t nv12_stride_ = 0;
  bool nv12_valid_ = false;
  std::unique_ptr<VpxCodec> vpx_;
  bool vp9_mode_ = false;
};

}  // namespace kelvaron

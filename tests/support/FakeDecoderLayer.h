// A recording stand-in for the Direct3D 11 video decoder, for the native
// HEVC decoder's paths Wine cannot run (it has no video device): fake video
// interfaces that list the profiles and configurations a test chooses and
// record every decoder buffer, checking each write against the size handed
// out. The device and NV12 surfaces stay real; AYUV textures, which Wine
// refuses, are made as R8G8B8A8 stand-ins.
#pragma once

#include <d3d11.h>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <vector>

#include "media/gpu/PresentPipeline.h"

namespace kvtest {

struct DecodedFrame {
  UINT slice = 0;  // the output view's array slice
  std::map<int, std::vector<uint8_t>> buffers;  // by D3D11_VIDEO_DECODER_BUFFER_TYPE, trimmed to DataSize
  std::vector<D3D11_VIDEO_DECODER_BUFFER_DESC> submitted;
  bool submitted_ok = false;
  bool ended = false;
};

struct DecoderRecord {
  // Script.
  std::vector<GUID> profiles;
  bool format_supported = true;
  std::vector<D3D11_VIDEO_DECODER_CONFIG> configs;
  UINT buffer_capacity = 4u << 20;  // what GetDecoderBuffer hands out
  int pending_begins = 0;           // DecoderBeginFrame answers E_PENDING this often first
  HRESULT submit_result = S_OK;
  std::function<void(UINT slice)> on_end_frame;

  // Record.
  std::vector<D3D11_VIDEO_DECODER_DESC> decoders;
  std::vector<UINT> view_slices;
  std::vector<DecodedFrame> frames;
  int begin_calls = 0;
  bool write_overrun = false;  // a write went past a buffer's size
  std::vector<D3D11_TEXTURE2D_DESC> textures;  // as asked for
  std::vector<ID3D11Texture2D*> created;       // compared or written by tests, not referenced
};

class FakeDecoderLayer : public kelvaron::VideoLayer {
 public:
  FakeDecoderLayer();
  std::shared_ptr<DecoderRecord> record = std::make_shared<DecoderRecord>();
  bool open_fails = false;

  HRESULT open(ID3D11Device* device, ID3D11VideoDevice** video_device, ID3D11VideoContext** video_context) override;
  HRESULT create_texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** out) override;
  DXGI_FORMAT texture_format(ID3D11Texture2D* texture) override;

 private:
  std::vector<ID3D11Texture2D*> ayuv_stand_ins_;  // compared only
};

// The short-slice configuration a hardware decoder offers.
D3D11_VIDEO_DECODER_CONFIG short_slice_config(bool encrypted);

}  // namespace kvtest

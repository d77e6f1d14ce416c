// A recording stand-in for the Direct3D 11 video processor, for the paths
// Wine cannot run (it has no video device and refuses NV12 render targets):
// the layer hands out fake video interfaces and makes BGRA textures in place
// of NV12 ones, recording every call the converters make.
#pragma once

#include <d3d11_1.h>

#include <memory>
#include <string>
#include <vector>

#include "media/gpu/PresentPipeline.h"
#include "support/VideoStubs.h"

namespace kvtest {

struct VideoRecord {
  int enumerators = 0;
  int processors = 0;
  int output_views = 0;
  int input_views = 0;
  UINT output_support = D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT;
  std::vector<D3D11_VIDEO_PROCESSOR_CONTENT_DESC> contents;
  std::vector<ID3D11Resource*> input_resources;
  std::vector<ID3D11Resource*> blt_outputs;  // the texture each blit wrote
  RECT source_rect{};
  RECT dest_rect{};
  std::vector<std::string> calls;  // colour-space and format calls
  HRESULT blt_result = S_OK;
};

class FakeVideoLayer : public kelvaron::VideoLayer {
 public:
  std::shared_ptr<VideoRecord> record = std::make_shared<VideoRecord>();
  bool open_fails = false;
  // Textures created, with the description asked for; a description whose
  // bind flags hold `refused_bind` exactly is refused.
  std::vector<D3D11_TEXTURE2D_DESC> textures;
  UINT refused_bind = 0;

  HRESULT open(ID3D11Device* device, ID3D11VideoDevice** video_device, ID3D11VideoContext** video_context) override;
  HRESULT create_texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** out) override;
};

}  // namespace kvtest

/*
 * Stands in for the D3D11 video decoding interfaces and writes down what a decoder asks of them.
 * The device and context made by open() share one DecoderRecord, which supplies the answers
 * (profiles, configs, results) and collects the calls. A frame goes through begin, get and release
 * of each buffer, submit, and end; its bytes and descriptors gather in the record's last frame.
 * Textures are real ones from the given device, with a substitute format for AYUV.
 */
#include "support/FakeDecoderLayer.h"

#include <cstring>

#include "media/decode/HevcD3D11Decoder.h"
#include "support/VideoStubs.h"

namespace kvtest {
namespace {

// Extra bytes placed behind each buffer's stated capacity; a changed one shows that the decoder
// wrote too far.
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// Holds no state: the context's methods ignore the decoder they are given.
class Decoder : public DeviceChildStub<ID3D11VideoDecoder, IID_ID3D11VideoDecoder> {
 public:
  HRESULT STDMETHODCALLTYPE GetCreationParameters(D3D11_VIDEO_DECODER_DESC*, D3D11_VIDEO_DECODER_CONFIG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDriverHandle(HANDLE*) override { return E_NOTIMPL; }
};

// Carries the array slice from view creation to DecoderBeginFrame, which notes it as the frame's
// target.
class OutputView : public DeviceChildStub<ID3D11VideoDecoderOutputView, IID_ID3D11VideoDecoderOutputView> {
 public:
  explicit OutputView(UINT slice) : slice_(slice) {}
  UINT slice() const { return slice_; }
  void STDMETHODCALLTYPE GetResource(ID3D11Resource**) override {}
  void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc) override {
    *desc = {};
    desc->ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
    desc->Texture2D.ArraySlice = slice_;
  }

 private:
  UINT slice_;
};

// Reads the record at each call, so a test can change profiles, configs or format support after
// open() and the next query sees it.
class VideoDevice : public StubD3D11VideoDevice {
 public:
  explicit VideoDevice(std::shared_ptr<DecoderRecord> r) : r_(std::move(r)) {}
  UINT STDMETHODCALLTYPE GetVideoDecoderProfileCount() override { return static_cast<UINT>(r_->profiles.size()); }
  HRESULT STDMETHODCALLTYPE GetVideoDecoderProfile(UINT index, GUID* out) override {
    // An index past the end fails, so a caller that ignores the count gets an error and no stale
    // entry.
    if (index >= r_->profiles.size()) return E_INVALIDARG;
    *out = r_->profiles[index];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CheckVideoDecoderFormat(const GUID*, DXGI_FORMAT, WINBOOL* supported) override {
    *supported = r_->format_supported;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC*, UINT* count) override {
    *count = static_cast<UINT>(r_->configs.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC*, UINT index,
                                                  D3D11_VIDEO_DECODER_CONFIG* out) override {
    if (index >= r_->configs.size()) return E_INVALIDARG;
    *out = r_->configs[index];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc, const D3D11_VIDEO_DECODER_CONFIG*,
                                               ID3D11VideoDecoder** out) override {
    // Keeps the whole description, so a test can check how often a decoder was made and with which
    // size and format.
    r_->decoders.push_back(*desc);
    *out = new Decoder;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateVideoDecoderOutputView(ID3D11Resource*,
                                                         const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
                                                         ID3D11VideoDecoderOutputView** out) override {
    r_->view_slices.push_back(desc->Texture2D.ArraySlice);
    *out = new OutputView(desc->Texture2D.ArraySlice);
    return S_OK;
  }

 private:
  std::shared_ptr<DecoderRecord> r_;
};

// Records the frame calls. Buffers live here between get and release, and their contents then move
// to the newest frame in the record, so one frame has to be finished before the next begins.
class VideoContext : public StubD3D11VideoContext {
 public:
  explicit VideoContext(std::shared_ptr<DecoderRecord> r) : r_(std::move(r)) {}
  HRESULT STDMETHODCALLTYPE DecoderBeginFrame(ID3D11VideoDecoder*, ID3D11VideoDecoderOutputView* view, UINT,
                                              const void*) override {
    ++r_->begin_calls;
    // Plays a busy driver: with pending_begins at 2, two calls return E_PENDING and the third
    // starts the frame, leaving begin_calls 3 higher. A refused call adds no frame.
    if (r_->pending_begins > 0) {
      --r_->pending_begins;
      return E_PENDING;
    }
    DecodedFrame frame;
    // The cast relies on the view having come from VideoDevice, which creates only OutputView.
    frame.slice = static_cast<OutputView*>(view)->slice();
    r_->frames.push_back(frame);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDecoderBuffer(ID3D11VideoDecoder*, D3D11_VIDEO_DECODER_BUFFER_TYPE type, UINT* size,
                                             void** buffer) override {
    // A std::map keeps its entries in place, so a pointer handed out for one buffer type stays
    // valid while another type is fetched. Fetching the same type again refills its buffer and
    // discards the earlier bytes.
    auto& b = buffers_[type];
    // The capacity is filled with the guard byte too, so bytes the decoder leaves unwritten read
    // as 0xA5 and not as zeros.
    b.assign(r_->buffer_capacity + kGuard, kGuardByte);
    *size = r_->buffer_capacity;
    *buffer = b.data();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseDecoderBuffer(ID3D11VideoDecoder*, D3D11_VIDEO_DECODER_BUFFER_TYPE type) override {
    auto& b = buffers_[type];
    for (size_t i = r_->buffer_capacity; i < b.size(); ++i)
      if (b[i] != kGuardByte) r_->write_overrun = true;
    // Copies the full capacity without the guard, since the used length is known only at submit.
    // With no frame begun, the bytes are dropped.
    if (!r_->frames.empty()) r_->frames.back().buffers[type].assign(b.begin(), b.begin() + r_->buffer_capacity);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SubmitDecoderBuffers(ID3D11VideoDecoder*, UINT count,
                                                 const D3D11_VIDEO_DECODER_BUFFER_DESC* descs) override {
    if (r_->frames.empty()) return E_FAIL;
    DecodedFrame& frame = r_->frames.back();
    for (UINT i = 0; i < count; ++i) {
      frame.submitted.push_back(descs[i]);
      auto& bytes = frame.buffers[descs[i].BufferType];
      // With a capacity of 1000, a DataSize of 300 trims the copy to 300 bytes, while 1200 sets
      // write_overrun and leaves 1000. A type that was never released has no bytes here, so any
      // size above 0 sets the flag as well.
      if (descs[i].DataSize > bytes.size()) r_->write_overrun = true;
      bytes.resize(std::min<size_t>(bytes.size(), descs[i].DataSize));
    }
    // The buffers are recorded even when the test has chosen a failing result, so they can still
    // be examined.
    frame.submitted_ok = SUCCEEDED(r_->submit_result);
    return r_->submit_result;
  }
  HRESULT STDMETHODCALLTYPE DecoderEndFrame(ID3D11VideoDecoder*) override {
    if (r_->frames.empty()) return E_FAIL;
    r_->frames.back().ended = true;
    // Runs inside the call, before the decoder gets control back, so a test can fill the slice as
    // if the driver had decoded into it. A failed submit skips it, though the frame still counts
    // as ended.
    if (r_->on_end_frame && r_->frames.back().submitted_ok) r_->on_end_frame(r_->frames.back().slice);
    return S_OK;
  }

 private:
  std::shared_ptr<DecoderRecord> r_;
  std::map<int, std::vector<uint8_t>> buffers_;
};

}  // namespace

D3D11_VIDEO_DECODER_CONFIG short_slice_config(bool encrypted) {
  D3D11_VIDEO_DECODER_CONFIG config{};
  // The encrypted form carries a made-up GUID, for tests where the decoder is offered a config
  // that is not kDxvaNoEncrypt.
  config.guidConfigBitstreamEncryption = encrypted ? GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}} : kelvaron::kDxvaNoEncrypt;
  config.ConfigBitstreamRaw = 1;
  return config;
}

// By default the layer offers two HEVC profiles and one unencrypted config; tests edit the record
// to offer something else.
FakeDecoderLayer::FakeDecoderLayer() {
  record->profiles = {kelvaron::kHevcMainProfile, kelvaron::kHevc444Profile};
  record->configs = {short_slice_config(false)};
}

HRESULT FakeDecoderLayer::open(ID3D11Device*, ID3D11VideoDevice** video_device, ID3D11VideoContext** video_context) {
  *video_device = nullptr;
  *video_context = nullptr;
  // Both outputs are already null here, so a failed open leaves the caller nothing to release.
  if (open_fails) return E_NOINTERFACE;
  *video_device = new VideoDevice(record);
  *video_context = new VideoContext(record);
  return S_OK;
}

HRESULT FakeDecoderLayer::create_texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** out) {
  // Noted before creation and as requested, so refused textures appear too and AYUV ones keep
  // their real format and bind flags.
  record->textures.push_back(desc);
  if (desc.Format != DXGI_FORMAT_AYUV) {
    const HRESULT hr = device->CreateTexture2D(&desc, nullptr, out);
    if (SUCCEEDED(hr)) record->created.push_back(*out);
    return hr;
  }
  // Wine refuses AYUV whatever the usage: same texels, R8G8B8A8.
  D3D11_TEXTURE2D_DESC stand_in = desc;
  stand_in.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  // Only the decoder flag is removed, since this format is an ordinary colour format; other bind
  // flags stay, so the texture can still be sampled if that was asked for.
  stand_in.BindFlags &= ~static_cast<UINT>(D3D11_BIND_DECODER);
  const HRESULT hr = device->CreateTexture2D(&stand_in, nullptr, out);
  if (SUCCEEDED(hr)) {
    ayuv_stand_ins_.push_back(*out);
    record->created.push_back(*out);
  }
  return hr;
}

// Reports AYUV for the substitutes, recognised by pointer, because their own description would say
// R8G8B8A8.
DXGI_FORMAT FakeDecoderLayer::texture_format(ID3D11Texture2D* texture) {
  for (ID3D11Texture2D* t : ayuv_stand_ins_)
    if (t == texture) return DXGI_FORMAT_AYUV;
  return VideoLayer::texture_format(texture);
}

}  // namespace kvtest

/*
 * Plays the Direct3D 11 video processor without converting a pixel. FakeVideoLayer::open hands out
 * a device and a context that share the layer's record; the device passes the record on to its
 * enumerators and wraps each output texture in a view, and the context unwraps that view at a blit
 * to note which texture was the target. Shared ownership keeps the record valid for fakes that
 * outlive the layer. The counts, lists and rectangles have no lock, so calls from several threads
 * need one outside.
 */
#include "support/FakeVideoLayer.h"

namespace kvtest {
namespace {

class Enumerator : public StubD3D11VideoProcessorEnumerator {
 public:
  explicit Enumerator(std::shared_ptr<VideoRecord> r) : r_(std::move(r)) {}
  // Answers S_OK for every format, so support shows in the flags alone: NV12 gets the scripted
  // bits and any other format gets 0. The record is read at each call, so a test can change the
  // answer after the enumerator exists.
  HRESULT STDMETHODCALLTYPE CheckVideoProcessorFormat(DXGI_FORMAT format, UINT* flags) override {
    *flags = format == DXGI_FORMAT_NV12 ? r_->output_support : 0;
    return S_OK;
  }

 private:
  std::shared_ptr<VideoRecord> r_;
};

// Remembers its texture without taking a reference, so the texture has to outlive every use of the
// view.
class OutputView : public StubD3D11VideoProcessorOutputView {
 public:
  explicit OutputView(ID3D11Resource* resource) : resource_(resource) {}
  // Adds a reference for the caller, as COM getters do, and the caller must release it; resource()
  // below adds none.
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** out) override {
    *out = resource_;
    resource_->AddRef();
  }
  ID3D11Resource* resource() const { return resource_; }

 private:
  ID3D11Resource* resource_;  // the pool keeps it alive
};

class VideoDevice : public StubD3D11VideoDevice {
 public:
  explicit VideoDevice(std::shared_ptr<VideoRecord> r) : r_(std::move(r)) {}
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                                           ID3D11VideoProcessorEnumerator** out) override {
    ++r_->enumerators;
    r_->contents.push_back(*desc);
    *out = new Enumerator(r_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateVideoProcessor(ID3D11VideoProcessorEnumerator*, UINT,
                                                 ID3D11VideoProcessor** out) override {
    ++r_->processors;
    *out = new StubD3D11VideoProcessor;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator*,
                                                           const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC*,
                                                           ID3D11VideoProcessorOutputView** out) override {
    ++r_->output_views;
    *out = new OutputView(resource);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator*,
                                                          const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC*,
                                                          ID3D11VideoProcessorInputView** out) override {
    ++r_->input_views;
    // Holds a bare pointer without a reference: fit for checking which texture was used, not for
    // calling into it later. A texture viewed twice is listed twice.
    r_->input_resources.push_back(resource);
    *out = new StubD3D11VideoProcessorInputView;
    return S_OK;
  }

 private:
  std::shared_ptr<VideoRecord> r_;
};

class VideoContext : public StubD3D11VideoContext {
 public:
  explicit VideoContext(std::shared_ptr<VideoRecord> r) : r_(std::move(r)) {}
  void STDMETHODCALLTYPE VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor*, UINT, WINBOOL enable,
                                                           const RECT* rect) override {
    // Turning the rectangle off, or passing null, keeps the last enabled one in the record, so a
    // value here does not prove that it is still in force.
    if (enable && rect) r_->source_rect = *rect;
  }
  void STDMETHODCALLTYPE VideoProcessorSetStreamDestRect(ID3D11VideoProcessor*, UINT, WINBOOL enable,
                                                         const RECT* rect) override {
    if (enable && rect) r_->dest_rect = *rect;
  }
  void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor*, UINT,
                                                           const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) override {
    // A matrix of 1, an RGB range of 0 and a nominal range of 2 give "stream colour matrix 1 rgb
    // range 0 nominal 2". Tests that compare this text depend on its exact wording.
    r_->calls.push_back("stream colour matrix " + std::to_string(space->YCbCr_Matrix) + " rgb range " +
                        std::to_string(space->RGB_Range) + " nominal " + std::to_string(space->Nominal_Range));
  }
  void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor*,
                                                           const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) override {
    r_->calls.push_back("output colour matrix " + std::to_string(space->YCbCr_Matrix) + " rgb range " +
                        std::to_string(space->RGB_Range) + " nominal " + std::to_string(space->Nominal_Range));
  }
  HRESULT STDMETHODCALLTYPE VideoProcessorBlt(ID3D11VideoProcessor*, ID3D11VideoProcessorOutputView* view, UINT,
                                              UINT count, const D3D11_VIDEO_PROCESSOR_STREAM* streams) override {
    // The count and the pointer are tested before the first stream is read. A rejected blit
    // returns here and adds nothing to the record.
    if (count != 1 || !streams || !streams[0].Enable || !streams[0].pInputSurface) return E_INVALIDARG;
    // The cast is unchecked, so the view must be one that VideoDevice made. The target is noted
    // before the scripted result is returned, so a blit scripted to fail is still listed.
    r_->blt_outputs.push_back(static_cast<OutputView*>(view)->resource());
    return r_->blt_result;
  }

 private:
  std::shared_ptr<VideoRecord> r_;
};

}  // namespace

// Clears both out pointers first, so a scripted failure leaves null behind. Every successful call
// makes new fakes on the same record, and counts add up over several opens.
HRESULT FakeVideoLayer::open(ID3D11Device*, ID3D11VideoDevice** video_device, ID3D11VideoContext** video_context) {
  *video_device = nullptr;
  *video_context = nullptr;
  if (open_fails) return E_NOINTERFACE;
  *video_device = new VideoDevice(record);
  *video_context = new VideoContext(record);
  return S_OK;
}

HRESULT FakeVideoLayer::create_texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** out) {
  // Noted before any refusal and with the format asked for, so the list also shows refused
  // attempts.
  textures.push_back(desc);
  // The flags must match as a whole: refusing D3D11_BIND_RENDER_TARGET (0x20) still lets it
  // through combined with D3D11_BIND_SHADER_RESOURCE (0x28). Zero refuses nothing.
  if (refused_bind != 0 && desc.BindFlags == refused_bind) return E_INVALIDARG;
  // Wine refuses NV12 render targets: a BGRA texture of the same size stands in.
  D3D11_TEXTURE2D_DESC stand_in = desc;
  stand_in.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  // Replaces all the bind flags asked for; the original ones survive only in `textures`.
  stand_in.BindFlags = D3D11_BIND_RENDER_TARGET;
  return device->CreateTexture2D(&stand_in, nullptr, out);
}

}  // namespace kvtest

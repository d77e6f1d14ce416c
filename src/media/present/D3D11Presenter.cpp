/*
 * Shows pictures in a window and reads them back for snapshots. One of the attach methods must
 * come first; it prepares the device and picks Direct3D or GDI drawing, GDI being used when the
 * device renders on the CPU or Direct3D was already marked unfit. A present call stores the
 * picture and its mode in the shared D3D11PresenterImpl, and render() fits it to the window, adds
 * the cursor and presents. Crop, zoom and cursor changes are only stored and show at the next
 * render. Snapshots read the picture itself, so zoom, crop and cursor do not appear in them.
 */
#include "media/present/D3D11Presenter.h"

#include <d3d10.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/Log.h"
#include "core/base/PictureTrace.h"
#include "core/base/Text.h"
#include "media/gpu/TextureDesc.h"
#include "media/present/FitRect.h"
#include "media/present/GdiCost.h"
#include "media/present/SoftwareAdapter.h"

namespace kelvaron {
namespace {

constexpr UINT kSdkVersion = 7;
constexpr UINT kBgraVideo = D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT;  // 0x820

struct SwapForm {
  UINT buffers;
  DXGI_SWAP_EFFECT effect;
  UINT flags;
};
// Tried from top to bottom. attach() takes index 0 to be the form that allows tearing, so that
// entry has to stay first. The last form is the older blit model, for systems that refuse flip
// presentation.
constexpr SwapForm kSwapForms[] = {
    {3, DXGI_SWAP_EFFECT_FLIP_DISCARD, DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING},
    {2, DXGI_SWAP_EFFECT_FLIP_DISCARD, 0},
    {2, DXGI_SWAP_EFFECT_DISCARD, 0},
};

// The adapter a device was made on; false when DXGI does not say.
bool adapter_of(ID3D11Device* device, DXGI_ADAPTER_DESC1* desc) {
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  ComPtr<IDXGIAdapter1> adapter1;
  return SUCCEEDED(device->QueryInterface(IID_IDXGIDevice, dxgi.put_void())) && dxgi &&
         SUCCEEDED(dxgi->GetAdapter(adapter.put())) && adapter &&
         SUCCEEDED(adapter->QueryInterface(IID_IDXGIAdapter1, adapter1.put_void())) && adapter1 &&
         SUCCEEDED(adapter1->GetDesc1(desc));
}

// If the call fails the rectangle stays zero, so the result is 0 by 0. Negative extents are also
// raised to 0 before the unsigned cast, which would turn them into huge sizes.
void client_size(HWND window, uint32_t* width, uint32_t* height) {
  RECT rc{};
  GetClientRect(window, &rc);
  *width = static_cast<uint32_t>(std::max<LONG>(0, rc.right - rc.left));
  *height = static_cast<uint32_t>(std::max<LONG>(0, rc.bottom - rc.top));
}

}  // namespace

// Lets go of everything that holds the device; the swap chain, the context and the device itself
// go last. Plain values such as the picture size and device_lost are not reset, so attaching again
// goes through renew() instead of reusing this object. Calling it twice does no harm.
void D3D11PresenterImpl::release() {
  // Its texture holds the device: it goes with the rest, on this thread.
  seen_check = ScreenSeenCheck();
  seen_said = false;
  gdi_readback.reset();
  gdi_readback_width = gdi_readback_height = 0;
  gdi_picture.drop_cursor();
  gdi_picture.forget();
  present_watch.reset();
  gdi_cost_ms = -1;
  gdi_cost_width = gdi_cost_height = 0;
  nv12_copy.reset();
  cursor_view.reset();
  cursor_texture.reset();
  region_view.reset();
  region_target.reset();
  region_width = region_height = 0;
  nv12_upload.reset();
  nv12_staging.reset();
  ayuv_view.reset();
  ayuv_texture.reset();
  nv12_view_texture.reset();
  chroma_view.reset();
  luma_view.reset();
  pipeline.release();
  target_view.reset();
  bgra_view.reset();
  processor.reset();
  vp_texture.reset();
  memory_texture.reset();
  swap_chain.reset();
  context.reset();
  device.reset();
}

std::unique_ptr<D3D11Presenter> D3D11Presenter::create() { return std::make_unique<D3D11Presenter>(); }

D3D11Presenter::D3D11Presenter() : impl_(std::make_unique<D3D11PresenterImpl>()), gdi_probe_(measure_gdi_draw_ms) {}

D3D11Presenter::~D3D11Presenter() { release(); }

// The layer is remembered here as well as passed on, because renew() builds a new processor that
// has to get it again. Null means the system's own layer.
void D3D11Presenter::set_video_layer(VideoLayer* layer) {
  layer_ = layer ? layer : &system_video_layer();
  impl_->processor.set_video_layer(layer_);
}

void D3D11Presenter::set_clock(int64_t (*clock)()) { clock_ = clock; }

// Null puts the real measurement back.
void D3D11Presenter::set_gdi_probe(GdiProbe probe) { gdi_probe_ = probe ? probe : measure_gdi_draw_ms; }

// Swaps in a fresh state object. Only vsync and the video layer are carried over; crop, zoom,
// cursor and picture are gone and have to be set again. References to the old *impl_ dangle
// afterwards, so callers take theirs after this call.
void D3D11Presenter::renew() {
  auto fresh = std::make_unique<D3D11PresenterImpl>();
  fresh->vsync = impl_->vsync;
  fresh->processor.set_video_layer(layer_);
  impl_->release();
  impl_ = std::move(fresh);
}

void D3D11Presenter::release() { impl_->release(); }

// Makes the view render() draws through, from the swap chain's current first buffer. It is needed
// again after each ResizeBuffers attempt, since the old view is dropped for it. The local buffer
// reference ends here, leaving only the view's to release before the next resize.
bool D3D11Presenter::make_target_view() {
  D3D11PresenterImpl& s = *impl_;
  s.target_view.reset();
  if (!s.swap_chain || !s.device) return false;
  ComPtr<ID3D11Texture2D> back;
  if (FAILED(s.swap_chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void())) || !back) return false;
  return SUCCEEDED(s.device->CreateRenderTargetView(back.get(), nullptr, s.target_view.put()));
}

// Attaches to a window with a device of its own. force_software skips the graphics card. On
// failure neither a device nor a swap chain is left behind.
bool D3D11Presenter::attach(HWND window, bool force_software) {
  if (impl_->device) renew();
  D3D11PresenterImpl& s = *impl_;
  // direct3d_unfit holds the reason as text, or null while Direct3D is fit to draw. Without a
  // window the normal path below is taken regardless.
  if (const char* unfit = direct3d_unfit.load(); unfit && window) {
    // GDI draws here: a device for the decoder and read-backs, no swap chain.
    HRESULT hr = D3D11CreateDevice(nullptr, force_software ? D3D_DRIVER_TYPE_WARP : D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                   kBgraVideo, nullptr, 0, kSdkVersion, s.device.put(), nullptr, s.context.put());
    if (FAILED(hr)) {
      // The last resort drops video support as well, which the software rasteriser may refuse.
      hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                             kSdkVersion, s.device.put(), nullptr, s.context.put());
    }
    if (SUCCEEDED(hr)) {
      s.window = window;
      // The immediate context is not safe to use from several threads by itself, and the decoder
      // works on this device too.
      ComPtr<ID3D10Multithread> multithread;
      if (SUCCEEDED(s.context->QueryInterface(IID_ID3D10Multithread, multithread.put_void())) && multithread)
        multithread->SetMultithreadProtected(TRUE);
      client_size(window, &s.back_width, &s.back_height);
      LOG_INFO("D3D11 presenter attached %ux%u without a swap chain", s.back_width, s.back_height);
      use_gdi(unfit);
      return true;
    }
    // No device could be made this way, so attach() goes on with the normal path from an empty
    // state.
    s.context.reset();
    s.device.reset();
  }
  DXGI_SWAP_CHAIN_DESC sd{};
  sd.BufferDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  sd.SampleDesc.Count = 1;
  sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  sd.OutputWindow = window;
  sd.Windowed = TRUE;
  struct Driver {
    D3D_DRIVER_TYPE type;
    UINT flags;
  };
  // Ordered by preference. The third entry repeats WARP without the video flag, for systems where
  // that flag alone makes creation fail.
  const Driver drivers[] = {{D3D_DRIVER_TYPE_HARDWARE, kBgraVideo},
                            {D3D_DRIVER_TYPE_WARP, kBgraVideo},
                            {D3D_DRIVER_TYPE_WARP, D3D11_CREATE_DEVICE_BGRA_SUPPORT}};
  HRESULT last = E_FAIL;
  bool made = false;
  // Each driver goes through all swap forms before the next driver is tried, so a graphics card
  // with the oldest form still wins over WARP with the newest. That makes up to nine attempts, or
  // six with force_software.
  for (const Driver& driver : drivers) {
    if (force_software && driver.type == D3D_DRIVER_TYPE_HARDWARE) continue;
    for (size_t f = 0; f < std::size(kSwapForms) && !made; ++f) {
      s.swap_chain.reset();
      s.context.reset();
      s.device.reset();
      sd.BufferCount = kSwapForms[f].buffers;
      sd.SwapEffect = kSwapForms[f].effect;
      sd.Flags = kSwapForms[f].flags;
      last = D3D11CreateDeviceAndSwapChain(nullptr, driver.type, nullptr, driver.flags, nullptr, 0, kSdkVersion, &sd,
                                           s.swap_chain.put(), s.device.put(), nullptr, s.context.put());
      if (SUCCEEDED(last)) {
        made = true;
        s.tearing = f == 0;
        // Kept because ResizeBuffers has to pass the tearing flag the chain was created with.
        s.swap_flags = kSwapForms[f].flags;
        s.warp = driver.type == D3D_DRIVER_TYPE_WARP;
      }
    }
    if (made) break;
  }
  if (!made) {
    s.swap_chain.reset();
    s.context.reset();
    s.device.reset();
    LOG_ERROR("D3D11CreateDeviceAndSwapChain 0x%08lx", static_cast<unsigned long>(last));
    return false;
  }
  s.window = window;
  ComPtr<IDXGIDevice1> dxgi;
  // At most one frame may wait in the queue, so a new picture is not held up behind older ones.
  if (SUCCEEDED(s.device->QueryInterface(IID_IDXGIDevice1, dxgi.put_void())) && dxgi) dxgi->SetMaximumFrameLatency(1);
  ComPtr<ID3D10Multithread> multithread;
  if (SUCCEEDED(s.context->QueryInterface(IID_ID3D10Multithread, multithread.put_void())) && multithread)
    multithread->SetMultithreadProtected(TRUE);
  // Without the shaders the presenter still works, but render() can then only copy the picture to
  // the back buffer as it is.
  s.shaded = s.pipeline.create(s.device.get());
  client_size(window, &s.back_width, &s.back_height);
  make_target_view();
  LOG_INFO("D3D11 presenter attached %ux%u shaded=%d device=%s%s vsync=%d", s.back_width, s.back_height,
           s.shaded ? 1 : 0, s.warp ? "software (WARP)" : "gpu",
           s.warp && !force_software ? " (no usable graphics card device)" : "", s.vsync ? 1 : 0);
  DXGI_ADAPTER_DESC1 adapter{};
  const bool described = adapter_of(s.device.get(), &adapter);
  if (described) LOG_INFO("presenter: adapter %s", adapter_text(adapter).c_str());
  // A device made as a hardware one can still sit on an adapter that renders on the CPU, so the
  // adapter is checked as well as the driver type.
  if (s.warp) {
    use_gdi("software Direct3D device");
  } else if (described && renders_on_cpu(adapter)) {
    use_gdi("software Direct3D device, the adapter renders on the CPU");
  } else {
    LOG_INFO("presenter: drawing with Direct3D (graphics card device)");
  }
  return true;
}

// Attaches to a device the caller already has, so textures made on it can be drawn without
// crossing devices. The old state is dropped before the arguments are checked, so a failed call
// leaves the presenter unattached.
bool D3D11Presenter::attach_shared(HWND window, ID3D11Device* device) {
  if (impl_->device) renew();
  if (!window || !device) return false;
  D3D11PresenterImpl& s = *impl_;
  if (const char* unfit = direct3d_unfit.load()) {
    // GDI draws here from the start, as on the session window: a swap
    // chain made first would stay on the window's surface until its own
    // presents were found slow.
    s.window = window;
    s.device = ComPtr<ID3D11Device>::share(device);
    device->GetImmediateContext(s.context.put());
    client_size(window, &s.back_width, &s.back_height);
    LOG_INFO("D3D11 presenter attached to a shared device %ux%u without a swap chain", s.back_width, s.back_height);
    use_gdi(unfit);
    return true;
  }
  // The swap chain has to come from the factory behind the device's own adapter; one from an
  // unrelated factory would not accept the device.
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  ComPtr<IDXGIFactory2> factory;
  if (FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi.put_void())) || !dxgi ||
      FAILED(dxgi->GetAdapter(adapter.put())) || !adapter ||
      FAILED(adapter->GetParent(IID_IDXGIFactory2, factory.put_void())) || !factory)
    return false;
  uint32_t w = 0, h = 0;
  client_size(window, &w, &h);
  DXGI_SWAP_CHAIN_DESC1 desc{};
  // A minimised window can have an empty client area. Using 1 instead gives the chain a definite
  // size, and back_width and back_height take the same value below.
  desc.Width = std::max<uint32_t>(1, w);
  desc.Height = std::max<uint32_t>(1, h);
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 3;
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
  desc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
  ComPtr<IDXGISwapChain1> chain;
  HRESULT hr = factory->CreateSwapChainForHwnd(device, window, &desc, nullptr, nullptr, chain.put());
  // Only the first attempt carries the tearing flag. Presenting with tearing on a chain made
  // without it is an error, so this has to follow the first result and not the retry.
  s.tearing = SUCCEEDED(hr);
  if (FAILED(hr)) {
    desc.BufferCount = 2;
    desc.Flags = 0;
    hr = factory->CreateSwapChainForHwnd(device, window, &desc, nullptr, nullptr, chain.put());
  }
  if (FAILED(hr)) {
    LOG_ERROR("presenter: shared swap chain 0x%08lx", static_cast<unsigned long>(hr));
    return false;
  }
  s.window = window;
  s.device = ComPtr<ID3D11Device>::share(device);
  device->GetImmediateContext(s.context.put());
  // Moves the single reference over to the base interface pointer, with no extra reference to
  // release.
  s.swap_chain = ComPtr<IDXGISwapChain>::adopt(chain.detach());
  s.swap_flags = desc.Flags;
  s.shaded = s.pipeline.create(device);
  s.back_width = desc.Width;
  s.back_height = desc.Height;
  make_target_view();
  LOG_INFO("D3D11 presenter attached to a shared device %ux%u shaded=%d", s.back_width, s.back_height,
           s.shaded ? 1 : 0);
  DXGI_ADAPTER_DESC1 described{};
  if (adapter_of(device, &described) && renders_on_cpu(described))
    use_gdi("software Direct3D device, the adapter renders on the CPU");
  return true;
}

// Fits the back buffer to the window and redraws the current picture. True also covers the cases
// with nothing to do, such as an unchanged or empty size; false means the old size is still in
// use.
bool D3D11Presenter::resize(uint32_t width, uint32_t height) {
  D3D11PresenterImpl& s = *impl_;
  if (s.gdi) {
    if (width == 0 || height == 0 || (width == s.back_width && height == s.back_height)) return true;
    s.back_width = width;
    s.back_height = height;
    if (ready()) render(s.picture_width, s.picture_height);
    return true;
  }
  if (!s.swap_chain || width == 0 || height == 0 || (width == s.back_width && height == s.back_height)) return true;
  // ResizeBuffers fails while anything still refers to a back buffer, so the view is released and
  // also unbound from the context first.
  s.target_view.reset();
  if (s.context) s.context->OMSetRenderTargets(0, nullptr, nullptr);
  // The chain may have two or three buffers depending on which form worked in attach(), so the
  // count is read back rather than assumed.
  DXGI_SWAP_CHAIN_DESC current{};
  s.swap_chain->GetDesc(&current);
  const HRESULT hr =
      s.swap_chain->ResizeBuffers(current.BufferCount, width, height, DXGI_FORMAT_B8G8R8A8_UNORM, s.swap_flags);
  if (FAILED(hr)) {
    LOG_WARN("ResizeBuffers %ux%u 0x%08lx (keeping %ux%u, will retry)", width, height, static_cast<unsigned long>(hr),
             s.back_width, s.back_height);
    // The old buffers are still there, so drawing can go on with a new view of them. The stored
    // size is unchanged, which makes the next call with the wanted size try again instead of
    // returning early.
    make_target_view();
    return false;
  }
  s.back_width = width;
  s.back_height = height;
  make_target_view();
  // The new buffers hold no picture, so the window would stay blank until the next frame came in.
  if (ready()) render(s.picture_width, s.picture_height);
  return true;
}

// Says whether there is a picture to redraw or read. A side of 1 or less counts as none, and
// otherwise the view or memory picture of the current mode has to exist.
bool D3D11Presenter::ready() const {
  const D3D11PresenterImpl& s = *impl_;
  if (s.picture_width <= 1 || s.picture_height <= 1) return false;
  if (s.gdi) return s.gdi_picture.has_picture();
  if (s.ayuv_mode) return static_cast<bool>(s.ayuv_view);
  if (s.nv12_mode) return s.luma_view && s.chroma_view;
  return static_cast<bool>(s.bgra_view);
}

// Works out which part of the texture is shown. valid_x and valid_y are the share of the texture
// the picture fills, and the crop is applied inside it: with valid_y 0.99, crop_y 0.5 and
// crop_height 0.5, the vertical scale and offset are both 0.495. plain ignores crop and
// sharpening, for reading the picture back.
void D3D11Presenter::update_constants(bool plain) {
  D3D11PresenterImpl& s = *impl_;
  if (!s.pipeline.constants || !s.context) return;
  CropConstants c;
  if (plain) {
    c.uv_scale[0] = s.valid_x;
    c.uv_scale[1] = s.valid_y;
    c.uv_offset[0] = c.uv_offset[1] = 0;
    c.sharpen = 0;
  } else {
    c.uv_scale[0] = s.valid_x * s.crop_width;
    c.uv_scale[1] = s.valid_y * s.crop_height;
    c.uv_offset[0] = s.valid_x * s.crop_x;
    c.uv_offset[1] = s.valid_y * s.crop_y;
    c.sharpen = s.sharpen;
  }
  // The step from one texel to the next in texture coordinates; an unset size counts as 1 to avoid
  // dividing by zero.
  c.texel[0] = 1.0f / static_cast<float>(s.texture_width ? s.texture_width : 1);
  c.texel[1] = 1.0f / static_cast<float>(s.texture_height ? s.texture_height : 1);
  c.pad = 0;
  // Saves an upload when nothing changed. The comparison is by bytes, so pad has to be set as
  // well, or stray values there would make equal constants look different.
  if (std::memcmp(&c, &s.uploaded, sizeof c) == 0) return;
  s.context->UpdateSubresource(s.pipeline.constants.get(), 0, nullptr, &c, 0, 0);
  s.uploaded = c;
}

// Chooses the pixel shader and textures for the current picture: AYUV in slot 0, NV12 luma and
// chroma in slots 1 and 2, BGRA in slot 0. Slots not used are set to null, so no texture of an
// earlier mode stays bound. A mode whose shader or view is missing falls through to BGRA.
void D3D11Presenter::bind_picture() {
  D3D11PresenterImpl& s = *impl_;
  ID3D11Buffer* cb = s.pipeline.constants.get();
  if (s.ayuv_mode && s.pipeline.ayuv_shader && s.ayuv_view) {
    s.context->PSSetShader(s.pipeline.ayuv_shader.get(), nullptr, 0);
    ID3D11ShaderResourceView* views[3] = {s.ayuv_view.get(), nullptr, nullptr};
    s.context->PSSetShaderResources(0, 3, views);
    if (cb) s.context->PSSetConstantBuffers(0, 1, &cb);
    return;
  }
  if (s.nv12_mode && s.pipeline.nv12_shader && s.luma_view && s.chroma_view) {
    s.context->PSSetShader(s.pipeline.nv12_shader.get(), nullptr, 0);
    ID3D11ShaderResourceView* views[3] = {nullptr, s.luma_view.get(), s.chroma_view.get()};
    s.context->PSSetShaderResources(0, 3, views);
    if (cb) s.context->PSSetConstantBuffers(0, 1, &cb);
    return;
  }
  ID3D11ShaderResourceView* views[3] = {s.bgra_view.get(), nullptr, nullptr};
  // The crop shader reads its rectangle from the constant buffer, so without the buffer the main
  // shader is used instead.
  if (s.pipeline.crop_shader && cb) {
    s.context->PSSetShader(s.pipeline.crop_shader.get(), nullptr, 0);
    s.context->PSSetConstantBuffers(0, 1, &cb);
  } else {
    s.context->PSSetShader(s.pipeline.main_shader.get(), nullptr, 0);
  }
  s.context->PSSetShaderResources(0, 3, views);
}

// Draws the cursor over the picture that render() has just drawn, in the same viewport
// coordinates. It relies on the topology and vertex shader render() has set.
void D3D11Presenter::draw_cursor(uint32_t pw, uint32_t ph, const D3D11_VIEWPORT& vp) {
  D3D11PresenterImpl& s = *impl_;
  if (!s.draw_cursor || !s.cursor_ready || !s.cursor_view || !s.shaded || !s.target_view || s.cursor_width == 0 ||
      s.cursor_height == 0 || pw < 2 || ph < 2)
    return;
  // The position is scaled with the picture, but the cursor keeps its own size. For a 1920 wide
  // picture in a 960 wide viewport starting at 100, cursor_x 500 and hot_x 4 give 0.5 * 500 + 100
  // - 4 = 346. Rounding puts it on whole pixels, so point sampling keeps it sharp.
  const double left = std::round(vp.Width / pw * s.cursor_x + vp.TopLeftX - s.hot_x);
  const double top = std::round(vp.Height / ph * s.cursor_y + vp.TopLeftY - s.hot_y);
  // The position becomes a viewport origin, and Direct3D limits how far out that may lie.
  if (std::fabs(left) > kCursorFarOff || std::fabs(top) > kCursorFarOff) return;
  // Nothing is drawn when the cursor lies wholly outside the picture, for example in the black
  // bars beside it. A partly overlapping cursor is still drawn in full.
  if (left + s.cursor_width <= vp.TopLeftX || top + s.cursor_height <= vp.TopLeftY ||
      left >= vp.TopLeftX + vp.Width || top >= vp.TopLeftY + vp.Height)
    return;
  const float factor[4] = {0, 0, 0, 0};
  s.context->OMSetBlendState(s.pipeline.blend.get(), factor, 0xFFFFFFFF);
  D3D11_VIEWPORT cv{static_cast<float>(left), static_cast<float>(top), static_cast<float>(s.cursor_width),
                    static_cast<float>(s.cursor_height), 0, 1};
  s.context->RSSetViewports(1, &cv);
  ID3D11ShaderResourceView* view = s.cursor_view.get();
  s.context->PSSetShaderResources(0, 1, &view);
  ID3D11SamplerState* sampler = s.pipeline.point_sampler.get();
  s.context->PSSetSamplers(0, 1, &sampler);
  s.context->PSSetShader(s.pipeline.main_shader.get(), nullptr, 0);
  s.context->Draw(3, 0);
  // Blending is turned off again, so the next picture replaces what is below it instead of mixing
  // with it.
  s.context->OMSetBlendState(nullptr, factor, 0xFFFFFFFF);
}

// Presents what has been drawn. A lost device is only recorded in device_lost; the presenter does
// not recover by itself and has to be attached again.
void D3D11Presenter::present_back_buffer() {
  D3D11PresenterImpl& s = *impl_;
  if (!s.swap_chain) return;
  // The back buffer has to be looked at before Present, since the discard swap effects do not keep
  // its contents afterwards.
  if (!s.seen_check.decided()) {
    ComPtr<ID3D11Texture2D> back;
    if (SUCCEEDED(s.swap_chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void())) && back) {
      D3D11_TEXTURE2D_DESC desc{};
      back->GetDesc(&desc);
      s.seen_check.note_frame(s.device.get(), s.context.get(), back.get(), desc.Width, desc.Height, now_ms());
    }
  }
  const UINT interval = s.vsync ? 1 : 0;
  // The tearing flag is only allowed with interval 0 and on a chain created for it, so vsync
  // always turns it off.
  const UINT flags = s.vsync ? 0 : (s.tearing ? DXGI_PRESENT_ALLOW_TEARING : 0);
  const HRESULT hr = s.swap_chain->Present(interval, flags);
  if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET) {
    // Logged for the first failure only; otherwise each following frame would repeat the line.
    if (!s.device_lost)
      LOG_ERROR("presenter: D3D device lost (0x%08lx), needs re-attach", static_cast<unsigned long>(hr));
    s.device_lost = true;
  }
}

// Draws the current picture, pw by ph pixels before cropping. The size is stored first because
// ready(), resize() and the snapshots use it too, on the GDI path as well.
bool D3D11Presenter::render(uint32_t pw, uint32_t ph) {
  D3D11PresenterImpl& s = *impl_;
  s.picture_width = pw;
  s.picture_height = ph;
  if (s.gdi) return gdi_render();
  if (!s.context) return false;
  if (s.shaded && s.target_view) {
    ID3D11RenderTargetView* rtv = s.target_view.get();
    s.context->OMSetRenderTargets(1, &rtv, nullptr);
    const float black[4] = {0, 0, 0, 1};
    s.context->ClearRenderTargetView(rtv, black);
    update_constants(false);
    // The fit is made for the visible part: a 1920x1080 picture cropped to half its width is
    // placed as 960x1080.
    const float cw = static_cast<float>(pw) * s.crop_width;
    const float ch = static_cast<float>(ph) * s.crop_height;
    const FitRectF r = fit_rect(static_cast<float>(s.back_width), static_cast<float>(s.back_height), cw, ch, s.zoom,
                                s.pan_x, s.pan_y);
    D3D11_VIEWPORT vp{r.x, r.y, r.width, r.height, 0, 1};
    s.context->RSSetViewports(1, &vp);
    s.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // There is no vertex buffer: the vertex shader makes the single triangle from its three
    // vertices, and the viewport decides where the picture lands.
    s.context->IASetInputLayout(nullptr);
    s.context->VSSetShader(s.pipeline.vertex_shader.get(), nullptr, 0);
    // At 1:1 point sampling keeps each pixel exact, while linear sampling could blur it. Rounding
    // absorbs small float errors: a fitted width of 1919.8 and a crop width of 1920 both become
    // 1920.
    const bool exact = static_cast<int64_t>(r.width + 0.5f) == static_cast<int64_t>(cw + 0.5f) &&
                       static_cast<int64_t>(r.height + 0.5f) == static_cast<int64_t>(ch + 0.5f);
    ID3D11SamplerState* sampler = exact ? s.pipeline.point_sampler.get() : s.pipeline.linear_sampler.get();
    s.context->PSSetSamplers(0, 1, &sampler);
    bind_picture();
    s.context->Draw(3, 0);
    s.context->PSSetShader(s.pipeline.main_shader.get(), nullptr, 0);
    // draw_cursor() maps positions over the whole picture, so they would be wrong on a cropped
    // one.
    if (s.crop_width >= 1 && s.crop_height >= 1 && s.crop_x <= 0 && s.crop_y <= 0) draw_cursor(pw, ph, vp);
    ID3D11ShaderResourceView* none[3] = {nullptr, nullptr, nullptr};
    // The textures are unbound so that they can be written or used as a target for the next
    // picture without a conflict.
    s.context->PSSetShaderResources(0, 3, none);
    present_back_buffer();
    return true;
  }
  // The path without shaders copies the memory picture straight over, with no fit, zoom, crop or
  // cursor.
  if (!s.memory_texture || !s.swap_chain) return false;
  ComPtr<ID3D11Texture2D> back;
  if (FAILED(s.swap_chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void())) || !back) return false;
  s.context->CopyResource(back.get(), s.memory_texture.get());
  present_back_buffer();
  return true;
}

// Takes a BGRA picture from memory, uploads it and draws it. Rows may be padded, but a stride
// shorter than width * 4 is refused; the product is taken in 64 bits so that it cannot wrap.
bool D3D11Presenter::present_bgra(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* bytes) {
  D3D11PresenterImpl& s = *impl_;
  if (!bytes || width == 0 || height == 0 || uint64_t{stride} < uint64_t{width} * 4) return false;
  if (s.gdi) {
    if (!s.gdi_picture.set_bgra(width, height, stride, bytes)) return false;
    picture_note(PictureStage::Uploaded);
    s.nv12_mode = false;
    s.ayuv_mode = false;
    return render(width, height);
  }
  if (!s.swap_chain) return false;
  const int64_t started = now();
  if (s.memory_texture && s.memory_width == width && s.memory_height == height) {
    // The texture can be kept, but bgra_view may at the moment belong to a picture from another
    // source, as bgra_view_is_vp records. It then has to be made again for this texture.
    if (s.bgra_view_is_vp || !s.bgra_view) {
      s.bgra_view.reset();
      if (FAILED(s.device->CreateShaderResourceView(s.memory_texture.get(), nullptr, s.bgra_view.put()))) return false;
      s.bgra_view_is_vp = false;
    }
  } else {
    s.bgra_view.reset();
    s.memory_texture.reset();
    D3D11_TEXTURE2D_DESC td = texture_desc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    if (FAILED(s.device->CreateTexture2D(&td, nullptr, s.memory_texture.put())) ||
        FAILED(s.device->CreateShaderResourceView(s.memory_texture.get(), nullptr, s.bgra_view.put()))) {
      // Both objects and the stored size are cleared together, so the next call does not mistake a
      // half-made texture for a match.
      s.memory_texture.reset();
      s.bgra_view.reset();
      s.memory_width = s.memory_height = 0;
      return false;
    }
    s.memory_width = width;
    s.memory_height = height;
    s.bgra_view_is_vp = false;
  }
  s.context->UpdateSubresource(s.memory_texture.get(), 0, nullptr, bytes, stride, 0);
  picture_note(PictureStage::Uploaded);
  // The modes change only after the upload, so that bind_picture() and ready() now look at the
  // BGRA view. The texture is exactly as large as the picture, hence the full valid share below.
  s.nv12_mode = false;
  s.ayuv_mode = false;
  s.valid_x = s.valid_y = 1;
  s.texture_width = width;
  s.texture_height = height;
  update_constants(false);
  const bool ok = render(width, height);
  // Slow enough for GDI to take over: this picture is drawn that way too.
  if (ok && timed_present(started)) return present_bgra(width, height, stride, bytes);
  return ok;
}

void D3D11Presenter::set_view(float zoom, float pan_x, float pan_y) {
  impl_->zoom = zoom;
  impl_->pan_x = pan_x;
  impl_->pan_y = pan_y;
}

// The crop is given in fractions of the picture. The start is clamped first and the size then cut
// to what remains: x 0.75 with width 0.5 leaves a width of 0.25.
void D3D11Presenter::set_crop(float x, float y, float width, float height) {
  D3D11PresenterImpl& s = *impl_;
  s.crop_x = std::clamp(x, 0.0f, 1.0f);
  s.crop_y = std::clamp(y, 0.0f, 1.0f);
  s.crop_width = std::min(std::max(width, kCropMin), 1.0f - s.crop_x);
  s.crop_height = std::min(std::max(height, kCropMin), 1.0f - s.crop_y);
}

// Blackens the window and forgets picture and cursor. With the picture size at zero ready() is
// false, so a later resize() does not bring the old picture back.
void D3D11Presenter::clear() {
  D3D11PresenterImpl& s = *impl_;
  if (s.gdi) {
    s.cursor_ready = false;
    s.cursor_view.reset();
    s.cursor_texture.reset();
    s.cursor_width = s.cursor_height = 0;
    s.gdi_picture.drop_cursor();
    s.gdi_picture.forget();
    s.picture_width = s.picture_height = 0;
    s.nv12_mode = false;
    s.ayuv_mode = false;
    s.gdi_picture.clear(s.gdi_window ? s.gdi_window : s.window, s.back_width, s.back_height);
    return;
  }
  if (!s.swap_chain || !s.context) return;
  // An earlier failure can have left no view, so it is tried once more before giving up.
  if (!s.target_view && !make_target_view()) return;
  ID3D11RenderTargetView* rtv = s.target_view.get();
  s.context->OMSetRenderTargets(1, &rtv, nullptr);
  const float black[4] = {0, 0, 0, 1};
  s.context->ClearRenderTargetView(rtv, black);
  s.cursor_ready = false;
  s.cursor_view.reset();
  s.cursor_texture.reset();
  s.cursor_width = s.cursor_height = 0;
  s.picture_width = s.picture_height = 0;
  s.luma_view.reset();
  s.chroma_view.reset();
  s.nv12_view_texture.reset();
  s.nv12_mode = false;
  s.ayuv_mode = false;
  present_back_buffer();
}

// Takes tightly packed BGRA rows, width * 4 bytes each. Without a device, or with an empty or
// oversized image, the present cursor stays as it is.
void D3D11Presenter::set_cursor_image(const uint8_t* bgra, uint32_t width, uint32_t height, int32_t hot_x,
                                      int32_t hot_y) {
  D3D11PresenterImpl& s = *impl_;
  if (!s.device || !bgra || width < 1 || height < 1 || width > kCursorMaxSide || height > kCursorMaxSide) return;
  s.cursor_view.reset();
  s.cursor_texture.reset();
  D3D11_TEXTURE2D_DESC td = texture_desc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
  D3D11_SUBRESOURCE_DATA data{bgra, width * 4, 0};
  if (SUCCEEDED(s.device->CreateTexture2D(&td, &data, s.cursor_texture.put())) &&
      FAILED(s.device->CreateShaderResourceView(s.cursor_texture.get(), nullptr, s.cursor_view.put())))
    s.cursor_view.reset();
  // The image also goes to the GDI side, so the cursor is still there if drawing changes over.
  // Either form is enough to mark the cursor ready.
  s.gdi_picture.set_cursor(bgra, width, height, hot_x, hot_y);
  s.cursor_width = width;
  s.cursor_height = height;
  s.hot_x = hot_x;
  s.hot_y = hot_y;
  s.cursor_ready = s.cursor_view || s.gdi_picture.has_cursor();
}

// Reads the whole picture. The sizes are written only on success, and without a picture the zero
// size is refused by region_fits().
bool D3D11Presenter::snapshot(std::vector<uint8_t>* bytes, uint32_t* width, uint32_t* height) {
  if (!width || !height) return false;
  const uint32_t pw = impl_->picture_width;
  const uint32_t ph = impl_->picture_height;
  if (!snapshot_region(0, 0, pw, ph, bytes)) return false;
  *width = pw;
  *height = ph;
  return true;
}

// Reads part of the picture as tightly packed BGRA rows with alpha set to 255, whichever way the
// picture is drawn. The region has to lie wholly inside the picture; it is not cut to fit.
bool D3D11Presenter::snapshot_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                     std::vector<uint8_t>* bytes) {
  D3D11PresenterImpl& s = *impl_;
  if (s.gdi) {
    // The picture GDI draws is in memory already.
    if (!bytes || !ready() || !region_fits(x, y, width, height) || s.gdi_picture.width() != s.picture_width ||
        s.gdi_picture.height() != s.picture_height)
      return false;
    const size_t row = size_t{width} * 4;
    // Rows are copied one by one because the source is as wide as the whole picture. In a 1920
    // wide picture, a region at x 10, y 2 starts at byte (2 * 1920 + 10) * 4 = 15400.
    bytes->resize(row * height);
    for (uint32_t r = 0; r < height; ++r)
      std::memcpy(bytes->data() + row * r, s.gdi_picture.pixels() + (size_t{y + r} * s.picture_width + x) * 4, row);
    for (size_t i = 3; i < bytes->size(); i += 4) (*bytes)[i] = 255;
    return true;
  }
  if (!bytes || !s.device || !s.context) return false;
  // Only a staging texture can be mapped for reading by the CPU, so the region is copied into one
  // first.
  D3D11_TEXTURE2D_DESC td =
      texture_desc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
  ComPtr<ID3D11Texture2D> staging;
  if (!region_fits(x, y, width, height) || FAILED(s.device->CreateTexture2D(&td, nullptr, staging.put())) ||
      !copy_region(x, y, staging.get()))
    return false;
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Mapping waits until the GPU has finished the copy. The mapped rows may be padded to RowPitch,
  // so they are packed one at a time below.
  if (FAILED(s.context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
  bytes->resize(size_t{width} * 4 * height);
  for (uint32_t row = 0; row < height; ++row)
    std::memcpy(bytes->data() + size_t{row} * width * 4,
                static_cast<const uint8_t*>(mapped.pData) + size_t{row} * mapped.RowPitch, size_t{width} * 4);
  s.context->Unmap(staging.get(), 0);
  // Every fourth byte is alpha. It is made opaque, because the picture's own alpha carries no
  // meaning for a reader of the snapshot.
  for (size_t i = 3; i < bytes->size(); i += 4) (*bytes)[i] = 255;
  return true;
}

// Written with subtractions because x + width could wrap round. With a 1920 wide picture, x 1900
// and width 30, the test is 30 <= 20 and fails. The checks of x and y come first, so the
// subtractions cannot go below zero.
bool D3D11Presenter::region_fits(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
  const uint32_t pw = impl_->picture_width;
  const uint32_t ph = impl_->picture_height;
  return width != 0 && height != 0 && x < pw && y < ph && width <= pw - x && height <= ph - y;
}

// Copies the part of the picture at x, y into a staging texture, whose own size decides the size
// of the region. The texture has to be BGRA and made on this presenter's device. The copy is only
// queued; mapping the texture waits for it.
bool D3D11Presenter::copy_region(uint32_t x, uint32_t y, ID3D11Texture2D* staging) {
  D3D11PresenterImpl& s = *impl_;
  if (s.device_lost || !s.device || !s.context || !ready() || !staging) return false;
  D3D11_TEXTURE2D_DESC sd{};
  staging->GetDesc(&sd);
  const uint32_t width = sd.Width;
  const uint32_t height = sd.Height;
  if (sd.Format != DXGI_FORMAT_B8G8R8A8_UNORM || !region_fits(x, y, width, height)) return false;
  const uint32_t pw = s.picture_width;
  const uint32_t ph = s.picture_height;
  if (s.gdi) {
    // The region uploaded from the picture in memory, then copied like a
    // drawn one, so the caller reads both roads alike.
    if (s.gdi_picture.width() != pw || s.gdi_picture.height() != ph || !make_region_target(width, height))
      return false;
    // The pointer starts at the region's first pixel and the pitch is a whole picture row, so only
    // the region is read from the larger picture.
    s.context->UpdateSubresource(s.region_target.get(), 0, nullptr,
                                 s.gdi_picture.pixels() + (size_t{y} * pw + x) * 4, pw * 4, 0);
    s.context->CopyResource(staging, s.region_target.get());
    return true;
  }
  if (s.shaded) {
    // The picture drawn 1:1 into a target of the region's size, shifted so
    // that only the region lands on it.
    if (!make_region_target(width, height)) return false;
    ID3D11RenderTargetView* rtv = s.region_view.get();
    s.context->OMSetRenderTargets(1, &rtv, nullptr);
    const float black[4] = {0, 0, 0, 1};
    s.context->ClearRenderTargetView(rtv, black);
    // The viewport keeps the full picture size and is moved up and left. For a region at 100, 50
    // it starts at -100, -50, which brings that pixel to the target's corner; the rest falls
    // outside and is clipped.
    D3D11_VIEWPORT vp{-static_cast<float>(x), -static_cast<float>(y), static_cast<float>(pw), static_cast<float>(ph),
                      0, 1};
    s.context->RSSetViewports(1, &vp);
    s.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    s.context->IASetInputLayout(nullptr);
    s.context->VSSetShader(s.pipeline.vertex_shader.get(), nullptr, 0);
    ID3D11SamplerState* sampler = s.pipeline.point_sampler.get();
    s.context->PSSetSamplers(0, 1, &sampler);
    // Crop and sharpening are left out, so the pixels are those of the picture itself. The
    // window's constants are put back right after the draw.
    update_constants(true);
    bind_picture();
    s.context->Draw(3, 0);
    update_constants(false);
    ID3D11ShaderResourceView* none[3] = {nullptr, nullptr, nullptr};
    s.context->PSSetShaderResources(0, 3, none);
    // The target is unbound before it serves as the source of the copy.
    s.context->OMSetRenderTargets(0, nullptr, nullptr);
    s.context->CopyResource(staging, s.region_target.get());
    return true;
  }
  if (!s.memory_texture || s.memory_width != pw || s.memory_height != ph) return false;
  // The right and bottom edges are exclusive, so the box covers exactly width by height pixels,
  // and its depth of 1 is what a 2D texture needs.
  const D3D11_BOX box{x, y, 0, x + width, y + height, 1};
  s.context->CopySubresourceRegion(staging, 0, 0, 0, 0, s.memory_texture.get(), 0, &box);
  return true;
}

// The target is kept between calls, so repeated reads of one size create nothing new. The stored
// size is cleared before the rebuild, so a failure leaves nothing that looks reusable.
bool D3D11Presenter::make_region_target(uint32_t width, uint32_t height) {
  D3D11PresenterImpl& s = *impl_;
  if (s.region_target && s.region_width == width && s.region_height == height) return true;
  s.region_view.reset();
  s.region_target.reset();
  s.region_width = s.region_height = 0;
  const D3D11_TEXTURE2D_DESC td = texture_desc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  if (FAILED(s.device->CreateTexture2D(&td, nullptr, s.region_target.put())) ||
      FAILED(s.device->CreateRenderTargetView(s.region_target.get(), nullptr, s.region_view.put()))) {
    s.region_view.reset();
    s.region_target.reset();
    return false;
  }
  s.region_width = width;
  s.region_height = height;
  return true;
}

// Takes effect at the next present, which reads the flag each time; the swap chain need not be
// rebuilt.
void D3D11Presenter::set_vsync(bool on) {
  if (impl_->vsync == on) return;
  impl_->vsync = on;
  LOG_INFO("presenter: vsync %s", on ? "on" : "off");
}

#if defined(KELVARON_TEST_BUILD)
// direct3d_unfit lies outside the presenter and outlives it, so a test that has marked Direct3D as
// slow has to undo that, or later attaches go straight to GDI.
void forget_slow_presents_for_tests() { direct3d_unfit = nullptr; }
void note_slow_presents_for_tests() { direct3d_unfit = kDirect3DSlowBefore; }
#endif

}  // namespace kelvaron

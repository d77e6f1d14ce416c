/*
 * Chooses a display, opens desktop duplication on it and falls back to GDI when that fails.
 * DxgiCapture forwards to DxgiCaptureImpl, whose open_duplication first gets a Direct3D device for
 * the display's adapter and then duplicates the output; choose_display must run before it, since
 * it sets the adapter and output indices. Success clears gdi_mode and gdi_fallback sets it, and
 * the grab methods follow that flag and the duplication pointer. GdiGrabber does the copying in
 * GDI mode and shares its surfaces with the pictures it fills. stop brings the state back to the
 * point where start can build it anew.
 */
#include "media/capture/DxgiCaptureImpl.h"

#include <dxgi1_6.h>

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/capture/Displays.h"
#include "media/capture/DirtyRects.h"

namespace kelvaron {
namespace {

// Talks to the real DXGI. One object can serve several captures at once, so the flag it remembers
// is atomic.
class SystemDuplication final : public DuplicationSource {
 public:
  HRESULT duplicate(IDXGIOutput* output, ID3D11Device* device, const DXGI_FORMAT* formats, UINT count,
                    IDXGIOutputDuplication** out) override {
    ComPtr<IDXGIOutput5> output5;
    if (SUCCEEDED(output->QueryInterface(IID_IDXGIOutput5, output5.put_void()))) {
      // This call accepts a list of formats and can therefore deliver float frames from an HDR
      // output. If it fails, the older call below is still tried, and its result is the one
      // reported.
      if (SUCCEEDED(output5->DuplicateOutput1(device, 0, count, formats, out))) return S_OK;
    }
    ComPtr<IDXGIOutput1> output1;
    HRESULT hr = output->QueryInterface(IID_IDXGIOutput1, output1.put_void());
    if (SUCCEEDED(hr)) hr = output1->DuplicateOutput(device, out);
    // Without the interface (Windows 7) or its implementation (Wine answers
    // E_NOTIMPL) no later call can succeed, while the errors of a secure
    // desktop, a remote session or too many duplications pass.
    if ((hr == E_NOINTERFACE || hr == E_NOTIMPL) && !missing_.exchange(true))
      LOG_WARN("desktop duplication does not exist on this system (0x%08lx): this process captures with GDI",
               static_cast<unsigned long>(hr));
    return hr;
  }
  bool known_missing() const override { return missing_.load(); }
  bool output_is_hdr(IDXGIOutput* output) override {
    ComPtr<IDXGIOutput6> output6;
    // Systems without this interface can't report the colour space and count as not HDR.
    if (FAILED(output->QueryInterface(IID_IDXGIOutput6, output6.put_void()))) return false;
    DXGI_OUTPUT_DESC1 desc{};
    return SUCCEEDED(output6->GetDesc1(&desc)) && desc.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
  }

 private:
  std::atomic<bool> missing_{false};
};

const char* duplicate_error_text(HRESULT hr) {
  switch (hr) {
    case E_ACCESSDENIED:
      return "access denied (secure desktop / session 0)";
    case DXGI_ERROR_UNSUPPORTED:
      return "unsupported (RDP session / wrong adapter)";
    case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE:
      return "too many duplication sessions";
    case DXGI_ERROR_SESSION_DISCONNECTED:
      return "session disconnected";
    default:
      return "";
  }
}

// Inverted rectangles count as empty too.
bool empty_rect(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

}  // namespace

std::shared_ptr<DuplicationSource> make_system_duplication_source() { return std::make_shared<SystemDuplication>(); }

std::shared_ptr<DuplicationSource> system_duplication_source() {
  // Built on the first call; the language makes that initialisation happen once even with several
  // threads.
  static const std::shared_ptr<DuplicationSource> source = make_system_duplication_source();
  return source;
}

DxgiCaptureImpl::DxgiCaptureImpl(DxgiCapture& o) : owner(o), clock(now_ms), source(system_duplication_source()) {
  cached.dirty.whole = true;
}

// Sets desktop, display_id and, where a display is found, the adapter and output indices. It
// returns false only when no display is listed, and then uses the primary screen's size.
bool DxgiCaptureImpl::choose_display(int32_t id) {
  const std::vector<DisplayRecord> list = enum_displays();
  if (list.empty()) {
    all_displays = false;
    desktop = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    display_id = 0;
    return false;
  }
  if (id == kAllDisplays) {
    all_displays = true;
    // Grows a box around all displays. One of 1920x1080 at 0,0 and one of 1280x1024 at -1280,0
    // give -1280,0,1920,1080, so the left and top edges can be negative.
    RECT box{list[0].left, list[0].top, list[0].left + list[0].width, list[0].top + list[0].height};
    for (const DisplayRecord& r : list) {
      box.left = std::min<LONG>(box.left, r.left);
      box.top = std::min<LONG>(box.top, r.top);
      box.right = std::max<LONG>(box.right, r.left + r.width);
      box.bottom = std::max<LONG>(box.bottom, r.top + r.height);
      if (r.flags & kDisplayFlagPrimary) adapter_index = r.adapter, output_index = r.output;
    }
    desktop = box;
    display_id = kAllDisplays;
    return true;
  }
  all_displays = false;
  const DisplayRecord* chosen = nullptr;
  for (const DisplayRecord& r : list)
    if (id >= 0 && r.id == static_cast<uint32_t>(id)) chosen = &r;
  if (!chosen) {
    for (const DisplayRecord& r : list)
      if (r.flags & kDisplayFlagPrimary) chosen = &r;
    if (!chosen) chosen = &list[0];
    // An id of -1 asks for the primary display, so falling through to it is no news. Other ids
    // that match nothing are logged.
    if (id != -1) LOG_INFO("display #%u is gone, capturing #%u (primary) instead", static_cast<uint32_t>(id), chosen->id);
  }
  // Stores the display really chosen, so a later retry with display_id asks for the same one.
  display_id = static_cast<int32_t>(chosen->id);
  adapter_index = chosen->adapter;
  output_index = chosen->output;
  desktop = RECT{chosen->left, chosen->top, chosen->left + chosen->width, chosen->top + chosen->height};
  return true;
}

// Keeps the device while it works and belongs to the wanted adapter, and otherwise builds a new
// one.
bool DxgiCaptureImpl::ensure_device(uint32_t adapter) {
  if (device) {
    const HRESULT removed = device->GetDeviceRemovedReason();
    if (removed != S_OK) {
      LOG_WARN("D3D device removed 0x%08lx, recreating", static_cast<unsigned long>(removed));
      // -2 matches no adapter index, so the test below fails and the removed device is replaced.
      adapter_in_use = -2;
    }
  }
  if (device && context && adapter_in_use == static_cast<int32_t>(adapter)) return true;
  // These objects belong to the old device and can't be used with another, so they go before it.
  // The sizes are zeroed with them, or a grab would take a missing texture for a fitting one.
  staging.reset();
  texture.reset();
  cursor_overlay.reset();
  rotator.reset();
  hdr.reset();
  hdr_bgra.reset();
  hdr_copy.reset();
  context.reset();
  device.reset();
  adapter_in_use = -2;
  staging_width = staging_height = texture_width = texture_height = 0;

  ComPtr<IDXGIFactory1> factory;
  ComPtr<IDXGIAdapter1> chosen;
  HRESULT hr = E_FAIL;
  if (SUCCEEDED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.put_void())) &&
      SUCCEEDED(factory->EnumAdapters1(adapter, chosen.put()))) {
    // Direct3D demands the unknown driver type when an adapter is passed, and the hardware type
    // for the default adapter in the second try.
    hr = D3D11CreateDevice(chosen.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                           0, D3D11_SDK_VERSION, device.put(), nullptr, context.put());
  }
  if (FAILED(hr)) {
    hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                           D3D11_SDK_VERSION, device.put(), nullptr, context.put());
  }
  if (FAILED(hr)) {
    device.reset();
    context.reset();
    return false;
  }
  // Records the adapter asked for even when the default one was used, so the next call does not
  // rebuild the device.
  adapter_in_use = static_cast<int32_t>(adapter);
  return true;
}

bool DxgiCaptureImpl::open_duplication() {
  // Each try makes a Direct3D device and a DXGI factory, which under Wine
  // sets up its renderer each time: a fraction of a second of every session
  // and every retry, for an answer the process already has.
  if (source->known_missing()) return false;
  return ensure_device(adapter_index) && duplicate();
}

void DxgiCaptureImpl::release_frame() {
  // ReleaseFrame is due only after a successful acquire. The flag makes this method harmless to
  // repeat, and the grab methods call it on their ways out.
  if (frame_held && duplication) duplication->ReleaseFrame();
  frame_held = false;
}

// Opens the duplication for adapter_index and output_index on the existing device. Mode flags and
// retry times change to the duplication's only at the end, so a failure leaves gdi_mode as it was.
bool DxgiCaptureImpl::duplicate() {
  if (!device) return false;
  release_frame();
  // The old duplication must go first, because a process can't duplicate an output it is already
  // duplicating.
  duplication.reset();
  texture.reset();
  cursor_overlay.reset();
  texture_width = texture_height = 0;

  ComPtr<IDXGIFactory1> factory;
  ComPtr<IDXGIAdapter1> adapter;
  ComPtr<IDXGIOutput> output;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.put_void())) ||
      FAILED(factory->EnumAdapters1(adapter_index, adapter.put())) ||
      FAILED(adapter->EnumOutputs(output_index, output.put())))
    return false;
  DXGI_OUTPUT_DESC desc{};
  if (FAILED(output->GetDesc(&desc))) return false;
  rotation = desc.Rotation == DXGI_MODE_ROTATION_UNSPECIFIED ? DXGI_MODE_ROTATION_IDENTITY : desc.Rotation;
  // The name field holds 32 characters. At most 31 are copied and the last one is set to zero, as
  // wcsncpy adds no end mark to a name that fills its limit.
  wcsncpy(output_name, desc.DeviceName, 31);
  output_name[31] = 0;

  const bool hdr_output = source->output_is_hdr(output.get());
  // Float frames are requested only when the shaders that convert them could be built.
  const bool can_convert = hdr_output && hdr.ensure_shaders(device.get());
  hdr_unconverted = false;
  hdr_mode = false;
  last_white_check = 0;
  // The rotator's target still shows the former output, and present_texture would hand it out
  // again for an update without a new image.
  rotator.reset();

  const DXGI_FORMAT hdr_formats[] = {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_B8G8R8A8_UNORM};
  const DXGI_FORMAT sdr_formats[] = {DXGI_FORMAT_B8G8R8A8_UNORM};
  const HRESULT hr = can_convert ? source->duplicate(output.get(), device.get(), hdr_formats, 2, duplication.put())
                                 : source->duplicate(output.get(), device.get(), sdr_formats, 1, duplication.put());
  if (FAILED(hr) || !duplication) {
    LOG_WARN("DuplicateOutput 0x%08lx %s", static_cast<unsigned long>(hr), duplicate_error_text(hr));
    duplication.reset();
    return false;
  }
  // The rectangle the display list chose stands until the duplication
  // works: a failed one falls back to GDI on that rectangle, which is the
  // output's unless a test host listed a smaller display.
  desktop = desc.DesktopCoordinates;
  DXGI_OUTDUPL_DESC dd{};
  duplication->GetDesc(&dd);
  // The duplication reports the output's rotation too.
  if (dd.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED) rotation = dd.Rotation;
  applied_rotation = rotation;
  // The delivered format decides, not the requested one: the older duplication call takes no
  // format list and may give BGRA8 on an HDR output. hdr_mode then stays false and hdr_unconverted
  // becomes true.
  if (dd.ModeDesc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT && can_convert) {
    hdr_mode = true;
    LOG_INFO("hdr: output is HDR, capturing 16-bit float and converting with the SDR content brightness");
  } else if (dd.ModeDesc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
    // A format that can't be converted is refused here, and the caller goes on with GDI.
    LOG_WARN("duplication surface format %d is not BGRA8 (HDR output?), using GDI", static_cast<int>(dd.ModeDesc.Format));
    duplication.reset();
    return false;
  }
  hdr_unconverted = hdr_output && !hdr_mode;
  // Only a real switch from GDI counts as a change; opening again while duplicating does not.
  if (gdi_mode) mode_changed = true;
  gdi_mode = false;
  failures = 0;
  retry_interval = kDuplicationRetryStartMs;
  return true;
}

// Drops the duplication and what was built from its frames but keeps the device, which a later
// retry can use again.
void DxgiCaptureImpl::gdi_fallback() {
  if (!gdi_mode) mode_changed = true;
  gdi_mode = true;
  release_frame();
  duplication.reset();
  texture.reset();
  cursor_overlay.reset();
  rotator.reset();
  texture_width = texture_height = 0;
  // GDI reads the desktop as it is shown, already upright, so no turn is left to apply.
  rotation = applied_rotation = DXGI_MODE_ROTATION_IDENTITY;
  retry_interval = kDuplicationRetryStartMs;
  next_retry = clock() + kDuplicationRetryStartMs;
  LOG_WARN("capture fallback GDI (will retry DXGI)");
}

// Used when the duplication itself is lost, so frame_held is simply cleared without a ReleaseFrame
// call. A removed device is let go as well, and ensure_device makes another on the next open.
void DxgiCaptureImpl::drop_duplication() {
  ++failures;
  frame_held = false;
  duplication.reset();
  if (device && device->GetDeviceRemovedReason() != S_OK) {
    context.reset();
    device.reset();
    adapter_in_use = -2;
  }
}

// Frees the capture objects with the device last and resets the picture state. The source, the
// clock and the pointer setting survive, so a restart keeps them.
void DxgiCaptureImpl::stop() {
  release_frame();
  duplication.reset();
  staging.reset();
  texture.reset();
  cursor_overlay.reset();
  rotator.reset();
  gdi.release();
  hdr.reset();
  hdr_bgra.reset();
  hdr_copy.reset();
  context.reset();
  device.reset();
  adapter_in_use = -2;
  staging_width = staging_height = texture_width = texture_height = 0;
  gdi_mode = all_displays = mode_changed = false;
  failures = 0;
  cached = CpuFrame{};
  cached.dirty.whole = true;
  last_width = last_height = 0;
  // No earlier position is known, so the next one is taken as a move.
  last_cursor = POINT{-1, -1};
}

// ---- GDI -------------------------------------------------------------------

void GdiGrabber::release() {
  // Drops only the pool's share: a surface a picture still holds lives until that picture lets go.
  surfaces_.clear();
  scratch_.reset();
}

std::shared_ptr<GdiSurface> GdiGrabber::free_surface(int width, int height) {
  // Surfaces of another size (the display changed) go once no picture holds them.
  surfaces_.erase(std::remove_if(surfaces_.begin(), surfaces_.end(),
                                 [&](const std::shared_ptr<GdiSurface>& s) {
                                   return s->width() != width || s->height() != height;
                                 }),
                  surfaces_.end());
  for (const std::shared_ptr<GdiSurface>& s : surfaces_) {
    // A count of one means that just the pool holds it. No other thread can raise the count then,
    // because there is no second holder to copy from.
    if (s.use_count() == 1) {
      // The holder's reads of the bits happened before it let go.
      std::atomic_thread_fence(std::memory_order_acquire);
      return s;
    }
  }
  // Null sends grab to the scratch surface, so pictures kept by a caller can't make the pool grow.
  if (surfaces_.size() >= kSurfaces) return nullptr;
  std::shared_ptr<GdiSurface> made = GdiSurface::make(width, height);
  if (made) surfaces_.push_back(made);
  return made;
}

bool GdiGrabber::grab(const RECT& rect, uint32_t max_side, CpuFrame* frame) {
  const int w = rect.right - rect.left;
  const int h = rect.bottom - rect.top;
  // Also catches empty and inverted rectangles, whose sides are zero or negative.
  if (w < kMinGdiSide || h < kMinGdiSide) return false;
  uint32_t tw = 0, th = 0;
  fit_picture(static_cast<uint32_t>(w), static_cast<uint32_t>(h), max_side, &tw, &th);
  const bool scaled = tw != static_cast<uint32_t>(w) || th != static_cast<uint32_t>(h);
  // The picture's surface from its last grab is free again unless a copy of
  // the picture still holds it.
  frame->surface.reset();
  // A scaled picture needs its own buffer anyway, so it takes no surface from the pool.
  std::shared_ptr<GdiSurface> target = scaled ? nullptr : free_surface(w, h);
  const bool in_place = target != nullptr;
  if (!target) {
    if (!scratch_ || scratch_->width() != w || scratch_->height() != h) scratch_ = GdiSurface::make(w, h);
    target = scratch_;
  }
  if (!target) return false;
  HDC screen = GetDC(nullptr);
  // The screen's coordinates start at the primary display's corner, so left and top may be
  // negative. CAPTUREBLT brings in layered windows.
  const BOOL ok = BitBlt(target->dc(), 0, 0, w, h, screen, rect.left, rect.top, SRCCOPY | CAPTUREBLT);
  ReleaseDC(nullptr, screen);
  if (!ok) return false;
  // GDI may queue its drawing; the flush makes sure the pixels have arrived before they are read
  // through memory.
  GdiFlush();
  frame->width = tw;
  frame->height = th;
  if (in_place) {
    // The picture takes over this share while the pool keeps its own, which is how free_surface
    // sees that the surface is in use.
    frame->surface = std::move(target);
    frame->stride = frame->surface->stride();
    frame->pixels.clear();
  } else {
    frame->stride = tw * 4;
    frame->pixels.resize(static_cast<size_t>(tw) * th * 4);
    if (scaled) {
      libyuv::ARGBScale(target->bits(), w * 4, w, h, frame->pixels.data(), static_cast<int>(tw) * 4,
                        static_cast<int>(tw), static_cast<int>(th), libyuv::kFilterBox);
    } else {
      // Reached when the pool had no surface to give. Sizes are equal and rows are w * 4 bytes
      // without padding, so one copy is enough: 1920x1080 takes 8294400 bytes.
      std::memcpy(frame->pixels.data(), target->bits(), frame->pixels.size());
    }
  }
  frame->dirty.rects.clear();
  // BitBlt does not tell what changed, so the whole picture counts.
  frame->dirty.whole = true;
  return true;
}

// ---- DxgiCapture -----------------------------------------------------------

DxgiCapture::DxgiCapture() : impl_(std::make_unique<DxgiCaptureImpl>(*this)) {}
DxgiCapture::~DxgiCapture() { impl_->stop(); }

// Begins with the primary display and returns true in either mode, as GDI stands in when
// duplication fails.
bool DxgiCapture::start() {
  stop();
  DxgiCaptureImpl& d = *impl_;
  d.choose_display(-1);
  // Read before the attempt, because the attempt itself can set it and the message below would
  // then wrongly say that nothing was tried.
  const bool known_missing = d.source->known_missing();
  if (d.open_duplication()) {
    LOG_INFO("DXGI capture started %dx%d #%u", static_cast<int>(d.desktop.right - d.desktop.left),
             static_cast<int>(d.desktop.bottom - d.desktop.top), static_cast<uint32_t>(d.display_id));
    return true;
  }
  if (known_missing) LOG_WARN("DuplicateOutput not tried: the system has no desktop duplication");
  LOG_WARN("DXGI duplication unavailable (see above), falling back to GDI");
  d.gdi_fallback();
  // Starting in GDI is not a switch during capture, so the mark gdi_fallback may have set is taken
  // back.
  d.mode_changed = false;
  if (empty_rect(d.desktop)) d.desktop = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  return true;
}

// Changes the display while running. The result tells whether there is an area to capture, not
// which mode was reached.
bool DxgiCapture::select(int32_t id) {
  DxgiCaptureImpl& d = *impl_;
  d.choose_display(id);
  const int w = d.desktop.right - d.desktop.left;
  const int h = d.desktop.bottom - d.desktop.top;
  if (id == kAllDisplays) {
    // A duplication covers a single output, so the joined desktop is taken with GDI, and grab_cpu
    // makes no retries while all_displays is set.
    d.gdi_fallback();
    LOG_INFO("capture select all displays %dx%d at %d,%d GDI", w, h, static_cast<int>(d.desktop.left),
             static_cast<int>(d.desktop.top));
  } else if (d.open_duplication()) {
    LOG_INFO("capture select #%u %dx%d DXGI", static_cast<uint32_t>(d.display_id), w, h);
  } else {
    d.gdi_fallback();
    LOG_INFO("capture select #%u %dx%d GDI", static_cast<uint32_t>(d.display_id), w, h);
  }
  return !empty_rect(d.desktop);
}

void DxgiCapture::stop() { impl_->stop(); }

bool DxgiCapture::grab_texture(ID3D11Texture2D** out, uint32_t* width, uint32_t* height, uint32_t timeout_ms,
                               bool* fresh) {
  return impl_->grab_texture(out, width, height, timeout_ms, fresh);
}

bool DxgiCapture::grab_cpu(CpuFrame* frame, uint32_t max_side) { return impl_->grab_cpu(frame, max_side); }

void DxgiCapture::set_draw_cursor(bool on) { impl_->draw_cursor = on; }
bool DxgiCapture::hdr_unconverted() const { return impl_->hdr_unconverted; }
bool DxgiCapture::gdi_mode() const { return impl_->gdi_mode; }
bool DxgiCapture::has_duplication() const { return static_cast<bool>(impl_->duplication); }
RECT DxgiCapture::desktop_rect() const { return impl_->desktop; }
int32_t DxgiCapture::display_id() const { return impl_->display_id; }
// Borrowed, and replaced when the device is rebuilt, so a caller must not keep it across a display
// change or a stop.
ID3D11Device* DxgiCapture::device() const { return impl_->device.get(); }
// Null brings back the process-wide source. A duplication already open stays, and the new source
// is asked at the next open.
void DxgiCapture::set_duplication_source(std::shared_ptr<DuplicationSource> source) {
  impl_->source = source ? std::move(source) : system_duplication_source();
}

}  // namespace kelvaron

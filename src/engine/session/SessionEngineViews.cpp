// The presenter on the session window and the extra views: keeping the main
// presenter attached, the extra views in step with what the interface asks
// for, every decoded picture handed to all of them, and the figures the
// heads-up record needs.
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "core/base/Log.h"
#include "core/base/PictureTrace.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/session/EngineClock.h"
#include "engine/session/PresentHook.h"
#include "engine/session/SessionEngine.h"
#include "media/gpu/TextureDesc.h"
#include "media/present/SurfaceWindow.h"

namespace kelvaron {

#if defined(KELVARON_TEST_BUILD)
namespace {

PresentHook g_present_hook;

// Copies of the hook's part on their way back, one picture behind.
struct HookCopy {
  // Texture the processor can read; kept and reused from picture to picture.
  ComPtr<ID3D11Texture2D> staging;
  bool pending = false;
  int64_t counter = 0;
  uint32_t picture_width = 0, picture_height = 0;
};
struct HookCopies {
  // Held without a reference and only compared, to notice that the presenter moved to another
  // device.
  ID3D11Device* device = nullptr;  // the staging textures' device
  uint32_t width = 0, height = 0;
  HookCopy slots[2];
  uint64_t pictures = 0;
};
HookCopies g_hook_copies;

}  // namespace

void set_present_hook_for_tests(PresentHook hook) {
  g_present_hook = std::move(hook);
  // At least 1, because the value is used as a divisor when pictures are picked.
  g_present_hook.every = std::max<uint32_t>(g_present_hook.every, 1);
  g_hook_copies = HookCopies{};
}

// Hands a part of the presented picture, from its top left corner, to the test hook. With GDI it
// is read at once; with Direct3D it is copied into a staging texture and read on a later call, so
// the engine thread does not wait for the device.
void SessionEngine::run_present_hook(const LARGE_INTEGER& presented_counter) {
  HookCopies& copies = g_hook_copies;
  g_present_hook.on_presented();
  const uint32_t pw = presenter_->picture_width();
  const uint32_t ph = presenter_->picture_height();
  // Rounds up and keeps at least one pixel unless the side itself is 0: side 5 with share 0.5
  // gives 3, share 0 gives 1.
  auto part = [](uint32_t side, float share) {
    const float want = std::ceil(static_cast<float>(side) * std::clamp(share, 0.0f, 1.0f));
    return std::clamp(static_cast<uint32_t>(want), std::min<uint32_t>(side, 1), side);
  };
  const uint32_t width = part(pw, g_present_hook.width_share);
  const uint32_t height = part(ph, g_present_hook.height_share);
  if (presenter_->gdi()) {
    // GDI drew the picture from memory: the part is read from there at
    // once, with no device work on the engine's thread (a software device
    // took tens of milliseconds a copy at 1080p).
    if (copies.pictures++ % g_present_hook.every != 0 || width == 0 || height == 0) return;
    std::vector<uint8_t> pixels;
    if (presenter_->snapshot_region(0, 0, width, height, &pixels))
      g_present_hook.on_read(presented_counter.QuadPart, pw, ph, pixels.data(), width, height);
    return;
  }
  ID3D11Device* device = presenter_->device();
  ComPtr<ID3D11DeviceContext> context;
  if (device) device->GetImmediateContext(context.put());
  if (!device || !context) return;
  // Old textures fit neither another device nor another size, so they are dropped together with
  // any copy still on its way.
  if (device != copies.device || width != copies.width || height != copies.height) {
    copies = HookCopies{};
    copies.device = device;
    copies.width = width;
    copies.height = height;
  }
  // Earlier copies first: by now the device has drawn them.
  for (HookCopy& slot : copies.slots) {
    if (!slot.pending) continue;
    D3D11_MAPPED_SUBRESOURCE mapped{};
    const HRESULT hr = context->Map(slot.staging.get(), 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
    // The slot stays pending and is tried again after the next picture.
    if (hr == DXGI_ERROR_WAS_STILL_DRAWING) continue;
    slot.pending = false;
    if (FAILED(hr)) continue;
    std::vector<uint8_t> pixels(size_t{width} * 4 * height);
    // The device may pad its rows, so RowPitch can exceed width * 4. Copying row by row gives the
    // hook tightly packed pixels.
    for (uint32_t row = 0; row < height; ++row)
      std::memcpy(pixels.data() + size_t{row} * width * 4,
                  static_cast<const uint8_t*>(mapped.pData) + size_t{row} * mapped.RowPitch, size_t{width} * 4);
    context->Unmap(slot.staging.get(), 0);
    // Uses the counter and picture size stored with the copy, because the current ones belong to a
    // later picture.
    g_present_hook.on_read(slot.counter, slot.picture_width, slot.picture_height, pixels.data(), width, height);
  }
  // The count starts at 0, so with every = 3 pictures 0, 3 and 6 are taken. This comes after the
  // loop above so that finished copies are delivered on skipped pictures too.
  if (copies.pictures++ % g_present_hook.every != 0 || width == 0 || height == 0) return;
  for (HookCopy& slot : copies.slots) {
    // With both slots still pending the loop runs out and this picture is not sampled.
    if (slot.pending) continue;
    if (!slot.staging) {
      const D3D11_TEXTURE2D_DESC td =
          texture_desc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
      if (FAILED(device->CreateTexture2D(&td, nullptr, slot.staging.put()))) return;
    }
    if (!presenter_->copy_region(0, 0, slot.staging.get())) return;
    slot.pending = true;
    slot.counter = presented_counter.QuadPart;
    slot.picture_width = pw;
    slot.picture_height = ph;
    return;
  }
}
#endif


namespace {

float clamp_sharpening(float f) {
  // Written as a negated comparison because every comparison with NaN is false; a plain f < 0
  // would let NaN through.
  if (!(f >= 0.0f)) return 0.0f;  // also NaN
  return std::min(f, kMaxSharpening);
}

}  // namespace

// ---- UI thread.

void SessionEngine::request_resize(int width, int height) {
  // Only records the wish for the engine thread; the interface thread does not touch the presenter
  // here.
  assert_ui_thread();
  resize_width_ = width;
  resize_height_ = height;
  resize_pending_ = true;
}

void SessionEngine::set_view_transform(float zoom, float pan_x, float pan_y) {
  assert_ui_thread();
  std::lock_guard<std::mutex> lock(transform_mutex_);
  // Logged on a zoom change only, so dragging the picture does not fill the log.
  if (zoom != zoom_)
    LOG_INFO("view transform zoom=%.2f pan=%.0f,%.0f view=%dx%d", zoom, pan_x, pan_y, resize_width_.load(),
             resize_height_.load());
  zoom_ = zoom;
  pan_x_ = pan_x;
  pan_y_ = pan_y;
  transform_pending_ = true;
}

void SessionEngine::set_view_region(float x, float y, float width, float height) {
  assert_ui_thread();
  std::lock_guard<std::mutex> lock(views_mutex_);
  view_region_ = {x, y, width, height};
  // Each change to the requested views, region or sharpening raises this version under the lock;
  // sync_views compares it with the version it last applied.
  views_version_.fetch_add(1);
}

void SessionEngine::set_sharpening(float factor) {
  assert_ui_thread();
  std::lock_guard<std::mutex> lock(views_mutex_);
  if (factor != sharpening_ || std::isnan(factor) || std::isnan(sharpening_))
    LOG_INFO("picture sharpening %d%%", static_cast<int>(std::lround(factor * 100.0f)));
  // Stored as given; sync_views clamps it before it reaches a presenter.
  sharpening_ = factor;
  views_version_.fetch_add(1);
}

void SessionEngine::set_extra_view_size(HWND window, int width, int height) {
  assert_ui_thread();
  std::lock_guard<std::mutex> lock(views_mutex_);
  for (ExtraView& view : requested_views_) {
    if (view.window != window) continue;
    // An unchanged size leaves the version alone and so spares a full pass of sync_views. A window
    // that was not requested is ignored.
    if (view.pixel_width == width && view.pixel_height == height) return;
    view.pixel_width = width;
    view.pixel_height = height;
    views_version_.fetch_add(1);
    return;
  }
}

// Replaces the whole list. When a window drops out, the call blocks the interface thread until the
// engine has let go of it or kViewRemovalWaitMs has passed, so a caller normally gets the window
// back with no presenter on it.
void SessionEngine::set_extra_views(std::vector<ExtraView> views) {
  assert_ui_thread();
  bool removed = false;
  uint32_t version = 0;
  {
    std::lock_guard<std::mutex> lock(views_mutex_);
    for (const ExtraView& old : requested_views_) {
      const bool kept = std::any_of(views.begin(), views.end(),
                                    [&](const ExtraView& v) { return v.window == old.window; });
      if (!kept) removed = true;
    }
    requested_views_ = std::move(views);
    // fetch_add returns the old value, so + 1 gives the version that stands for this very list.
    version = views_version_.fetch_add(1) + 1;
  }
  // Without a running engine nothing would apply the version, and the wait would always use up its
  // full time. The lock is already released here; sync_views needs it to make progress.
  if (!removed || !running_.load()) return;
  const int64_t until = now_ms() + kViewRemovalWaitMs;
  while (views_applied_.load() < version && now_ms() < until) Sleep(5);
}

// ---- Engine thread.

void SessionEngine::release_views() {
  for (AttachedView& view : attached_views_) view.presenter->release();
  attached_views_.clear();
  attached_count_ = 0;
}

bool SessionEngine::presenter_device_lost() {
#if defined(KELVARON_TEST_BUILD)
  if (device_lost_for_tests_.load() && presenter_attached_.load()) return true;
#endif
  return presenter_attached_.load() && presenter_->device_lost();
}

// Attaches the main presenter when it is missing or no longer fits the window, device or renderer
// setting. Returns true only when this call attached it, so a presenter that was already in place
// gives false, as does a failure.
bool SessionEngine::ensure_presenter() {
  const HWND window = session_window_.load();
  if (presenter_attached_.load()) {
    const char* why = nullptr;
    if (window != attached_window_) {
      why = "window changed";
    } else if (presenter_device_lost()) {
      why = "device lost";
    } else if (software_rendering_ != software_rendering_applied_) {
      why = "renderer setting changed";
    }
    if (why) {
      LOG_WARN("presenter re-attach (%s)", why);
      // Clearing the flag is enough: the block further down then attaches again within the same
      // call.
      presenter_attached_ = false;
#if defined(KELVARON_TEST_BUILD)
      device_lost_for_tests_ = false;
#endif
    }
  }
  if (presenter_->state().vsync != vsync_.load()) {
    presenter_->set_vsync(vsync_.load());
    LOG_INFO("presenter: vsync %s", vsync_.load() ? "on" : "off");
  }
  bool attached_now = false;
  if (!presenter_attached_.load()) {
    if (window && presenter_->attach(window, software_rendering_)) {
      // The decoder must follow the presenter to its new device. An earlier native refusal
      // concerned the old device, so it is forgotten, and closing drops the decoder opened before
      // the switch.
      decoder_->set_device(presenter_->device());
      decoder_->clear_native_refused();
      decoder_->close();
      // Extra views were attached with the old presenter's device. They are let go, and the raised
      // version makes sync_views build them again on the new one.
      release_views();
      views_version_.fetch_add(1);
      presenter_attached_ = true;
      attached_window_ = window;
      software_rendering_applied_ = software_rendering_;
      LOG_INFO("presenter attached to hwnd %p", static_cast<void*>(window));
      attached_now = true;
    } else {
      LOG_ERROR("presenter attach failed (hwnd=%p)", static_cast<void*>(window));
    }
  }
  // Pictures GDI draws must reach memory anyway.
  const bool software_decoding = !hardware_decoding_ || presenter_->warp() || presenter_->gdi();
  decoder_->set_software_only(software_decoding);
  resize_pending_ = true;
  return attached_now;
}

// Brings crop, sharpening and extra views in line with the latest request. Does nothing while the
// version is already applied or the main presenter is not attached; in the latter case the request
// stays open.
void SessionEngine::sync_views() {
  // Read before the lists are copied. A change that slips in between has a higher version and so
  // causes another pass, where reading it afterwards could mark an unseen change as applied.
  const uint32_t version = views_version_.load();
  if (version == views_applied_.load() || !presenter_attached_.load()) return;
  std::vector<ExtraView> requested;
  std::array<float, 4> region{};
  float sharpening = 0;
  {
    // Only the copying happens under the lock, so the interface thread does not wait for device
    // work.
    std::lock_guard<std::mutex> lock(views_mutex_);
    requested = requested_views_;
    region = view_region_;
    sharpening = clamp_sharpening(sharpening_);
  }
  presenter_->set_crop(region[0], region[1], region[2], region[3]);
  presenter_->set_sharpen(sharpening);
  // Redraws the picture already held, so a new crop or sharpening shows without waiting for the
  // host's next picture.
  if (presenter_->ready()) presenter_->render(presenter_->picture_width(), presenter_->picture_height());

  std::vector<AttachedView> kept;
  for (AttachedView& view : attached_views_) {
    const bool wanted = std::any_of(requested.begin(), requested.end(),
                                    [&](const ExtraView& r) { return r.window == view.request.window; });
    if (wanted) {
      // Views are matched by window. One that stays keeps its presenter, and only its request is
      // refreshed below.
      kept.push_back(std::move(view));
    } else {
      view.presenter->release();
    }
  }
  attached_views_ = std::move(kept);

  for (const ExtraView& request : requested) {
    auto it = std::find_if(attached_views_.begin(), attached_views_.end(),
                           [&](const AttachedView& v) { return v.request.window == request.window; });
    if (it == attached_views_.end()) {
      auto presenter = D3D11Presenter::create();
      // The swap chain goes on the view's surface, so GDI can take the
      // view over later.
      if (!request.window || !presenter->attach_shared(present_surface_of(request.window), presenter_->device())) {
        LOG_WARN("extra view %p: cannot attach a presenter", static_cast<void*>(request.window));
        presenter->release();
        // A view that fails here is still requested but is tried again only after the version next
        // changes, since this pass counts as applied.
        continue;
      }
      LOG_INFO("extra view %p shows %.3f,%.3f %.3fx%.3f of the picture", static_cast<void*>(request.window),
               request.x, request.y, request.width, request.height);
      attached_views_.push_back(AttachedView{request, std::move(presenter)});
      // push_back may move the vector's storage, so the iterator is taken anew.
      it = attached_views_.end() - 1;
    }
    it->request = request;
    D3D11Presenter& p = *it->presenter;
    p.set_crop(request.x, request.y, request.width, request.height);
    p.set_sharpen(sharpening);
    if (request.pixel_width > 0 && request.pixel_height > 0)
      p.resize(static_cast<uint32_t>(request.pixel_width), static_cast<uint32_t>(request.pixel_height));
    // Shows the current picture at once; on a still remote screen the next one may be long in
    // coming.
    if (ever_presented_) present_to(p, video_width_.load(), video_height_.load());
  }
  attached_count_ = attached_views_.size();
  // Stored last: set_extra_views waits for this value, and by now the presenters of removed
  // windows are released.
  views_applied_ = version;
}

// Draws the decoder's latest picture on one presenter. The source is looked for in a fixed order:
// NV12 planes in memory, then a texture on the device, then the BGRA buffer filled by on_video.
// False means nothing was drawn.
bool SessionEngine::present_to(D3D11Presenter& target, int width_limit, int height_limit) {
  // Cuts off padding the decoder adds: 1088 decoded rows with a host height of 1080 give 1080. A
  // limit of 0 or less means none.
  auto limited = [](uint32_t size, int limit) {
    return limit > 0 ? std::min(size, static_cast<uint32_t>(limit)) : size;
  };
  if (decoder_->nv12_valid()) {
    const uint32_t w = limited(decoder_->output_width(), width_limit);
    const uint32_t h = limited(decoder_->output_height(), height_limit);
    const uint32_t stride = decoder_->nv12_stride();
    const std::vector<uint8_t>& planes = decoder_->nv12_bytes();
    // The interleaved chroma rows follow the decoder's own luma rows.
    const uint32_t luma_rows = decoder_->output_height() & ~1u;
    // The direct way is taken only when the drawn height equals the decoder's rows, because
    // present_nv12 is not told where the chroma begins. With 1080 of 1088 rows it begins at row
    // 1088, so the conversion below handles that case.
    if ((h & ~1u) == luma_rows && target.present_nv12(planes.data(), stride, w, h)) return true;
    const uint32_t even_w = w & ~1u;
    const uint32_t even_h = h & ~1u;
    if (even_w < 2 || even_h < 2 || stride < even_w) return false;
    // NV12 needs one and a half times stride * rows; a shorter buffer would be read past its end.
    if (planes.size() < size_t{stride} * luma_rows + size_t{stride} * (luma_rows / 2)) return false;
    // Reuses the buffer that on_video decodes into, so the converted picture replaces whatever
    // BGRA it held.
    decoded_stride_ = even_w * 4;
    decoded_bgra_.resize(size_t{decoded_stride_} * even_h);
    libyuv::NV12ToARGBMatrix(planes.data(), static_cast<int>(stride), planes.data() + size_t{stride} * luma_rows,
                             static_cast<int>(stride), decoded_bgra_.data(), static_cast<int>(decoded_stride_),
                             &libyuv::kYuvF709Constants, static_cast<int>(even_w), static_cast<int>(even_h));
    return target.present_bgra(even_w, even_h, decoded_stride_, decoded_bgra_.data());
  }
  if (ID3D11Texture2D* texture = decoder_->picture_texture()) {
    return target.present_texture(texture, decoder_->picture_slice(), limited(decoder_->output_width(), width_limit),
                                  limited(decoder_->output_height(), height_limit));
  }
  if (decoded_bgra_.empty() || decoded_stride_ == 0) return false;
  return target.present_bgra(decoded_width_, decoded_height_, decoded_stride_, decoded_bgra_.data());
}

void SessionEngine::present() {
  if (!presenter_attached_.load()) return;
  // The first picture of a link is drawn even out of sight, so that the status texts and
  // first_frame below still come. After that nothing is drawn, and clearing the arrival time keeps
  // a stale latency sample out.
  if (out_of_sight_ && presented_this_link_) {
    last_video_at_ = 0;
    return;
  }
  const int width = video_width_.load();
  const int height = video_height_.load();
  const int64_t t0 = now_ms();
  const bool ok = present_to(*presenter_, width, height);
  // The picture's road ends on this window; further views draw it again.
  if (ok) picture_note(PictureStage::Presented);
  picture_end();
  // The presenter may have left Direct3D for GDI on this picture: from now
  // on the decoder hands over pictures in memory.
  if (presenter_->gdi()) decoder_->set_software_only(true);
#if defined(KELVARON_TEST_BUILD)
  // Taken before the extra views are drawn, so their cost does not shift the main window's time.
  LARGE_INTEGER presented_counter{};
  if (g_present_hook.on_presented) QueryPerformanceCounter(&presented_counter);
#endif
  // A failure on an extra view is not counted; only the main window decides whether the picture
  // was presented.
  for (AttachedView& view : attached_views_) present_to(*view.presenter, width, height);
  if (ok) {
#if defined(KELVARON_TEST_BUILD)
    if (g_present_hook.on_presented) run_present_hook(presented_counter);
#endif
    ++period_frames_;
    ++frames_presented_;
    // Each arrival gives at most one sample: the time is cleared after use, so drawing the same
    // picture again adds none.
    if (last_video_at_ != 0) {
      const int64_t d = engine_now() - last_video_at_;
      if (d >= 0 && d <= kMaxLatencySampleMs) {
        latency_sum_ += static_cast<uint32_t>(d);
        // Covers the main window and the extra views. heads_up_tick takes it off the latency, so
        // that waiting for the screen does not pass for slow decoding.
        if (vsync_.load()) vsync_wait_sum_ += static_cast<uint32_t>(now_ms() - t0);
      }
      last_video_at_ = 0;
    }
    present_failures_ = 0;
    if (!presented_this_link_) {
      presented_this_link_ = true;
      // presented_this_link_ tells the first picture of the current link, ever_presented_ the
      // first of all. A reconnect therefore reports the picture as restored and does not raise
      // first_frame again.
      if (ever_presented_) {
        LOG_INFO("picture is back on the new link %dx%d", width, height);
        status_text.notify(L"画面已恢复");
      } else {
        ever_presented_ = true;
        LOG_INFO("first frame presented %dx%d", width, height);
        status_text.notify(L"已连接");
        first_frame.notify(width, height);
      }
    }
  } else {
    ++present_failures_;
    // The first three failures are logged, then every 300th, as this can repeat with each picture.
    if (present_failures_ <= 3 || present_failures_ % 300 == 0)
      LOG_WARN("present failed #%u (%ux%u, attached=%d)", present_failures_, static_cast<unsigned>(width),
               static_cast<unsigned>(height), 1);
  }
  // Runs after a failed present too, so the interface learns the new size even when the picture
  // could not be drawn.
  if (width != last_picture_width_ || height != last_picture_height_) {
    last_picture_width_ = width;
    last_picture_height_ = height;
    picture_size.notify(width, height);
  }
}

}  // namespace kelvaron

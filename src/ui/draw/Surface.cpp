/*
 * Draws a toolkit window's picture with Direct2D in two stages: shapes, shadows, logos and icons
 * go into an off-screen target, and EndDraw copies the finished picture to the current target,
 * which is a snapshot bitmap, a paint DC or a window. Init has to make the factories first, then
 * EnsureTarget or CreateSnapshotTarget makes a target, and a pass runs from BeginDraw to EndDraw,
 * with BindPaintDc before it when painting to a DC. BeginDraw rebuilds the off-screen target, its
 * brush and its SVG device after a release, so code that changes the DPI or the drawn size just
 * releases them. Shadows are computed on the CPU and kept as bitmaps between passes.
 */
#include "ui/draw/Surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/Log.h"

namespace ui {
namespace {

// CLSID_WICImagingFactory2, which MinGW's wincodec.h does not declare.
constexpr GUID kClsidWicFactory2 = {0x317d06e8, 0x5f24, 0x433d, {0xbd, 0xf7, 0x79, 0xce, 0x68, 0xd8, 0xab, 0xc2}};

constexpr float kRadiansPerDegree = 0.017453292f;
constexpr float kFullCircleDegrees = 359.9f;
// Side of the square coordinate space icons are drawn in; DrawSvgIcon stretches it to the
// destination, so a 48-unit destination gives a factor of 2.
constexpr float kViewportSide = 24.0f;

// Half away from zero, as every rounding of this toolkit.
int round_int(float v) { return static_cast<int>(std::lround(v)); }

D2D1_POINT_2F to_d2d(Point p) { return D2D1::Point2F(p.x, p.y); }

// a applied first, then b.
D2D1_MATRIX_3X2_F multiply(const D2D1_MATRIX_3X2_F& a, const D2D1_MATRIX_3X2_F& b) {
  D2D1_MATRIX_3X2_F m;
  m._11 = a._11 * b._11 + a._12 * b._21;
  m._12 = a._11 * b._12 + a._12 * b._22;
  m._21 = a._21 * b._11 + a._22 * b._21;
  m._22 = a._21 * b._12 + a._22 * b._22;
  // The translation of a goes through the linear part of b before b's own is added. Swapping the
  // arguments would therefore scale the offset as well.
  m._31 = a._31 * b._11 + a._32 * b._21 + b._31;
  m._32 = a._31 * b._12 + a._32 * b._22 + b._32;
  return m;
}

// One pass of a box blur of radius k along `count` lines of `n` samples, the
// samples of a line `step` apart and the lines `stride` apart. Samples beyond
// either end repeat the end sample.
void box_pass(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int n, int count, int step, int stride,
              int k) {
  // The samples a window covers: the centre and k on either side, so k = 1 averages three.
  const int window = 2 * k + 1;
  for (int line = 0; line < count; ++line) {
    const uint8_t* src = in.data() + static_cast<size_t>(line) * stride;
    uint8_t* dst = out.data() + static_cast<size_t>(line) * stride;
    auto at = [&](int i) { return static_cast<int>(src[static_cast<size_t>(std::clamp(i, 0, n - 1)) * step]); };
    int sum = 0;
    for (int j = -k; j <= k; ++j) sum += at(j);
    dst[0] = static_cast<uint8_t>(std::min(255, sum / window));
    // The sum slides along the line: the sample entering on the right is added and the one leaving
    // on the left subtracted, so the cost does not grow with k. With k = 1 and samples 0, 0, 255
    // the sums are 0, 255 and 510, giving 0, 85 and 170. The samples subtracted lie behind the
    // write position, so in and out must be different buffers.
    for (int i = 1; i < n; ++i) {
      sum += at(std::min(n - 1, i + k));
      sum -= at(std::max(0, i - k - 1));
      dst[static_cast<size_t>(i) * step] = static_cast<uint8_t>(std::min(255, sum / window));
    }
  }
}

}  // namespace

// Makes a new factory on each call, asking for the version 2 class through the version 1
// interface, which covers what this code uses.
ComPtr<IWICImagingFactory> CreateWicFactory() {
  ComPtr<IWICImagingFactory> factory;
  const HRESULT hr = CoCreateInstance(kClsidWicFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<void**>(factory.GetAddressOf()));
  if (FAILED(hr)) return nullptr;
  return factory;
}

// Turns a shadow given in DIPs into whole device pixels, leaving out its position so that equal
// rectangles anywhere share one bitmap. A 40 by 20 rectangle with blur 8 at scale 1.5 gives W =
// 60, H = 30 and B = 12, hence a bitmap of 84 by 54. The radius stays fractional and is capped at
// half the shorter side, here 15, beyond which the corners would overlap.
ShadowGeometry ShadowGeometryFor(const Rect& rect, float radius, float blur, float offsetY, const Color& color,
                                 float scale) {
  ShadowGeometry g;
  g.B = round_int(blur * scale);
  g.W = round_int(rect.Width() * scale);
  g.H = round_int(rect.Height() * scale);
  g.r = std::min(std::min(g.W, g.H) * 0.5f, radius * scale);
  g.Y = round_int(offsetY * scale);
  g.A = round_int(std::clamp(color.a, 0.0f, 1.0f) * 255.0f);
  return g;
}

// Packs the geometry into one number for the lookup in DrawShadow. The radius counts in quarter
// pixels, so 6.0 and 6.1 both enter as 24 and share a bitmap.
uint64_t ShadowKey(const ShadowGeometry& g) {
  uint64_t k = (static_cast<uint64_t>(g.W) << 16) ^ static_cast<uint64_t>(g.H);
  k = (k << 12) ^ static_cast<uint64_t>(static_cast<int64_t>(std::lround(4 * g.r)));
  k = (k << 8) ^ static_cast<uint64_t>(g.B);
  // The mask keeps a negative offset from sign-extending over the fields above: -2 enters as 254.
  k = (k << 8) ^ static_cast<uint64_t>(g.Y & 255);
  k = (k << 4) ^ static_cast<uint64_t>(static_cast<uint32_t>(g.A) << 24);
  return k;
}

// Rasterises the rounded rectangle as an alpha mask, blurs the mask, then colours it. The mask has
// a margin of B pixels on each side for the blur to spread into.
std::vector<uint32_t> BuildShadowPixels(const ShadowGeometry& g, const Color& color) {
  const int S = g.S();
  const int U = g.U();
  std::vector<uint8_t> mask(static_cast<size_t>(S) * U);
  const float cx = g.B + g.W / 2.0f;
  // The vertical offset is built into the picture here, which is why DrawShadow leaves it out when
  // it places the bitmap.
  const float cy = g.B + g.Y + g.H / 2.0f;
  // Half extents of the rectangle with the corner radius taken off; the distance below adds the
  // radius back, which rounds the corners.
  const float hx = g.W / 2.0f - g.r;
  const float hy = g.H / 2.0f - g.r;
  for (int y = 0; y < U; ++y) {
    for (int x = 0; x < S; ++x) {
      const float dx = std::fabs(x + 0.5f - cx) - hx;
      const float dy = std::fabs(y + 0.5f - cy) - hy;
      // Signed distance from the pixel centre to the outline, negative inside. The hypot part
      // measures from outside the inner rectangle, the min part from within it.
      const float d = std::hypot(std::max(dx, 0.0f), std::max(dy, 0.0f)) + std::min(std::max(dx, dy), 0.0f) - g.r;
      // Coverage falls from 1 to 0 over one pixel across the outline. A pixel centre exactly on it
      // has d = 0 and gets half the alpha: 128 when A is 255.
      mask[static_cast<size_t>(y) * S + x] = static_cast<uint8_t>(round_int(g.A * std::clamp(0.5f - d, 0.0f, 1.0f)));
    }
  }
  // Two passes in each direction reach 2k pixels. With B = 12, k is 6 and the blur reaches 12,
  // just filling the margin. The minimum of 1 softens the edge slightly even when the blur is 0.
  const int k = std::max(1, g.B / 2);
  std::vector<uint8_t> other(mask.size());
  // The two buffers take turns as source and destination, and the even number of passes leaves the
  // result in mask. Columns use the same routine with the sample step and the line stride
  // exchanged.
  box_pass(mask, other, S, U, 1, S, k);   // rows
  box_pass(other, mask, U, S, S, 1, k);   // columns
  box_pass(mask, other, S, U, 1, S, k);   // rows
  box_pass(other, mask, U, S, S, 1, k);   // columns
  const uint32_t red = static_cast<uint32_t>(round_int(color.r * 255));
  const uint32_t green = static_cast<uint32_t>(round_int(color.g * 255));
  const uint32_t blue = static_cast<uint32_t>(round_int(color.b * 255));
  std::vector<uint32_t> pixels(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    const uint32_t c = mask[i];
    // Premultiplied, as the bitmap format in DrawShadow demands, with blue in the lowest byte and
    // alpha in the highest. Full red at alpha 128 becomes red 128, alpha 128.
    pixels[i] = (blue * c / 255) | ((green * c / 255) << 8) | ((red * c / 255) << 16) | (c << 24);
  }
  return pixels;
}

// The SVG factory is kept rather than called here, because an SVG device belongs to one off-screen
// target and BeginDraw makes a new one with each of those.
Surface::Surface() : svgDeviceFactory_(MakeSystemSvgDevice) {}

Surface::~Surface() { Discard(); }

// Makes the objects that do not depend on a target or device. Discard leaves them alone, so a lost
// target can be rebuilt without calling this again. On failure, whatever was made before the
// failing step stays.
bool Surface::Init() {
  HRESULT hr = D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr,
                                 reinterpret_cast<void**>(d2dFactory.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    LOG_ERROR("ui: D2D1CreateFactory failed: 0x%08lx", static_cast<unsigned long>(hr));
    return false;
  }
  hr = DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                           reinterpret_cast<IUnknown**>(dwriteFactory.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    LOG_ERROR("ui: DWriteCreateFactory failed: 0x%08lx", static_cast<unsigned long>(hr));
    return false;
  }
  const D2D1_STROKE_STYLE_PROPERTIES props = D2D1::StrokeStyleProperties(
      D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_LINE_JOIN_ROUND, 10.0f,
      D2D1_DASH_STYLE_SOLID, 0.0f);
  hr = d2dFactory->CreateStrokeStyle(&props, nullptr, 0, strokeStyle.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOG_ERROR("ui: CreateStrokeStyle failed: 0x%08lx", static_cast<unsigned long>(hr));
    return false;
  }
  return true;
}

// A snapshot target takes precedence, so while one exists drawing goes to it even though the
// window's own target is still there.
ID2D1RenderTarget* Surface::CurrentTarget() const {
  if (snapshotTarget) return snapshotTarget.Get();
  if (dcTarget) return dcTarget.Get();
  return windowTarget.Get();
}

// Zero stands for 96; 144 gives a scale of 1.5. The off-screen target was made for the old DPI and
// the shadows were rounded to pixels at the old scale, so both are dropped and made again at the
// next pass.
void Surface::SetDpi(unsigned newDpi) {
  dpi = newDpi == 0 ? 96 : newDpi;
  scale = dpi / 96.0f;
  if (ID2D1RenderTarget* target = CurrentTarget()) target->SetDpi(static_cast<float>(dpi), static_cast<float>(dpi));
  ReleaseDeviceResources();
  shadowCache.clear();
}

bool Surface::EnsureTarget(HWND window) {
  // An existing target is kept as it is; its size is not compared with the window's.
  if (windowTarget || dcTarget) return true;
  if (!d2dFactory) return false;
  // A DC target takes no window or size here. BindPaintDc has to give it a DC before a pass can
  // draw to it.
  if (gdiPresent) {
    const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE),
        static_cast<float>(dpi), static_cast<float>(dpi));
    const HRESULT hr = d2dFactory->CreateDCRenderTarget(&props, dcTarget.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      LOG_ERROR("ui: CreateDCRenderTarget failed: 0x%08lx", static_cast<unsigned long>(hr));
      dcTarget.Reset();
      return false;
    }
    return true;
  }
  RECT rc{};
  GetClientRect(window, &rc);
  const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
      D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
      static_cast<float>(dpi), static_cast<float>(dpi));
  const D2D1_HWND_RENDER_TARGET_PROPERTIES hwnd_props = D2D1::HwndRenderTargetProperties(
      window, D2D1::SizeU(static_cast<UINT32>(std::max<LONG>(0, rc.right - rc.left)),
                          static_cast<UINT32>(std::max<LONG>(0, rc.bottom - rc.top))),
      D2D1_PRESENT_OPTIONS_NONE);
  const HRESULT hr = d2dFactory->CreateHwndRenderTarget(&props, &hwnd_props, windowTarget.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOG_ERROR("ui: CreateHwndRenderTarget failed: 0x%08lx", static_cast<unsigned long>(hr));
    windowTarget.Reset();
    return false;
  }
  return true;
}

// Call before BeginDraw in each paint, as the DC is valid for that paint alone. Returns false
// without a DC target, so it does nothing for a surface using windowTarget.
bool Surface::BindPaintDc(HDC dc, int widthPx, int heightPx) {
  if (!dcTarget || !dc || widthPx < 1 || heightPx < 1) return false;
  const RECT whole{0, 0, widthPx, heightPx};
  // Read before BindDC, which replaces the size with that of the new rectangle.
  const D2D1_SIZE_U before = dcTarget->GetPixelSize();
  const HRESULT hr = dcTarget->BindDC(dc, &whole);
  if (FAILED(hr)) {
    LOG_WARN("ui: BindDC failed: 0x%08lx", static_cast<unsigned long>(hr));
    return false;
  }
  // The off-screen picture is made at the target's size.
  if (before.width != static_cast<UINT32>(widthPx) || before.height != static_cast<UINT32>(heightPx)) {
    ReleaseDeviceResources();
  }
  return true;
}

// Bitmap and target are built in locals and moved into the members at the end, so a failure leaves
// the previous snapshot target usable.
bool Surface::CreateSnapshotTarget(UINT widthPx, UINT heightPx) {
  if (!d2dFactory || widthPx == 0 || heightPx == 0) return false;
  ComPtr<IWICImagingFactory> wic = CreateWicFactory();
  if (!wic) return false;
  ComPtr<IWICBitmap> bitmap;
  if (FAILED(wic->CreateBitmap(widthPx, heightPx, GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad,
                               bitmap.GetAddressOf()))) {
    return false;
  }
  const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
      D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
      static_cast<float>(dpi), static_cast<float>(dpi));
  ComPtr<ID2D1RenderTarget> target;
  const HRESULT hr = d2dFactory->CreateWicBitmapRenderTarget(bitmap.Get(), &props, target.GetAddressOf());
  if (FAILED(hr)) {
    LOG_WARN("ui: CreateWicBitmapRenderTarget failed: 0x%08lx", static_cast<unsigned long>(hr));
    return false;
  }
  // The off-screen target and the shadow bitmaps were made from the target in use until now, and
  // cannot be carried over to an unrelated one.
  ReleaseDeviceResources();
  shadowCache.clear();
  snapshotBitmap = std::move(bitmap);
  snapshotTarget = std::move(target);
  snapshotWidth = widthPx;
  snapshotHeight = heightPx;
  return true;
}

// Grows the bitmap per axis and does not shrink it: with 800 by 600 at hand, a request for 400 by
// 900 makes 800 by 900, of which 400 by 900 is used.
bool Surface::ReuseSnapshotTarget(UINT widthPx, UINT heightPx) {
  if (widthPx == 0 || heightPx == 0) return false;
  UINT haveWidth = 0;
  UINT haveHeight = 0;
  if (!snapshotTarget || !snapshotBitmap || FAILED(snapshotBitmap->GetSize(&haveWidth, &haveHeight))) {
    // Without a usable bitmap the size counts as zero, which forces the creation below because
    // both requested sides are at least 1.
    haveWidth = haveHeight = 0;
  }
  if (haveWidth < widthPx || haveHeight < heightPx) {
    if (!CreateSnapshotTarget(std::max(widthPx, haveWidth), std::max(heightPx, haveHeight))) return false;
  } else {
    // The bitmap stays, but the off-screen target has the size of the previous snapshot and must
    // be made again for this one.
    ReleaseDeviceResources();
    shadowCache.clear();
  }
  // Set after CreateSnapshotTarget, which has just stored the full bitmap size here.
  snapshotWidth = widthPx;
  snapshotHeight = heightPx;
  return true;
}

// Starts a pass, making the off-screen target and what depends on it if they are absent.
// `recreated` tells the caller that a new target was made, so resources it created from the old
// one no longer fit. Nothing is cleared here: a target that was kept still shows the last pass,
// and new drawing goes over it.
bool Surface::BeginDraw(bool* recreated) {
  if (recreated) *recreated = false;
  ID2D1RenderTarget* target = CurrentTarget();
  if (!target) return false;
  if (!offscreen) {
    D2D1_SIZE_U px = target->GetPixelSize();
    // A reused snapshot bitmap can be larger than the part in use, and the off-screen picture has
    // the size of that part.
    if (target == snapshotTarget.Get() && snapshotWidth != 0) px = D2D1::SizeU(snapshotWidth, snapshotHeight);
    if (px.width == 0 || px.height == 0) return false;
    // ClearType text needs an opaque target, hence a format that ignores alpha.
    const D2D1_PIXEL_FORMAT format = D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE);
    // Both sizes are passed so that the pixel count is exact: 1200 pixels at scale 1.5 are 800
    // DIPs.
    const D2D1_SIZE_F dips = D2D1::SizeF(px.width / scale, px.height / scale);
    HRESULT hr = target->CreateCompatibleRenderTarget(&dips, &px, &format, D2D1_COMPATIBLE_RENDER_TARGET_OPTIONS_NONE,
                                                      offscreen.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      LOG_WARN("ui: CreateCompatibleRenderTarget failed: 0x%08lx", static_cast<unsigned long>(hr));
      offscreen.Reset();
      return false;
    }
    offscreen->SetDpi(static_cast<float>(dpi), static_cast<float>(dpi));
    offscreen->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_CLEARTYPE);
    hr = offscreen->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), brush.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      // Target and brush are dropped together; a target left without its brush would be taken as
      // complete by the next call.
      offscreen.Reset();
      brush.Reset();
      return false;
    }
    // May be null, in which case DrawSvgIcon returns false and the rest of the drawing is
    // unaffected.
    deviceContext = svgDeviceFactory_ ? svgDeviceFactory_(offscreen.Get()) : nullptr;
    if (recreated) *recreated = true;
  }
  offscreen->BeginDraw();
  offscreen->SetTransform(D2D1::Matrix3x2F::Identity());
  return true;
}

// Ends the pass and copies the picture to the current target. Direct2D reports errors of earlier
// draw calls here, so the result is where the caller learns that a target was lost.
HRESULT Surface::EndDraw() {
  if (!offscreen) return E_POINTER;
  HRESULT hr = offscreen->EndDraw();
  // A failed pass is not copied, so the target keeps what it showed before.
  if (FAILED(hr)) return hr;
  ID2D1RenderTarget* target = CurrentTarget();
  ComPtr<ID2D1Bitmap> bitmap;
  if (!target || FAILED(offscreen->GetBitmap(bitmap.GetAddressOf()))) return hr;
  const D2D1_SIZE_F size = bitmap->GetSize();
  target->BeginDraw();
  target->SetTransform(D2D1::Matrix3x2F::Identity());
  const D2D1_RECT_F dest = D2D1::RectF(0, 0, size.width, size.height);
  // Both sides share DPI and pixel size, so pixels map one to one and nearest neighbour keeps text
  // and thin lines sharp.
  target->DrawBitmap(bitmap.Get(), &dest, 1.0f, D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR, nullptr);
  return target->EndDraw();
}

// Drops what depends on the off-screen target, the users before the target itself. The shadow
// cache stays, as its bitmaps come from CurrentTarget; callers that replace or rescale that target
// clear it themselves.
void Surface::ReleaseDeviceResources() {
  svgCache.clear();
  iconPathCache.clear();
  logoCache.clear();
  deviceContext.reset();
  brush.Reset();
  offscreen.Reset();
}

// Drops the targets and everything made from them, but keeps the factories, stroke style, DPI and
// gdiPresent, so EnsureTarget can start again.
void Surface::Discard() {
  ReleaseDeviceResources();
  shadowCache.clear();
  windowTarget.Reset();
  dcTarget.Reset();
  snapshotTarget.Reset();
  snapshotBitmap.Reset();
  snapshotWidth = snapshotHeight = 0;
}

// Direct2D resources work only with the factory and target they came from, so they must change
// sides together; a new member belongs in this list too. The shadow clock goes with its cache
// because the lastUse values are compared against each other.
void Surface::Swap(Surface& o) {
  std::swap(dpi, o.dpi);
  std::swap(scale, o.scale);
  std::swap(d2dFactory, o.d2dFactory);
  std::swap(dwriteFactory, o.dwriteFactory);
  std::swap(strokeStyle, o.strokeStyle);
  std::swap(windowTarget, o.windowTarget);
  std::swap(gdiPresent, o.gdiPresent);
  std::swap(dcTarget, o.dcTarget);
  std::swap(snapshotTarget, o.snapshotTarget);
  std::swap(snapshotBitmap, o.snapshotBitmap);
  std::swap(snapshotWidth, o.snapshotWidth);
  std::swap(snapshotHeight, o.snapshotHeight);
  std::swap(offscreen, o.offscreen);
  std::swap(brush, o.brush);
  std::swap(deviceContext, o.deviceContext);
  std::swap(svgCache, o.svgCache);
  std::swap(iconPathCache, o.iconPathCache);
  std::swap(logoCache, o.logoCache);
  std::swap(shadowCache, o.shadowCache);
  std::swap(shadowClock, o.shadowClock);
  std::swap(svgDeviceFactory_, o.svgDeviceFactory_);
}

// All shapes share one brush, so each sets its colour right before drawing.
bool Surface::UseColor(const Color& color) {
  if (!brush) return false;
  brush->SetColor(color.ToD2D());
  return true;
}

void Surface::DrawLine(Point from, Point to, const Color& color, float width) {
  if (!offscreen || !UseColor(color)) return;
  offscreen->DrawLine(to_d2d(from), to_d2d(to), brush.Get(), width, strokeStyle.Get());
}

void Surface::StrokeEllipse(Point centre, float radius, const Color& color, float width) {
  if (!offscreen || !UseColor(color)) return;
  // No stroke style: a closed outline has no ends for round caps.
  offscreen->DrawEllipse(D2D1::Ellipse(to_d2d(centre), radius, radius), brush.Get(), width);
}

// Reads points[0] unconditionally, so count must be at least 1; the callers require 2 for a line
// and 3 for a polygon.
ComPtr<ID2D1PathGeometry> Surface::MakeFigure(const Point* points, int count, bool closed) {
  ComPtr<ID2D1PathGeometry> geometry;
  if (!d2dFactory || FAILED(d2dFactory->CreatePathGeometry(geometry.GetAddressOf()))) return nullptr;
  ComPtr<ID2D1GeometrySink> sink;
  if (FAILED(geometry->Open(sink.GetAddressOf()))) return nullptr;
  sink->BeginFigure(to_d2d(points[0]), closed ? D2D1_FIGURE_BEGIN_FILLED : D2D1_FIGURE_BEGIN_HOLLOW);
  for (int i = 1; i < count; ++i) sink->AddLine(to_d2d(points[i]));
  sink->EndFigure(closed ? D2D1_FIGURE_END_CLOSED : D2D1_FIGURE_END_OPEN);
  // The sink's calls return nothing, so Close is where a bad figure shows up.
  if (FAILED(sink->Close())) return nullptr;
  return geometry;
}

void Surface::DrawPolyline(const Point* points, int count, const Color& color, float width) {
  if (!offscreen || !points || count < 2) return;
  ComPtr<ID2D1PathGeometry> geometry = MakeFigure(points, count, false);
  if (!geometry || !UseColor(color)) return;
  offscreen->DrawGeometry(geometry.Get(), brush.Get(), width, strokeStyle.Get());
}

void Surface::FillPolygon(const Point* points, int count, const Color& color) {
  if (!offscreen || !points || count < 3) return;
  ComPtr<ID2D1PathGeometry> geometry = MakeFigure(points, count, true);
  if (!geometry || !UseColor(color)) return;
  offscreen->FillGeometry(geometry.Get(), brush.Get());
}

// The arc is built from cubic Bézier pieces of at most 90 degrees rather than
// an arc segment: Wine's geometry sink draws nothing for arc segments, and the
// Bézier figure is the same on Windows.
void Surface::StrokeArc(Point c, float radius, float startDeg, float sweepDeg, const Color& color, float width) {
  // Written as a negated comparison so that a NaN radius is refused too.
  if (!offscreen || !(radius > 0) || sweepDeg == 0 || !std::isfinite(sweepDeg) || !std::isfinite(startDeg)) return;
  // A nearly complete turn is drawn as a closed circle, which has no seam where the ends would
  // meet.
  if (std::fabs(sweepDeg) >= kFullCircleDegrees) {
    StrokeEllipse(c, radius, color, width);
    return;
  }
  // Angle 0 is at the top and 90 degrees at the right; the cosine is subtracted because y grows
  // downwards.
  auto at = [&](float a) { return D2D1::Point2F(c.x + std::sin(a) * radius, c.y - std::cos(a) * radius); };
  ComPtr<ID2D1PathGeometry> geometry;
  if (!d2dFactory || FAILED(d2dFactory->CreatePathGeometry(geometry.GetAddressOf()))) return;
  ComPtr<ID2D1GeometrySink> sink;
  if (FAILED(geometry->Open(sink.GetAddressOf()))) return;
  const float start = startDeg * kRadiansPerDegree;
  const float sweep = sweepDeg * kRadiansPerDegree;
  // A sweep of 270 degrees makes three pieces of 90, one of 100 makes two of 50. The sweep is not
  // zero here, so there is at least one piece to divide by.
  const int pieces = static_cast<int>(std::ceil(std::fabs(sweepDeg) / 90.0f));
  const float step = sweep / pieces;
  // Handle length at which a cubic follows the circle closely: about 5.52 for a 90-degree piece of
  // radius 10. A negative sweep makes step and k negative, which turns the handles round for the
  // anticlockwise direction.
  const float k = 4.0f / 3.0f * std::tan(step / 4.0f) * radius;
  sink->BeginFigure(at(start), D2D1_FIGURE_BEGIN_HOLLOW);
  for (int i = 0; i < pieces; ++i) {
    const float a0 = start + step * i;
    const float a1 = a0 + step;
    const D2D1_POINT_2F p0 = at(a0);
    const D2D1_POINT_2F p1 = at(a1);
    // The tangent at angle a, in the direction of growing angles, is (cos a, sin a).
    D2D1_BEZIER_SEGMENT segment;
    segment.point1 = D2D1::Point2F(p0.x + k * std::cos(a0), p0.y + k * std::sin(a0));
    segment.point2 = D2D1::Point2F(p1.x - k * std::cos(a1), p1.y - k * std::sin(a1));
    segment.point3 = p1;
    sink->AddBezier(&segment);
  }
  sink->EndFigure(D2D1_FIGURE_END_OPEN);
  if (FAILED(sink->Close()) || !UseColor(color)) return;
  offscreen->DrawGeometry(geometry.Get(), brush.Get(), width, strokeStyle.Get());
}

// Spreads the colours evenly: three land at 0, 0.5 and 1. At least two are needed, or the position
// would divide by zero, and 16 is the size of the local array. The collection belongs to the
// off-screen target and has to be made anew when BeginDraw reports a new one.
ComPtr<ID2D1GradientStopCollection> Surface::CreateGradientStops(const Color* colors, int count) {
  if (!offscreen || !colors || count < 2 || count > 16) return nullptr;
  D2D1_GRADIENT_STOP stops[16];
  for (int i = 0; i < count; ++i) {
    stops[i].position = static_cast<float>(i) / static_cast<float>(count - 1);
    stops[i].color = colors[i].ToD2D();
  }
  ComPtr<ID2D1GradientStopCollection> collection;
  if (FAILED(offscreen->CreateGradientStopCollection(stops, static_cast<UINT32>(count), D2D1_GAMMA_2_2,
                                                      D2D1_EXTEND_MODE_CLAMP, collection.GetAddressOf()))) {
    return nullptr;
  }
  return collection;
}

void Surface::DrawShadow(const Rect& rect, float radius, float blur, float offsetY, const Color& color,
                         float opacity) {
  if (!offscreen || !(opacity > 0) || !(color.a > 0)) return;
  if (!std::isfinite(rect.left) || !std::isfinite(rect.top) || !std::isfinite(rect.right) ||
      !std::isfinite(rect.bottom) || !std::isfinite(offsetY) || !(radius >= 0) || !(blur >= 0)) {
    return;
  }
  // Checked as floats, before ShadowGeometryFor rounds to int, where huge values would not fit.
  // The radius needs no limit because it is capped by the rectangle there.
  if (rect.Width() * scale > kMaxShadowPixels || rect.Height() * scale > kMaxShadowPixels ||
      blur * scale > kMaxShadowPixels || std::fabs(offsetY * scale) > kMaxShadowPixels) {
    return;
  }
  const ShadowGeometry g = ShadowGeometryFor(rect, radius, blur, offsetY, color, scale);
  // Also catches inverted rectangles, whose width or height is negative.
  if (g.W < 1 || g.H < 1) return;
  const uint64_t key = ShadowKey(g);
  ID2D1Bitmap* bitmap = nullptr;
  for (ShadowEntry& entry : shadowCache) {
    if (entry.key == key) {
      entry.lastUse = ++shadowClock;
      bitmap = entry.bitmap.Get();
      break;
    }
  }
  if (!bitmap) {
    // Made from the parent target rather than the off-screen one, which can draw its bitmaps too;
    // this lets shadows outlive ReleaseDeviceResources.
    ID2D1RenderTarget* target = CurrentTarget();
    if (!target) return;
    const std::vector<uint32_t> pixels = BuildShadowPixels(g, color);
    const D2D1_BITMAP_PROPERTIES props = D2D1::BitmapProperties(
        D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), static_cast<float>(dpi),
        static_cast<float>(dpi));
    ComPtr<ID2D1Bitmap> made;
    if (FAILED(target->CreateBitmap(D2D1::SizeU(static_cast<UINT32>(g.S()), static_cast<UINT32>(g.U())),
                                    pixels.data(), static_cast<UINT32>(4 * g.S()), &props, made.GetAddressOf()))) {
      return;
    }
    // A full cache gives up the entry unused for longest. Hits and insertions both advance the
    // clock, so the smallest lastUse marks it.
    if (shadowCache.size() >= kMaxShadowCache) {
      auto oldest = std::min_element(shadowCache.begin(), shadowCache.end(),
                                     [](const ShadowEntry& a, const ShadowEntry& b) { return a.lastUse < b.lastUse; });
      shadowCache.erase(oldest);
    }
    // Taken before the move below; the cache entry then owns the bitmap and keeps it alive for the
    // draw.
    bitmap = made.Get();
    shadowCache.push_back({key, ++shadowClock, std::move(made)});
  }
  // Moves out by the blur margin, converted back to DIPs: 12 pixels at scale 1.5 are 8.
  const float left = rect.left - g.B / scale;
  const float top = rect.top - g.B / scale;
  const D2D1_RECT_F dest = D2D1::RectF(left, top, left + g.S() / scale, top + g.U() / scale);
  // Opacity is applied while drawing and is not part of the key, so fading a shadow reuses one
  // bitmap, whereas a change of the colour's alpha makes another.
  offscreen->DrawBitmap(bitmap, &dest, std::min(opacity, 1.0f), D2D1_BITMAP_INTERPOLATION_MODE_LINEAR, nullptr);
}

// The pixels are premultiplied BGRA with `stride` bytes per row. They are read on a cache miss
// only; later calls of the same size draw the stored bitmap until ReleaseDeviceResources empties
// the cache.
bool Surface::DrawLogoPixels(const void* pixels, UINT width, UINT height, UINT stride, const Rect& dest,
                             float opacity) {
  if (!offscreen || !pixels || width == 0 || height == 0) return false;
  ID2D1Bitmap* bitmap = nullptr;
  for (LogoEntry& entry : logoCache) {
    if (entry.tag == kLogoTag && entry.width == width && entry.height == height) {
      bitmap = entry.bitmap.Get();
      break;
    }
  }
  if (!bitmap) {
    const D2D1_BITMAP_PROPERTIES props = D2D1::BitmapProperties(
        D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), 96.0f, 96.0f);
    ComPtr<ID2D1Bitmap> made;
    if (FAILED(offscreen->CreateBitmap(D2D1::SizeU(width, height), pixels, stride, &props, made.GetAddressOf()))) {
      return false;
    }
    bitmap = made.Get();
    logoCache.push_back({kLogoTag, width, height, std::move(made)});
  }
  const D2D1_RECT_F rect = dest.ToD2D();
  offscreen->DrawBitmap(bitmap, &rect, opacity, D2D1_BITMAP_INTERPOLATION_MODE_LINEAR, nullptr);
  return true;
}

// Returns false when nothing was drawn, so the caller can draw the icon another way. The text is
// parsed on the first use of a key, so one key must stand for one text.
bool Surface::DrawSvgIcon(int key, const char* text, const Rect& dest, const Color& color) {
  if (!deviceContext || !text || !(color.a > 0)) return false;
  const SvgDoc* doc = nullptr;
  for (const SvgEntry& entry : svgCache) {
    if (entry.key == key) {
      doc = &entry.doc;
      break;
    }
  }
  if (!doc) {
    SvgEntry entry;
    entry.key = key;
    if (!deviceContext->CreateDocument(text, std::strlen(text), color.ToD2D(), &entry.doc)) return false;
    svgCache.push_back(std::move(entry));
    // The local entry has been moved from, so the pointer must come from the cache. It holds only
    // until the vector grows again, which cannot happen within this call.
    doc = &svgCache.back().doc;
  }
  // A cached document serves differing colours, so both values are set before each draw. Alpha
  // goes into the opacity alone; in the paint colour as well it would count twice.
  deviceContext->SetPaintColor(*doc, D2D1::ColorF(color.r, color.g, color.b, 1.0f));
  deviceContext->SetOpacity(*doc, color.a);
  const D2D1_MATRIX_3X2_F saved = deviceContext->GetTransform();
  // Scales the icon, then moves it, and then applies the transform already in force. For a 48 by
  // 48 destination at (10, 20), the icon point (12, 12) lands at (34, 44).
  const D2D1_MATRIX_3X2_F place =
      multiply(D2D1::Matrix3x2F::Scale(dest.Width() / kViewportSide, dest.Height() / kViewportSide),
               D2D1::Matrix3x2F::Translation(dest.left, dest.top));
  deviceContext->SetTransform(multiply(place, saved));
  deviceContext->Draw(*doc);
  // Put back so that later drawing is not scaled and shifted like the icon.
  deviceContext->SetTransform(saved);
  return true;
}

// Call after EndDraw, since the picture reaches the snapshot bitmap only there.
bool Surface::SavePng(const std::wstring& path) {
  if (!snapshotBitmap || path.empty()) return false;
  ComPtr<IWICImagingFactory> wic = CreateWicFactory();
  if (!wic) return false;
  ComPtr<IWICStream> stream;
  if (FAILED(wic->CreateStream(stream.GetAddressOf())) ||
      FAILED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE))) {
    return false;
  }
  ComPtr<IWICBitmapEncoder> encoder;
  if (FAILED(wic->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.GetAddressOf())) ||
      FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache))) {
    return false;
  }
  ComPtr<IWICBitmapFrameEncode> frame;
  if (FAILED(encoder->CreateNewFrame(frame.GetAddressOf(), nullptr)) || FAILED(frame->Initialize(nullptr))) {
    return false;
  }
  UINT width = 0;
  UINT height = 0;
  if (FAILED(snapshotBitmap->GetSize(&width, &height))) return false;
  // Saves just the part in use, leaving out what a larger reused bitmap still holds beyond it.
  if (snapshotWidth != 0 && snapshotWidth <= width && snapshotHeight <= height) {
    width = snapshotWidth;
    height = snapshotHeight;
  }
  WICRect part{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
  if (FAILED(frame->SetSize(width, height))) return false;
  // PNG stores straight alpha, while the bitmap is premultiplied; WriteSource converts to the
  // format set here.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  // The order matters: the format before the pixels, and the frame committed before the encoder
  // that finishes the file.
  if (FAILED(frame->SetPixelFormat(&format)) || FAILED(frame->WriteSource(snapshotBitmap.Get(), &part)) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit())) {
    return false;
  }
  return true;
}

}  // namespace ui

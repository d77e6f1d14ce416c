// Everything a toolkit window draws with: the Direct2D and DirectWrite
// factories, the window's render target, the off-screen target every paint
// pass draws into (copied to the window in one blit), the one solid brush, the
// round-cap stroke style, and the caches of blurred shadows, logo bitmaps and
// SVG icon documents.
//
// UI thread only; the Direct2D factory is single-threaded. Every creation
// failure is silent: the shape, shadow, icon or logo is simply not drawn.
#pragma once

#include <d2d1.h>
#include <dwrite.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/draw/Geometry.h"
#include "ui/draw/SvgDevice.h"

namespace ui {

using Microsoft::WRL::ComPtr;

constexpr size_t kMaxShadowCache = 12;
constexpr uint32_t kLogoTag = 0x4C4F474F;  // "LOGO"
// Limits of one blurred shadow bitmap, in device pixels per side; larger
// shadows are not drawn rather than allocated.
constexpr int kMaxShadowPixels = 8192;

struct ShadowEntry {
  uint64_t key = 0;
  uint64_t lastUse = 0;
  ComPtr<ID2D1Bitmap> bitmap;
};

struct LogoEntry {
  uint32_t tag = 0;
  UINT width = 0;
  UINT height = 0;
  ComPtr<ID2D1Bitmap> bitmap;
};

struct SvgEntry {
  int key = 0;
  SvgDoc doc;
};

// One icon prepared as path geometry by whoever draws icons without SVG
// documents: the figures of each stroke width, in the icon's own units.
struct IconStroke {
  ComPtr<ID2D1PathGeometry> geometry;
  float width = 0;
};
struct IconPathEntry {
  int key = 0;
  std::vector<IconStroke> strokes;
};

// The premultiplied BGRA pixels of one blurred rounded-rectangle shadow.
// Pure: exposed for the Surface and its tests.
struct ShadowGeometry {
  int W = 0, H = 0, B = 0, Y = 0, A = 0;  // device pixels; alpha byte
  float r = 0;                            // corner radius in pixels
  int S() const { return W + 2 * B; }
  int U() const { return H + 2 * B; }
};
ShadowGeometry ShadowGeometryFor(const Rect& rect, float radius, float blur, float offsetY, const Color& color,
                                 float scale);
uint64_t ShadowKey(const ShadowGeometry& g);
std::vector<uint32_t> BuildShadowPixels(const ShadowGeometry& g, const Color& color);

class Surface {
 public:
  Surface();
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  bool Init();
  void SetDpi(unsigned newDpi);
  bool EnsureTarget(HWND window);
  // With gdiPresent: binds the DC target to the paint DC for one paint of a
  // client area of this size in pixels.
  bool BindPaintDc(HDC dc, int widthPx, int heightPx);
  // Makes a WIC bitmap of the size in pixels with a Direct2D target on it at
  // `dpi`; drawing then goes into that bitmap (window snapshots, tests).
  bool CreateSnapshotTarget(UINT widthPx, UINT heightPx);
  // The same for a snapshot of this size, keeping the bitmap and target
  // already here when they are at least as large (drawing and saving then
  // use their top-left part). A new target is a new Direct3D device, which
  // Wine's software renderer takes long to set up.
  bool ReuseSnapshotTarget(UINT widthPx, UINT heightPx);
  bool BeginDraw(bool* recreated);
  HRESULT EndDraw();
  void ReleaseDeviceResources();
  void Discard();
  // Exchanges everything with another surface (the window snapshot draws
  // into a second surface in place of the window's own).
  void Swap(Surface& other);

  // The target of the current pass (the off-screen one); null outside.
  ID2D1RenderTarget* PassTarget() const { return offscreen.Get(); }
  // The target the pass is copied to: the snapshot target when present.
  ID2D1RenderTarget* CurrentTarget() const;

  void DrawLine(Point from, Point to, const Color& color, float width);
  void StrokeEllipse(Point centre, float radius, const Color& color, float width);
  void DrawPolyline(const Point* points, int count, const Color& color, float width);
  void FillPolygon(const Point* points, int count, const Color& color);
  // Angles in degrees from twelve o'clock, clockwise on screen.
  void StrokeArc(Point centre, float radius, float startDeg, float sweepDeg, const Color& color, float width);
  ComPtr<ID2D1GradientStopCollection> CreateGradientStops(const Color* colors, int count);
  void DrawShadow(const Rect& rect, float radius, float blur, float offsetY, const Color& color, float opacity);
  bool DrawLogoPixels(const void* pixels, UINT width, UINT height, UINT stride, const Rect& dest, float opacity);
  // `key` names the document in the cache; the text is UTF-8 SVG.
  bool DrawSvgIcon(int key, const char* text, const Rect& dest, const Color& color);
  bool SavePng(const std::wstring& path);

  // Sets the brush colour; false without a brush.
  bool UseColor(const Color& color);

#ifdef KELVARON_TEST_BUILD
  // Test builds only: replaces how the SVG device is made for each new
  // off-screen target (the system one needs ID2D1DeviceContext5).
  void SetSvgDeviceFactoryForTests(SvgDeviceFactory factory) { svgDeviceFactory_ = std::move(factory); }
#endif

  unsigned dpi = 96;
  float scale = 1.0f;
  ComPtr<ID2D1Factory> d2dFactory;
  ComPtr<IDWriteFactory> dwriteFactory;
  ComPtr<ID2D1StrokeStyle> strokeStyle;
  ComPtr<ID2D1HwndRenderTarget> windowTarget;
  // Set before the first paint: the window's target is a DC target
  // (dcTarget) bound to each paint's DC, in place of windowTarget.
  bool gdiPresent = false;
  ComPtr<ID2D1DCRenderTarget> dcTarget;
  ComPtr<ID2D1RenderTarget> snapshotTarget;
  ComPtr<IWICBitmap> snapshotBitmap;
  // The part of the snapshot bitmap drawn and saved (0: all of it).
  UINT snapshotWidth = 0;
  UINT snapshotHeight = 0;
  ComPtr<ID2D1BitmapRenderTarget> offscreen;
  ComPtr<ID2D1SolidColorBrush> brush;
  std::unique_ptr<SvgDevice> deviceContext;  // SVG support of the off-screen target, when the system has it
  std::vector<SvgEntry> svgCache;
  // Made from d2dFactory, so they go with the other drawing resources.
  std::vector<IconPathEntry> iconPathCache;
  std::vector<LogoEntry> logoCache;
  std::vector<ShadowEntry> shadowCache;
  uint64_t shadowClock = 0;

 private:
  ComPtr<ID2D1PathGeometry> MakeFigure(const Point* points, int count, bool closed);
  SvgDeviceFactory svgDeviceFactory_;
};

// The WIC factory (version 2) of the calling thread's apartment; null when COM
// is not initialised or WIC is missing.
ComPtr<IWICImagingFactory> CreateWicFactory();

}  // namespace ui

/*
 * Draws the arrow and its name tag into a memory bitmap and shows that bitmap in a small layered
 * window. show() creates the window on first use, has draw() rebuild the bitmap when the DPI or
 * the label changed, then moves the window so that the arrow's tip lands on the requested pixel.
 * WM_PAINT only copies the finished bitmap, so windowProc and draw() share memoryDc, width and
 * height through the object pointer stored in the window. A null memoryDc means there is no valid
 * drawing, which makes the next show() draw again.
 */
#include "app/host/PointerOverlay.h"

#include <d2d1.h>
#include <dwrite.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/host/PointerArrow.h"
#include "core/base/BitmapInfo.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {

using Microsoft::WRL::ComPtr;

namespace {

// These lengths are DIPs, and positions count from the arrow's tip. The margin keeps the outline
// inside the bitmap: a stroke 4 wide reaches 2 beyond the shape.
constexpr float kArrowMargin = 4;
constexpr float kArrowTagLeft = 11;
constexpr float kArrowTagTop = 22;
constexpr float kArrowTagBottom = 44;
constexpr float kArrowTagRadius = 7;
constexpr float kArrowTagPadding = 8;
// The tag's left edge plus its padding: 11 + 8.
constexpr float kArrowTextLeft = 19;
// The x of the rightmost point of the outline in makePointerArrowGeometry; a change there must be
// repeated here, or the bitmap may clip the arrow.
constexpr float kArrowRight = 15.5f;
// The tag's bottom plus a margin above and below: 44 + 2 * 4.
constexpr float kArrowBitmapHeight = 52;
constexpr float kArrowOutlineGrow = 1.6f;
constexpr float kArrowFontSize = 12.5f;
constexpr float kArrowLayoutMaxWidth = 600;
// Equal to the tag's height, 44 - 22, so that centring a line in the layout also centres it in the
// tag.
constexpr float kArrowLayoutMaxHeight = 22;
constexpr wchar_t kPointerFont[] = L"Microsoft YaHei UI";

MonitorDpiLookup g_pointerDpiLookup = nullptr;

D2D1_COLOR_F pointerColour(COLORREF c) {
  return D2D1::ColorF(GetRValue(c) / 255.0f, GetGValue(c) / 255.0f, GetBValue(c) / 255.0f, 1.0f);
}

IDWriteFactory* pointerWriteFactory() {
  static ComPtr<IDWriteFactory> factory;
  if (!factory && FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                             reinterpret_cast<IUnknown**>(factory.ReleaseAndGetAddressOf())))) {
    factory.Reset();
  }
  return factory.Get();
}

// The overlay's font, else the first installed of the interface's families:
// a missing family lays text out as nothing at all.
const std::wstring& pointerFamily(IDWriteFactory* factory) {
  // Chosen once, with the factory of the first call; a font installed later is not noticed until
  // the process restarts.
  static const std::wstring family = [factory] {
    if (ui::SystemFamilyExists(factory, kPointerFont)) return std::wstring(kPointerFont);
    for (const std::wstring& candidate : ui::DefaultFamilyCandidates()) {
      if (ui::SystemFamilyExists(factory, candidate)) return candidate;
    }
    return std::wstring(ui::kFallbackFamily);
  }();
  return family;
}

UINT pointerMonitorDpi(POINT point) {
  if (g_pointerDpiLookup) return g_pointerDpiLookup(point);
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  // Looked up at run time and only once, so a Windows without this function still runs and gets
  // 96. The library stays loaded because the pointer into it is kept.
  static const GetDpiForMonitorFn getDpi = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore ? reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  if (!getDpi) return 96;
  UINT x = 0;
  UINT y = 0;
  // 0: MDT_EFFECTIVE_DPI.
  if (FAILED(getDpi(MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST), 0, &x, &y)) || x == 0) return 96;
  return x;
}

// KELVARON_POINTER_DUMP, read once: where each drawing is written as a BMP.
const std::string& pointerDumpPath() {
  static const std::string path = get_env("KELVARON_POINTER_DUMP");
  return path;
}

// Expects top-down rows of 4-byte pixels. Such rows need no padding in a BMP, so the pixel block
// is written in one piece.
void dumpPointerBitmap(const void* pixels, int32_t width, int32_t height) {
  const std::string& path = pointerDumpPath();
  if (path.empty()) return;
  FILE* file = _wfopen(utf8_to_wide(path).c_str(), L"wb");
  if (!file) return;
  const uint32_t pixelBytes = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4;
  BITMAPFILEHEADER header{};
  header.bfType = 0x4D42;  // "BM"
  header.bfSize = 54 + pixelBytes;
  header.bfOffBits = 54;
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = width;
  // A negative height marks the rows as running from top to bottom, as they lie in memory.
  info.biHeight = -height;
  info.biPlanes = 1;
  info.biBitCount = 32;
  info.biCompression = BI_RGB;
  static_assert(sizeof(BITMAPFILEHEADER) == 14 && sizeof(BITMAPINFOHEADER) == 40);
  fwrite(&header, sizeof header, 1, file);
  fwrite(&info, sizeof info, 1, file);
  fwrite(pixels, 1, pixelBytes, file);
  fclose(file);
}

}  // namespace

void set_pointer_dpi_for_tests(MonitorDpiLookup lookup) { g_pointerDpiLookup = lookup; }

std::wstring pointerLabel(const std::wstring& name) {
  if (name.empty()) return L"对方";
  // Exactly 24 units pass uncut; a longer name gives up to 25, the ellipsis included.
  if (name.size() <= kPointerLabelUnits) return name;
  size_t cut = kPointerLabelUnits;
  // Never half of a surrogate pair.
  if (cut > 0 && name[cut - 1] >= 0xD800 && name[cut - 1] <= 0xDBFF) --cut;
  return name.substr(0, cut) + L"…";
}

PointerOverlay::~PointerOverlay() {
  if (window) {
    // DestroyWindow sends messages to windowProc before it returns; with the pointer cleared
    // first, they find no object instead of one being destroyed.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    window = nullptr;
  }
  releaseBitmap();
}

LRESULT CALLBACK PointerOverlay::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<PointerOverlay*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      // self is null until createWindow has stored it, and memoryDc is null after a failed draw().
      // BeginPaint and EndPaint run even then, since an area left invalid would bring WM_PAINT
      // again and again.
      if (self && self->memoryDc) BitBlt(dc, 0, 0, self->width, self->height, self->memoryDc, 0, 0, SRCCOPY);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Claims the background as erased, so nothing is painted between two copies of the bitmap.
      return 1;
    case WM_NCHITTEST:
      return HTTRANSPARENT;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

bool PointerOverlay::createWindow() {
  // Registration runs once per process, and a class that already exists counts as success.
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kPointerOverlayClass;
    return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  (void)registered;
  // Starts hidden at 1 by 1 pixel; show() gives the window its real size along with the first
  // drawing.
  window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                           kPointerOverlayClass, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
  if (!window) {
    LOG_WARN("pointer: cannot create the overlay (%lu)", GetLastError());
    return false;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Pixels of exactly the key colour become transparent. The alpha argument of 0 has no effect,
  // because only LWA_COLORKEY is set.
  SetLayeredWindowAttributes(window, kPointerColourKey, 0, LWA_COLORKEY);
  // A refusal is only logged: the overlay still works, but it then appears in captures as well.
  if (SetWindowDisplayAffinity(window, WDA_EXCLUDEFROMCAPTURE)) {
    LOG_INFO("pointer: overlay ready (kept out of the capture)");
  } else {
    LOG_INFO("pointer: overlay ready (this Windows captures it too, %lu)", GetLastError());
  }
  return true;
}

void PointerOverlay::show(int x, int y, const std::wstring& name) {
  if (!window && !createWindow()) return;
  const std::wstring wantedLabel = pointerLabel(name);
  const uint32_t wantedDpi = pointerMonitorDpi(POINT{x, y});
  bool redrawn = false;
  if (!memoryDc || wantedDpi != dpi || wantedLabel != label) {
    // draw() reads both fields, so they are set before the call. If it fails, memoryDc stays null
    // and the next show() tries again even with the same DPI and label.
    dpi = wantedDpi;
    label = wantedLabel;
    if (!draw()) return;
    redrawn = true;
  }
  UINT flags = SWP_NOACTIVATE | SWP_SHOWWINDOW | SWP_NOOWNERZORDER;
  // The size changes only with a new drawing, so a plain move leaves it alone.
  if (!redrawn) flags |= SWP_NOSIZE;
  // Subtracting the hotspot puts the tip, not the window's corner, on (x, y): at 144 DPI the
  // window starts 6 pixels further left and up.
  SetWindowPos(window, HWND_TOPMOST, x - hotspotX, y - hotspotY, width, height, flags);
  // A move alone needs no repaint; a new drawing is painted at once, after the window has taken
  // its new size.
  if (redrawn) {
    InvalidateRect(window, nullptr, FALSE);
    UpdateWindow(window);
  }
  shown = true;
}

void PointerOverlay::hide() {
  if (!window || !shown) return;
  ShowWindow(window, SW_HIDE);
  shown = false;
}

void PointerOverlay::releaseBitmap() {
  // GDI does not delete a bitmap that is still selected into a device context, so the former
  // object goes back in first. Each handle is tested by itself, which lets draw() call this after
  // a partial setup.
  if (memoryDc && previousBitmap) SelectObject(memoryDc, previousBitmap);
  if (memoryDc) DeleteDC(memoryDc);
  if (bitmap) DeleteObject(bitmap);
  memoryDc = nullptr;
  bitmap = nullptr;
  previousBitmap = nullptr;
}

// Works in two stages: the label is measured to find the bitmap's size, then the bitmap is created
// and painted through a Direct2D target bound to its device context. Once the old bitmap is
// released, any failure returns false with no bitmap held.
bool PointerOverlay::draw() {
  releaseBitmap();
  IDWriteFactory* write = pointerWriteFactory();
  ID2D1Factory* d2d = sharedD2dFactory();
  if (!write || !d2d) return false;
  const float s = static_cast<float>(dpi) / 96.0f;
  ComPtr<IDWriteTextFormat> format;
  ComPtr<IDWriteTextLayout> layout;
  if (FAILED(write->CreateTextFormat(pointerFamily(write).c_str(), nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                     DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, kArrowFontSize, L"zh-CN",
                                     &format)) ||
      FAILED(write->CreateTextLayout(label.c_str(), static_cast<UINT32>(label.size()), format.Get(), kArrowLayoutMaxWidth,
                                     kArrowLayoutMaxHeight, &layout))) {
    return false;
  }
  layout->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
  layout->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
  DWRITE_TEXT_METRICS metrics{};
  // Rounded up to whole DIPs; if the metrics fail, the tag is sized as if the text had no width.
  const float textWidth = SUCCEEDED(layout->GetMetrics(&metrics)) ? std::ceil(metrics.widthIncludingTrailingWhitespace) : 0;
  const float tagRight = kArrowTagLeft + kArrowTagPadding + textWidth + kArrowTagPadding;
  // For text 40 wide at 144 DPI, tagRight is 11 + 8 + 40 + 8 = 67, so the width is 75 * 1.5 =
  // 112.5, rounded up to 113; the height is 78 and the hotspot 6.
  width = static_cast<int32_t>(std::ceil((std::max(kArrowRight, tagRight) + 2 * kArrowMargin) * s));
  height = static_cast<int32_t>(std::ceil(kArrowBitmapHeight * s));
  hotspotX = hotspotY = static_cast<int32_t>(std::lround(kArrowMargin * s));

  BITMAPINFO bi = top_down_bgra_info(width, height);
  void* pixels = nullptr;
  HDC screen = GetDC(nullptr);
  // The section owns the memory behind pixels, which stays valid until the bitmap is deleted.
  bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &pixels, nullptr, 0);
  memoryDc = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  if (!bitmap || !memoryDc) {
    releaseBitmap();
    return false;
  }
  previousBitmap = SelectObject(memoryDc, bitmap);

  ComPtr<ID2D1StrokeStyle> roundStroke;
  ComPtr<ID2D1DCRenderTarget> target;
  ComPtr<ID2D1SolidColorBrush> accent, white, outline;
  ComPtr<ID2D1PathGeometry> arrow = makePointerArrowGeometry();
  // At 96 DPI one unit of the target is one pixel, so the transform below does all the scaling; a
  // target at the monitor's DPI would scale twice.
  const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
      D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE), 96, 96);
  const RECT whole{0, 0, width, height};
  // The order matters: the brushes need the target, and the chain stops at the first failure, so
  // no call uses an object that was not created.
  if (!arrow ||
      FAILED(d2d->CreateStrokeStyle(D2D1::StrokeStyleProperties(D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND,
                                                                D2D1_CAP_STYLE_ROUND, D2D1_LINE_JOIN_ROUND, 10.0f),
                                    nullptr, 0, &roundStroke)) ||
      FAILED(d2d->CreateDCRenderTarget(&props, &target)) || FAILED(target->BindDC(memoryDc, &whole)) ||
      FAILED(target->CreateSolidColorBrush(pointerColour(kPointerAccent), &accent)) ||
      FAILED(target->CreateSolidColorBrush(D2D1::ColorF(1, 1, 1, 1), &white)) ||
      FAILED(target->CreateSolidColorBrush(pointerColour(kPointerOutline), &outline))) {
    releaseBitmap();
    return false;
  }
  const D2D1_ROUNDED_RECT tag{D2D1::RectF(kArrowTagLeft, kArrowTagTop, tagRight, kArrowTagBottom), kArrowTagRadius, kArrowTagRadius};
  const D2D1_ROUNDED_RECT tagEdge{D2D1::RectF(kArrowTagLeft - kArrowOutlineGrow, kArrowTagTop - kArrowOutlineGrow, tagRight + kArrowOutlineGrow,
                                              kArrowTagBottom + kArrowOutlineGrow),
                                  kArrowTagRadius + kArrowOutlineGrow, kArrowTagRadius + kArrowOutlineGrow};
  target->BeginDraw();
  // Whatever is not painted over keeps the key colour and is cut out of the window.
  target->Clear(pointerColour(kPointerColourKey));
  // Scales first and then shifts by a margin already in pixels, which puts the origin, the arrow's
  // tip, on the hotspot.
  target->SetTransform(D2D1::Matrix3x2F::Scale(s, s) * D2D1::Matrix3x2F::Translation(kArrowMargin * s, kArrowMargin * s));
  // The dark outline is drawn aliased: a blended edge would mix with the
  // colour key and show as a pink fringe once the key is cut out.
  target->SetAntialiasMode(D2D1_ANTIALIAS_MODE_ALIASED);
  target->FillGeometry(arrow.Get(), outline.Get());
  // The stroke is centred on the edge, so 2 DIP lie outside; the white one drawn later covers 0.8
  // of them and leaves a dark rim of 1.2.
  target->DrawGeometry(arrow.Get(), outline.Get(), 4.0f, roundStroke.Get());
  target->FillRoundedRectangle(tagEdge, outline.Get());
  // Smoothing can return here because the shapes that follow lie within the dark ones, so their
  // edges blend with the outline and not with the key.
  target->SetAntialiasMode(D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
  target->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
  target->FillGeometry(arrow.Get(), accent.Get());
  target->DrawGeometry(arrow.Get(), white.Get(), 1.6f, roundStroke.Get());
  target->FillRoundedRectangle(tag, accent.Get());
  target->DrawRoundedRectangle(tag, white.Get(), 1.2f);
  target->DrawTextLayout(D2D1::Point2F(kArrowTextLeft, kArrowTagTop), layout.Get(), white.Get());
  // Direct2D reports errors of the drawing calls above only here, so a bitmap that may be
  // incomplete is dropped.
  if (FAILED(target->EndDraw())) {
    releaseBitmap();
    return false;
  }
  // Finishes pending GDI work before the pixels are read straight from memory.
  GdiFlush();
  ++redraws;
  dumpPointerBitmap(pixels, width, height);
  return true;
}

}  // namespace kelvaron

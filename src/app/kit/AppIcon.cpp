/*
 * Turns the executable's icon into pixels at the size needed on screen, and paints the logo and
 * avatar widgets. AppLogo::Paint calls draw_app_icon, which derives a device pixel size and asks
 * app_icon_pixels for it. That function answers from the cache and runs decode_app_icon the first
 * time a size is seen. Avatar uses none of this and paints from the theme palette.
 */
#include "app/kit/AppIcon.h"

#include <wincodec.h>

#include <cmath>
#include <map>
#include <memory>

#include "core/base/Log.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Surface.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

constexpr int kAppIconSourcePixels = 256;
// WICBitmapInterpolationModeHighQualityCubic, past the end of MinGW's enum.
constexpr auto kHighQualityCubic = static_cast<WICBitmapInterpolationMode>(4);
// Fractions of the avatar's side: at 40 DIPs the corner radius is 11.2, the gloss 22 high and the
// icon 22.4.
constexpr float kAvatarRadius = 0.28f;
constexpr float kAvatarGloss = 0.55f;
constexpr float kAvatarIcon = 0.56f;
constexpr float kAvatarLargeText = 30;

// Keyed by pixel size. Inserting into a std::map leaves references to its other entries valid, so
// vectors already handed out survive later sizes.
std::map<int, std::vector<uint8_t>>& icon_cache() {
  static std::unique_ptr<std::map<int, std::vector<uint8_t>>> cache;
  if (!cache) cache = std::make_unique<std::map<int, std::vector<uint8_t>>>();
  return *cache;
}

// LoadImageW without LR_SHARED gives an icon the caller must destroy; the destructor does so on
// every return path of the decoder.
struct IconHandle {
  HICON icon = nullptr;
  ~IconHandle() {
    if (icon) DestroyIcon(icon);
  }
};

bool decode_app_icon(int size, std::vector<uint8_t>* out) {
  IconHandle handle;
  handle.icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource),
                                              IMAGE_ICON, kAppIconSourcePixels, kAppIconSourcePixels,
                                              LR_DEFAULTCOLOR));
  if (!handle.icon) {
    LOG_WARN("kit: program icon not loaded (error %lu)", GetLastError());
    return false;
  }
  ui::ComPtr<IWICImagingFactory> wic = ui::CreateWicFactory();
  if (!wic) {
    LOG_WARN("kit: no imaging factory for the program icon");
    return false;
  }
  ui::ComPtr<IWICBitmap> bitmap;
  ui::ComPtr<IWICFormatConverter> converter;
  ui::ComPtr<IWICBitmapScaler> scaler;
  // From here each step runs only if the one before succeeded, so hr holds the first failure when
  // it is logged.
  HRESULT hr = wic->CreateBitmapFromHICON(handle.icon, bitmap.GetAddressOf());
  if (SUCCEEDED(hr)) hr = wic->CreateFormatConverter(converter.GetAddressOf());
  if (SUCCEEDED(hr)) {
    // Premultiplying before scaling keeps the colour of transparent pixels from bleeding into the
    // icon's edges.
    hr = converter->Initialize(bitmap.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  }
  if (SUCCEEDED(hr)) hr = wic->CreateBitmapScaler(scaler.GetAddressOf());
  if (SUCCEEDED(hr)) {
    hr = scaler->Initialize(converter.Get(), static_cast<UINT>(size), static_cast<UINT>(size), kHighQualityCubic);
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4, 0);
  const UINT stride = static_cast<UINT>(size) * 4;
  // WIC does the conversion and scaling during this copy, so errors in them can first show here.
  if (SUCCEEDED(hr)) hr = scaler->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data());
  if (FAILED(hr)) {
    LOG_WARN("kit: program icon at %d px not converted: 0x%08lx", size, static_cast<unsigned long>(hr));
    return false;
  }
  *out = std::move(pixels);
  return true;
}

}  // namespace

const std::vector<uint8_t>& app_icon_pixels(int size) {
  std::map<int, std::vector<uint8_t>>& cache = icon_cache();
  auto found = cache.find(size);
  if (found != cache.end()) return found->second;
  // The entry is inserted before decoding, so a failed or out-of-range size leaves an empty vector
  // that the next lookup finds without another try.
  std::vector<uint8_t>& entry = cache[size];
  if (size > 0 && size <= kMaxAppIconPixels) decode_app_icon(size, &entry);
  return entry;
}

void draw_app_icon(ui::Painter& p, const ui::Rect& rect) {
  if (p.ClippedAway() || !(p.opacity() > 0)) return;
  // Snapping comes first, so the pixel size matches the rectangle really covered: 20 DIPs at scale
  // 1.5 ask for 30 pixels.
  const ui::Rect r{p.SnapX(rect.left), p.SnapY(rect.top), p.SnapX(rect.right), p.SnapY(rect.bottom)};
  const float px = std::round(r.Width() * p.scale());
  // Written negated so that NaN is rejected too, before the cast to int.
  if (!(px >= 1) || px > kMaxAppIconPixels) return;
  const int size = static_cast<int>(px);
  const std::vector<uint8_t>& pixels = app_icon_pixels(size);
  if (pixels.empty()) return;
  p.surface().DrawLogoPixels(pixels.data(), static_cast<UINT>(size), static_cast<UINT>(size),
                             static_cast<UINT>(size) * 4, r, p.opacity());
}

ui::Size AppLogo::Measure(const ui::LayoutContext&, float) { return {size, size}; }

void AppLogo::Paint(ui::Painter& p) { draw_app_icon(p, {0, 0, Width(), Height()}); }

AppLogo* makeAppLogo(ui::Widget* parent, float size) { return parent->Add(std::make_unique<AppLogo>(size)); }

ui::Size Avatar::Measure(const ui::LayoutContext&, float) { return {size, size}; }

void Avatar::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const float r = size * kAvatarRadius;
  const ui::Color base[] = {pal.accent, pal.accentAlt};
  p.FillGradient({0, 0, Width(), Height()}, r, base, 2, false);
  const ui::Color gloss[] = {{1, 1, 1, 0.18f}, {1, 1, 1, 0}};
  // Drawn after the base so that it lies over it: white fading from 18 % alpha to none.
  p.FillGradient({0, 0, Width(), size * kAvatarGloss}, r, gloss, 2, true);
  const ui::Color white{1, 1, 1, 1};
  if (text.empty()) {
    drawIcon(p, icon, {size / 2, size / 2}, size * kAvatarIcon, white);
    return;
  }
  const ui::TextStyle style = size >= kAvatarLargeText ? ui::TextStyle::Headline : ui::TextStyle::Body;
  p.DrawText(text, style, {0, 0, Width(), Height()}, white, 1, 1);
}

Avatar* makeAvatar(ui::Widget* parent, float size) { return parent->Add(std::make_unique<Avatar>(size)); }

}  // namespace kelvaron

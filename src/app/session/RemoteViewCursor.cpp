// The local cursor of the remote view: the host's pointer shape made into a
// system cursor, scaled with the picture when the user asks for it, and the
// choice at WM_SETCURSOR between that shape, the arrow and no cursor.
#include <algorithm>
#include <cmath>

#include "app/session/RemoteView.h"
#include "core/base/ImageScale.h"
#include "core/base/Log.h"

namespace kelvaron {

namespace {

// Within this of 1 the shape is shown at its own size.
constexpr float kUnscaledBand = 0.05f;
constexpr float kMinCursorScale = 0.4f;
constexpr float kMaxCursorScale = 4.0f;

// A premultiplied pixel with its colours divided back by its alpha, rounded;
// a colour above its alpha (no valid premultiplied pixel) reads as full.
uint32_t straight_alpha(uint32_t pixel) {
  const uint32_t a = pixel >> 24;
  if (a == 0) return 0;
  if (a == 255) return pixel;
  uint32_t out = a << 24;
  for (int shift = 0; shift <= 16; shift += 8) {
    const uint32_t c = (pixel >> shift) & 0xFF;
    out |= std::min<uint32_t>(255, (c * 255 + a / 2) / a) << shift;
  }
  return out;
}

HCURSOR make_cursor(const uint32_t* pixels, int width, int height, int hot_x, int hot_y) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = width;
  header.bV5Height = -height;  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                    nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour || !bits) {
    if (colour) DeleteObject(colour);
    return nullptr;
  }
  // Windows takes a cursor's colours straight, not multiplied by alpha (it
  // multiplies them itself when it draws): handed the host's premultiplied
  // pixels, a 50 % white edge drew as 0x404040 over black.
  auto* out = static_cast<uint32_t*>(bits);
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < count; ++i) out[i] = straight_alpha(pixels[i]);
  // The alpha channel decides; the monochrome mask stays all zero.
  const size_t mask_row = static_cast<size_t>((width + 15) / 16) * 2;
  std::vector<uint8_t> zeros(mask_row * static_cast<size_t>(height), 0);
  HBITMAP mask = CreateBitmap(width, height, 1, 1, zeros.data());
  HCURSOR cursor = nullptr;
  if (mask) {
    ICONINFO info{};
    info.fIcon = FALSE;
    info.xHotspot = static_cast<DWORD>(std::clamp(hot_x, 0, width - 1));
    info.yHotspot = static_cast<DWORD>(std::clamp(hot_y, 0, height - 1));
    info.hbmMask = mask;
    info.hbmColor = colour;
    cursor = static_cast<HCURSOR>(CreateIconIndirect(&info));
    DeleteObject(mask);
  }
  DeleteObject(colour);
  return cursor;
}

int scaled(int side, float scale) { return std::max(1, static_cast<int>(std::lround(static_cast<float>(side) * scale))); }

}  // namespace

void RemoteView::setCursorImage(const CursorImage& image) {
  // A side outside what the link carries is no shape a host sent.
  if (image.width < 1 || image.height < 1 || image.width > kMaxCursorImageSide ||
      image.height > kMaxCursorImageSide)
    return;
  if (image.pixels.size() < static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) return;
  cursorImage = image;
  applyOsCursor();
  static bool first_logged = false;
  if (!first_logged) {
    first_logged = true;
    LOG_INFO("os-cursor applied %dx%d hcur=%p", image.width, image.height, static_cast<void*>(cursorHandle));
  }
}

void RemoteView::applyOsCursor() {
  if (cursorHandle) {
    DestroyCursor(cursorHandle);
    cursorHandle = nullptr;
  }
  const int width = cursorImage.width;
  const int height = cursorImage.height;
  if (width < 1 || height < 1) return;
  float scale = 1;
  if (scaleCursor && frameWidth >= 1 && sourceWidth > 0) {
    scale = pictureRect().width / (static_cast<float>(frameWidth) * sourceWidth);
    if (scale > 0) {
      scale = std::clamp(scale, kMinCursorScale, kMaxCursorScale);
      if (std::fabs(scale - 1) <= kUnscaledBand) scale = 1;
    } else {
      scale = 1;
    }
  }
  if (scale == 1) {
    cursorHandle = make_cursor(cursorImage.pixels.data(), width, height, cursorImage.hot_x, cursorImage.hot_y);
  } else {
    const int w = scaled(width, scale);
    const int h = scaled(height, scale);
    std::vector<uint32_t> pixels;
    scale_argb_image(cursorImage.pixels.data(), width, height, w, h, pixels);
    if (!pixels.empty())
      cursorHandle = make_cursor(pixels.data(), w, h, static_cast<int>(std::lround(cursorImage.hot_x * scale)),
                                 static_cast<int>(std::lround(cursorImage.hot_y * scale)));
  }
  if (scale != lastCursorScale) {
    lastCursorScale = scale;
    LOG_INFO("os-cursor scale x%.2f (%dx%d shape)", scale, width, height);
  }
}

void RemoteView::setCursorShapes(bool on) {
  cursorShapes = on;
  if (!on && cursorHandle) {
    DestroyCursor(cursorHandle);
    cursorHandle = nullptr;
  }
}

bool RemoteView::onSetCursor() {
  if (relative) {
    SetCursor(nullptr);
    return true;
  }
  POINT at{};
  GetCursorPos(&at);
  ScreenToClient(window, &at);
  const float margin = fullOrMini ? 0.0f : kEdgePanZoneDip * dpiScale();
  const FitRectF r = pictureRect();
  const float x = static_cast<float>(at.x);
  const float y = static_cast<float>(at.y);
  const bool inside = r.width > 0 && r.height > 0 && x >= r.x + margin && x <= r.x + r.width - margin &&
                      y >= r.y + margin && y <= r.y + r.height - margin;
  static const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  if (pointerMode == 2) {
    if (viewOnly) {
      SetCursor(arrow);
      return true;
    }
    if (cursorShapes && inside) {
      SetCursor(nullptr);
      return true;
    }
  }
  SetCursor(!viewOnly && cursorShapes && cursorHandle && inside ? cursorHandle : arrow);
  return true;
}

}  // namespace kelvaron

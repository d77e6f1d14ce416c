// The program's own icon (icon group 101 of the executable) as premultiplied
// pixels per pixel size, the logo widget that shows it, and the account
// avatar: a rounded gradient tile with an initial or an icon.
//
// UI thread only: the pixel cache is process-wide, made on first use and
// freed at exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/kit/Icons.h"
#include "ui/widget/Widget.h"

namespace kelvaron {

constexpr int kAppIconResource = 101;
// Pixel sizes past this are never decoded.
constexpr int kMaxAppIconPixels = 1024;

// size x size premultiplied BGRA pixels, rows top to bottom, stride size x 4;
// empty when no icon could be made at that size. A size is decoded once: a
// failure stays empty for the rest of the run.
const std::vector<uint8_t>& app_icon_pixels(int size);

// The program icon in the rectangle (each edge snapped to device pixels),
// with the painter's opacity; nothing when no icon exists at that size.
void draw_app_icon(ui::Painter& painter, const ui::Rect& rect);

class AppLogo : public ui::Widget {
 public:
  explicit AppLogo(float sizeDip) : size(sizeDip) {}
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;

  float size;
};

AppLogo* makeAppLogo(ui::Widget* parent, float size);

class Avatar : public ui::Widget {
 public:
  explicit Avatar(float sizeDip) : size(sizeDip) {}
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;

  float size;
  Icon icon = Icon::User;  // shown when there is no text
  std::wstring text;
};

Avatar* makeAvatar(ui::Widget* parent, float size);

}  // namespace kelvaron

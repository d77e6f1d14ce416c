// The colour indices of the application's texts and icons, resolved against
// the current theme at each paint, so a theme switch needs only a repaint.
#pragma once

#include "ui/draw/Geometry.h"
#include "ui/widget/Widget.h"

namespace kelvaron {

struct Ink {
  enum : int {
    Text = 0,
    Secondary = 1,
    Muted = 2,
    Accent = 3,
    Info = 4,
    Success = 5,
    Warning = 6,
    Danger = 7,
    White = 8,
    WhiteSoft = 9,
  };
};

// The colour of an index in the current theme; any unknown index is the
// primary text colour. Accent is the accent in the light theme and 75 %
// accent + 25 % primary text in the dark one.
ui::Color inkColor(int ink);

// 45 % surface + 55 % secondary text: text and icons of disabled widgets.
ui::Color disabledTextColor();

// from + (to - from) x t per channel, alpha 1.
ui::Color mixTo(const ui::Color& from, const ui::Color& to, float t);

// The widget or any ancestor has its enabled flag cleared.
bool isDisabled(const ui::Widget& widget);

}  // namespace kelvaron

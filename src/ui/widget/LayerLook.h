// The card look every overlay shares: a soft shadow, a fill and a one-DIP
// outline with the same corner radius, drawn at the painter's opacity.
#pragma once

#include "ui/draw/Geometry.h"

namespace ui {

class Painter;
struct Animation;

struct CardLook {
  float radius;
  float blur;
  float offsetY;
  bool raised;  // fill in raisedSurface rather than surface
};

constexpr CardLook kMenuCard{10, 16, 4, false};      // menus, toasts, combo popups
constexpr CardLook kTooltipCard{8, 8, 2, true};
constexpr CardLook kDialogCard{12, 28, 8, false};

void DrawLayerCard(Painter& painter, const Rect& card, const CardLook& look);

// The fade every overlay uses: in (to 1) with ease-out, out (to 0) with
// ease-in, from the current value; left alone when already heading there;
// 0 ms while animations are off.
void FadeTo(float target, int durationMs, Animation& fade);

}  // namespace ui

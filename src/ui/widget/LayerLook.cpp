/*
 * Paints the shared overlay card from back to front and starts overlay fades in either direction.
 */
#include "ui/widget/LayerLook.h"

#include "ui/draw/Animation.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Surface.h"
#include "ui/draw/Theme.h"

namespace ui {

void DrawLayerCard(Painter& p, const Rect& card, const CardLook& look) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  // The shadow is drawn on the surface directly, so the painter's clip test and opacity are
  // applied by hand.
  if (!p.ClippedAway()) p.surface().DrawShadow(card, look.radius, look.blur, look.offsetY, pal.shadow, p.opacity());
  p.FillRoundRect(card, look.radius, look.raised ? pal.raisedSurface : pal.surface);
  p.StrokeRoundRect(card, look.radius, pal.border, 1);
}

void FadeTo(float target, int durationMs, Animation& fade) {
  fade.Retarget(target, motionMs(durationMs), target >= 1 ? EaseOut : EaseIn);
}

}  // namespace ui

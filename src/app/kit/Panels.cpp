// The painted boxes: the card, the hero card and the hairline.
#include "app/kit/Box.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

constexpr float kCardRadius = 14;
constexpr ui::Color kHeroShade = ui::Rgb(0x0C0C20);  // (12, 12, 32)
constexpr float kHeroGlowInset = 37.5f;
constexpr float kHeroGlowTop = 7.5f;
constexpr float kHeroGlowRadius = 123;

}  // namespace

Panel::Panel(float horizontalPadding, float verticalPadding, float panelGap) : Box(Vertical, panelGap, Stretch) {
  padding = {horizontalPadding, verticalPadding, horizontalPadding, verticalPadding};
}

void Panel::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const ui::Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, kCardRadius, pal.surface);
  p.StrokeRoundRect(r, kCardRadius, pal.border, 1);
  if (!light_theme) p.DrawLine({kCardRadius, 1.5f}, {Width() - kCardRadius, 1.5f}, {1, 1, 1, 0.05f}, 1);
}

HeroPanel::HeroPanel() : Box(Vertical, 0, Stretch) { padding = {20, 18, 20, 18}; }

// The glow is a radial fill of the rounded rectangle itself rather than a
// fill clipped by a rounded layer, which Wine's Direct2D does not clip.
void HeroPanel::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const ui::Rect r{0, 0, Width(), Height()};
  const bool light = light_theme != 0;
  const ui::Color base[] = {
      light ? theme::mixOpaque(pal.accent, kHeroShade, 0.62f) : theme::mixOpaque(pal.accent, pal.surface, 0.26f),
      light ? theme::mixOpaque(pal.accentAlt, kHeroShade, 0.70f) : theme::mixOpaque(pal.surface, pal.accentAlt, 0.92f)};
  p.FillGradient(r, kCardRadius, base, 2, false);
  const float v = light ? 0.45f : 0.55f;
  const float alphas[] = {v, v, 0.88f * v, 0.5f * v, 0.13f * v, 0};
  ui::Color glow[6];
  for (int i = 0; i < 6; ++i) glow[i] = pal.accent.WithAlpha(alphas[i]);
  p.FillRadialGradient(r, kCardRadius, {Width() - kHeroGlowInset, kHeroGlowTop}, kHeroGlowRadius, glow, 6);
  p.StrokeRoundRect(r, kCardRadius, {1, 1, 1, light ? 0.12f : 0.08f}, 1);
}

void Divider::Paint(ui::Painter& p) {
  theme::current();
  p.FillRect({0, 0, Width(), 1 / p.scale()}, theme::palette.border);
}

}  // namespace kelvaron

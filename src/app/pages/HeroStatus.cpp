/*
 * Draws a status line: a coloured dot with a faint halo, and beside it a text of at most two
 * lines. The set method stores tone and text and asks for a new layout and repaint, after which
 * Measure reserves the height and Paint draws. Both lay the text out in the same style and width,
 * and must stay in step or the reserved height will not fit.
 */
#include "app/pages/HeroStatus.h"

#include <algorithm>
#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

constexpr float kTextLeft = 18;
constexpr float kDotX = 5;
constexpr float kDotRadius = 3.5f;
constexpr float kHaloRadius = 6;
constexpr float kHaloAlpha = 0.22f;

}  // namespace

HeroStatus::~HeroStatus() = default;

ui::Color HeroStatus::toneColor(int value) {
  theme::current();
  const theme::Palette& p = theme::palette;
  switch (value) {
    case 0: return p.success;
    case 2: return p.warning;
    case 3: return p.danger;
    case 4: return theme::mixOpaque(p.accent, ui::Color{1, 1, 1, 1}, 0.55f);
    // Tone 1 and values without a case get translucent white.
    default: return ui::Color{1, 1, 1, 0.6f};
  }
}

ui::Size HeroStatus::Measure(const ui::LayoutContext& c, float A) {
  if (!c.styles) return {A, 0};
  const float line = std::ceil(c.styles->LineHeight(ui::TextStyle::Body));
  const float wrapped = std::ceil(c.styles->Measure(text, ui::TextStyle::Body, std::max(1.0f, A - kTextLeft), true).height);
  // At least one line and at most two, plus 2 for margins: with a line height of 20, a text
  // wrapping to 60 gets 42.
  return {A, std::clamp(wrapped, line, 2 * line) + 2};
}

void HeroStatus::Paint(ui::Painter& p) {
  const float line = p.styles() ? std::ceil(p.styles()->LineHeight(ui::TextStyle::Body)) : 18;
  // The text starts at y 1, so this centres the dot on its first line: y 11 for a line height of
  // 20.
  const ui::Point dot{kDotX, line / 2 + 1};
  const ui::Color color = toneColor(tone);
  p.FillCircle(dot, kHaloRadius, color.WithAlpha(color.a * kHaloAlpha));
  p.FillCircle(dot, kDotRadius, color);
  if (text.empty() || !p.styles()) return;
  // The layout may wrap beyond two lines; the clip cuts off what Measure did not reserve.
  p.PushClip({0, 0, Width(), Height()});
  ui::ComPtr<IDWriteTextLayout> layout =
      p.styles()->CreateLayout(text, ui::TextStyle::Body, std::max(1.0f, Width() - kTextLeft), Height(), true);
  if (layout) p.DrawTextLayout(layout.Get(), {kTextLeft, 1}, ui::Color{1, 1, 1, 0.88f});
  p.PopClip();
}

void HeroStatus::set(int value, const std::wstring& label) {
  if (value == tone && label == text) return;
  tone = value;
  text = label;
  // The tooltip carries the full label, since the painted text can be cut.
  tooltip = label;
  MarkLayoutDirty();
  Invalidate();
}

}  // namespace kelvaron

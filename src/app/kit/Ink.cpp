/*
 * Resolves colour indices against the current theme and supplies small colour and state helpers to
 * paint code, storing nothing between calls.
 */
#include "app/kit/Ink.h"

#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

ui::Color inkColor(int ink) {
  theme::current();
  const theme::Palette& p = theme::palette;
  switch (ink) {
    case Ink::Secondary: return p.textSecondary;
    case Ink::Muted: return p.textTertiary;
    case Ink::Accent: return light_theme ? p.accent : theme::mixOpaque(p.accent, p.text, 0.75f);
    case Ink::Info: return p.info;
    case Ink::Success: return p.success;
    case Ink::Warning: return p.warning;
    case Ink::Danger: return p.danger;
    case Ink::White: return {1, 1, 1, 1};
    case Ink::WhiteSoft: return {1, 1, 1, 0.72f};
    default: return p.text;
  }
}

ui::Color disabledTextColor() {
  theme::current();
  return theme::tones.textDisabled;
}

// t is not clamped, so values outside 0 to 1 run past the end colours. The alphas of both inputs
// are dropped; callers wanting translucency apply WithAlpha to the result.
ui::Color mixTo(const ui::Color& from, const ui::Color& to, float t) {
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t, 1.0f};
}

bool isDisabled(const ui::Widget& widget) { return !ui::Host::Reachable(&widget); }

}  // namespace kelvaron

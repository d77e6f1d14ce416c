// The round pill button and the setting tile with its switch.
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "ui/controls/Button.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Surface.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr float kPillHeight = 28;
constexpr float kPillIcon = 14;
constexpr float kTileRadius = 10;
constexpr float kTileIcon = 16;
constexpr float kTileText = 36;
// Time for one full turn of the busy arc.
constexpr double kTileTurnMs = 900;
constexpr float kTileArcDeg = 100;
constexpr unsigned kTileFrameMs = 16;
constexpr unsigned kTileSpinnerFrameMs = 33;

float unwrapped_width(const ui::TextStyles* styles, const std::wstring& text, ui::TextStyle style) {
  // Without text styles the width is 0, which leaves callers with their padding alone.
  return styles ? std::ceil(styles->Measure(text, style, 0, false).width) : 0;
}

}  // namespace

// Translucent colours fade by halving their alpha, so 0.16 becomes 0.08 and the background still
// shows through; opaque ones go through muted instead.
ui::Color disabledFill(const ui::Color& c) { return c.a >= 1 ? theme::muted(c) : c.WithAlpha(c.a / 2); }

ui::Color accentInk() {
  theme::current();
  const theme::Palette& pal = theme::palette;
  // Outside the light theme the accent is blended with the text colour before it is used for
  // lettering.
  return light_theme ? pal.accent : theme::mixOpaque(pal.text, pal.accent, 0.45f);
}

// --- PillButton ------------------------------------------------------------------

PillButton::PillButton(Icon pillIcon, std::wstring pillText, int pillTone)
    : icon(pillIcon), text(std::move(pillText)), tone(pillTone) {}

PillButton::~PillButton() = default;

ui::Size PillButton::Measure(const ui::LayoutContext& c, float A) {
  float w = 0;
  if (icon == kNoIcon) {
    if (text.empty()) return {0, 0};
    // The sums here mirror the text positions in Paint: text starts at 10 without an icon and at
    // 27 with one, plus 1 of slack and 10 at the right. Text 40 wide gives 61, or 78 with an icon.
    w = unwrapped_width(c.styles, text, ui::TextStyle::Caption) + 1 + 10 + 10;
  } else {
    w = kPillHeight;
    if (!iconOnly && !text.empty()) w = unwrapped_width(c.styles, text, ui::TextStyle::Caption) + 1 + 10 + 27;
  }
  // A positive maxWidth replaces the computed width, so it can widen the button as well as narrow
  // it. The offered width still caps the result.
  if (maxWidth > 0) w = maxWidth;
  return {std::min(A, w), kPillHeight};
}

void PillButton::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const bool enabled = !isDisabled(*this);
  // Hover and press contribute half each, so the fill's alpha goes from 0.14 at rest to 0.28 when
  // both are at 1. A disabled button ignores them.
  const float k = enabled ? 0.5f * hoverAnim.Value() + 0.5f * pressAnim.Value() : 0;
  const bool round = icon != kNoIcon && (iconOnly || text.empty());
  // An icon-only pill is also inset by 2 at the sides, which turns a 28 by 28 widget into a circle
  // 24 across.
  const float i = round ? 2.0f : 0.0f;
  const ui::Rect r{i, 2, Width() - i, Height() - 2};
  const ui::Color T = theme::toneColor(tone);
  ui::Color content = tone == theme::Neutral ? pal.textSecondary : theme::mixOpaque(T, pal.text, 0.8f);
  if (!enabled) content = disabledTextColor();
  p.FillRoundRect(r, r.Height() / 2, T.WithAlpha(enabled ? 0.14f + 0.14f * k : 0.07f));
  p.StrokeRoundRect(r, r.Height() / 2, T.WithAlpha(enabled ? 0.3f + 0.2f * k : 0.15f), 1);
  if (round) {
    drawIcon(p, icon, {Width() / 2, Height() / 2}, kPillIcon, content);
    return;
  }
  if (icon != kNoIcon) drawIcon(p, icon, {15, Height() / 2}, kPillIcon, content);
  const float x = icon != kNoIcon ? 27.0f : 10.0f;
  p.DrawText(text, ui::TextStyle::Caption, {x, 0, Width() - 9, Height()}, content, 0, 1);
}

void PillButton::OnMouseUp(const ui::MouseEvent& e) {
  if (clickReleased(*this, e) && onClick) onClick();
}

void PillButton::OnStateChanged() { animateButtonState(*this, hoverAnim, pressAnim, nullptr); }

bool PillButton::IsAnimating() const { return hoverAnim.Running() || pressAnim.Running(); }

void PillButton::set(Icon value, const std::wstring& label) {
  // Callers may pass the same state repeatedly without causing a layout.
  if (value == icon && label == text) return;
  icon = value;
  text = label;
  MarkLayoutDirty();
}

// --- ToggleTile ------------------------------------------------------------------

ToggleTile::ToggleTile(Icon tileIcon, std::wstring tileTitle) : icon(tileIcon), title(std::move(tileTitle)) {}

ToggleTile::~ToggleTile() = default;

ui::Size ToggleTile::Measure(const ui::LayoutContext& c, float A) {
  if (value.empty() || !c.styles) return {A, 42};
  const float L1 = std::ceil(c.styles->LineHeight(ui::TextStyle::Label));
  // The wrap width leaves out the 36 text column at the left and 12 at the right. Paint wraps with
  // the same sum, and the two must agree or the value would outgrow the measured height.
  const float V = std::ceil(c.styles->Measure(value, ui::TextStyle::Caption, std::max(40.0f, A - 36 - 12), true).height);
  // Padding of 9 above and below plus a gap of 2. A title line of 16 and a value 30 high give 66;
  // a value 14 high gives 50, raised to 54.
  return {A, std::max(54.0f, L1 + 18 + 2 + V)};
}

// On screen: the window shown and not minimised, and some of the tile visible.
static bool tile_on_screen(const ui::Widget& w) {
  ui::Host* h = w.FindHost();
  return h && IsWindowVisible(h->hwnd) && w.IsOnScreen();
}

// When this is false for a busy, enabled tile, as with animations turned off, Paint still draws
// the arc but leaves it at angle 0.
bool ToggleTile::spinning() const { return busy && !isDisabled(*this) && !ui::animationsOff && tile_on_screen(*this); }

void ToggleTile::drawSwitch(ui::Painter& p, float R, float C, float h) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  // Clamped because the value drives both the colour blend and the knob's position, which must
  // stay inside the track.
  const float onValue = std::clamp(switchAnim.Value(), 0.0f, 1.0f);
  const ui::Color onColor = mixTo(pal.accent, theme::mixOpaque(pal.accent, pal.text, 0.88f), h);
  const ui::Color offColor =
      mixTo(theme::mixOpaque(pal.surface, pal.text, 0.82f), theme::mixOpaque(pal.surface, pal.text, 0.74f), h);
  ui::Color track = mixTo(offColor, onColor, onValue);
  ui::Color knob = mixTo(pal.textSecondary, {1, 1, 1, 1}, onValue);
  if (isDisabled(*this)) {
    track = theme::mixOpaque(track, pal.surface, 0.40f);
    knob = theme::mixOpaque(knob, pal.surface, 0.40f);
  }
  const float top = std::floor(C - 7);
  p.FillRoundRect({R - 26, top, R, top + 14}, 7, track);
  // R is the track's right edge and C its vertical centre. The knob's centre travels 12, from R -
  // 19 when off to R - 7 when on, which leaves 2 between knob and track at both ends.
  p.FillCircle({R - 19 + 12 * onValue, top + 7}, 5, knob);
}

void ToggleTile::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const bool enabled = !isDisabled(*this);
  const float h = enabled ? hoverAnim.Value() : 0;
  const float pr = enabled ? pressAnim.Value() : 0;
  // Full hover and press add up to 1.2, so the sum is capped at 1 to bound the tint.
  const float k = std::min(1.0f, 0.7f * h + 0.5f * pr);
  const ui::Color ink = accentInk();
  ui::Color fill, border, iconColor, titleColor;
  if (!on) {
    fill = pal.text.WithAlpha(0.035f + 0.05f * k);
    border = k > 0 ? pal.borderStrong : pal.border;
    iconColor = danger ? pal.danger : pal.textSecondary;
    titleColor = danger ? pal.danger : pal.text;
  } else {
    fill = pal.accent.WithAlpha(0.16f + 0.06f * k);
    border = pal.accent.WithAlpha(0.55f);
    iconColor = pal.accent;
    titleColor = ink;
  }
  if (!enabled) {
    fill = disabledFill(fill);
    border = disabledFill(border);
    iconColor = titleColor = disabledTextColor();
  }
  const ui::Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, kTileRadius, fill);
  p.StrokeRoundRect(r, kTileRadius, border, 1);
  const float L1 = p.styles() ? std::ceil(p.styles()->LineHeight(ui::TextStyle::Label)) : 0;
  const bool hasValue = !value.empty();
  // With a value below, the icon, switch and busy ring line up with the title's row; without one
  // they sit at mid-height.
  const float cy = hasValue ? 9 + L1 / 2 : Height() / 2;
  if (icon != kNoIcon) drawIcon(p, icon, {20, cy}, kTileIcon, iconColor);
  // x is the right limit left for the title. In a tile 200 wide it starts at 188, the switch with
  // its gap brings it to 154, and the busy ring to 134.
  float x = Width() - 12;
  if (!noSwitch) {
    drawSwitch(p, x, cy, h);
    x -= 34;
  }
  if (busy && enabled) {
    const ui::Point c{x - 6, cy};
    p.StrokeCircle(c, 5, theme::mixOpaque(pal.surface, pal.text, 0.82f), 2);
    // The angle follows elapsed time, not a frame count, so late frames don't slow the turn. After
    // 1125 ms the remainder is 225 of 900, which is 90 degrees.
    const float angle =
        spinning() ? static_cast<float>(std::fmod(ui::nowMs() - busyStart, kTileTurnMs) * 360.0 / kTileTurnMs) : 0;
    // The arc is drawn directly on the surface, so the clipping test and the painter's treatment
    // of the colour are applied by hand.
    if (!p.ClippedAway()) p.surface().StrokeArc(c, 5, angle, kTileArcDeg, p.Apply(pal.accent), 2);
    x -= 20;
  }
  const float t = hasValue ? 9 : 0;
  const float b = hasValue ? 9 + L1 : Height();
  // The max keeps the rectangle from inverting when the tile is too narrow for its switch and
  // ring.
  p.DrawText(title, hasValue ? ui::TextStyle::Label : ui::TextStyle::Caption, {kTileText, t, std::max(kTileText, x), b},
             titleColor, 0, 1);
  if (hasValue && p.styles()) {
    ui::ComPtr<IDWriteTextLayout> layout =
        p.styles()->CreateLayout(value, ui::TextStyle::Caption, std::max(40.0f, Width() - 36 - 12), 1000, true);
    // State 2 keeps the secondary colour even on a disabled tile; state 1 uses the accent ink
    // while enabled.
    const ui::Color valueColor = valueState == 2 ? pal.textSecondary
                                 : !enabled      ? disabledTextColor()
                                 : valueState == 1 ? ink
                                                   : pal.textSecondary;
    p.DrawTextLayout(layout.Get(), {kTileText, b + 2}, valueColor);
  }
  if (ui::ShowsFocusRing(*this)) p.DrawFocusRing(r, kTileRadius);
  // spinning() turns false off screen, which lets IsAnimating end the animation. The repaint when
  // the tile becomes visible again restarts it here.
  if ((switchAnim.Running() && tile_on_screen(*this)) || spinning()) StartAnimation();
}

void ToggleTile::OnMouseUp(const ui::MouseEvent& e) {
  if (clickReleased(*this, e) && onClick) onClick();
}

bool ToggleTile::OnKeyDown(const ui::KeyEvent& e) {
  if (e.vk != VK_RETURN && e.vk != VK_SPACE) return false;
  if (!isDisabled(*this) && onClick) onClick();
  // Enter and Space count as handled even when the tile is disabled, so they don't pass on to
  // another handler.
  return true;
}

void ToggleTile::OnStateChanged() { animateButtonState(*this, hoverAnim, pressAnim, nullptr, false); }

bool ToggleTile::IsAnimating() const {
  return hoverAnim.Running() || pressAnim.Running() || switchAnim.Running() || spinning();
}

unsigned ToggleTile::AnimationInterval() const {
  // The transitions get the short frame interval; a busy ring turning alone uses about half as
  // many frames.
  return hoverAnim.Running() || pressAnim.Running() || switchAnim.Running() ? kTileFrameMs : kTileSpinnerFrameMs;
}

void ToggleTile::setValue(const std::wstring& text, int state) {
  // The state affects colour alone, so a repaint is enough. New text can change the tile's height
  // and needs a layout.
  if (state != valueState) {
    valueState = state;
    Invalidate();
  }
  if (text != value) {
    value = text;
    MarkLayoutDirty();
  }
}

void ToggleTile::setOn(bool v) {
  if (v == on) return;
  on = v;
  // A tile off screen, or not yet in a window, jumps to the end position instead of animating
  // unseen. onClick isn't called, so a click handler can use this method.
  if (tile_on_screen(*this)) {
    switchAnim.Retarget(on ? 1.0f : 0.0f, ui::motionMs(kSwitchMs), ui::EaseOut);
    StartAnimation();
  } else {
    switchAnim.Set(on ? 1.0f : 0.0f);
  }
  Invalidate();
}

void ToggleTile::setBusy(bool v) {
  // Repeating the current value must not reset busyStart, or the arc would jump back to angle 0.
  if (v == busy) return;
  busy = v;
  if (busy) {
    busyStart = ui::nowMs();
    StartAnimation();
  }
  Invalidate();
}

}  // namespace kelvaron

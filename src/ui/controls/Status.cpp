/*
 * Measures and paints four small status widgets and handles the tag's input. The spinner and the
 * sliding progress bar keep no frame counter: each paint derives the position from the time since
 * startedAt, so a late frame changes smoothness but not speed. Their Paint methods ask for further
 * frames while the motion is visible, which also restarts it when a widget is painted again after
 * being off screen. Badge and Tag have no timed motion; a tag's clicks and Space key go through
 * SetSelected, which repaints and notifies the owner.
 */
#include "ui/controls/Status.h"

#include <algorithm>
#include <cmath>

#include "ui/controls/Button.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Surface.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace ui {

// --- Spinner -------------------------------------------------------------------

Spinner::Spinner(int size) : startedAt(nowMs()) {
  if (size == 0) {
    diameter = 16;
    stroke = 2.0f;
  } else if (size == 2) {
    diameter = 32;
    stroke = 3.0f;
  } else {
    diameter = 24;
    stroke = 2.5f;
  }
}

Size Spinner::Measure(const LayoutContext& c, float availableWidth) {
  if (text.empty() || !c.styles) return {std::min(diameter, availableWidth), diameter};
  const float label = std::ceil(c.styles->Measure(text, TextStyle::Body, 0, false).width);
  // The label is rounded up and given one spare unit: a 24-unit circle with a 40.3-unit label
  // needs 24 + 8 + 1 + 41 = 74.
  const float w = diameter + kSpinnerLabelGap + 1 + label;
  return {std::min(w, availableWidth), std::max(diameter, std::ceil(c.styles->LineHeight(TextStyle::Body)))};
}

float Spinner::Angle() const {
  if (!spinning || animationsOff || !IsOnScreen()) return 0;
  // The remainder is taken in double before narrowing to float, which keeps precision for long run
  // times. At 1125 ms the remainder is 225 of 900 ms, so the angle is 90 degrees.
  return static_cast<float>(std::fmod(nowMs() - startedAt, kSpinnerTurnMs) / kSpinnerTurnMs * 360.0);
}

void Spinner::Paint(Painter& p) {
  theme::current();
  const bool enabled = Host::Reachable(this);
  const Point centre{diameter / 2, Height() / 2};
  // A stroke is centred on its radius, so half of it is taken off to stay inside the diameter: 24
  // with a 2.5 stroke gives 10.75, and the outer edge lies at 12.
  const float radius = (diameter - stroke) / 2;
  p.StrokeCircle(centre, radius, theme::tones.track, stroke);
  const Color arc = enabled ? theme::palette.accent : theme::muted(theme::palette.accent);
  // The arc is drawn on the surface directly, so the clip test and the Apply step for the colour
  // are done here.
  if (!p.ClippedAway()) p.surface().StrokeArc(centre, radius, Angle(), kSpinnerArcDeg, p.Apply(arc), stroke);
  if (!text.empty()) {
    p.DrawText(text, TextStyle::Body, {diameter + kSpinnerLabelGap, 0, Width(), Height()},
               enabled ? theme::palette.textSecondary : theme::tones.textDisabled, 0, 1);
  }
  if (IsAnimating()) StartAnimation();
}

bool Spinner::IsAnimating() const { return spinning && !animationsOff && IsOnScreen(); }

// --- Progress bar --------------------------------------------------------------

ProgressBar::ProgressBar() : startedAt(nowMs()) {}

void ProgressBar::SetIndeterminate(bool on) {
  if (on == indeterminate) return;
  indeterminate = on;
  // Restarting the clock makes the sweep begin at the left edge. The early return above keeps a
  // repeated call from making a running sweep jump.
  startedAt = nowMs();
  Invalidate();
  if (on) StartAnimation();
}

Size ProgressBar::Measure(const LayoutContext&, float availableWidth) {
  return {maxWidth > 0 && maxWidth < availableWidth ? maxWidth : availableWidth, kProgressHeight};
}

bool ProgressBar::Sliding() const { return indeterminate && !animationsOff && IsOnScreen(); }

void ProgressBar::Paint(Painter& p) {
  theme::current();
  const float w = Width();
  const float y = (Height() - kProgressBarThickness) / 2;
  const float r = kProgressBarThickness / 2;
  p.FillRoundRect({0, y, w, y + kProgressBarThickness}, r, theme::tones.track);
  const Color fill = Host::Reachable(this) ? theme::palette.accent : theme::muted(theme::palette.accent);
  if (!indeterminate) {
    const float filled = value.Value() * w;
    // A visible fill is at least as wide as the bar is thick, leaving room for its round ends. On
    // a 200-unit bar, 0.01 gives 2 and is drawn 6 wide, while 0.002 gives 0.4 and is not drawn.
    if (filled > 0.5f) p.FillRoundRect({0, y, std::max(6.0f, filled), y + kProgressBarThickness}, r, fill);
    return;
  }
  // The sliding segment is 35% of the bar; with animations off, a still segment from 30% to 70%
  // takes its place.
  const float m = 0.35f * w;
  float from = 0.3f * w;
  float to = 0.7f * w;
  if (!animationsOff) {
    const float t = static_cast<float>(std::fmod(nowMs() - startedAt, kProgressSweepMs) / kProgressSweepMs);
    // The start travels from -m to w, so the segment enters and leaves fully hidden. For w = 200,
    // m = 70 and an eased value of 0.5, start is 270 * 0.5 - 70 = 65 and the segment covers 65 to
    // 135.
    const float start = (m + w) * ease(EaseInOut, t) - m;
    from = std::max(start, 0.0f);
    to = std::min(start + m, w);
  }
  if (to - from > 0.5f) {
    p.FillRoundRect({from, y, std::max(to, from + 6), y + kProgressBarThickness}, r, fill);
  }
  if (Sliding()) StartAnimation();
}

bool ProgressBar::IsAnimating() const { return value.Running() || Sliding(); }

// --- Badge ---------------------------------------------------------------------

std::wstring badgeText(int count, int maximum) {
  // With a maximum of 99, a count of 99 shows "99" and 100 shows "99+".
  if (count > maximum) return std::to_wstring(maximum) + L"+";
  return std::to_wstring(count);
}

Size Badge::Measure(const LayoutContext& c, float availableWidth) {
  if (dot) return {8, 8};
  float w = 18;
  // The 18-unit minimum equals the badge's height, so a short count gets a circle rather than a
  // narrow pill: 7 + 10 = 17 becomes 18, while 16 + 10 gives 26.
  if (c.styles) w = std::max(std::ceil(c.styles->Measure(badgeText(count, maximum), TextStyle::Micro, 0, false).width) + 10, 18.0f);
  return {std::min(w, availableWidth), kBadgeHeight};
}

void Badge::Paint(Painter& p) {
  theme::current();
  const Color fill = theme::toneColor(tone);
  const Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, Height() / 2, fill);
  if (dot) return;
  const Color text = tone == theme::Accent ? theme::palette.onAccent : contrastText(fill);
  p.DrawText(badgeText(count, maximum), TextStyle::Micro, r, text, 1, 1);
}

// --- Tag -----------------------------------------------------------------------

Tag::Tag(std::wstring label, int tagTone) : text(std::move(label)), tone(tagTone) {}

void Tag::SetSelected(bool value) {
  // Owners that restore a state through this method also get onToggle when the value differs; the
  // new value is stored before the call.
  if (value == selected) return;
  selected = value;
  Invalidate();
  if (onToggle) onToggle(value);
}

Size Tag::Measure(const LayoutContext& c, float availableWidth) {
  float w = 16;
  if (c.styles) w += std::ceil(c.styles->Measure(text, TextStyle::Micro, 0, false).width);
  if (removable) w += 14;
  return {std::min(w, availableWidth), kTagHeight};
}

void Tag::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const bool enabled = Host::Reachable(this);
  const Color base = tone == theme::Neutral ? pal.text : theme::toneColor(tone);
  // A checkable tag ignores look, because solid and outline are what tell selected from
  // unselected.
  const int effective = checkable ? (selected ? TagSolid : TagOutline) : look;
  Color fill{0, 0, 0, 0};
  Color border{0, 0, 0, 0};
  Color textColour = base;
  if (effective == TagSolid) {
    fill = base;
    textColour = tone == theme::Accent ? pal.onAccent : contrastText(base);
  } else if (effective == TagOutline) {
    border = theme::toneBorder(tone);
    textColour = checkable ? pal.textSecondary : base;
  } else {
    fill = theme::toneSoft(tone);
  }
  if (hovered && WantsMouse() && enabled) {
    if (effective == TagSolid) {
      fill = theme::mixOpaque(fill, pal.text, 0.92f);
    } else {
      // An outline tag's fill is still fully transparent here, so the surface colour is used as
      // the base of the mix.
      fill = theme::mixOpaque(fill.a > 0 ? fill : pal.surface, base, 0.88f);
    }
  }
  if (!enabled) textColour = theme::muted(textColour);
  const float radius = pill ? Height() / 2 : 6;
  const Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, radius, fill);
  p.StrokeRoundRect(r, radius, border, 1);
  p.DrawText(text, TextStyle::Micro, removable ? Rect{0, 0, Width() - 18, Height()} : r, textColour, 1, 1);
  if (removable) p.DrawCross({Width() - 11, Height() / 2}, 2.625f, textColour, 1.5f);
  if (ShowsFocusRing(*this)) p.DrawFocusRing(r, radius);
}

void Tag::OnMouseUp(const MouseEvent& e) {
  if (e.button != 0 || !Host::Reachable(this)) return;
  // Releasing outside the tag does nothing, so a press can be cancelled by dragging off.
  if (e.x < 0 || e.x >= Width() || e.y < 0 || e.y >= Height()) return;
  // The removal zone is the last 22 units, centred on the cross: at width 80 it starts at 58 and
  // the cross sits at 69. It is tested before toggling, and the return keeps one click from doing
  // both.
  if (removable && e.x >= Width() - 22) {
    SetVisible(false);
    if (onRemove) onRemove();
    return;
  }
  if (checkable) SetSelected(!selected);
}

bool Tag::OnKeyUp(const KeyEvent& e) {
  if (e.vk != VK_SPACE || !checkable) return false;
  SetSelected(!selected);
  return true;
}

void Tag::OnFocusChanged(bool) { Invalidate(); }

}  // namespace ui

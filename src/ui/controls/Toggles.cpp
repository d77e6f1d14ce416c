/*
 * Turns mouse releases and Space key-ups into state changes on two labelled toggles, and paints
 * them from running fades. User input passes through SetChecked or SetOn, which store the new
 * state, retarget the fade, ask for a repaint and then call the owner. Paint reads the fade
 * values, not just the stored flag, so the picture trails the state until the fade ends.
 * IsAnimating covers the state fade and the hover fade, since either one can still be moving the
 * colours.
 */
#include "ui/controls/Toggles.h"

#include <cmath>

#include "ui/controls/Button.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace ui {
namespace {

constexpr float kLabelGap = 8;

bool inside(const Widget& w, const MouseEvent& e) { return e.x >= 0 && e.x < w.Width() && e.y >= 0 && e.y < w.Height(); }

// The extra 1 is added even without a label. A 16-wide box with text measuring 50.3 asks for 16 +
// 1 + 51 + 8 = 76, cut down to the available width if that is smaller.
float labelled_width(const LayoutContext& c, const std::wstring& text, float base, float available) {
  float w = base + 1;
  if (!text.empty() && c.styles) w += std::ceil(c.styles->Measure(text, TextStyle::Body, 0, false).width) + kLabelGap;
  return std::min(w, available);
}

}  // namespace

CheckBox::CheckBox(std::wstring label, bool isChecked) : text(std::move(label)), checked(isChecked) {
  // Set rather than Retarget, so a box created checked appears with its full mark at once.
  checkFade.Set(isChecked ? 1.0f : 0.0f);
}

void CheckBox::SetChecked(bool value, bool notify) {
  // An indeterminate box goes on even when the value matches, because the dash still has to be
  // cleared.
  if (value == checked && !indeterminate) return;
  indeterminate = false;
  checked = value;
  // Leaving the indeterminate state for checked starts no motion: the fade already aims at 1, so
  // the dash simply becomes a check mark.
  checkFade.Retarget(value ? 1.0f : 0.0f, motionMs(kControlFadeMs), EaseOut);
  Invalidate();
  StartAnimation();
  // Runs last, so a callback that reads the control sees the new state.
  if (notify && onChanged) onChanged(value);
}

// Leaves checked as it was and does not call onChanged.
void CheckBox::SetIndeterminate() {
  if (indeterminate) return;
  indeterminate = true;
  checkFade.Retarget(1.0f, motionMs(kControlFadeMs), EaseOut);
  Invalidate();
  StartAnimation();
}

Size CheckBox::Measure(const LayoutContext& c, float available) {
  return {labelled_width(c, text, kCheckBoxSide, available), kToggleHeight};
}

void CheckBox::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  const bool enabled = Host::Reachable(this);
  const float c = checkFade.Value();
  const float h = hoverFade.Value();
  const float y0 = std::floor((Height() - kCheckBoxSide) / 2);
  Color fill = theme::mix(tn.controlFill, pal.accent, c);
  // Hover tints only the unchecked share of the border; at c = 1 it is plain accent.
  Color border = theme::mix(theme::mix(tn.controlBorder, tn.controlBorderHover, h), pal.accent, c);
  if (!enabled) {
    fill = theme::muted(fill);
    border = theme::muted(border);
  }
  const Rect box{0, y0, kCheckBoxSide, y0 + kCheckBoxSide};
  p.FillRoundRect(box, 5, fill);
  p.StrokeRoundRect(box, 5, border, 1);
  const Color mark = enabled ? pal.onAccent : theme::muted(pal.onAccent);
  if (indeterminate) {
    p.DrawLine({4, y0 + 8}, {12, y0 + 8}, mark, 2);
  } else if (c > 0) {
    p.DrawCheckMark({8, y0 + 8}, 8, mark, 2, c);
  }
  p.DrawControlLabel(*this, text, kCheckBoxSide);
  if (ShowsFocusRing(*this)) p.DrawFocusRing(box, 5);
}

void CheckBox::OnMouseUp(const MouseEvent& e) {
  if (!inside(*this, e) || !Host::Reachable(this)) return;
  // A click on an indeterminate box always gives checked, whatever value lies underneath.
  SetChecked(indeterminate ? true : !checked, true);
}

bool CheckBox::OnKeyUp(const KeyEvent& e) {
  if (e.vk != VK_SPACE) return false;
  if (Host::Reachable(this)) SetChecked(indeterminate || !checked, true);
  // Space counts as handled even when the box cannot be reached and nothing changes.
  return true;
}

void CheckBox::OnStateChanged() {
  UpdateHoverFade(*this, hoverFade);
  Invalidate();
  StartAnimation();
}

bool CheckBox::IsAnimating() const { return checkFade.Running() || hoverFade.Running(); }

Switch::Switch(std::wstring label, bool isOn) : text(std::move(label)), on(isOn) { toggleFade.Set(isOn ? 1.0f : 0.0f); }

void Switch::SetOn(bool value, bool notify) {
  if (value == on) return;
  on = value;
  toggleFade.Retarget(value ? 1.0f : 0.0f, motionMs(kToggleMs), EaseOut);
  Invalidate();
  StartAnimation();
  if (notify && onChanged) onChanged(value);
}

Size Switch::Measure(const LayoutContext& c, float available) {
  return {labelled_width(c, text, kSwitchTrackWidth, available), kToggleHeight};
}

void Switch::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  const float t = toggleFade.Value();
  const float h = hoverFade.Value();
  const float y0 = std::floor((Height() - kSwitchTrackHeight) / 2);
  const Color onColour = theme::mix(pal.accent, tn.accentHover, h);
  const Color offColour = theme::mix(tn.track, tn.trackHover, h);
  Color track = theme::mix(offColour, onColour, t);
  Color knob = theme::mix(tn.knobOff, pal.onAccent, t);
  if (!Host::Reachable(this)) {
    track = theme::muted(track);
    knob = theme::muted(knob);
  }
  const Rect r{0, y0, kSwitchTrackWidth, y0 + kSwitchTrackHeight};
  p.FillRoundRect(r, 10, track);
  // The knob centre travels from x = 10 to x = 26, so t = 0.5 puts it at 18. It grows only while
  // pressed with the pointer still over it.
  p.FillCircle({10 + 16 * t, y0 + 10}, (pressed && hovered) ? 9.0f : 8.0f, knob);
  p.DrawControlLabel(*this, text, kSwitchTrackWidth);
  if (ShowsFocusRing(*this)) p.DrawFocusRing(r, 10);
}

void Switch::OnMouseUp(const MouseEvent& e) {
  if (!inside(*this, e) || !Host::Reachable(this)) return;
  SetOn(!on, true);
}

bool Switch::OnKeyUp(const KeyEvent& e) {
  if (e.vk != VK_SPACE) return false;
  if (Host::Reachable(this)) SetOn(!on, true);
  return true;
}

void Switch::OnStateChanged() {
  UpdateHoverFade(*this, hoverFade);
  Invalidate();
  StartAnimation();
}

bool Switch::IsAnimating() const { return toggleFade.Running() || hoverFade.Running(); }

}  // namespace ui

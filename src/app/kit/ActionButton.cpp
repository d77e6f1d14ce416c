/*
 * Implements the kit's push button and the helpers that give other widgets the same behaviour.
 * Input events change the hovered, pressed and keyPressed states; OnStateChanged turns these into
 * targets for two animations, and Paint passes the animated values to buttonScheme to get the
 * colours. Mouse clicks, Return and Space all end in the same onClick callback, which is skipped
 * when empty or when the widget is disabled. Measure and Paint share the icon room and label
 * style, so a change to one must be matched in the other.
 */
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "ui/controls/Button.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr float kActionRadius = 10;
// Both sides together, so 16 on each when the button has its natural width.
constexpr float kActionPadding = 32;
// The 16 of the icon plus a gap of 6 to the label.
constexpr float kActionIconRoom = 22;
constexpr float kActionIconSize = 16;
// Paint tests for alpha above 0 and skips a fill or border with this colour.
constexpr ui::Color kNone{0, 0, 0, 0};
constexpr ui::Color kWhiteInk{1, 1, 1, 1};

// Rounded up so that the label is not given less than it needs; without text styles it counts as
// 0.
float label_width(const ui::LayoutContext& c, const std::wstring& text) {
  return c.styles ? std::ceil(c.styles->Measure(text, ui::TextStyle::Label, 0, false).width) : 0;
}

// Towards white by f, per channel.
ui::Color lighten(const ui::Color& c, float f) {
  return {(1 - f) * c.r + f, (1 - f) * c.g + f, (1 - f) * c.b + f, c.a};
}

}  // namespace

ButtonScheme buttonScheme(int kind, float h, float p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  // Hover and press each add half: hover alone gives 0.5, and a tinted fill then mixes at 0.12 +
  // 0.08 * 0.5 = 0.16.
  const float k = 0.5f * h + 0.5f * p;
  ButtonScheme s;
  switch (kind) {
    case ActionButton::Tinted:
      s.fill = mixTo(pal.surface, pal.accent, 0.12f + 0.08f * k);
      s.border = theme::mixOpaque(pal.accent, pal.surface, 0.40f);
      s.content = light_theme ? pal.accent : theme::mixOpaque(pal.text, pal.accent, 0.45f);
      break;
    case ActionButton::Outline:
      s.fill = k > 0 ? mixTo(pal.surface, pal.text, 0.06f * k) : kNone;
      s.border = k > 0 ? pal.borderStrong : pal.border;
      s.content = pal.text;
      break;
    case ActionButton::Ghost:
      // Press weighs more than hover here: hover alone gives an alpha of 0.035, both together
      // 0.10.
      s.fill = k > 0 ? pal.text.WithAlpha(0.07f * k + 0.03f * p) : kNone;
      s.border = kNone;
      s.content = pal.text;
      break;
    case ActionButton::Danger:
      s.fill = mixTo(pal.surface, pal.danger, 0.1f + 0.08f * k);
      s.border = theme::mixOpaque(pal.surface, pal.danger, 0.62f);
      s.content = pal.danger;
      break;
    case ActionButton::OnDark:
      s.fill = kWhiteInk.WithAlpha(0.1f + 0.08f * k);
      s.border = kWhiteInk.WithAlpha(0.24f);
      s.content = kWhiteInk;
      break;
    // Every other kind gets the gradient look. Paint then works out the stops itself and does not
    // use s.fill.
    default:
      s.gradient = true;
      s.fill = pal.accent;
      s.border = kNone;
      s.content = kWhiteInk;
      break;
  }
  return s;
}

void animateButtonState(ui::Widget& w, ui::Animation& hover, ui::Animation& press, bool* keyPressed,
                        bool pressNeedsHover) {
  float hoverTarget = 0;
  float pressTarget = 0;
  if (isDisabled(w)) {
    // Drops a held Space, so releasing it after the widget is enabled again does not click.
    if (keyPressed) *keyPressed = false;
  } else {
    hoverTarget = w.hovered ? 1.0f : 0.0f;
    // A held key shows as pressed wherever the pointer is; a held mouse button also needs the
    // pointer over the widget when pressNeedsHover is set.
    pressTarget = ((w.pressed && (w.hovered || !pressNeedsHover)) || (keyPressed && *keyPressed)) ? 1.0f : 0.0f;
  }
  hover.Retarget(hoverTarget, ui::motionMs(kButtonFadeMs), ui::EaseOut);
  press.Retarget(pressTarget, ui::motionMs(kButtonFadeMs), ui::EaseOut);
  w.StartAnimation();
  w.Invalidate();
}

ActionButton::ActionButton(std::wstring buttonText, int buttonKind, Icon leading, Icon trailing)
    : text(std::move(buttonText)), kind(buttonKind), leadingIcon(leading), trailingIcon(trailing) {}

ActionButton::~ActionButton() = default;

ui::Size ActionButton::Measure(const ui::LayoutContext& c, float A) {
  // A label 50 wide with one icon asks for 50 + 32 + 22 = 104.
  float w = label_width(c, text) + kActionPadding;
  if (leadingIcon != kNoIcon) w += kActionIconRoom;
  if (trailingIcon != kNoIcon) w += kActionIconRoom;
  w = std::max(minWidth, w);
  if (maxWidth > 0) w = maxWidth;
  return {std::min(A, w), height};
}

void ActionButton::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const bool enabled = !isDisabled(*this);
  // A disabled button is drawn at rest even while an animation is still running.
  const float h = enabled ? hoverAnim.Value() : 0;
  const float pr = enabled ? pressAnim.Value() : 0;
  const ButtonScheme s = buttonScheme(kind, h, pr);
  ui::Color content = enabled ? s.content : disabledTextColor();
  const ui::Rect r{0, 0, Width(), Height()};
  if (!s.gradient) {
    ui::Color fill = s.fill;
    ui::Color border = s.border;
    if (!enabled) {
      // Only visible parts are faded; mixing a transparent one with the surface would make it
      // appear.
      if (fill.a > 0) fill = theme::mixOpaque(fill, pal.surface, 0.40f);
      if (border.a > 0) border = theme::mixOpaque(border, pal.surface, 0.40f);
    }
    if (fill.a > 0) p.FillRoundRect(r, kActionRadius, fill);
    if (border.a > 0) p.StrokeRoundRect(r, kActionRadius, border, 1);
  } else if (enabled) {
    const float f = 0.1f * h;
    // Hover lightens both stops by up to a tenth, while press changes only the first.
    const ui::Color c0 = theme::mix(lighten(pal.accent, f), pal.accent, 0.6f * pr);
    const ui::Color c1 = lighten(pal.accentAlt, f);
    const ui::Color stops[] = {c0, c1};
    p.FillGradient(r, kActionRadius, stops, 2, false);
  } else {
    p.FillRoundRect(r, kActionRadius, theme::mixOpaque(pal.surface, pal.text, 0.90f));
    content = theme::mixOpaque(pal.textSecondary, pal.textTertiary, 0.75f);
  }
  const float T = p.styles() ? std::ceil(p.styles()->Measure(text, ui::TextStyle::Label, 0, false).width) : 0;
  float contentWidth = T;
  if (leadingIcon != kNoIcon) contentWidth += kActionIconRoom;
  if (trailingIcon != kNoIcon) contentWidth += kActionIconRoom;
  // Icons and label are centred as one group, and x then moves through it from left to right.
  float x = p.SnapX((Width() - contentWidth) / 2);
  const float cy = Height() / 2;
  if (leadingIcon != kNoIcon) {
    // Icons are placed by their centre, so 8 is half of the 16 wide icon.
    drawIcon(p, leadingIcon, {x + 8, cy}, kActionIconSize, content);
    x += kActionIconRoom;
  }
  if (!text.empty() && content.a > 0) p.DrawText(text, ui::TextStyle::Label, {x, 0, x + T + 1, Height()}, content, 0, 1);
  // The gap of 6 plus half the icon, 8, past the label's measured width.
  if (trailingIcon != kNoIcon) drawIcon(p, trailingIcon, {x + T + 14, cy}, kActionIconSize, content);
  if (ui::ShowsFocusRing(*this)) p.DrawFocusRing(r, kActionRadius);
}

// The position is relative to the widget. Releasing outside it cancels the click, and the right
// and bottom edges already count as outside.
bool clickReleased(const ui::Widget& w, const ui::MouseEvent& e) {
  return e.button == 0 && e.x >= 0 && e.x < w.Width() && e.y >= 0 && e.y < w.Height() && !isDisabled(w);
}

bool buttonKeyDown(ui::Widget& w, const ui::KeyEvent& e, bool* keyPressed, const std::function<void()>& onClick) {
  if (e.vk == VK_RETURN) {
    // Return clicks on the way down and Space on the way up. Return is consumed even when the
    // widget is disabled.
    if (!isDisabled(w) && onClick) onClick();
    return true;
  }
  if (e.vk == VK_SPACE) {
    *keyPressed = true;
    // For a disabled ActionButton this leads to animateButtonState, which clears the flag again,
    // so the later key-up does nothing.
    w.OnStateChanged();
    return true;
  }
  return false;
}

bool buttonKeyUp(ui::Widget& w, const ui::KeyEvent& e, bool* keyPressed, const std::function<void()>& onClick) {
  // A Space that went down while another widget had the focus is ignored here.
  if (e.vk != VK_SPACE || !*keyPressed) return false;
  *keyPressed = false;
  // The button is back in its released state before the callback runs.
  w.OnStateChanged();
  if (!isDisabled(w) && onClick) onClick();
  return true;
}

// Losing the focus cancels a held Space without a click, since the key-up may go to another
// widget.
void buttonFocusChanged(ui::Widget& w, bool focused, bool* keyPressed) {
  if (focused || !*keyPressed) return;
  *keyPressed = false;
  w.OnStateChanged();
}

void ActionButton::OnMouseUp(const ui::MouseEvent& e) {
  if (clickReleased(*this, e) && onClick) onClick();
}

bool ActionButton::OnKeyDown(const ui::KeyEvent& e) { return buttonKeyDown(*this, e, &keyPressed, onClick); }

bool ActionButton::OnKeyUp(const ui::KeyEvent& e) { return buttonKeyUp(*this, e, &keyPressed, onClick); }

void ActionButton::OnStateChanged() { animateButtonState(*this, hoverAnim, pressAnim, &keyPressed); }

void ActionButton::OnFocusChanged(bool focused) { buttonFocusChanged(*this, focused, &keyPressed); }

// True while either fade still runs.
bool ActionButton::IsAnimating() const { return hoverAnim.Running() || pressAnim.Running(); }

ActionButton* makeActionButton(ui::Widget* parent, std::wstring text, int kind) {
  // The parent takes the unique_ptr, so the pointer returned does not own the button.
  return parent->Add(std::make_unique<ActionButton>(std::move(text), kind, kNoIcon, kNoIcon));
}

ui::Size SendButton::Measure(const ui::LayoutContext& c, float A) {
  const ui::Size base = ActionButton::Measure(c, A);
  const float line = c.styles ? std::ceil(c.styles->LineHeight(ui::TextStyle::Body)) : 0;
  // Keeps the width of the base class but takes one body line plus 16 as its height.
  return {base.width, line + 16};
}

}  // namespace kelvaron

/*
 * Implements a push button and the colour, focus ring and hover helpers it is built on. Input
 * handlers change the state and call OnStateChanged, which sends the hover and press fades to new
 * targets; Paint turns the current fade values into colours through buttonColors. Mouse, Space and
 * Enter all reach the handler through Click, which is where an unreachable button is stopped.
 */
#include "ui/controls/Button.h"

#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace ui {
namespace {

constexpr Color kNearBlack = Rgb(0x18181B);
constexpr Color kWhite = Rgb(0xFFFFFF);
constexpr Color kTransparent{0, 0, 0, 0};

// Hover and pressed hold no text colour, because the text keeps its normal colour in both states.
struct VariantColors {
  Color normal[3];   // fill, text, border
  Color hover[2];    // fill, border
  Color pressed[2];  // fill, border
};

Color over_surface(const Color& c, float amount) { return theme::mixOpaque(c, theme::palette.surface, amount); }

VariantColors variant_colors(int variant) {
  theme::current();
  const theme::Palette& p = theme::palette;
  switch (variant) {
    case Primary: {
      const Color hover = theme::mixOpaque(p.accent, p.text, 0.92f);
      const Color pressed = theme::mixOpaque(p.accent, p.text, 0.86f);
      return {{p.accent, p.onAccent, p.accent}, {hover, hover}, {pressed, pressed}};
    }
    case Danger: {
      const Color hover = theme::mixOpaque(p.danger, p.text, 0.92f);
      const Color pressed = theme::mixOpaque(p.danger, p.text, 0.86f);
      return {{p.danger, contrastText(p.danger), p.danger}, {hover, hover}, {pressed, pressed}};
    }
    case Ghost:
      return {{kTransparent, p.text, kTransparent},
              {over_surface(p.text, 0.08f), kTransparent},
              {over_surface(p.text, 0.14f), kTransparent}};
    case GhostAccent:
      return {{kTransparent, p.accent, kTransparent},
              {over_surface(p.accent, 0.08f), kTransparent},
              {over_surface(p.accent, 0.14f), kTransparent}};
    // An unlisted variant value also ends up here, with a visible border around a transparent
    // fill.
    default:
      return {{kTransparent, p.text, p.border},
              {over_surface(p.text, 0.06f), p.borderStrong},
              {over_surface(p.text, 0.10f), p.borderStrong}};
  }
}

}  // namespace

Color contrastText(const Color& fill) {
  const float l = theme::luminance(fill);
  // The WCAG contrast ratio; max and min put the lighter colour on top whichever it is. With white
  // at luminance 1, a fill at 0.5 scores 1.05 / 0.55, about 1.9, against white. A tie goes to
  // near-black.
  auto ratio = [l](const Color& c) {
    const float o = theme::luminance(c);
    return (std::max(l, o) + 0.05f) / (std::min(l, o) + 0.05f);
  };
  return ratio(kNearBlack) >= ratio(kWhite) ? kNearBlack : kWhite;
}

ButtonColors buttonColors(int variant, bool enabled, float h, float p) {
  const VariantColors v = variant_colors(variant);
  // A disabled button ignores h and p, so a fade still running does not show.
  if (!enabled) {
    return {theme::muted(v.normal[0]), theme::mixOpaque(v.normal[1], theme::palette.surface, 0.38f),
            theme::muted(v.normal[2])};
  }
  // The press is mixed over the hover result, so a press that fades out returns to whatever the
  // hover fade shows by then.
  return {theme::mix(theme::mix(v.normal[0], v.hover[0], h), v.pressed[0], p), v.normal[1],
          theme::mix(theme::mix(v.normal[2], v.hover[1], h), v.pressed[1], p)};
}

bool ShowsFocusRing(const Widget& w) {
  Host* h = w.FindHost();
  return h && h->focus == &w && h->focusVisible;
}

void UpdateHoverFade(Widget& w, Animation& hoverFade) {
  // A widget that cannot be reached gets target 0 even under the pointer, so disabling a hovered
  // control fades its highlight out.
  const float target = (w.hovered && Host::Reachable(&w)) ? 1.0f : 0.0f;
  hoverFade.Retarget(target, motionMs(kControlFadeMs), EaseOut);
}

Button::Button(std::wstring label, int buttonVariant) : text(std::move(label)), variant(buttonVariant) {}

void Button::Click() {
  if (!Host::Reachable(this)) return;
  if (onClick) onClick();
}

Size Button::Measure(const LayoutContext& context, float availableWidth) {
  float w;
  if (maxWidth > 0) {
    // maxWidth acts as the wanted width here, not just as a limit: the label is not measured, and
    // a short one does not make the button narrower.
    w = maxWidth;
  } else {
    const float label = context.styles ? context.styles->Measure(text, TextStyle::Label, 0, false).width : 0;
    w = std::max(kButtonMinWidth, std::ceil(label) + kButtonPadding);
  }
  return {std::min(availableWidth, w), kButtonHeight};
}

void Button::Paint(Painter& p) {
  const ButtonColors c = buttonColors(variant, Host::Reachable(this), hoverFade.Value(), pressFade.Value());
  const Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, kButtonRadius, c.fill);
  p.StrokeRoundRect(r, kButtonRadius, c.border, 1);
  p.DrawText(text, TextStyle::Label, r, c.text, 1, 1);
  if (ShowsFocusRing(*this)) p.DrawFocusRing(r, kButtonRadius);
}

void Button::OnMouseUp(const MouseEvent& e) {
  // A release outside the button does not click, so dragging off cancels the press.
  if (e.x >= 0 && e.x < Width() && e.y >= 0 && e.y < Height()) Click();
}

bool Button::OnKeyDown(const KeyEvent& e) {
  if (e.vk == VK_SPACE) {
    // Space just shows the pressed look here and clicks on release, whereas Enter clicks at once.
    spaceDown = true;
    OnStateChanged();
    return true;
  }
  if (e.vk == VK_RETURN) {
    Click();
    return true;
  }
  return false;
}

bool Button::OnKeyUp(const KeyEvent& e) {
  // Without the spaceDown test, a Space pressed in another control and released here would click.
  if (e.vk == VK_SPACE && spaceDown) {
    // Cleared before Click, so that if the handler moves the focus, OnFocusChanged finds no press
    // left to cancel.
    spaceDown = false;
    OnStateChanged();
    Click();
    return true;
  }
  return false;
}

void Button::OnStateChanged() {
  UpdateHoverFade(*this, hoverFade);
  // A mouse press shows while the pointer is over the button, matching what OnMouseUp accepts; a
  // held Space shows wherever the pointer is.
  pressFade.Retarget(((pressed && hovered) || spaceDown) ? 1.0f : 0.0f, motionMs(kControlFadeMs), EaseOut);
  Invalidate();
  StartAnimation();
}

void Button::OnFocusChanged(bool focused) {
  // Losing focus with Space held drops the press without a click; otherwise the button would keep
  // its pressed look when the key-up goes elsewhere.
  if (!focused && spaceDown) {
    spaceDown = false;
    OnStateChanged();
  }
}

bool Button::IsAnimating() const { return hoverFade.Running() || pressFade.Running(); }

}  // namespace ui

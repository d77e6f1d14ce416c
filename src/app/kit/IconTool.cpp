/*
 * Paints a small icon button in several styles and turns mouse and key input into its onClick
 * call. The input handlers hand the widget to shared button helpers along with one keyPressed
 * flag, and state changes drive the hover and press animations whose values Paint reads to blend
 * colours. Paint lays down background, icon, chevron, badge and focus ring in that order, so later
 * parts cover earlier ones. In the two title-bar styles it draws the window glyphs from shapes
 * aligned to device pixels and leaves other icons to drawIcon.
 */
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

constexpr float kToolRadius = 8;
constexpr float kWindowGlyphScale = 0.625f;
constexpr float kBadgeHeight = 14;
constexpr float kBadgeMinWidth = 14;
constexpr float kBadgeDot = 3.5f;
constexpr ui::Color kToolWhite{1, 1, 1, 1};

// The window counts as active when it has no Host or its Host says so.
bool window_active(const ui::Widget& w) {
  ui::Host* h = w.FindHost();
  return !h || h->active;
}

bool is_window_glyph(Icon icon) {
  return icon == Icon::Close || icon == Icon::Maximize || icon == Icon::Minus || icon == Icon::Restore;
}

}  // namespace

// 99 gives "99" and 100 gives "99+", so a count from 0 up takes three characters at most.
std::wstring badgeLabel(int badge) { return badge < 100 ? std::to_wstring(badge) : std::wstring(L"99+"); }

IconTool::IconTool(Icon toolIcon, int toolStyle, float size)
    : icon(toolIcon), style(toolStyle), width(size), height(size) {}

IconTool::~IconTool() = default;

// The width gives way to the space offered while the height does not, so Paint works from Width()
// and Height() rather than from the fields.
ui::Size IconTool::Measure(const ui::LayoutContext&, float A) { return {std::min(A, width), height}; }

int IconTool::Cursor() const { return style == TitleBar || style == TitleClose ? ui::kCursorArrow : ui::kCursorHand; }

bool IconTool::drawWindowGlyph(ui::Painter& p, Icon glyph, ui::Point c, float S, const ui::Color& color) {
  // Returning false before anything is drawn lets the caller fall back to drawIcon.
  if (!is_window_glyph(glyph)) return false;
  const float s = p.scale();
  // Line thickness as a whole number of device pixels, at least one, expressed in DIPs: scale 1.5
  // rounds to 2 pixels, which is 1.33 DIPs.
  const float t = std::max(1.0f, std::round(s)) / s;
  // The side is a whole number of pixels too, so with left and top snapped the right and bottom
  // edges also fall on pixel borders. S = 10 at scale 1.25 is 12.5 pixels, rounded to 13, or 10.4
  // DIPs.
  const float side = std::round(S * s) / s;
  const float left = p.SnapX(c.x - side / 2);
  const float top = p.SnapY(c.y - side / 2);
  const float right = left + side;
  const float bottom = top + side;
  switch (glyph) {
    case Icon::Minus: {
      const float y = p.SnapY(top + side / 2 - t / 2);
      p.FillRect({left, y, right, y + t}, color);
      break;
    }
    case Icon::Maximize: p.StrokeRoundRect({left, top, right, bottom}, 1.5f, color, 1); break;
    case Icon::Restore: {
      // The front window sits at the bottom left and the back one is shifted up and right by a
      // fifth of the side, rounded to pixels: 2 for a side of 10 at scale 1.
      const float o = std::round(0.2f * side * s) / s;
      p.StrokeRoundRect({left, top + o, right - o, bottom}, 1.5f, color, 1);
      const ui::Rect back{left + o, top, right, bottom - o};
      // Only the top and right strips of the back outline show, as if the front window hid the
      // rest. The strips do not overlap, so a translucent colour is not laid down twice.
      for (const ui::Rect& strip : {ui::Rect{left + o, top, right, top + o}, ui::Rect{right - o, top + o, right, bottom - o}}) {
        p.PushClip(strip);
        p.StrokeRoundRect(back, 1.5f, color, 1);
        p.PopClip();
      }
      break;
    }
    default: {
      // The lines go straight to the surface, so the painter's colour adjustment and clip test
      // have to be asked for here.
      const ui::Color applied = p.Apply(color);
      if (!(applied.a > 0) || p.ClippedAway()) break;
      const float in = 0.6f * t;
      p.surface().DrawLine({left + in, top + in}, {right - in, bottom - in}, applied, 1.2f * t);
      p.surface().DrawLine({left + in, bottom - in}, {right - in, top + in}, applied, 1.2f * t);
      break;
    }
  }
  return true;
}

void IconTool::drawBadge(ui::Painter& p, int b, ui::Point c, float S, float W, bool enabled) {
  // Zero means no badge, a negative value a plain dot, and a positive one a pill with the count.
  if (b == 0) return;
  theme::current();
  const ui::Color color = enabled ? theme::palette.danger : theme::muted(theme::palette.danger);
  // The badge is anchored 1 DIP inside the top-right corner of the icon square, not of the button.
  const float x = c.x + S / 2 - 1;
  const float y = c.y - S / 2 + 1;
  if (b < 0) {
    p.FillCircle({x, y}, kBadgeDot, color);
    return;
  }
  const std::wstring label = badgeLabel(b);
  // Without text styles the width counts as 0 and the pill falls back to its minimum width.
  const float text = p.styles() ? std::ceil(p.styles()->Measure(label, ui::TextStyle::Micro, 0, false).width) : 0;
  const float w = std::max(kBadgeMinWidth, text + 7);
  // A 14 DIP pill is centred on x and wider ones grow to the right, until they would reach more
  // than 4 DIPs past the button's width. With W = 36, x = 27 and w = 24, min(16, 20) puts left at
  // 16 and the right edge at 40.
  const float left = p.SnapX(std::min(W + 4 - w, x - 7));
  const float top = p.SnapY(y - 7);
  const ui::Rect r{left, top, left + w, top + kBadgeHeight};
  p.FillRoundRect(r, kBadgeHeight / 2, color);
  p.DrawText(label, ui::TextStyle::Micro, r, ui::contrastText(color), 1, 1);
}

void IconTool::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const bool enabled = !isDisabled(*this);
  // A disabled button ignores running animations and shows its resting look.
  const float h = enabled ? hoverAnim.Value() : 0;
  const float pr = enabled ? pressAnim.Value() : 0;
  const float m = std::max(h, pr);
  // Hover alone gives 0.7; hover with press would give 1.2 and is capped at 1.
  const float k = std::min(1.0f, 0.7f * h + 0.5f * pr);
  const ui::Color tint = activeTint == 1 ? pal.warning : activeTint == 2 ? pal.info : pal.accent;
  const ui::Color idle = window_active(*this) ? pal.textSecondary : pal.textTertiary;
  ui::Color iconColor = active ? tint : pal.textSecondary;
  const ui::Rect r{0, 0, Width(), Height()};
  switch (style) {
    case Bordered:
      p.FillRoundRect(r, kToolRadius, mixTo(pal.surface, pal.text, 0.03f + 0.05f * k));
      p.StrokeRoundRect(r, kToolRadius, k > 0 ? pal.borderStrong : pal.border, 1);
      if (h > 0.5f && !active) iconColor = pal.text;
      break;
    case OnDark:
      p.FillRoundRect(r, kToolRadius, kToolWhite.WithAlpha(0.1f + 0.1f * k));
      p.StrokeRoundRect(r, kToolRadius, kToolWhite.WithAlpha(0.22f), 1);
      iconColor = kToolWhite;
      break;
    case TitleBar:
      p.FillRoundRect(r, kToolRadius, pal.text.WithAlpha(0.08f * m + 0.04f * pr));
      iconColor = mixTo(idle, pal.text, m);
      break;
    case TitleClose:
      // mixTo returns an opaque colour, so the fade-in comes from WithAlpha(m) alone; at rest the
      // fill is fully transparent.
      p.FillRoundRect(r, kToolRadius, mixTo(pal.closeHover, pal.closePressed, pr).WithAlpha(m));
      iconColor = mixTo(idle, kToolWhite, m);
      break;
    default:
      if (active) {
        p.FillRoundRect(r, kToolRadius, tint.WithAlpha(0.14f + 0.08f * k));
      } else if (k > 0) {
        p.FillRoundRect(r, kToolRadius, pal.text.WithAlpha(0.08f * k));
      }
      if (h > 0.5f && !active) iconColor = pal.text;
      break;
  }
  // Placed after the switch so that it overrides the icon colour of every style.
  if (!enabled) iconColor = disabledTextColor();
  ui::Point c{Width() / 2, Height() / 2};
  // Moves the icon left to make room for the chevron, which is placed relative to c.x as well.
  if (dropDown) c.x -= 4;
  const bool windowStyle = style == TitleBar || style == TitleClose;
  // drawWindowGlyph both draws and reports, so the order of this test matters: its false result
  // sends other title-bar icons to drawIcon at full size, while window glyphs take 0.625 of it, 10
  // for an iconSize of 16.
  if (!windowStyle || !drawWindowGlyph(p, icon, c, kWindowGlyphScale * iconSize, iconColor)) {
    drawIcon(p, icon, c, iconSize, iconColor);
  }
  if (dropDown) p.DrawChevron({c.x + iconSize / 2 + 5, c.y + 0.5f}, 3, 0, iconColor, 1.3f);
  drawBadge(p, badge, c, iconSize, Width(), enabled);
  if (ui::ShowsFocusRing(*this)) p.DrawFocusRing(r, kToolRadius);
}

void IconTool::OnMouseUp(const ui::MouseEvent& e) {
  if (clickReleased(*this, e) && onClick) onClick();
}

// A button that is not focusable reports the key as unhandled.
bool IconTool::OnKeyDown(const ui::KeyEvent& e) { return focusable && buttonKeyDown(*this, e, &keyPressed, onClick); }

bool IconTool::OnKeyUp(const ui::KeyEvent& e) { return focusable && buttonKeyUp(*this, e, &keyPressed, onClick); }

void IconTool::OnStateChanged() { animateButtonState(*this, hoverAnim, pressAnim, &keyPressed); }

void IconTool::OnFocusChanged(bool focused) { buttonFocusChanged(*this, focused, &keyPressed); }

bool IconTool::IsAnimating() const { return hoverAnim.Running() || pressAnim.Running(); }

}  // namespace kelvaron

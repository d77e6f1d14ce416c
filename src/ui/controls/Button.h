// The push button: five colour variants, a label, hover and press fades, a
// focus ring after keyboard focus, activation by mouse release (left or
// middle), Enter on key-down and Space on key-up.
//
// Window thread only, like every widget.
#pragma once

#include <functional>
#include <string>

#include "ui/draw/Animation.h"
#include "ui/draw/Geometry.h"
#include "ui/widget/Widget.h"

namespace ui {

enum ButtonVariant : int { Secondary = 0, Primary = 1, Danger = 2, Ghost = 3, GhostAccent = 4 };

constexpr float kButtonHeight = 34;
constexpr float kButtonMinWidth = 64;
constexpr float kButtonPadding = 28;
constexpr float kButtonRadius = 6;
constexpr int kControlFadeMs = 120;
constexpr int kToggleMs = 180;

struct ButtonColors {
  Color fill;
  Color text;
  Color border;
};

// The colours of a variant at hover amount h and press amount p; a disabled
// button ignores both and is drawn muted.
ButtonColors buttonColors(int variant, bool enabled, float h, float p);
// Near-black (24, 24, 27) or white, whichever contrasts better with the fill
// (a tie chooses near-black).
Color contrastText(const Color& fill);

class Button : public Widget {
 public:
  Button(std::wstring label, int buttonVariant);

  virtual void Click();

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Paint(Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return focusable; }
  int Cursor() const override { return kCursorHand; }
  void OnMouseUp(const MouseEvent& e) override;
  bool OnKeyDown(const KeyEvent& e) override;
  bool OnKeyUp(const KeyEvent& e) override;
  void OnStateChanged() override;
  void OnFocusChanged(bool focused) override;
  bool IsAnimating() const override;

  std::function<void()> onClick;
  std::wstring text;
  int variant;
  Animation hoverFade;
  Animation pressFade;
  bool focusable = true;
  bool spaceDown = false;
};

// True when the widget is the Host's focus and that focus came by keyboard.
bool ShowsFocusRing(const Widget& w);
// Restarts the hover fade of a control from its hovered and enabled state.
void UpdateHoverFade(Widget& w, Animation& hoverFade);

}  // namespace ui

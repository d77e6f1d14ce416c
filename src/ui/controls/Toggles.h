// The check box (an animated check mark, an indeterminate state, a label) and
// the switch (a sliding on/off toggle with a label). Both activate by mouse
// release (left or middle) and by Space on key-up, and notify their owner
// through onChanged when the user changes them.
//
// Window thread only, like every widget.
#pragma once

#include <functional>
#include <string>

#include "ui/draw/Animation.h"
#include "ui/widget/Widget.h"

namespace ui {

constexpr float kToggleHeight = 28;
constexpr float kCheckBoxSide = 16;
constexpr float kSwitchTrackWidth = 36;
constexpr float kSwitchTrackHeight = 20;

class CheckBox : public Widget {
 public:
  CheckBox(std::wstring label, bool isChecked);

  // Nothing when the value is the current one and the box is not
  // indeterminate; otherwise the value is stored, the mark animates and,
  // with notify, onChanged runs.
  void SetChecked(bool value, bool notify);
  void SetIndeterminate();

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Paint(Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  int Cursor() const override { return kCursorHand; }
  void OnMouseUp(const MouseEvent& e) override;
  bool OnKeyUp(const KeyEvent& e) override;
  void OnStateChanged() override;
  bool IsAnimating() const override;

  std::function<void(bool)> onChanged;
  std::wstring text;
  bool checked;
  bool indeterminate = false;
  Animation checkFade;
  Animation hoverFade;
};

class Switch : public Widget {
 public:
  Switch(std::wstring label, bool isOn);

  void SetOn(bool value, bool notify);

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Paint(Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  int Cursor() const override { return kCursorHand; }
  void OnMouseUp(const MouseEvent& e) override;
  bool OnKeyUp(const KeyEvent& e) override;
  void OnStateChanged() override;
  bool IsAnimating() const override;

  std::function<void(bool)> onChanged;
  std::wstring text;
  bool on;
  Animation toggleFade;
  Animation hoverFade;
};

}  // namespace ui

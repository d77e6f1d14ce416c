// Small widgets that show state rather than take input: the spinner (a
// rotating arc with an optional label), the progress bar (determinate or
// sliding), the badge (a counter pill or a dot) and the tag (a short coloured
// label that may also be removable or selectable). They dim inside a disabled
// container and animate only while they can be seen.
//
// Window thread only, like every widget.
#pragma once

#include <functional>
#include <string>

#include "ui/draw/Animation.h"
#include "ui/widget/Widget.h"

namespace ui {

constexpr double kSpinnerTurnMs = 900;
constexpr float kSpinnerArcDeg = 100;
constexpr float kSpinnerLabelGap = 8;
constexpr double kProgressSweepMs = 1400;
constexpr float kProgressHeight = 12;
constexpr float kProgressBarThickness = 6;
constexpr float kBadgeHeight = 18;
constexpr float kTagHeight = 22;

class Spinner : public Widget {
 public:
  // Size 0 small (16), 2 large (32), anything else medium (24).
  explicit Spinner(int size = 1);

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Paint(Painter& painter) override;
  bool IsAnimating() const override;
  unsigned AnimationInterval() const override { return 33; }
  // The start angle of the arc now, degrees clockwise from 12 o'clock.
  float Angle() const;

  float diameter;
  float stroke;
  std::wstring text;
  bool spinning = true;
  double startedAt;
};

class ProgressBar : public Widget {
 public:
  ProgressBar();

  void SetIndeterminate(bool on);

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Paint(Painter& painter) override;
  bool IsAnimating() const override;
  unsigned AnimationInterval() const override { return value.Running() ? 16 : 33; }

  Animation value;  // filled fraction 0..1
  bool indeterminate = false;
  double startedAt;

 private:
  bool Sliding() const;
};

// The badge's text: the count, or the maximum and "+" past it.
std::wstring badgeText(int count, int maximum);

class Badge : public Widget {
 public:
  Badge(int value = 0, int max = 99, int badgeTone = 1) : count(value), maximum(max), tone(badgeTone) {}

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Paint(Painter& painter) override;

  int count;
  int maximum;
  bool dot = false;
  int tone;
};

enum TagLook : int { TagSoft = 0, TagOutline = 1, TagSolid = 2 };

class Tag : public Widget {
 public:
  Tag(std::wstring label, int tagTone);

  // Nothing when unchanged; else stores, repaints and tells onToggle.
  void SetSelected(bool value);

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Paint(Painter& painter) override;
  bool WantsMouse() const override { return removable || checkable; }
  bool IsFocusable() const override { return checkable; }
  int Cursor() const override { return WantsMouse() ? kCursorHand : kCursorArrow; }
  void OnMouseUp(const MouseEvent& e) override;
  bool OnKeyUp(const KeyEvent& e) override;
  void OnFocusChanged(bool focused) override;

  std::function<void()> onRemove;
  std::function<void(bool)> onToggle;
  std::wstring text;
  int tone;
  int look = TagSoft;
  bool pill = false;
  bool removable = false;
  bool checkable = false;
  bool selected = false;
};

}  // namespace ui

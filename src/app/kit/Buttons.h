// The interactive widgets of the application kit: the text button and its
// chat variant, the icon-only tool, the round pill button, the setting tile
// with a switch and the row of filter chips. They share one model: the Host
// keeps hovered, pressed and focus; each widget fades a hover and a press
// level towards them and mixes its colours from the theme by those levels; a
// click fires on a left release inside the widget while it is enabled.
//
// UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/kit/Icons.h"
#include "ui/draw/Animation.h"
#include "ui/widget/Widget.h"

namespace kelvaron {

constexpr int kButtonFadeMs = 120;
constexpr int kSwitchMs = 180;

// The colours of an ActionButton kind at hover h and press p.
struct ButtonScheme {
  ui::Color fill;     // alpha 0: none
  ui::Color border;   // alpha 0: none
  ui::Color content;  // text and icons
  bool gradient = false;
};
ButtonScheme buttonScheme(int kind, float hover, float press);

// Retargets the hover and press fades from the widget's state (both to 0 and
// the held Space dropped while disabled), then starts its animation and
// repaints it. A button shows a press only while the pointer is over it (or
// Space is held); a tile shows it whenever it is pressed.
void animateButtonState(ui::Widget& widget, ui::Animation& hover, ui::Animation& press, bool* keyPressed,
                        bool pressNeedsHover = true);

// Fill and border of a disabled tile or chip: an opaque colour is muted, a
// see-through one keeps half its alpha.
ui::Color disabledFill(const ui::Color& color);
// The text of an "on" tile or a selected chip: the accent in the light theme,
// 45 % primary text + 55 % accent in the dark one.
ui::Color accentInk();

// The click rule every button here shares: a left release inside the widget
// while it is enabled.
bool clickReleased(const ui::Widget& widget, const ui::MouseEvent& e);
// Keys of a focused button: Enter clicks when enabled and is handled even when
// not; Space down holds the button, Space up releases and clicks; focus lost
// while held releases without a click.
bool buttonKeyDown(ui::Widget& widget, const ui::KeyEvent& e, bool* keyPressed, const std::function<void()>& onClick);
bool buttonKeyUp(ui::Widget& widget, const ui::KeyEvent& e, bool* keyPressed, const std::function<void()>& onClick);
void buttonFocusChanged(ui::Widget& widget, bool focused, bool* keyPressed);

class ActionButton : public ui::Widget {
 public:
  enum Kind : int { Primary = 0, Tinted = 1, Outline = 2, Ghost = 3, Danger = 4, OnDark = 5 };

  ActionButton(std::wstring buttonText, int buttonKind, Icon leading, Icon trailing);
  ~ActionButton() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return focusable; }
  int Cursor() const override { return ui::kCursorHand; }
  void OnMouseUp(const ui::MouseEvent& e) override;
  bool OnKeyDown(const ui::KeyEvent& e) override;
  bool OnKeyUp(const ui::KeyEvent& e) override;
  void OnStateChanged() override;
  void OnFocusChanged(bool focused) override;
  bool IsAnimating() const override;

  std::function<void()> onClick;
  std::wstring text;
  int kind;
  Icon leadingIcon;
  Icon trailingIcon;
  float height = 34;
  float minWidth = 0;
  bool focusable = true;
  bool keyPressed = false;
  ui::Animation hoverAnim;
  ui::Animation pressAnim;
};

ActionButton* makeActionButton(ui::Widget* parent, std::wstring text, int kind);

// The chat input's send button: one body line plus 16 high.
class SendButton : public ActionButton {
 public:
  using ActionButton::ActionButton;
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
};

class IconTool : public ui::Widget {
 public:
  enum Style : int { Toolbar = 0, Bordered = 1, OnDark = 2, TitleBar = 3, TitleClose = 4 };

  IconTool(Icon toolIcon, int toolStyle, float size);
  ~IconTool() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return focusable; }
  int Cursor() const override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  bool OnKeyDown(const ui::KeyEvent& e) override;
  bool OnKeyUp(const ui::KeyEvent& e) override;
  void OnStateChanged() override;
  void OnFocusChanged(bool focused) override;
  bool IsAnimating() const override;

  // The title-bar glyphs drawn as pixel-snapped shapes; false for any other
  // icon, which the caller then draws as usual.
  static bool drawWindowGlyph(ui::Painter& painter, Icon glyph, ui::Point centre, float size, const ui::Color& color);
  // The counter (b > 0, "99+" from 100) or dot (b < 0) at the icon's upper right.
  static void drawBadge(ui::Painter& painter, int badge, ui::Point iconCentre, float iconSize, float toolWidth,
                        bool enabled);

  std::function<void()> onClick;
  Icon icon;
  int style;
  float width;
  float height;
  float iconSize = 16;
  bool active = false;
  int activeTint = 0;  // 0 accent, 1 warning, 2 info
  int badge = 0;
  bool dropDown = false;
  bool focusable = false;
  bool keyPressed = false;
  ui::Animation hoverAnim;
  ui::Animation pressAnim;
};

// The text of a badge counter: the number below 100, else "99+".
std::wstring badgeLabel(int badge);

class PillButton : public ui::Widget {
 public:
  PillButton(Icon pillIcon, std::wstring pillText, int pillTone);
  ~PillButton() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  int Cursor() const override { return ui::kCursorHand; }
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnStateChanged() override;
  bool IsAnimating() const override;

  // Nothing when both are unchanged; otherwise replaces them and lays out again.
  void set(Icon value, const std::wstring& label);

  std::function<void()> onClick;
  Icon icon;
  std::wstring text;
  int tone;  // 1 accent, 2 info, 3 success, 4 warning, 5 danger, else neutral
  bool iconOnly = false;
  ui::Animation hoverAnim;
  ui::Animation pressAnim;
};

class ToggleTile : public ui::Widget {
 public:
  ToggleTile(Icon tileIcon, std::wstring tileTitle);
  ~ToggleTile() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  int Cursor() const override { return ui::kCursorHand; }
  void OnMouseUp(const ui::MouseEvent& e) override;
  bool OnKeyDown(const ui::KeyEvent& e) override;
  void OnStateChanged() override;
  bool IsAnimating() const override;
  unsigned AnimationInterval() const override;

  // A changed state repaints; a changed text lays the window out again.
  void setValue(const std::wstring& text, int state);
  // Slides the switch while the tile is on screen, else jumps.
  void setOn(bool value);
  void setBusy(bool value);
  // Busy, enabled, animations on, and the tile visible in a shown window.
  bool spinning() const;
  // The switch with its right edge at `right`, centred on `centreY`.
  void drawSwitch(ui::Painter& painter, float right, float centreY, float hover);

  std::function<void()> onClick;
  Icon icon;
  std::wstring title;
  std::wstring value;
  int valueState = 0;  // 0 normal, 1 accent, 2 plain
  bool on = false;
  bool noSwitch = false;
  bool busy = false;
  bool danger = false;
  double busyStart = 0;
  ui::Animation hoverAnim;
  ui::Animation pressAnim;
  ui::Animation switchAnim;
};

class ChipGroup : public ui::Widget {
 public:
  ~ChipGroup() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return !items.empty(); }
  bool IsFocusable() const override { return !items.empty(); }
  int Cursor() const override;
  void OnMouseMove(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  bool OnKeyDown(const ui::KeyEvent& e) override;
  void OnStateChanged() override;

  // Replaces the chips; a selection past the new count is dropped.
  void setItems(std::vector<std::wstring> values);
  // Nothing when disabled or out of range; otherwise selects (again) and tells onSelect.
  void select(int index);
  // The chip under a local point, or -1.
  int chipAt(ui::Point local) const;
  // Lays the chips out in rows for a width; the height they take.
  float flow(const ui::LayoutContext& context, float width, std::vector<ui::Rect>* rects) const;

  std::function<void(int)> onSelect;
  std::vector<std::wstring> items;
  std::vector<ui::Rect> chipRects;
  std::wstring emptyText;
  int selected = -1;
  int hovered = -1;
};

ChipGroup* makeChipGroup(ui::Widget* parent);

}  // namespace kelvaron

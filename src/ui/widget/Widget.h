// The base of every visual element of the toolkit: plain widgets, containers,
// controls, scrolling views and the overlay layers.
//
// A window owns one tree of widgets (the root) plus a stack of overlay layers,
// each the root of a tree of its own; the window's Host walks them for layout,
// painting, hit testing, hover, focus, keys, wheel, timers and animation.
// Geometry is in DIPs (float); `bounds` are in the parent's content
// coordinates.
//
// Widgets belong to their window's thread and are touched only there. A
// handler may destroy widgets, or the whole window, while the Host is inside
// a dispatch: the Host's dispatch references keep it alive and it forgets a
// dead widget at once.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/draw/Geometry.h"

namespace ui {

class Host;
class Painter;
class TextStyles;

// What Measure and Layout get: the window's text styles and DPI scale.
struct LayoutContext {
  const TextStyles* styles = nullptr;
  float scale = 1.0f;
};

// Coordinates are local to the receiving widget. button: 0 left, 1 right,
// 2 middle; clicks 1, or 2 for a double-click.
struct MouseEvent {
  float x = 0;
  float y = 0;
  int button = 0;
  int clicks = 1;
  bool shift = false;
  bool ctrl = false;
};

struct KeyEvent {
  int vk = 0;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
};

// In window DIPs.
struct ContextMenuEvent {
  float x = 0;
  float y = 0;
  bool fromKeyboard = false;
};

constexpr int kCursorArrow = 32512;  // IDC_ARROW
constexpr int kCursorIBeam = 32513;  // IDC_IBEAM
constexpr int kCursorHand = 32649;   // IDC_HAND
constexpr float kDefaultInvalidateMargin = 5.0f;
constexpr unsigned kDefaultAnimationInterval = 16;

class Widget {
 public:
  Widget();
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // The virtual operations, in their slot order.
  virtual Size Measure(const LayoutContext& context, float availableWidth);
  virtual void Layout(const LayoutContext& context);
  virtual void Paint(Painter& painter);
  virtual void PaintOver(Painter& painter);
  virtual bool ClipsChildren() const;
  virtual Point ContentOffset() const;
  virtual float InvalidateMargin() const;
  virtual Widget* HitTest(Point local);
  virtual bool WantsMouse() const;
  virtual bool IsFocusable() const;
  virtual int Cursor() const;
  virtual void OnMouseDown(const MouseEvent& e);
  virtual void OnMouseMove(const MouseEvent& e);
  virtual void OnMouseUp(const MouseEvent& e);
  virtual void OnCaptureLost();
  virtual bool OnWheel(float notches, Point local);
  virtual bool OnKeyDown(const KeyEvent& e);
  virtual bool OnKeyUp(const KeyEvent& e);
  virtual bool OnChar(wchar_t ch);
  virtual void OnStateChanged();
  virtual void OnFocusChanged(bool focused);
  virtual void OnTimer();
  virtual void OnAnimationFrame();
  virtual bool IsAnimating() const;
  virtual unsigned AnimationInterval() const;
  virtual void RevealRect(const Rect& windowRect);
  virtual bool WantsIme() const;
  virtual bool OnImeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  virtual bool OnContextMenu(const ContextMenuEvent& e);
  virtual Point ContextMenuAnchor() const;

  // Takes the child, appends it, and (when attached) marks the layout dirty
  // and repaints the window. Returns the child.
  Widget* AddChild(std::unique_ptr<Widget> child);
  template <typename T>
  T* Add(std::unique_ptr<T> child) {
    T* raw = child.get();
    AddChild(std::unique_ptr<Widget>(std::move(child)));
    return raw;
  }
  void ClearChildren();

  Rect AbsoluteRect() const;
  Rect VisibleRect() const;
  bool IsOnScreen() const;
  void SetVisible(bool value);
  void ReleaseFocusWithin();
  // The window lays its trees out again before the next paint, which is
  // asked for now (what a tree change does).
  void MarkLayoutDirty();
  // When this widget holds its window's keyboard focus, the focus goes to
  // nobody; otherwise nothing happens.
  void Blur();
  void Invalidate();
  void InvalidateRect(const Rect& local);
  void StartAnimation();
  void ScheduleTimer(int ms);

  // The Host of this widget's root, or null when detached.
  Host* FindHost() const;
  const Widget* Root() const;
  Widget* Root();
  // This widget is `other` or one of its ancestors.
  bool Contains(const Widget* other) const;
  float Width() const { return bounds.Width(); }
  float Height() const { return bounds.Height(); }

  Host* host = nullptr;  // set only on a root (the window's root or a layer)
  Widget* parent = nullptr;
  std::vector<std::unique_ptr<Widget>> children;
  Rect bounds;
  float maxWidth = 0;
  float flex = 0;
  bool visible = true;
  bool enabled = true;
  bool hovered = false;
  bool pressed = false;
  std::wstring tooltip;

 private:
  // Layout dirty and a repaint of the whole window, as a tree change needs.
  void TreeChanged();
};

}  // namespace ui

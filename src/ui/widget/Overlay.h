// The base of every layer that floats above a window's root widget inside the
// same window: menus, the tooltip, the toast stack, in-window dialogs, the
// combo box's drop-down. The window's Host owns the layers, paints them above
// the root, routes input to them, and deletes a closed one once its fade has
// ended. An overlay has no parent; its bounds are in window DIPs.
//
// Window thread only.
#pragma once

#include "ui/widget/Widget.h"

namespace ui {

enum class OverlayMode : int {
  Popup = 0,        // light dismissal: outside press, Escape, Tab, a modal layer opening
  Modal = 1,        // blocks input below it: a miss still hits the layer itself
  PassThrough = 2,  // never hit among the layers, dismissed, or given the focus
};

// Overlays keep this far from every edge of the client area.
constexpr float kOverlayEdgeMargin = 4.0f;

class Overlay : public Widget {
 public:
  explicit Overlay(OverlayMode m) : mode(m) {}

  // Added after the widget's own virtual operations, in this order.
  virtual float Opacity() const;
  virtual void Place(const Rect& client);
  virtual void Dismiss();
  virtual void OnAnchorDestroyed();
  virtual void BeginFadeOut();

  // Starts closing: nothing when already closing; otherwise sets `closing`,
  // runs BeginFadeOut once and hands the layer to its Host, which gives the
  // focus back and deletes the layer after its fade. Never deletes the
  // object itself, so it may run inside the layer's own handlers.
  void Close();

  OverlayMode mode;
  bool closing = false;
  Widget* anchorWidget = nullptr;
  Widget* savedFocus = nullptr;
};

// Each edge snapped to whole device pixels on its own (halves away from zero).
Rect SnapToPixels(const Rect& r, float scale);

// Drop-down placement under an anchor: below when it fits, above when only
// that fits, else pushed up against the bottom margin but never above the top
// one; kept inside the client area's side margins; snapped.
Rect placeBelow(const Rect& anchor, float width, float height, const Rect& client, float scale);

}  // namespace ui

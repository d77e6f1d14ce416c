// The scroll bar that scrolling widgets embed (the scroll view, the list view,
// the text editors): thumb geometry from the track, the visible and the
// content extent; thumb hit test; turning a thumb drag into a position; the
// hover fade between the thin resting line and the full bar; painting.
//
// Plain data owned by its widget; window thread only.
#pragma once

#include "ui/draw/Animation.h"
#include "ui/draw/Geometry.h"

namespace ui {

class Painter;
class Widget;

constexpr float kScrollTrackWidth = 12;  // the strip the bar overlays at the edge
constexpr float kScrollThumbMin = 32;
constexpr float kScrollThumbThickness = 8;
constexpr int kScrollMs = 180;
constexpr int kScrollFadeMs = 120;

// The system's wheel scroll lines per notch; 3 when the query fails, 10 when
// the wheel is set to scroll one screen at a time.
float wheelScrollLines();

// Position steps the scrolling widgets share, on their scroll animation; the
// widget repaints and keeps the animation running.
// Moves to y clamped to [0, max]: eased over kScrollMs, or at once.
void scrollMoveTo(Animation& scroll, float y, float max, bool animated);
// Eases by `notches` wheel notches of `lineDips` each (the system's lines per
// notch), clamped to [0, max]: false when that does not move it.
bool scrollByWheel(Animation& scroll, float notches, float lineDips, float max);

struct ScrollBar {
  // Active only when the content is more than half a DIP longer than the view.
  bool Active() const { return contentSize > viewSize + 0.5f; }
  // The drawn thumb (8 DIPs thick, 2 in from the leading side and 2 short at
  // each end of its span) at scroll position pos.
  Rect Thumb(float pos) const;
  // The thumb's length along the axis before the 2-DIP insets.
  float ThumbLength() const;
  // The point lies across the whole track and along the thumb's span.
  bool HitThumb(Point p, float pos) const;
  // The scroll position for a pointer coordinate along the axis during a drag.
  float DragTo(float pointer) const;
  // Fades towards shown while hovered or dragged, towards thin otherwise.
  void UpdateFade();

  // Pointer steps the scrolling widgets share (p in the owner's local
  // coordinates, pos the scroll position shown). A press on the thumb starts
  // a drag: true when it did.
  bool StartDrag(Point p, float pos);
  // For a press on the active track outside the thumb: -1 before the thumb,
  // 1 after it; 0 when the press is not on the track.
  int PageDirection(Point p, float pos) const;
  // Follows whether the pointer is over the active track: true when that
  // changed (the widget repaints the bar).
  bool TrackHover(Point p);
  // Ends a drag: true when there was one.
  bool EndDrag();
  void Paint(Painter& painter, float pos);

  Widget* owner = nullptr;  // animated and invalidated; may be null
  Rect track;               // in the owner's local coordinates
  float viewSize = 0;
  float contentSize = 0;
  bool horizontal = false;
  bool dragging = false;
  bool hovered = false;
  float dragStart = 0;
  float dragStartPos = 0;
  Animation fade;  // 0 thin, 1 full width
};

}  // namespace ui

/*
 * Converts between a scroll position and a thumb on a track, along either axis. The owner sets the
 * track and the extents, passes in the position shown and applies what DragTo returns; the bar
 * itself never moves the scroll. DragTo measures from the point StartDrag stored, so a drag has to
 * begin there and finish with EndDrag.
 */
#include "ui/scroll/ScrollBar.h"

#include <windows.h>

#include <algorithm>
#include <climits>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Widget.h"

namespace ui {

float wheelScrollLines() {
  UINT lines = 3;
  if (!SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) return 3;
  if (lines == WHEEL_PAGESCROLL) return 10;
  return static_cast<float>(lines);
}

void scrollMoveTo(Animation& scroll, float y, float max, bool animated) {
  y = std::clamp(y, 0.0f, max);
  if (animated) {
    scroll.Retarget(y, motionMs(kScrollMs), EaseOut);
  } else {
    scroll.Set(y);
  }
}

bool scrollByWheel(Animation& scroll, float notches, float lineDips, float max) {
  // Starts from the target so quick notches add up: from 100, one notch of 3 lines at 20 DIPs
  // gives 40.
  const float target = std::clamp(scroll.to - wheelScrollLines() * notches * lineDips, 0.0f, max);
  if (target == scroll.to) return false;
  scroll.Retarget(target, motionMs(kScrollMs), EaseOut);
  return true;
}

float ScrollBar::ThumbLength() const {
  const float length = horizontal ? track.Width() : track.Height();
  if (!(contentSize > 0)) return length;
  return std::min(std::max(kScrollThumbMin, viewSize * length / contentSize), length);
}

Rect ScrollBar::Thumb(float pos) const {
  const float length = horizontal ? track.Width() : track.Height();
  const float e = ThumbLength();
  float f = 0;
  // With track and view at 200 and content at 1000, the thumb is 40 long; position 400 is half of
  // the 800 range, so f is half of 160, or 80.
  if (contentSize > viewSize) f = std::clamp(pos / (contentSize - viewSize), 0.0f, 1.0f) * (length - e);
  if (horizontal) {
    return {track.left + f + 2, track.top + 2, track.left + f + e - 2, track.top + 2 + kScrollThumbThickness};
  }
  return {track.left + 2, track.top + f + 2, track.left + 2 + kScrollThumbThickness, track.top + f + e - 2};
}

bool ScrollBar::HitThumb(Point p, float pos) const {
  if (!Active()) return false;
  const Rect t = Thumb(pos);
  if (horizontal) return p.y >= track.top && p.y < track.bottom && p.x >= t.left && p.x < t.right;
  return p.x >= track.left && p.x < track.right && p.y >= t.top && p.y < t.bottom;
}

float ScrollBar::DragTo(float pointer) const {
  const float length = horizontal ? track.Width() : track.Height();
  const Rect t = Thumb(dragStartPos);
  // The 4 puts back the thumb's two 2-DIP insets. With 160 of free track and a range of 800,
  // moving the pointer by 16 scrolls by 80.
  const float free = length - ((horizontal ? t.Width() : t.Height()) + 4);
  if (free <= 0) return dragStartPos;
  const float range = std::max(0.0f, contentSize - viewSize);
  return std::clamp((pointer - dragStart) / free * range + dragStartPos, 0.0f, range);
}

void ScrollBar::UpdateFade() {
  const float target = (hovered || dragging) ? 1.0f : 0.0f;
  // Without an owner nothing would drive the frames, so the fade jumps to its end.
  if (!owner) {
    fade.Set(target);
    return;
  }
  fade.Retarget(target, motionMs(kScrollFadeMs), EaseOut);
  owner->StartAnimation();
}

bool ScrollBar::StartDrag(Point p, float pos) {
  if (!HitThumb(p, pos)) return false;
  dragStart = horizontal ? p.x : p.y;
  dragStartPos = pos;
  dragging = true;
  UpdateFade();
  return true;
}

int ScrollBar::PageDirection(Point p, float pos) const {
  if (!Active() || !track.Contains(p)) return 0;
  const Rect t = Thumb(pos);
  return (horizontal ? p.x < t.left : p.y < t.top) ? -1 : 1;
}

bool ScrollBar::TrackHover(Point p) {
  const bool over = Active() && track.Contains(p);
  // Leaving early keeps pointer moves within the track from restarting the fade.
  if (over == hovered) return false;
  hovered = over;
  UpdateFade();
  return true;
}

bool ScrollBar::EndDrag() {
  if (!dragging) return false;
  dragging = false;
  UpdateFade();
  return true;
}

void ScrollBar::Paint(Painter& p, float pos) {
  if (!Active()) return;
  theme::current();
  const float a = fade.Value();
  const float b = 4 + 4 * a;
  Rect r = Thumb(pos);
  if (horizontal) {
    r.top = r.bottom - b;
  } else {
    r.left = r.right - b;
  }
  const Color c = dragging ? theme::palette.accent : theme::mix(theme::tones.scrollThumb, theme::tones.scrollThumbActive, a);
  p.FillRoundRect(r, b / 2, c);
  // ListView and ScrollView report only the scroll as animating, so each paint asks for the fade's
  // next frame.
  if (fade.Running() && owner) owner->StartAnimation();
}

}  // namespace ui

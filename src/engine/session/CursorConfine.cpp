/*
 * Sets, restores or releases the system cursor clip. Each call of apply compares the wanted
 * rectangle with the clip last set and with the one Windows reports, and returns false when
 * nothing needs to change.
 */
#include "engine/session/CursorConfine.h"

#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

bool same_rect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

bool CursorConfine::no_clip() {
  static const bool on = get_env("KELVARON_NO_CLIP") == "1";
  return on;
}

bool CursorConfine::apply(bool wanted, const RECT& rect) {
  RECT screen;
  // The origin can be negative: with left at -1920 and a width of 3840, right is 1920.
  screen.left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  screen.top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  screen.right = screen.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
  screen.bottom = screen.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  RECT target{};
  const bool inside = IntersectRect(&target, &rect, &screen) != FALSE;

  if (!wanted || !inside || IsRectEmpty(&target)) {
    if (!applied_) return false;
    applied_ = false;
    if (!no_clip()) {
      RECT current{};
      // If the current clip differs from ours, someone else has set it since, and it is left
      // alone.
      if (GetClipCursor(&current) && same_rect(current, clip_)) ClipCursor(nullptr);
    }
    LOG_INFO("cursor confine: released");
    return true;
  }

  bool unchanged = false;
  if (no_clip()) {
    unchanged = applied_ && same_rect(target, clip_);
  } else {
    RECT current{};
    unchanged = GetClipCursor(&current) && same_rect(current, target);
  }
  // Affects only the log: restoring the same rectangle returns true without a new line.
  bool moved = true;
  if (applied_) {
    if (unchanged) return false;
    moved = !same_rect(target, clip_);
  }
  // On failure applied_ and clip_ keep their values, so the next call tries again.
  if (!no_clip() && !ClipCursor(&target)) {
    LOG_WARN("cursor confine: ClipCursor failed (%lu)", GetLastError());
    return false;
  }
  applied_ = true;
  clip_ = target;
  if (moved)
    LOG_INFO("cursor confine: applied %ld,%ld %ldx%ld%s", target.left, target.top, target.right - target.left,
             target.bottom - target.top, no_clip() ? " (KELVARON_NO_CLIP: not clipping)" : "");
  return true;
}

}  // namespace kelvaron

// The program's system cursor clip: keeps the local pointer inside a remote
// session window while mouse confinement is on. Applies a rectangle, releases
// only a clip it set itself (another program's clip stays), and logs each
// change once. KELVARON_NO_CLIP=1 takes and logs every decision without
// touching the system clip.
//
// UI thread only.
#pragma once

#include <windows.h>

namespace kelvaron {

class CursorConfine {
 public:
  CursorConfine() = default;
  CursorConfine(const CursorConfine&) = delete;
  CursorConfine& operator=(const CursorConfine&) = delete;

  // Confines to `rect` (screen pixels, cut to the virtual screen) when
  // wanted and not empty, else releases. True when the confinement changed:
  // released, applied, moved, or restored after it was changed from outside.
  bool apply(bool wanted, const RECT& rect);
  bool applied() const { return applied_; }

  // KELVARON_NO_CLIP is "1" (read once per process).
  static bool no_clip();

 private:
  bool applied_ = false;
  RECT clip_{};
};

}  // namespace kelvaron

// A topmost window over the whole Xvfb screen painted in four colour blocks,
// run on a thread of its own with its message loop; it also sets the arrow
// pointer so the process has a cursor handle.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace kvtest {

class ColourWindow {
 public:
  // Block colours as {R, G, B}: top-left, top-right, bottom-left, bottom-right.
  static constexpr std::array<std::array<uint8_t, 3>, 4> kBlocks = {{
      {{220, 30, 40}}, {{40, 200, 60}}, {{30, 60, 210}}, {{240, 220, 40}}}};

  ColourWindow();
  ~ColourWindow();
  // False when no window could be made (no display).
  bool ok() const { return hwnd_.load() != nullptr; }
  // Polls the screen (BitBlt) until every block shows; false after the deadline.
  bool wait_shown(int timeout_ms = 20000) const;
  // Whether a BGRA picture of the screen (any scale) shows the four blocks at
  // their centres within `tolerance`. Another test's window of the same
  // colours may close above this one: poll with this rather than trust one grab.
  static bool shows_blocks(const uint8_t* bgra, uint32_t stride, uint32_t width, uint32_t height, int tolerance);
  // The expected colour at a screen point of a 1920 x 1080 screen.
  static std::array<uint8_t, 3> colour_at(int x, int y, int width = 1920, int height = 1080);

 private:
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kvtest

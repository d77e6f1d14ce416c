// Test builds only: a hook the session engine calls on its thread after each
// picture it presented to the main view. Benchmarks read the time code
// painted into the top-left corner of the host's screen out of it, so the
// engine copies back only that part of the picture, of every `every`th
// picture. A picture GDI drew is read from memory at once; a Direct3D one is
// copied and mapped one picture later: mapping at once would stall the
// engine until the device has drawn the present.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvaron {

#if defined(KELVARON_TEST_BUILD)
struct PresentHook {
  // The top-left part of the picture read back, as shares of its width and
  // height (rounded up to whole pixels).
  float width_share = 1.0f;
  float height_share = 1.0f;
  // Every how many presented pictures one is read back (1: each).
  uint32_t every = 1;
  // Each picture presented, as its present returned.
  std::function<void()> on_presented;
  // A part read back: the performance counter taken right after that
  // picture's present returned, the whole picture's size and the part, BGRA
  // rows of `part_width` x 4 bytes.
  std::function<void(int64_t presented_counter, uint32_t picture_width, uint32_t picture_height, const uint8_t* bgra,
                     uint32_t part_width, uint32_t part_height)>
      on_read;
};
// Installs the hook for every session engine of the process (a hook without
// `on_presented` removes it). Set it while no engine presents.
void set_present_hook_for_tests(PresentHook hook);
#endif

}  // namespace kelvaron

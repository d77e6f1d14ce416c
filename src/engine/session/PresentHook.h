// Test builds only: a function the session engine calls on its thread after
// each picture it presented to the main view, with that picture as the
// presenter reads it back (BGRA, rows of width x 4 bytes). Benchmarks read a
// time code painted on the host's screen out of it.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvaron {

#if defined(KELVARON_TEST_BUILD)
using PresentHook = std::function<void(const uint8_t* bgra, uint32_t width, uint32_t height)>;
// Installs the hook for every session engine of the process (nullptr removes
// it). Set it while no engine presents.
void set_present_hook_for_tests(PresentHook hook);
#endif

}  // namespace kelvaron

/*
 * Compares the calling thread with the UI thread in test builds and, on a mismatch, writes the
 * message to the log and to stderr before aborting.
 */
#include "core/signal/UiThreadCheck.h"

#if defined(KELVARON_TEST_BUILD)

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/base/Log.h"
#include "core/signal/UiThread.h"

namespace kelvaron {
namespace {

// The first thread checked while no dispatcher has recorded the UI thread.
std::atomic<uint32_t> g_first_checked{0};

}  // namespace

void check_ui_thread(const char* where) {
  const uint32_t self = GetCurrentThreadId();
  uint32_t ui = ui_thread_id();
  if (ui == 0) {
    uint32_t first = 0;
    // When another thread claimed the slot earlier, the failed exchange writes that thread's id
    // into `first`, which then stands in for the UI thread.
    ui = g_first_checked.compare_exchange_strong(first, self) ? self : first;
  }
  if (ui == self) return;
  LOG_ERROR("%s: called on thread %u, which is not the UI thread (%u)", where, self, ui);
  fprintf(stderr, "%s: called on thread %u, which is not the UI thread (%u)\n", where, self, ui);
  fflush(stderr);
  abort();
}

}  // namespace kelvaron

#endif

/*
 * Starts threads so that a failed start becomes a logged false instead of an exception.
 */
#include "core/base/WorkerThread.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "core/base/Log.h"

namespace kelvaron {
namespace {

std::atomic<bool>& start_fails() {
  static std::atomic<bool> fails{false};
  return fails;
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_worker_start_failure_for_tests(bool fail) { start_fails() = fail; }
#endif

// `out` must not hold a joinable thread, since assigning over one ends the process.
bool start_worker_thread(std::thread* out, std::function<void()> body, const char* what) {
  try {
    // Thrown inside the try, so a simulated failure takes the real one's path.
    if (start_fails().load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    *out = std::thread(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    LOG_WARN("%s: the worker thread could not be started (%s)", what, e.what());
  }
  return false;
}

}  // namespace kelvaron

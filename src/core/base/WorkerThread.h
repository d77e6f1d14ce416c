// Starting a short worker thread where running out of threads must not be
// fatal: the caller learns that it did not start and takes its fallback.
#pragma once

#include <functional>
#include <thread>

namespace kelvaron {

// Starts `body` on a new thread in `out`; false, with a warning naming
// `what`, when the system cannot start one (`out` is left empty).
bool start_worker_thread(std::thread* out, std::function<void()> body, const char* what);

#if defined(KELVARON_TEST_BUILD)
// While set, every start_worker_thread fails as a refused thread start does.
void set_worker_start_failure_for_tests(bool fail);
#endif

}  // namespace kelvaron

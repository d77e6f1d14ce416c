// The controller's print queue: one per process, one worker thread, jobs run
// one after another in arrival order across every session.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kelvaron {

struct XpsPrintEnv;

constexpr size_t kPrintQueueLimit = 16;

// One received document to print; it runs on the worker thread.
using PrintQueueJob = std::function<void()>;

// Where documents are kept when no printer takes them: KELVARON_PRINT_OUT_DIR,
// else "Kelvaron\打印" in the console user's Documents, else on the Desktop;
// empty when none of them is known.
std::wstring print_output_folder();

// False when 16 jobs already wait (or the worker cannot start).
bool print_queue_push(PrintQueueJob job);
void print_queue_run();

#if defined(KELVARON_TEST_BUILD)
// The spooler and the XPS print API the jobs print with (default: the system's).
void set_print_env_for_tests(XpsPrintEnv env);
#endif

}  // namespace kelvaron

// The test stand-ins of the single-instance pipe, read by its server and
// client (test builds only). Set by a test before the pipe is used.
#pragma once

#if defined(KELVARON_TEST_BUILD)
#include "app/shell/SingleInstance.h"

namespace kelvaron {

const SingleInstanceTestHooks& single_instance_hooks();

}  // namespace kelvaron
#endif

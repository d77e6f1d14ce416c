// The microphone test behind the `mic-check` command: opens the microphone,
// waits up to 600 ms for sound and logs what arrived. Blocks the calling
// thread for at most about 0.6 s plus one read.
#pragma once

namespace kelvaron {

void microphone_check();

}  // namespace kelvaron

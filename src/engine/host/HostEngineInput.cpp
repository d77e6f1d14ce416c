// The per-session input thread: it takes the controller's Pointer, Key and
// TypeText messages from the link's input queue and sends the pointer.
#include "core/base/Desktop.h"
#include "core/base/Text.h"
#include "engine/audio/MmcssScope.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

void HostEngine::run_input_thread() {
  MmcssScope scope(L"Games");
  int64_t last_desktop = 0;
  while (input_run_.load() && running_.load()) {
    const int64_t now = now_ms();
    if (last_desktop == 0 || now - last_desktop >= kInputDesktopEveryMs) {
      last_desktop = now;
      move_to_input_desktop();
    }
    process_input_batch(kInputWaitMs);
    if (!input_run_.load()) break;
    send_cursor();
  }
}

void HostEngine::process_input_batch(int wait_ms) {
  std::vector<Packet> batch;
  link_->take_input(&batch, wait_ms);
  if (batch.empty()) return;
  last_activity_ = clock();
}

}  // namespace kelvaron

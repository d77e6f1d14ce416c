// The probe's process-wide state, shared by the record's publication and the
// probe thread. Everything is guarded by `mutex`.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/caps/GpuCaps.h"

namespace kelvaron {

struct CapsProbeState {
  std::mutex mutex;
  std::condition_variable published_cv;
  bool started = false;    // the probe was started in this process
  bool published = false;  // `record` is final
  GpuCaps record;
  bool stopping = false;   // process exit: end the child, publish nothing
  HANDLE child = nullptr;  // the running probe child, owned by the probe thread
  std::thread thread;      // joined by stop
};

CapsProbeState& caps_probe_state();

}  // namespace kelvaron

// The codec probe's record and the process's decode-caps decision are
// process-wide: a test forgets both before it starts and again when it ends.
#pragma once

#include "media/caps/GpuCaps.h"
#include "media/decode/DecodeCaps.h"

namespace kvtest {

// `started`: the probe counts as started in this process (none runs).
struct FreshCaps {
  explicit FreshCaps(bool started) {
    kelvaron::CapsProbe::reset_for_tests(started);
    kelvaron::decode_caps_reset_for_tests();
  }
  ~FreshCaps() {
    kelvaron::CapsProbe::reset_for_tests(false);
    kelvaron::decode_caps_reset_for_tests();
  }
  FreshCaps(const FreshCaps&) = delete;
  FreshCaps& operator=(const FreshCaps&) = delete;
};

}  // namespace kvtest

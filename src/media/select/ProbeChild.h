// The codec probe child (--probe-caps): measures, in a process of its own,
// what the GPU decodes and which Media Foundation encoders open; the parent's
// side, which starts it and publishes its record, is media/caps/GpuCaps.h.
#pragma once

#include <string>

#include "media/caps/GpuCaps.h"

namespace kelvaron {

// What the probe child measures: HEVC decoding, the 4:4:4 self-test and the
// three Media Foundation encoders.
GpuCaps probe_child_caps();

// The --probe-caps run mode: measures and writes the answer to `output_path`;
// returns the process exit code (0 when the answer was written).
int run_probe_child(const std::wstring& output_path);

}  // namespace kelvaron

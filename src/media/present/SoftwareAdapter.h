// Whether a Direct3D adapter draws on the CPU. Windows flags its own WARP
// and basic render driver, but a software rasteriser reached through a
// translation layer (Mesa's llvmpipe or lavapipe, softpipe, SwiftShader)
// passes for a graphics card with no flag and is known only by its name.
// Wine's own Direct3D on llvmpipe gives away even less: its adapter reads
// "NVIDIA GeForce GTX 470", 10de:06cd, no flags, so only the presents' time
// tells it apart (SlowPresentWatch).
//
// Threads: any.
#pragma once

#include <dxgi.h>

#include <string>

namespace kelvaron {

bool renders_on_cpu(const DXGI_ADAPTER_DESC1& desc);

// The adapter for the log: its description, ids and flags.
std::string adapter_text(const DXGI_ADAPTER_DESC1& desc);

}  // namespace kelvaron

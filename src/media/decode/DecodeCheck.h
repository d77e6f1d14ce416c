// The HEVC decoding checks the probe child and the decode announcement share.
//
// Threads: any; each call makes and releases its own device or transform.
#pragma once

namespace kelvaron {

// The Direct3D 11 HEVC Main decoder to NV12 exists, or an HEVC decoder MFT
// can be created.
bool hevc_decodable();
// The HEVC 4:4:4 decoder to AYUV exists and decodes the built-in clip right
// (the self-test's verdict is logged); false without the profile.
bool hevc444_hardware_passes();

}  // namespace kelvaron

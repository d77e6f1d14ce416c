// Whether a decoder can start with one encoded frame, from its NAL headers or
// the first byte of its VP9 frame header alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/encode/EncoderBackend.h"

namespace kelvaron {

// Never reads past `length`; null bytes and unknown codecs give false.
bool is_key_frame(FrameCodec codec, const uint8_t* bytes, size_t length);

}  // namespace kelvaron

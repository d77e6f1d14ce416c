/*
 * Finds out whether a frame can start a decoder by looking at header bits without parsing any
 * payload: H.264 and HEVC streams are scanned from start code to start code until a key unit turns
 * up, so parameter sets in front do not matter, while VP9 is settled by one byte.
 */
#include "media/encode/KeyFrame.h"

namespace kelvaron {
namespace {

bool annexb_has_key_unit(const uint8_t* bytes, size_t length, bool hevc) {
  size_t i = 0;
  while (i + 3 <= length) {
    size_t header = 0;
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      header = i + 3;
    } else if (i + 4 <= length && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) {
      header = i + 4;
    } else {
      ++i;
      continue;
    }
    if (header >= length) return false;
    const uint8_t nal = bytes[header];
    if (hevc) {
      const int type = (nal >> 1) & 0x3F;
      // For example, header byte 0x26 gives type 19, an IDR picture.
      if (type >= 16 && type <= 23) return true;
    } else if ((nal & 0x1F) == 5) {
      return true;
    }
    i = header;
  }
  return false;
}

bool vp9_is_key(uint8_t first) {
  if ((first >> 6) != 0x2) return false;
  // For example, 0x82 is a key frame, while 0x86 has the frame type bit set and is not.
  const bool low = (first >> 5) & 1;
  const bool high = (first >> 4) & 1;
  const int shift = (low && high) ? 1 : 0;  // profile 3 has a reserved bit after the profile
  if ((first >> (3 - shift)) & 1) return false;  // show_existing_frame
  return ((first >> (2 - shift)) & 1) == 0;
}

}  // namespace

bool is_key_frame(FrameCodec codec, const uint8_t* bytes, size_t length) {
  if (!bytes) return false;
  switch (codec) {
    case FrameCodec::H264:
      return annexb_has_key_unit(bytes, length, false);
    case FrameCodec::Hevc:
      return annexb_has_key_unit(bytes, length, true);
    case FrameCodec::Vp9:
      return length > 0 && vp9_is_key(bytes[0]);
  }
  return false;
}

}  // namespace kelvaron

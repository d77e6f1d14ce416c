// Reading the fixed fields of a packet's payload in tests: a 32-bit unsigned
// number or float at a byte offset, in the wire's (and the machine's) little-
// endian order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/link/Packet.h"

namespace kvtest {

inline uint32_t u32_at(const kelvaron::Packet& p, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, p.payload.data() + at, 4);
  return v;
}

inline float f32_at(const kelvaron::Packet& p, size_t at) {
  float v = 0;
  std::memcpy(&v, p.payload.data() + at, 4);
  return v;
}

}  // namespace kvtest

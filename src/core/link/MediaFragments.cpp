/*
 * Cuts a packet into datagrams, each a fixed header plus a slice of the payload, and adds an XOR
 * parity datagram when there are two or more slices, so a receiver can rebuild one lost slice.
 * Resend requests travel under the same header, with the wanted indices as 16-bit values behind
 * it. Nothing here keeps state: the caller supplies the message and frame numbers.
 */
#include "core/link/MediaFragments.h"
#include "core/base/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace kelvaron {

// The offsets are the wire layout and must match read_media_header. Nothing is checked here, so
// out needs room for all 36 bytes.
void write_media_header(uint8_t* out, const MediaHeader& h) {
  put_u32(out + 0, h.magic);
  put_u32(out + 4, h.type);
  put_u32(out + 8, h.number);
  put_u16(out + 12, h.index);
  put_u16(out + 14, h.count);
  put_u16(out + 16, h.flags);
  put_u16(out + 18, h.frame);
  put_u32(out + 20, h.a);
  put_u32(out + 24, h.b);
  put_u32(out + 28, h.sub);
  put_u32(out + 32, h.length);
}

// Only pointers and size are checked; comparing the magic and holding h.length against the real
// size is left to the caller.
bool read_media_header(const uint8_t* data, size_t length, MediaHeader* out) {
  if (!data || !out || length < kMediaHeaderBytes) return false;
  out->magic = get_u32(data + 0);
  out->type = get_u32(data + 4);
  out->number = get_u32(data + 8);
  out->index = get_u16(data + 12);
  out->count = get_u16(data + 14);
  out->flags = get_u16(data + 16);
  out->frame = get_u16(data + 18);
  out->a = get_u32(data + 20);
  out->b = get_u32(data + 24);
  out->sub = get_u32(data + 28);
  out->length = get_u32(data + 32);
  return true;
}

bool fragment_message(const Packet& message, uint32_t number, uint16_t frame,
                      std::vector<std::vector<uint8_t>>* out) {
  if (!out) return false;
  out->clear();
  const size_t total = message.payload.size();
  if (total > kMaxFragmentedPayload) return false;
  // Rounds up, and an empty payload still gets one header-only datagram.
  const size_t n = std::max<size_t>(1, (total + kFragmentPayloadBytes - 1) / kFragmentPayloadBytes);

  MediaHeader h;
  h.magic = kMediaMagic;
  h.type = message.type;
  h.number = number;
  h.count = static_cast<uint16_t>(n);
  h.frame = frame;
  h.a = message.a;
  h.b = message.b;
  h.sub = message.sub;

  // The parity is as long as the longest fragment, which is the first one.
  std::vector<uint8_t> parity(n >= 2 ? kFragmentPayloadBytes : 0, 0);
  out->reserve(n + (n >= 2 ? 1 : 0));
  for (size_t i = 0; i < n; ++i) {
    const size_t begin = i * kFragmentPayloadBytes;
    // Both ends are clamped to total: one byte more than a full fragment gives n = 2 and a length
    // of 1 for i = 1.
    const size_t length = std::min(total, begin + kFragmentPayloadBytes) - std::min(total, begin);
    h.index = static_cast<uint16_t>(i);
    h.length = static_cast<uint32_t>(length);
    std::vector<uint8_t> datagram(kMediaHeaderBytes + length);
    write_media_header(datagram.data(), h);
    if (length) std::memcpy(datagram.data() + kMediaHeaderBytes, message.payload.data() + begin, length);
    // A short last fragment counts as padded with zeros, since the parity bytes past its end stay
    // unchanged.
    for (size_t k = 0; k < length && n >= 2; ++k) parity[k] ^= message.payload[begin + k];
    out->push_back(std::move(datagram));
  }
  if (n >= 2) {
    h.index = static_cast<uint16_t>(n);
    h.flags = kFlagParity;
    h.length = static_cast<uint32_t>(parity.size() + 4);
    std::vector<uint8_t> datagram(kMediaHeaderBytes + 4 + parity.size());
    write_media_header(datagram.data(), h);
    // A rebuilt last fragment comes out padded to full size; the total tells where its real bytes
    // end.
    put_u32(datagram.data() + kMediaHeaderBytes, static_cast<uint32_t>(total));
    std::memcpy(datagram.data() + kMediaHeaderBytes + 4, parity.data(), parity.size());
    out->push_back(std::move(datagram));
  }
  return true;
}

std::vector<uint8_t> make_resend_request(const ResendRequest& request) {
  // A list over the limit is dropped whole, not cut short.
  const size_t n = request.indices.size() > kMaxResendIndices ? 0 : request.indices.size();
  MediaHeader h;
  h.magic = kMediaMagic;
  h.number = request.number;
  h.flags = kFlagResend;
  h.length = static_cast<uint32_t>(2 * n);
  std::vector<uint8_t> datagram(kMediaHeaderBytes + 2 * n);
  write_media_header(datagram.data(), h);
  for (size_t i = 0; i < n; ++i) put_u16(datagram.data() + kMediaHeaderBytes + 2 * i, request.indices[i]);
  return datagram;
}

bool parse_resend_request(const uint8_t* data, size_t length, ResendRequest* out) {
  MediaHeader h;
  if (!out || !read_media_header(data, length, &h)) return false;
  if (h.magic != kMediaMagic || !(h.flags & kFlagResend) || h.count != 0) return false;
  // The subtraction cannot wrap, because read_media_header has already refused anything shorter
  // than a header.
  if (h.length % 2 != 0 || h.length > 2 * kMaxResendIndices || h.length > length - kMediaHeaderBytes) return false;
  out->number = h.number;
  out->indices.resize(h.length / 2);
  for (size_t i = 0; i < out->indices.size(); ++i) out->indices[i] = get_u16(data + kMediaHeaderBytes + 2 * i);
  return true;
}

FrameCounter frame_counter_of(uint32_t type) {
  if (type == static_cast<uint32_t>(PacketType::Video)) return FrameCounter::Video;
  if (type == static_cast<uint32_t>(PacketType::Audio)) return FrameCounter::Audio;
  return FrameCounter::Other;
}

// Wraps past 0: 65534 gives 65535, then 1.
uint16_t next_frame_number(uint16_t last) { return last == 65535 ? 1 : static_cast<uint16_t>(last + 1); }

}  // namespace kelvaron

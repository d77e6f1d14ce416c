/*
 * Builds the terminal packets. Every builder goes through term_packet(), which puts the subtype in
 * the packet's second field; those with a body then fill the payload.
 */
#include "core/term/TermProtocol.h"

#include <algorithm>

#include "core/base/ByteOrder.h"

namespace kelvaron {

namespace {

Packet term_packet(uint32_t id, TermSub sub, uint32_t b) {
  return make_packet(PacketType::Terminal, static_cast<uint32_t>(sub), id, b);
}

}  // namespace

// 80 columns by 24 rows give 80 << 16 | 24 = 0x500018. Without the cap on rows, a larger count
// would spill into the column half.
uint32_t term_size_word(uint32_t cols, uint32_t rows) {
  return std::min<uint32_t>(cols, 65535) << 16 | std::min<uint32_t>(rows, 65535);
}

Packet make_term_open(uint32_t id, uint32_t cols, uint32_t rows, uint8_t shell) {
  Packet p = term_packet(id, TermSub::Open, term_size_word(cols, rows));
  p.payload.push_back(shell);
  return p;
}

Packet make_term_opened(uint32_t id) { return term_packet(id, TermSub::Opened, 0); }

// Bytes beyond kTermMaxDataBytes are left out: of 20000 only the first 16384 go, so the caller
// splits longer output.
Packet make_term_data(uint32_t id, const uint8_t* data, size_t length) {
  Packet p = term_packet(id, TermSub::Data, 0);
  p.payload.assign(data, data + std::min(length, kTermMaxDataBytes));
  return p;
}

Packet make_term_ack(uint32_t id, uint32_t count) { return term_packet(id, TermSub::Ack, count); }

Packet make_term_resize(uint32_t id, uint32_t cols, uint32_t rows) {
  return term_packet(id, TermSub::Resize, term_size_word(cols, rows));
}

Packet make_term_close(uint32_t id, TermCloseReason reason) {
  return term_packet(id, TermSub::Close, static_cast<uint32_t>(reason));
}

Packet make_term_exit(uint32_t id, uint32_t exit_code) {
  Packet p = make_term_close(id, TermCloseReason::Exited);
  p.payload.resize(4);
  put_u32(p.payload.data(), exit_code);
  return p;
}

}  // namespace kelvaron

// Media messages over UDP: the fragment datagram ("KV03" header, at most 1100
// payload bytes per fragment, one XOR parity fragment per message of two or
// more fragments), the resend request datagram, and the frame counters of the
// sending link. Every datagram here is the plaintext of one sealed datagram.
//
// Pure functions, free of shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/link/Packet.h"

namespace kelvaron {

constexpr uint32_t kMediaMagic = 0x3330564B;  // "KV03" as a little-endian u32
constexpr size_t kMediaHeaderBytes = 36;
constexpr size_t kFragmentPayloadBytes = 1100;
constexpr size_t kMaxFragmentLength = 1116;  // the largest length field a fragment may carry
constexpr uint16_t kMaxFragmentCount = 4000;
constexpr size_t kMaxFragmentedPayload = size_t{kMaxFragmentCount} * kFragmentPayloadBytes;  // 4,400,000
constexpr size_t kMaxResendIndices = 500;

// Header flags.
constexpr uint16_t kFlagParity = 1;
constexpr uint16_t kFlagProbe = 2;
constexpr uint16_t kFlagAnswer = 4;
constexpr uint16_t kFlagResend = 8;

// The 36-byte header, decoded.
struct MediaHeader {
  uint32_t magic = 0;
  uint32_t type = 0;
  uint32_t number = 0;  // message number
  uint16_t index = 0;   // fragment index; count for the parity fragment
  uint16_t count = 0;   // fragment count
  uint16_t flags = 0;
  uint16_t frame = 0;   // frame number
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t sub = 0;
  uint32_t length = 0;  // bytes after the header
};

void write_media_header(uint8_t* out, const MediaHeader& header);
// False when fewer than 36 bytes are given.
bool read_media_header(const uint8_t* data, size_t length, MediaHeader* out);

// Cuts a message into fragment plaintexts (in index order, then the parity
// fragment when there are two or more). False for a payload above 4,400,000.
bool fragment_message(const Packet& message, uint32_t number, uint16_t frame,
                      std::vector<std::vector<uint8_t>>* out);

// Fragments of one message that the receiver asks for again; an empty list
// asks for all of them.
struct ResendRequest {
  uint32_t number = 0;
  std::vector<uint16_t> indices;
};

// The request datagram; a list longer than 500 is sent empty (all).
std::vector<uint8_t> make_resend_request(const ResendRequest& request);
bool parse_resend_request(const uint8_t* data, size_t length, ResendRequest* out);

// Which of the sender's three frame counters a message type uses.
enum class FrameCounter { Video = 0, Audio = 1, Other = 2 };
FrameCounter frame_counter_of(uint32_t type);
// The value after `last`: 1 after 65535, so frame numbers are never 0 once
// counting started.
uint16_t next_frame_number(uint16_t last);

}  // namespace kelvaron

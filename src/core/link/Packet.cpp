/*
 * Turns session messages into wire records and back, judges received messages by type, and
 * supplies the local feature word. parse_packet checks the framing alone, so packet_valid is a
 * separate second step that applies the rules of the message's type, partly through the helpers
 * above it. Those rules cover lengths, some header words and the cursor's dimensions; the inner
 * structure of other payloads is left to their readers. The feature word is the only state kept
 * between calls.
 */
#include "core/link/Packet.h"
#include "core/base/ByteOrder.h"

#include <cstring>

#include "core/base/Text.h"

namespace kelvaron {
namespace {

bool in_range(size_t n, size_t lo, size_t hi) { return n >= lo && n <= hi; }

// Kinds without a case of their own are accepted up to the generic limit. clip_limit() in the
// builders repeats these limits, so the two must change together.
bool clipboard_valid(uint32_t sub, size_t n) {
  switch (sub) {
    case 1: return n <= kMaxClipKind1;
    case 3: return n <= kMaxClipKind3;
    case 4: return in_range(n, 1, kMaxClipKind4);
    default: return n <= kMaxClipGeneric;
  }
}

bool file_valid(uint32_t sub, size_t n) {
  switch (sub) {
    // The smallest offer is the u64 size and an empty name: 8 + 2 = 10. The largest has every
    // optional field: 8 + (2 + 512) + (2 + 8192) + 4 + 4 + 8 = 8732.
    case 1: return in_range(n, 10, 8732);
    case 2:
    case 9: return in_range(n, 8, kMaxFileChunkData + 8);
    case 3: return n == 32;
    case 4: return n <= kMaxFileErrorText;
    case 8: return n == 20;
    case 11: return n == 44;
    case 5:
    case 6:
    case 7:
    case 10:
    case 12: return n == 0;
    default: return false;
  }
}

bool remote_fs_valid(uint32_t sub, size_t n) {
  switch (sub) {
    case 1:
    case 3:
    case 8: return n <= kMaxFsText;
    case 2: return n <= kMaxFsListing;
    case 4:
    case 11: return n == 0;
    // A u32 and two short texts: 4 + 2 + 2 = 8 bytes when both are empty, 4 + 2 * (2 + 8192) =
    // 16392 at most. Sub 9 is the same without the u32, hence 4 to 16388.
    case 5: return in_range(n, 8, 16392);
    case 6: return n == 0 || n == 4;
    case 7: return n == 8;
    case 9: return in_range(n, 4, 16388);
    case 10: return in_range(n, 1, kMaxFsText);
    default: return false;
  }
}

// The length test comes first because bytes 12 to 15 are read next. With an image the payload must
// match its dimensions exactly: 32 x 32 needs 16 + 32 * 32 * 4 = 4112 bytes.
bool cursor_valid(const Packet& p, size_t n) {
  if (n < 16) return false;
  const uint32_t w = p.payload[12] | static_cast<uint32_t>(p.payload[13]) << 8;
  const uint32_t h = p.payload[14] | static_cast<uint32_t>(p.payload[15]) << 8;
  if (w > kMaxCursorSide || h > kMaxCursorSide) return false;
  if (p.sub & kCursorHasImage) return n == 16 + static_cast<size_t>(w) * h * 4;
  return n == 16;
}

bool tunnel_valid(const Packet& p, size_t n) {
  if (p.a == 0) return false;
  switch (p.sub) {
    case 0: return in_range(n, 1, 300);
    case 1:
    case 3:
    case 4: return n == 0;
    case 2: return in_range(n, 1, 32768);
    default: return false;
  }
}

bool terminal_valid(const Packet& p, size_t n) {
  if (p.a == 0) return false;
  switch (p.sub) {
    case 0: return n == 1;
    case 1:
    case 3:
    case 4: return n == 0;
    case 2: return in_range(n, 1, 16384);
    case 5: return n == 0 || n == 4;
    default: return false;
  }
}

// An unlisted sub passes as long as it has no payload, unlike in the file, tunnel and terminal
// rules, which refuse unknown subs.
bool print_valid(uint32_t sub, size_t n) {
  switch (sub) {
    case 1: return in_range(n, 10, 250);
    case 2: return in_range(n, 1, 256u << 10);
    case 3: return n == 32;
    default: return n == 0;
  }
}

}  // namespace

// The length field comes from the payload itself; packet.size and packet.magic are ignored, since
// locally built messages leave them 0.
std::vector<uint8_t> serialize_packet(const Packet& packet) {
  std::vector<uint8_t> out(kPacketHeaderBytes + packet.payload.size());
  put_u32(&out[0], kPacketMagic);
  put_u32(&out[4], packet.type);
  put_u32(&out[8], packet.a);
  put_u32(&out[12], packet.b);
  put_u32(&out[16], packet.sub);
  put_u32(&out[20], static_cast<uint32_t>(packet.payload.size()));
  if (!packet.payload.empty()) memcpy(&out[kPacketHeaderBytes], packet.payload.data(), packet.payload.size());
  return out;
}

bool parse_packet(const uint8_t* data, size_t length, Packet* out) {
  if (!data || !out || length < kPacketHeaderBytes) return false;
  if (get_u32(data) != kPacketMagic) return false;
  const uint32_t size = get_u32(data + 20);
  // The subtraction cannot wrap because length is at least 24 here. The match must be exact, so a
  // record with trailing bytes is refused as well as a short one.
  if (size != length - kPacketHeaderBytes || size > kMaxPacketPayload) return false;
  out->magic = kPacketMagic;
  out->type = get_u32(data + 4);
  out->a = get_u32(data + 8);
  out->b = get_u32(data + 12);
  out->sub = get_u32(data + 16);
  out->size = size;
  out->payload.assign(data + kPacketHeaderBytes, data + length);
  return true;
}

bool packet_valid(const Packet& p) {
  const size_t n = p.payload.size();
  if (n > kMaxPacketPayload) return false;
  switch (static_cast<PacketType>(p.type)) {
    case PacketType::Hello: return n <= kMaxHelloText;
    case PacketType::Video: return n >= 1 && in_range(p.a, 1, 16384) && in_range(p.b, 1, 16384);
    case PacketType::Pointer: return n == 16;
    case PacketType::Key: return n == 12;
    case PacketType::Clipboard: return clipboard_valid(p.sub, n);
    case PacketType::Control: return n == 8;
    case PacketType::File: return file_valid(p.sub, n);
    case PacketType::Audio: return n <= kMaxAudioPayload && in_range(p.b, 1, 8) && in_range(p.a, 8000, 192000);
    // Only an upper bound, 32 * (26 + 120) = 4672 bytes; parse_host_state() deals with how the
    // entries divide it.
    case PacketType::HostState: return n <= kMaxDisplayEntries * (26 + kMaxDisplayName);
    case PacketType::Cursor: return cursor_valid(p, n);
    case PacketType::P2pOffer: return n <= kMaxP2pOffer;
    case PacketType::RemoteFs: return remote_fs_valid(p.sub, n);
    case PacketType::UdpSwitch: return n == 0;
    case PacketType::TypeText: return in_range(n, 1, 16384);
    case PacketType::HostFacts: return n <= 1024;
    case PacketType::OsPassword: return in_range(n, 1, kMaxOsPassword);
    case PacketType::TcpPunch: return n <= 512;
    case PacketType::UdpRelayTicket: return n == 18;
    case PacketType::Tunnel: return tunnel_valid(p, n);
    case PacketType::Chat: return in_range(n, 1, kMaxChatText);
    case PacketType::Logon: return in_range(n, 1, kMaxLogonText);
    case PacketType::ReverseInvite: return in_range(n, 1, 160);
    case PacketType::Terminal: return terminal_valid(p, n);
    case PacketType::Camera: return in_range(n, 1, 512u << 10) && in_range(p.a, 1, 1920) && in_range(p.b, 1, 1920);
    case PacketType::Print: return print_valid(p.sub, n);
    default: return true;  // 0, ConnectTicket and types this build does not know
  }
}

uint32_t feature_switches() {
  // The environment is read on the first call only, so a variable changed later has no effect.
  // Starting from 0x1FFF, KELVARON_NO_PRINT=1 alone clears 0x1000 and leaves 0x0FFF.
  static const uint32_t word = [] {
    uint32_t w = 0x1FFF;
    if (get_env("KELVARON_NO_FILES2") == "1") w &= ~kFeatureFiles2;
    if (get_env("KELVARON_NO_CLIPRICH") == "1") w &= ~kFeatureClipRich;
    if (get_env("KELVARON_NO_PRINT") == "1") w &= ~kFeaturePrint;
    return w;
  }();
  return word;
}

}  // namespace kelvaron

// Builders of session messages and the readers of the composite payloads.
// Every builder produces a message that packet_valid() accepts for its field
// values: where the caller hands over more than the receiver takes, the text or
// data is cut (or, where the payload's rules say so, left out).
#include <cstring>

#include "core/link/Packet.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

// These helpers append at the end of the vector, low byte first, whatever the machine's byte
// order: 0x1234 becomes 34 12.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The source must not lie inside `out`, because inserting a vector's own range into itself is
// undefined. A zero length returns before the pointer is used, so it may then be null.
void put_bytes(std::vector<uint8_t>& out, const void* data, size_t length) {
  if (length) out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}

void put_text(std::vector<uint8_t>& out, const std::string& text) { put_bytes(out, text.data(), text.size()); }

// u16 length, then the text, cut to `limit` bytes.
void put_short_text(std::vector<uint8_t>& out, const std::string& text, size_t limit) {
  // The cut comes first so that the prefix counts the bytes that really follow. A limit must stay
  // within 65535 to fit the u16; the largest one used here is 8192.
  const std::string cut = cut_utf8(text, limit);
  put_u16(out, static_cast<uint16_t>(cut.size()));
  put_text(out, cut);
}

// Leaves sub, a and b at 0. For Clipboard that means sub 0, which clipboard_valid() holds to the
// generic limit passed by make_clip_text().
Packet text_packet(PacketType type, const std::string& text, size_t limit) {
  Packet p = make_packet(type);
  put_text(p.payload, cut_utf8(text, limit));
  return p;
}

// Mirrors the upper limits in clipboard_valid(); a larger value here would build messages that the
// receiver refuses.
size_t clip_limit(uint32_t kind) {
  switch (kind) {
    case 1: return kMaxClipKind1;
    case 3: return kMaxClipKind3;
    case 4: return kMaxClipKind4;
    default: return kMaxClipGeneric;
  }
}

// Neither reader checks bounds: the caller must have made sure that two bytes (four for get_u32)
// exist from `at` on.
uint16_t get_u16(const std::vector<uint8_t>& in, size_t at) { return static_cast<uint16_t>(in[at] | in[at + 1] << 8); }

uint32_t get_u32(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

// Needs pos <= in.size() on entry, otherwise the subtractions wrap. pos moves only on success,
// past prefix and text: 02 00 68 69 read at 0 gives "hi" and pos 4. Success keeps pos within the
// payload, so calls can be chained.
bool read_short_text(const std::vector<uint8_t>& in, size_t& pos, std::string* out) {
  if (in.size() - pos < 2) return false;
  const size_t len = get_u16(in, pos);
  if (in.size() - pos - 2 < len) return false;
  if (out) out->assign(reinterpret_cast<const char*>(in.data()) + pos + 2, len);
  pos += 2 + len;
  return true;
}

}  // namespace

// text[end] is the first byte dropped, and it exists because the text is longer than the limit. If
// it is a continuation byte, the cut would split a character, so end moves back to that
// character's lead byte, at most three steps as UTF-8 sequences have up to four bytes. Example: 61
// C3 A9 with limit 2 finds A9 at index 2, steps back to C3 at index 1 and returns just 61.
std::string cut_utf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  // Step back over continuation bytes so that no character is split; a run of
  // stray continuation bytes longer than a sequence is cut where it stands.
  for (size_t back = 0; back < 3 && end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80; ++back) --end;
  if (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) end = limit;
  return text.substr(0, end);
}

Packet make_packet(PacketType type, uint32_t sub, uint32_t a, uint32_t b) {
  Packet p;
  p.type = static_cast<uint32_t>(type);
  p.sub = sub;
  p.a = a;
  p.b = b;
  return p;
}

Packet make_hello(uint32_t capabilities, uint32_t value, const std::string& text) {
  Packet p = make_packet(PacketType::Hello, capabilities, 3, value);
  put_text(p.payload, cut_utf8(text, kMaxHelloText));
  return p;
}

Packet make_video(uint8_t codec, bool flag8, bool flag9, uint32_t width, uint32_t height, const uint8_t* data,
                  size_t length) {
  // The codec fills the low byte and the flags sit in bits 8 and 9: codec 4 with flag8 set gives
  // 0x104.
  const uint32_t sub = codec | (flag8 ? 0x100u : 0u) | (flag9 ? 0x200u : 0u);
  Packet p = make_packet(PacketType::Video, sub, width, height);
  if (data) put_bytes(p.payload, data, std::min<size_t>(length, kMaxPacketPayload));
  return p;
}

Packet make_key(const std::array<uint8_t, 12>& event) {
  Packet p = make_packet(PacketType::Key);
  put_bytes(p.payload, event.data(), event.size());
  return p;
}

Packet make_clip_text(const std::string& text) { return text_packet(PacketType::Clipboard, text, kMaxClipGeneric); }

// Data is cut at a plain byte count, with no regard for character boundaries, unlike
// make_clip_text(). Null data leaves the payload empty.
Packet make_clip_data(uint32_t kind, const uint8_t* data, size_t length) {
  Packet p = make_packet(PacketType::Clipboard, kind);
  if (data) put_bytes(p.payload, data, std::min(length, clip_limit(kind)));
  return p;
}

Packet make_control(ControlKind kind, uint32_t value) { return make_control(static_cast<uint32_t>(kind), value); }

// Kind and value travel in the payload, not in the header words; together they make the exact 8
// bytes that packet_valid() demands of a Control message.
Packet make_control(uint32_t kind, uint32_t value) {
  Packet p = make_packet(PacketType::Control);
  put_u32(p.payload, kind);
  put_u32(p.payload, value);
  return p;
}

// The copies take the machine's byte order while make_control() writes low byte first, so the two
// agree on little-endian machines. Both output pointers must be non-null. Bytes after the eighth
// are ignored.
bool read_control(const Packet& packet, uint32_t* kind, uint32_t* value) {
  if (packet.type != static_cast<uint32_t>(PacketType::Control) || packet.payload.size() < 8) return false;
  std::memcpy(kind, packet.payload.data(), 4);
  std::memcpy(value, packet.payload.data() + 4, 4);
  return true;
}

Packet make_file_offer(uint32_t transfer_id, uint64_t size, const std::string& name, const std::string& folder,
                       uint32_t flags, const FileOfferExtra& extra) {
  Packet p = make_packet(PacketType::File, 1, transfer_id);
  put_u64(p.payload, size);
  put_short_text(p.payload, name, kMaxFileName);
  // The fields have no tags, so a reader can find a later one only if those before it are present.
  // That is why the extra part forces out the folder and the flags even when they are empty and 0.
  // A five-byte name alone gives 8 + 2 + 5 = 15 bytes; with the extra part it is 15 + 2 + 4 + 4 +
  // 8 = 33.
  if (!folder.empty() || flags != 0 || extra.present) {
    put_short_text(p.payload, folder, kMaxFileFolder);
    put_u32(p.payload, flags);
  }
  if (extra.present) {
    put_u32(p.payload, extra.value);
    put_u64(p.payload, extra.mtime);
  }
  return p;
}

// Data beyond 1 MiB is dropped without notice, so the caller has to split larger blocks and give
// each its own offset. The 8 offset bytes come on top of that limit, as in file_valid().
Packet make_file_chunk(uint32_t transfer_id, uint64_t offset, const uint8_t* data, size_t length) {
  Packet p = make_packet(PacketType::File, 2, transfer_id);
  put_u64(p.payload, offset);
  if (data) put_bytes(p.payload, data, std::min(length, kMaxFileChunkData));
  return p;
}

Packet make_file_done(uint32_t transfer_id, const uint8_t* sha256_or_null) {
  Packet p = make_packet(PacketType::File, 3, transfer_id);
  // The payload is always 32 bytes because file_valid() accepts no other length; without a hash it
  // stays all zero.
  p.payload.assign(32, 0);
  if (sha256_or_null) memcpy(p.payload.data(), sha256_or_null, 32);
  return p;
}

Packet make_file_error(uint32_t transfer_id, uint32_t reason, const std::string& text) {
  Packet p = make_packet(PacketType::File, 4, transfer_id, reason);
  put_text(p.payload, cut_utf8(text, kMaxFileErrorText));
  return p;
}

// 8 + 4 + 32 = 44 bytes, the only length file_valid() accepts for sub 11, so a missing hash is
// replaced by 32 zero bytes.
Packet make_file_answer(uint32_t transfer_id, uint64_t kept, uint32_t tail_length,
                        const uint8_t* tail_sha256_or_null) {
  Packet p = make_packet(PacketType::File, 11, transfer_id);
  put_u64(p.payload, kept);
  put_u32(p.payload, tail_length);
  if (tail_sha256_or_null)
    put_bytes(p.payload, tail_sha256_or_null, 32);
  else
    p.payload.resize(p.payload.size() + 32, 0);
  return p;
}

Packet make_audio(uint8_t kind, uint8_t flag, uint32_t sample_rate, uint32_t channels, const uint8_t* data,
                  size_t length) {
  // The kind is the low byte of sub and the flag the next one: kind 2 with flag 1 gives 0x102. The
  // sample rate goes in a and the channel count in b, where packet_valid() checks their ranges.
  Packet p = make_packet(PacketType::Audio, kind | static_cast<uint32_t>(flag) << 8, sample_rate, channels);
  if (data) put_bytes(p.payload, data, std::min(length, kMaxAudioPayload));
  return p;
}

// Displays after the 32nd are dropped, and a holds the number really written. Each entry is six
// u32 fields and a short text, so 26 bytes plus the name. Negative coordinates keep their bit
// pattern: -1920 travels as 0xFFFFF880 and parse_host_state() casts it back.
Packet make_host_state(const std::vector<DisplayEntry>& displays, uint32_t shown_id) {
  const size_t count = std::min(displays.size(), kMaxDisplayEntries);
  Packet p = make_packet(PacketType::HostState, shown_id, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const DisplayEntry& d = displays[i];
    put_u32(p.payload, d.id);
    put_u32(p.payload, static_cast<uint32_t>(d.x));
    put_u32(p.payload, static_cast<uint32_t>(d.y));
    put_u32(p.payload, static_cast<uint32_t>(d.width));
    put_u32(p.payload, static_cast<uint32_t>(d.height));
    // Adds the shown bit to the display whose id matches; on the others the caller's flags go out
    // as given, including a shown bit already set.
    put_u32(p.payload, d.id == shown_id ? (d.flags | kDisplayShown) : d.flags);
    put_short_text(p.payload, d.name, kMaxDisplayName);
  }
  return p;
}

Packet make_cursor(uint8_t flags, const CursorSample& sample, uint16_t width, uint16_t height, const uint8_t* bgra,
                   size_t length) {
  // The image is sent only if its length fits the dimensions exactly, for example 4096 bytes for
  // 32 x 32. Otherwise the message falls back to the sample alone, with the image flag cleared and
  // both sides 0, because cursor_valid() then wants exactly 16 bytes.
  const bool image = bgra && width <= kMaxCursorSide && height <= kMaxCursorSide &&
                     length == static_cast<size_t>(width) * height * 4;
  const uint8_t f = image ? (flags | kCursorHasImage) : static_cast<uint8_t>(flags & ~kCursorHasImage);
  Packet p = make_packet(PacketType::Cursor, f);
  put_u32(p.payload, sample.v0);
  put_u32(p.payload, sample.v1);
  put_u16(p.payload, sample.v2);
  put_u16(p.payload, sample.v3);
  put_u16(p.payload, image ? width : 0);
  put_u16(p.payload, image ? height : 0);
  if (image) put_bytes(p.payload, bgra, length);
  return p;
}

Packet make_p2p_offer(const std::string& offer) {
  Packet p = make_packet(PacketType::P2pOffer);
  // An offer above the limit is left out whole, not cut; the message still goes out with an empty
  // payload, which packet_valid() accepts.
  if (offer.size() <= kMaxP2pOffer) put_text(p.payload, offer);
  return p;
}

Packet make_fs_list(uint32_t request_id, const std::string& path) {
  Packet p = make_packet(PacketType::RemoteFs, 1, request_id);
  put_text(p.payload, cut_utf8(path, kMaxFsText));
  return p;
}

// b is 0 for success and 1 for failure. A failed reply carries no listing even if one is passed,
// and a long listing is cut at a plain byte count.
Packet make_fs_reply(uint32_t request_id, bool ok, const uint8_t* listing, size_t length) {
  Packet p = make_packet(PacketType::RemoteFs, 2, request_id, ok ? 0 : 1);
  if (ok && listing) put_bytes(p.payload, listing, std::min(length, kMaxFsListing));
  return p;
}

Packet make_fs_op(uint32_t request_id, const std::string& path) {
  Packet p = make_packet(PacketType::RemoteFs, 3, request_id);
  put_text(p.payload, cut_utf8(path, kMaxFsText));
  return p;
}

// fs_parse_value_two_texts() reads this layout. Each text is cut on its own to 8192 bytes, which
// keeps the whole within the 16392 that remote_fs_valid() allows.
Packet make_fs_status(uint32_t request_id, uint32_t value, const std::string& first, const std::string& second) {
  Packet p = make_packet(PacketType::RemoteFs, 5, request_id);
  put_u32(p.payload, value);
  fs_put_text(p.payload, first);
  fs_put_text(p.payload, second);
  return p;
}

// The value is written whether or not ok is set; b alone tells the two apart, 0 for success and 1
// for failure.
Packet make_fs_sub6(uint32_t request_id, bool ok, uint32_t value) {
  Packet p = make_packet(PacketType::RemoteFs, 6, request_id, ok ? 0 : 1);
  put_u32(p.payload, value);
  return p;
}

Packet make_fs_drop_point(uint32_t request_id, float x, float y) {
  Packet p = make_packet(PacketType::RemoteFs, 7, request_id);
  // The float's bits are copied unchanged into an integer so that put_u32 can fix the byte order:
  // 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
  uint32_t bits = 0;
  memcpy(&bits, &x, 4);
  put_u32(p.payload, bits);
  memcpy(&bits, &y, 4);
  put_u32(p.payload, bits);
  return p;
}

Packet make_fs_drop_folder(uint32_t request_id, const std::wstring& folder) {
  Packet p = make_packet(PacketType::RemoteFs, 8, request_id);
  const std::string text = wide_to_utf8(folder);
  // The limit applies to the UTF-8 bytes, not to the wide characters: 3000 characters of three
  // bytes each make 9000 bytes, and the folder is then left out entirely.
  if (text.size() <= kMaxFsText) put_text(p.payload, text);
  return p;
}

// fs_parse_two_texts() reads this layout, which must end right after the second text.
Packet make_fs_sub9(uint32_t request_id, const std::string& old_name, const std::string& new_name) {
  Packet p = make_packet(PacketType::RemoteFs, 9, request_id);
  fs_put_text(p.payload, old_name);
  fs_put_text(p.payload, new_name);
  return p;
}

Packet make_fs_sub10(uint32_t request_id, const std::string& path) {
  Packet p = make_packet(PacketType::RemoteFs, 10, request_id);
  put_text(p.payload, cut_utf8(path, kMaxFsText));
  return p;
}

Packet make_os_password(const std::string& text) { return text_packet(PacketType::OsPassword, text, kMaxOsPassword); }

Packet make_chat(const std::string& text) { return text_packet(PacketType::Chat, text, kMaxChatText); }

Packet make_logon(const std::string& text) { return text_packet(PacketType::Logon, text, kMaxLogonText); }

void fs_put_text(std::vector<uint8_t>& out, const std::string& text) { put_short_text(out, text, kMaxFsText); }

// Both texts are read into locals first, so a malformed payload leaves all outputs untouched. A
// caller may pass null for any output it does not need.
bool fs_parse_value_two_texts(const Packet& packet, uint32_t* value, std::string* first, std::string* second) {
  const std::vector<uint8_t>& in = packet.payload;
  if (in.size() < 4) return false;
  size_t pos = 4;
  std::string a, b;
  if (!read_short_text(in, pos, &a) || !read_short_text(in, pos, &b)) return false;
  if (value) *value = get_u32(in, 0);
  if (first) *first = std::move(a);
  if (second) *second = std::move(b);
  return true;
}

bool fs_parse_two_texts(const Packet& packet, std::string* first, std::string* second) {
  const std::vector<uint8_t>& in = packet.payload;
  size_t pos = 0;
  std::string a, b;
  if (!read_short_text(in, pos, &a) || !read_short_text(in, pos, &b) || pos != in.size()) return false;
  if (first) *first = std::move(a);
  if (second) *second = std::move(b);
  return true;
}

// The output is emptied before the type test, so old entries are gone even when the result is
// false. The entry count in the header is not consulted; the payload's length and the limit of 32
// entries end the loop.
bool parse_host_state(const Packet& packet, std::vector<DisplayEntry>* out) {
  if (!out) return false;
  out->clear();
  if (packet.type != static_cast<uint32_t>(PacketType::HostState)) return false;
  const std::vector<uint8_t>& in = packet.payload;
  size_t pos = 0;
  while (in.size() - pos >= 26 && out->size() < kMaxDisplayEntries) {
    DisplayEntry d;
    d.id = get_u32(in, pos);
    d.x = static_cast<int32_t>(get_u32(in, pos + 4));
    d.y = static_cast<int32_t>(get_u32(in, pos + 8));
    d.width = static_cast<int32_t>(get_u32(in, pos + 12));
    d.height = static_cast<int32_t>(get_u32(in, pos + 16));
    d.flags = get_u32(in, pos + 20);
    const size_t len = get_u16(in, pos + 24);
    // The loop condition guarantees the 26 fixed bytes, so this cannot wrap. A name that runs past
    // the end stops the reading, but the entries before it are kept and the result is still true.
    if (in.size() - pos - 26 < len) break;
    d.name = sanitize_text(std::string(reinterpret_cast<const char*>(in.data()) + pos + 26, len), kMaxDisplayName);
    out->push_back(std::move(d));
    // Advances by the length on the wire, not by that of the sanitized name, which may differ;
    // otherwise the next entry would be read from the wrong place.
    pos += 26 + len;
  }
  return true;
}

}  // namespace kelvaron

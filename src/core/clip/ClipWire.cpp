/*
 * Turns clipboard file lists, format bundles and file read messages into bytes and back. Each
 * builder writes fields one after another at the offsets its parser expects, so the two sides must
 * change together. The list and bundle parsers check every length against what is left before they
 * read, collect into a local container and fill the caller's only on success. Names from a list
 * pass through clip_rebuild_name before anyone sees them, and clip_name_acceptable runs the same
 * steps in advance on the sending side.
 */
#include "core/clip/ClipWire.h"

#include <algorithm>

#include "core/base/ByteOrder.h"
#include "core/base/Hash.h"
#include "core/base/Paths.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

void append_u16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  put_u16(b, v);
  out.insert(out.end(), b, b + 2);
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  put_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  put_u64(b, v);
  out.insert(out.end(), b, b + 8);
}

// The swap works on bytes after the conversion because in UTF-8 a backslash byte is never part of
// a longer character.
std::string listed_name(const std::wstring& name) {
  std::string utf8 = wide_to_utf8(name);
  std::replace(utf8.begin(), utf8.end(), '\\', '/');
  return utf8;
}

Packet file_packet(uint32_t sub, uint32_t stream_id) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::File);
  p.sub = sub;
  p.a = stream_id;
  return p;
}

}  // namespace

std::vector<uint8_t> file_list_build(const std::vector<ClipItem>& items) {
  std::vector<uint8_t> out;
  append_u32(out, static_cast<uint32_t>(items.size()));
  for (const ClipItem& item : items) {
    const std::string name = listed_name(item.name);
    // The fixed part takes 22 bytes: size at 0, mtime at 8, attributes at 16 and name length at
    // 20. file_list_parse reads these same offsets.
    append_u64(out, item.size);
    append_u64(out, item.mtime);
    append_u32(out, item.attributes & kClipAttributeMask);
    append_u16(out, static_cast<uint16_t>(std::min(name.size(), kMaxClipNameBytes)));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min(name.size(), kMaxClipNameBytes)));
  }
  return out;
}

std::wstring clip_rebuild_name(const std::wstring& name) {
  std::wstring out;
  size_t parts = 0;
  size_t start = 0;
  // Runs of separators produce empty parts, which are skipped: "a//b\" gives the parts "a", "",
  // "b" and "", and the result is "a\b".
  while (start <= name.size()) {
    size_t end = name.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = name.size();
    if (end > start) {
      if (++parts > kMaxClipNameComponents) return {};
      if (!out.empty()) out.push_back(L'\\');
      out += sanitize_file_name(name.substr(start, end - start));
    }
    start = end + 1;
  }
  // The length is checked on the rebuilt name, so it covers whatever sanitize_file_name returned
  // for each part.
  if (out.empty() || out.size() > kMaxClipNameChars) return {};
  return out;
}

// Does the peer's work in advance. The byte limit needs its own check: 200 characters of three
// UTF-8 bytes each are within 259 characters but take 600 bytes, and file_list_build would cut
// that name.
bool clip_name_acceptable(const std::wstring& name) {
  if (name.empty() || name.size() > kMaxClipNameChars) return false;
  const std::string listed = listed_name(name);
  if (listed.empty() || listed.size() > kMaxClipNameBytes) return false;
  return !clip_rebuild_name(utf8_to_wide(listed)).empty();
}

bool file_list_parse(const uint8_t* data, size_t length, std::vector<ClipItem>* out) {
  if (!out) return false;
  out->clear();
  if (!data || length < 4) return false;
  const uint32_t count = get_u32(data);
  // The cap comes before reserve, so the count field alone cannot ask for more than
  // kMaxClipListItems entries of memory.
  if (count < 1 || count > kMaxClipListItems) return false;
  std::vector<ClipItem> items;
  items.reserve(count);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // pos never exceeds length, so the subtraction cannot wrap, whereas pos plus a length from the
    // wire might.
    if (length - pos < kClipListEntryHeader) return false;
    ClipItem item;
    item.size = get_u64(data + pos);
    item.mtime = get_u64(data + pos + 8);
    item.attributes = get_u32(data + pos + 16) & kClipAttributeMask;
    const size_t n = get_u16(data + pos + 20);
    pos += kClipListEntryHeader;
    if (n < 1 || n > kMaxClipNameBytes || length - pos < n) return false;
    item.name = clip_rebuild_name(utf8_to_wide(std::string(reinterpret_cast<const char*>(data + pos), n)));
    pos += n;
    if (item.name.empty()) return false;
    // A directory has no content to transfer, so a size sent with it is discarded.
    if (item.attributes & kClipAttributeDirectory) item.size = 0;
    items.push_back(std::move(item));
  }
  if (pos != length) return false;
  *out = std::move(items);
  return true;
}

bool clip_kind_known(uint8_t kind) { return kind >= kClipKindFirst && kind <= kClipKindLast; }

bool clip_kind_text_like(uint8_t kind) {
  switch (static_cast<ClipKind>(kind)) {
    case ClipKind::Text:
    case ClipKind::Html:
    case ClipKind::Rtf:
    case ClipKind::XmlSpreadsheet:
    case ClipKind::Csv:
      return true;
    default:
      return false;
  }
}

// Text has no name here because it travels as the predefined CF_UNICODETEXT. Unknown kinds also
// give nullptr, which registered_format turns into 0.
const wchar_t* clip_kind_format_name(uint8_t kind) {
  switch (static_cast<ClipKind>(kind)) {
    case ClipKind::Html: return L"HTML Format";
    case ClipKind::Rtf: return L"Rich Text Format";
    case ClipKind::XmlSpreadsheet: return L"XML Spreadsheet";
    case ClipKind::Biff12: return L"Biff12";
    case ClipKind::Biff8: return L"Biff8";
    case ClipKind::Csv: return L"Csv";
    default: return nullptr;
  }
}

size_t clip_text_length(const std::string& data) {
  const size_t zero = data.find('\0');
  return zero == std::string::npos ? data.size() : zero;
}

// Writes five bytes of header per entry, kind then length, followed by the data. Limits are not
// applied here; bundle_trim does that for bundles read from the clipboard.
std::vector<uint8_t> bundle_serialize(const ClipBundle& bundle) {
  std::vector<uint8_t> out;
  for (const ClipFormat& f : bundle) {
    out.push_back(f.kind);
    append_u32(out, static_cast<uint32_t>(f.data.size()));
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return out;
}

bool bundle_parse(const uint8_t* data, size_t length, ClipBundle* out) {
  if (!out) return false;
  out->clear();
  if (!data || length == 0 || length > kMaxClipBundleBytes) return false;
  ClipBundle bundle;
  bool seen[kClipKindLast + 1] = {};
  size_t entries = 0;
  size_t pos = 0;
  while (pos < length) {
    if (++entries > kMaxClipBundleEntries) return false;
    if (length - pos < kClipBundleEntryHeader) return false;
    const uint8_t kind = data[pos];
    const uint32_t n = get_u32(data + pos + 1);
    pos += kClipBundleEntryHeader;
    if (n == 0 || n > kMaxClipBundleEntry || n > length - pos) return false;
    const char* bytes = reinterpret_cast<const char*>(data + pos);
    pos += n;
    // Must come before seen is indexed, since seen has slots only up to kClipKindLast. pos is
    // already past the data, so an unknown kind is stepped over but still counts towards the entry
    // limit.
    if (!clip_kind_known(kind)) continue;
    if (seen[kind]) return false;
    seen[kind] = true;
    ClipFormat f{kind, std::string(bytes, n)};
    // Five bytes "ab", zero, "cd" become "ab". The kind was marked as seen before the cut, so a
    // text entry that ends up empty still makes a second one a duplicate.
    if (clip_kind_text_like(kind)) f.data.resize(clip_text_length(f.data));
    if (f.data.empty()) continue;
    bundle.push_back(std::move(f));
  }
  if (bundle.empty()) return false;
  *out = std::move(bundle);
  return true;
}

std::string bundle_digest(const ClipBundle& bundle) {
  // Sorts a copy, leaving the caller's order alone. The same entries in another order then give
  // the same digest.
  ClipBundle sorted = bundle;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ClipFormat& x, const ClipFormat& y) { return x.kind < y.kind; });
  const std::vector<uint8_t> bytes = bundle_serialize(sorted);
  return sha256_hex(bytes.data(), bytes.size());
}

Packet make_clip_read(uint32_t stream_id, uint32_t batch_id, uint32_t index, uint64_t offset, uint32_t length) {
  Packet p = file_packet(kClipSubRead, stream_id);
  append_u32(p.payload, batch_id);
  append_u32(p.payload, index);
  append_u64(p.payload, offset);
  append_u32(p.payload, length);
  return p;
}

Packet make_clip_chunk(uint32_t stream_id, uint64_t offset, const uint8_t* data, size_t length) {
  Packet p = file_packet(kClipSubData, stream_id);
  append_u64(p.payload, offset);
  // Bytes beyond kMaxFileChunkData are dropped without notice, so the caller must split larger
  // data itself. With no data the payload is just the offset.
  if (data && length) p.payload.insert(p.payload.end(), data, data + std::min(length, kMaxFileChunkData));
  return p;
}

Packet make_clip_read_failed(uint32_t stream_id) { return file_packet(kClipSubReadFailed, stream_id); }

bool parse_clip_read(const Packet& packet, ClipReadRequest* out) {
  // The exact size check covers the fixed offsets below: 4 + 4 + 8 + 4 = 20 bytes, as
  // make_clip_read writes them.
  if (!out || packet.payload.size() != kClipReadRequestBytes) return false;
  const uint8_t* d = packet.payload.data();
  out->batch_id = get_u32(d);
  out->index = get_u32(d + 4);
  out->offset = get_u64(d + 8);
  out->length = get_u32(d + 16);
  return true;
}

}  // namespace kelvaron

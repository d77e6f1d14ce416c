/*
 * Turns a list of file-system entries into one size-limited payload and back. The encoder stops at
 * the first entry that would pass a limit and marks the result truncated. The decoder fills a
 * local list and hands it over only after the whole payload has parsed, so a failure leaves the
 * caller's list empty.
 */
#include "core/transfer/FsWire.h"

#include "core/base/ByteOrder.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"

namespace kelvaron {
namespace {

void append(std::vector<uint8_t>& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

}  // namespace

std::vector<uint8_t> encode_listing(const std::vector<FsEntry>& entries, bool truncated) {
  // The header is reserved as zeros and filled in after the loop, when the count and the
  // truncation flag are known.
  std::vector<uint8_t> out(kListingHeaderBytes, 0);
  uint32_t count = 0;
  size_t total = kListingHeaderBytes;
  for (const FsEntry& e : entries) {
    if (count >= kMaxListingEntries) {
      truncated = true;
      break;
    }
    // Both cuts come before the record size is computed, so the size check counts the bytes that
    // are written: a 5-byte name and an 8-byte path take 21 + 5 + 8 = 34.
    const std::string name = cut_utf8(wide_to_utf8(e.name), kMaxListingNameBytes);
    const std::string path = cut_utf8(wide_to_utf8(e.path), kMaxListingPathBytes);
    const size_t record = kListingRecordBytes + name.size() + path.size();
    if (total + record > kMaxListingBytes) {
      truncated = true;
      break;
    }
    total += record;
    uint8_t head[17];
    head[0] = static_cast<uint8_t>((e.is_folder ? kEntryFolder : 0) | (e.is_drive ? kEntryDrive : 0) |
                                   (e.hidden ? kEntryHidden : 0));
    put_u64(head + 1, e.size);
    put_u64(head + 9, static_cast<uint64_t>(e.modified));
    append(out, head, sizeof head);
    uint8_t length[2];
    put_u16(length, static_cast<uint16_t>(name.size()));
    append(out, length, 2);
    append(out, name.data(), name.size());
    put_u16(length, static_cast<uint16_t>(path.size()));
    append(out, length, 2);
    append(out, path.data(), path.size());
    ++count;
  }
  put_u32(out.data(), count);
  out[4] = truncated ? kListingTruncated : 0;
  return out;
}

bool decode_listing(const uint8_t* data, size_t length, std::vector<FsEntry>* entries, bool* truncated) {
  if (!entries) return false;
  entries->clear();
  if (!data || length < kListingHeaderBytes) return false;
  const uint32_t count = get_u32(data);
  // Checked before reserve, so a corrupt count cannot request a huge allocation.
  if (count > kMaxListingEntries) return false;
  std::vector<FsEntry> out;
  out.reserve(count);
  size_t pos = kListingHeaderBytes;
  // Reads one length-prefixed text and moves pos past it. pos never passes length, so length - pos
  // cannot wrap.
  auto text = [&](std::wstring* value) {
    if (length - pos < 2) return false;
    const size_t n = get_u16(data + pos);
    if (length - pos - 2 < n) return false;
    *value = utf8_to_wide(std::string(reinterpret_cast<const char*>(data + pos + 2), n));
    pos += 2 + n;
    return true;
  };
  for (uint32_t i = 0; i < count; ++i) {
    if (length - pos < 17) return false;
    FsEntry e;
    const uint8_t kind = data[pos];
    e.is_folder = kind & kEntryFolder;
    e.is_drive = kind & kEntryDrive;
    e.hidden = kind & kEntryHidden;
    e.size = get_u64(data + pos + 1);
    e.modified = static_cast<int64_t>(get_u64(data + pos + 9));
    pos += 17;
    if (!text(&e.name) || !text(&e.path)) return false;
    out.push_back(std::move(e));
  }
  if (pos != length) return false;
  if (truncated) *truncated = (data[4] & kListingTruncated) != 0;
  *entries = std::move(out);
  return true;
}

}  // namespace kelvaron

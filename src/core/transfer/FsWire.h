// The listing payload of the remote file system (type 12 subtype 2): u32 count,
// a flags byte (bit 7: truncated), then per entry a kind byte (folder, drive,
// hidden), u64 size, i64 modified seconds, and the name and path as u16-length
// UTF-8 texts. Free of state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/LocalFs.h"

namespace kelvaron {

constexpr size_t kMaxListingEntries = 4096;
constexpr size_t kMaxListingBytes = 2u << 20;
constexpr size_t kMaxListingNameBytes = 1024;
constexpr size_t kMaxListingPathBytes = 8192;
constexpr size_t kListingHeaderBytes = 5;
constexpr size_t kListingRecordBytes = 21;  // kind, size, modified, two u16 lengths
constexpr uint8_t kListingTruncated = 0x80;
constexpr uint8_t kEntryFolder = 1;
constexpr uint8_t kEntryDrive = 2;
constexpr uint8_t kEntryHidden = 4;

// At most 4096 entries and 2 MiB; names cut at 1024 bytes and paths at 8192 on
// a character boundary. Truncated when the lister stopped or this did.
std::vector<uint8_t> encode_listing(const std::vector<FsEntry>& entries, bool truncated);

// False unless the count is at most 4096 and every record is complete and the
// records end exactly at the payload's end.
bool decode_listing(const uint8_t* data, size_t length, std::vector<FsEntry>* entries, bool* truncated);

}  // namespace kelvaron

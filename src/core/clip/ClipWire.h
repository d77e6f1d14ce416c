// Wire forms of the clipboard traffic: the file list of type 5 subtype 3, the
// bundle of subtype 4 with its order-independent digest, and the read request,
// data and read-failed messages of type 7 subtypes 8 to 10. Free of state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clip/ClipTypes.h"
#include "core/link/Packet.h"

namespace kelvaron {

// Names, sizes, times and attributes of the items, "\" written as "/".
std::vector<uint8_t> file_list_build(const std::vector<ClipItem>& items);

// The peer's list: false unless 1..4096 complete entries with names of 1..512
// bytes end exactly at the payload's end and every name rebuilds (below).
bool file_list_parse(const uint8_t* data, size_t length, std::vector<ClipItem>* out);

// A listed name as it may be used here: split at "/" and "\", empty parts
// dropped, each part made safe by sanitize_file_name, joined by "\". Empty
// when more than 32 parts remain or the result is not 1..259 characters, so
// "..", drive letters, device names and UNC prefixes never leave the folder
// that the name is joined to.
std::wstring clip_rebuild_name(const std::wstring& name);

// Whether the peer will take `name` as listed by file_list_build: at most 259
// characters, its UTF-8 form 1..512 bytes, and it rebuilds to a non-empty name
// (at most 32 components).
bool clip_name_acceptable(const std::wstring& name);

bool clip_kind_known(uint8_t kind);
bool clip_kind_text_like(uint8_t kind);
// The registered clipboard format name of a kind other than Text.
const wchar_t* clip_kind_format_name(uint8_t kind);

// The data of a text-like kind ends at its first zero byte.
size_t clip_text_length(const std::string& data);

std::vector<uint8_t> bundle_serialize(const ClipBundle& bundle);
// False for an empty or over-12-MiB payload, over 16 entries, a cut header,
// a length of 0, over 8 MiB or beyond the payload, or a known kind twice.
// Unknown kinds are skipped; text-like data is cut at its first zero byte and
// dropped when nothing is left. True only with at least one entry.
bool bundle_parse(const uint8_t* data, size_t length, ClipBundle* out);
// SHA-256 hex of the bundle serialised with its entries in ascending kind.
std::string bundle_digest(const ClipBundle& bundle);

Packet make_clip_read(uint32_t stream_id, uint32_t batch_id, uint32_t index, uint64_t offset, uint32_t length);
Packet make_clip_chunk(uint32_t stream_id, uint64_t offset, const uint8_t* data, size_t length);
Packet make_clip_read_failed(uint32_t stream_id);

struct ClipReadRequest {
  uint32_t batch_id = 0;
  uint32_t index = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};
// Exactly 20 bytes.
bool parse_clip_read(const Packet& packet, ClipReadRequest* out);

}  // namespace kelvaron

// Records and limits shared by clipboard synchronisation, the local clipboard
// access, the virtual files a peer offers (ClipFeed) and the files this end
// offers (ClipSource).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

// One entry of a clipboard file list. The name is relative, components joined
// by "\"; a top-level entry is a bare name.
struct ClipItem {
  std::wstring name;
  uint64_t size = 0;        // 0 for a folder
  uint64_t mtime = 0;       // last write, a FILETIME as one number
  uint32_t attributes = 0;  // masked with kClipAttributeMask
};

// One file the peer read from this end's offer (taken = 1), or one offered file
// pasted here (taken = 0). At most one per item and offer.
struct ClipFileEvent {
  uint8_t taken = 0;
  std::wstring name;  // the last name component
  std::wstring path;  // taken = 1: the local path as offered, without "\\?\"
  uint64_t bytes = 0;
};

// Kinds of bundle entries, one byte on the wire.
enum class ClipKind : uint8_t {
  Text = 1,            // CF_UNICODETEXT, carried as UTF-8
  Html = 2,            // "HTML Format"
  Rtf = 3,             // "Rich Text Format"
  XmlSpreadsheet = 4,  // "XML Spreadsheet"
  Biff12 = 5,          // "Biff12"
  Biff8 = 6,           // "Biff8"
  Csv = 7,             // "Csv"
};
constexpr uint8_t kClipKindFirst = 1;
constexpr uint8_t kClipKindLast = 7;

struct ClipFormat {
  uint8_t kind = 0;
  std::string data;  // UTF-8 for Text; the clipboard block's bytes otherwise
};
using ClipBundle = std::vector<ClipFormat>;

constexpr uint32_t kClipAttributeMask = 0x33;  // read-only, hidden, directory, archive
constexpr uint32_t kClipAttributeDirectory = 0x10;

constexpr size_t kMaxClipText = 262144;              // plain text sent or taken
constexpr size_t kMaxClipImageBytes = 8u << 20;      // PNG
constexpr size_t kMaxClipBundleBytes = 12u << 20;    // whole bundle, 5 header bytes per entry counted
constexpr size_t kMaxClipBundleEntry = 8u << 20;     // one entry (and the bundle's text)
constexpr size_t kMaxClipBundleEntries = 16;
constexpr size_t kClipBundleEntryHeader = 5;         // kind byte, u32 length
constexpr uint32_t kMaxClipImagePixels = 33554432;   // width x height
constexpr size_t kMaxClipDropFiles = 256;            // paths read from CF_HDROP

constexpr uint32_t kMaxClipListItems = 4096;
constexpr size_t kMaxClipNameBytes = 512;      // UTF-8 bytes of one listed name
constexpr size_t kMaxClipNameComponents = 32;
constexpr size_t kMaxClipNameChars = 259;      // UTF-16 units of a rebuilt name
constexpr size_t kClipListEntryHeader = 22;    // u64 size, u64 time, u32 attributes, u16 name length

constexpr size_t kClipReadRequestBytes = 20;
constexpr uint32_t kMaxClipReadAsk = 2u << 20;        // one read request of the taking side
constexpr uint64_t kClipReadAhead = 8u << 20;         // asked for beyond the reader's position
constexpr uint32_t kMaxClipServeLength = 16u << 20;   // the offering side caps a request here
constexpr size_t kClipChunkBytes = 256u << 10;        // one data message

// Subtypes of type 5 (Clipboard) and of the clipboard's part of type 7 (File).
constexpr uint32_t kClipSubText = 0;
constexpr uint32_t kClipSubImage = 1;
constexpr uint32_t kClipSubFileList = 3;
constexpr uint32_t kClipSubBundle = 4;
constexpr uint32_t kClipSubRead = 8;
constexpr uint32_t kClipSubData = 9;
constexpr uint32_t kClipSubReadFailed = 10;

constexpr uint32_t kClipListSent = 1;  // bit 0 of a file list's `b`: pushed by the user

}  // namespace kelvaron

// Text, file lists and rich formats of the local clipboard.
#include "core/clip/Clipboard.h"

#include <shellapi.h>

#include <algorithm>
#include <cstring>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/clip/ClipWire.h"
#include "core/clip/ClipboardOpen.h"
#include "core/link/Packet.h"

namespace kelvaron {

// Only one window can have the clipboard open at a time, so a failure is often brief. When all
// tries fail the constructor has slept about 50 ms and the object tests false; callers must check
// it before they touch the clipboard.
ClipboardOpen::ClipboardOpen(HWND owner) {
  for (int i = 0; i < kClipOpenTries; ++i) {
    if (OpenClipboard(owner)) {
      open_ = true;
      return;
    }
    Sleep(kClipOpenRetryMs);
  }
}

ClipboardOpen::~ClipboardOpen() {
  if (open_) CloseClipboard();
}

namespace {

// The UTF-16 text of a CF_UNICODETEXT block, never read past the block.
std::wstring block_text(HANDLE block) {
  GlobalLocked locked(block);
  if (!locked.data()) return {};
  const auto* text = static_cast<const wchar_t*>(locked.data());
  // The block may lack a terminator, so wcsnlen stops at the block's end. The division drops an
  // odd last byte: 7 bytes give 3 units.
  const size_t units = locked.size() / sizeof(wchar_t);
  return std::wstring(text, wcsnlen(text, units));
}

// Gives each block to the open clipboard; frees those it did not take.
size_t hand_over(const std::vector<std::pair<UINT, HGLOBAL>>& blocks) {
  size_t taken = 0;
  for (const auto& [format, block] : blocks) {
    // After a success the system owns the block, and freeing it here would destroy clipboard
    // content.
    if (SetClipboardData(format, block)) {
      ++taken;
    } else {
      GlobalFree(block);
    }
  }
  return taken;
}

// Only for blocks that were not yet given to hand_over. Null entries are harmless, because
// GlobalFree ignores them.
void free_blocks(const std::vector<std::pair<UINT, HGLOBAL>>& blocks) {
  for (const auto& entry : blocks) GlobalFree(entry.second);
}

UINT registered_format(uint8_t kind) {
  const wchar_t* name = clip_kind_format_name(kind);
  return name ? RegisterClipboardFormatW(name) : 0;
}

}  // namespace

HGLOBAL global_copy(const void* data, size_t length, size_t extra) {
  // The first test keeps length + extra from wrapping. An empty request is refused because a
  // movable block of size 0 has no memory to lock.
  if (length > SIZE_MAX - extra || length + extra == 0) return nullptr;
  // SetClipboardData wants movable memory. The zero fill turns the extra bytes into a terminator,
  // and the caller owns the block until the clipboard takes it.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, length + extra);
  if (!block) return nullptr;
  if (length) {
    void* p = GlobalLock(block);
    if (!p) {
      GlobalFree(block);
      return nullptr;
    }
    memcpy(p, data, length);
    GlobalUnlock(block);
  }
  return block;
}

bool clipboard_get_text(std::string* out) {
  if (!out) return false;
  out->clear();
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return false;
  {
    // The block belongs to the clipboard, so it is converted while this scope holds the clipboard
    // open. The cut to size happens after it is closed.
    ClipboardOpen open(nullptr);
    if (!open) return false;
    HANDLE block = GetClipboardData(CF_UNICODETEXT);
    if (!block) return false;
    *out = wide_to_utf8(block_text(block));
  }
  *out = cut_utf8(*out, kMaxClipText);
  return !out->empty();
}

bool clipboard_set_text(const std::string& text) {
  if (text.empty()) return false;
  const std::wstring wide = utf8_to_wide(text);
  if (wide.empty()) return false;
  // The extra unit is the terminating zero: "ab" takes 4 + 2 = 6 bytes. Building the block before
  // opening means that a failure here leaves the old content in place.
  HGLOBAL block = global_copy(wide.data(), wide.size() * sizeof(wchar_t), sizeof(wchar_t));
  if (!block) return false;
  ClipboardOpen open(nullptr);
  if (!open) {
    GlobalFree(block);
    return false;
  }
  EmptyClipboard();
  return hand_over({{CF_UNICODETEXT, block}}) == 1;
}

bool clipboard_set_private_text(const std::string& text) {
  if (text.empty()) return false;
  const std::wstring wide = utf8_to_wide(text);
  if (wide.empty()) return false;
  // The history and cloud formats read a DWORD of 0 as "no". The monitor exclusion works by its
  // presence alone, so its value does not matter.
  const DWORD no = 0;
  std::vector<std::pair<UINT, HGLOBAL>> blocks = {
      {CF_UNICODETEXT, global_copy(wide.data(), wide.size() * sizeof(wchar_t), sizeof(wchar_t))},
      {RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing"), global_copy(&no, sizeof no, 0)},
      {RegisterClipboardFormatW(L"CanIncludeInClipboardHistory"), global_copy(&no, sizeof no, 0)},
      {RegisterClipboardFormatW(L"CanUploadToCloudClipboard"), global_copy(&no, sizeof no, 0)}};
  // All four blocks must exist before the clipboard is emptied. Otherwise the text could appear
  // there without one of its markers.
  for (const auto& [format, block] : blocks) {
    if (format == 0 || !block) {
      LOG_WARN("clipboard: cannot prepare the private text (%lu)", GetLastError());
      free_blocks(blocks);
      return false;
    }
  }
  ClipboardOpen open(nullptr);
  if (!open) {
    free_blocks(blocks);
    return false;
  }
  EmptyClipboard();
  return hand_over(blocks) == blocks.size();
}

bool clipboard_get_files(std::vector<std::wstring>* out) {
  if (!out) return false;
  out->clear();
  if (!IsClipboardFormatAvailable(CF_HDROP)) return false;
  ClipboardOpen open(nullptr);
  if (!open) return false;
  HDROP drop = static_cast<HDROP>(GetClipboardData(CF_HDROP));
  if (!drop) return false;
  // The index 0xFFFFFFFF asks for the number of files instead of a path.
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count && out->size() < kMaxClipDropFiles; ++i) {
    const UINT length = DragQueryFileW(drop, i, nullptr, 0);
    if (length == 0) continue;
    // The reported length leaves out the terminator but the call writes one: a path of 4
    // characters needs a buffer of 5 and is then resized back to 4.
    std::wstring path(length + 1, L'\0');
    const UINT got = DragQueryFileW(drop, i, path.data(), length + 1);
    if (got == 0) continue;
    path.resize(std::min<UINT>(got, length));
    out->push_back(std::move(path));
  }
  return !out->empty();
}

bool clipboard_get_formats(ClipBundle* out, bool rich) {
  if (!out) return false;
  out->clear();
  ClipboardOpen open(nullptr);
  if (!open) return false;
  UINT kinds[kClipKindLast + 1] = {};
  // Starts at 2 because Text is matched through CF_UNICODETEXT. A format that could not be
  // registered stays 0 and is never matched by kind_of.
  for (uint8_t kind = 2; kind <= kClipKindLast; ++kind) kinds[kind] = registered_format(kind);
  auto kind_of = [&](UINT format) -> uint8_t {
    if (format == CF_UNICODETEXT) return static_cast<uint8_t>(ClipKind::Text);
    for (uint8_t kind = 2; kind <= kClipKindLast; ++kind) {
      if (kinds[kind] != 0 && kinds[kind] == format) return kind;
    }
    return 0;
  };
  std::vector<std::pair<UINT, uint8_t>> present;
  // Windows lists the formats in the order they were placed, and the bundle keeps that order.
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
    const uint8_t kind = kind_of(format);
    if (kind != 0) present.emplace_back(format, kind);
  }

  std::string text;
  if (IsClipboardFormatAvailable(CF_UNICODETEXT)) {
    if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) text = cut_utf8(wide_to_utf8(block_text(block)), kMaxClipBundleEntry);
  }
  // The text is read first because its size decides about the rest: a text of 300,000 bytes is
  // over the limit of 262,144 and goes without its rich forms.
  const bool take_rich = rich && text.size() <= kMaxClipText;
  bool text_added = false;
  for (const auto& [format, kind] : present) {
    if (kind == static_cast<uint8_t>(ClipKind::Text)) {
      if (!text.empty() && !text_added) {
        out->push_back({kind, text});
        text_added = true;
      }
      continue;
    }
    if (!take_rich) continue;
    HANDLE block = GetClipboardData(format);
    if (!block) continue;
    GlobalLocked locked(block);
    if (!locked.data()) continue;
    const size_t size = locked.size();
    // One byte more than the entry limit is let through for a terminator. If no zero byte shortens
    // the data, the length check below still refuses it.
    if (size < 1 || size > kMaxClipBundleEntry + 1) continue;
    size_t length = size;
    if (clip_kind_text_like(kind)) {
      const void* zero = memchr(locked.data(), 0, size);
      if (zero) length = static_cast<size_t>(static_cast<const char*>(zero) - static_cast<const char*>(locked.data()));
    }
    if (length < 1 || length > kMaxClipBundleEntry) continue;
    out->push_back({kind, std::string(static_cast<const char*>(locked.data()), length)});
  }
  // Covers text that could be read although the enumeration did not report it.
  if (!text.empty() && !text_added) out->push_back({static_cast<uint8_t>(ClipKind::Text), text});
  bundle_trim(out);
  return !out->empty();
}

// Counts headers as well as data, as bundle_serialize writes them. With a text of 1 MiB and rich
// entries of 8 and 6 MiB, the total of 15 MiB is over 12, so the 8 MiB entry goes and the rest
// fits. Among equal sizes the earlier entry goes first.
void bundle_trim(ClipBundle* bundle) {
  if (!bundle) return;
  auto total = [&] {
    size_t sum = 0;
    for (const ClipFormat& f : *bundle) sum += f.data.size() + kClipBundleEntryHeader;
    return sum;
  };
  const uint8_t text_kind = static_cast<uint8_t>(ClipKind::Text);
  while (total() > kMaxClipBundleBytes) {
    auto largest = bundle->end();
    for (auto it = bundle->begin(); it != bundle->end(); ++it) {
      if (it->kind == text_kind) continue;
      if (largest == bundle->end() || it->data.size() > largest->data.size()) largest = it;
    }
    if (largest != bundle->end()) {
      bundle->erase(largest);
      continue;
    }
    // Reached only when no rich entry is left. The total was above the limit, so the bundle cannot
    // be empty and front() is valid. The header size is subtracted so that header and text fit
    // together.
    ClipFormat& first = bundle->front();
    first.data = cut_utf8(first.data, kMaxClipBundleBytes - kClipBundleEntryHeader);
    if (first.data.empty()) bundle->clear();
    return;
  }
}

bool clipboard_set_formats(const ClipBundle& bundle) {
  std::vector<std::pair<UINT, HGLOBAL>> blocks;
  for (const ClipFormat& f : bundle) {
    if (!clip_kind_known(f.kind) || f.data.empty()) continue;
    HGLOBAL block = nullptr;
    UINT format = 0;
    if (f.kind == static_cast<uint8_t>(ClipKind::Text)) {
      const std::wstring wide = utf8_to_wide(f.data);
      if (wide.empty()) continue;
      block = global_copy(wide.data(), wide.size() * sizeof(wchar_t), sizeof(wchar_t));
      format = CF_UNICODETEXT;
    } else {
      format = registered_format(f.kind);
      if (format == 0) continue;
      // Text-like kinds get a zero byte at the end, which clipboard_get_formats cuts off again: 10
      // bytes of Csv take a block of 11. Other kinds ask for exactly their data length.
      block = global_copy(f.data.data(), f.data.size(), clip_kind_text_like(f.kind) ? 1 : 0);
    }
    if (block) blocks.emplace_back(format, block);
  }
  if (blocks.empty()) return false;
  ClipboardOpen open(nullptr);
  if (!open) {
    free_blocks(blocks);
    return false;
  }
  EmptyClipboard();
  // One accepted format is enough here, unlike in clipboard_set_private_text, where all must be
  // taken.
  return hand_over(blocks) > 0;
}

bool clipboard_owned_by_own_window() {
  HWND owner = GetClipboardOwner();
  if (!owner) return false;
  // Starts at 0, so a window that vanished in between does not match this process.
  DWORD process = 0;
  const DWORD thread = GetWindowThreadProcessId(owner, &process);
  return process == GetCurrentProcessId() && thread != GetCurrentThreadId();
}

}  // namespace kelvaron

// The local Windows clipboard: text, pictures (carried as PNG), rich formats
// as a bundle, and file lists. Free functions without state; each one that
// opens the clipboard closes it again before it returns. Any thread; the PNG
// functions need the calling thread to be in a COM apartment.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clip/ClipTypes.h"

namespace kelvaron {

constexpr int kClipOpenTries = 5;
constexpr DWORD kClipOpenRetryMs = 10;

// UTF-8 of CF_UNICODETEXT, cut at 262,144 bytes on a character boundary; true
// when non-empty text was read.
bool clipboard_get_text(std::string* out);
bool clipboard_set_text(const std::string& text);
// The text, marked for clipboard watchers as something to leave alone: kept
// out of monitoring, of the clipboard history and of the cloud clipboard
// (for a text that carries a password).
bool clipboard_set_private_text(const std::string& text);

// CF_DIB (or CF_DIBV5) as PNG of at most 8 MiB.
bool clipboard_get_image_png(std::vector<uint8_t>* out);
// A 32-bit bottom-up CF_DIB of `width` x `height` BGRA pixels, top row first.
bool clipboard_set_image(HWND owner, uint32_t width, uint32_t height, const std::vector<uint8_t>& bgra);

bool png_encode_bgra(uint32_t width, uint32_t height, const std::vector<uint8_t>& bgra, std::vector<uint8_t>* out);
bool png_decode_bgra(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height, std::vector<uint8_t>* bgra);

// A packed DIB (BITMAPINFOHEADER or a larger header, optional colour masks,
// rows) as BGRA, top row first. Every size is checked against `size` in 64
// bits before a pixel is read; 24- and 32-bit BI_RGB or BI_BITFIELDS only.
bool dib_to_bgra(const uint8_t* block, size_t size, uint32_t* width, uint32_t* height, std::vector<uint8_t>* bgra);

// The first 256 paths of CF_HDROP.
bool clipboard_get_files(std::vector<std::wstring>* out);

// CF_UNICODETEXT and, with `rich`, the six registered rich formats, in the
// clipboard's order, trimmed to the bundle limits.
bool clipboard_get_formats(ClipBundle* out, bool rich);
bool clipboard_set_formats(const ClipBundle& bundle);

// The clipboard's owner window belongs to this process but not to the calling
// thread: content that this program put there itself.
bool clipboard_owned_by_own_window();

// Drops the largest non-text entries until the bundle fits 12 MiB; cuts the
// text when only text is left.
void bundle_trim(ClipBundle* bundle);

// A movable, zero-filled block of length + extra bytes holding the bytes.
HGLOBAL global_copy(const void* data, size_t length, size_t extra);

}  // namespace kelvaron

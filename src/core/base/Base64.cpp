/*
 * Converts between bytes and text by calling Crypt32 twice: once without a buffer to learn the
 * size, then again to fill a string of that size. The result is built in a local string and moved
 * to the caller's only at the end. Empty input is answered before any system call.
 */
#include "core/base/Base64.h"

#include <windows.h>
#include <wincrypt.h>

namespace kelvaron {

bool base64_encode(std::string_view bytes, std::string* out) {
  if (out == nullptr) return false;
  if (bytes.empty()) {
    out->clear();
    return true;
  }
  // The system call takes a DWORD length, so the size is bounded before the cast could cut it.
  if (bytes.size() > 0x7FFFFFFFu) return false;
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const DWORD length = static_cast<DWORD>(bytes.size());
  DWORD size = 0;
  // This size counts the terminator: three bytes need 5, four characters and the zero.
  if (!CryptBinaryToStringA(data, length, kFlags, nullptr, &size) || size == 0) return false;
  std::string text(size, '\0');
  if (!CryptBinaryToStringA(data, length, kFlags, text.data(), &size)) return false;
  // The second pass reports the length without the terminator.
  text.resize(std::min<size_t>(size, text.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) return false;
  *out = std::move(text);
  return true;
}

bool base64_decode(std::string_view text, std::string* out) {
  if (out == nullptr) return false;
  if (text.empty()) {
    out->clear();
    return true;
  }
  if (text.size() > 0x7FFFFFFFu) return false;
  const DWORD length = static_cast<DWORD>(text.size());
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) return false;
  std::string bytes(size, '\0');
  // A decoded size of zero leaves nothing to fetch, so the second call is skipped and the result
  // is empty.
  if (size != 0 &&
      !CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(bytes.data()), &size,
                            nullptr, nullptr))
    return false;
  bytes.resize(size);
  *out = std::move(bytes);
  return true;
}

}  // namespace kelvaron

/*
 * Turns bytes into hexadecimal text and back; decoding collects its bytes in a local vector and
 * hands them over only once the whole text has been read.
 */
#include "core/base/Hex.h"

namespace kelvaron {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A value outside 0 to 15 lets from_hex tell a wrong character from the digit 0.
  return -1;
}

}  // namespace

std::string to_hex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // The byte 0x3F gives indexes 3 and 15, so the text "3f".
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

bool from_hex(std::string_view text, std::vector<uint8_t>* out) {
  if (out == nullptr || text.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace kelvaron

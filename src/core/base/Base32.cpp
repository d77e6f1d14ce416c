/*
 * Moves five-bit symbols and bytes through a small bit accumulator that carries unfinished bits to
 * the next step; the key check decodes the text, then tests the length it got.
 */
#include "core/base/Base32.h"

namespace kelvaron {

bool base32_decode(std::string_view text, std::vector<uint8_t>* out) {
  std::vector<uint8_t> bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    uint32_t value = 0;
    if (c >= 'A' && c <= 'Z') value = static_cast<uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z') value = static_cast<uint32_t>(c - 'a');
    else if (c >= '2' && c <= '7') value = static_cast<uint32_t>(c - '2' + 26);
    else if (c == ' ' || c == '-' || c == '=') continue;
    else return false;
    // For "MY", M is 12 and Y is 24: the buffer becomes 12 * 32 + 24 = 408 with 10 bits, 408 >> 2
    // gives the byte 0x66, and two bits stay.
    buffer = (buffer << 5) | value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  if (out != nullptr) *out = std::move(bytes);
  return true;
}

std::string base32_encode(const uint8_t* data, size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31];
    }
    buffer &= (1u << bits) - 1;
  }
  // Zeros fill the last symbol on the right: after 0x66 three bits with value 6 remain, and 6 << 2
  // = 24 gives Y.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

bool is_valid_totp_key(std::string_view text) {
  std::vector<uint8_t> key;
  return base32_decode(text, &key) && key.size() >= kMinTotpKeyBytes;
}

}  // namespace kelvaron

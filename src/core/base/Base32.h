// Base32 of RFC 4648 (alphabet A-Z, 2-7), the form of the second factor's key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaron {

// Letters in either case and the digits 2 to 7, five bits each, most
// significant first; blanks, "-" and "=" are skipped; any other character
// fails. Each full byte is emitted (left-over bits are dropped).
bool base32_decode(std::string_view text, std::vector<uint8_t>* out);
// Upper-case letters and digits, without padding ("=").
std::string base32_encode(const uint8_t* data, size_t length);

// A second-factor key must decode to at least this many bytes.
constexpr size_t kMinTotpKeyBytes = 10;
bool is_valid_totp_key(std::string_view text);

}  // namespace kelvaron

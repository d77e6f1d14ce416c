// Hexadecimal text of byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaron {

// Two lower-case digits a byte, high nibble first.
std::string to_hex(const void* data, size_t length);

// Pairs of hexadecimal digits (either case) to bytes. An odd length or any
// other character fails the whole text; `out` is replaced only on success.
bool from_hex(std::string_view text, std::vector<uint8_t>* out);

}  // namespace kelvaron

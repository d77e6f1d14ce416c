// Standard base64 (RFC 4648 alphabet, with padding, no line breaks) through
// Crypt32.
#pragma once

#include <string>
#include <string_view>

namespace kelvaron {

// Empty input gives empty text. `out` is replaced only on success.
bool base64_encode(std::string_view bytes, std::string* out);

// Empty text gives no bytes. Text that is not base64 fails; `out` is replaced
// only on success.
bool base64_decode(std::string_view text, std::string* out);

}  // namespace kelvaron

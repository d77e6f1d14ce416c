// Secrets at rest: DPAPI for the current Windows user, stored as base64 text.
// Every secret of the program uses the same description and entropy label, so
// any store can read what another wrote; a secret protected by another user or
// on another computer cannot be read.
#pragma once

#include <string>
#include <string_view>

#if defined(KELVARON_TEST_BUILD)
#include <windows.h>
#include <wincrypt.h>
#endif

namespace kelvaron {

// `out` is cleared first; an empty secret gives empty text and true.
bool dpapi_protect(std::string_view plain, std::string* out);

// `out` is cleared first; empty text gives no bytes and true. Fails for text
// that is not base64 or a blob DPAPI refuses (another user or computer,
// damaged data, another entropy label).
bool dpapi_unprotect(std::string_view text, std::string* out);

#if defined(KELVARON_TEST_BUILD)
// Stand-ins for the two DPAPI calls (nullptr restores the system's): Wine's
// DPAPI is not bound to a user, so tests reach the "another user" and
// "unavailable" paths through these.
struct DpapiCalls {
  decltype(&CryptProtectData) protect;
  decltype(&CryptUnprotectData) unprotect;
};
void set_dpapi_calls_for_tests(const DpapiCalls* calls);
#endif

}  // namespace kelvaron

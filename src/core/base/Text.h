// Text, time and environment helpers shared by the whole program. None logs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/base/Endpoint.h"

namespace kelvaron {

// Fills "%1".."%9" with the arguments; see the notes in Text.cpp for the exact rules.
std::wstring format_text(const std::wstring& templ, const std::wstring* args, size_t count);
std::wstring format_text(const std::wstring& templ, std::initializer_list<std::wstring> args);

// The template with "%1" filled with the Chinese product name.
std::wstring with_product_name(const std::wstring& templ);

// Conversions stop at the first NUL; invalid input becomes U+FFFD.
std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);

int64_t now_ms();   // monotonic, arbitrary origin
int64_t wall_ms();  // since 1970-01-01 00:00 UTC

// The variable's value, read anew at each call; empty when unset.
std::string get_env(const char* name);

// "host", "host:port", "[v6]" or "[v6]:port"; the default port when none is given.
bool parse_host_port(const std::string& text, Endpoint* out, ResolveError* error, uint16_t default_port);

// Nine digits, with blanks, tabs and hyphens ignored.
bool normalize_device_code(const std::string& text, std::string* out);
// "123456789" -> "123 456 789"; any other length is returned unchanged.
std::string format_device_code(const std::string& code);

struct Invitation {
  std::string code;      // nine digits
  std::string password;  // empty when none was found
};

std::string invitation_text(const std::string& product, const std::string& code, const std::string& password);
bool parse_invitation(const std::string& text, Invitation* out);

// The escape text a terminal sends for an arrow, Home or End key.
std::string terminal_key_sequence(char final_char, int32_t modifier, bool app_cursor_mode);

}  // namespace kelvaron

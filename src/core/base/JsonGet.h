// How every local store reads single members of its JSON document: a missing
// key, a document that is not an object or a value of another type gives the
// default. None of these throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvaron {

// A boolean gives 0 or 1, an integer its low 32 bits, a floating-point number
// its value truncated toward zero (clamped to the int range).
int json_get_int(const nlohmann::json& value, std::string_view key, int fallback);

// An integer gives its value (an unsigned one as signed 64-bit), a
// floating-point number its value truncated (clamped); anything else 0.
int64_t json_get_i64(const nlohmann::json& value, std::string_view key);

// Only a JSON string is read.
std::string json_get_string(const nlohmann::json& value, std::string_view key, const std::string& fallback);

// Only a JSON boolean is read; numbers give the default.
bool json_get_bool(const nlohmann::json& value, std::string_view key, bool fallback);

}  // namespace kelvaron

// Shared between reading (Settings.cpp) and writing (SettingsSave.cpp) of
// settings.json; not for other users.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvaron::settings_detail {

// Set while the last read found settings.json present but unreadable: saving
// is suspended until a read finds it readable or missing again.
extern std::atomic<bool> g_unreadable;
// Set while the last read found damaged content of which no copy exists:
// saving is suspended as for an unreadable file.
extern std::atomic<bool> g_damaged_uncopied;

std::wstring settings_path();

// Every key this build reads or writes, the legacy plain ones included; a
// save carries every other member of the stored file over unchanged.
bool is_known_key(std::string_view key);

// The stored settings as an object: the file, or the text this process last
// read or wrote when the file cannot be read or parsed; an empty object when
// neither gives one.
nlohmann::json stored_settings_object();

// Printable ASCII (0x20..0x7E) only, at most `max_chars` of it.
std::string printable_ascii(std::string_view text, size_t max_chars);

constexpr size_t kMaxRuleTextChars = 1024;
constexpr size_t kMaxPasswordChars = 32;
constexpr size_t kMaxProxyHostBytes = 253;
constexpr size_t kMaxProxyUserBytes = 255;
constexpr size_t kMaxProxyPassBytes = 255;
constexpr size_t kMaxMicDeviceChars = 128;

// The microphone id when it is 1 to 128 characters of 0x21..0x7E, else empty.
std::string clean_mic_device(std::string_view text);

}  // namespace kelvaron::settings_detail

// The per-user data folder, the profile that selects a second, independent
// one, and the last known text of settings.json.
#pragma once

#include <string>
#include <string_view>

namespace kelvaron {

// At most this many characters of a profile name are kept.
constexpr size_t kMaxProfileNameChars = 32;

// Keeps the letters (of any script), digits, "-" and "_" of `raw`, up to
// kMaxProfileNameChars; an empty result means no profile. Called once at
// start-up, before any other thread runs.
void set_profile_name(std::wstring_view raw);
// The name set_profile_name keeps of `raw`.
std::wstring clean_profile_name(std::wstring_view raw);
const std::wstring& profile_name();

// "<base>\Kelvaron", or "." for an empty base, then "\profiles\<name>" for a
// named profile; each folder is created when missing (failures are ignored).
// No trailing separator.
std::wstring profile_data_dir(const std::wstring& base);

// profile_data_dir of the current user's local application data folder,
// computed afresh at each call.
std::wstring data_dir();

// The last text of settings.json that was read or written, remembered with
// the file's path; an empty text forgets it. Any thread.
void note_settings_text(const std::string& text);
// True, with the text in `out`, only when a text is remembered for the
// settings.json of the current data folder; otherwise `out` is untouched.
bool remembered_settings_text(std::string* out);

}  // namespace kelvaron

// Small name rules of the device list, the history page and the desktop
// shortcut maker: filtering, comparing device names, telling names that look
// like device codes, and cleaning shortcut file names. Pure functions; any
// thread.
#pragma once

#include <string>
#include <vector>

namespace kelvaron {

// Whether a filter box text selects a device. An empty filter (or one of
// blanks and hyphens only) matches; a filter of digits matches a code holding
// that digit sequence; otherwise every blank-separated word must occur in the
// lower-cased name or in the code.
bool name_matches(const std::wstring& filter, const std::wstring& name, const std::string& code);

// Whether two device names are the same to a reader: surrounding blanks are
// ignored, and so are case, accents, kana type and full/half width. An empty
// name equals nothing.
bool same_name(const std::wstring& a, const std::wstring& b);

enum class DeviceNameKind {
  Ordinary = 0,
  LooksLikeCode = 1,  // digits with separators only, more than five digits
  Duplicate = 2,      // same_name as one of the other names
};
DeviceNameKind device_name_kind(const std::wstring& name, const std::vector<std::wstring>& others);

// A file name (without extension) for a desktop shortcut of a device: the
// characters a file name cannot hold are dropped, it is cut to 60 UTF-16 units
// and trimmed; the fallback when nothing usable is left or the result would be
// a reserved DOS device name.
std::wstring sanitize_shortcut_name(const std::wstring& name, const std::wstring& fallback);

// "con", "prn", "aux", "nul", "com1".."com9", "lpt1".."lpt9", in any case, with
// or without an extension.
bool reserved_device_name(const std::wstring& file_name);

}  // namespace kelvaron

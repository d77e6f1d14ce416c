// The text rules of the file-transfer window: the characters that must never
// reach the screen as they are (control, invisible and direction-changing
// ones), the checks of a name the user types for a new file or folder, the
// parent of a local folder and the common folder of two paths.
//
// Free of state; any thread.
#pragma once

#include <string>

namespace kelvaron {

constexpr size_t kMaxTypedNameUnits = 180;

// Whether the text holds a character of the control set: U+0000-U+001F,
// U+007F-U+009F, U+061C, U+200B, U+200E, U+200F, U+2028-U+202E,
// U+2060-U+206F (U+2065 aside), U+FEFF and U+FFF9-U+FFFB. The joiners
// U+200C and U+200D are not in it.
bool has_control_chars(const std::wstring& text);
// The text with every character of that set replaced by U+FFFD.
std::wstring mask_control_chars(const std::wstring& text);

// Why a proposed new file or folder name cannot be used, or empty when it can.
std::wstring validateFileName(const std::wstring& name);

// The parent of a local folder ("C:\a\b\" -> "C:\a", "C:\a" -> "C:\"), empty
// for a drive root or a path without a usable backslash.
std::wstring parentFolder(const std::wstring& path);

// The text after the last "\" or "/", the whole text when there is none.
std::wstring finalComponent(const std::wstring& path);

// The longest folder both paths lie in, comparing ASCII letters without case:
// a path that is a prefix of the other ending there or at a separator is the
// result; otherwise the text up to the last common separator, a drive root
// keeping its backslash. Only "\" separates unless `slashToo`. Empty when
// nothing is common.
std::wstring commonFolder(const std::wstring& a, const std::wstring& b, bool slashToo);

}  // namespace kelvaron

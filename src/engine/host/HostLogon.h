// What logon typing asks of the machine. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

constexpr size_t kMaxLogonBytes = 256;

// A process with that file name (compared without regard to case) runs in
// the same Windows session as this process; false when the session id or the
// process snapshot cannot be had.
bool process_in_session(const std::wstring& exe_name);

// A Logon payload that may be typed: 1 to 256 bytes of valid UTF-8 without
// control characters (U+0000..U+001F, U+007F..U+009F).
bool logon_text_ok(const std::string& bytes);

}  // namespace kelvaron

// The Windows user at the console and the check of that user's Windows
// password (a second factor the host may ask a controller for).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvaron {

// Results of check_windows_password.
constexpr uint32_t kPasswordAccepted = 0;
constexpr uint32_t kPasswordRejected = 1;      // wrong or empty
constexpr uint32_t kPasswordRestricted = 2;    // account policy forbids this logon
constexpr uint32_t kPasswordNoConsoleUser = 3;

// The user of this process, split at the first backslash of "DOMAIN\user".
bool own_user_name(std::wstring* domain, std::wstring* user);

// The user signed in at the console: this process's user, or, for the
// service's agent running as the system account, the user of the active
// console session.
bool console_user(std::wstring* domain, std::wstring* user);

// "DOMAIN\user" (or "user" without a domain) of console_user; empty on failure.
std::wstring console_user_name();

// The interactive logon of the system (LogonUserW) for one account: 0 when
// accepted, otherwise the system error. A token counts only when it is a real
// token of the console user.
DWORD windows_logon(const std::wstring& domain, const std::wstring& user, const std::wstring& password);

// The interactive logon of one account: 0 with the user SID of the logon's
// token in `sid` (left empty when the token's user cannot be read, as with
// Wine's stand-in tokens), otherwise the system error.
DWORD windows_logon_user(const std::wstring& domain, const std::wstring& user, const std::wstring& password,
                         std::vector<unsigned char>* sid);
// The console user's SID (see console_user); false when it cannot be read.
bool console_user_sid(std::vector<unsigned char>* sid);
// Both SIDs are valid and equal.
bool same_sid(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b);

// The parts of the check that meet the system, replaceable by tests.
struct PasswordCheckSystem {
  std::function<bool(std::wstring* domain, std::wstring* user)> find_console_user = console_user;
  // Tries an interactive logon; 0 when accepted, otherwise the system error.
  std::function<DWORD(const std::wstring& domain, const std::wstring& user, const std::wstring& password)> logon =
      windows_logon;
  // The logon with the SID of its token, for callers that tell another
  // account's password apart from a wrong one.
  std::function<DWORD(const std::wstring& domain, const std::wstring& user, const std::wstring& password,
                      std::vector<unsigned char>* sid)>
      logon_user = windows_logon_user;
};

// Checks the console user's Windows password; synchronous, as slow as the
// system's logon. Keeps no count of failures.
uint32_t check_windows_password(const std::wstring& password);
uint32_t check_windows_password(const std::wstring& password, const PasswordCheckSystem& system);

}  // namespace kelvaron

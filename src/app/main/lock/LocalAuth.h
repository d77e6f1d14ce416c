// The signed-in Windows user's password, typed into the system's credential
// prompt and tested with an interactive logon whose account must be the
// console user's own. Blocks its thread while the prompt is open: worker
// threads only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "core/base/OsLogin.h"

namespace kelvaron {

// Results of promptWindowsPassword and checkPackedCredentials.
constexpr int kLocalAuthPassed = 0;
constexpr int kLocalAuthCancelled = 1;
constexpr int kLocalAuthFailed = 2;
constexpr int kLocalAuthNoPassword = 3;

constexpr int kLocalAuthMaxPrompts = 3;

// Up to three prompts (the later ones with the system's logon-failure note).
// `tested`, when given, is set when at least one typed password was tested
// and refused; a prompt that was cancelled or could not be shown tests none.
int promptWindowsPassword(HWND owner, const std::wstring& caption, const std::wstring& message,
                          bool* tested = nullptr);
// Unpacks a prompt's answer and tests it; 0, 2 or 3.
int checkPackedCredentials(const void* buffer, DWORD size);
// Tests a user name (as typed, split with CredUIParseUserNameW) and its
// password; the password is overwritten with zeros.
int checkWindowsCredentials(const std::wstring& user, const std::wstring& domain, std::wstring* password);

// One answer of the credential prompt, already unpacked.
struct CredentialAnswer {
  std::wstring user;
  std::wstring domain;
  std::wstring password;
};

#if defined(KELVARON_TEST_BUILD)
// Stands in for the system's prompt with its unpacking (`prompt` returns 0
// with the answer filled, or the prompt's error) and for the logon; null
// restores the real ones.
struct LocalAuthSeam {
  std::function<DWORD(HWND owner, DWORD lastError, CredentialAnswer* answer)> prompt;
  PasswordCheckSystem system;
};
void set_local_auth_seam_for_tests(const LocalAuthSeam* seam);
#endif

}  // namespace kelvaron

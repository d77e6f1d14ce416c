// The system's credential prompt for this computer's Windows password, used
// to prove that the person at this computer is present.
//
// Blocks while the prompt is open: call it from a worker thread.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace kelvaron {

constexpr int kWindowsPasswordVerified = 0;
constexpr int kWindowsPasswordCancelled = 1;
constexpr int kWindowsPasswordWrong = 2;       // after up to three tries
constexpr int kWindowsPasswordNoPassword = 3;  // the account has no password
constexpr int kWindowsPasswordTries = 3;

int promptWindowsPassword(HWND owner, const std::wstring& caption, const std::wstring& message);

#if defined(KELVARON_TEST_BUILD)
// Stands in for the prompt (Wine's logon takes any password); empty restores
// the real one. Any thread may call the stand-in.
void set_windows_password_prompt_for_tests(std::function<int(HWND, const std::wstring&, const std::wstring&)> prompt);
#endif

}  // namespace kelvaron

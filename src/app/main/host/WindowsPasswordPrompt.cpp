#include "app/main/host/WindowsPasswordPrompt.h"

#include <wincred.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/base/Log.h"
#include "core/base/OsLogin.h"

namespace kelvaron {

namespace {

using CredPromptFn = DWORD(WINAPI*)(PCREDUI_INFOW, DWORD, ULONG*, LPCVOID, ULONG, LPVOID*, ULONG*, BOOL*, DWORD);
using CredUnpackFn = BOOL(WINAPI*)(DWORD, PVOID, DWORD, LPWSTR, DWORD*, LPWSTR, DWORD*, LPWSTR, DWORD*);

std::mutex g_passwordPromptMutex;
std::function<int(HWND, const std::wstring&, const std::wstring&)> g_passwordPrompt;

// The count is in wchar_t units, not bytes. SecureZeroMemory is used because the compiler may drop
// an ordinary clear of memory that is not read again.
void wipeUnits(wchar_t* text, size_t count) { SecureZeroMemory(text, count * sizeof(wchar_t)); }

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_windows_password_prompt_for_tests(std::function<int(HWND, const std::wstring&, const std::wstring&)> prompt) {
  std::lock_guard<std::mutex> lock(g_passwordPromptMutex);
  g_passwordPrompt = std::move(prompt);
}
#endif

int promptWindowsPassword(HWND owner, const std::wstring& caption, const std::wstring& message) {
  {
    std::function<int(HWND, const std::wstring&, const std::wstring&)> seam;
    {
      std::lock_guard<std::mutex> lock(g_passwordPromptMutex);
      seam = g_passwordPrompt;
    }
    if (seam) return seam(owner, caption, message);
  }
  // The prompt lives in credui.dll, loaded only when someone asks.
  HMODULE credui = LoadLibraryW(L"credui.dll");
  auto prompt = credui ? reinterpret_cast<CredPromptFn>(GetProcAddress(credui, "CredUIPromptForWindowsCredentialsW"))
                       : nullptr;
  auto unpack =
      credui ? reinterpret_cast<CredUnpackFn>(GetProcAddress(credui, "CredUnPackAuthenticationBufferW")) : nullptr;
  // Both functions are needed, since the prompt's answer is a packed buffer. If one is missing the
  // caller gets the cancelled result, and the library is released here because the release at the
  // end is not reached.
  if (!prompt || !unpack) {
    LOG_WARN("windows password: the credential prompt is not available (%lu)", GetLastError());
    if (credui) FreeLibrary(credui);
    return kWindowsPasswordCancelled;
  }
  CREDUI_INFOW info{};
  info.cbSize = sizeof(info);
  info.hwndParent = owner;
  info.pszCaptionText = caption.c_str();
  info.pszMessageText = message.c_str();
  // This value stands when the loop runs out of tries; each way of leaving the loop early sets its
  // own result.
  int result = kWindowsPasswordWrong;
  DWORD lastError = 0;
  for (int attempt = 0; attempt < kWindowsPasswordTries; ++attempt) {
    ULONG package = 0;
    LPVOID out = nullptr;
    ULONG outSize = 0;
    BOOL save = FALSE;
    // lastError is 0 on the first try and ERROR_LOGON_FAILURE on later ones, which makes the
    // prompt say that the previous entry was wrong.
    const DWORD shown = prompt(&info, lastError, &package, nullptr, 0, &out, &outSize, &save, CREDUIWIN_GENERIC);
    if (shown != ERROR_SUCCESS) {
      if (shown != ERROR_CANCELLED) LOG_WARN("windows password: the prompt failed (%lu)", shown);
      result = kWindowsPasswordCancelled;
      break;
    }
    std::vector<wchar_t> user(CREDUI_MAX_USERNAME_LENGTH + 1), domain(CREDUI_MAX_DOMAIN_TARGET_LENGTH + 1),
        password(CREDUI_MAX_PASSWORD_LENGTH + 1);
    // The lengths go in as buffer capacities and come back changed by the call, so they are set
    // afresh on each try.
    DWORD userLength = static_cast<DWORD>(user.size());
    DWORD domainLength = static_cast<DWORD>(domain.size());
    DWORD passwordLength = static_cast<DWORD>(password.size());
    const BOOL unpacked = unpack(0, out, outSize, user.data(), &userLength, domain.data(), &domainLength,
                                 password.data(), &passwordLength);
    // The prompt allocates this buffer and leaves it to the caller. It holds the credentials, so
    // it is wiped before it is freed, whether or not unpacking worked.
    SecureZeroMemory(out, outSize);
    CoTaskMemFree(out);
    if (!unpacked) {
      LOG_WARN("windows password: could not read the prompt's answer (%lu)", GetLastError());
      wipeUnits(password.data(), password.size());
      result = kWindowsPasswordCancelled;
      break;
    }
    // Only the password is checked; the user name and domain are not used. This makes a second
    // copy of the password, so the buffer and the string are each wiped, before a result can leave
    // the loop.
    std::wstring typed(password.data());
    wipeUnits(password.data(), password.size());
    const uint32_t checked = check_windows_password(typed);
    const bool empty = typed.empty();
    wipeUnits(typed.data(), typed.size());
    if (checked == kPasswordAccepted) {
      result = kWindowsPasswordVerified;
      break;
    }
    // A blank password is refused by the logon policy, not as a wrong one.
    if (empty && checked == kPasswordRestricted) {
      result = kWindowsPasswordNoPassword;
      break;
    }
    // Any other refusal counts as a wrong try. After the third one the loop ends and the result is
    // kWindowsPasswordWrong, while cancelling on the second try returns kWindowsPasswordCancelled.
    lastError = ERROR_LOGON_FAILURE;
  }
  FreeLibrary(credui);
  return result;
}

}  // namespace kelvaron

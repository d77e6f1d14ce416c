/*
 * Asks for a Windows password in the system's own prompt and tests whether it belongs to the
 * console user. The prompt's packed answer is unpacked, tried in a logon, and the SID of that
 * logon is compared with the console user's. A refused password brings the prompt up again, up to
 * kLocalAuthMaxPrompts times; any other result ends the loop. Buffers that held the password are
 * wiped on the way. Test builds can put a seam in place of the prompt and the logon.
 */
#include "app/main/lock/LocalAuth.h"

#include <objbase.h>
#include <wincred.h>

#include <atomic>
#include <vector>

#include "core/base/Log.h"
#include "host/input/Typing.h"

namespace kelvaron {
namespace {

// mingw-w64 lacks it.
constexpr DWORD kCredPackProtectedCredentials = 0x1;
constexpr ULONG kUserChars = 514;
constexpr ULONG kDomainChars = 338;
constexpr ULONG kPasswordChars = 257;

#if defined(KELVARON_TEST_BUILD)
// Atomic because a verification may read it on a worker thread. Only the pointer is kept, so the
// seam must outlive its use.
std::atomic<const LocalAuthSeam*> g_seam{nullptr};
#endif

const PasswordCheckSystem& check_system() {
#if defined(KELVARON_TEST_BUILD)
  if (const LocalAuthSeam* seam = g_seam.load()) return seam->system;
#endif
  static const PasswordCheckSystem real;
  return real;
}

// The signed-in user, offered by the prompt: an input buffer packed with an
// empty password; empty when naming or packing fails.
std::vector<unsigned char> packed_own_user() {
  std::wstring name = console_user_name();
  if (name.empty()) return {};
  wchar_t empty[1] = {L'\0'};
  DWORD size = 0;
  // Called without a buffer only to learn the size, so its failure is expected and not tested.
  CredPackAuthenticationBufferW(0, name.data(), empty, nullptr, &size);
  // Wine returns 120 and writes nothing: the size says whether it worked.
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!CredPackAuthenticationBufferW(0, name.data(), empty, buffer.data(), &size) || size == 0) return {};
  buffer.resize(size);
  return buffer;
}

// One system prompt; 0 with the answer's buffer unpacked and tested, or the
// prompt's error.
DWORD prompt_once(HWND owner, const std::wstring& caption, const std::wstring& message, DWORD lastError,
                  const std::vector<unsigned char>& input, int* result) {
  CREDUI_INFOW info{};
  info.cbSize = sizeof(info);
  info.hwndParent = owner;
  info.pszMessageText = message.c_str();
  info.pszCaptionText = caption.c_str();
  ULONG package = 0;
  void* answer = nullptr;
  ULONG answerSize = 0;
  // The system allocates `answer`, and it must be zeroed before it is freed. An empty input passes
  // null, and the prompt then opens without a packed user. On an error `*result` is left as it
  // was.
  const DWORD error = CredUIPromptForWindowsCredentialsW(
      &info, lastError, &package, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()), &answer,
      &answerSize, nullptr, CREDUIWIN_ENUMERATE_CURRENT_USER);
  if (error != ERROR_SUCCESS) return error;
  *result = checkPackedCredentials(answer, answerSize);
  if (answer) {
    SecureZeroMemory(answer, answerSize);
    CoTaskMemFree(answer);
  }
  return 0;
}

}  // namespace

int checkWindowsCredentials(const std::wstring& typedUser, const std::wstring& typedDomain, std::wstring* password) {
  wchar_t user[kUserChars] = {};
  wchar_t domain[kDomainChars] = {};
  std::wstring logonUser = typedUser;
  std::wstring logonDomain = typedDomain;
  if (CredUIParseUserNameW(typedUser.c_str(), user, kUserChars, domain, kDomainChars) == NO_ERROR) {
    logonUser = user;
    logonDomain = domain;
  }
  int result = kLocalAuthFailed;
  std::vector<unsigned char> sid;
  const DWORD error = check_system().logon_user(logonDomain, logonUser, *password, &sid);
  if (error == 0) {
    std::vector<unsigned char> own;
    // A correct password is not enough: another account's login works too, and only the matching
    // SID tells them apart.
    if (console_user_sid(&own) && same_sid(sid, own)) {
      result = kLocalAuthPassed;
    } else {
      LOG_WARN("local auth: the password belongs to another account");
    }
  } else {
    // Windows gives this error for a blank password it will not let log on; with a typed password
    // it is an ordinary refusal. Must come before the wipe, as it looks at the password.
    result = error == ERROR_ACCOUNT_RESTRICTION && password->empty() ? kLocalAuthNoPassword : kLocalAuthFailed;
    LOG_WARN("local auth: LogonUser failed %lu", error);
  }
  wipe(password);
  return result;
}

int checkPackedCredentials(const void* buffer, DWORD size) {
  wchar_t user[kUserChars] = {};
  wchar_t domain[kDomainChars] = {};
  wchar_t password[kPasswordChars] = {};
  DWORD userChars = kUserChars;
  DWORD domainChars = kDomainChars;
  DWORD passwordChars = kPasswordChars;
  // Sizes go in as characters, not bytes. A part too long for its array fails the unpack and
  // counts as a refused password.
  if (!CredUnPackAuthenticationBufferW(kCredPackProtectedCredentials, const_cast<void*>(buffer), size, user,
                                       &userChars, domain, &domainChars, password, &passwordChars)) {
    SecureZeroMemory(password, sizeof(password));
    return kLocalAuthFailed;
  }
  std::wstring secret(password);
  SecureZeroMemory(password, sizeof(password));
  return checkWindowsCredentials(user, domain, &secret);
}

int promptWindowsPassword(HWND owner, const std::wstring& caption, const std::wstring& message, bool* tested) {
  if (tested) *tested = false;
  // The calling thread may have no COM yet. Only a successful call is balanced at the end, and
  // S_FALSE is one.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const std::vector<unsigned char> input = packed_own_user();
  int result = kLocalAuthFailed;
  for (int shown = 0; shown < kLocalAuthMaxPrompts; ++shown) {
    // From the second prompt on, the system is told that the last logon failed, so it can say so.
    const DWORD lastError = shown == 0 ? 0 : ERROR_LOGON_FAILURE;
    DWORD error = 0;
#if defined(KELVARON_TEST_BUILD)
    if (const LocalAuthSeam* seam = g_seam.load(); seam && seam->prompt) {
      CredentialAnswer answer;
      error = seam->prompt(owner, lastError, &answer);
      if (error == 0) result = checkWindowsCredentials(answer.user, answer.domain, &answer.password);
    } else
#endif
    {
      error = prompt_once(owner, caption, message, lastError, input, &result);
    }
    if (error == ERROR_CANCELLED) {
      result = kLocalAuthCancelled;
      break;
    }
    if (error != 0) {
      LOG_WARN("local auth: credential prompt failed %lu", error);
      result = kLocalAuthFailed;
      break;
    }
    // Prompt errors have left the loop by now, so this marks only answers that were refused. It
    // stays true if a later prompt is cancelled.
    if (result == kLocalAuthFailed && tested) *tested = true;
    if (result != kLocalAuthFailed) break;
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return result;
}

#if defined(KELVARON_TEST_BUILD)
void set_local_auth_seam_for_tests(const LocalAuthSeam* seam) { g_seam.store(seam); }
#endif

}  // namespace kelvaron

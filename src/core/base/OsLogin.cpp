#include "core/base/OsLogin.h"

// GetUserNameExW lives in secext.h, which wants SECURITY_WIN32.
#define SECURITY_WIN32
#include <secext.h>
#include <wtsapi32.h>

#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"

namespace kelvaron {
namespace {

constexpr ULONG kSamNameChars = 512;
constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;
constexpr DWORD kTokenUserBytes = 256;

struct TokenUserBuffer {
  alignas(TOKEN_USER) unsigned char bytes[kTokenUserBytes];
  PSID sid() { return reinterpret_cast<TOKEN_USER*>(bytes)->User.Sid; }
};

// 0 with the token's user in `out`, or the system error.
DWORD read_token_user(HANDLE token, TokenUserBuffer* out) {
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, out->bytes, sizeof out->bytes, &size)) {
    const DWORD error = GetLastError();
    return error ? error : ERROR_INVALID_HANDLE;
  }
  return 0;
}

// The user whose password is being checked, as a token user: the console
// session's user for the service's agent, otherwise this process's user.
DWORD read_console_token_user(TokenUserBuffer* out) {
  HANDLE raw = nullptr;
  if (is_system_agent.load()) {
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == kNoConsoleSession || !WTSQueryUserToken(session, &raw)) return ERROR_NO_SUCH_LOGON_SESSION;
  } else if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return GetLastError();
  }
  const UniqueHandle token(raw);
  return read_token_user(token.get(), out);
}

std::wstring query_session_text(DWORD session, WTS_INFO_CLASS what) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &buffer, &bytes)) return {};
  std::wstring text = buffer ? buffer : L"";
  WTSFreeMemory(buffer);
  return text;
}

}  // namespace

bool own_user_name(std::wstring* domain, std::wstring* user) {
  wchar_t buffer[kSamNameChars];
  ULONG size = kSamNameChars;
  if (!GetUserNameExW(NameSamCompatible, buffer, &size)) return false;
  const std::wstring name(buffer, wcsnlen(buffer, kSamNameChars));
  const size_t cut = name.find(L'\\');
  const std::wstring found_domain = cut == std::wstring::npos ? std::wstring() : name.substr(0, cut);
  const std::wstring found_user = cut == std::wstring::npos ? name : name.substr(cut + 1);
  if (found_user.empty()) return false;
  if (domain) *domain = found_domain;
  if (user) *user = found_user;
  return true;
}

bool console_user(std::wstring* domain, std::wstring* user) {
  if (!is_system_agent.load()) return own_user_name(domain, user);
  const DWORD session = WTSGetActiveConsoleSessionId();
  if (session == kNoConsoleSession) return false;
  const std::wstring found_user = query_session_text(session, WTSUserName);
  if (found_user.empty()) return false;
  if (domain) *domain = query_session_text(session, WTSDomainName);
  if (user) *user = found_user;
  return true;
}

std::wstring console_user_name() {
  std::wstring domain;
  std::wstring user;
  if (!console_user(&domain, &user)) return {};
  return domain.empty() ? user : domain + L"\\" + user;
}

namespace {

void copy_sid(PSID sid, std::vector<unsigned char>* out) {
  out->clear();
  if (!sid || !IsValidSid(sid)) return;
  const DWORD length = GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  out->assign(bytes, bytes + length);
}

}  // namespace

DWORD windows_logon_user(const std::wstring& domain, const std::wstring& user, const std::wstring& password,
                         std::vector<unsigned char>* sid) {
  if (sid) sid->clear();
  HANDLE raw = nullptr;
  if (!LogonUserW(user.c_str(), domain.empty() ? nullptr : domain.c_str(), password.c_str(), LOGON32_LOGON_INTERACTIVE,
                  LOGON32_PROVIDER_DEFAULT, &raw)) {
    const DWORD error = GetLastError();
    return error ? error : ERROR_LOGON_FAILURE;
  }
  const UniqueHandle token(raw);
  TokenUserBuffer logged_on;
  if (sid && read_token_user(token.get(), &logged_on) == 0) copy_sid(logged_on.sid(), sid);
  return 0;
}

bool console_user_sid(std::vector<unsigned char>* sid) {
  TokenUserBuffer expected;
  if (read_console_token_user(&expected) != 0) return false;
  copy_sid(expected.sid(), sid);
  return !sid->empty();
}

bool same_sid(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.empty() || b.empty()) return false;
  auto* left = const_cast<unsigned char*>(a.data());
  auto* right = const_cast<unsigned char*>(b.data());
  return IsValidSid(left) && IsValidSid(right) && EqualSid(left, right);
}

DWORD windows_logon(const std::wstring& domain, const std::wstring& user, const std::wstring& password) {
  std::vector<unsigned char> logged_on;
  if (const DWORD error = windows_logon_user(domain, user, password, &logged_on)) return error;
  // A logon that reports success must have produced a real token of the
  // console user. Wine's LogonUserW reports success for any password and hands
  // out a token whose user cannot be read; that must not count as accepted.
  if (logged_on.empty()) return ERROR_INVALID_HANDLE;
  std::vector<unsigned char> expected;
  if (!console_user_sid(&expected)) return ERROR_NO_SUCH_LOGON_SESSION;
  return same_sid(logged_on, expected) ? 0 : ERROR_LOGON_FAILURE;
}

uint32_t check_windows_password(const std::wstring& password) {
  return check_windows_password(password, PasswordCheckSystem{});
}

uint32_t check_windows_password(const std::wstring& password, const PasswordCheckSystem& system) {
#if defined(KELVARON_TEST_BUILD)
  // Tests without a real account compare with a fixed password instead.
  static const std::string test_password = get_env("KELVARON_OSLOGIN_TEST_PASSWORD");
  if (!test_password.empty()) return wide_to_utf8(password) == test_password ? kPasswordAccepted : kPasswordRejected;
#endif
  if (password.empty()) return kPasswordRejected;
  std::wstring domain;
  std::wstring user;
  if (!system.find_console_user || !system.find_console_user(&domain, &user)) return kPasswordNoConsoleUser;
  const DWORD error = system.logon ? system.logon(domain, user, password) : ERROR_LOGON_FAILURE;
  if (error == 0) return kPasswordAccepted;
  LOG_WARN("os login: the Windows password was not accepted (%lu)", error);
  return error == ERROR_ACCOUNT_RESTRICTION || error == ERROR_LOGON_TYPE_NOT_GRANTED ? kPasswordRestricted
                                                                                     : kPasswordRejected;
}

}  // namespace kelvaron

/*
 * Finds a token for the console user and lends it to the calling thread for the length of a scope.
 * console_user_token picks the source by how the process runs: the session's token under
 * LocalSystem, its own token when there is no split, otherwise the linked token or, failing that,
 * the desktop shell's. AsConsoleUser drives the seam in a fixed order: ask whether the host is
 * privileged, get the token, impersonate, and revert on destruction.
 */
#include "core/base/UserImpersonation.h"

#include <wtsapi32.h>

#include <vector>

#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/ProcessInfo.h"

namespace kelvaron {
namespace {

// The returned bytes hold a TOKEN_USER whose Sid pointer points into the same buffer, so the SID
// is usable only while the vector lives. Empty means failure.
std::vector<uint8_t> token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<uint8_t> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

// A token whose user cannot be read matches nothing, not even another unreadable one.
bool same_user(HANDLE a, HANDLE b) {
  const std::vector<uint8_t> first = token_user(a);
  const std::vector<uint8_t> second = token_user(b);
  return !first.empty() && !second.empty() &&
         EqualSid(reinterpret_cast<const TOKEN_USER*>(first.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(second.data())->User.Sid);
}

UniqueHandle duplicate_at(HANDLE token, SECURITY_IMPERSONATION_LEVEL level) {
  HANDLE copy = nullptr;
  if (!DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, nullptr, level, TokenImpersonation,
                        &copy)) {
    return {};
  }
  return UniqueHandle(copy);
}

// An elevated process that does not hold the system's privileges gets the
// linked token at identification level only, which no thread can take. The
// desktop shell runs unelevated as the same user: its token is the one.
UniqueHandle shell_token_of(HANDLE linked, SECURITY_IMPERSONATION_LEVEL level) {
  const HWND shell = GetShellWindow();
  DWORD pid = 0;
  if (!shell || !GetWindowThreadProcessId(shell, &pid) || pid == 0) return {};
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw)) return {};
  const UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // The shell may itself run elevated or belong to another account; its token is used only when it
  // is known to be unelevated and of the linked token's user.
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) ||
      elevation.TokenIsElevated || !same_user(token.get(), linked)) {
    return {};
  }
  return duplicate_at(token.get(), level);
}

}  // namespace

UniqueHandle console_user_token(SECURITY_IMPERSONATION_LEVEL level) {
  if (is_local_system()) {
    HANDLE primary = nullptr;
    // This call needs the privileges of LocalSystem, and fails when nobody is logged on at the
    // console.
    if (!WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &primary)) return {};
    const UniqueHandle owned(primary);
    return duplicate_at(primary, level);
  }
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw)) return {};
  const UniqueHandle process_token(raw);
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!GetTokenInformation(process_token.get(), TokenElevationType, &type, sizeof type, &size)) return {};
  // Without a split token the process's rights are the user's own.
  if (type != TokenElevationTypeFull) return duplicate_at(process_token.get(), level);
  TOKEN_LINKED_TOKEN linked{};
  if (!GetTokenInformation(process_token.get(), TokenLinkedToken, &linked, sizeof linked, &size) ||
      !linked.LinkedToken) {
    return {};
  }
  const UniqueHandle owned(linked.LinkedToken);
  // An identification-level token cannot be duplicated at a higher level, so this fails when
  // impersonation is asked for without the system's privileges, and the shell's token is tried.
  if (UniqueHandle copy = duplicate_at(linked.LinkedToken, level)) return copy;
  return shell_token_of(linked.LinkedToken, level);
}

UserImpersonation default_user_impersonation() {
  UserImpersonation seam;
  seam.privileged = [] { return is_local_system() || is_elevated(); };
  seam.user_token = [] { return console_user_token(SecurityImpersonation); };
  seam.impersonate = [](HANDLE token) {
    // A null thread means the calling thread.
    if (SetThreadToken(nullptr, token)) return true;
    LOG_WARN("impersonation of the console user failed: %lu", GetLastError());
    return false;
  };
  seam.revert = [] { RevertToSelf(); };
  return seam;
}

UserImpersonation system_agent_impersonation() {
  UserImpersonation seam = default_user_impersonation();
  seam.privileged = [] { return is_system_agent.load(); };
  return seam;
}

// The seam is kept by reference and must outlive this object. Destroy the object on the thread
// that made it, since impersonation belongs to the thread.
AsConsoleUser::AsConsoleUser(const UserImpersonation& seam) : seam_(seam) {
  if (!seam_.privileged || !seam_.privileged()) {
    ok_ = true;
    return;
  }
  const UniqueHandle token = seam_.user_token ? seam_.user_token() : UniqueHandle();
  // The local handle closes when the constructor ends; the thread keeps its own reference to the
  // token.
  impersonating_ = token && seam_.impersonate && seam_.impersonate(token.get());
  ok_ = impersonating_;
  if (!ok_) LOG_WARN("no token of the console user: the peer's file work is refused on this privileged host");
}

AsConsoleUser::~AsConsoleUser() {
  // Only a token taken here is given back; a scope that changed nothing reverts nothing.
  if (impersonating_ && seam_.revert) seam_.revert();
}

}  // namespace kelvaron

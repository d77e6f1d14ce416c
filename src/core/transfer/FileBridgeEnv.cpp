// The real machine behind FileBridgeEnv, and the throttle switch.
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>

#include <mutex>

#include "core/base/KnownFolders.h"
#include "core/base/LocalFs.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/base/UserImpersonation.h"
#include "core/transfer/FileBridge.h"

namespace kelvaron {
namespace {

// The token's own elevation decides: an administrator account running unelevated under UAC counts
// as false, and so does a token that cannot be opened or queried.
bool process_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

// Whether the console user's token is granted every right of `wanted` by the
// object's own security descriptor.
bool user_granted(HANDLE token, const std::wstring& path, DWORD wanted) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // AccessCheck rejects a descriptor that lacks its owner or group, so both are read along with
  // the access list. A path whose descriptor cannot be read counts as not granted.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  // AccessCheck takes no generic bits. The specific rights passed by the callers here, such as
  // FILE_WRITE_DATA or DELETE, go through the mapping unchanged.
  MapGenericMask(&wanted, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  const BOOL checked = AccessCheck(descriptor, token, wanted, &mapping, &privileges, &privileges_size, &granted,
                                   &allowed);
  LocalFree(descriptor);
  // Two separate results: `checked` says that the call worked, `allowed` is its verdict. A failed
  // call therefore denies.
  return checked && allowed;
}

// Adding subfolders is asked for as well as adding files, since a reception may have to make the
// folders of an offered name first. Without a console user's token the answer is no.
bool user_may_write(const std::wstring& folder) {
  const UniqueHandle token = console_user_token(SecurityIdentification);
  return token && user_granted(token.get(), normalize_path(folder), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY);
}

// Replacing a file writes it and deletes it: the file's own DELETE right or
// the folder's right to delete what it holds.
bool user_may_replace(const std::wstring& file) {
  const UniqueHandle token = console_user_token(SecurityIdentification);
  if (!token) return false;
  const std::wstring path = normalize_path(file);
  if (!user_granted(token.get(), path, FILE_WRITE_DATA)) return false;
  if (user_granted(token.get(), path, DELETE)) return true;
  const size_t cut = path.find_last_of(L'\\');
  // Windows lets a file be deleted through its folder's right even when the file grants no DELETE,
  // so for C:\a\b.txt the folder C:\a is asked next.
  return cut != std::wstring::npos && user_granted(token.get(), path.substr(0, cut), FILE_DELETE_CHILD);
}

}  // namespace

FileBridgeEnv default_file_bridge_env() {
  FileBridgeEnv env;
  // The first figure of GetDiskFreeSpaceExW respects disk quotas, so it can be lower than what is
  // free on the volume. The closing backslash is what that call requires for a network share. A
  // failure gives nullopt, and on_offer then goes on without the check.
  env.free_space = [](const std::wstring& folder) -> std::optional<uint64_t> {
    std::wstring path = normalize_path(folder);
    if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
  };
  env.desktop = [] { return user_known_folder(FOLDERID_Desktop); };
  env.privileged = [] { return is_local_system() || process_elevated(); };
  env.console_user_may_write = user_may_write;
  env.console_user_may_replace = user_may_replace;
  env.as_user = default_user_impersonation();
  env.quitting = [] { return app_quitting.load() || session_ending.load(); };
  env.own_work_as_user = [] { return is_system_agent.load(); };
  return env;
}

FileBridgeEnv controller_file_bridge_env() {
  FileBridgeEnv env = default_file_bridge_env();
  env.privileged = [] { return is_system_agent.load(); };
  env.as_user = system_agent_impersonation();
  return env;
}

// The static is initialised once even when several sender threads arrive together. At most 15
// digits fit a long long, so std::stoll cannot overflow and throw. "5" gives 5, while "1001", "0"
// and "+5" all give 0.
int xfer_throttle_ms() {
  static const int value = [] {
    const std::string text = get_env("KELVARON_XFER_THROTTLE_MS");
    if (text.empty() || text.size() > 15) return 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
    }
    const long long ms = std::stoll(text);
    return ms >= 1 && ms <= 1000 ? static_cast<int>(ms) : 0;
  }();
  return value;
}

}  // namespace kelvaron

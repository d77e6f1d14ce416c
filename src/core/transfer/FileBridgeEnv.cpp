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

bool process_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

bool user_may_write(const std::wstring& folder) {
  const UniqueHandle token = console_user_token(SecurityIdentification);
  if (!token) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring path = normalize_path(folder);
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD wanted = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
  MapGenericMask(&wanted, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  const BOOL checked = AccessCheck(descriptor, token.get(), wanted, &mapping, &privileges, &privileges_size, &granted,
                                   &allowed);
  LocalFree(descriptor);
  return checked && allowed;
}

}  // namespace

FileBridgeEnv default_file_bridge_env() {
  FileBridgeEnv env;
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
  env.as_user = default_user_impersonation();
  env.quitting = [] { return app_quitting.load() || session_ending.load(); };
  return env;
}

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

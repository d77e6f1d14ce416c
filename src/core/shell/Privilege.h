// Questions about rights that the program asks before it acts: whether the
// process is elevated, the integrity level of another process, whether
// ordinary accounts could replace the program's files (the service and the
// autostart task refuse to start such a program), whether a command runs under
// the account signed in to its desktop session; and the elevated relaunch.
//
// Stateless functions; any thread. The parts that meet the system where a
// test must stand in (the shell's elevation prompt, security descriptors, the
// session's user) take a replaceable system record.
#pragma once

#include <windows.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include <functional>
#include <string>

#include "core/base/ProcessInfo.h"  // module_path, is_elevated

namespace kelvaron {

// Rights that let an account replace or rewrite a file or folder: write data
// or add file, append data or add subfolder, delete child, write attributes,
// delete, write permissions, take ownership.
constexpr DWORD kObjectWriteRights = 0xD0146;
// The rights on a parent folder that let an account remove or replace what it
// holds: delete child, delete, write permissions, take ownership. Adding new
// entries to a parent does not count.
constexpr DWORD kParentWriteRights = 0xD0040;

constexpr wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The last sub-authority of the process token's integrity label (0x1000 low,
// 0x2000 medium, 0x3000 high, 0x4000 system); 0 when it cannot be read.
DWORD integrity_level(HANDLE process);

struct RelaunchSystem {
  // ShellExecuteExW; 0 on success, otherwise the system error.
  std::function<DWORD(SHELLEXECUTEINFOW* info)> shell_execute;
};
RelaunchSystem real_relaunch_system();

// Starts the running program file again through the shell's "runas" verb with
// `arguments`. False, with a warning, when the shell fails or the user
// declines the prompt.
bool relaunch_elevated(const std::wstring& arguments);
bool relaunch_elevated(const std::wstring& arguments, const RelaunchSystem& system);

// "DOMAIN\name", the name alone, the SID's string form when it has no name,
// or "?".
std::wstring account_name(PSID sid);

// Owner of a security descriptor allocated with LocalAlloc.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  ~SecurityDescriptor() { reset(); }
  SecurityDescriptor(SecurityDescriptor&& other) noexcept : sd_(other.sd_) { other.sd_ = nullptr; }
  SecurityDescriptor& operator=(SecurityDescriptor&& other) noexcept;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  PSECURITY_DESCRIPTOR get() const { return sd_; }
  explicit operator bool() const { return sd_ != nullptr; }
  void reset();

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The owner and access list of a file or folder; empty when they cannot be
// read.
using DescriptorSource = std::function<SecurityDescriptor(const std::wstring& path)>;
SecurityDescriptor file_security(const std::wstring& path);

// Whether an account other than LocalSystem, Administrators and
// TrustedInstaller can change `path`: its owner, or an access-list entry that
// grants it kObjectWriteRights; then the same for every folder above it up to
// the drive root, with kParentWriteRights. Entries count in order: the first
// allow or deny of a right for an account decides it. A descriptor that
// cannot be read counts as writable (who "?"), an access list that is missing
// or null as writable by "Everyone". `who` gets the account.
bool writable_by_others(const std::wstring& path, std::wstring* who);
bool writable_by_others(const std::wstring& path, std::wstring* who, const DescriptorSource& source);

// writable_by_others for the running program's folder, then the program file;
// true when the program path is unknown.
bool location_writable_by_others(std::wstring* who);
bool location_writable_by_others(std::wstring* who, const DescriptorSource& source);

// Text information of a session of this server (user name, domain); empty on
// failure.
std::wstring session_string(DWORD session, WTS_INFO_CLASS info);

struct SessionUserSystem {
  std::function<bool(DWORD* session)> process_session;
  std::function<std::wstring(DWORD session, WTS_INFO_CLASS info)> session_string;
  // The process token's account; false when it cannot be read.
  std::function<bool(std::wstring* domain, std::wstring* name)> process_account;
};
SessionUserSystem real_session_user_system();

// False only when this process's account is known to differ from the user
// signed in to its session (a command run as another user); true whenever it
// cannot tell.
bool runs_as_session_user();
bool runs_as_session_user(const SessionUserSystem& system);

}  // namespace kelvaron

/*
 * Answers the program's questions about rights by reading Windows security data and leaning each
 * unclear answer to one side. The write checks fetch a descriptor through a replaceable source,
 * judge its owner and access list, then repeat this for each folder above with a narrower set of
 * rights, stopping at the first account found. An unreadable descriptor there counts as writable,
 * while the session check treats an unreadable account as a match. The functions that meet the
 * system come in pairs, a short overload passing the real system to one that takes a record or
 * source. No state is kept between calls.
 */
#include "core/shell/Privilege.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <vector>

#include "core/base/Log.h"
#include "core/base/UniqueHandle.h"
#include "core/shell/Launch.h"

namespace kelvaron {
namespace {

// Counted in characters with the terminating null. LookupAccountSidW overwrites the sizes it is
// given, so each call starts from fresh copies of this value.
constexpr DWORD kAccountNameChars = 257;
constexpr DWORD kGenericAllRights = 0x1F01FF;    // FILE_ALL_ACCESS
// Of these bits 0x106 fall within kObjectWriteRights and none within kParentWriteRights, so
// generic write counts on the object itself but not on a folder above it.
constexpr DWORD kGenericWriteRights = 0x120116;  // FILE_GENERIC_WRITE

std::wstring sid_string(PSID sid) {
  LPWSTR text = nullptr;
  // The text is allocated by the system with LocalAlloc, so it is copied and then released with
  // LocalFree. Failure gives an empty string.
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text) || text == nullptr) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// LocalSystem, Administrators and TrustedInstaller may hold write rights
// without making a location unsafe. A SID without a string form is foreign.
bool trusted_account(PSID sid) {
  const std::wstring text = sid_string(sid);
  return text == L"S-1-5-18" || text == L"S-1-5-32-544" || text == kTrustedInstallerSid;
}

// Sums up the entries of one account. The SID points into the descriptor's access list, so a
// record must not outlive that descriptor.
struct AccountRights {
  PSID sid;
  DWORD allowed = 0;  // rights whose first entry for this account allows them
  DWORD decided = 0;  // rights some earlier entry allowed or denied
};

// The SID of an allow or deny entry, or null when the entry is too short to
// hold a valid one.
PSID entry_sid(const ACE_HEADER* header) {
  constexpr size_t kSidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
  static_assert(kSidOffset == offsetof(ACCESS_DENIED_ACE, SidStart));
  // The size is checked before the SID is touched, because IsValidSid reads the sub-authority
  // count from the memory itself. With the SID at offset 8 an entry needs at least 16 bytes; one
  // for S-1-5-32-544, with two sub-authorities, needs 8 + 8 + 4 * 2 = 24.
  if (header->AceSize < kSidOffset + 8) return nullptr;  // 8: a SID without sub-authorities
  auto* sid = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(header) + kSidOffset);
  const size_t room = header->AceSize - kSidOffset;
  const size_t sub_authorities = sid[1];
  if (8 + 4 * sub_authorities > room || !IsValidSid(sid)) return nullptr;
  return sid;
}

// Whether the descriptor lets an untrusted account change the object with
// any of `rights`.
bool descriptor_writable(PSECURITY_DESCRIPTOR sd, DWORD rights, std::wstring* who) {
  if (!IsValidSecurityDescriptor(sd)) {
    *who = L"?";
    return true;
  }
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &owner_defaulted) || owner == nullptr) {
    *who = L"?";  // asked for and missing: nothing says who may change the list
    return true;
  }
  // An owner can normally rewrite the access list whatever its entries say, so a foreign owner
  // settles the answer before the list is read.
  if (!trusted_account(owner)) {
    *who = account_name(owner);
    return true;
  }

  BOOL present = FALSE;
  BOOL dacl_defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &dacl_defaulted)) {
    *who = L"?";
    return true;
  }
  // Windows grants everyone full access when the list is missing or null. A list that is present
  // but has no entries grants nothing, and falls through the loops below to false.
  if (!present || dacl == nullptr) {
    *who = L"Everyone";
    return true;
  }

  std::vector<AccountRights> accounts;  // in order of first appearance
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw) || raw == nullptr) break;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // Such an entry only passes to children and has no effect on this object.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    const bool allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (!allow && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    PSID sid = entry_sid(header);
    if (sid == nullptr) continue;
    // Allow and deny entries share one layout, so this cast reads the mask of both.
    DWORD mask = static_cast<const ACCESS_ALLOWED_ACE*>(raw)->Mask;

    AccountRights* account = nullptr;
    for (AccountRights& a : accounts) {
      if (EqualSid(a.sid, sid)) account = &a;
    }
    // The pointer holds for this iteration only, since a later emplace_back may move the records.
    if (account == nullptr) account = &accounts.emplace_back(AccountRights{sid});
    if (allow) {
      // The generic bits lie outside the rights being tested, so without this expansion an entry
      // granting only GENERIC_ALL would seem to grant no write access.
      if (mask & GENERIC_ALL) mask |= kGenericAllRights;
      if (mask & GENERIC_WRITE) mask |= kGenericWriteRights;
      // Only rights still undecided are added. Deny 0x2 followed by allow 0x2 leaves allowed at 0;
      // in the reverse order allowed keeps 0x2, as the later deny only touches decided.
      account->allowed |= mask & ~account->decided;
    }
    account->decided |= mask;
  }
  // Each SID is judged by itself: a deny for one group takes nothing away from an allow for
  // another account.
  for (const AccountRights& a : accounts) {
    if ((a.allowed & rights) != 0 && !trusted_account(a.sid)) {
      *who = account_name(a.sid);
      return true;
    }
  }
  return false;
}

// Length of the root of an absolute path: "C:\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\"; 0 when there is none.
size_t root_length(const std::wstring& path) {
  // Finds the end of "server\share\" from where the server name starts. For "\\server\share\dir"
  // the start is 2, the backslashes are found at 8 and 14, and the root length is 15.
  auto after_share = [&path](size_t start) -> size_t {
    const size_t server_end = path.find(L'\\', start);
    if (server_end == std::wstring::npos) return path.size();
    const size_t share_end = path.find(L'\\', server_end + 1);
    return share_end == std::wstring::npos ? path.size() : share_end + 1;
  };
  // The longer prefixes are tested first, because a "\\?\UNC\" path also begins with "\\?\" and
  // both begin with "\\".
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return after_share(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) {
    if (path.size() >= 6 && path[5] == L':') return path.size() >= 7 ? 7 : 6;
    return 0;
  }
  if (path.rfind(L"\\\\", 0) == 0) return after_share(2);
  if (path.size() >= 2 && path[1] == L':') return path.size() >= 3 && path[2] == L'\\' ? 3 : 2;
  return 0;
}

// The folders above `path`, nearest first, ending with the drive root.
std::vector<std::wstring> ancestors(const std::wstring& path) {
  const size_t root = root_length(path);
  std::vector<std::wstring> out;
  std::wstring current = path;
  while (true) {
    while (current.size() > root && current.back() == L'\\') current.pop_back();
    if (current.size() <= root) break;
    const size_t cut = current.rfind(L'\\');
    if (cut == std::wstring::npos) break;  // a relative name: nothing above it is known
    // When the last backslash is part of the root, the whole root is taken, so "C:\Apps" leads to
    // "C:\" and not to "C:", which means the drive's current folder.
    std::wstring parent = cut < root ? current.substr(0, root) : current.substr(0, cut);
    while (parent.size() > root && parent.back() == L'\\') parent.pop_back();
    if (parent.empty() || parent == current) break;
    out.push_back(parent);
    current = std::move(parent);
  }
  return out;
}

std::wstring folder_of(const std::wstring& path) {
  const size_t cut = path.rfind(L'\\');
  return cut == std::wstring::npos ? path : path.substr(0, cut);
}

bool same_text_ignoring_case(const std::wstring& a, const std::wstring& b) {
  // An ordinal comparison does not depend on the user's locale. A failed call returns 0 and so
  // counts as different.
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool token_account(std::wstring* domain, std::wstring* name) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  DWORD size = 0;
  // This call is expected to fail; it is made only to learn the buffer size.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return false;
  // The SID lies inside the buffer, which must stay alive until the lookup is done.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  wchar_t name_buffer[kAccountNameChars];
  wchar_t domain_buffer[kAccountNameChars];
  DWORD name_chars = kAccountNameChars;
  DWORD domain_chars = kAccountNameChars;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name_buffer, &name_chars, domain_buffer, &domain_chars, &use)) return false;
  *name = name_buffer;
  *domain = domain_buffer;
  return true;
}

}  // namespace

DWORD integrity_level(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return 0;
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
  // Also covers a failed size query, which leaves the size at 0.
  if (size < sizeof(TOKEN_MANDATORY_LABEL)) return 0;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.data(), size, &size)) return 0;
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
  if (sid == nullptr || !IsValidSid(sid)) return 0;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  if (count == 0) return 0;
  // The level is the last sub-authority: S-1-16-8192 gives 8192, that is 0x2000. The count must
  // not be 0 here, or the index would wrap.
  return *GetSidSubAuthority(sid, count - 1);
}

RelaunchSystem real_relaunch_system() {
  RelaunchSystem system;
  system.shell_execute = [](SHELLEXECUTEINFOW* info) -> DWORD {
    // Runs under the default rule Refuse, so in the service's agent this ends with
    // ERROR_ACCESS_DENIED.
    if (launch_shell(info, "the elevated copy of this program")) return 0;
    const DWORD error = GetLastError();
    // Zero means success to the caller, so a failure that left no error code is given one.
    return error != 0 ? error : ERROR_GEN_FAILURE;
  };
  return system;
}

bool relaunch_elevated(const std::wstring& arguments) { return relaunch_elevated(arguments, real_relaunch_system()); }

bool relaunch_elevated(const std::wstring& arguments, const RelaunchSystem& system) {
  const std::wstring program = module_path();
  if (program.empty()) return false;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // The first flag makes the shell return a process handle, which is closed below; the second
  // keeps the shell from showing its own error boxes.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  // The structure holds bare pointers, so both strings must live until the call returns.
  info.lpFile = program.c_str();
  info.lpParameters = arguments.c_str();
  info.nShow = SW_SHOWNORMAL;
  const DWORD error = system.shell_execute(&info);
  if (error != 0) {
    LOG_WARN("relaunch elevated failed %lu", error);
    return false;
  }
  // The shell can succeed without returning a handle. The new process is not waited for.
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  return true;
}

std::wstring account_name(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return L"?";
  wchar_t name[kAccountNameChars];
  wchar_t domain[kAccountNameChars];
  DWORD name_chars = kAccountNameChars;
  DWORD domain_chars = kAccountNameChars;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_chars, domain, &domain_chars, &use) || name[0] == L'\0') {
    const std::wstring text = sid_string(sid);
    return text.empty() ? L"?" : text;
  }
  // Some well-known accounts, such as Everyone, have no domain; the name then stands without a
  // leading backslash.
  if (domain[0] == L'\0') return name;
  return std::wstring(domain) + L"\\" + name;
}

SecurityDescriptor& SecurityDescriptor::operator=(SecurityDescriptor&& other) noexcept {
  // Without this test a self-assignment would free the descriptor it is about to keep.
  if (this != &other) {
    reset();
    sd_ = other.sd_;
    other.sd_ = nullptr;
  }
  return *this;
}

void SecurityDescriptor::reset() {
  if (sd_ != nullptr) LocalFree(sd_);
  sd_ = nullptr;
}

SecurityDescriptor file_security(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The separate owner and list outputs are not requested, because descriptor_writable reads both
  // from the descriptor. It comes from LocalAlloc, as SecurityDescriptor expects.
  const DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            nullptr, nullptr, &sd);
  if (error != ERROR_SUCCESS) return {};
  return SecurityDescriptor(sd);
}

bool writable_by_others(const std::wstring& path, std::wstring* who) {
  return writable_by_others(path, who, file_security);
}

bool writable_by_others(const std::wstring& path, std::wstring* who, const DescriptorSource& source) {
  std::wstring name;
  auto check = [&](const std::wstring& object, DWORD rights) {
    const SecurityDescriptor sd = source(object);
    if (!sd) {
      name = L"?";
      return true;
    }
    return descriptor_writable(sd.get(), rights, &name);
  };
  bool writable = check(path, kObjectWriteRights);
  if (!writable) {
    // Reached only when the object itself passed. The nearest folder comes first, so the name
    // reported is that of the closest one that fails.
    for (const std::wstring& parent : ancestors(path)) {
      if ((writable = check(parent, kParentWriteRights))) break;
    }
  }
  // The caller's string is left untouched when the answer is false.
  if (writable && who != nullptr) *who = name;
  return writable;
}

bool location_writable_by_others(std::wstring* who) { return location_writable_by_others(who, file_security); }

bool location_writable_by_others(std::wstring* who, const DescriptorSource& source) {
  const std::wstring program = module_path();
  if (program.empty()) return true;
  // The folder gets the full object rights, so an account that can merely add files beside the
  // program is found; the walk up from the program file tests its folder only for the parent
  // rights.
  return writable_by_others(folder_of(program), who, source) || writable_by_others(program, who, source);
}

std::wstring session_string(DWORD session, WTS_INFO_CLASS info) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, info, &buffer, &bytes) || buffer == nullptr) {
    return {};
  }
  // The byte count is turned into characters and bounds the search for the null, so the copy stays
  // within the buffer.
  std::wstring out(buffer, wcsnlen(buffer, bytes / sizeof(wchar_t)));
  WTSFreeMemory(buffer);
  return out;
}

SessionUserSystem real_session_user_system() {
  SessionUserSystem system;
  system.process_session = [](DWORD* session) { return ProcessIdToSessionId(GetCurrentProcessId(), session) != FALSE; };
  system.session_string = [](DWORD session, WTS_INFO_CLASS info) { return session_string(session, info); };
  system.process_account = token_account;
  return system;
}

bool runs_as_session_user() { return runs_as_session_user(real_session_user_system()); }

bool runs_as_session_user(const SessionUserSystem& system) {
  DWORD session = 0;
  if (!system.process_session(&session)) return true;
  const std::wstring user = system.session_string(session, WTSUserName);
  if (user.empty()) return true;  // nobody signed in
  const std::wstring domain = system.session_string(session, WTSDomainName);
  std::wstring own_domain, own_name;
  if (!system.process_account(&own_domain, &own_name)) return true;
  if (!same_text_ignoring_case(own_name, user)) return false;
  // The domain is compared only when the session reports one; otherwise the matching name is
  // enough.
  if (!domain.empty()) return same_text_ignoring_case(own_domain, domain);
  return true;
}

}  // namespace kelvaron

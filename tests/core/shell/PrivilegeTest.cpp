/*
 * Checks who, besides the system and administrators, could change or replace a path, and covers
 * account names, integrity levels, the elevated relaunch and the session user comparison. The
 * access-list tests pass the function under test a reader from SddlSource, which builds
 * descriptors from text and records the paths asked for, so both the verdict and the walk to the
 * root are compared. The declined relaunch and the session table replace system calls with lambdas
 * in the same way. The remaining tests ask the running system and expect the answers Wine gives.
 */
#include "core/shell/Privilege.h"

#include <sddl.h>

#include <cstddef>
#include <map>

#include "core/base/OsLogin.h"
#include "core/base/Text.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

// SDDL has no two-letter alias for this SID, so it is spliced into the texts below as a string. It
// must stay above them: constants in one source file are initialised in order.
const std::wstring kTI = kTrustedInstallerSid;
// No account is expected to carry this SID, so the tests want its text back where a name would
// otherwise stand.
const wchar_t kNamelessUser[] = L"S-1-5-21-1-2-3-1001";

// Descriptors as Windows ships them (Windows 10): the drive root, Program
// Files, and a program folder an elevated installer made inside it.
const std::wstring kDriveRoot =
    L"O:" + kTI + L"G:" + kTI +
    L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
// Users and app packages get 0x1200a9 here, read and execute without a write bit. The full-control
// entry for CO is inherit-only (IO), so it grants nothing on the folder itself.
const std::wstring kProgramFiles =
    L"O:" + kTI + L"G:" + kTI + L"D:PAI(A;;FA;;;" + kTI + L")(A;CIIO;GA;;;" + kTI +
    L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
    L"(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
// The ID flag marks entries inherited from the parent. The owner is the Administrators group,
// which the check must accept just as it accepts the TrustedInstaller owner above.
const std::wstring kProgramFolder =
    L"O:BAG:SYD:AI(A;CIID;FA;;;" + kTI +
    L")(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;AC)";

// Wine's SDDL reader refuses object entries and reads NO_ACCESS_CONTROL as
// an empty list; these two descriptors are put together by hand instead.
const wchar_t kWithObjectEntry[] = L"<object entry>";
// Both texts are markers, not SDDL: source() compares against them before it parses, and hands a
// match to handmade().
const wchar_t kNullList[] = L"<null list>";

// A self-relative copy (LocalAlloc) of an owner and an access list.
PSECURITY_DESCRIPTOR self_relative(PSID owner, PACL dacl) {
  // An absolute descriptor only points at its owner and list. The self-relative copy holds their
  // bytes, so the caller may free both afterwards.
  SECURITY_DESCRIPTOR absolute;
  EXPECT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorOwner(&absolute, owner, FALSE));
  // The TRUE says a list is present even when dacl is null. That is the null list, which grants
  // everyone everything, unlike an empty list, which grants nothing.
  EXPECT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, dacl, FALSE));
  DWORD size = 0;
  // This call is meant to fail: without a buffer it only reports the size needed.
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  PSECURITY_DESCRIPTOR out = LocalAlloc(LMEM_FIXED, size);
  EXPECT_TRUE(MakeSelfRelativeSD(&absolute, out, &size));
  return out;
}

// Builds the descriptor for one of the two markers: a null list for kNullList, otherwise a list
// with an object entry. The result is LocalAlloc memory that passes to the caller.
PSECURITY_DESCRIPTOR handmade(const std::wstring& which) {
  PSID admins = nullptr, system = nullptr, users = nullptr;
  ConvertStringSidToSidW(L"S-1-5-32-544", &admins);
  ConvertStringSidToSidW(L"S-1-5-18", &system);
  ConvertStringSidToSidW(L"S-1-5-11", &users);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (which == kNullList) {
    sd = self_relative(admins, nullptr);
  } else {
    alignas(DWORD) BYTE acl_bytes[256];
    auto* acl = reinterpret_cast<PACL>(acl_bytes);
    // Object entries are valid only in a list of the DS revision, so the same revision is used for
    // each call that adds to it.
    EXPECT_TRUE(InitializeAcl(acl, sizeof(acl_bytes), ACL_REVISION_DS));
    EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION_DS, FILE_ALL_ACCESS, system));
    // Wine lacks AddAccessAllowedObjectAce: the entry is written by hand
    // (header, mask, flags, object type, SID), with modify rights.
    alignas(DWORD) BYTE ace[64] = {};
    const DWORD sid_bytes = GetLengthSid(users);
    // With one GUID present the SID follows it directly, so the size is 28 bytes up to
    // InheritedObjectType plus the SID. S-1-5-11 has one subauthority and takes 12 bytes, giving
    // 40, which fits the 64-byte buffer.
    const WORD ace_bytes = static_cast<WORD>(offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType) + sid_bytes);
    auto* object = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(ace);
    object->Header = {ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, ace_bytes};
    object->Mask = 0x1301bf;
    object->Flags = ACE_OBJECT_TYPE_PRESENT;
    object->ObjectType = GUID{0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
    CopySid(sid_bytes, &object->InheritedObjectType, users);  // where the SID starts with one GUID present
    // MAXDWORD appends the entry at the end of the list.
    EXPECT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace, ace_bytes));
    sd = self_relative(admins, acl);
  }
  LocalFree(admins);
  LocalFree(system);
  LocalFree(users);
  return sd;
}

// Hands out descriptors made from SDDL texts by path; a path without one
// cannot be read. Records every path asked for.
struct SddlSource {
  std::map<std::wstring, std::wstring> sddl;
  std::vector<std::wstring> asked;

  // The returned function captures this, so the SddlSource must outlive it.
  DescriptorSource source() {
    return [this](const std::wstring& path) {
      // Noted before the lookup, so paths that cannot be read also show up in the order of the
      // walk.
      asked.push_back(path);
      const auto it = sddl.find(path);
      if (it == sddl.end()) return SecurityDescriptor();
      if (it->second == kWithObjectEntry || it->second == kNullList) return SecurityDescriptor(handmade(it->second));
      PSECURITY_DESCRIPTOR sd = nullptr;
      EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(it->second.c_str(), SDDL_REVISION_1, &sd,
                                                                        nullptr))
          << wide_to_utf8(it->second);
      return SecurityDescriptor(sd);
    };
  }
};

// The SID of the account running the test as text, or an empty string on failure, which the caller
// has to check.
std::wstring own_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  // Room enough for TOKEN_USER and the SID stored behind it, since a SID takes at most 68 bytes.
  // User.Sid points into this buffer, so it is turned into text before the function returns.
  BYTE buffer[256];
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(raw, TokenUser, buffer, sizeof(buffer), &size);
  CloseHandle(raw);
  LPWSTR text = nullptr;
  if (!ok || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

std::wstring own_account() {
  std::wstring domain, user;
  if (!own_user_name(&domain, &user)) return {};
  return domain.empty() ? user : domain + L"\\" + user;
}

TEST(WritableByOthers, AccessListsOfTheFolderAndItsParents) {
  const std::wstring folder = L"C:\\Program Files\\Kelvaron";
  const std::wstring user = own_sid();
  ASSERT_FALSE(user.empty());
  struct Case {
    const char* what;
    std::wstring folder;  // descriptor of the folder itself
    std::wstring parent;  // of C:\Program Files
    bool writable;
    std::wstring who;
  };
  // Full control for the system and administrators alone. Rows that append entries to it are
  // therefore decided by those entries.
  const std::wstring safe = L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // Entries are weighed in order, and the first to settle a right wins. Denying 0x2 before
  // allowing 0x1301bf still leaves 0x1301bd, which can write. An owner counts even without an
  // entry, since owners may rewrite the access list. For the parent, 0x40 (delete child) and SD
  // matter because they let the folder be removed and replaced, while 0x116 only adds items and
  // sets attributes.
  const Case cases[] = {
      {"installed defaults", kProgramFolder, kProgramFiles, false, L""},
      {"authenticated users modify", L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)", kProgramFiles,
       true, L"NT AUTHORITY\\Authenticated Users"},
      {"authenticated users read and execute", L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)", kProgramFiles, false,
       L""},
      {"deny then allow", safe + L"(D;;0x1301bf;;;" + kNamelessUser + L")(A;;0x1301bf;;;" + kNamelessUser + L")",
       kProgramFiles, false, L""},
      {"allow then deny", safe + L"(A;;0x1301bf;;;" + kNamelessUser + L")(D;;0x1301bf;;;" + kNamelessUser + L")",
       kProgramFiles, true, kNamelessUser},
      {"a deny covers only its own rights", safe + L"(D;;0x2;;;BU)(A;;0x1301bf;;;BU)", kProgramFiles, true,
       L"BUILTIN\\Users"},
      {"generic write", safe + L"(A;;GW;;;BU)", kProgramFiles, true, L"BUILTIN\\Users"},
      {"generic all", safe + L"(A;;GA;;;WD)", kProgramFiles, true, L"Everyone"},
      {"extended attributes only", safe + L"(A;;0x10;;;BU)", kProgramFiles, false, L""},
      {"inherit-only entries", safe + L"(A;OICIIO;FA;;;BU)", kProgramFiles, false, L""},
      {"object entry", kWithObjectEntry, kProgramFiles, false, L""},
      {"audit entries", safe + L"S:(AU;SAFA;FA;;;WD)", kProgramFiles, false, L""},
      {"a user as owner", L"O:" + user + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", kProgramFiles, true, own_account()},
      {"a nameless owner", L"O:" + std::wstring(kNamelessUser) + L"D:(A;;FA;;;BA)", kProgramFiles, true,
       kNamelessUser},
      {"null access list", kNullList, kProgramFiles, true, L"Everyone"},
      {"no access list", L"O:BA", kProgramFiles, true, L"Everyone"},
      {"empty access list", L"O:BAD:", kProgramFiles, false, L""},
      {"unreadable", L"", kProgramFiles, true, L"?"},
      {"parent grants users delete-child", safe, L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;BU)", true, L"BUILTIN\\Users"},
      {"parent grants users delete", safe, L"O:BAD:(A;;FA;;;BA)(A;;SD;;;BU)", true, L"BUILTIN\\Users"},
      {"parent grants users adding", safe, L"O:BAD:(A;;FA;;;BA)(A;;0x116;;;BU)", false, L""},
      {"parent owned by a user", safe, L"O:" + std::wstring(kNamelessUser) + L"D:(A;;FA;;;BA)", true, kNamelessUser},
      {"parent unreadable", safe, L"", true, L"?"},
  };
  for (const Case& c : cases) {
    SddlSource sddl;
    // An empty text leaves the path without a descriptor, which is how the unreadable rows arise;
    // those must count as writable, with "?" as the name.
    if (!c.folder.empty()) sddl.sddl[folder] = c.folder;
    if (!c.parent.empty()) sddl.sddl[L"C:\\Program Files"] = c.parent;
    sddl.sddl[L"C:\\"] = kDriveRoot;
    // A preset value shows that the name is written only along with a true verdict.
    std::wstring who = L"untouched";
    EXPECT_EQ(writable_by_others(folder, &who, sddl.source()), c.writable) << c.what;
    EXPECT_EQ(who, c.writable ? c.who : L"untouched") << c.what;
  }
}

// The root grants Authenticated Users LC, which is 0x4, the right to add folders. That is harmless
// to an existing child, so the first call passes, but it counts when the root itself is the path
// in question.
TEST(WritableByOthers, TheDriveRootCountsAsParentOnly) {
  SddlSource sddl;
  sddl.sddl[L"C:\\Program Files"] = kProgramFiles;
  sddl.sddl[L"C:\\"] = kDriveRoot;
  EXPECT_FALSE(writable_by_others(L"C:\\Program Files", nullptr, sddl.source()));
  EXPECT_EQ(sddl.asked, (std::vector<std::wstring>{L"C:\\Program Files", L"C:\\"}));
  // Users may add folders to the root itself, so a program kept right there
  // is not safe.
  std::wstring who;
  EXPECT_TRUE(writable_by_others(L"C:\\", &who, sddl.source()));
  EXPECT_EQ(who, L"NT AUTHORITY\\Authenticated Users");
}

TEST(WritableByOthers, WalksUpToTheRoot) {
  struct Case {
    const wchar_t* path;
    std::vector<std::wstring> asked;
  };
  const Case cases[] = {
      {L"C:\\a\\b\\c.exe", {L"C:\\a\\b\\c.exe", L"C:\\a\\b", L"C:\\a", L"C:\\"}},
      {L"C:\\a\\\\b\\", {L"C:\\a\\\\b\\", L"C:\\a", L"C:\\"}},
      {L"\\\\srv\\share\\dir\\x", {L"\\\\srv\\share\\dir\\x", L"\\\\srv\\share\\dir", L"\\\\srv\\share\\"}},
      {L"\\\\?\\C:\\dir\\x", {L"\\\\?\\C:\\dir\\x", L"\\\\?\\C:\\dir", L"\\\\?\\C:\\"}},
      {L"\\\\?\\UNC\\srv\\share\\x", {L"\\\\?\\UNC\\srv\\share\\x", L"\\\\?\\UNC\\srv\\share\\"}},
      {L"relative", {L"relative"}},
  };
  for (const Case& c : cases) {
    SddlSource sddl;
    // Only the expected spellings get a descriptor. A path asked for in another form would be
    // unreadable and turn the verdict to true.
    for (const std::wstring& path : c.asked) sddl.sddl[path] = L"O:SYD:(A;;FA;;;SY)";
    EXPECT_FALSE(writable_by_others(c.path, nullptr, sddl.source())) << wide_to_utf8(c.path);
    EXPECT_EQ(sddl.asked, c.asked) << wide_to_utf8(c.path);
  }
}

TEST(WritableByOthers, RealFoldersUnderWineNameTheUser) {
  // Wine gives every file the same descriptor, owned by the user.
  kvtest::TempDir dir;
  std::wstring who;
  EXPECT_TRUE(writable_by_others(dir.path(), &who));
  EXPECT_EQ(who, own_account());
  // Cleared so that the next comparison cannot pass on the name left by the previous call.
  who.clear();
  EXPECT_TRUE(location_writable_by_others(&who));
  EXPECT_EQ(who, own_account());
  // A path that does not exist has no readable descriptor and counts as writable.
  EXPECT_TRUE(writable_by_others(dir / L"missing", &who));
}

TEST(Privilege, AccountNames) {
  struct Case {
    const wchar_t* sid;
    const wchar_t* name;
  };
  for (const Case& c : {Case{L"S-1-5-18", L"NT AUTHORITY\\SYSTEM"}, Case{L"S-1-5-32-544", L"BUILTIN\\Administrators"},
                        Case{L"S-1-1-0", L"Everyone"}, Case{kNamelessUser, kNamelessUser}}) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(c.sid, &sid));
    EXPECT_EQ(account_name(sid), c.name);
    LocalFree(sid);
  }
  // The same placeholder as for an unreadable descriptor.
  EXPECT_EQ(account_name(nullptr), L"?");
}

TEST(Privilege, IntegrityLevels) {
  // 0x3000 is the high integrity level, the one an elevated process has.
  EXPECT_EQ(integrity_level(GetCurrentProcess()), 0x3000u);  // Wine runs everything elevated
  EXPECT_TRUE(is_elevated());
  // A real handle with the least query right must do, not just the pseudo handle used above.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(integrity_level(process), 0x3000u);
  CloseHandle(process);
  // Zero is the answer when no level can be read, here from a closed handle and then from null.
  EXPECT_EQ(integrity_level(process), 0u);
  EXPECT_EQ(integrity_level(nullptr), 0u);
}

TEST(Privilege, RelaunchStartsTheProgramAgainWithItsArguments) {
  kvtest::TempDir dir;
  const std::wstring report = dir / L"report.txt";
  const std::wstring child = kvtest::exe_dir() + L"\\relaunch_child.exe";
  ASSERT_EQ(kvtest::run_process(L"\"" + child + L"\" relaunch \"" + report + L"\" \"two words\" tail\\"), 0u);
  // The relaunched copy runs on its own: wait for its report.
  const DWORD start = GetTickCount();
  while (!kvtest::file_exists(report) && GetTickCount() - start < 60000) Sleep(50);
  EXPECT_EQ(kvtest::read_file(report), wide_to_utf8(report) + "\ntwo words\ntail\\\n");
}

TEST(Privilege, DeclinedRelaunchIsLogged) {
  kvtest::LogCapture log;
  RelaunchSystem declined;
  std::wstring verb, parameters, file;
  // The callback returns an error code, not a BOOL. It copies the strings because the structure's
  // pointers need not stay valid after the call.
  declined.shell_execute = [&](SHELLEXECUTEINFOW* info) -> DWORD {
    verb = info->lpVerb;
    parameters = info->lpParameters;
    file = info->lpFile;
    return ERROR_CANCELLED;
  };
  EXPECT_FALSE(relaunch_elevated(L"--page 2", declined));
  EXPECT_EQ(verb, L"runas");
  EXPECT_EQ(parameters, L"--page 2");
  EXPECT_EQ(file, module_path());
  // 1223 is ERROR_CANCELLED, the code Windows gives when the elevation prompt is declined.
  EXPECT_EQ(log.count("relaunch elevated failed 1223"), 1u);
}

TEST(Privilege, SessionUser) {
  EXPECT_TRUE(runs_as_session_user());  // the real session is this account's

  struct Case {
    const char* what;
    bool has_session;
    std::wstring session_user, session_domain;
    bool has_account;
    std::wstring domain, name;
    bool same;
  };
  // Only a known mismatch gives false. Whatever cannot be determined, such as no session, no
  // signed-in user or an unreadable token, counts as the same user. Case is ignored, and domains
  // are compared only if the session reports one.
  const Case cases[] = {
      {"another account", true, L"alice", L"PC", true, L"PC", L"bob", false},
      {"same account", true, L"alice", L"PC", true, L"PC", L"alice", true},
      {"letter case", true, L"Alice", L"pc", true, L"PC", L"ALICE", true},
      {"same name, other domain", true, L"alice", L"PC", true, L"CORP", L"alice", false},
      {"session without a domain", true, L"alice", L"", true, L"CORP", L"alice", true},
      {"nobody signed in", true, L"", L"", true, L"PC", L"bob", true},
      {"no session", false, L"alice", L"PC", true, L"PC", L"bob", true},
      {"unreadable token", true, L"alice", L"PC", false, L"", L"", true},
  };
  for (const Case& c : cases) {
    SessionUserSystem system;
    system.process_session = [&](DWORD* session) {
      *session = 7;
      return c.has_session;
    };
    system.session_string = [&](DWORD session, WTS_INFO_CLASS info) {
      // Session 7 is made up by the callback above, so this proves that the number found for the
      // process is the one queried.
      EXPECT_EQ(session, 7u);
      return info == WTSUserName ? c.session_user : info == WTSDomainName ? c.session_domain : std::wstring(L"?");
    };
    system.process_account = [&](std::wstring* domain, std::wstring* name) {
      *domain = c.domain;
      *name = c.name;
      return c.has_account;
    };
    EXPECT_EQ(runs_as_session_user(system), c.same) << c.what;
  }
}

}  // namespace
}  // namespace kelvaron

// Removal of a self-installed copy in a test root: what goes, what stays, and
// the clean-up step handed to the command interpreter (recorded by a stand-in,
// as Wine's cmd.exe cannot run the loop) or the restart fallback.
#include "app/shell/SelfInstall.h"

#include "app/install/InstallTesting.h"
#include "core/base/Text.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

// Installs a 4096-byte dummy program into a test root, removes it again and checks the outcome
// through files, registry keys, shortcut targets and log text. Removal has two halves:
// remove_installation_entries() takes the shortcuts and the registry entry but leaves the program
// file, which start_cleanup() then passes to the command interpreter, or to Windows' pending
// renames when the folder cannot be quoted. SetUp() only makes the plan, so a test has to call
// install() before there is anything to remove. The pending renames belong to the whole machine,
// so the test that adds an entry filters it out again.
constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

std::wstring system_folder() {
  wchar_t folder[MAX_PATH] = {};
  GetSystemDirectoryW(folder, MAX_PATH);
  return folder;
}

// The entries of PendingFileRenameOperations (pairs of source and target).
std::vector<std::wstring> pending_renames() {
  // Room for 65536 characters. A longer value makes the read fail, and the caller then gets an
  // empty list, just as for a missing value.
  std::vector<wchar_t> buffer(1 << 16);
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  std::vector<std::wstring> entries;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPendingRenames, RRF_RT_REG_MULTI_SZ, nullptr, buffer.data(),
                   &bytes) != ERROR_SUCCESS) {
    return entries;
  }
  // A multi-string: empty targets (deletions) are empty entries, so walk by count.
  const size_t chars = bytes / sizeof(wchar_t);
  // For one deletion the data is "a", null, null, null: the walk yields "a", the empty target and
  // one more empty entry from the closing null. Callers therefore step in pairs and stop at i + 1
  // < size, which drops that odd last entry.
  for (size_t at = 0; at < chars;) {
    std::wstring entry(buffer.data() + at);
    at += entry.size() + 1;
    entries.push_back(entry);
  }
  return entries;
}

// Takes the entries naming `path` out of PendingFileRenameOperations again.
void forget_pending(const std::wstring& path) {
  const std::vector<std::wstring> entries = pending_renames();
  std::wstring kept;
  // Source and target are skipped together; dropping only one of them would shift each later pair.
  for (size_t i = 0; i + 1 < entries.size(); i += 2) {
    if (entries[i].find(path) != std::wstring::npos) continue;
    kept += entries[i] + L'\0' + entries[i + 1] + L'\0';
  }
  // The extra null closes the multi-string, and it is all that is written when no pair is kept.
  kept += L'\0';
  // size() counts the embedded nulls, so the whole list is written and not just its first entry.
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPendingRenames, REG_MULTI_SZ, kept.data(),
                  static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
}

class SelfRemove : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::make_file_of_size(source_ / L"kelvaron.exe", 4096));
    plan_ = make_install_plan(true);
  }
  int install(bool desktop) { return install_program(plan_, source_ / L"kelvaron.exe", desktop); }
  std::wstring desktop_link() const { return plan_.desktop_dir + L"\\澄隼 Kelvaron.lnk"; }

  // Declared first, so the COM apartment is entered before the other members are built and left
  // after they are gone; shell links are COM objects.
  kvtest::ComApartment com_;
  kvtest::InstallRoot root_;
  kvtest::TempDir source_;
  InstallPlan plan_;
};

TEST_F(SelfRemove, TakesItsLinksAndEntryAndLeavesWhatTheUserPutBeside) {
  ASSERT_EQ(install(true), kInstallDone);
  EXPECT_EQ(shortcut_target(desktop_link()), plan_.program_file());
  kvtest::LogCapture log;
  EXPECT_EQ(remove_installation_entries(plan_), kRemoveDone);
  EXPECT_FALSE(kvtest::file_exists(desktop_link()));
  EXPECT_FALSE(kvtest::file_exists(plan_.start_menu_dir + L"\\澄隼 Kelvaron.lnk"));
  // The menu folder itself must be gone too, which is possible here because nothing else was put
  // in it.
  EXPECT_EQ(GetFileAttributesW(plan_.start_menu_dir.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(kvtest::key_exists(HKEY_CURRENT_USER, L"Software\\Kelvaron-test"));
  EXPECT_NE(log.text().find("uninstall: shortcuts and the entry under Apps removed (" +
                            wide_to_utf8(plan_.install_dir) + ")"),
            std::string::npos)
      << log.text();
  // The program file itself is the clean-up step's.
  EXPECT_TRUE(kvtest::file_exists(plan_.program_file()));

  // Again, with a desktop shortcut of the same name to another program and a
  // file of the user's in the menu folder: both stay.
  ASSERT_EQ(install(false), kInstallDone);
  // Same name as the program's own link but another target, so the name alone must not decide what
  // is deleted.
  ASSERT_TRUE(create_shortcut(desktop_link(), L"C:\\windows\\notepad.exe", L"", L"mine"));
  // This file keeps the menu folder from becoming empty, while the program's links inside it still
  // have to go.
  ASSERT_TRUE(kvtest::write_file(plan_.start_menu_dir + L"\\notes.txt", "mine"));
  EXPECT_EQ(remove_installation_entries(plan_), kRemoveDone);
  EXPECT_EQ(shortcut_target(desktop_link()), L"C:\\windows\\notepad.exe");
  EXPECT_EQ(kvtest::read_file(plan_.start_menu_dir + L"\\notes.txt"), "mine");
  EXPECT_FALSE(kvtest::file_exists(plan_.start_menu_dir + L"\\卸载 澄隼 Kelvaron.lnk"));
  EXPECT_FALSE(kvtest::key_exists(HKEY_CURRENT_USER, root_.user_key()));

  // A desktop file of that name that is no shortcut at all stays too.
  ASSERT_EQ(install(false), kInstallDone);
  // The notepad shortcut of the round before still lies at this path; its content is replaced by
  // plain text.
  ASSERT_TRUE(kvtest::write_file(desktop_link(), "not a shortcut"));
  // An unreadable link gives an empty target, which cannot equal the program's path.
  EXPECT_EQ(shortcut_target(desktop_link()), L"");
  EXPECT_EQ(remove_installation_entries(plan_), kRemoveDone);
  EXPECT_EQ(kvtest::read_file(desktop_link()), "not a shortcut");

  // Nothing is installed any more.
  EXPECT_EQ(remove_installation_entries(plan_), kRemoveNotSelfInstalled);
}

TEST_F(SelfRemove, AnInstallersCopyOrAnEntryForAnotherFolderIsNotTouched) {
  ASSERT_EQ(install(false), kInstallDone);
  // The same installation without this file is removed in the test above, so its presence alone
  // turns the answer into a refusal.
  ASSERT_TRUE(kvtest::write_file(plan_.install_dir + L"\\unins000.exe", "uninstaller"));
  EXPECT_EQ(remove_installation_entries(plan_), kRemoveNotSelfInstalled);
  EXPECT_TRUE(kvtest::file_exists(plan_.start_menu_dir + L"\\澄隼 Kelvaron.lnk"));
  EXPECT_TRUE(kvtest::key_exists(HKEY_CURRENT_USER, root_.user_key()));

  InstallPlan elsewhere = plan_;
  // This folder holds no unins000.exe, so the refusal below does not come from that file; the
  // entry belongs to plan_'s folder and must survive.
  elsewhere.install_dir = root_ / L"other";
  EXPECT_EQ(remove_installation_entries(elsewhere), kRemoveNotSelfInstalled);
  EXPECT_TRUE(kvtest::key_exists(HKEY_CURRENT_USER, root_.user_key()));
}

TEST(CleanupCommand, IsTheLoopTextOrNothingForAFolderItCannotQuote) {
  // Up to 40 tries: delete the program, and once it is gone delete the known files, remove idd
  // before its parent and exit. Otherwise ping sends two requests, which waits about a second
  // before the next try. Plain rd removes only empty folders, so a user's file keeps the folder.
  // /s strips just the outer quotes, and /v:off keeps "!" literal.
  const std::wstring expected =
      L"/d /e:on /v:off /s /c \"for /l %i in (1,1,40) do @(del /f /q \"C:\\P\\Kelvaron\\Kelvaron.exe\" >nul 2>&1 & "
      L"if not exist \"C:\\P\\Kelvaron\\Kelvaron.exe\" (del /f /q \"C:\\P\\Kelvaron\\Kelvaron.exe.new\" >nul 2>&1 & "
      L"del /f /q \"C:\\P\\Kelvaron\\idd\\MttVDD.inf\" >nul 2>&1 & del /f /q \"C:\\P\\Kelvaron\\idd\\mttvdd.cat\" "
      L">nul 2>&1 & del /f /q \"C:\\P\\Kelvaron\\idd\\MttVDD.dll\" >nul 2>&1 & del /f /q "
      L"\"C:\\P\\Kelvaron\\idd\\LICENSE\" >nul 2>&1 & rd \"C:\\P\\Kelvaron\\idd\" >nul 2>&1 & rd \"C:\\P\\Kelvaron\" "
      L">nul 2>&1 & exit) else (\"C:\\windows\\system32\\PING.EXE\" -n 2 127.0.0.1 >nul))\"";
  EXPECT_EQ(cleanup_command(L"C:\\P\\Kelvaron", L"C:\\windows\\system32"), expected);

  // The interpreter expands % even inside quotes, a quote would end the path early, and a line
  // break would cut the command. An empty folder would leave paths starting at the drive's root.
  const wchar_t* unsafe[] = {L"C:\\50%\\Kelvaron", L"C:\\a\"b", L"C:\\a\rb", L"C:\\a\nb", L""};
  for (const wchar_t* folder : unsafe) {
    EXPECT_EQ(cleanup_command(folder, L"C:\\windows\\system32"), L"") << wide_to_utf8(folder);
    EXPECT_EQ(cleanup_command(L"C:\\P\\Kelvaron", folder), L"") << wide_to_utf8(folder);
  }
}

TEST_F(SelfRemove, TheCleanUpStepGetsTheLoopAndAnUnsafeFolderWaitsForARestart) {
  const std::wstring record = root_ / L"cmd-line.txt";
  const std::wstring stand_in = kvtest::exe_dir() + L"\\record_args.exe";
  {
    // The child receives its copy of the environment when it is created, so both overrides may end
    // with this block while it still runs.
    kvtest::EnvOverride cmd(L"KELVARON_TEST_CMD", stand_in);
    kvtest::EnvOverride args(L"KELVARON_TEST_RECORD_ARGS", record);
    ASSERT_TRUE(start_cleanup(plan_));
  }
  // start_cleanup() does not wait for the child, so the record is polled for up to 30 seconds.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (!kvtest::file_exists(record) && GetTickCount64() < deadline) Sleep(20);
  EXPECT_EQ(kvtest::read_file(record),
            wide_to_utf8(L"\"" + stand_in + L"\" " + cleanup_command(plan_.install_dir, system_folder())));

  kvtest::LogCapture log;
  {
    kvtest::EnvOverride cmd(L"KELVARON_TEST_CMD", root_ / L"missing.exe");
    EXPECT_FALSE(start_cleanup(plan_));
    // 2 is ERROR_FILE_NOT_FOUND. A failed launch is reported as false; the restart route is for
    // folders that yield no command.
    EXPECT_NE(log.text().find("uninstall: could not start the clean-up step (2)"), std::string::npos) << log.text();
  }

  InstallPlan unsafe = plan_;
  // The % makes cleanup_command() return nothing, which leads start_cleanup() to the pending
  // renames.
  unsafe.install_dir = root_ / L"50%";
  ASSERT_TRUE(CreateDirectoryW(unsafe.install_dir.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(unsafe.program_file(), "program"));
  ASSERT_TRUE(start_cleanup(unsafe));
  const std::vector<std::wstring> pending = pending_renames();
  // Taken out before the checks, so that a failing one cannot leave the deletion waiting for the
  // next restart.
  forget_pending(unsafe.program_file());
  bool listed = false;
  for (size_t i = 0; i + 1 < pending.size(); i += 2) {
    // An empty target means deletion. The path is searched for and not compared, as Windows stores
    // the source with a prefix before it.
    listed = listed || (pending[i].find(unsafe.program_file()) != std::wstring::npos && pending[i + 1].empty());
  }
  EXPECT_TRUE(listed);
  EXPECT_NE(log.text().find("uninstall: the program file will be removed at the next restart"), std::string::npos);
  EXPECT_TRUE(kvtest::file_exists(unsafe.program_file()));
}

}  // namespace
}  // namespace kelvaron

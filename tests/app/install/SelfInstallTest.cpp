// Self-installation into a test root on the prefix's C: drive: the program
// file, the driver files, the entry under Apps and the shell links, read back
// as the system reads them.
#include "app/shell/SelfInstall.h"

#include <algorithm>

#include "app/install/InstallTesting.h"
#include "core/base/Text.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

// Works out to 2621443 bytes: 2.5 MiB plus 3, so the last block of the copy is a short one. The
// same constant is the expected size of the installed file and the source of EstimatedSize.
constexpr int64_t kSourceBytes = (5LL << 20) / 2 + 3;  // spans three copy blocks

// Gives the local date as eight digits, for example 20250309, the form in which InstallDate is
// expected. The zero padding in the format keeps the length fixed.
std::wstring today() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t text[16];
  swprintf(text, 16, L"%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  return text;
}

// Trailing separators of either kind are dropped before the root is used, and the last component
// that remains names the registry key. Per-user and all-users plans under a test root differ by
// the "user" or "machine" folder and by the key's suffix.
TEST(InstallPlanTest, ATestRootGivesOnePlanWhateverItsTrailingSeparators) {
  kvtest::EnvOverride root(L"KELVARON_INSTALL_ROOT", L"C:\\t\\R");
  const InstallPlan plain = make_install_plan(true);
  EXPECT_TRUE(plain.valid());
  EXPECT_TRUE(plain.test_location);
  EXPECT_FALSE(plain.machine_key);
  EXPECT_EQ(plain.install_dir, L"C:\\t\\R\\user\\Programs\\Kelvaron");
  EXPECT_EQ(plain.start_menu_dir, L"C:\\t\\R\\user\\Menu\\澄隼 Kelvaron");
  EXPECT_EQ(plain.desktop_dir, L"C:\\t\\R\\user\\Desktop");
  EXPECT_EQ(plain.uninstall_key, L"Software\\Kelvaron-test\\Uninstall\\R-user");

  struct Case {
    const wchar_t* root;
    bool per_user;
    const wchar_t* install_dir;  // empty: the plan is invalid
    const wchar_t* key;
  };
  // Separators inside the root stay as written: "C:/t/R//" becomes "C:/t/R" and the rest is joined
  // with backslashes. "C:\" shrinks to "C:", which then also serves as the last component and
  // gives the key "C:-user". "/" shrinks to nothing, so there is no folder and no key, yet the
  // plan must still count as a test location rather than turn into a real one.
  const Case cases[] = {
      {L"C:\\t\\R\\", true, L"C:\\t\\R\\user\\Programs\\Kelvaron", L"Software\\Kelvaron-test\\Uninstall\\R-user"},
      {L"C:\\t\\R\\\\\\", true, L"C:\\t\\R\\user\\Programs\\Kelvaron", L"Software\\Kelvaron-test\\Uninstall\\R-user"},
      {L"C:/t/R//", false, L"C:/t/R\\machine\\Programs\\Kelvaron", L"Software\\Kelvaron-test\\Uninstall\\R-machine"},
      {L"C:\\", true, L"C:\\user\\Programs\\Kelvaron", L"Software\\Kelvaron-test\\Uninstall\\C:-user"},
      {L"/", true, L"", L""},
  };
  for (const Case& c : cases) {
    // Made anew in each pass, because make_install_plan reads the variable when it is called.
    kvtest::EnvOverride other(L"KELVARON_INSTALL_ROOT", c.root);
    const InstallPlan plan = make_install_plan(c.per_user);
    EXPECT_TRUE(plan.test_location) << wide_to_utf8(c.root);
    EXPECT_EQ(plan.install_dir, c.install_dir) << wide_to_utf8(c.root);
    EXPECT_EQ(plan.uninstall_key, c.key) << wide_to_utf8(c.root);
    EXPECT_EQ(plan.valid(), *c.install_dir != 0) << wide_to_utf8(c.root);
  }
}

TEST(InstallPlanTest, RealPlansFollowTheKnownFolders) {
  // With no value for the variable the plan describes the real machine. This test therefore only
  // inspects plans and never installs one.
  kvtest::EnvOverride root(L"KELVARON_INSTALL_ROOT", std::nullopt);
  const InstallPlan machine = make_install_plan(false);
  EXPECT_TRUE(machine.valid());
  EXPECT_TRUE(machine.machine_key);
  EXPECT_FALSE(machine.test_location);
  // Compared without regard to case, since the folder's spelling comes from the system.
  EXPECT_EQ(_wcsicmp(machine.install_dir.c_str(), L"C:\\Program Files\\Kelvaron"), 0) << wide_to_utf8(machine.install_dir);
  // The "_is1" ending is the one Inno Setup gives its uninstall keys, so a machine-wide
  // self-install uses an entry of the installer's form.
  EXPECT_EQ(machine.uninstall_key,
            L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1B048AC5-17FD-4CE7-AA39-731107732770}_is1");
  // Only the product folder is checked, as the Start menu path in front of it belongs to the
  // system.
  EXPECT_NE(machine.start_menu_dir.find(L"\\澄隼 Kelvaron"), std::wstring::npos);
  if (kvtest::running_under_wine()) {
    // Wine has no per-user program folder (FOLDERID_UserProgramFiles fails).
    EXPECT_FALSE(make_install_plan(true).valid());
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty root, its own
// source file and a per-user plan inside that root. Nothing installed by one test is visible to
// the next.
class SelfInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::make_file_of_size(source(), kSourceBytes));
    // Must run after root_ has set the install root variable; a plan made earlier would not point
    // into the test root.
    plan_ = make_install_plan(true);
    ASSERT_TRUE(plan_.valid());
  }
  std::wstring source() const { return source_ / L"kelvaron.exe"; }
  // Reads from the key name that InstallRoot derives by itself, not from plan_.uninstall_key, so
  // an entry written under a wrong name shows up as missing. nullopt lets a test assert that a
  // value is absent.
  std::optional<kvtest::RegValue> value(const wchar_t* name) const {
    return kvtest::read_value(HKEY_CURRENT_USER, root_.user_key(), name);
  }

  // Declared first so that COM is ready before the other members exist and is released after they
  // are gone; load_shortcut creates its shell link objects in this apartment.
  kvtest::ComApartment com_;
  kvtest::InstallRoot root_;
  kvtest::TempDir source_;
  InstallPlan plan_;
};

// Follows one per-user copy through its whole life: a first install into an empty root, the entry
// and links it leaves, detection of that copy, then two installs that must be refused without
// changing it.
TEST_F(SelfInstall, PerUserCopyGetsItsEntryAndLinksAndRefusesItselfAndAHeldFile) {
  kvtest::LogCapture log;
  ASSERT_EQ(install_program(plan_, source(), true), kInstallDone);
  const std::wstring program = plan_.program_file();
  EXPECT_EQ(program, root_ / L"user\\Programs\\Kelvaron\\Kelvaron.exe");
  EXPECT_EQ(kvtest::read_file(program), kvtest::read_file(source()));
  EXPECT_NE(log.text().find("install: version 1.0.0 is now in " + wide_to_utf8(plan_.install_dir) + "\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("WRN"), std::string::npos) << log.text();  // no driver files, no warnings

  struct Text {
    const wchar_t* name;
    std::wstring content;
  };
  // The program path is quoted in both uninstall commands so that a folder with spaces still
  // parses as one argument. InstallLocation carries a trailing backslash that plan_.install_dir
  // lacks.
  const Text texts[] = {
      {L"DisplayVersion", L"1.0.0"},
      {L"DisplayName", L"澄隼 Kelvaron"},
      {L"DisplayIcon", program},
      {L"Publisher", L"Kelvaron"},
      {L"URLInfoAbout", L"https://kelvaron.example/"},
      {L"InstallLocation", plan_.install_dir + L"\\"},
      {L"UninstallString", L"\"" + program + L"\" --uninstall"},
      {L"QuietUninstallString", L"\"" + program + L"\" --uninstall --quiet"},
      {L"InstallDate", today()},
  };
  for (const Text& t : texts) {
    const auto v = value(t.name);
    // Stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(v) << wide_to_utf8(t.name);
    EXPECT_EQ(v->type, static_cast<DWORD>(REG_SZ)) << wide_to_utf8(t.name);
    EXPECT_EQ(v->text, t.content) << wide_to_utf8(t.name);
  }
  // EstimatedSize is in kilobytes, rounded down: 2621443 >> 10 is 2560, and the 3 odd bytes
  // vanish.
  const std::pair<const wchar_t*, DWORD> numbers[] = {{L"NoModify", 1},
                                                      {L"NoRepair", 1},
                                                      {L"EstimatedSize", static_cast<DWORD>(kSourceBytes >> 10)},
                                                      {L"KelvaronSelfInstall", 1}};
  for (const auto& [name, number] : numbers) {
    const auto v = value(name);
    ASSERT_TRUE(v) << wide_to_utf8(name);
    EXPECT_EQ(v->type, static_cast<DWORD>(REG_DWORD)) << wide_to_utf8(name);
    EXPECT_EQ(v->number, number) << wide_to_utf8(name);
  }

  const auto product = kvtest::load_shortcut(plan_.start_menu_dir + L"\\澄隼 Kelvaron.lnk");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->target, program);
  EXPECT_EQ(product->arguments, L"");
  EXPECT_EQ(product->icon, program);
  EXPECT_EQ(product->icon_index, 0);
  EXPECT_EQ(product->folder, plan_.install_dir);
  EXPECT_EQ(product->description, L"澄隼 Kelvaron");
  const auto uninstall = kvtest::load_shortcut(plan_.start_menu_dir + L"\\卸载 澄隼 Kelvaron.lnk");
  ASSERT_TRUE(uninstall);
  EXPECT_EQ(uninstall->target, program);
  EXPECT_EQ(uninstall->arguments, L"--uninstall");
  EXPECT_EQ(uninstall->description, L"卸载 澄隼 Kelvaron");
  const auto desktop = kvtest::load_shortcut(plan_.desktop_dir + L"\\澄隼 Kelvaron.lnk");
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->target, program);
  EXPECT_EQ(desktop->arguments, L"");

  const InstalledCopy copy = find_installed_copy(plan_);
  EXPECT_TRUE(copy.found);
  // The trailing backslash stored in InstallLocation is gone again, so the result can be compared
  // with the plan directly.
  EXPECT_EQ(copy.dir, plan_.install_dir);
  EXPECT_EQ(copy.version, "1.0.0");
  EXPECT_FALSE(copy.by_installer);

  // The installed copy cannot install itself.
  EXPECT_EQ(install_program(plan_, program, false), kInstallNotReadable);
  // Matched only up to the opening bracket; the detail that follows it is left unchecked.
  EXPECT_NE(log.text().find("install: not installed: the program file cannot be read, or it already is the "
                            "installed copy ("),
            std::string::npos);

  // A held installed program file stays as it is, and no ".new" is left.
  ASSERT_TRUE(kvtest::write_file(source(), "newer"));
  {
    // Lives in its own block so that the file is released before its size is read.
    kvtest::HeldFile held(program);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(install_program(plan_, source(), false), kInstallInUse);
  }
  EXPECT_FALSE(kvtest::file_exists(program + L".new"));
  EXPECT_EQ(kvtest::file_size(program), kSourceBytes);
  EXPECT_NE(log.text().find("install: the program file in " + wide_to_utf8(plan_.install_dir) +
                            " could not be replaced (5)"),
            std::string::npos)
      << log.text();
}

// Builds by hand what an Inno Setup installation leaves behind, then installs over it. The
// program, the driver files and DisplayVersion must be updated, while the installer's other values
// stay and no links or self-install values are added.
TEST_F(SelfInstall, AnInstallersCopyGetsTheFileTheDriverFilesAndTheVersionOnly) {
  // CreateDirectoryW makes one level at a time, so the parents come first.
  ASSERT_TRUE(CreateDirectoryW((root_ / L"user").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((root_ / L"user\\Programs").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(plan_.install_dir.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(plan_.program_file(), "old"));
  ASSERT_TRUE(kvtest::write_file(plan_.install_dir + L"\\unins000.exe", "uninstaller"));
  // The value that marks where the installer put the program. No InstallLocation is written here,
  // so the copy has to be found through this one.
  kvtest::put_text(HKEY_CURRENT_USER, root_.user_key(), L"Inno Setup: App Path", plan_.install_dir);
  // Both this and the next value differ from what a self-install writes: the version must change
  // to 1.0.0, the name must survive.
  kvtest::put_text(HKEY_CURRENT_USER, root_.user_key(), L"DisplayVersion", L"0.9");
  kvtest::put_text(HKEY_CURRENT_USER, root_.user_key(), L"DisplayName", L"the installer's name");

  ASSERT_TRUE(CreateDirectoryW((source_ / L"idd").c_str(), nullptr));
  const std::wstring package = kvtest::exe_dir() + L"\\vdd-fixture\\package\\";
  for (const wchar_t* name : {L"MttVDD.inf", L"mttvdd.cat", L"MttVDD.dll"}) {
    ASSERT_TRUE(kvtest::copy_file(package + name, source_ / (std::wstring(L"idd\\") + name)));
  }
  ASSERT_TRUE(kvtest::write_file(source_ / L"idd\\LICENSE", "licence"));

  kvtest::LogCapture log;
  ASSERT_EQ(install_program(plan_, source(), true), kInstallDone);
  EXPECT_EQ(kvtest::file_size(plan_.program_file()), kSourceBytes);
  // Each entry is a relative path applied to both folders, so the driver files must keep the same
  // layout in the installed copy as beside the source.
  for (const std::wstring& entry : driver_files()) {
    EXPECT_EQ(kvtest::read_file(plan_.install_dir + L"\\" + entry), kvtest::read_file(source_ / entry))
        << wide_to_utf8(entry);
  }
  EXPECT_EQ(value(L"DisplayVersion")->text, L"1.0.0");
  EXPECT_EQ(value(L"DisplayName")->text, L"the installer's name");
  EXPECT_FALSE(value(L"Publisher"));
  EXPECT_FALSE(value(L"KelvaronSelfInstall"));
  EXPECT_FALSE(kvtest::file_exists(plan_.start_menu_dir + L"\\澄隼 Kelvaron.lnk"));
  EXPECT_FALSE(kvtest::file_exists(plan_.desktop_dir + L"\\澄隼 Kelvaron.lnk"));
  EXPECT_NE(log.text().find(" (that copy was set up by the installer: its shortcuts and uninstaller were left "
                            "alone)\n"),
            std::string::npos)
      << log.text();
  const InstalledCopy copy = find_installed_copy(plan_);
  EXPECT_TRUE(copy.found);
  EXPECT_TRUE(copy.by_installer);
  EXPECT_EQ(copy.version, "1.0.0");
}

// The program file stays in place throughout, so each result depends only on what the registry
// entry says.
TEST_F(SelfInstall, TheEntryCountsOnlyAsTextWithinItsLimitNamingAFolderWithTheProgram) {
  ASSERT_EQ(install_program(plan_, source(), false), kInstallDone);
  // Removes the location the self-install wrote, leaving "Inno Setup: App Path" as the only one
  // the cases below can supply.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, root_.user_key().c_str(), L"InstallLocation");
  EXPECT_FALSE(find_installed_copy(plan_).found);

  struct Case {
    const char* what;
    std::wstring text;
    DWORD type;
    bool found;
  };
  // The overlong text is the right folder followed by 1101 backslashes. Trimming would make it
  // valid, as the first case shows, so only the length limit can reject it. The last folder exists
  // but holds no Kelvaron.exe.
  const Case cases[] = {
      {"trailing separators", plan_.install_dir + L"\\/\\", REG_SZ, true},
      {"expandable", plan_.install_dir, REG_EXPAND_SZ, true},
      {"multi-string", plan_.install_dir, REG_MULTI_SZ, false},
      {"over 1023 characters", plan_.install_dir + L"\\" + std::wstring(1100, L'\\'), REG_SZ, false},
      {"a folder without the program", root_.path(), REG_SZ, false},
  };
  for (const Case& c : cases) {
    // Overwrites the same value in each pass, type included, so no case inherits from the one
    // before.
    kvtest::put_text(HKEY_CURRENT_USER, root_.user_key(), L"Inno Setup: App Path", c.text, c.type);
    const InstalledCopy copy = find_installed_copy(plan_);
    EXPECT_EQ(copy.found, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(copy.dir, plan_.install_dir) << c.what;
    }
  }
  // A number in place of the path must be rejected by its type, even though the value exists.
  const DWORD number = 1;
  RegSetKeyValueW(HKEY_CURRENT_USER, root_.user_key().c_str(), L"Inno Setup: App Path", REG_DWORD, &number,
                  sizeof(number));
  EXPECT_FALSE(find_installed_copy(plan_).found);
}

TEST_F(SelfInstall, ARootWrittenWithSlashesInstallsAsWell) {
  std::wstring slashed = root_.path() + L"//";
  std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
  kvtest::EnvOverride root(L"KELVARON_INSTALL_ROOT", slashed);
  // A plan of its own, since plan_ was made in SetUp from the backslash form. The last component
  // is the same in both, so the registry entry still lands under the key that root_ removes.
  const InstallPlan plan = make_install_plan(true);
  ASSERT_EQ(install_program(plan, source(), true), kInstallDone);
  // Looked up through the backslash root, which proves that the slashed plan reached the same
  // folder.
  EXPECT_EQ(kvtest::file_size(root_ / L"user\\Programs\\Kelvaron\\Kelvaron.exe"), kSourceBytes);
  EXPECT_TRUE(kvtest::file_exists(root_ / L"user\\Desktop\\澄隼 Kelvaron.lnk"));
  EXPECT_TRUE(find_installed_copy(plan).found);
}

// Uses the real machine plan, whose target is under Program Files, so the refusal has to come
// before any file is written. The empty log shows that the install stopped before reporting any
// step.
TEST_F(SelfInstall, AllUsersFromANormalProcessNeedsElevationBeforeAnyFile) {
  kvtest::EnvOverride real(L"KELVARON_INSTALL_ROOT", std::nullopt);
  kvtest::EnvOverride normal(L"KELVARON_TEST_NOT_ELEVATED", L"1");
  const InstallPlan machine = make_install_plan(false);
  ASSERT_TRUE(machine.valid());
  kvtest::LogCapture log;
  EXPECT_EQ(install_program(machine, source(), false), kInstallNeedsElevation);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace kelvaron

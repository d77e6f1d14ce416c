// "--setup" and its items: the list checked whole before anything runs, the
// account and rights checks (stood in for, as Wine has one elevated account),
// start with Windows against the fake schtasks, the password rules and the
// saved settings, and the password variable gone afterwards in every case.
#include "app/shell/SetupCli.h"

#include <sddl.h>

#include "app/install/InstallTesting.h"
#include "app/shell/Autostart.h"
#include "app/shell/SingleInstance.h"
#include "core/base/DataDir.h"
#include "core/base/Text.h"
#include "core/store/Settings.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"

namespace kelvaron {
namespace {

// Runs lists of setup items and checks the exit code, the log and what was changed. The SetupItems
// tests call run_setup_item() in this process through run(), which puts the password in the
// environment, passes the test profile and checks that the variable is gone afterwards. Their
// autostart work goes to a fake schtasks whose table is a file in a temporary folder, set up by
// hooks that TearDown() takes back. The SetupCommand tests start the built program instead and
// read its exit code and log from a data folder of their own.
SecurityDescriptor safe_descriptor(const std::wstring&) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Owner and group are SYSTEM, and only SYSTEM and the Administrators get full access. The path
  // asked about is ignored, so each one gets this same answer.
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &sd,
                                                       nullptr);
  return SecurityDescriptor(sd);
}

// With no buffer the call returns the size needed including the terminator, so a variable set to
// empty text still gives 1 and only a missing one gives 0.
bool password_variable_set() { return GetEnvironmentVariableW(L"KELVARON_SETUP_PASSWORD", nullptr, 0) != 0; }

class SetupItems : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Run value left by an earlier run would make autostart_untouched() fail without any item
    // having run.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName);
    AutostartTestHooks hooks;
    hooks.schtasks_path = kvtest::exe_dir() + L"\\fake_schtasks.exe";
    hooks.elevated = true;
    hooks.descriptors = safe_descriptor;
    set_autostart_hooks_for_tests(hooks);
  }
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName);
    set_autostart_hooks_for_tests({});
    // Keeps a password from reaching the next test when a run left it behind.
    SetEnvironmentVariableW(L"KELVARON_SETUP_PASSWORD", nullptr);
  }
  // Runs the list with a password in the variable; the variable must be gone after.
  int run(const std::wstring& list, const wchar_t* password = L"pass1234") {
    // A null password removes the variable, which is how the case without a password is made.
    SetEnvironmentVariableW(L"KELVARON_SETUP_PASSWORD", password);
    LaunchOptions options;
    options.profile = profile_name();
    const int code = run_setup_item(list, options);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
    // function that returns int.
    EXPECT_FALSE(password_variable_set()) << wide_to_utf8(list);
    return code;
  }
  // Neither the fake task table nor the Run value was written.
  bool autostart_untouched() const {
    HKEY key = nullptr;
    const bool run_value =
        RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS &&
        RegQueryValueExW(key, kRunValueName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    // The key can be open although the value is missing, so closing depends on the handle and not
    // on run_value.
    if (key) RegCloseKey(key);
    // A table that was never created has to read as empty text here.
    return kvtest::read_file(tasks_) == "" && !run_value;
  }

  kvtest::TempDir dir_;
  // The order of these members matters: the path needs dir_, and the override below needs the
  // path.
  std::wstring tasks_ = dir_ / L"tasks.txt";
  kvtest::EnvOverride table_{L"KELVARON_TEST_SCHTASKS_TABLE", tasks_};
  kvtest::ProfileScope profile_;
};

TEST_F(SetupItems, TheWholeListIsCheckedBeforeAnyItemRuns) {
  std::wstring many;
  // 10000 times 10 characters make a list of 100000 characters in which each name is known; it
  // still ends in a comma, hence in an empty item.
  for (int i = 0; i < 10000; ++i) many += L"autostart,";
  // A trailing comma leaves an empty item, names are case-sensitive, and the blank in "password,
  // vdd" counts as part of the second name.
  const std::wstring lists[] = {L"autostart,bogus", L"autostart,", L"", L",", L"Autostart", L"password, vdd", many};
  for (const std::wstring& list : lists) {
    EXPECT_EQ(run(list), kSetupUnknownItem) << wide_to_utf8(list.substr(0, 40));
    EXPECT_TRUE(autostart_untouched()) << wide_to_utf8(list.substr(0, 40));
  }
  EXPECT_FALSE(kvtest::file_exists(profile_ / L"settings.json"));

  kvtest::LogCapture log;
  // The known item stands first, so running items while still reading the list would show up as a
  // change.
  EXPECT_EQ(run(L"autostart,bogus"), kSetupUnknownItem);
  EXPECT_NE(log.text().find("setup: unknown item \"bogus\", nothing done"), std::string::npos) << log.text();
}

TEST_F(SetupItems, PerAccountItemsUnderAnotherAccountChangeNothing) {
  kvtest::EnvOverride other(L"KELVARON_TEST_OTHER_ACCOUNT", L"1");
  kvtest::LogCapture log;
  // vdd-off comes first and is no per-account item, yet it must not run either: the list is
  // refused as a whole.
  EXPECT_EQ(run(L"vdd-off,password,autostart"), kSetupOtherAccount);
  EXPECT_TRUE(autostart_untouched());
  EXPECT_FALSE(kvtest::file_exists(profile_ / L"settings.json"));
  EXPECT_NE(log.text().find("setup: nothing done: this command runs under a different Windows account than the one "
                            "signed in to this desktop, and these settings are kept per account"),
            std::string::npos);
  // No line about the display driver shows that the first item was not even begun.
  EXPECT_EQ(log.text().find("virtual display"), std::string::npos);
}

TEST(SetupCommand, MachineItemsWithoutAdministratorRightsFailWithEight) {
  // A copy of the program with the stand-in driver package beside it, so that
  // the driver item gets as far as the rights.
  kvtest::TempDir copy;
  kvtest::TempDir data;
  // The child inherits this, so its log lands in the temporary folder that logged_lines() reads
  // below.
  kvtest::EnvOverride data_env(L"LOCALAPPDATA", data.path());
  ASSERT_TRUE(kvtest::copy_file(kvtest::program(), copy / L"kelvaron.exe"));
  ASSERT_TRUE(CreateDirectoryW((copy / L"idd").c_str(), nullptr));
  const std::wstring package = kvtest::exe_dir() + L"\\vdd-fixture\\package\\";
  for (const wchar_t* name : {L"MttVDD.inf", L"mttvdd.cat", L"MttVDD.dll"}) {
    ASSERT_TRUE(kvtest::copy_file(package + name, copy / (std::wstring(L"idd\\") + name)));
  }
  // Makes the child act as if it had no administrator rights, although the test account has them.
  kvtest::EnvOverride normal(L"KELVARON_TEST_NOT_ELEVATED", L"1");
  EXPECT_EQ(kvtest::run_process(L"\"" + (copy / L"kelvaron.exe") + L"\" --setup vdd,printer", kvtest::kChildWaitMs),
            static_cast<DWORD>(kSetupNeedsAdmin));
  const std::string log = kvtest::logged_lines(data.path());
  EXPECT_NE(log.find("setup: virtual display driver not installed: administrator rights needed"), std::string::npos)
      << log;
  // The printer line proves that the failed driver item did not end the list. Only its beginning
  // is compared, so the reason given is left open.
  EXPECT_NE(log.find("setup: remote printer not installed: "), std::string::npos);
  EXPECT_NE(log.find("setup: done, exit code 8"), std::string::npos);
}

TEST_F(SetupItems, AutostartGoesOnAndOffOrOnlySaysSoInADryRun) {
  kvtest::LogCapture log;
  EXPECT_EQ(run(L"autostart"), kSetupDone);
  EXPECT_TRUE(autostart_task_exists());
  EXPECT_NE(log.text().find("setup: autostart turned on (scheduled task, no UAC prompt at sign-in)"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(run(L"autostart-off"), kSetupDone);
  EXPECT_FALSE(autostart_enabled());
  EXPECT_NE(log.text().find("setup: autostart turned off"), std::string::npos);

  // Set only after autostart was turned off, so that finding it still off below shows that the dry
  // run changed nothing.
  kvtest::EnvOverride dry(L"KELVARON_SETUP_DRY", L"1");
  EXPECT_EQ(run(L"autostart"), kSetupDone);
  EXPECT_FALSE(autostart_enabled());
  EXPECT_NE(log.text().find("setup: autostart would be turned on (dry run)"), std::string::npos);
}

TEST_F(SetupItems, PasswordRules) {
  kvtest::EnvOverride dry(L"KELVARON_SETUP_DRY", L"1");
  struct Case {
    std::wstring password;
    int code;
  };
  // The cases sit on the limits: 8 letters alone fail, 7 letters and a digit pass, 12 letters need
  // no digit, 32 characters pass and 33 do not. A blank is accepted, while a tab, a control
  // character and an accented letter are not. The \x01 literal is split because the escape would
  // otherwise swallow the digits after it.
  const Case cases[] = {
      {L"", kSetupNoPassword},
      {L"abc", kSetupPasswordRejected},
      {L"abcdefgh", kSetupPasswordRejected},
      {L"abcdefg1", kSetupDone},
      {L"abcdefghijkl", kSetupDone},
      {std::wstring(32, L'a'), kSetupDone},
      {std::wstring(33, L'a'), kSetupPasswordRejected},
      {std::wstring(200, L'a'), kSetupPasswordRejected},
      {L"abcd\t1234", kSetupPasswordRejected},
      {L"abcd\x01" L"1234", kSetupPasswordRejected},
      {L"abcdé1234", kSetupPasswordRejected},
      {L"abcd 1234~", kSetupDone},
  };
  for (const Case& c : cases) {
    // The empty case is passed as null, so the variable is missing rather than empty.
    EXPECT_EQ(run(L"password", c.password.empty() ? nullptr : c.password.c_str()), c.code)
        << wide_to_utf8(c.password);
  }
  EXPECT_FALSE(kvtest::file_exists(profile_ / L"settings.json"));  // a dry run writes nothing

  // Lifts the dry run for the rest of the test: the same rejections must now hold where a password
  // really could be saved.
  kvtest::EnvOverride real(L"KELVARON_SETUP_DRY", std::nullopt);
  kvtest::LogCapture log;
  EXPECT_EQ(run(L"password", L"abc"), kSetupPasswordRejected);
  EXPECT_EQ(run(L"password", L"abcdefgh"), kSetupPasswordRejected);
  EXPECT_EQ(run(L"password", L"abcd\t1234"), kSetupPasswordRejected);
  // The capture began after the table above, so each of the three runs accounts for exactly one of
  // these reasons.
  EXPECT_EQ(log.count("setup: password not set: shorter than 8 characters"), 1u) << log.text();
  EXPECT_EQ(log.count("setup: password not set: under 12 characters it needs both letters and digits"), 1u);
  EXPECT_EQ(log.count("setup: password not set: only visible ASCII characters, 32 at most"), 1u);
  EXPECT_FALSE(kvtest::file_exists(profile_ / L"settings.json"));
}

TEST_F(SetupItems, PasswordIsSavedWidensTemporaryOnlyAndWaitsForTheRunningProgram) {
  Settings settings = load_settings();
  // Mode 1 is temporary-only sign-in. Saving a fixed password has to change it to 0, either
  // password, as the new one could not be used otherwise.
  settings.auth_mode = 1;
  ASSERT_EQ(save_settings(settings), kSettingsSaved);

  kvtest::LogCapture log;
  EXPECT_EQ(run(L"password", L"pass1234"), kSetupDone);
  EXPECT_NE(kvtest::read_file(profile_ / L"settings.json").find("\"password_enc\""), std::string::npos);
  // The password must not stand in the file as plain text, yet load_settings() has to give it
  // back.
  EXPECT_EQ(kvtest::read_file(profile_ / L"settings.json").find("pass1234"), std::string::npos);
  settings = load_settings();
  EXPECT_EQ(settings.password, "pass1234");
  EXPECT_EQ(settings.auth_mode, 0);
  EXPECT_NE(log.text().find("setup: fixed access password saved, sign-in changed from temporary-only to either "
                            "password"),
            std::string::npos)
      << log.text();

  // Any mode but temporary-only already admits a fixed password or is left as chosen: 2 must still
  // be 2 after the next save.
  settings.auth_mode = 2;
  ASSERT_EQ(save_settings(settings), kSettingsSaved);
  EXPECT_EQ(run(L"password", L"other1234"), kSetupDone);
  settings = load_settings();
  EXPECT_EQ(settings.password, "other1234");
  EXPECT_EQ(settings.auth_mode, 2);

  // While the program runs with this profile, its mutex is taken.
  SingleInstance names;
  single_instance_names(profile_name(), &names);
  // FALSE asks for no ownership; that the named mutex exists is enough to count as a running
  // program.
  HANDLE running = CreateMutexW(nullptr, FALSE, names.mutex_name.c_str());
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(run(L"password", L"third1234"), kSetupProfileRunning);
  CloseHandle(running);
  // The refused run must leave the password saved before it.
  EXPECT_EQ(load_settings().password, "other1234");
  EXPECT_NE(log.text().find("setup: password not set: Kelvaron is running with this profile, quit it first"),
            std::string::npos);
}

TEST(SetupCommand, TheProgramRunsTheListItIsGiven) {
  kvtest::TempDir data;
  kvtest::EnvOverride data_env(L"LOCALAPPDATA", data.path());
  // Nothing follows the switch: an empty list, not known.
  EXPECT_EQ(kvtest::run_process(L"\"" + kvtest::program() + L"\" --setup", kvtest::kChildWaitMs), 1u);
  // Wine has no printer driver at all.
  EXPECT_EQ(kvtest::run_process(L"\"" + kvtest::program() + L"\" --setup printer", kvtest::kChildWaitMs), 10u);
  const std::string log = kvtest::logged_lines(data.path());
  // The missing list is reported as an unknown item with an empty name and ends with 1.
  EXPECT_NE(log.find("setup: unknown item \"\", nothing done"), std::string::npos) << log;
  EXPECT_NE(log.find("setup: remote printer not installed: the Microsoft XPS Document Writer driver is not on this "
                     "computer"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("setup: done, exit code 10"), std::string::npos);

  // The password comes from the child's own environment into the data folder
  // of the profile it is given.
  kvtest::ProfileScope profile;
  {
    kvtest::EnvOverride password(L"KELVARON_SETUP_PASSWORD", L"pass1234");
    EXPECT_EQ(kvtest::run_process(L"\"" + kvtest::program() + L"\" --setup password --profile " + profile_name(),
                                  kvtest::kChildWaitMs),
              0u);
  }
  EXPECT_NE(kvtest::read_file(profile / L"settings.json").find("\"password_enc\""), std::string::npos);
  // Read back in this process, which shows that the child saved into the given profile and in a
  // form this account can decode.
  EXPECT_EQ(load_settings().password, "pass1234");
}

}  // namespace
}  // namespace kelvaron

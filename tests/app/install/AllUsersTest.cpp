// The all-users installation for real in the prefix (which runs elevated):
// Program Files, the entry under HKEY_LOCAL_MACHINE and the service
// "KelvaronHost". One test at a time (the service lock), everything removed
// afterwards.
#include <shlobj.h>

#include "app/install/InstallTesting.h"
#include "app/shell/InstallCli.h"
#include "app/shell/Service.h"
#include "app/shell/ServiceHandle.h"
#include "core/base/DataDir.h"
#include "core/base/Text.h"
#include "support/ProfileScope.h"

namespace kelvaron {
namespace {

void delete_host_service() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(manager ? OpenServiceW(manager.get(), kServiceName, DELETE) : nullptr);
  if (service) DeleteService(service.get());
}

// A stopped "KelvaronHost" whose binary is `binary` --run-service.
bool make_host_service(const std::wstring& binary) {
  delete_host_service();
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return false;
  const std::wstring line = L"\"" + binary + L"\" --run-service";
  ServiceHandle service(CreateServiceW(manager.get(), kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  return static_cast<bool>(service);
}

FILETIME write_time(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

class AllUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    plan_ = make_install_plan(false);
    ASSERT_TRUE(plan_.valid());
    ASSERT_FALSE(plan_.test_location);
    ASSERT_FALSE(host_service_exists()) << "a KelvaronHost service is left from elsewhere";
    ASSERT_FALSE(find_installed_copy(plan_).found) << "an all-users copy is left from elsewhere";
  }
  void TearDown() override {
    delete_host_service();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, plan_.uninstall_key.c_str());
    kvtest::remove_tree(plan_.install_dir);
    kvtest::remove_tree(plan_.start_menu_dir);
  }
  // The children run with a profile of their own, so that the uninstaller
  // empties that profile's update folder, not the prefix user's.
  std::optional<DWORD> run(const std::wstring& file, const std::wstring& arguments) {
    return kvtest::run_process(L"\"" + file + L"\" " + arguments + L" --profile " + profile_name(),
                               kvtest::kChildWaitMs);
  }
  std::string child_log() const { return kvtest::logged_lines(data_.path()); }

  kvtest::ComApartment com_;
  kvtest::ProfileScope profile_;
  kvtest::TempDir data_;
  kvtest::EnvOverride data_env_{L"LOCALAPPDATA", data_.path()};
  kvtest::EnvOverride no_root_{L"KELVARON_INSTALL_ROOT", std::nullopt};
  kvtest::EnvOverride no_consent_{L"KELVARON_NO_LEGAL_PROMPT", L"1"};
  // Wine's schtasks answers falsely; the children ask the honest stand-in,
  // whose empty table says start with Windows is off.
  kvtest::EnvOverride schtasks_{L"KELVARON_TEST_SCHTASKS", kvtest::exe_dir() + L"\\fake_schtasks.exe"};
  kvtest::EnvOverride tasks_{L"KELVARON_TEST_SCHTASKS_TABLE", data_ / L"tasks.txt"};
  InstallPlan plan_;
};

TEST_F(AllUsers, InstallsIntoProgramFilesRefusesBesideAServiceAndRemovesOnlyItsOwnService) {
  ASSERT_EQ(run(kvtest::program(), L"--install"), 0u) << child_log();
  EXPECT_EQ(kvtest::read_file(plan_.program_file()), kvtest::read_file(kvtest::program()));
  const auto location = kvtest::read_value(HKEY_LOCAL_MACHINE, plan_.uninstall_key, L"InstallLocation");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->text, plan_.install_dir + L"\\");
  EXPECT_TRUE(kvtest::file_exists(plan_.start_menu_dir + L"\\澄隼 Kelvaron.lnk"));

  // With the service on this computer nothing is touched.
  const std::wstring elsewhere = L"C:\\Other Place\\Kelvaron.exe";
  ASSERT_TRUE(make_host_service(elsewhere));
  const FILETIME before = write_time(plan_.program_file());
  EXPECT_EQ(run(kvtest::program(), L"--install"), 25u);
  const FILETIME after = write_time(plan_.program_file());
  EXPECT_EQ(CompareFileTime(&before, &after), 0);
  EXPECT_NE(child_log().find("install: this computer runs the service, not installed: upgrade it with the installer "
                             "instead"),
            std::string::npos);

  // The service of another copy stays when this one goes; the downloads of
  // updates go.
  const std::wstring update = profile_ / L"update";
  ASSERT_TRUE(CreateDirectoryW(update.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(update + L"\\kelvaron-2.0.0.exe", "download"));
  EXPECT_EQ(run(plan_.program_file(), L"--uninstall --quiet"), 0u) << child_log();
  EXPECT_EQ(GetFileAttributesW(update.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(host_service_exists());
  EXPECT_TRUE(host_service_runs(elsewhere));
  EXPECT_NE(child_log().find("setup: autostart turned off"), std::string::npos) << child_log();
  EXPECT_FALSE(kvtest::key_exists(HKEY_LOCAL_MACHINE, plan_.uninstall_key));
  EXPECT_FALSE(kvtest::file_exists(plan_.start_menu_dir + L"\\澄隼 Kelvaron.lnk"));

  // The service of this copy goes with it; its binary is compared without case.
  ASSERT_EQ(install_program(plan_, kvtest::program(), false), kInstallDone);
  std::wstring upper = plan_.program_file();
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  ASSERT_TRUE(make_host_service(upper));
  EXPECT_TRUE(host_service_runs(plan_.program_file()));
  EXPECT_EQ(run(plan_.program_file(), L"--uninstall --quiet"), 0u) << child_log();
  EXPECT_FALSE(host_service_exists());
  EXPECT_FALSE(kvtest::key_exists(HKEY_LOCAL_MACHINE, plan_.uninstall_key));
}

}  // namespace
}  // namespace kelvaron

// The install prompt of the real main window: the question, the installer
// step's exit codes (from the setup stand-in behind the installer-path seam)
// and the hand-over line of the installed copy.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/install/InstallTesting.h"
#include "app/kit/Dialog.h"
#include "app/main_pages/PagesTesting.h"
#include "app/shell/InstallCli.h"
#include "core/base/WorkerThread.h"

namespace {

class InstallPromptTest : public kvtest::PagesTest {
 protected:
  void beforeOpen() override { main.launch.profile = L"p1"; }
  void TearDown() override {
    kelvaron::set_installer_step_program_for_tests({});
    PagesTest::TearDown();
  }
  // The stand-in answers the installer step with `code`.
  void standIn(int code) {
    kelvaron::set_installer_step_program_for_tests(kvtest::exe_dir() + L"\\setup_standin.exe");
    exitCode.emplace(L"KELVARON_TEST_STANDIN_EXIT", std::to_wstring(code));
  }
  bool installed(int code) {
    standIn(code);
    const size_t before = log.count("install: the installer step exited with");
    w().startInstall(true, false, false);
    return logged("install: the installer step exited with", before + 1) && !w().installing;
  }

  kvtest::InstallRoot root;
  kvtest::TempDir standInDir;
  kvtest::EnvOverride standInOut{L"KELVARON_TEST_STANDIN_OUT", standInDir / L"args.txt"};
  std::optional<kvtest::EnvOverride> exitCode;
};

TEST(InstallHandOver, WaitsForThisProcessUnderTheCleanedProfile) {
  EXPECT_EQ(kelvaron::installHandOverLine(L"C:\\Program Files\\Kelvaron\\Kelvaron.exe", 42, L"p1"),
            L"\"C:\\Program Files\\Kelvaron\\Kelvaron.exe\" --wait-pid 42 --profile \"p1\"");
  EXPECT_EQ(kelvaron::installHandOverLine(L"C:\\K\\Kelvaron.exe", 7, L"a\" --connect \"1"),
            L"\"C:\\K\\Kelvaron.exe\" --wait-pid 7 --profile \"a--connect1\"");
  EXPECT_EQ(kelvaron::installHandOverLine(L"C:\\K\\Kelvaron.exe", 7, L""), L"\"C:\\K\\Kelvaron.exe\" --wait-pid 7");
}

TEST_F(InstallPromptTest, TheQuestionIsAskedOnceWithItsOptions) {
  w().appCommand(L"install-prompt");
  ASSERT_NE(w().installPrompt, nullptr);
  kelvaron::DialogWindow* prompt = w().installPrompt;
  EXPECT_EQ(prompt->spec.title, L"安装到这台电脑");
  ASSERT_EQ(prompt->spec.options.size(), 2u);
  EXPECT_TRUE(prompt->spec.options[0].checked);
  EXPECT_FALSE(prompt->spec.options[1].checked);
  EXPECT_TRUE(prompt->spec.localOnly);
  EXPECT_TRUE(prompt->spec.hint.empty()) << "nobody controls this computer";
  w().appCommand(L"install-prompt");
  EXPECT_EQ(w().installPrompt, prompt);
  EXPECT_EQ(log.count("install: asking (state 0, installed version -)"), 1u);
}

TEST_F(InstallPromptTest, ANewerInstalledCopyIsNotOfferedAnInstall) {
  const kelvaron::InstallPlan plan = kelvaron::make_install_plan(true);
  ASSERT_EQ(kelvaron::install_program(plan, kvtest::program(), false), kelvaron::kInstallDone);
  kvtest::put_text(HKEY_CURRENT_USER, root.user_key(), L"DisplayVersion", L"9.0");
  w().appCommand(L"install-state");
  EXPECT_EQ(log.count("install state: another copy is installed, installed version 9.0, newer=1"), 1u);
  w().appCommand(L"install-prompt");
  EXPECT_EQ(w().installPrompt, nullptr);
}

TEST_F(InstallPromptTest, EachFailedInstallerStepSaysWhy) {
  const struct {
    int code;
    const wchar_t* toast;
  } cases[] = {
      {20, L"未获得管理员权限，安装失败。可选择「仅为当前用户安装」"},
      {21, L"无法读取程序文件，安装失败"},
      {22, L"已安装的澄隼正在运行，请退出后重试"},
      {25, L"本机已安装服务模式版本，请用安装包升级"},
      {-1, L"安装失败（代码 -1），请从官网下载安装包"},
      {259, L"安装失败（代码 259），请从官网下载安装包"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(installed(c.code)) << c.code;
    EXPECT_TRUE(toasted(c.toast)) << c.code;
  }
  EXPECT_EQ(kvtest::read_file(standInDir / L"args.txt"), "--install\n--user\n");
  EXPECT_FALSE(w().quitting);
}

TEST_F(InstallPromptTest, AnInstallWhoseThreadCannotStartEndsAsNoAnswer) {
  kelvaron::set_worker_start_failure_for_tests(true);
  w().startInstall(false, true, false);
  kelvaron::set_worker_start_failure_for_tests(false);
  EXPECT_FALSE(w().installing);
  EXPECT_EQ(log.count("install: the worker thread could not be started"), 1u);
  EXPECT_TRUE(toasted(L"安装失败（代码 23），请从官网下载安装包"));
  // The next request runs again.
  ASSERT_TRUE(installed(21));
}

}  // namespace

// The install prompt of the real main window: the question, the installer
// step's exit codes (from the setup stand-in behind the installer-path seam),
// the hand-over line of the installed copy, and a real install by the program
// itself with the hand-over to the copy it installed.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/install/InstallTesting.h"
#include "app/instance/InstanceTesting.h"
#include "app/kit/Dialog.h"
#include "app/main/MainWindow.h"
#include "app/main_pages/PagesTesting.h"
#include "app/shell/InstallCli.h"
#include "app/shell/Prefs.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "support/ChildProcess.h"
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
    w().updates().startInstall(true, false, false);
    return logged("install: the installer step exited with", before + 1) && !w().updates().installing();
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

// The image a process runs from; empty when it cannot be read.
std::wstring imageOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return L"";
  wchar_t path[MAX_PATH] = {};
  DWORD length = MAX_PATH;
  const BOOL read = QueryFullProcessImageNameW(process, 0, path, &length);
  CloseHandle(process);
  return read ? std::wstring(path, length) : std::wstring();
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The program, started under profile "p1" and asked over its pipe, installs
// itself with its own "--install" and hands over: the copy in the install
// folder takes over the profile once this one has ended.
TEST(InstallHandOver, TheInstalledCopyTakesOverFromTheInstallFolder) {
  kvtest::InstallRoot root;
  kvtest::EnvOverride noConsent(L"KELVARON_NO_LEGAL_PROMPT", L"1");
  kvtest::EnvOverride noProbe(L"KELVARON_NO_CAPS_PROBE", L"1");
  // The profile's windows keep their host off and quit when closed.
  const std::wstring previous = kelvaron::pref_root;
  kelvaron::pref_root = kelvaron::pref_root_for(L"p1");
  kelvaron::pref_set_bool("host/listen", false);
  kelvaron::pref_set_text("window/close_action", L"quit");
  kelvaron::pref_root = previous;
  const std::wstring program = L"\"" + kvtest::program() + L"\"";
  const std::wstring installed = kelvaron::make_install_plan(false).program_file();
  ASSERT_FALSE(kvtest::file_exists(installed));
  const std::wstring logs = kelvaron::log_root_dir() + L"\\logs\\Kelvaron-p1.log";
  const std::string handOver = "install: handing over to the installed copy";
  const std::string itself = "install state: this is the installed copy";
  const size_t handedBefore = occurrences(kvtest::read_file(logs), handOver);
  const size_t itselfBefore = occurrences(kvtest::read_file(logs), itself);

  kvtest::ChildProcess first;
  ASSERT_TRUE(first.start(program + L" --profile p1"));
  ASSERT_TRUE(kvtest::pump_until(
      [&] { return kvtest::window_of(first.pid(), kelvaron::kMainWindowClass) != nullptr; }, kvtest::kChildWaitMs));
  // A second launch hands the command over the pipe (retrying until the
  // window takes the pipe's commands).
  ASSERT_EQ(kvtest::run_process(program + L" --profile p1 --app install-prompt", kvtest::kChildWaitMs),
            std::optional<DWORD>(0));
  HWND prompt = nullptr;
  ASSERT_TRUE(kvtest::pump_until([&] { return (prompt = kvtest::window_of(first.pid(), L"KelvaronDialog")) != nullptr; },
                                 kvtest::kChildWaitMs));
  EXPECT_EQ(kvtest::window_title(prompt), L"安装到这台电脑");
  kvtest::press_in(prompt, VK_RETURN);  // "安装" has the focus: all users, with a desktop shortcut
  EXPECT_EQ(first.wait(kvtest::kChildWaitMs), std::optional<DWORD>(0)) << "this process ends after the hand-over";
  EXPECT_TRUE(kvtest::file_exists(installed));

  // The installed copy, from the install folder, opens the profile's window.
  HWND takenOver = nullptr;
  DWORD pid = 0;
  const bool found = kvtest::pump_until(
      [&] {
        takenOver = FindWindowW(kelvaron::kMainWindowClass, nullptr);
        while (takenOver) {
          GetWindowThreadProcessId(takenOver, &pid);
          if (kelvaron::same_folder(kelvaron::parent_folder(imageOf(pid)), kelvaron::parent_folder(installed))) {
            return true;
          }
          takenOver = FindWindowExW(nullptr, takenOver, kelvaron::kMainWindowClass, nullptr);
        }
        return false;
      },
      kvtest::kChildWaitMs);
  ASSERT_TRUE(found) << "no main window of " << kelvaron::wide_to_utf8(installed);
  HANDLE copy = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(copy, nullptr);
  // The installed copy asks nothing: it is the installed one.
  const size_t askedBefore = occurrences(kvtest::read_file(logs), "install: asking");
  ASSERT_EQ(kvtest::run_process(program + L" --profile p1 --app install-prompt", kvtest::kChildWaitMs),
            std::optional<DWORD>(0));
  ASSERT_EQ(kvtest::run_process(program + L" --profile p1 --app install-state", kvtest::kChildWaitMs),
            std::optional<DWORD>(0));
  EXPECT_TRUE(kvtest::pump_until([&] { return occurrences(kvtest::read_file(logs), itself) == itselfBefore + 1; },
                                 kvtest::kChildWaitMs));
  EXPECT_EQ(occurrences(kvtest::read_file(logs), handOver), handedBefore + 1);
  EXPECT_EQ(occurrences(kvtest::read_file(logs), "install: asking"), askedBefore);
  EXPECT_EQ(kvtest::window_of(pid, L"KelvaronDialog"), nullptr);

  PostMessageW(takenOver, WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(copy, kvtest::kChildWaitMs), WAIT_OBJECT_0);
  CloseHandle(copy);
}

TEST_F(InstallPromptTest, TheQuestionIsAskedOnceWithItsOptions) {
  w().appCommand(L"install-prompt");
  ASSERT_NE(w().updates().installPrompt(), nullptr);
  kelvaron::DialogWindow* prompt = w().updates().installPrompt();
  EXPECT_EQ(prompt->spec.title, L"安装到这台电脑");
  ASSERT_EQ(prompt->spec.options.size(), 2u);
  EXPECT_TRUE(prompt->spec.options[0].checked);
  EXPECT_FALSE(prompt->spec.options[1].checked);
  EXPECT_TRUE(prompt->spec.localOnly);
  EXPECT_TRUE(prompt->spec.hint.empty()) << "nobody controls this computer";
  w().appCommand(L"install-prompt");
  EXPECT_EQ(w().updates().installPrompt(), prompt);
  EXPECT_EQ(log.count("install: asking (state 0, installed version -)"), 1u);
}

TEST_F(InstallPromptTest, ANewerInstalledCopyIsNotOfferedAnInstall) {
  const kelvaron::InstallPlan plan = kelvaron::make_install_plan(true);
  ASSERT_EQ(kelvaron::install_program(plan, kvtest::program(), false), kelvaron::kInstallDone);
  kvtest::put_text(HKEY_CURRENT_USER, root.user_key(), L"DisplayVersion", L"9.0");
  w().appCommand(L"install-state");
  EXPECT_EQ(log.count("install state: another copy is installed, installed version 9.0, newer=1"), 1u);
  w().appCommand(L"install-prompt");
  EXPECT_EQ(w().updates().installPrompt(), nullptr);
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
  EXPECT_FALSE(w().quitting());
}

TEST_F(InstallPromptTest, AnInstallWhoseThreadCannotStartEndsAsNoAnswer) {
  kelvaron::set_worker_start_failure_for_tests(true);
  w().updates().startInstall(false, true, false);
  kelvaron::set_worker_start_failure_for_tests(false);
  EXPECT_FALSE(w().updates().installing());
  EXPECT_EQ(log.count("install: the worker thread could not be started"), 1u);
  EXPECT_TRUE(toasted(L"安装失败（代码 23），请从官网下载安装包"));
  // The next request runs again.
  ASSERT_TRUE(installed(21));
}

}  // namespace

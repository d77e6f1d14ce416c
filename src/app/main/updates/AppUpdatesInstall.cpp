// Installing the running program on this computer: the question, the
// installer step on a worker thread, and the hand-over to the installed copy.
#include "app/main/updates/AppUpdates.h"

#include "app/kit/Dialog.h"
#include "app/main/frame/TrackedDialog.h"
#include "app/main/host/HostSide.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/InstallCli.h"
#include "app/shell/SelfInstall.h"
#include "app/shell/TextFormat.h"
#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/base/WorkerThread.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiThreadCheck.h"
#include "core/shell/Launch.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

const char* installStateWord(int state) {
  return state == 1 ? "this is the installed copy" : state == 2 ? "another copy is installed" : "not installed";
}

std::wstring installFailureText(int code) {
  switch (code) {
    case kInstallExitNeedsElevation: return utf8_to_wide("未获得管理员权限，安装失败。可选择「仅为当前用户安装」");
    case kInstallExitNotReadable: return utf8_to_wide("无法读取程序文件，安装失败");
    case kInstallExitInUse: return utf8_to_wide("已安装的澄隼正在运行，请退出后重试");
    case kInstallExitServiceInstalled: return utf8_to_wide("本机已安装服务模式版本，请用安装包升级");
    default:
      return format_text(utf8_to_wide("安装失败（代码 %1），请从官网下载安装包"), {std::to_wstring(code)});
  }
}

}  // namespace

// The new copy is given the pid of the process to wait for. The profile is cleaned first, and when
// that leaves nothing the switch is dropped rather than passed with an empty value: with pid 42
// and such a profile the line ends in `--wait-pid 42`.
std::wstring installHandOverLine(const std::wstring& program, DWORD pid, const std::wstring& profile) {
  std::wstring line = quote_argument(program) + L" --wait-pid " + std::to_wstring(pid);
  const std::wstring name = clean_profile_name(profile);
  if (!name.empty()) line += L" --profile " + quote_argument(name);
  return line;
}

DialogSpec installPromptSpec(int state, const std::wstring& folder, bool sessionsEnd, HWND owner, bool fromController,
                             bool someoneControls) {
  DialogSpec spec;
  spec.title = utf8_to_wide(state == 2 ? "覆盖安装" : "安装到这台电脑");
  spec.message = format_text(utf8_to_wide("将安装到 %1\n需要管理员权限，设置和设备代码保持不变"), {folder});
  if (sessionsEnd) spec.message += utf8_to_wide("\n进行中的会话将断开");
  // The position of an option here is its bit in the `onOptions` answer, so the order must match
  // what askInstallApp reads: bit 0 is the shortcut, bit 1 the per-user install. An answer of 3
  // means both, 2 a per-user install without a shortcut.
  spec.options = {DialogOption{utf8_to_wide("创建桌面快捷方式"), true, 0},
                  DialogOption{utf8_to_wide("仅为当前用户安装"), false, 0}};
  spec.optionColumns = 1;
  spec.okText = utf8_to_wide("安装");
  spec.icon = Icon::Download;
  spec.owner = owner;
  spec.localOnly = !fromController;
  if (!fromController && someoneControls) spec.hint = utf8_to_wide("需由本机用户操作");
  return spec;
}

// Does nothing while a prompt is open or an installer step runs, in service mode, or when the
// installed copy is this one or a newer one. A request from a controller must also pass hostSide_
// before the prompt is built. `hooks_.quitWarning` has to be set, as it is called without a check.
void AppUpdates::askInstallApp(bool fromController) {
  assert_ui_thread();
  if (installPrompt_ || installing_ || frame_.serviceMode()) return;
  const InstalledVersionInfo info = installed_version_info();
  if (info.state == 1 || info.newer) return;
  if (hostSide_.refuseFromController(fromController, "settings: install the app", 3)) return;
  DialogSpec spec = installPromptSpec(info.state, info.machine_dir, !hooks_.quitWarning().empty(),
                                      windowShown() ? frame_.ownerWindow() : nullptr, fromController,
                                      hostSide_.controllerNames().count > 0);
  // The dialog may answer after the window is gone, so the shared flag is captured by value and
  // read before `this` is touched.
  spec.onOptions = [this, live = frame_.aliveFlag()](bool accepted, bool, uint32_t bits) {
    if (!*live) return;
    LOG_INFO("install: prompt %s (options 0x%x)", accepted ? "accepted" : "cancelled", bits);
    // Who answers counts, not who asked: a prompt that a controller opened may be accepted by the
    // person at the computer. A prompt opened locally is `localOnly`, so its answer never counts
    // as the controller's.
    const bool byController = installPrompt_ && !installPrompt_->spec.localOnly && installPrompt_->lastInputFromController;
    if (accepted && !hostSide_.refuseFromController(byController, "install prompt: install", 3)) {
      startInstall((bits & 2) != 0, (bits & 1) != 0, byController);
    }
  };
  LOG_INFO("install: asking (state %d, installed version %s)", info.state,
           info.version.empty() ? "-" : info.version.c_str());
  showTrackedDialog(std::move(spec), &installPrompt_, frame_.aliveFlag());
}

// Runs the installer step off the UI thread and brings its exit code back to finishInstall there.
// `installing_` stays true in between, which stops a second install and a second question.
void AppUpdates::startInstall(bool perUser, bool desktopShortcut, bool fromController) {
  assert_ui_thread();
  if (installing_) return;
  installing_ = true;
  frame_.toast(theme::Info, utf8_to_wide("正在安装…"), false);
  // The worker holds the flag weakly and looks at it only in the posted task, on the UI thread. A
  // window destroyed during the install therefore just loses the answer.
  std::weak_ptr<bool> weak = frame_.aliveFlag();
  std::thread worker;
  const bool started = start_worker_thread(
      &worker,
      [this, weak, perUser, desktopShortcut, fromController] {
        const int code = run_installer_step(perUser, desktopShortcut);
        post_to_ui([this, weak, code, perUser, fromController] {
          std::shared_ptr<bool> live = weak.lock();
          if (live && *live) finishInstall(code, perUser, fromController);
        });
      },
      "install");
  if (!started) {
    // Nothing runs the installer step: the person is told as for a step that
    // gave no answer, and may ask again.
    finishInstall(kInstallExitNotWritten, perUser, fromController);
    return;
  }
  // The result comes back by post_to_ui, so nobody joins this thread. Without the detach,
  // destroying a joinable std::thread would end the program.
  worker.detach();
}

// Reached from the posted task, or directly when the worker could not start. `installing_` is
// cleared first, so that a failed install can be tried again. Success leads either to the
// hand-over or to a toast asking the person to open the installed copy.
void AppUpdates::finishInstall(int code, bool perUser, bool fromController) {
  installing_ = false;
  LOG_INFO("install: the installer step exited with %d", code);
  if (widgets_.settingsPage) widgets_.settingsPage->refresh();
  if (code != kInstallExitDone) {
    frame_.toast(theme::Warning, installFailureText(code), false);
    return;
  }
  const std::wstring doneText = utf8_to_wide("安装完成，请从开始菜单重新打开澄隼");
  // The files are in place by now; a refusal here only stops the controller's request from
  // switching programs, so the toast still reports success.
  if (hostSide_.refuseFromController(fromController, "install: handing over to the installed copy", 3)) {
    frame_.toast(theme::Success, doneText, false);
    return;
  }
  const std::wstring program = make_install_plan(perUser).program_file();
  std::wstring line = installHandOverLine(program, GetCurrentProcessId(), launch_.profile);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!launch_process(program.c_str(), line, 0, &si, &pi, "the installed copy")) {
    LOG_WARN("install: installed, but the installed copy could not be started (%lu)", GetLastError());
    frame_.toast(theme::Success, doneText, false);
    return;
  }
  // Closing the handles does not end the new process. It was given this process's id to wait for,
  // so the quit below is what lets it go on.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  LOG_INFO("install: handing over to the installed copy");
  hooks_.quit();
}

// The result says whether the word was known, not whether a prompt opened: askInstallApp may
// decline and the answer is still true.
bool AppUpdates::installCommand(const std::wstring& command) {
  assert_ui_thread();
  if (command == L"install-state") {
    const InstalledVersionInfo info = installed_version_info();
    LOG_INFO("install state: %s, installed version %s, newer=%d", installStateWord(info.state),
             info.version.empty() ? "-" : info.version.c_str(), info.newer ? 1 : 0);
    return true;
  }
  if (command == L"install-prompt") {
    askInstallApp(false);
    return true;
  }
  if (command == L"install-prompt:remote") {
    askInstallApp(true);
    return true;
  }
  return false;
}

}  // namespace kelvaron

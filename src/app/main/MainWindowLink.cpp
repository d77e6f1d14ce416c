// A connect that arrives through a "kelvaron:" link: the window names the
// target and asks the local user first; the answer connects (after a sign-in
// when none exists) or drops the request.
#include <string>

#include "app/kit/Dialog.h"
#include "app/kit/Icons.h"
#include "app/main/MainWindow.h"
#include "app/main/TrackedDialog.h"
#include "app/pages/RemotePage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/DeepLink.h"
#include "host/input/Typing.h"

namespace kelvaron {

int32_t linkConnectMode(const std::wstring& mode) {
  if (mode == L"link-files") return kConnectFileTransfer;
  if (mode == L"link-view") return kConnectViewOnly;
  return kConnectAsTabs;
}

bool linkTargetAccepted(const std::wstring& target) {
  const std::string text = wide_to_utf8(target);
  DeepLink link;
  return parse_deep_link("kelvaron://connect/" + text, &link) && link.target == text;
}

void MainWindow::closeLinkDialog() { withdrawTrackedDialog(&linkDialog); }

void MainWindow::askLinkConnect(const std::wstring& target, const std::wstring& mode) {
  // Only what a link could have carried is put to the user: anything else
  // came from elsewhere and is named by its length alone.
  if (!linkTargetAccepted(target)) {
    LOG_WARN("link: a request with a target no link carries was dropped (%zu characters)", target.size());
    return;
  }
  closeLinkDialog();
  linkTarget = target;
  linkMode = mode;
  LOG_INFO("link: asked to connect to %s (%s), waiting for the user", wide_to_utf8(target).c_str(),
           wide_to_utf8(mode).c_str());
  BringToFront();
  const bool signedIn = hasSignIn();
  DialogSpec spec;
  spec.title = format_text(utf8_to_wide("连接到 %1？"), {target});
  const char* how = mode == L"link-files"  ? "链接请求以「文件传输」方式连接此设备。"
                    : mode == L"link-view" ? "链接请求以「仅观看」方式连接此设备。"
                                           : "链接请求连接此设备。";
  spec.message = utf8_to_wide(how) + utf8_to_wide("请确认是要连接的设备");
  spec.icon = Icon::Link;
  spec.okText = utf8_to_wide(signedIn ? "连接" : "登录并连接");
  spec.focusCancel = true;
  spec.owner = IsWindowVisible(hwnd) ? hwnd : nullptr;
  spec.onResult = [this, live = alive](bool accepted, bool) {
    if (*live) answerLink(accepted);
  };
  showTrackedDialog(std::move(spec), &linkDialog, alive);
}

void MainWindow::answerLink(bool accepted) {
  const std::wstring target = std::move(linkTarget);
  const std::wstring mode = std::move(linkMode);
  linkTarget.clear();
  linkMode.clear();
  if (target.empty()) return;
  if (!accepted) {
    LOG_INFO("link: declined");
    return;
  }
  LOG_INFO("link: accepted, connecting to %s", wide_to_utf8(target).c_str());
  const int32_t connectMode = linkConnectMode(mode);
  const auto connect = [this, target, connectMode] {
    if (remotePage) remotePage->setTarget(target, L"");
    startConnect(target, L"", false, false, true, connectMode, nullptr);
  };
  if (!holdForSignIn(target, connect, false)) connect();
}

void MainWindow::askLaunchLink() {
  if (!launchOptions.from_link || launchOptions.connect.empty()) return;
  const wchar_t* mode = launchOptions.files ? L"link-files" : launchOptions.view_only ? L"link-view" : L"link";
  if (appLocked) {
    // Asked after the unlock, as the connect line of a second launch would be.
    wipe(&heldCommand);
    heldCommand = "connect\t" + wide_to_utf8(launchOptions.connect) + "\t\t" + wide_to_utf8(mode);
    showLockHold();
    return;
  }
  askLinkConnect(launchOptions.connect, mode);
}

void MainWindow::linkCommand(const std::wstring& command) {
  if (command == L"link-state") {
    LOG_INFO("link: pending=%d target=%s mode=%s", linkTarget.empty() ? 0 : 1, wide_to_utf8(linkTarget).c_str(),
             wide_to_utf8(linkMode).c_str());
    return;
  }
#if defined(KELVARON_TEST_BUILD)
  // Answering the question from a script: test builds only.
  if (command == L"link-accept" || command == L"link-decline") {
    closeLinkDialog();
    answerLink(command == L"link-accept");
    return;
  }
#endif
  LOG_WARN("link command '%s' is not one we know", wide_to_utf8(command.substr(0, command.find(L':'))).c_str());
}

}  // namespace kelvaron

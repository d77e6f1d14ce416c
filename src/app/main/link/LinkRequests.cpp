// A connect that arrives through a "kelvaron:" link: the window names the
// target and asks the local user first; the answer connects (after a sign-in
// when none exists) or drops the request.
#include <string>

#include "app/kit/Dialog.h"
#include "app/kit/Icons.h"
#include "app/main/link/LinkRequests.h"
#include "app/main/frame/TrackedDialog.h"
#include "app/main/lock/AppLocker.h"
#include "app/pages/RemotePage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/DeepLink.h"
#include "host/input/Typing.h"

namespace kelvaron {

// An unknown mode falls back to the ordinary connection, just like plain "link".
int32_t linkConnectMode(const std::wstring& mode) {
  if (mode == L"link-files") return kConnectFileTransfer;
  if (mode == L"link-view") return kConnectViewOnly;
  return kConnectAsTabs;
}

// Puts the target into a link and parses it back. It has to come out unchanged, so text that the
// parser would cut, split or alter is refused even when parsing itself succeeds.
bool linkTargetAccepted(const std::wstring& target) {
  const std::string text = wide_to_utf8(target);
  DeepLink link;
  return parse_deep_link("kelvaron://connect/" + text, &link) && link.target == text;
}

// The frame, widgets, locker and launch options are kept as references, so they must outlive this
// object.
LinkRequests::LinkRequests(MainFrame& frame, const MainWidgets& widgets, AppLocker& locker, const LaunchOptions& launch)
    : frame_(frame), widgets_(widgets), locker_(locker), launch_(launch) {}

LinkRequests::~LinkRequests() = default;

void LinkRequests::closeLinkDialog() {
  assert_ui_thread();
  withdrawTrackedDialog(&dialog_);
}

// Stores the request in target_ and mode_ and shows the question; nothing connects until
// answerLink runs. A new request replaces one that is still waiting.
void LinkRequests::askLinkConnect(const std::wstring& target, const std::wstring& mode) {
  assert_ui_thread();
  // Only what a link could have carried is put to the user: anything else
  // came from elsewhere and is named by its length alone.
  if (!linkTargetAccepted(target)) {
    LOG_WARN("link: a request with a target no link carries was dropped (%zu characters)", target.size());
    return;
  }
  // The earlier question is withdrawn before its target is overwritten, so that the dialog on
  // screen and the stored request belong together.
  closeLinkDialog();
  target_ = target;
  mode_ = mode;
  LOG_INFO("link: asked to connect to %s (%s), waiting for the user", wide_to_utf8(target).c_str(),
           wide_to_utf8(mode).c_str());
  frame_.bringToFront();
  const bool signedIn = frame_.hasSignIn();
  DialogSpec spec;
  spec.title = format_text(utf8_to_wide("连接到 %1？"), {target});
  const char* how = mode == L"link-files"  ? "链接请求以「文件传输」方式连接此设备。"
                    : mode == L"link-view" ? "链接请求以「仅观看」方式连接此设备。"
                                           : "链接请求连接此设备。";
  spec.message = utf8_to_wide(how) + utf8_to_wide("请确认是要连接的设备");
  spec.icon = Icon::Link;
  spec.okText = utf8_to_wide(signedIn ? "连接" : "登录并连接");
  // Starting on the cancel button keeps a stray key press from accepting a connection that a link
  // asked for.
  spec.focusCancel = true;
  spec.owner = IsWindowVisible(frame_.ownerWindow()) ? frame_.ownerWindow() : nullptr;
  // The dialog can outlast this object, so the shared flag is checked before this is touched.
  spec.onResult = [this, live = frame_.aliveFlag()](bool accepted, bool) {
    if (*live) answerLink(accepted);
  };
  showTrackedDialog(std::move(spec), &dialog_, frame_.aliveFlag());
}

// The request is taken out of the members before anything else happens. A second answer then finds
// an empty target and does nothing, and a new link can be stored while this connection is
// starting.
void LinkRequests::answerLink(bool accepted) {
  const std::wstring target = std::move(target_);
  const std::wstring mode = std::move(mode_);
  target_.clear();
  mode_.clear();
  if (target.empty()) return;
  if (!accepted) {
    LOG_INFO("link: declined");
    return;
  }
  LOG_INFO("link: accepted, connecting to %s", wide_to_utf8(target).c_str());
  const int32_t connectMode = linkConnectMode(mode);
  // Target and mode are captured by value, because the sign-in may run this after answerLink has
  // returned and its locals are gone.
  const auto connect = [this, target, connectMode] {
    if (widgets_.remotePage) widgets_.remotePage->setTarget(target, L"");
    frame_.startConnect(target, L"", false, false, true, connectMode, nullptr);
  };
  // When holdForSignIn returns true it has taken over the connect step; on false the connection
  // starts right here.
  if (!frame_.holdForSignIn(target, connect, false)) connect();
}

// Handles the link this program was started with; a start without a link, or with an empty target,
// is left alone. If files and view_only are both set, files wins.
void LinkRequests::askLaunchLink() {
  assert_ui_thread();
  if (!launch_.from_link || launch_.connect.empty()) return;
  const wchar_t* mode = launch_.files ? L"link-files" : launch_.view_only ? L"link-view" : L"link";
  if (locker_.locked()) {
    // Asked after the unlock, as the connect line of a second launch would be.
    std::string line = "connect\t" + wide_to_utf8(launch_.connect) + "\t\t" + wide_to_utf8(mode);
    locker_.holdLine(line);
    wipe(&line);
    locker_.showLockHold();
    return;
  }
  askLinkConnect(launch_.connect, mode);
}

// link-state only logs the waiting request, with pending=0 once it has been answered, since
// answerLink empties target_.
void LinkRequests::linkCommand(const std::wstring& command) {
  assert_ui_thread();
  if (command == L"link-state") {
    LOG_INFO("link: pending=%d target=%s mode=%s", target_.empty() ? 0 : 1, wide_to_utf8(target_).c_str(),
             wide_to_utf8(mode_).c_str());
    return;
  }
#if defined(KELVARON_TEST_BUILD)
  // Answering the question from a script: test builds only.
  if (command == L"link-accept" || command == L"link-decline") {
    // The dialog goes first, because the answer comes from the script here and the question would
    // otherwise stay open for a request already settled.
    closeLinkDialog();
    answerLink(command == L"link-accept");
    return;
  }
#endif
  // Only the part before the first colon is logged, so an argument that follows it stays out of
  // the log. Without a colon the whole command is written.
  LOG_WARN("link command '%s' is not one we know", wide_to_utf8(command.substr(0, command.find(L':'))).c_str());
}

DialogWindow* LinkRequests::linkDialog() const { return dialog_; }

}  // namespace kelvaron

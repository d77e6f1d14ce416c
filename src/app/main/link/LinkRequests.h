// A connect that arrives through a "kelvaron:" link: the window names the
// target and asks the local user first; the answer connects (after a sign-in
// when none exists) or drops the request. A link the program was started
// with waits for the unlock when the app is locked.
//
// Files: LinkRequests.cpp.
//
// UI thread only. Tasks it posts check the frame's `alive` flag first.
#pragma once

#include <cstdint>
#include <string>

#include "app/main/frame/MainFrame.h"
#include "app/main/frame/MainWidgets.h"
#include "app/shell/LaunchOptions.h"

namespace kelvaron {

class AppLocker;
class DialogWindow;

// The connect mode of a link request's mode text.
int32_t linkConnectMode(const std::wstring& mode);
// The target is one a "kelvaron://connect/" link can carry.
bool linkTargetAccepted(const std::wstring& target);

class LinkRequests {
 public:
  LinkRequests(MainFrame& frame, const MainWidgets& widgets, AppLocker& locker, const LaunchOptions& launch);
  ~LinkRequests();
  LinkRequests(const LinkRequests&) = delete;
  LinkRequests& operator=(const LinkRequests&) = delete;

  // Asks whether to connect to a link's target (mode "link", "link-files"
  // or "link-view"); a newer request replaces the one waiting.
  void askLinkConnect(const std::wstring& target, const std::wstring& mode);
  // "link-state", "link-accept", "link-decline".
  void linkCommand(const std::wstring& command);
  // Withdraws the question without an answer.
  void closeLinkDialog();
  // The launch options' link: asked now, or after the unlock.
  void askLaunchLink();

  DialogWindow* linkDialog() const;

 private:
  void answerLink(bool accepted);

  MainFrame& frame_;
  const MainWidgets& widgets_;
  AppLocker& locker_;
  const LaunchOptions& launch_;
  std::wstring target_;
  std::wstring mode_;
  DialogWindow* dialog_ = nullptr;
};

}  // namespace kelvaron

// A session window: the tabs of the controlling sessions it hosts, one
// SessionPane each, with the active one shown. The main window owns one main
// session window; it hands each new connect to openSession. The active pane's
// picture shows in its video view; while its session connects, waits, loads,
// lost its link or has ended, the window's one SessionStatePage covers it.
// The notice banner above the panes shows the active pane's current notice.
//
// Split by concern:
//   RemoteWindow.cpp        window, tabs, panes
//   RemoteWindowStage.cpp   the state page: its actions and when it covers the view
//   RemoteWindowBanner.cpp  the notice banner and its folder action
//
// UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/window/Window.h"

namespace ui {
class Tabs;
}

namespace kelvaron {

class Banner;
class Box;
class SessionEngine;
class SessionPane;
class SessionStatePage;

constexpr wchar_t kRemoteWindowClass[] = L"KelvaronRemote";

// What a new session takes from the settings and preferences.
struct SessionOptions {
  uint32_t rateCapMbps = 0;
  bool fixedFps = false;
  bool vsync = false;
  bool lagGuard = false;
  bool hwDecode = true;
  bool altRenderer = false;
  int32_t quality = 0;
  uint32_t frameRate = 0;
  int32_t customMbps = 1;
  bool sound = true;
  bool viewOnly = false;
  uint32_t clipboardMode = 1;
  bool followDisplay = false;
  bool adaptResolution = false;
  int32_t sharpen = 0;
  int32_t tabLabel = 0;
};

class RemoteWindow : public ui::Window {
 public:
  RemoteWindow();
  ~RemoteWindow() override;

  // Creates the window, hidden until a session is opened.
  bool Open();
  // Reuses the pane of the engine or makes one, applies the options and the
  // code, makes it the active tab and shows the window.
  void openSession(SessionEngine* engine, HWND owner, const SessionOptions& options, const std::wstring& code);
  // Makes the pane (one of the tabs) the active tab.
  void showPane(SessionPane* pane);
  // Restores and shows the window and brings it to the front.
  void activate();
  // Takes the pane's tab away (the neighbour becomes active; an emptied
  // window hides). The pane stays owned for a later connect of its engine.
  void closeTab(SessionPane* pane);
  void setTabLabelMode(int mode);
  // The window's opacity in percent, kept within 30..100 and saved as
  // "session/opacity".
  void setOpacity(int percent);
  // Takes the pane out of this window (its tab, if any, closes without
  // telling onTabClosed); null when the window does not host it.
  std::unique_ptr<SessionPane> detachPane(SessionPane* pane);
  // Hosts the pane, as the active tab when asked; a placement moves the
  // window to that rectangle first.
  void attachPane(std::unique_ptr<SessionPane> pane, bool asTab, const RECT* placement);
  // The pane this window owns for the engine, or null.
  SessionPane* paneOf(const SessionEngine* engine) const;
  bool hasTab(const SessionPane* pane) const;
  bool visible() const;
  bool minimised() const;

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  void OnCloseRequested() override;
  void OnActivated(bool active) override;

  std::vector<SessionPane*> panes;  // owned through the content tree
  std::vector<SessionPane*> tabs;   // in tab order
  SessionPane* active = nullptr;
  uint32_t clipboardMode = 1;
  bool confineWish = false;
  int sessionOpenMode = 0;
  int tabLabelMode = 0;
  bool detached = false;  // a window a tab was pulled out into
  int opacity = 100;

  std::function<void(SessionPane* pane)> onActivePaneChanged;
  std::function<void(SessionPane* pane)> onTabClosed;
  std::function<void()> onWindowActivated;
  // The state page's connect, retry and reconnect buttons: the pane's device
  // again, with the new password when it is not empty.
  std::function<void(SessionPane* pane, const std::wstring& password)> onRetry;
  SessionStatePage* page = nullptr;
  Banner* banner = nullptr;

  // Shows the active pane's notice in the banner, or clears it.
  void syncBanner();

 private:
  void syncTabs();
  void paneStageChanged(SessionPane* pane);
  void removeTab(SessionPane* pane);
  void hostPane(SessionPane* pane);
  void buildPage();
  // Binds the page to the active pane while that pane connects, waits,
  // loads, lost its link or has ended, and shows the pane's view otherwise.
  void syncPage();
  // The banner's action: the folder of the active pane's notice path.
  void openNoticeFolder();

  ui::Tabs* tabStrip_ = nullptr;
  Box* paneArea_ = nullptr;
};

}  // namespace kelvaron

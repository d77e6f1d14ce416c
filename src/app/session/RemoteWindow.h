// A session window: the tabs of the controlling sessions it hosts, one
// SessionPane each, with the active one shown. The main window owns one main
// session window and hands each new session to openSession; further windows
// hold tabs pulled out of another one. The active pane's picture shows in its
// video view; while its session connects, waits, loads, lost its link or has
// ended, the window's one SessionStatePage covers it. The notice banner above
// the panes shows the active pane's current notice. Closing the window asks
// before it ends a connected session and then only hides the window.
//
// Split by concern:
//   RemoteWindow.cpp        creation, window messages, activation, the main window's settings
//   RemoteWindowTabs.cpp    sessions, panes and tabs, the title, showing the window
//   RemoteWindowClose.cpp   closing tabs and the window, the disconnect question, hiding
//   RemoteWindowStage.cpp   the state page: its actions and when it covers the view
//   RemoteWindowBanner.cpp  the notice banner and its folder action
//   RemoteWindowPopups.cpp  the control center, the statistics card, the snapshot and the actions
//   RemoteWindowSecurity.cpp the security card
//   RemoteWindowGrab.cpp    the keyboard grab, the hot keys and cursor confinement
//   RemoteWindowMini.cpp    mini mode and the window's opacity
//   RemoteWindowBar.cpp     the title bar: tabs, tools, quick menus, tips
//   RemoteWindowFullscreen.cpp full screen, the float bar and the bar reveal
//   RemoteWindowPlace.cpp   placing and showing the window, its saved place per device
//   RemoteWindowSplit.cpp   panes leaving for another session window and arriving
//
// UI thread only; activeEngine is also read by the keyboard grab's thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/session/WindowPlace.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiTimer.h"
#include "engine/session/CursorConfine.h"
#include "engine/session/KeyGrab.h"
#include "ui/window/Window.h"

namespace kelvaron {

class Banner;
class BarTools;
class Box;
class FloatBar;
class SessionBar;
class TabStrip;
class TipPopup;
class ControlCenter;
class QuickPanel;
class SecurityCard;
class StatsCard;
struct CcState;
enum class CcAction : uint32_t;
class DialogWindow;
class SessionEngine;
class SessionPane;
class SessionStatePage;

constexpr wchar_t kRemoteWindowClass[] = L"KelvaronSession";
constexpr int kRemoteWindowWidthDip = 960;
constexpr int kRemoteWindowHeightDip = 600;
constexpr int kRemoteWindowMinWidthDip = 640;
constexpr int kRemoteWindowMinHeightDip = 360;

// The window exists and is visible.
inline bool window_shown(const ui::Window* w) { return w && w->hwnd && IsWindowVisible(w->hwnd); }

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
  RemoteWindow(const RemoteWindow&) = delete;
  RemoteWindow& operator=(const RemoteWindow&) = delete;

  // Every live session window, in the order they were made.
  static std::vector<RemoteWindow*>& instances();

  // Creates the system window, hidden until a session is ready to show.
  bool Open();

  // ---- Sessions and tabs (RemoteWindowTabs.cpp).
  // Shows the engine's session as a tab, reusing its pane from any session
  // window (a pane that is a tab of another window is shown there), applies
  // the options and the code and makes it the active tab. The window itself
  // shows once the session is connected or has a picture (openAs).
  SessionPane* openSession(SessionEngine* engine, HWND opener, const SessionOptions& options,
                           const std::wstring& code);
  // Makes the pane (one of the tabs, or null) the active tab.
  void showPane(SessionPane* pane);
  // Takes a finished pane out of the tabs (the neighbour becomes active; an
  // emptied window hides) and reports it through onPaneClosed, also when it
  // was not a tab. The pane stays owned for a later connect of its engine.
  void removePane(SessionPane* pane);
  // Places and shows the window for a pane whose session is ready (0 x 0) or
  // reported its picture size; a visible window is only brought forward.
  void openAs(SessionPane* pane, int width, int height);
  // Restores or shows the window and brings it to the front.
  void activate();
  // Takes the pane out of this window (its tab, if any, closes without
  // onPaneClosed); null when the window does not own it.
  std::unique_ptr<SessionPane> detachPane(SessionPane* pane);
  // Owns the pane, as the active tab when asked; a placement moves a hidden
  // window to that rectangle first. Null for an empty pointer.
  SessionPane* attachPane(std::unique_ptr<SessionPane> pane, bool asTab, const RECT* placement);
  // The pane this window owns for the engine, or null.
  SessionPane* paneOf(const SessionEngine* engine) const;
  bool hasTab(const SessionPane* pane) const;
  bool visible() const;
  bool minimised() const;
  // The pane's label as the tab label mode names it: the label, the device
  // code, or both.
  std::wstring paneTitle(const SessionPane* pane) const;

  // ---- Closing (RemoteWindowClose.cpp).
  // A tab's close button and the disconnect action (null: the active tab):
  // a connected session in a visible window is asked about first.
  void requestClose(SessionPane* pane);
  // Ends every session of the window without asking.
  void disconnectAll();
  // Hides the window and lets go of what it held for its sessions.
  void hideWindow();
  // Asks the question in a modeless dialog and runs the action when the user
  // agrees; nothing while another question is open.
  void confirmDisconnect(const std::wstring& question, std::function<void()> action);
  // Closes the open question without running its action.
  void dismissConfirm();

  // ---- Keyboard grab, hot keys and cursor confinement (RemoteWindowGrab.cpp).
  // Starts the grab, or only re-checks its suspension when it runs and is
  // the grab the hook serves; a grab another window started after this
  // one's is started again.
  void startKeyGrab();
  void stopKeyGrab();
  // Suspends the grab while the active session is not ready for keys.
  void syncKeyGrab();
  void toggleKeyGrab();
  // Hot-key slot 1..8; any other slot does nothing.
  void runHotkey(int slot);
  // The window's own key presses while a state page has the focus: the tab
  // keys and, in full screen, the full-screen key. True when taken.
  bool handleWindowKey(WPARAM virtualKey, LPARAM flags);
  void toggleConfine(bool on, bool note);
  void syncConfine();
  // The slot's key combination as shown; empty when unbound.
  std::wstring hotkeyText(int slot) const;

  // ---- Mini mode and opacity (RemoteWindowMini.cpp).
  void setMini(bool on);
  void applyOpacity();

  // ---- Full screen and the bar's reveal (RemoteWindowFullscreen.cpp).
  void setFullscreen(bool on);
  // After every change of full screen or mini mode.
  void applyBarMode();
  void setBarShown(bool shown);
  // Shows the bar in mini mode (or full screen) when the pointer asks for it.
  void revealBar();
  // Keeps the session bar up in full screen and mini mode ("session/pin_bar").
  void setPinBar(bool on);
  // The pointer touched the window's top edge.
  void onTopEdge();
  // Fits a full-screen window to the monitor it is on now.
  void refitFullscreen();
  bool setupFloatBar();
  void syncFloatBar();
  // The float bar's tools while it shows expanded in full screen, else the title bar's.
  BarTools* activeTools() const;

  // ---- The title bar (RemoteWindowBar.cpp).
  std::unique_ptr<ui::Widget> buildTitleBar();
  void wireTools(BarTools& tools);
  // Kinds 1 displays, 2 quality, 3 sessions; under the anchor, or 8 DIPs
  // inside the window's top-right corner without one.
  void showQuickMenu(int kind, ui::Widget* anchor);
  void onChipHover(bool entered);
  // The tooltip hook of the window's and the float bar's hosts; `rect` in
  // DIPs of the owner's client area.
  bool showTip(HWND owner, float ownerScale, const std::wstring& text, const ui::Rect& rect);
  bool anyPopupVisible() const;
  // The widget's rectangle in screen pixels.
  RECT screenRectOf(const ui::Widget* widget) const;
  void syncCloseTool();
  void syncMaximizeTool();
  void syncTabButtons();
  void trackRecordings();

  // ---- Placement (RemoteWindowPlace.cpp).
  // Moves the window to the pane's saved place, fitted to today's monitors;
  // false when there is none. `maximized` takes the saved flag.
  bool restorePlace(SessionPane* pane, bool* maximized);
  // Sizes the window to the picture (or 960 x 600 DIPs) on the opener's
  // monitor, centred.
  void defaultPlace(int width, int height);
  // The window's normal place and its monitor's DPI; false without one.
  bool capturePlace(PlaceRecord* out) const;
  // Stores the place for every device with a picture among the tabs.
  void savePlace();

  // ---- The main window's settings (RemoteWindow.cpp).
  void setTabLabelMode(int mode);
  void setClipboardDefault(int mode);
  void setConfineDefault(bool on);
  void setOpenMode(int mode);
  // The window's opacity in percent, kept within 30..100 and saved as
  // "session/opacity".
  void setOpacity(int percent);

  // ---- Refreshers.
  // The tab strip and its logs: nothing until the window has its bar.
  void syncTabs();
  void syncTitle();
  // Shows the active pane's notice in the banner, or clears it.
  void syncBanner();
  // The bar's controls: nothing until the window has its bar.
  void syncControls();
  // Binds the page to the active pane while that pane connects, waits,
  // loads, lost its link or has ended, and shows the pane's view otherwise.
  void syncPage();

  // ---- The popups (RemoteWindowPopups.cpp, RemoteWindowSecurity.cpp).
  // Makes the control center, the statistics card, the security card and
  // the quick panel (their windows come with their first show).
  void setupPopups();
  void setupSecurityCard();
  // Destroys them, before the window itself goes.
  void dropPopups();
  // Runs one action of the control center or the window's tools.
  void runAction(CcAction action);
  void toggleControlCenter();
  void toggleSecurityCard();
  // Hides every popup but `keep`.
  void closePopups(const ui::Window* keep);
  // The active session and the window's modes as the popups read them.
  CcState snapshot() const;
  void syncSecurity(const CcState& state);
  void fillStatsCard(SessionPane* pane, bool live);
  void syncStatsChips();
  void pollStatsCard();
  // The open popups follow the active session.
  void syncPopups();
  // Where the popups open without a bar: 8 DIPs inside the window's
  // top-right corner, in screen pixels.
  RECT popupFallback() const;
  // The widget's screen rectangle, or the fallback when it does not show.
  RECT anchorOr(const ui::Widget* widget) const;

  std::unique_ptr<ControlCenter> controlCenter;
  std::unique_ptr<StatsCard> statsCard;
  std::unique_ptr<SecurityCard> securityCard;
  std::unique_ptr<QuickPanel> quickPanel;
  UiTimer statsTimer;

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnCloseRequested() override;
  void OnResized() override;
  void OnActivated(bool active) override;

  // Hooks the main window installs; an empty hook is skipped.
  std::function<void(SessionPane* pane)> onActivePaneChanged;
  std::function<void(SessionPane* pane)> onFileTransfer;
  std::function<void()> onNewSession;
  std::function<void()> onShowMain;
  std::function<void(SessionPane* pane)> onSplitOrMerge;
  std::function<void(SessionPane* pane)> onPaneClosed;
  std::function<void()> onActivated;
  std::function<void(SessionPane* pane)> onReverse;
  // The state page's connect, retry and reconnect buttons: the pane's device
  // again, with the new password when it is not empty.
  std::function<void(SessionPane* pane, const std::wstring& password)> onRetry;

  std::vector<SessionPane*> panes;  // owned through the content tree
  std::vector<SessionPane*> tabs;   // in tab order
  SessionPane* active = nullptr;
  std::atomic<SessionEngine*> activeEngine{nullptr};
  HWND opener = nullptr;
  bool detached = false;  // a window a tab was pulled out into
  DialogWindow* confirm = nullptr;
  SessionPane* askedPane = nullptr;  // the pane a one-session question asks about
  int opacity = 100;
  bool placed = false;
  bool grabWanted = true;
  bool maximizedBySetting = false;
  int openMode = 0;  // 0 window, 1 maximized, 2 full screen
  int tabLabelMode = 0;
  int clipboardDefault = -1;
  bool confineWanted = false;
  int confineDefault = -1;
  bool windowActive = false;
  bool sizing = false;
  bool wasIconic = false;

  // The keyboard grab: its callbacks run on the grab's thread and read only
  // the key rules and activeEngine.
  KeyGrab keyGrab;
  bool grabSuspendedLogged = false;
  UiPoster poster;
  CursorConfine confine;
  UiTimer confineTimer;  // re-checks the confinement every 500 ms while wanted
  // Full screen is driven by the session bar; mini mode by RemoteWindowMini.
  bool fullscreen = false;
  bool mini = false;
  bool pinned = false;  // "session/pin_bar"
  bool barShown = true;
  WINDOWPLACEMENT miniPlacement{};  // before mini mode; length 0 until saved
  WINDOWPLACEMENT fullPlacement{};  // before full screen; length 0 until saved
  UiTimer miniEdgeTimer;
  int miniEdgeCount = -1;
  uint64_t miniEdgeChecks = 0;  // the edge watch's ticks so far (tests wait for ticks by it)
  int opacityApplied = 100;

  SessionStatePage* page = nullptr;
  Banner* banner = nullptr;

  // The title bar and the float bar (RemoteWindowBar.cpp, RemoteWindowFullscreen.cpp).
  SessionBar* sessionBar = nullptr;
  TabStrip* tabStrip = nullptr;
  BarTools* barTools = nullptr;
  std::unique_ptr<FloatBar> floatBar;
  std::unique_ptr<TipPopup> tipWindow;
  std::vector<std::pair<SessionPane*, int64_t>> recordings;  // with the time each was first seen recording
  std::string lastControls;
  std::string lastTabLabels;
  std::string lastTabSummary;
  UiTimer barHideTimer;
  UiTimer edgeDwellTimer;
  UiTimer chipHoverTimer;
  bool edgeArmed = false;
  bool restoring = false;

 private:
  void wirePane(SessionPane* pane);
  void onPaneState(SessionPane* pane, int state);
  void onPaneStage(SessionPane* pane);
  // Takes the pane out of the tabs, showing the neighbour or hiding the
  // emptied window; false when it was not a tab.
  bool dropTab(SessionPane* pane);
  // Ends one session at the user's request: no page follows it.
  void endByUser(SessionPane* pane);
  // The pane's stage again, told to the window when it changed.
  void restage(SessionPane* pane);
  // The question for one connected session: its label, told apart from the
  // other tabs'.
  std::wstring closeQuestion(const SessionPane* pane) const;
  void buildPage();
  // The banner's action: the folder of the active pane's notice path.
  void openNoticeFolder();
  // The active engine presents its last picture again.
  void requestRepaint();
  // The active view's cursor clip and transform follow a moved or resized
  // window.
  void refitActiveView();
  // The messages of the window's modes (grab keys, confinement, mini mode's
  // size limits, the end of a move); true when one was consumed.
  bool modeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  // The system maximized the mini window: mini mode ends.
  void miniMaximized();
  // Every 150 ms in mini mode: the pointer resting above the top edge reveals the bar.
  void watchMiniEdge();
  // The monitors a saved place may go to, the current one first.
  std::vector<MonitorArea> placeMonitors() const;
  // Tab i of the strip from pane i; its title.
  std::wstring fillTab(size_t index);
  void syncSessionTitles();
  // The bar hide timer's check: hides the bar once the pointer is away.
  void checkBarHide();
  void showStatsCardAtChip();

  Box* paneArea_ = nullptr;
  std::string lastTitle_;
};

}  // namespace kelvaron

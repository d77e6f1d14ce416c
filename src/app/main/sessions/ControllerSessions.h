// The sessions this device controls, as the main window owns them: the
// session engines and the window's record of each connect, the session
// windows (the main one and the detached ones), the file transfer window and
// the host side's transfer progress, second factors and the connects held
// while the app is locked. It reaches the rest of the window through
// `MainFrame`, and the host side for the transfers of a served controller.
//
// Files: ControllerSessions.cpp (made and torn down, the held connects),
// ControllerSessionsConnect.cpp (connecting, identity prompts, retries,
// recent targets, clipboard invitations), ControllerSessionsTabs.cpp (the
// engines, the tabs and the mirrors of the live sessions),
// ControllerSessionsWire.cpp (an engine's signals), ControllerSessionsDetach.cpp
// (the requests a session window raises, detached windows),
// ControllerSessionsTransfer.cpp, ControllerSessionsFactors.cpp,
// ControllerSessionsCommands.cpp (the "session" commands), SessionEndNotes
// and SessionEndCodes (what the end of a session shows).
//
// UI thread only: the public methods check it in test builds
// (assert_ui_thread). Tasks it posts check the frame's `alive` flag first.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/main/frame/MainFrame.h"
#include "app/shell/LaunchOptions.h"
#include "core/signal/Signal.h"
#include "core/signal/UiTimer.h"

namespace ui {
class Dialog;
}

namespace kelvaron {

class DialogWindow;
class FileTransferWindow;
class HostSide;
class RemoteWindow;
class SessionEndNotes;
class SystemProgress;
class TextField;
struct SessionOptions;
struct Settings;

// The window's record of the latest connect on one session engine. The
// password is wiped whenever the record is rewritten and when the window goes.
struct ConnectRecord {
  std::string target;
  std::string password;
  bool usedSavedPassword = false;
  bool authorizedOnce = false;
  int32_t mode = kConnectAsTabs;
  bool files = false;
  bool viewOnly = false;
  bool transferOpened = false;
  DialogWindow* identityPrompt = nullptr;
  std::wstring status;
  bool reverse = false;  // connecting back to a host that invited this device
};

// A command's number: leading spaces and a sign, digits up to the first
// other character (0 for none), saturated to the int32 range.
int32_t commandNumber(std::wstring_view text);
// A session command as the log shows it: the prefix alone for the texts that
// carry a password or a typed text.
std::string sessionCommandLogForm(const std::wstring& command);

// The six digits of a second-factor code, spaces skipped; false for any other text.
bool factorCodeOf(const std::wstring& text, uint32_t* code);

// At most this many session tabs, over every session window.
constexpr size_t kMaxSessionTabs = 32;

class ControllerSessions {
 public:
  enum FactorKind : int { kFactorCode = 0, kFactorOsPassword = 1 };
  struct FactorPrompt {
    ui::Dialog* dialog = nullptr;
    TextField* field = nullptr;
    SessionEngine* engine = nullptr;
    int kind = kFactorCode;
  };
  struct HeldRetry {
    SessionEngine* engine = nullptr;
    std::wstring password;
  };
  struct HeldIdentityConnect {
    SessionEngine* engine = nullptr;
    std::wstring code;
    std::wstring password;
    bool changed = false;
    int32_t mode = kConnectAsTabs;
  };

  ControllerSessions(MainFrame& frame, HostSide& host, const LaunchOptions& launch);
  ~ControllerSessions();
  ControllerSessions(const ControllerSessions&) = delete;
  ControllerSessions& operator=(const ControllerSessions&) = delete;

  // The pages the sessions write to; before startSessionWindows.
  void attach(const FramePages& pages);
  // Teardown, in the main window's order: the signals' connections go with
  // the window's own; after the window's prompts, the phase timer, the end
  // notes, the transfer window and the progress drivers (they hold callables
  // into the engines), then the engines (each releases its picture while the
  // session window it drew into still exists), the windows, and the wiped
  // records and held connects. Each step may run again; the destructor runs
  // them all.
  void disconnectSignals();
  void end();

  // ---- Connecting (ControllerSessionsConnect.cpp, ControllerSessionsTabs.cpp,
  // ControllerSessionsWire.cpp).
  // The main session window and the remote page's session callbacks.
  void startSessionWindows();
  void startConnect(const std::wstring& code, const std::wstring& password, bool acceptChanged, bool confirmFirst,
                    bool skipCodeCheck, int32_t mode, SessionEngine* engine);
  void retrySession(SessionPane* pane, const std::wstring& password);
  void askIdentity(SessionEngine* engine, const std::wstring& code, const std::wstring& fingerprint, bool changed);
  void onSessionAuthorized(SessionEngine* engine);
  std::wstring failureText(SessionEngine* engine, const std::wstring& message);
  void syncRecents();
  // A connect invitation copied to the clipboard since the last look: shown
  // on the remote page's banner; useInvite answers the banner.
  void checkClipboardInvite();
  void useInvite(bool use);
  void wireSession(SessionEngine* engine);
  // At the first authorization of a file-transfer connect: the transfer
  // window opens once, bound to that session; otherwise only the binding
  // follows.
  void openTransferForFiles(SessionEngine* engine);
  // Remembers the host's network adapter addresses for waking it.
  void recordWakeAddress(SessionEngine* engine, const std::string& addresses);
  SessionEngine* claimSessionEngine();
  SessionEngine* currentSession();
  void updateSessionPhase();
  void syncSessionUi();
  void showSession(SessionEngine* engine);
  void stopSession(SessionEngine* engine);
  void noteSessionEnd(SessionEngine* engine, const std::wstring& reason, const std::wstring& summary);
  std::wstring sessionLabel(const std::string& target, const SessionPane* pane) const;
  // The pane of the engine in any session window, and the window that owns it.
  SessionPane* findPane(const SessionEngine* engine, RemoteWindow** owner = nullptr) const;
  // Every tab of every session window, the main one's first.
  std::vector<SessionPane*> openTabs() const;
  // The closed tab that gives way to a new connect under the tab limit, or null.
  SessionPane* tabToGiveWay() const;
  SessionOptions sessionOptions(const Settings& settings, bool viewOnly) const;
  // A session this window controls is connected.
  bool controllingNow() const;
  // Marks the connect just started on `engine` as one back to a host that
  // invited this device; false when it has no record or ended at once.
  bool markReverseConnect(const SessionEngine* engine);
  // The session of `engine` ends without a closed page or an end note.
  void endQuietly(const SessionEngine* engine);
  static bool engineLive(const SessionEngine* engine);
  static bool attemptRunning(const SessionEngine* engine);

  // ---- Session windows (ControllerSessionsDetach.cpp).
  void setupRemote(RemoteWindow& window);
  // Pulls the pane out of the main session window into a window of its own,
  // or from a detached window back into the main one.
  void detachTab(RemoteWindow& window, SessionPane* pane);
  // Removes the detached windows without tabs after the current message.
  void reapDetachedLater();
  void reapDetached();
  bool canOpenSession() const;
  // A session window's "new session": the remote page with the focus in its
  // code box, or a toast when no further tab may open.
  void openNewConnection();
  bool sessionWindowInFront() const;
  void applySessionSettings(RemoteWindow& window, const Settings& settings);
  // Every session window takes over the saved settings.
  void applySettings(const Settings& settings);

  // ---- Connects held while the app is locked (ControllerSessions.cpp).
  // Wipes and drops the held retry and fingerprint connect.
  void dropHeldConnects();
  bool holdsConnect() const { return heldRetry_.engine || heldIdentityConnect_.engine; }
  void runHeldIdentityConnect();
  void runHeldRetry();

  // ---- File transfer (ControllerSessionsTransfer.cpp).
  // Makes the transfer window and the host side's progress drivers and
  // wires them to the host engine; after the host engine was made.
  void startTransfers();
  void wireSessionTransfers(SessionEngine* engine);
  void rebindTransferWindow();
  void syncTransferPage();
  void openTransferWindow();
  void sendFiles(const std::wstring& files, const std::wstring& destination);
  void transferCommand(const std::wstring& command);
  // The same-name policy of "send" and "pull": 0 rename, 2 overwrite, 4 skip.
  uint32_t sameNamePolicy() const { return transferPolicy_; }

  // ---- Commands and second factors (ControllerSessionsCommands.cpp,
  // ControllerSessionsFactors.cpp).
  // One "session" command for the current tab.
  void sessionCommand(const std::wstring& command);
  // Logs what the session's key rules do with a key or combination.
  void keyTest(const std::string& text);
  void askFactor(SessionEngine* engine, int kind, int triesLeft, bool lastWrong);
  // "totp…" and "oslogin…": answers or cancels the open prompt; false for
  // any other text.
  bool factorCommand(const std::wstring& command);
  // Closes the prompt of an engine whose connect ended, without an answer.
  void forgetFactorPrompt(SessionEngine* engine);

  // ---- What the window and the tests read.
  const std::vector<std::unique_ptr<SessionEngine>>& engines() const { return sessionEngines_; }
  const std::map<const SessionEngine*, ConnectRecord>& records() const { return connectRecords_; }
  RemoteWindow* mainSessionWindow() const { return remoteWindow_.get(); }
  const std::vector<std::unique_ptr<RemoteWindow>>& detachedSessionWindows() const { return detachedWindows_; }
  FileTransferWindow* transfers() const { return transferWindow_.get(); }
  const FactorPrompt& openFactorPrompt() const { return factorPrompt_; }
  // The engine whose connect the remote page's status line follows.
  SessionEngine* statusSession() const { return statusEngine_; }
  // The device code of the clipboard invitation the banner offers.
  const std::string& invitationCode() const { return inviteCode_; }
  RemoteWindow* latestSessionWindow() const { return lastSessionWindow_; }
  // What the transfer window is bound to: 0 nothing, 1 a controlling session, 2 the host side.
  int transferBinding() const { return transferMode_; }
  SessionEngine* transferSession() const { return transferEngine_; }
  // The same, for the tests and the gallery that stage what a window shows.
  std::vector<std::unique_ptr<SessionEngine>>& engines() { return sessionEngines_; }
  std::map<const SessionEngine*, ConnectRecord>& records() { return connectRecords_; }
  FactorPrompt& openFactorPrompt() { return factorPrompt_; }

 private:
  MainFrame& frame_;
  HostSide* hostSide_;
  const LaunchOptions& launchOptions_;
  std::shared_ptr<bool> alive_;
  RemotePage* remotePage_ = nullptr;
  DevicesPage* devicesPage_ = nullptr;
  HistoryPage* historyPage_ = nullptr;
  TransferPage* transferPage_ = nullptr;
  PageStack* contentStack_ = nullptr;
  Tray* tray_ = nullptr;

  std::vector<std::unique_ptr<SessionEngine>> sessionEngines_;
  std::map<const SessionEngine*, ConnectRecord> connectRecords_;
  std::unique_ptr<RemoteWindow> remoteWindow_;
  std::vector<std::unique_ptr<RemoteWindow>> detachedWindows_;
  RemoteWindow* lastSessionWindow_ = nullptr;
  SessionEngine* statusEngine_ = nullptr;
  std::string inviteCode_;
  std::string invitePassword_;  // wiped when replaced and when the window goes
  DWORD clipboardSeq_ = 0;
  HeldRetry heldRetry_;
  HeldIdentityConnect heldIdentityConnect_;
  UiTimer phaseTimer_;
  std::unique_ptr<SessionEndNotes> endNotes_;
  std::vector<Connection> sessionConnections_;
  std::vector<Connection> connections_;
  size_t traySessionCount_ = 0;
  // Sessions ended because their host came to control this device: no end note.
  std::set<const SessionEngine*> quietEnds_;

  std::unique_ptr<FileTransferWindow> transferWindow_;
  std::unique_ptr<SystemProgress> hostSendProgress_;
  std::unique_ptr<SystemProgress> hostReceiveProgress_;
  int transferMode_ = 0;  // 0 nothing bound, 1 a controlling session, 2 the host side
  SessionEngine* transferEngine_ = nullptr;
  uint32_t transferPolicy_ = 0;
  FactorPrompt factorPrompt_;
};

}  // namespace kelvaron

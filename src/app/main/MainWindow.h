// The program's main window: the frame (sidebar, top bar, content pages and
// the lock page's slot), the toast router every other part of the interface
// uses, the window messages it answers, the commands a second launch hands
// over, and the teardown order of everything it owns.
//
// UI thread only. Tasks it posts check the shared `alive` flag first.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/ChatText.h"
#include "app/kit/ControllerInput.h"
#include "app/kit/Prompts.h"
#include "app/main/HostStatus.h"
#include "app/pages/MainPages.h"
#include "app/pages/UpdateStatus.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/Tray.h"
#include "core/store/AppLock.h"
#include "core/shell/KeepAwake.h"
#include "core/signal/Signal.h"
#include "core/signal/UiTimer.h"
#include "engine/host/HostTypes.h"
#include "engine/host/ServedPeers.h"
#include "ui/window/Window.h"

namespace ui {
class Dialog;
}

namespace kelvaron {

class Box;
class BusyMarker;
class CameraShare;
class ChatWindow;
struct Settings;
struct ClipFileEvent;
struct TransferRow;
class HostAccessories;
struct AccessoryParts;
class HostEngine;
struct HostSystem;
class HostPanel;
class HostPrintService;
class PointerOverlay;
class IconTool;
class PageStack;
class Sidebar;
class TextView;
class WallpaperHider;
class RemotePage;
class DevicesPage;
class TransferPage;
class HistoryPage;
class SettingsPage;
class AccountPage;
class Tray;
class PresenceMonitor;
class DialogWindow;
struct DialogSpec;
class RemoteWindow;
class SessionEngine;
class SessionEndNotes;
class SessionPane;
struct SessionOptions;
class TextField;
class Account;
struct AccountReply;
class LockPage;
class FileTransferWindow;
class SystemProgress;
class LanScan;
struct LanDevice;
class Updater;
class NoticeBoard;

constexpr wchar_t kMainWindowClass[] = L"KelvaronMain";
constexpr float kMainContentWidth = 620;
constexpr float kMainHeight = 540;

// Content page indices; 4 is an empty placeholder.
enum MainPage : int {
  kPageRemote = 0,
  kPageDevices = 1,
  kPageTransfer = 2,
  kPageHistory = 3,
  kPagePlaceholder = 4,
  kPageSettings = 5,
  kPageAccount = 6,
};

// One command line split at its tabs: the verb and up to three arguments
// (fields past the fourth are ignored); `fields` counts them all.
struct PipeCommand {
  std::wstring verb;
  std::wstring arg1;
  std::wstring arg2;
  std::wstring arg3;
  size_t fields = 0;
};
PipeCommand splitPipeCommand(const std::string& line);

// The command name of a tray menu item kind ("-" for the separator and
// anything unknown).
const char* trayCommandName(unsigned kind);
// The largest item number a "tray:" command reads; longer digit runs stop there.
constexpr long long kMaxTrayItemNumber = 1 << 20;

// The content index of the launch option `page` (0..6; anything else is 0).
int launchPageIndex(int page);
// The top bar's title of a content page (empty for the placeholder or out of range).
std::wstring mainPageTitle(int index);

// How a connect asks to run: 0 as the remote page's mode tabs say, 1 control,
// kConnectFileTransfer (2) or kConnectViewOnly (3).
constexpr int32_t kConnectAsTabs = 0;
constexpr int32_t kConnectControl = 1;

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

class MainWindow : public ui::Window {
 public:
  explicit MainWindow(LaunchOptions launch);
  ~MainWindow() override;

  // Creates and shows (or, for --tray, hides) the window; false when it
  // cannot be made.
  bool Open();
  // A command line a second launch handed over: false only while quitting.
  // A lower-integrity client can only raise the window.
  bool onPipeCommand(const std::string& line, bool trusted);
  // While the app is locked: holds a "connect" line until unlock and takes
  // (ignores) every other line but the lock's and the tray's own words; true
  // when it took the line.
  bool filterWhileLocked(const std::wstring& verb, const std::wstring& argument, const std::string& line);
  // True when the verb is one the window knows.
  bool runCommand(const PipeCommand& command);
  void appCommand(const std::wstring& command);
  // The "pull" verb: a file or folder of the peer into a local folder.
  void pullFiles(const std::wstring& remotePath, const std::wstring& localFolder);
  void raise();

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnCloseRequested() override;
  void OnDestroyed() override;

  // The one toast entry point (tone: theme::Tone).
  void toast(int tone, const std::wstring& text, bool force);
  void showPage(int index);
  void openSettings();
  void updateTopBarHint();
  void toggleSidebar();
  // Minimise and close buttons appended to the bar.
  std::pair<IconTool*, IconTool*> makeWindowButtons(ui::Widget* bar);
  // True when closing quits rather than hiding to the tray.
  bool closeQuits() const;
  void updateCloseButtonTip();
  // Switches the palette to light or dark and repaints every toolkit window.
  void applyTheme(bool light);

  // The notification-area icon and the handlers behind its menu.
  void setupTray();
  void trayQuit(bool fromController);
  // Empty when quitting disconnects nobody.
  std::wstring quitWarning() const;
  RemotePage::HostPeople controllerNames() const;
  void quit();
  // `window/position`: the top-left corner in screen pixels, "x,y".
  void saveWindowPosition();
  bool restoreWindowPosition();
  void setListening(bool on);
  // The tray's recent devices: the latest distinct targets, each starting a connect.
  std::vector<Tray::Item::Entry> recentDeviceEntries();

  // Creates the host engine and its accessories, wires them and starts
  // listening when `host/listen` allows.
  void startEngines();
  void wireHost();
  // The remote page's callbacks that the host's facts need.
  void wireRemotePage();
  void onHostState(int state);
  void onRelayState(int state);
  void onHostCredentials(const std::wstring& code, const std::wstring& password, uint16_t port);
  void setDeviceCodeText(const std::wstring& text);
  // Locks the computer unless KELVARON_NO_LOCK is set.
  void lockWorkstation();
  // A served session of `engine` ended (`closed`: ended by either side
  // rather than lost): once nobody is served any more, removes the virtual
  // display and locks the computer when asked.
  void onServingEnded(bool closed, const HostEngine* engine);
  // The interface of the service's system-host agent.
  bool serviceMode() const;
  // The presence monitor's answer: the pages' online marks, the devices
  // item's badge and the online reminders.
  void applyPresence(const std::vector<std::string>& codes, bool online);
  // Announces the reminded devices that went online or offline since the
  // last answer; the first answer only records their states.
  void onPresence(const std::set<std::string>& online);
  // Hands the presence monitor the codes of the merged device list and of
  // every device with an online reminder.
  void watchPresence();
  // Polls while shown, or while any device has an online reminder.
  void setPresenceActive(bool shown);
  // Takes over the host preferences of the settings and applies what
  // depends on them; runs again every minute with the settings read anew.
  void applyHostPrefs(const Settings& settings);
  // Keep-awake and the busy marker that holds back a service update.
  void markUpdateBusy();
  // Hides the wallpaper while this computer is controlled, when asked to.
  void syncWallpaper();

  // ---- Controlling sessions (MainWindowConnect, MainWindowSessions, MainWindowSessionWire).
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
  void OnActivated(bool active) override;
  void wireSession(SessionEngine* engine);
  // At the first authorization of a file-transfer connect: the transfer
  // window opens once, bound to that session; otherwise only the binding
  // follows.
  void openTransferForFiles(SessionEngine* engine);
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
  // The requests a session window raises (MainWindowDetach).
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
  // Wipes and drops the held retry and fingerprint connect.
  void dropHeldConnects();
  static bool engineLive(const SessionEngine* engine);
  static bool attemptRunning(const SessionEngine* engine);

  // ---- File transfer (MainWindowTransfer).
  // Makes the transfer window and the host side's progress drivers and
  // wires them to the host engine; after startEngines made it.
  void startTransfers();
  void wireSessionTransfers(SessionEngine* engine);
  void rebindTransferWindow();
  void syncTransferPage();
  void openTransferWindow();
  void sendFiles(const std::wstring& files, const std::wstring& destination);
  void transferCommand(const std::wstring& command);
  std::unique_ptr<FileTransferWindow> transferWindow;
  std::unique_ptr<SystemProgress> hostSendProgress;
  std::unique_ptr<SystemProgress> hostReceiveProgress;
  int transferMode = 0;  // 0 nothing bound, 1 a controlling session, 2 the host side
  SessionEngine* transferEngine = nullptr;

  // One "session" command for the current tab (MainWindowSessionCommands).
  void sessionCommand(const std::wstring& command);
  // Logs what the session's key rules do with a key or combination.
  void keyTest(const std::string& text);
  // Second factors (MainWindowFactors).
  enum FactorKind : int { kFactorCode = 0, kFactorOsPassword = 1 };
  void askFactor(SessionEngine* engine, int kind, int triesLeft, bool lastWrong);
  // "totp…" and "oslogin…": answers or cancels the open prompt; false for
  // any other text.
  bool factorCommand(const std::wstring& command);
  // Closes the prompt of an engine whose connect ended, without an answer.
  void forgetFactorPrompt(SessionEngine* engine);
  struct FactorPrompt {
    ui::Dialog* dialog = nullptr;
    TextField* field = nullptr;
    SessionEngine* engine = nullptr;
    int kind = kFactorCode;
  };
  FactorPrompt factorPrompt;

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
  // ---- The app lock (MainWindowLock, MainWindowVerify).
  void setupAppLock();
  // Reasons are logged as given ("start", "manual", "idle", "password", ...).
  void lockApp(const char* reason);
  void unlockApp(const char* reason);
  void minimize();
  void unlockWithPassword(const std::wstring& password);
  void armIdleLock();
  void idleCheck();
  bool lockCommand(const std::wstring& command);
  void onAppLockChanged();
  void syncLockPage();
  void osUnlockApp();
  // `refused`: Windows passwords were typed and refused.
  using WindowsVerified = std::function<void(bool passed, const std::wstring& message, bool refused)>;
  // Runs `done` on the UI thread, at most once; a request while one runs is dropped.
  void verifyWithWindows(const std::wstring& reason, WindowsVerified done);
  // Asks Windows Hello whether it is ready; `logOnly` changes nothing.
  void startHelloCheck(bool logOnly);
  // The lock page's message line: a connect waits for the unlock.
  void showLockHold();
  void showLockWait(int tryResult);
  void saveLockRecord();
  void runHeldWork();
  AppLock lockRecord;
  int64_t lastActivity = 0;  // app_now_ms
  UiTimer idleTimer;
  bool verifying = false;
  bool helloAvailable = false;
  LockPage* lockPage = nullptr;

  // ---- Link requests (MainWindowLink).
  // Asks whether to connect to a link's target (mode "link", "link-files"
  // or "link-view"); a newer request replaces the one waiting.
  void askLinkConnect(const std::wstring& target, const std::wstring& mode);
  void answerLink(bool accepted);
  // "link-state", "link-accept", "link-decline".
  void linkCommand(const std::wstring& command);
  void closeLinkDialog();
  // The launch options' link: asked now, or after the unlock.
  void askLaunchLink();
  std::wstring linkTarget;
  std::wstring linkMode;
  DialogWindow* linkDialog = nullptr;

  // ---- The account and the sign-in gate (MainWindowAccount).
  void setupAccount(const std::string& apiBase);
  // A session token is held, or a test token or saved sign-in exists.
  bool hasSignIn();
  // Holds `resume` until a sign-in succeeds (true), or discards it when a
  // sign-in exists (false: the caller goes on).
  bool holdForSignIn(const std::wstring& target, std::function<void()> resume, bool ask);
  void refreshAccountDevices();
  bool accountCommand(const std::wstring& command);
  void syncAccountCard();
  void onAccountChanged();
  void onAccountReply(int op, const AccountReply& reply);
  void answerSignInGate(bool signIn);
  void openAccountPage();
  void resumeAfterSignIn();
  void closeSignInPrompt();
  void dropSignInHold();
  // The top bar's note while the account page waits for a held connect.
  std::wstring signInGateNote() const;
  std::unique_ptr<Account> account;
  std::wstring heldTarget;
  std::function<void()> heldAction;  // owns the held connect's password
  int64_t heldAt = 0;                // app_now_ms
  DialogWindow* signInPrompt = nullptr;
  int pageBeforeGate = -1;
  bool deviceListRetry = false;

  std::vector<std::unique_ptr<SessionEngine>> sessionEngines;
  std::map<const SessionEngine*, ConnectRecord> connectRecords;
  std::unique_ptr<RemoteWindow> remoteWindow;
  std::vector<std::unique_ptr<RemoteWindow>> detachedWindows;
  RemoteWindow* lastSessionWindow = nullptr;
  SessionEngine* statusEngine = nullptr;
  std::string inviteCode;
  std::string invitePassword;  // wiped when replaced and when the window goes
  DWORD clipboardSeq = 0;
  HeldRetry heldRetry;
  HeldIdentityConnect heldIdentityConnect;
  UiTimer phaseTimer;
  std::unique_ptr<SessionEndNotes> endNotes;
  std::vector<Connection> sessionConnections;
  size_t traySessionCount = 0;

  const LaunchOptions launchOptions;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  KeepAwake keepAwake;
  std::unique_ptr<BusyMarker> busyMarker;
  UiTimer hostPrefsTimer;  // re-reads the host preferences
  UiTimer lockTimer;       // the lock after a lost session
  std::unique_ptr<WallpaperHider> wallpaper;
  std::unique_ptr<HostEngine> hostEngine;
  std::unique_ptr<HostAccessories> hostAccessories;
  std::vector<Connection> connections;
  std::shared_ptr<int> relayHolder = std::make_shared<int>(1);
  RelayBanner relayBannerState;
  std::wstring ownCode;
  std::wstring ownCodeText;
  std::wstring controllerName;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<PresenceMonitor> presence;
  std::map<std::string, bool> presenceSeen;  // reminded device code -> online at the last answer
  DialogWindow* quitPrompt = nullptr;
  bool lockAfterSession = false;
  bool watchingOnly = false;
  bool keepAwakePref = true;
  bool screenOnPref = true;
  bool hideWallpaperPref = true;
  bool listening = true;
  bool appLocked = false;
  uint32_t transferPolicy = 0;  // same-name policy of "send" and "pull": 0 rename, 2 overwrite, 4 skip
  std::string heldCommand;  // a connect line held while locked; wiped when dropped
  ControllerInputState inputOrigin{};
  bool lastInputFromController = false;
  bool closeFromController = false;
  bool quitting = false;

  // ---- People at this computer: access requests, the voice-call prompt and
  // unlocking the security settings (MainWindowAccess.cpp), the guest
  // sessions and the host panel's list (MainWindowGuests.cpp).
  struct PendingAuth {
    const HostEngine* engine = nullptr;  // compared only, never owned
    AuthRequest request;
    int64_t queuedAt = 0;  // app_now_ms when queued
  };
  struct Guest {
    uint32_t id = 0;
    std::unique_ptr<HostEngine> engine;
    std::vector<Connection> connections;  // dropped before the engine
    std::wstring name;
    std::string fingerprint;
    bool serving = false;
    bool viewOnly = false;
    bool peerRecording = false;
    bool recording = false;  // its engine records the session, as it last said
    ServingFacts facts;
  };
  void onAuthRequest(const HostEngine* engine, const AuthRequest& request);
  void showNextAuth(const HostEngine* gone);
  void askVoiceCall(const std::wstring& caller);
  void unlockSecurity();
  void confirmLocalPresence();
  // The pages' restriction while this computer is controlled and not unlocked.
  void syncControlledState();
  // The main engine or a guest's, as a pointer the window may call; null otherwise.
  HostEngine* liveEngine(const HostEngine* engine) const;
  // Controllers served now: the first one and the serving guests.
  int servedControllers() const;
  bool controlledNow() const;
  void setupHostSide();
  // Ends the guests, closes the prompts and destroys the panel (teardown).
  void endHostSide();
  void setupGuests();
  void onGuestTicket(std::shared_ptr<GuestTicket> ticket);
  void guestGone(uint32_t id);
  void endGuests();
  void syncGuests();
  std::vector<PendingAuth> authQueue;
  DialogWindow* authDialog = nullptr;
  const HostEngine* authDialogEngine = nullptr;
  DialogWindow* presenceDialog = nullptr;
  bool securityUnlocked = false;
  bool unlockRunning = false;
  bool accountWithoutPassword = false;
  std::unique_ptr<HostPanel> hostPanel;
  std::vector<std::unique_ptr<Guest>> guests;
  uint32_t nextGuestId = 0;

  // ---- Several controllers: their actions and the guard of the actions that
  // disconnect everybody (MainWindowGuests.cpp).
  // id < 0 everyone, 0 the first controller, > 0 that guest; false when refused.
  bool guestPanelAction(int id, bool fromController, bool block);
  // kind: 0 turning remote control off, 1 quitting, 2 updating, 3 installing.
  // True (with its log line and the panel's note) when the action must not run.
  bool refuseFromController(bool fromController, const char* what, int kind);
  void disconnectGuest(Guest& guest);
  Guest* findGuest(uint32_t id);
  void onGuestState(uint32_t id, int state);
  void onGuestFacts(uint32_t id, ServingFacts facts);
  // A session's file transfers on the panel's list, under its owner (0 the
  // first controller's, else a guest's id) and the label it is shown with.
  void takeTransferRows(const std::vector<TransferRow>& rows, int32_t owner, const std::wstring& label);
  // A guest's file transfers and clipboard files on the panel's list, under its id.
  void onGuestTransfers(uint32_t id, const std::vector<TransferRow>& rows);
  void onGuestClipFile(uint32_t id, const ClipFileEvent& event);
  // A guest's unfinished transfers are broken off; the panel is told when any was.
  void breakGuestTransfers(uint32_t id);
  // "guests" and "guest-kick:"; false for any other command.
  bool guestsCommand(const std::wstring& command);
  bool multiSession = true;
  bool guestsWithoutPrimary = false;

  // ---- The host's chat with the first controller (MainWindowHostChat.cpp).
  void setupHostChat();
  void openHostChat(bool fromController, bool incoming);
  bool sendHostChat(const std::wstring& text);
  void onHostChatMessage(const std::wstring& text);
  void onHostChatState(int state);
  void syncHostChat();
  // Empties the conversation for a new controller.
  void resetHostChat();
  // "chat-open", "chat-state" and, in test builds, "chat:" and "chat-remote:".
  bool chatCommand(const std::wstring& command);
  std::unique_ptr<ChatWindow> hostChat;
  std::vector<ChatMessage> chatHistory;
  int32_t chatUnread = 0;
  bool chatTrimmed = false;
  bool peerChatSeen = false;
  bool chatEndNoted = false;
  bool chatWasServing = false;
  bool primaryPeerRecording = false;

  // ---- Reverse connections (MainWindowReverse.cpp). On the inviting side:
  // the host invited last and the session that carried it; on the invited
  // side: the invitation waiting for the local answer.
  void setupReverse();
  void sendReverseInvite(SessionPane* pane);
  SessionPane* reversePane() const;
  void onReverseInvite(const ReverseInvite& invite, const std::wstring& peerName, const std::string& fingerprint);
  void answerReverse(bool accept, bool fromController);
  void clearReverseInvite();
  void connectBack(const ReverseInvite& invite, const std::string& fingerprint);
  void onReverseAdmitted(const std::string& fingerprint);
  void onReverseExpired();
  std::string reverseFingerprint;
  SessionEngine* reverseEngine = nullptr;
  ReverseInvite pendingInvite;
  std::string pendingInviteFingerprint;
  // Sessions ended because their host came to control this device: no end note.
  std::set<const SessionEngine*> quietEnds;

  // ---- Serving this computer: the status line (MainWindowServing.cpp), the
  // host panel's wiring and commands (MainWindowPanel.cpp), the pointer
  // overlay and remote printing (MainWindowPrint.cpp).
  void hostStatusText();
  void setupHostPanel();
  void onPermissionToggle(unsigned bit, bool grant, bool fromController, bool fromPanel);
  void answerVoiceCall(bool accept, bool fromController);
  bool hostPanelCommand(const std::wstring& command);
  void panelEngineState(int state);
  void onServingFacts(const ServingFacts& facts);
  void setupHostPointer();
  void wirePrint();
  void onPrintRequest(bool on);
  void onPrintSetup(bool on, uint32_t state);
  void onPrintJob(const std::wstring& spoolFile, const std::wstring& document, uint64_t size, bool whileAway);
  void onPrintResult(uint32_t result, const std::wstring& document);
  bool controllingNow() const;
  ServingFacts servingFacts;
  int64_t servingStart = 0;  // now_ms; 0 while nothing was served
  std::wstring startClockText;
  int32_t resumeCount = 0;
  std::wstring routeText;
  ServedPeers hostTransfers;
  bool voiceLive = false;
  bool guestsOnly = false;
  std::unique_ptr<PointerOverlay> pointerOverlay;
  std::unique_ptr<HostPrintService> printService;
  bool printWanted = false;
  // Printing as the set-up answers switched it for the served session (the
  // engine lets its sender run from the request on).
  bool sessionPrinting = false;

  // ---- Page wiring (MainWindowPages.cpp), device actions and the LAN scan
  // (MainWindowDevices.cpp), updates (MainWindowUpdates.cpp), notices
  // (MainWindowNotices.cpp) and installing this program (MainWindowInstall.cpp).
  void wirePages();
  void onSettingsSaved(const Settings& settings);
  void sendFilesToController(const std::vector<std::wstring>& paths);
  void renewTemporaryCode();
  // The remote page with the keyboard in its connect card's code box.
  void focusConnectCard();
  void onDeviceBookChanged();
  void wireDevices();
  void connectDevice(const std::string& code, int32_t mode);
  void createDesktopShortcut(const std::string& code);
  void scanLan();
  void recordWakeAddress(SessionEngine* engine, const std::string& addresses);
  void devicesCommand(const std::wstring& text);
  std::unique_ptr<Signal<std::vector<LanDevice>>> lanScanFound;
  std::unique_ptr<LanScan> lanScan;
  void setupUpdater(const std::string& server);
  void noteUpdateState(int32_t state, const std::string& logDetail);
  void checkUpdateNow();
  void promptInstallUpdate(bool force, bool explicitAsk, bool fromController);
  // The prompt owed once the sessions end, when none is live any more.
  void promptDeferredUpdate();
  // Someone is served here or a session this window controls has not ended.
  bool sessionsLive() const;
  // Controllers served or waiting for the local decision.
  int controllersHere() const;
  // "check-update", "update-prompt", "update-prompt:remote", "check-notices".
  bool updateCommand(const std::wstring& command);
  void setupNotices(const std::string& server);
  void checkNoticesNow();
  void askInstallApp(bool fromController);
  void startInstall(bool perUser, bool desktopShortcut, bool fromController);
  void finishInstall(int code, bool perUser, bool fromController);
  bool installCommand(const std::wstring& command);
  UpdateStatus updateStatus;
  std::unique_ptr<Updater> updater;
  bool updateRequired = false;  // of the latest offer
  std::string updateNotes;      // of the latest offer, as the server wrote them
  std::wstring updateReadyVersion;  // the version whose verified download the window was told of
  DialogWindow* updatePrompt = nullptr;
  bool updatePromptDeferred = false;
  std::unique_ptr<NoticeBoard> noticeBoard;
  DialogWindow* installPrompt = nullptr;
  bool installing = false;

  // ---- This computer's camera for the served controller (MainWindowCamera.cpp).
  void wireCamera();
  void answerCamera(bool allow, bool fromController);
  void onCameraAsk(bool on);
  void onCameraStarted(bool started);
  void sendCameraAnswer(uint32_t value);
  void stopCamera(uint32_t answer, bool send);
  std::unique_ptr<CameraShare> cameraShare;
  bool cameraRunning = false;  // the share's capture thread runs

  PageStack* outerStack = nullptr;
  Sidebar* sidebar = nullptr;
  TextView* titleText = nullptr;
  TextView* hintText = nullptr;
  IconTool* sidebarToggle = nullptr;
  IconTool* lockButton = nullptr;
  IconTool* minimizeButton = nullptr;
  IconTool* closeButton = nullptr;
  PageStack* contentStack = nullptr;
  RemotePage* remotePage = nullptr;
  DevicesPage* devicesPage = nullptr;
  TransferPage* transferPage = nullptr;
  HistoryPage* historyPage = nullptr;
  SettingsPage* settingsPage = nullptr;
  AccountPage* accountPage = nullptr;

 private:
  Box* buildTopBar(ui::Widget* column);
  float sidebarWidth() const;
  void releaseKeepAwake();
  void logState();
  void logTrayMenu();
  // A "tray:" command's rest: false when it names no tray item at all.
  bool trayItemCommand(const std::string& rest);
  void showQuitPrompt(const std::wstring& warning, bool fromController, bool withOwner, const char* what);
};

// What keeps the computer awake: the system while controlled or controlling,
// or while the host is active with `keep_awake` on and not on battery; the
// display while controlling, or while controlled with `screen_on` on.
struct AwakeWish {
  bool system = false;
  bool display = false;
};
AwakeWish keepAwakeWish(bool controlled, bool controlling, bool hostActive, bool keepAwakePref, bool screenOnPref,
                        bool onBattery);
constexpr uint32_t kHostPrefsRefreshMs = 60000;
// A lost session locks the computer this long after its end.
constexpr uint32_t kLockAfterLostMs = 45000;

// The connect mode of a link request's mode text.
int32_t linkConnectMode(const std::wstring& mode);
// The target is one a "kelvaron://connect/" link can carry.
bool linkTargetAccepted(const std::wstring& target);

// The idle lock's seconds: 0 when `idleMinutes` is 0 or less, else the
// environment's KELVARON_LOCK_IDLE_S when it is a number from 1 to 3600, else
// `idleMinutes` minutes.
int32_t lock_idle_seconds_from(const char* environment, int32_t idleMinutes);
int32_t lock_idle_seconds(const AppLock& record);

// The warning before quitting: `people` controlling this computer (the first
// one's name, hidden while the app is locked) and `live` sessions this window
// controls; empty when quitting disconnects nobody.
std::wstring quitWarningText(int people, int live, bool locked, const std::wstring& firstName);

// The most guest sessions at once: KELVARON_MAX_GUESTS (read once; leading
// digits with an optional sign) when it is 1 to 15, else 16.
int32_t max_guests_from(const char* text);
int32_t max_guests();

// "与对方聊天", or "与 <name> 聊天".
std::wstring chatTitle(const std::wstring& name);

// The quit prompt: a danger dialog that only the local user may answer
// unless the request itself came from the controller.
DialogSpec quitPromptSpec(const std::wstring& message, HWND owner, bool fromController, bool someoneControls);

// The relay banner's headline as the settings page shows it: line feeds as "，".
std::wstring relayBannerForSettings(const std::wstring& headline);
// The arguments a relaunched program gets: the launch options without
// anything that would connect again.
std::wstring relaunchArguments(const LaunchOptions& launch);
// The install prompt of this computer's install state (0 none, 2 another
// copy) and all-users folder; `sessionsEnd`: installing cuts sessions.
DialogSpec installPromptSpec(int state, const std::wstring& folder, bool sessionsEnd, HWND owner, bool fromController,
                             bool someoneControls);
// The update prompt: a required update has no "稍后"; "立即更新" waits 1200 ms.
DialogSpec updatePromptSpec(const std::wstring& version, bool required, const std::wstring& notes, HWND owner,
                            bool localOnly, bool someoneControls);
// The installed copy's command line: it waits for `pid`, under the profile.
std::wstring installHandOverLine(const std::wstring& program, DWORD pid, const std::wstring& profile);

// The host's desktop effects as the window makes them.
std::unique_ptr<HostAccessories> make_host_accessories();
// A host engine (the primary or a guest's) on the system calls the window's
// engines use.
std::unique_ptr<HostEngine> make_host_engine();
#if defined(KELVARON_TEST_BUILD)
// The fixed one-time code KELVARON_REVERSE_SECRET gives: the value when it
// has exactly 26 characters, else none.
std::string reverse_secret_from(const std::string& value);
// The parts of the host's desktop effects for windows made from now on
// (empty: the real ones).
void set_host_accessory_parts_for_tests(std::function<AccessoryParts()> parts);
// The system calls of host engines made from now on, their clock above all
// (empty: the real ones).
void set_host_system_for_tests(std::function<HostSystem()> make);
#endif

#if defined(KELVARON_TEST_BUILD)
struct HostPrintServiceSeams;
// The host print service's spooler and set-up run (empty: the system's).
void set_print_service_seams_for_tests(std::function<HostPrintServiceSeams()> seams);
// Stands in for starting the wallpaper hider's worker (it may throw as the
// real start does); empty restores the real start.
void set_wallpaper_start_for_tests(std::function<std::unique_ptr<WallpaperHider>()> start);
#endif

}  // namespace kelvaron

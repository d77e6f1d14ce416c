// Serving this computer, as the main window owns it: the host engine and its
// desktop effects, the guests beside the first controller, the queue of
// access requests, the host panel's wiring, the host's chat, the camera,
// remote printing and the reverse connections. It reaches the rest of the
// window through `MainFrame` only.
//
// Files: HostSide.cpp (made, started, torn down), HostSideWire.cpp (the
// engine's signals, the home page's host card, switching remote control),
// HostSideAccess.cpp (access requests, the voice call prompt, unlocking the
// security settings), HostSideGuests.cpp (guest sessions, the panel's list,
// the guard of the actions that disconnect everybody), HostSidePanel.cpp (the
// panel's wiring and commands, the pointer overlay), HostSideServing.cpp (the
// status line, who is served), HostSideServingEnd.cpp (the end of a served
// session), HostSideChat.cpp, HostSideCamera.cpp, HostSidePrint.cpp,
// HostSideReverse.cpp, HostSideMake.cpp (the engines and the desktop effects
// as the window makes them).
//
// UI thread only: the public methods check it in test builds
// (assert_ui_thread). Tasks it posts check the frame's `alive` flag first.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/host/ChatText.h"
#include "app/main/frame/MainFrame.h"
#include "app/main/host/HostStatus.h"
#include "app/pages/RemotePage.h"
#include "app/shell/LaunchOptions.h"
#include "core/signal/Signal.h"
#include "core/signal/UiTimer.h"
#include "engine/host/HostTypes.h"
#include "engine/host/ServedPeers.h"

namespace kelvaron {

class CameraShare;
class ChatWindow;
class DialogWindow;
class HistoryPage;
class HostAccessories;
class HostEngine;
class HostPanel;
class HostPrintService;
class PointerOverlay;
class SettingsPage;
class Tray;
struct AccessoryParts;
struct ClipFileEvent;
struct GuestTicket;
struct HostSystem;
struct Settings;
struct TransferRow;

class HostSide {
 public:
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

  HostSide(MainFrame& frame, const LaunchOptions& launch);
  ~HostSide();
  HostSide(const HostSide&) = delete;
  HostSide& operator=(const HostSide&) = delete;

  // Makes the host engine and its accessories.
  void createEngine();
  // The pages and the tray the host side writes to; before the wiring.
  void attach(RemotePage* remote, SettingsPage* settings, HistoryPage* history, Tray* trayIcon);
  void wireHost();
  // The remote page's callbacks that the host's facts need.
  void wireRemotePage();
  void setupHostSide();
  void setupHostPanel();
  // Reads the host settings and listens when `host/listen` allows.
  void start();

  // Teardown, in the main window's order: the signals' connections go with
  // the window's own, before anything else; then the guests, the prompts, the panel,
  // the overlay, printing and the camera (whose capture thread sends through
  // the host engine) first; then the engine's threads; then the engine and
  // the accessories. Each step may run again; the destructor runs them all.
  void disconnectSignals();
  void endServing();
  void stopEngine();
  void releaseEngine();

  void onHostState(int state);
  void onRelayState(int state);
  void onHostCredentials(const std::wstring& code, const std::wstring& password, uint16_t port);
  void setDeviceCodeText(const std::wstring& text);
  void setListening(bool on);
  // Locks the computer unless KELVARON_NO_LOCK is set.
  void lockWorkstation();
  // A served session of `engine` ended (`closed`: ended by either side
  // rather than lost): once nobody is served any more, removes the virtual
  // display and locks the computer when asked.
  void onServingEnded(bool closed, const HostEngine* engine);
  // The interface of the service's system-host agent.
  bool serviceMode() const;
  RemotePage::HostPeople controllerNames() const;
  // `host/multi_session`: guests beside the first controller.
  void setMultiSession(bool on);
  // The host engines read the saved settings again; a host stopped while
  // remote control is on listens again.
  void onSettingsSaved(const Settings& settings);

  // ---- People at this computer (HostSideAccess.cpp, HostSideGuests.cpp).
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
  // Controllers served or waiting for the local decision.
  int controllersHere() const;
  // Ends the guests, closes the prompts and destroys the panel (teardown).
  void endHostSide();
  void setupGuests();
  void onGuestTicket(std::shared_ptr<GuestTicket> ticket);
  void guestGone(uint32_t id);
  void endGuests();
  void syncGuests();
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

  // ---- The host's chat with the first controller (HostSideChat.cpp).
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

  // ---- Reverse connections (HostSideReverse.cpp). On the inviting side:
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
  // The invitation carried by `engine` is over: the invited host declined
  // (or cannot now), or our session to it ended first. Its one-time code is
  // withdrawn; nothing happens for another engine.
  void withdrawReverseInvite(SessionEngine* engine, bool sessionEnded);

  // ---- Serving: the status line (HostSideServing.cpp), the panel's wiring
  // and commands (HostSidePanel.cpp), the pointer overlay and remote printing
  // (HostSidePrint.cpp), the camera (HostSideCamera.cpp).
  void hostStatusText();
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
  void wireCamera();
  void answerCamera(bool allow, bool fromController);
  void onCameraAsk(bool on);
  void onCameraStarted(bool started);
  void sendCameraAnswer(uint32_t value);
  void stopCamera(uint32_t answer, bool send);

  // ---- What the window and the tests read.
  HostEngine* engine() const { return hostEngine_.get(); }
  HostAccessories* accessories() const { return hostAccessories_.get(); }
  HostPanel* panel() const { return hostPanel_.get(); }
  const std::vector<std::unique_ptr<Guest>>& guestSessions() const { return guests_; }
  const std::vector<PendingAuth>& pendingAuths() const { return authQueue_; }
  DialogWindow* authPrompt() const { return authDialog_; }
  // The open access prompt, no longer tracked: its closing goes unanswered.
  DialogWindow* releaseAuthPrompt() { return std::exchange(authDialog_, nullptr); }
  DialogWindow* presencePrompt() const { return presenceDialog_; }
  bool securityIsUnlocked() const { return securityUnlocked_; }
  bool accountHasNoPassword() const { return accountWithoutPassword_; }
  // The account was found without a password; false asks Windows again.
  void setAccountWithoutPassword(bool on) { accountWithoutPassword_ = on; }
  bool multiSessionOn() const { return multiSession_; }
  bool remoteControlOn() const { return listening_; }
  // The remote-control flag alone, the host neither started nor stopped.
  void setRemoteControlFlag(bool on) { listening_ = on; }
  ChatWindow* chatWindow() const { return hostChat_.get(); }
  const std::vector<ChatMessage>& chatMessages() const { return chatHistory_; }
  int32_t chatUnreadCount() const { return chatUnread_; }
  bool chatWasTrimmed() const { return chatTrimmed_; }
  const std::string& reverseHostFingerprint() const { return reverseFingerprint_; }
  SessionEngine* reverseSession() const { return reverseEngine_; }
  PointerOverlay* pointer() const { return pointerOverlay_.get(); }
  HostPrintService* printing() const { return printService_.get(); }
  bool printingInSession() const { return sessionPrinting_; }
  bool cameraCapturing() const { return cameraRunning_; }
  ServedPeers& servedTransfers() { return hostTransfers_; }
  RelayBanner& relayStatusBanner() { return relayBannerState_; }
  const std::wstring& deviceCode() const { return ownCode_; }
  const std::wstring& deviceCodeText() const { return ownCodeText_; }
  const std::wstring& firstControllerName() const { return controllerName_; }
  bool lockAfterThisSession() const { return lockAfterSession_; }
  bool firstControllerViewOnly() const { return watchingOnly_; }

 private:
  MainFrame& frame_;
  const LaunchOptions& launchOptions_;
  std::shared_ptr<bool> alive_;
  RemotePage* remotePage_ = nullptr;
  SettingsPage* settingsPage_ = nullptr;
  HistoryPage* historyPage_ = nullptr;
  Tray* tray_ = nullptr;

  std::unique_ptr<HostEngine> hostEngine_;
  std::unique_ptr<HostAccessories> hostAccessories_;
  std::vector<Connection> connections_;
  std::shared_ptr<int> relayHolder_ = std::make_shared<int>(1);
  RelayBanner relayBannerState_;
  std::wstring ownCode_;
  std::wstring ownCodeText_;
  std::wstring controllerName_;
  UiTimer lockTimer_;  // the lock after a lost session
  bool lockAfterSession_ = false;
  bool watchingOnly_ = false;
  bool listening_ = true;

  std::vector<PendingAuth> authQueue_;
  DialogWindow* authDialog_ = nullptr;
  const HostEngine* authDialogEngine_ = nullptr;
  DialogWindow* presenceDialog_ = nullptr;
  bool securityUnlocked_ = false;
  bool unlockRunning_ = false;
  bool accountWithoutPassword_ = false;
  std::unique_ptr<HostPanel> hostPanel_;
  std::vector<std::unique_ptr<Guest>> guests_;
  uint32_t nextGuestId_ = 0;
  bool multiSession_ = true;
  bool guestsWithoutPrimary_ = false;

  std::unique_ptr<ChatWindow> hostChat_;
  std::vector<ChatMessage> chatHistory_;
  int32_t chatUnread_ = 0;
  bool chatTrimmed_ = false;
  bool peerChatSeen_ = false;
  bool chatEndNoted_ = false;
  bool chatWasServing_ = false;
  bool primaryPeerRecording_ = false;

  std::string reverseFingerprint_;
  SessionEngine* reverseEngine_ = nullptr;
  ReverseInvite pendingInvite_;
  std::string pendingInviteFingerprint_;

  ServingFacts servingFacts_;
  int64_t servingStart_ = 0;  // now_ms; 0 while nothing was served
  std::wstring startClockText_;
  int32_t resumeCount_ = 0;
  std::wstring routeText_;
  ServedPeers hostTransfers_;
  bool voiceLive_ = false;
  bool guestsOnly_ = false;
  std::unique_ptr<PointerOverlay> pointerOverlay_;
  std::unique_ptr<HostPrintService> printService_;
  bool printWanted_ = false;
  // Printing as the set-up answers switched it for the served session (the
  // engine lets its sender run from the request on).
  bool sessionPrinting_ = false;

  std::unique_ptr<CameraShare> cameraShare_;
  bool cameraRunning_ = false;  // the share's capture thread runs
};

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
struct HostPrintServiceSeams;
// The host print service's spooler and set-up run (empty: the system's).
void set_print_service_seams_for_tests(std::function<HostPrintServiceSeams()> seams);
#endif

// A lost session locks the computer this long after its end.
constexpr uint32_t kLockAfterLostMs = 45000;

// The most guest sessions at once: KELVARON_MAX_GUESTS (read once; leading
// digits with an optional sign) when it is 1 to 15, else 16.
int32_t max_guests_from(const char* text);
int32_t max_guests();

// "与对方聊天", or "与 <name> 聊天".
std::wstring chatTitle(const std::wstring& name);

}  // namespace kelvaron

// One controlling session as a tab of a session window. The pane binds one
// SessionEngine to its video view (RemoteView, a child window the pane places
// over its VideoSlot), follows the engine through connecting, approval,
// verification, loading, link loss and the end (the stage the window's
// SessionStatePage shows), keeps the notes and banner slots the window shows
// above the picture, stores the user's wishes in the engine and sends them to
// the host, and asks its questions in dialogs it dismisses when the session
// is over.
//
// Split by concern:
//   SessionPane.cpp           construction, destruction, the engine and view wiring, picture sizes
//   SessionPaneSettings.cpp   applySettings, wishes and their control kinds, permissions, voice
//   SessionPaneStage.cpp      engine state tracking, the stage and its page texts
//   SessionPaneNotes.cpp      notes, banner slots, idle countdown, held input
//   SessionPaneQuestions.cpp  question dialogs
//   SessionPaneTerminal.cpp   the session's remote terminal and its window
//   SessionPaneChat.cpp       the session's chat: its history, window, sends and receipts
//   SessionPaneActions.cpp    actions asked of the host, busy markers, stream limits
//   SessionPaneOptions.cpp    options sent to the host and its answers, recording
//   SessionMemo.cpp           the per-device memo of the session's settings
//   SessionLabels.cpp         the peer label, tab titles, tooltips, the disconnect name
//   LogonDialog.cpp           the host's logon password and its restart
//   SessionPaneShots.cpp      snapshots of the picture
//   SessionPanePrint.cpp      remote printing: the request, the host's answer, the print queue
//   SessionPaneCamera.cpp     the host's camera: the request, the answer, the camera window
//   SessionPaneDisplays.cpp   the virtual display, the windows of the host's further displays
//   SessionPaneForwards.cpp   port forwards over the session's tunnel, the system remote desktop
//   SessionPaneCommands.cpp   the session commands the main window hands to the pane
//
// UI thread only: engine signals reach the pane through Signal::notify and
// its timers are UiTimers.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/host/ChatText.h"
#include "app/kit/Box.h"
#include "app/session/RemoteView.h"
#include "app/session/RemoteWindow.h"
#include "core/signal/Signal.h"
#include "core/signal/UiTimer.h"
#include "engine/session/DisplayNames.h"
#include "engine/session/SessionTypes.h"

namespace kelvaron {

class CameraWindow;
class ChatWindow;
class DialogWindow;
class DisplayWindow;
class SessionEngine;
class SystemProgress;
class TerminalWindow;
class VideoSlot;
struct DialogSpec;

// The pane's page.
enum PaneStage : int {
  kStageNone = 0,
  kStagePicture = 1,
  kStageConnecting = 2,
  kStageApproval = 3,
  kStageVerify = 4,
  kStageLoading = 5,
  kStageLinkLost = 6,
  kStageClosed = 7,
};

// ---- Stage delays.
constexpr uint32_t kApprovalDelayMs = 400;     // live without the host's admission
constexpr uint32_t kLinkLostDelayMs = 1000;    // after the link was reported lost
constexpr uint32_t kClosedHoldMs = 200;        // an end without an end text is dropped after this
constexpr int64_t kLostLeadMs = 500;           // the loss happened this long before its report
constexpr int64_t kReconnectDeadlineMs = 25000;
constexpr int64_t kRebootDeadlineMs = 300000;
constexpr uint32_t kSizeWaitMs = 4000;         // admitted without a picture size: open unsized
constexpr int64_t kSlowHintMs = 4000;          // loading and re-admission texts change after this
constexpr uint32_t kVoiceRingDelayMs = 800;

// ---- Notes and banners.
constexpr uint32_t kNoteMinMs = 4000;
constexpr uint32_t kNoteMaxMs = 12000;
constexpr int64_t kWarningNoteFloorMs = 2500;  // a note's minimum time when others wait
constexpr int64_t kInfoNoteFloorMs = 1500;
constexpr size_t kMaxWaitingNotes = 3;
constexpr uint32_t kInputResumeMs = 1000;
constexpr uint32_t kClipFilesBannerMs = 20000;
constexpr size_t kBannerSlots = 6;

enum NoteKind : uint32_t { kNoteInfo = 0, kNoteWarning = 1 };
enum BannerSlot : size_t {
  kSlotPicture = 0,
  kSlotInputHeld = 1,
  kSlotUnstable = 2,
  kSlotIdle = 3,
  kSlotCalling = 4,
  kSlotClipFiles = 5,
};

// One note, one banner slot or the shown banner.
struct PaneNote {
  uint32_t kind = kNoteInfo;
  std::wstring text;  // empty: nothing to show
  uint32_t durationMs = 0;
  int32_t key = 0;  // a newer note with the same non-zero key replaces an older one
  std::wstring action;  // a folder or file the banner offers to open
};

// How long a note stays: 1500 ms plus 70 ms per unit of weight (a UTF-16
// unit at U+2E80 or above weighs 2), at least the requested time, within
// 4 to 12 s.
uint32_t note_duration_ms(const std::wstring& text, uint32_t requested);

// Calls an outward callback when it is set, on a copy, so that the callback
// may rebind or clear itself.
template <typename F, typename... Args>
void fire_callback(const F& callback, Args... args) {
  F copy = callback;
  if (copy) copy(args...);
}

// A name as a note shows it: control and direction characters as spaces,
// above 60 UTF-16 units its first 20 and last 39 around "…".
std::wstring clip_middle(const std::wstring& text);
// A path without trailing "\" or "/", never shorter than 3 units.
std::wstring trim_path_separators(const std::wstring& path);
// A path as a note shows it: "…\" with the last folder and the file name.
std::wstring short_path(const std::wstring& path);

// Where snapshots go: KELVARON_SHOT_DIR, else the Pictures (or Desktop)
// folder's "Kelvaron"; empty when there is none.
std::wstring snapshot_folder();
// The first free "<folder>\\<label>_YYYYMMDD_HHMMSS[_N].png" (N 2..99);
// empty when all are taken.
std::wstring snapshot_file_name(const std::wstring& folder, const std::wstring& label);

// A received chat text as the note of a hidden chat window shows it: its
// first line, cut to 40 UTF-16 units, with "…" when anything was left out.
std::wstring chat_preview(const std::wstring& text);

// The interface text of a port forward's error ("local port in use", "too
// many forwards"; anything else asks for the host:port form).
std::wstring forward_error_text(const std::string& error);

// What the state page shows for the pane's stage.
struct StageView {
  int32_t stage = kStageNone;
  uint32_t busy = 0;  // the spinner instead of the glyph
  uint32_t icon = 125;  // the built-in icon set; 125: no glyph
  uint32_t tone = 0;  // 0 neutral, 1 information, 2 warning, 3 danger
  std::wstring title;
  std::wstring detail;
  std::wstring hint;
  uint32_t actions[3] = {0, 0, 0};
  bool showPassword = false;
  bool passwordOptional = false;
  bool ticking = false;  // refreshed every 250 ms
  // Equal as far as the page is concerned (the ticking flag aside).
  bool operator==(const StageView& other) const;
};

// The state page's action codes.
enum StageAction : uint32_t {
  kActionNone = 0,
  kActionCancel = 1,
  kActionRetry = 2,
  kActionReconnect = 3,
  kActionConnect = 4,
  kActionClose = 5,
  kActionRefresh = 6,
  kActionLogonPassword = 7,
  kActionDisconnect = 8,
  kActionSignIn = 9,
};

class SessionPane : public Box {
 public:
  SessionPane(SessionEngine* sessionEngine, HWND ownerWindow);
  ~SessionPane() override;
  SessionPane(const SessionPane&) = delete;
  SessionPane& operator=(const SessionPane&) = delete;

  // ---- Outward callbacks, bound by the session window; each is called on a
  // copy, so it may rebind itself.
  std::function<void()> onTitleChanged;
  std::function<void(int state)> onStateChanged;
  std::function<void()> onStageChanged;
  std::function<void(int width, int height)> onFrameSize;
  std::function<void()> onOpenUnsized;
  std::function<void()> onHudChanged;
  std::function<void()> onChanged;
  std::function<void()> onReverse;
  std::function<void()> onBannerChanged;
  std::function<void(bool on)> onRelativeMouse;
  std::function<void(float zoom)> onZoomChanged;
  std::function<void()> onTopEdge;
  std::function<void(int command)> onShortcut;

  // ---- Settings and wishes (SessionPaneSettings.cpp).
  // Starts a session in the pane: resets what the last one left and takes
  // the options and the device code.
  void applySettings(const SessionOptions& options, const std::wstring& code);
  void setPrivacyScreen(bool on);
  void setInputLock(bool on);
  void setVoice(bool on);
  void setViewOnly(bool on, bool announce);
  void setSharpen(int percent);
  // A display index of `displays`, or -2 for all displays; anything else is
  // ignored.
  void selectDisplay(int index);
  void nextDisplay();
  void setActive(bool isActive);
  void syncAudio();
  void syncVoice();
  void applyViewOnly();
  // The host's bitrate in Mbps (1..500) and its quality preset, kept for the
  // session and sent at once while the host has admitted it.
  void setCustomBitrate(int32_t mbps);
  void setQuality(int32_t preset);

  // ---- Actions asked of the host (SessionPaneActions.cpp).
  // Why the link cannot carry a request now; empty when it can.
  std::wstring linkProblem() const;
  void markBusy(int64_t* marker);
  void clearBusy();
  void applyStreamLimits(const SessionOptions& options);
  // 0 off, 1 both ways, 2 send only, 3 receive only (above 3: 1).
  void setClipboardMode(uint32_t mode, bool announce);
  void setFollowDisplay(bool on);
  // width << 16 | height of the local screen; 0 when it cannot be read.
  uint32_t localScreenSize() const;
  void setAdaptResolution(bool on);
  void onResolutionAnswer(uint32_t value);
  void lockHostScreen();
  void sendCtrlAltDel();
  void refreshPicture();
  // The drop point as fractions of the picture (negative: none).
  void dropFiles(const std::vector<std::wstring>& paths, float x, float y);
  void onDropSending(int count, const std::wstring& target);
  void typeClipboard();

  // ---- Options sent to the host (SessionPaneOptions.cpp).
  void setFrameRate(int32_t fps);
  void setTrueColour(bool on);
  void checkTrueColour();
  void selectPointerMode(int32_t mode);
  void setScaleCursor(bool on);
  void relativeMouseNote(bool entered);
  void relativeMouseRefused(int reason);
  void setRecording(bool on);
  void onRecording(bool on, const std::wstring& path);
  void askReverse(bool askFirst);
  void onReverseAnswer(uint32_t code);
  void setLockAfter(bool on);
  void setHostMute(bool on);
  void onHostMuteAnswer(uint32_t code);
  void onOtherControllers(int count, bool later);

  // ---- The per-device memo (SessionMemo.cpp).
  // Keeps `options` as the baseline and returns them with what was
  // remembered for the device applied.
  SessionOptions restoreMemo(const SessionOptions& options);
  void saveMemo();
  void resetMemo();

  // ---- Logon password and restart (LogonDialog.cpp).
  void typeLogonPassword();
  void sendLogonPassword(std::wstring password);
  bool loadLogonPassword(std::wstring* password);
  bool rememberLogonPassword(const std::wstring& password);
  void forgetLogonPassword();
  void onLogonAnswer(uint32_t code);
  void onTypeTextAnswer(uint32_t code);
  void confirmReboot();
  void requestReboot();
  void onRebootAnswer(uint32_t code);

  // ---- Snapshots (SessionPaneShots.cpp).
  // 0 saves the next picture as a file, 1 copies it.
  void takeSnapshot(uint32_t mode);
  void onSnapshot(const FrameShot& shot);

  // ---- Stage (SessionPaneStage.cpp).
  void onEngineState(int state);
  bool trackEngineState(int state);
  // Derives the stage; true when it changed.
  bool updateStage();
  StageView stageText() const;

  // ---- Notes and banners (SessionPaneNotes.cpp).
  void showNote(int key, const std::wstring& text, int kind, uint32_t requestedMs, const std::wstring& action);
  void refreshBanner();
  void armNoteTimer();
  void resetBanners();
  void idleTick();
  void onInputHeld(bool held, int latencyMs);
  // Sets or empties one slot and refreshes the banner when it changed.
  void setSlot(size_t slot, uint32_t kind, const std::wstring& text);

  // ---- Questions (SessionPaneQuestions.cpp).
  void showAsk(DialogSpec spec);
  void closeQuestions();

  // ---- Remote terminal (SessionPaneTerminal.cpp).
  // Shell kind 1 is PowerShell, any other the command prompt.
  void openTerminal(uint32_t kind);
  void closeTerminal();
  // Types the text into the open terminal as the user would (LF as Enter).
  void typeTerminal(const std::wstring& text);
  // Logs the terminal's state line; with `find`, whether the screen and its
  // history hold that text.
  void describeTerminal(const std::string& find);

  // ---- Chat (SessionPaneChat.cpp).
  bool ensureChatWindow();
  void openChat();
  bool sendChat(const std::wstring& text);
  void onChatMessage(const std::wstring& text);
  void syncChatWindow();
  // At the session's end: the chat window comes up with a line when host
  // messages are still unread, else an open conversation is told it ended.
  void showChatAtEnd();

  // ---- Remote printing (SessionPanePrint.cpp).
  // Asks the host to offer its printer for the session, or to stop.
  void setRemotePrinting(bool on);
  void onPrintAnswer(uint32_t code);
  void onPrintJob(uint32_t id, const std::wstring& file, const std::wstring& title);
  bool remotePrinting = false;  // the host said printing is on

  // ---- Virtual display and extra display windows (SessionPaneDisplays.cpp).
  void setVirtualDisplay(bool on);
  void onVirtualDisplayAnswer(uint32_t code);
  void followVirtualDisplay();
  void syncDisplayWindows();
  void closeDisplayWindows();
  void setFrameSizes(int width, int height);
  // Runs `apply` on the view of every extra display window.
  void forEachExtraView(const std::function<void(RemoteView&)>& apply);
  struct DisplayWindowEntry {
    uint32_t id = 0;
    bool closedByUser = false;
    std::unique_ptr<DisplayWindow> window;
  };
  std::vector<DisplayWindowEntry> displayWindows;
  bool displaySplit = false;
  uint64_t extraViewCount = 0;
  int frameWidth = 0;
  int frameHeight = 0;
  bool virtualDisplay = false;
  bool virtualSwitchPending = false;
  bool onVirtualDisplay = false;

  // ---- The host's camera (SessionPaneCamera.cpp).
  void openCamera();
  void closeCamera();
  void describeCamera();
  void wireCamera();
  void onCameraAnswer(uint32_t code);
  std::unique_ptr<CameraWindow> cameraWindow;
  bool cameraWired = false;
  bool cameraOn = false;
  bool cameraLive = false;

  // ---- Port forwards and the system remote desktop (SessionPaneForwards.cpp).
  bool forwardingAvailable() const;
  uint16_t forwardPort(uint16_t localPort, const std::string& target);
  void openRdp();
  void showPortForwards();
  void onForwardFailed(uint32_t reason, const std::wstring& target);

  // ---- Labels for the window (SessionLabels.cpp).
  // The set label, else the peer name, else "远程会话".
  std::wstring peerLabel() const;
  // Takes the device book's name of a nine-digit code as the label.
  void refreshCustomName();
  std::wstring tabLabel() const;
  std::wstring tabTooltip() const;
  // The name used in "断开与 %1 的连接？": the peer label, told apart from
  // the others of `live` with the same label by the code and the display.
  static std::wstring closePrompt(const SessionPane* pane, const std::vector<SessionPane*>& live);
  // The window that owns the pane's view and dialogs changed (a tab pulled
  // out into a window of its own).
  void setOwner(HWND ownerWindow);
  // Places the view over the pane's video slot while the pane is shown in a
  // window, and hides it otherwise. The window calls it after it showed or
  // hid the pane.
  void syncViewShown();

  // ---- State the window reads.
  int64_t virtualDisplayBusy = 0;
  int64_t printingBusy = 0;
  int64_t resolutionBusy = 0;
  UiTimer busyTimer;
  int64_t refreshNotedAt = 0;
  int32_t colour = -1;  // -1 never chosen, 0 4:2:0, 1 4:4:4
  int64_t colourRequestedAt = 0;
  bool recording = false;
  bool lockAfter = false;
  bool hostMute = false;
  std::string memoText;
  int32_t memoZoom = 0;
  int32_t otherControllers = -1;
  bool joinedLater = false;
  bool othersNoted = false;
  int32_t pointerMode = 0;
  bool scaleCursor = false;
  std::vector<DialogWindow*> openQuestions;
  SessionEngine* const engine;
  HWND owner = nullptr;
  std::shared_ptr<bool> alive;
  std::unique_ptr<RemoteView> view;
  std::vector<Connection> connections;
  UiTimer noteTimer;
  UiTimer idleTimer;
  UiTimer clipFilesTimer;
  UiTimer inputResumeTimer;
  UiTimer stageTimer;
  UiTimer sizeWaitTimer;
  UiTimer voiceTimer;
  std::wstring peerName;
  std::wstring deviceCode;
  SessionOptions baseline;
  std::wstring label;
  int32_t tabLabelMode = 0;
  std::vector<DisplayItem> displays;
  SessionHud hud;
  bool hudSeen = false;
  bool sizeKnown = false;
  bool streamPushed = false;
  bool active = false;
  int32_t clipboardMode = 1;
  bool followDisplay = false;
  bool adaptResolution = false;
  int32_t sharpen = 0;
  int64_t connectedSince = 0;
  int32_t quality = 1;
  int32_t frameRate = 0;
  int32_t bitrate = 20;
  bool privacyScreen = false;
  bool inputLock = false;
  bool audio = true;
  bool voiceWanted = false;
  bool voiceLive = false;
  bool viewOnly = false;
  uint32_t permissions = 127;
  bool viewOnlyForced = false;

  // The stage block.
  int32_t engineState = 0;
  int32_t previousState = 0;
  bool awaitingFirstState = false;
  bool endedByUser = false;
  bool showEnded = false;
  bool holdEnded = false;
  bool admitted = false;
  bool everAdmitted = false;
  bool linkLost = false;
  bool linkLostShown = false;
  bool approvalShown = false;
  bool hostRebooting = false;
  bool summaryKnown = false;
  bool verifyWrong = false;
  int32_t verifyKind = 0;  // 1 two-factor code, 2 Windows password
  int32_t verifyTries = 0;
  int32_t fingerprintKind = 0;  // 1 first contact, 2 fingerprint changed
  int32_t endKind = 0;
  uint32_t endDetail = 0;
  int64_t stageSince = 0;
  int64_t stateSince = 0;
  int64_t lostSince = 0;
  uint32_t summaryMs = 0;
  uint64_t summaryBytes = 0;
  int32_t progressCount = 0;
  std::wstring progressText;
  std::wstring endText;
  int32_t stage = kStageNone;

  // The remote terminal.
  std::unique_ptr<TerminalWindow> terminalWindow;
  uint32_t terminalId = 0;  // 0: none open
  bool terminalReady = false;
  bool terminalWired = false;

  // The shell's progress dialogs of the session's sends and fetches.
  std::unique_ptr<SystemProgress> uploadProgress;
  std::unique_ptr<SystemProgress> downloadProgress;

  // The chat.
  std::unique_ptr<ChatWindow> chatWindow;
  std::vector<ChatMessage> chatHistory;
  bool chatTrimmed = false;
  int32_t unreadCount = 0;
  bool chatSeen = false;

  // Notes and banners.
  PaneNote slots[kBannerSlots];
  PaneNote banner;
  PaneNote note;
  std::vector<PaneNote> noteQueue;
  int64_t noteShownAt = 0;
  bool noteHidden = false;
  int32_t pictureUnavailable = 0;
  int64_t idleDeadline = 0;

 private:
  void wireView();
  void wireEngine();
  void wireBanners();
  void wireStage();
  void wireVoice();
  void wirePermissions();
  void wireTransfers();
  void wireActions();
  void wireTerminal();
  void wireChat();
  void wirePrint();
  void onTerminalOpened(uint32_t id);
  void onTerminalData(uint32_t id, const std::string& bytes);
  void onTerminalClosed(uint32_t id, uint32_t reason, uint32_t exitCode);
  void onTerminalEngineState(int state);
  // Empties the conversation for a new session and hides the chat window.
  void resetChat();
  void onPictureSize(int width, int height);
  void onPermissions(uint32_t bits);
  void onVoiceState(int value);
  void onAdmitted();
  void onVerify(int kind, int tries, bool wrong);
  void onEndText(const std::wstring& text);
  void onSummary(uint32_t durationMs, uint64_t bytes);
  void onIdleWarning(int seconds);
  void onPictureUnavailable(int reason);
  void onClipboardFiles(int count, uint64_t bytes);
  void resumeInput();
  void endNoteTimer();
  void resetStage();
  void announceStage();
  void placeView(const ui::Rect& bounds);
  void syncClipboardDirections();
  void setHostSwitch(bool* value, bool (SessionEngine::*apply)(bool), bool on);
  void updateDrawPointer();

  VideoSlot* slot_ = nullptr;
};

}  // namespace kelvaron

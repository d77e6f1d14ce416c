// The host panel: the small floating window the person at this computer sees
// while controllers are connected. It shows who is connected and how, for how
// long, what each controller may do (each permission a box the person can
// clear to take it back), and what needs the person's attention: a voice
// call, a reverse-control invitation, the muted sound, open terminals,
// recording, a camera request, file transfers and chat.
//
// The panel never talks to an engine: its decisions leave through the
// callbacks below, which carry whether the click was input the controller
// injected; its state comes in through its operations. It never takes
// activation, stays topmost and keeps itself inside its monitor's work area.
//
// UI thread only. Every operation that touches widgets returns at once while
// the content is not built (window creation failed).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/kit/ControllerInput.h"
#include "engine/host/HostTypes.h"
#include "engine/host/ServedPeers.h"
#include "ui/window/Window.h"

namespace ui {
class Badge;
class CheckBox;
}

namespace kelvaron {

class ActionButton;
class Box;
class IconTool;
class PanelDot;
class PeopleList;
class TextView;
class WhoRow;

constexpr wchar_t kHostPanelClass[] = L"KelvaronHostPanel";
constexpr float kHostPanelWidthDip = 340;
constexpr float kHostPanelInitialHeightDip = 120;
constexpr float kHostPanelMarginDip = 16;

constexpr UINT_PTR kPanelTickTimer = 29185;
constexpr UINT_PTR kPanelVoiceArmTimer = 29186;
constexpr UINT_PTR kPanelReverseArmTimer = 29187;
constexpr UINT_PTR kPanelCameraArmTimer = 29188;
constexpr UINT_PTR kPanelRebuildTimer = 29189;
constexpr UINT kPanelArmMs = 1200;
// A disconnect or refuse click this soon after the rows moved was aimed at
// what lay there before.
constexpr int64_t kPanelClickGuardMs = 300;
constexpr int kPanelNoteTicks = 6;
constexpr size_t kPanelTransferRows = 6;

// What the first controller may hold, and a guest.
constexpr uint32_t kMainPermissionMask = 0x7F;
constexpr uint32_t kGuestPermissionMask = 0x37;
constexpr uint32_t kSensitivePermissions = 0x68;

// One entry of the log of file and clipboard transfers the panel shows: the
// host engine's ServedPeer (first: bytes in all, last: bytes moved; kind 0
// peer-sent, 1 peer-took, 2 local-sent, 3 local-fetched, 4 clip-out,
// 5 clip-in; status 0 active, 1 done, 2 failed, 3 cancelled).
using HostTransfer = ServedPeer;

// The permission bits in their order, with their labels.
struct PermissionLabel {
  uint32_t bit;
  const wchar_t* label;
};
extern const PermissionLabel kPermissionLabels[7];

// Texts of the panel, pure.
// "本机", "直连", "经服务器", ... by route kind; empty for an unknown kind.
std::wstring routeName(int route);
// "%02lld:%02lld", or "%lld:%02lld:%02lld" from one hour on.
std::wstring panelClockText(int64_t elapsedSeconds);
// Cut to a display width of 16 (CJK and the like count 2) with "…".
std::wstring shortenName(const std::wstring& name);
// The first line of a chat message, cleaned, at most 28 units with "…".
std::wstring chatPreviewLine(const std::wstring& text);
// "传输中 %1%", "失败", "已取消", "已收到" or "已发出".
std::wstring transferStateText(const HostTransfer& entry);
// A controller's text as the panel shows it: invisible, bidi and control
// characters become U+FFFD; an empty name reads "未知设备".
std::wstring shownName(const std::wstring& name);

class HostPanel : public ui::Window {
 public:
  // One controller of a guest session; id 0 stands for the first controller.
  struct Person {
    uint32_t id = 0;
    std::wstring name;
    bool admitted = false;
    bool viewOnly = false;
    ServingFacts facts;
    int32_t permissions = 0;
    int64_t joinedAt = 0;     // filled by the panel
    std::wstring joinedText;  // filled by the panel: "%02u:%02u" of admission
  };

  HostPanel();
  ~HostPanel() override;

  // Creates the window hidden; false (and a panel without a window) when it
  // cannot be made.
  bool create();

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnCloseRequested() override;
  void OnDpiChanged() override;
  ui::Color BackgroundColor() const override;

  // ---- The window (HostPanel.cpp).
  void present();
  void dismiss(bool hide);
  void setCollapsed(bool value);
  void setNote(const std::wstring& text);
  void relayout();
  void tick();
  void tickClock();
  void syncCollapseButton();

  // ---- People and permissions (HostPanelPeople.cpp).
  void update(const std::vector<Person>& list, bool mainServing, const std::wstring& pending);
  void setMain(const std::wstring& name, const ServingFacts& facts, const std::wstring& joinedText, int64_t startedAt,
               int32_t reconnectCount);
  void setMainPermissions(uint32_t bits);
  void setMainViewOnly(bool value);
  void select(int32_t id);
  void refresh();
  void syncPeople();
  void showDetail();
  // The person the detail shows; null for the first controller.
  const Person* selectedPerson() const;

  // ---- Sections (HostPanelSections.cpp).
  void askVoice(const std::wstring& name, int32_t seconds);
  void setVoiceLive(bool live);
  void cancelVoice();
  void syncVoice();
  void askReverse(const std::wstring& name, int32_t seconds);
  void clearReverseRequest();
  void setMuted(bool muted);
  void setTerminalCount(int32_t count);
  void setRecordingFlags(bool hostMain, bool controllerMain, bool hostGuest, bool controllerGuest);
  void setRecording();
  void askCamera(int32_t seconds);
  void clearCameraRequest();
  void setCameraLive(bool live);
  void setChatPreview(bool shown, const std::wstring& lastText, int32_t unread);
  void setTransfers(const std::vector<HostTransfer>& list);
  void showTransfers();

  // ---- Automation (HostPanelAutomation.cpp).
  bool runAction(const std::wstring& action, bool fc);
  std::string describe() const;
  std::string describePeople() const;

  bool built() const { return headerRow != nullptr; }

  // Callbacks, bound by the main window; an empty one is skipped.
  std::function<void(unsigned bit, bool on, bool fromController)> onPermission;
  std::function<void(bool accept, bool fromController)> onVoiceAnswer;
  std::function<void()> onHangUp;
  std::function<void()> onUnmute;
  std::function<void(bool allow, bool fromController)> onCameraAnswer;
  std::function<void()> onCameraStop;
  std::function<void()> onCloseTerminals;
  std::function<void(int id, bool fromController)> onPersonAction;
  std::function<void(bool accept, bool fromController)> onReverseAnswer;
  std::function<void(bool fromController)> onOpenChat;
  std::function<void(bool fromController)> onDisconnect;
  std::function<void(bool collapsed)> onCollapsed;
  std::function<void()> onMoved;

  // Widgets of the tree the window's host owns; null until built.
  Box* headerRow = nullptr;
  PanelDot* stateDot = nullptr;
  TextView* statusText = nullptr;
  WhoRow* whoRow = nullptr;
  TextView* clockText = nullptr;
  ActionButton* headerDisconnect = nullptr;
  IconTool* collapseButton = nullptr;

  Box* voiceSection = nullptr;
  TextView* voiceTitle = nullptr;
  TextView* voiceCountdownText = nullptr;
  ActionButton* hangUpButton = nullptr;
  Box* voiceAnswerRow = nullptr;
  ActionButton* voiceDeclineButton = nullptr;
  ActionButton* voiceAcceptButton = nullptr;

  Box* reverseSection = nullptr;
  TextView* reverseTitle = nullptr;
  TextView* reverseCountdownText = nullptr;
  ActionButton* reverseDeclineButton = nullptr;
  ActionButton* reverseAcceptButton = nullptr;

  Box* mutedRow = nullptr;
  ActionButton* unmuteButton = nullptr;
  Box* terminalRow = nullptr;
  ActionButton* closeTerminalsButton = nullptr;
  Box* recordingRow = nullptr;
  TextView* recordingText = nullptr;

  Box* cameraRequest = nullptr;
  TextView* cameraCountdownText = nullptr;
  ActionButton* cameraRefuseButton = nullptr;
  ActionButton* cameraAllowButton = nullptr;
  Box* cameraLiveRow = nullptr;
  ActionButton* cameraStopButton = nullptr;

  Box* peopleSection = nullptr;
  TextView* peopleTitle = nullptr;
  PeopleList* peopleList = nullptr;
  Box* peopleContent = nullptr;

  Box* noteBox = nullptr;
  TextView* noteText = nullptr;

  Box* detailBlock = nullptr;
  TextView* howText = nullptr;
  TextView* whereText = nullptr;
  TextView* permissionTitle = nullptr;
  std::vector<std::pair<uint32_t, ui::CheckBox*>> permissionBoxes;

  Box* transferBlock = nullptr;
  TextView* transferSummary = nullptr;
  ActionButton* transferViewButton = nullptr;
  Box* transferRows = nullptr;

  Box* chatBlock = nullptr;
  TextView* chatPreview = nullptr;
  ui::Badge* chatBadge = nullptr;
  ActionButton* chatButton = nullptr;

  ActionButton* detailDisconnect = nullptr;

  bool cameraAsking = false;
  int32_t cameraCountdown = 0;
  std::wstring peopleSignature;
  std::vector<Person> people;
  std::wstring pendingName;
  uint32_t selectedId = 0;
  int32_t peopleCount = 1;
  bool guestsOnly = false;
  bool inRowClick = false;
  int64_t layoutChangedAt = 0;
  bool recentChange = false;
  bool automation = false;
  int32_t unreadChat = 0;

  std::wstring mainName = L"未知设备";
  ServingFacts mainFacts;
  std::wstring mainJoinedText;
  int32_t reconnects = 0;
  uint32_t mainPermissions = 0xFFFFFFFFu;
  bool hostRecordsMain = false;
  bool controllerRecordsMain = false;
  bool hostRecordsGuest = false;
  bool controllerRecordsGuest = false;
  std::vector<HostTransfer> transfers;
  int64_t mainStartedAt = 0;

  int32_t voiceCountdown = 0;
  int32_t reverseCountdown = 0;
  int32_t noteTicks = 0;

  bool reverseAsking = false;
  bool mainViewOnly = false;
  bool collapsed = false;
  bool transfersExpanded = false;
  bool voiceRinging = false;
  bool voiceLive = false;
  bool placed = false;
  bool fromController = false;

  ControllerInputState inputState{};

 private:
  // Runs a disconnect or refuse click unless the rows just moved under it.
  bool guardedClick() const;
  void buildSections(Box* root);
  void buildDetail(Box* root);
  void buildPermissions(Box* detail);
  void buildTransfersAndChat(Box* detail);
  // The start time the clock counts from: the selected person's, else the
  // first controller's.
  int64_t clockStart() const;
  // Stops a window timer when the window exists.
  void stopTimer(UINT_PTR id);
  void startTimer(UINT_PTR id, UINT ms);
};

}  // namespace kelvaron

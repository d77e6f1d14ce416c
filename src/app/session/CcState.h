// The session window's actions and the snapshot they are judged by. Every
// action has a number (CcAction) and a row of one constant table (icon,
// label, kind, description, hint, shortcut slot); whether an action is
// available, on or busy, and the short text its tile, button or row shows,
// are pure functions of one CcState snapshot, so that the control center,
// the security card and the bars always agree.
//
// Split by concern:
//   CcActions.cpp  the action table, the tab groups, the permission names
//   CcRules.cpp    the action, choice and security rules
//   CcTexts.cpp    tile texts and tooltips with the user's shortcuts
//
// Pure; called on the UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/kit/Icons.h"
#include "engine/session/DisplayNames.h"

namespace kelvaron {

struct KeyRules;

enum class CcAction : uint32_t {
  SwitchDisplay = 0,
  PrivacyScreen = 1,
  LockInput = 2,
  PeerAudio = 3,
  VoiceCall = 4,
  KeyGrab = 5,
  RelativeMouse = 6,
  ConfineMouse = 7,
  ViewOnly = 8,
  FollowDisplay = 9,
  MatchResolution = 10,
  VirtualDisplay = 11,
  RemotePrint = 12,
  Chat = 13,
  Terminal = 14,
  Camera = 15,
  RestartPeer = 16,
  TypeLogonPassword = 17,
  ReverseControl = 18,
  ResetDefaults = 19,
  SplitWindow = 20,
  Record = 21,
  ShowLocalCursor = 22,
  MiniMode = 23,
  PinBar = 24,
  ScaleCursor = 25,
  SendCtrlAltDel = 26,
  LockPeer = 27,
  RefreshPicture = 28,
  TypeClipboard = 29,
  SystemRdp = 30,
  PortForward = 31,
  SaveScreenshot = 32,
  CopyScreenshot = 33,
  FileTransfer = 34,
  Fullscreen = 35,
  Disconnect = 36,
  NewSession = 37,
  OpenMainWindow = 38,
  HostMute = 39,
  LockAfterSession = 40,
};
constexpr uint32_t kCcActionCount = 41;
constexpr uint32_t kCcTabCount = 6;
constexpr uint32_t kCcChoiceCount = 9;

// Kinds: the low byte 0 is a button, 1 a switch; the second byte 1 draws it
// in the warning style.
constexpr uint32_t kCcButton = 0;
constexpr uint32_t kCcSwitch = 1;
constexpr uint32_t kCcWarningButton = 0x100;

struct CcActionInfo {
  uint32_t number;
  Icon icon;
  const wchar_t* label;
  uint32_t kind;
  const wchar_t* description;
  const wchar_t* hint;  // null: none
  int slot;             // 0 none, else a HotkeyAction
};

// The row of an action number; any number outside 0..40 reads row 0.
const CcActionInfo& cc_action_info(uint32_t action);
inline const CcActionInfo& cc_action_info(CcAction action) { return cc_action_info(static_cast<uint32_t>(action)); }

// The actions of a control-center tab (0..5); empty for any other tab.
const std::vector<CcAction>& cc_tab_actions(int tab);

// The name of one permission bit; empty when the bit has none.
std::wstring cc_permission_name(uint32_t bit);

// The snapshot of the active session and of the window's modes.
struct CcState {
  std::wstring title;
  std::vector<DisplayItem> displays;
  int32_t quality = 0;
  int32_t bitrate = 20;  // custom, Mbps
  int32_t colour = 0;    // 1 true colour
  int32_t sharpen = 0;   // 0, 40, 80 or 150
  int32_t frameRate = 0;
  float zoom = 0;  // 0 fits the window
  int32_t clipboardMode = 1;  // 1 both ways, 2 send only, 3 receive only, 0 off

  bool privacy = false;
  bool inputLock = false;
  bool peerAudio = true;
  bool voice = false;
  bool keyGrab = true;
  bool relativeMouse = false;
  bool confine = false;
  bool viewOnly = false;
  bool followDisplay = false;
  bool matchResolution = false;
  bool canMatchResolution = false;
  bool virtualDisplay = false;
  bool allowsVirtualDisplay = false;
  bool remotePrint = false;
  bool remotePrintAvailable = false;
  bool fullscreen = false;
  bool mini = false;

  int32_t opacity = 100;
  int32_t pointerMode = 0;

  bool scaleCursor = false;
  bool pinBar = false;
  bool connected = false;
  bool picture = false;
  bool canFollowAndLock = true;
  bool canTunnel = false;
  bool canChat = false;
  bool canTerminal = false;
  bool canCamera = false;
  bool canRestart = false;
  bool canReverse = false;
  bool differsFromDefaults = false;
  bool canTypeLogon = false;
  bool recording = false;
  bool localCursor = false;
  bool canLocalCursor = false;
  bool lockAfter = false;
  bool canLockAfter = false;
  bool hostMute = false;
  bool canHostMute = false;
  bool chatUnread = false;
  bool canAllDisplays = false;
  bool allDisplays = false;

  int32_t permissions = 127;

  bool voiceConnected = false;
  bool terminalOpen = false;
  bool cameraViewing = false;
  bool cameraWaiting = false;
  bool virtualDisplayBusy = false;
  bool remotePrintBusy = false;
  bool colourBusy = false;
  bool matchResolutionBusy = false;

  int32_t unreadCount = 0;
  bool sharedHost = false;  // several controllers share the host
};

struct CcActionState {
  bool on = false;
  bool enabled = false;
  bool busy = false;
  std::wstring text;  // the reason when disabled
};

struct CcChoiceState {
  bool enabled = false;
  std::wstring text;
};

// One entry of the security summary; text is the reason when not enabled.
struct CcSecurityEntry {
  bool on = false;
  bool enabled = false;
  std::wstring text;
};

CcActionState cc_action_state(uint32_t action, const CcState& state);
inline CcActionState cc_action_state(CcAction action, const CcState& state) {
  return cc_action_state(static_cast<uint32_t>(action), state);
}
// Choice rows 0..8: display, quality, frame rate, zoom, colour, sharpening,
// pointer, clipboard, opacity.
CcChoiceState cc_choice_state(int choice, const CcState& state);
// Actions 1, 2, 39 and 40, in that order.
std::vector<CcSecurityEntry> cc_security_summary(const CcState& state);
// "privacy=1/1 lock=0/1 hostmute=0/0 lockafter=0/1".
std::string cc_security_log_text(const std::vector<CcSecurityEntry>& summary);

// The secondary text of an action's tile and its tooltip, with the
// shortcut the rules give its slot.
std::wstring cc_tile_text(uint32_t action, const KeyRules& rules);
std::wstring cc_tooltip(uint32_t action, const KeyRules& rules);
// Each key combination ("Ctrl+Alt+Shift+U") of the text kept on one line.
std::wstring cc_unbreak_combos(const std::wstring& text);

}  // namespace kelvaron

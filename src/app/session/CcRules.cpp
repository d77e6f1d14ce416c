/*
 * Turns a CcState snapshot into what the user interface shows for actions, choice rows and the
 * security summary. For an action, rule_of first gathers the conditions and texts into a Rule,
 * reason_of then picks the first reason that applies, and cc_action_state combines the two,
 * letting some switches that are on stay enabled despite a reason. The security summary reuses
 * those action states, while the choice rows have their own shorter switch. Nothing is stored
 * between calls, so equal snapshots give equal results.
 */
#include <cstdio>

#include "app/session/CcState.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

constexpr wchar_t kNoSession[] = L"没有进行中的会话";
constexpr wchar_t kShared[] = L"多人连接时不可用";
constexpr wchar_t kTooOld[] = L"对方版本过低";
constexpr wchar_t kViewOnly[] = L"仅观看时不可用";
constexpr wchar_t kOnText[] = L"已开启";

// When being on keeps an action enabled despite a reason.
enum Keep : int { kKeepNone = 0, kKeepWhileConnected = 1, kKeepAlways = 2 };

// What decides one action's state.
struct Rule {
  bool on = false;
  bool supported = true;
  uint32_t permission = 0;
  // Needs permission bit 1 and view-only off, on top of the bit in `permission`.
  bool input = false;
  bool shared = false;  // unavailable while several controllers share the host
  std::wstring blocked;
  std::wstring onText;
  bool busy = false;
  std::wstring busyText;
  std::wstring unsupported = kTooOld;
  int keep = kKeepNone;
  // Shown only while the action is enabled, off and without a busy text.
  std::wstring extra;
  bool free = false;  // never has a reason
};

std::wstring missing_permission(uint32_t bit) {
  const std::wstring name = cc_permission_name(bit);
  return name.empty() ? L"对方未授予此权限" : format_text(L"对方未授予「%1」权限", {name});
}

Rule rule_of(uint32_t action, const CcState& s) {
  Rule r;
  const bool oneDisplay = s.displays.size() < 2;
  const auto toggle = [&](bool on, const wchar_t* onText) {
    r.on = on;
    r.onText = onText;
  };
  switch (static_cast<CcAction>(action)) {
    case CcAction::SwitchDisplay:
      if (oneDisplay) r.blocked = L"对方只有一台显示器";
      break;
    case CcAction::PrivacyScreen:
    case CcAction::LockInput:
      // `action` is compared as a plain number here and in some cases below, so these must follow
      // any renumbering of CcAction.
      toggle(action == 1 ? s.privacy : s.inputLock, kOnText);
      r.permission = 8;
      r.input = r.shared = true;
      r.keep = kKeepAlways;
      break;
    case CcAction::PeerAudio:
      toggle(s.peerAudio, kOnText);
      r.permission = 16;
      break;
    case CcAction::VoiceCall:
      toggle(s.voice, L"通话中");
      r.permission = 16;
      r.shared = true;
      // A call is on before it is connected; until voiceConnected is set, the busy text takes the
      // place of the on text.
      r.busy = s.voice && !s.voiceConnected;
      r.busyText = L"正在呼叫…";
      break;
    case CcAction::KeyGrab:
    case CcAction::RelativeMouse:
    case CcAction::ConfineMouse:
      toggle(action == 5 ? s.keyGrab : action == 6 ? s.relativeMouse : s.confine, kOnText);
      r.input = true;
      r.keep = kKeepWhileConnected;
      break;
    case CcAction::ViewOnly:
      toggle(s.viewOnly, kOnText);
      // Asks for bit 1 directly instead of setting `input`: with `input`, turning view-only on
      // would give this switch the view-only reason and disable it.
      r.permission = 1;
      break;
    case CcAction::FollowDisplay:
      toggle(s.followDisplay, kOnText);
      r.supported = s.canFollowAndLock;
      if (oneDisplay) r.blocked = L"对方只有一台显示器";
      break;
    case CcAction::MatchResolution:
      toggle(s.matchResolution, kOnText);
      r.supported = s.canMatchResolution;
      r.permission = 1;
      r.input = r.shared = true;
      r.busy = s.matchResolutionBusy;
      r.busyText = L"正在切换…";
      r.keep = kKeepWhileConnected;
      break;
    case CcAction::VirtualDisplay:
      toggle(s.virtualDisplay, L"已添加");
      r.supported = s.allowsVirtualDisplay;
      r.unsupported = L"对方未允许虚拟屏";
      r.permission = 1;
      r.input = r.shared = true;
      r.busy = s.virtualDisplayBusy;
      r.busyText = s.virtualDisplay ? L"正在移除…" : L"正在添加…";
      r.keep = kKeepWhileConnected;
      break;
    case CcAction::RemotePrint:
      toggle(s.remotePrint, kOnText);
      r.supported = s.remotePrintAvailable;
      r.permission = 2;
      r.input = r.shared = true;
      r.busy = s.remotePrintBusy;
      r.busyText = L"正在打开…";
      r.keep = kKeepWhileConnected;
      break;
    case CcAction::Chat:
      r.supported = s.canChat;
      r.shared = true;
      // Chat has no on state here, so `extra` is what an enabled chat shows. With 3 unread the
      // count appears; chatUnread without a count gives the general text.
      if (s.unreadCount >= 1) {
        r.extra = format_text(L"%1 条新消息", {std::to_wstring(s.unreadCount)});
      } else if (s.chatUnread) {
        r.extra = L"有新消息";
      }
      break;
    case CcAction::Terminal:
      toggle(s.terminalOpen, L"已打开");
      r.supported = s.canTerminal;
      r.permission = 64;
      r.input = r.shared = true;
      r.keep = kKeepWhileConnected;
      break;
    case CcAction::Camera:
      toggle(s.cameraViewing, L"正在查看");
      r.supported = s.canCamera;
      r.shared = true;
      r.busy = s.cameraWaiting;
      r.busyText = L"等待对方允许…";
      r.keep = kKeepWhileConnected;
      break;
    case CcAction::RestartPeer:
    case CcAction::TypeLogonPassword:
      r.supported = action == 16 ? s.canRestart : s.canTypeLogon;
      r.permission = 1;
      r.input = r.shared = true;
      break;
    case CcAction::ReverseControl:
      r.supported = s.canReverse;
      r.shared = true;
      break;
    case CcAction::ResetDefaults:
      if (!s.differsFromDefaults) r.blocked = L"已是默认设置";
      break;
    case CcAction::Record:
      toggle(s.recording, L"正在录屏");
      // Recording asks for no permission or support, so a missing connection is the only reason it
      // can get, and kKeepAlways lets a recording that is on stay enabled even then.
      r.keep = kKeepAlways;
      break;
    case CcAction::ShowLocalCursor:
      toggle(s.localCursor, kOnText);
      r.supported = s.canLocalCursor;
      r.shared = true;
      r.keep = kKeepWhileConnected;
      break;
    case CcAction::MiniMode:
      toggle(s.mini, kOnText);
      r.free = true;
      break;
    case CcAction::PinBar:
      toggle(s.pinBar, L"已固定");
      r.free = true;
      break;
    case CcAction::ScaleCursor:
      toggle(s.scaleCursor, kOnText);
      break;
    case CcAction::SendCtrlAltDel:
      r.input = true;
      break;
    case CcAction::LockPeer:
      r.supported = s.canFollowAndLock;
      r.permission = 1;
      r.input = r.shared = true;
      break;
    case CcAction::TypeClipboard:
      r.supported = s.canFollowAndLock;
      r.permission = 1;
      r.input = true;
      break;
    case CcAction::SystemRdp:
    case CcAction::PortForward:
      r.supported = s.canTunnel;
      r.permission = 32;
      break;
    case CcAction::SaveScreenshot:
    case CcAction::CopyScreenshot:
      if (!s.picture) r.blocked = L"暂无画面";
      break;
    case CcAction::FileTransfer:
      r.permission = 2;
      break;
    case CcAction::Fullscreen:
      toggle(s.fullscreen, L"已全屏");
      r.free = true;
      break;
    case CcAction::NewSession:
    case CcAction::OpenMainWindow:
      r.free = true;
      break;
    case CcAction::HostMute:
      toggle(s.hostMute, kOnText);
      r.supported = s.canHostMute;
      r.permission = 16;
      r.input = r.shared = true;
      r.keep = kKeepAlways;
      break;
    case CcAction::LockAfterSession:
      toggle(s.lockAfter, kOnText);
      r.supported = s.canLockAfter;
      r.permission = 1;
      r.input = r.shared = true;
      r.keep = kKeepAlways;
      break;
    default:  // split window, refresh picture, disconnect
      break;
  }
  return r;
}

// Returns the first reason that applies, so the order decides which text the user sees: an
// unsupported action on a shared host reports the sharing, if sharing rules it out. Empty text
// means available.
std::wstring reason_of(const Rule& r, const CcState& s) {
  if (r.free) return L"";
  if (!s.connected) return kNoSession;
  if (r.shared && s.sharedHost) return kShared;
  if (!r.supported) return r.unsupported;
  const uint32_t granted = static_cast<uint32_t>(s.permissions);
  // The action's own bit comes before bit 1. With permissions 0, PrivacyScreen names bit 8, not
  // keyboard and mouse; with 8 alone it passes here and fails on bit 1 below.
  if (r.permission && !(granted & r.permission)) return missing_permission(r.permission);
  if (r.input) {
    if (!(granted & 1)) return missing_permission(1);
    if (s.viewOnly) return kViewOnly;
  }
  return r.blocked;
}

}  // namespace

CcActionState cc_action_state(uint32_t action, const CcState& state) {
  // The same fallback as cc_action_info, so the state and the table row belong to the same action.
  if (action >= kCcActionCount) action = 0;
  const Rule r = rule_of(action, state);
  const std::wstring reason = reason_of(r, state);
  CcActionState out;
  out.on = r.on;
  // Without a reason the action is enabled. With one, `keep` matters only while the action is on:
  // keyGrab on in a connected view-only session stays enabled but loses that once disconnected,
  // while a recording that is on stays enabled in both cases.
  out.enabled = reason.empty() || (r.on && (r.keep == kKeepAlways || (r.keep == kKeepWhileConnected && state.connected)));
  // `on` is already set, so a disabled switch can still show as on; `busy` stays false.
  if (!out.enabled) {
    out.text = reason;
    return out;
  }
  out.busy = r.busy;
  if (r.busy && !r.busyText.empty()) {
    out.text = r.busyText;
  } else if (r.on) {
    out.text = r.onText;
  } else {
    out.text = r.extra;
  }
  return out;
}

CcChoiceState cc_choice_state(int choice, const CcState& s) {
  CcChoiceState out;
  out.enabled = true;
  switch (choice) {
    case 0:
      out.enabled = s.connected;
      break;
    case 3:
      out.text = L"Ctrl+滚轮可调整";
      break;
    case 4:
      out.enabled = s.connected;
      out.text = s.colourBusy ? L"正在切换…" : L"真彩更清晰，流量约增加 50%";
      break;
    case 5:
      out.enabled = s.connected;
      out.text = L"在本机处理，不增加流量";
      break;
    case 6:
      out.enabled = s.connected;
      out.text = L"对方指针为真实位置";
      break;
    case 7:
      if (!s.connected) {
        out.enabled = false;
      } else if (!(static_cast<uint32_t>(s.permissions) & 4)) {
        out.enabled = false;
        out.text = missing_permission(4);
        // Returns early, since the check at the end would replace this reason with the no-session
        // text.
        return out;
      }
      out.text = s.viewOnly ? L"仅观看时只接收，不发送" : L"仅本次会话生效";
      break;
    case 8:
      out.enabled = !s.fullscreen;
      if (s.fullscreen) out.text = L"全屏时不透明";
      // This row does not depend on the connection, so it returns before the no-session text is
      // applied.
      return out;
    default:  // quality, frame rate and anything unknown
      break;
  }
  if (!out.enabled) out.text = kNoSession;
  return out;
}

// cc_security_log_text names the entries by position and so relies on this order. All four actions
// use kKeepAlways, so an entry that is on is also enabled and has empty text.
std::vector<CcSecurityEntry> cc_security_summary(const CcState& state) {
  std::vector<CcSecurityEntry> out;
  for (CcAction a : {CcAction::PrivacyScreen, CcAction::LockInput, CcAction::HostMute, CcAction::LockAfterSession}) {
    const CcActionState st = cc_action_state(a, state);
    out.push_back({st.on, st.enabled, st.enabled ? std::wstring() : st.text});
  }
  return out;
}

std::string cc_security_log_text(const std::vector<CcSecurityEntry>& summary) {
  static const char* const kWords[] = {"privacy", "lock", "hostmute", "lockafter"};
  std::string out;
  // Stops at 4, the number of words, so a longer summary cannot read past kWords. A first entry
  // that is on and enabled gives privacy=1/1: on before the slash, enabled after it.
  for (size_t i = 0; i < summary.size() && i < 4; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[i];
    out += '=';
    out += summary[i].on ? '1' : '0';
    out += '/';
    out += summary[i].enabled ? '1' : '0';
  }
  return out;
}

}  // namespace kelvaron

// The session bars' model from the snapshot of the active session.
#include "app/session/BarModel.h"

#include <cstdio>

#include "app/session/CcState.h"
#include "app/session/SessionPane.h"
#include "core/store/KeyRules.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

const char* const kPresetNames[kQualityPresetCount] = {"自动", "原画", "高清", "流畅", "自定义码率"};
constexpr int kQualityChoice = 1;

std::wstring w(const char* utf8) { return utf8_to_wide(utf8); }

// Why the active session's tools wait, or empty when they follow their own rules.
std::wstring stage_reason(const BarSession& s) {
  // Empty means that no stage holds the tools back: either there is no session, or it has no stage
  // or already shows a picture.
  if (!s.present || s.stage == kStageNone || s.stage == kStagePicture) return L"";
  if (s.stage == kStageLoading) return w("画面加载后可用");
  if (s.stage == kStageLinkLost) return w("重连后可用");
  // A closed session that can be reconnected falls through to the last line and reads "连接后可用".
  if (s.stage == kStageClosed && !s.reconnectable) return w("会话已结束");
  return w("连接后可用");
}

}  // namespace

std::wstring quality_preset_name(int32_t preset) {
  // The range check guards the array index, so a preset of -1 or 5 reads as "自动".
  return w(kPresetNames[preset >= 0 && preset < kQualityPresetCount ? preset : 0]);
}

std::wstring hotkey_suffix(const HotkeyTexts& keys, int slot) {
  // Slot 0 exists in the array but is unused; an unbound slot gives no empty brackets.
  if (slot < 1 || slot > 8 || keys[static_cast<size_t>(slot)].empty()) return L"";
  return w("（") + keys[static_cast<size_t>(slot)] + w("）");
}

// Works out the tools first and the caps after them, since the chat badge depends on the finished
// chat tool. The result is a complete model, with nothing carried over from an earlier one.
BarModel build_bar_model(const CcState& s, const BarSession& session, const HotkeyTexts& keys) {
  BarModel m;
  const std::wstring reason = stage_reason(session);
  const auto setTool = [&](BarTool tool, const std::wstring& label, bool available, const std::wstring& why,
                           const std::wstring& base) {
    BarToolState& t = m.tools[static_cast<size_t>(tool)];
    // A stage reason overrides a tool's own state, except that files and chat keep their own rules
    // while the picture loads. With the link lost, the quality tool is off and reads "画质：重连后可用".
    const bool ownRules =
        reason.empty() || (session.stage == kStageLoading && (tool == BarTool::Files || tool == BarTool::Chat));
    if (ownRules) {
      t.enabled = available;
      t.tooltip = available ? base : label + w("：") + why;
    } else {
      t.enabled = false;
      t.tooltip = label + w("：") + reason;
    }
  };
  const auto action = [&](BarTool tool, CcAction a, const std::wstring& label, const std::wstring& base) {
    // An action that gives no text of its own gets the general "available once connected" reason.
    const CcActionState st = cc_action_state(a, s);
    setTool(tool, label, st.enabled, st.text.empty() ? w("连接后可用") : st.text, base);
  };
  action(BarTool::SwitchDisplay, CcAction::SwitchDisplay, w("切换显示器"),
         w("切换显示器") + hotkey_suffix(keys, kActionNextDisplay));
  if (session.present) {
    const CcChoiceState q = cc_choice_state(kQualityChoice, s);
    setTool(BarTool::Quality, w("画质"), q.enabled, q.text.empty() ? w("连接后可用") : q.text,
            format_text(w("画质（当前：%1）"), {quality_preset_name(s.quality)}));
  } else {
    // Without a session stage_reason is empty, so the tool's own rules apply and this text is what
    // the tooltip shows.
    setTool(BarTool::Quality, w("画质"), false, w("没有进行中的会话"), L"");
  }
  action(BarTool::Files, CcAction::FileTransfer, w("文件传输"), w("文件传输"));
  action(BarTool::Chat, CcAction::Chat, w("文字聊天"),
         s.unreadCount >= 1 ? format_text(w("%1 条新消息"), {std::to_wstring(s.unreadCount)}) : w("文字聊天"));
  action(BarTool::CtrlAltDel, CcAction::SendCtrlAltDel, w("发送 Ctrl+Alt+Del"),
         w("发送 Ctrl+Alt+Del") + hotkey_suffix(keys, kActionCtrlAltDel));
  // Passing true does not keep these two on at all times: a stage reason still turns Fullscreen
  // and More off.
  setTool(BarTool::Fullscreen, w("全屏"), true, L"",
          (s.fullscreen ? w("退出全屏") : w("全屏")) + hotkey_suffix(keys, kActionFullscreen));
  setTool(BarTool::More, w("更多"), true, L"", w("控制中心"));

  const bool live = s.connected;
  BarCapState& voice = m.caps[static_cast<size_t>(BarCap::Voice)];
  // Voice, view-only, input lock and privacy need a live connection to show; relative mouse and
  // recording follow their own flags even without one.
  voice.active = live && s.voice;
  voice.label = s.voiceConnected ? w("语音中") : w("呼叫中");
  voice.tooltip = s.voiceConnected ? w("语音通话中，点击挂断") : w("呼叫中，点击取消");
  BarCapState& relative = m.caps[static_cast<size_t>(BarCap::RelativeMouse)];
  relative.active = s.relativeMouse;
  relative.label = w("相对鼠标");
  relative.tooltip = keys[kActionRelativeMouse].empty()
                         ? w("相对鼠标已开启，点击退出")
                         : format_text(w("相对鼠标已开启，点击或按 %1 退出"), {keys[kActionRelativeMouse]});
  m.caps[static_cast<size_t>(BarCap::ViewOnly)] = {live && s.viewOnly, w("仅观看"), w("仅观看，点击恢复控制")};
  m.caps[static_cast<size_t>(BarCap::InputLock)] = {live && s.inputLock, w("键鼠已锁"), w("对方键鼠已锁定，点击解除")};
  m.caps[static_cast<size_t>(BarCap::Privacy)] = {live && s.privacy, w("隐私屏"), w("隐私屏已开启，点击关闭")};
  // The label stays empty because BarTools writes the running time itself, from recordingStart.
  m.caps[static_cast<size_t>(BarCap::Recording)] = {s.recording, L"", w("录屏中，点击停止")};

  m.fullscreen = s.fullscreen;
  const bool chatOn = m.tools[static_cast<size_t>(BarTool::Chat)].enabled;
  // Read after the chat tool is set, so a disabled tool carries no badge even with unread
  // messages.
  m.chatBadge = chatOn && s.unreadCount >= 1 ? s.unreadCount : 0;
  m.recordingStart = session.recordingStart;
  m.ended = session.present && session.stage == kStageClosed && !session.reconnectable;
  return m;
}

std::wstring recording_text(int64_t start, int64_t now) {
  // Both times are in milliseconds and fractions are dropped. 125000 ms give 125 seconds and "录屏
  // 02:05"; 3661000 ms give "录屏 1:01:01".
  long long secs = start > 0 && now > start ? (now - start) / 1000 : 0;
  char buf[48];
  if (secs >= 3600) {
    std::snprintf(buf, sizeof buf, "录屏 %lld:%02lld:%02lld", secs / 3600, (secs / 60) % 60, secs % 60);
  } else {
    std::snprintf(buf, sizeof buf, "录屏 %02lld:%02lld", secs / 60, secs % 60);
  }
  return utf8_to_wide(buf);
}

}  // namespace kelvaron

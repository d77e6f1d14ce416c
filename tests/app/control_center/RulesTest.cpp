// The control center's rules over snapshots: which actions a session leaves
// available, the reasons and texts the tiles show, the choice rows, the
// security summary and its log line, and the shortcut texts.
#include <gtest/gtest.h>

#include "app/session/CcState.h"
#include "core/store/KeyRules.h"

using namespace kelvaron;

namespace {

// A connected session whose host supports everything and grants everything.
CcState live() {
  // Permissions are not set here: the cases rely on the default granting all seven bits (127) and
  // clear single bits from it.
  CcState s;
  s.connected = true;
  s.picture = true;
  // Two displays, because with one the switch display action is disabled with a reason of its own.
  s.displays.resize(2);
  s.canMatchResolution = s.allowsVirtualDisplay = s.remotePrintAvailable = true;
  s.canTunnel = s.canChat = s.canTerminal = s.canCamera = s.canRestart = s.canReverse = true;
  s.canTypeLogon = s.canLocalCursor = s.canLockAfter = s.canHostMute = s.canAllDisplays = true;
  // Without a difference the reset action would be disabled as already at the defaults.
  s.differsFromDefaults = true;
  // Both are switched off so that their tiles show the idle state; the peer audio case below
  // expects an empty text.
  s.keyGrab = false;
  s.peerAudio = false;
  return s;
}

TEST(CcRules, WithoutASessionOnlyTheWindowActionsAndWhatIsOnStayAvailable) {
  CcState s;
  // The loop checks a state with nothing switched on; what being on changes is tested one flag at
  // a time after it.
  s.keyGrab = false;
  s.peerAudio = false;
  for (uint32_t a = 0; a < kCcActionCount; ++a) {
    const CcActionState st = cc_action_state(a, s);
    // These actions belong to the window rather than the session, full screen (35) among them. A
    // new action that works without a session has to be added here.
    const bool free = a == 23 || a == 24 || a == 35 || a == 37 || a == 38;
    EXPECT_EQ(st.enabled, free) << a;
    if (!free) {
      EXPECT_EQ(st.text, L"没有进行中的会话") << a;
    }
  }
  // A recording that is running stays available without a session, so it can still be stopped.
  s.recording = true;
  const CcActionState rec = cc_action_state(CcAction::Record, s);
  EXPECT_TRUE(rec.enabled);
  EXPECT_EQ(rec.text, L"正在录屏");
  // A key grab that is on needs a connected session to stay enabled.
  s.keyGrab = true;
  EXPECT_FALSE(cc_action_state(CcAction::KeyGrab, s).enabled);
  // Unlike the key grab, a privacy screen that is on stays available with no connection.
  s.privacy = true;
  EXPECT_TRUE(cc_action_state(CcAction::PrivacyScreen, s).enabled);
  // Quality, frame rate, zoom and opacity rows stay enabled.
  for (int c = 0; c < 9; ++c) {
    const bool open = c == 1 || c == 2 || c == 3 || c == 8;
    EXPECT_EQ(cc_choice_state(c, s).enabled, open) << c;
    if (!open) {
      EXPECT_EQ(cc_choice_state(c, s).text, L"没有进行中的会话") << c;
    }
  }
}

TEST(CcRules, ReasonsComeInTheirOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits the
    // state it is given.
    void (*change)(CcState&);
    CcAction action;
    bool enabled;
    const wchar_t* text;
  };
  // Most rows change one thing, so one reason applies. Rows that change two show which wins: with
  // permissions 0 and no terminal support, the old version is named before the missing right, and
  // a privacy screen already on stays available despite a second controller. An unread count of 3
  // likewise beats the plain unread flag. In the last row, 41 lies past the table and reads as
  // action 0, switching displays, so a single display disables it.
  const Case cases[] = {
      {"two controllers: voice", [](CcState& s) { s.sharedHost = true; }, CcAction::VoiceCall, false, L"多人连接时不可用"},
      {"two controllers: terminal", [](CcState& s) { s.sharedHost = true; }, CcAction::Terminal, false, L"多人连接时不可用"},
      {"two controllers: camera", [](CcState& s) { s.sharedHost = true; }, CcAction::Camera, false, L"多人连接时不可用"},
      {"two controllers: print", [](CcState& s) { s.sharedHost = true; }, CcAction::RemotePrint, false, L"多人连接时不可用"},
      {"two controllers: restart", [](CcState& s) { s.sharedHost = true; }, CcAction::RestartPeer, false, L"多人连接时不可用"},
      {"two controllers: peer audio", [](CcState& s) { s.sharedHost = true; }, CcAction::PeerAudio, true, L""},
      {"two controllers: files", [](CcState& s) { s.sharedHost = true; }, CcAction::FileTransfer, true, L""},
      {"two controllers: key grab", [](CcState& s) { s.sharedHost = true; }, CcAction::KeyGrab, true, L""},
      {"two controllers: privacy on", [](CcState& s) { s.sharedHost = s.privacy = true; }, CcAction::PrivacyScreen, true, L"已开启"},
      {"view only: ctrl alt del", [](CcState& s) { s.viewOnly = true; }, CcAction::SendCtrlAltDel, false, L"仅观看时不可用"},
      {"view only: restart", [](CcState& s) { s.viewOnly = true; }, CcAction::RestartPeer, false, L"仅观看时不可用"},
      {"view only: lock", [](CcState& s) { s.viewOnly = true; }, CcAction::LockPeer, false, L"仅观看时不可用"},
      {"view only: type clipboard", [](CcState& s) { s.viewOnly = true; }, CcAction::TypeClipboard, false, L"仅观看时不可用"},
      {"view only itself", [](CcState& s) { s.viewOnly = true; }, CcAction::ViewOnly, true, L"已开启"},
      {"old host", [](CcState& s) { s.canTerminal = false; }, CcAction::Terminal, false, L"对方版本过低"},
      {"no virtual display", [](CcState& s) { s.allowsVirtualDisplay = false; }, CcAction::VirtualDisplay, false, L"对方未允许虚拟屏"},
      {"no terminal permission", [](CcState& s) { s.permissions = 127 & ~64; }, CcAction::Terminal, false, L"对方未授予「远程终端」权限"},
      {"no input permission", [](CcState& s) { s.permissions = 126; }, CcAction::SendCtrlAltDel, false, L"对方未授予「键盘鼠标」权限"},
      {"unsupported before permission", [](CcState& s) { s.permissions = 0; s.canTerminal = false; }, CcAction::Terminal, false, L"对方版本过低"},
      {"one display", [](CcState& s) { s.displays.resize(1); }, CcAction::SwitchDisplay, false, L"对方只有一台显示器"},
      {"no picture", [](CcState& s) { s.picture = false; }, CcAction::CopyScreenshot, false, L"暂无画面"},
      {"defaults", [](CcState& s) { s.differsFromDefaults = false; }, CcAction::ResetDefaults, false, L"已是默认设置"},
      {"camera asked", [](CcState& s) { s.cameraWaiting = true; }, CcAction::Camera, true, L"等待对方允许…"},
      {"camera viewing", [](CcState& s) { s.cameraViewing = true; }, CcAction::Camera, true, L"正在查看"},
      {"calling", [](CcState& s) { s.voice = true; }, CcAction::VoiceCall, true, L"正在呼叫…"},
      {"in a call", [](CcState& s) { s.voice = s.voiceConnected = true; }, CcAction::VoiceCall, true, L"通话中"},
      {"removing a display", [](CcState& s) { s.virtualDisplay = s.virtualDisplayBusy = true; }, CcAction::VirtualDisplay, true, L"正在移除…"},
      {"unread count", [](CcState& s) { s.unreadCount = 3; s.chatUnread = true; }, CcAction::Chat, true, L"3 条新消息"},
      {"unread flag", [](CcState& s) { s.chatUnread = true; }, CcAction::Chat, true, L"有新消息"},
      {"out of range reads row 0", [](CcState& s) { s.displays.resize(1); }, static_cast<CcAction>(41), false, L"对方只有一台显示器"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh state, so no change leaks into the next row.
    CcState s = live();
    c.change(s);
    const CcActionState st = cc_action_state(c.action, s);
    EXPECT_EQ(st.enabled, c.enabled) << c.name;
    EXPECT_EQ(st.text, c.text) << c.name;
    // An action that cannot be used must not show progress either.
    if (!st.enabled) {
      EXPECT_FALSE(st.busy) << c.name;
    }
  }
}

// The changes pile up on one state here, so each later check also shows which of the earlier
// conditions gives way.
TEST(CcRules, ChoiceRows) {
  CcState s = live();
  EXPECT_EQ(cc_choice_state(3, s).text, L"Ctrl+滚轮可调整");
  EXPECT_EQ(cc_choice_state(7, s).text, L"仅本次会话生效");
  s.viewOnly = true;
  EXPECT_EQ(cc_choice_state(7, s).text, L"仅观看时只接收，不发送");
  // 127 & ~4 is 123, without the clipboard right. View only is still set, so this also shows that
  // the missing right is named first.
  s.permissions = 127 & ~4;
  EXPECT_FALSE(cc_choice_state(7, s).enabled);
  EXPECT_EQ(cc_choice_state(7, s).text, L"对方未授予「剪贴板」权限");
  s.colourBusy = true;
  EXPECT_EQ(cc_choice_state(4, s).text, L"正在切换…");
  // Neither view only nor the missing clipboard right touches the opacity row; only full screen,
  // set next, disables it.
  EXPECT_TRUE(cc_choice_state(8, s).enabled);
  s.fullscreen = true;
  EXPECT_FALSE(cc_choice_state(8, s).enabled);
  EXPECT_EQ(cc_choice_state(8, s).text, L"全屏时不透明");
}

TEST(CcRules, SecuritySummaryAndItsLogLine) {
  CcState s = live();
  s.inputLock = true;
  // Each pair is on/switchable: the input lock is on and can be switched, the other three are off
  // and can be.
  EXPECT_EQ(cc_security_log_text(cc_security_summary(s)), "privacy=0/1 lock=1/1 hostmute=0/1 lockafter=0/1");
  // Clearing 8 gives 119 and takes the right that both the privacy screen and the input lock need.
  // The lock is on, so it keeps 1/1 and can be released; were it off, it would read 0/0 like the
  // privacy screen.
  s.permissions = 127 & ~8;
  s.canHostMute = false;
  const auto summary = cc_security_summary(s);
  ASSERT_EQ(summary.size(), 4u);
  // The lock stays switchable while on; the privacy screen shows why it is not.
  EXPECT_EQ(cc_security_log_text(summary), "privacy=0/0 lock=1/1 hostmute=0/0 lockafter=0/1");
  // The entries stand in the order of the log line. A switchable entry has no reason, so the
  // lock's text is empty.
  EXPECT_EQ(summary[0].text, L"对方未授予「隐私屏」权限");
  EXPECT_EQ(summary[1].text, L"");
  EXPECT_EQ(summary[2].text, L"对方版本过低");
}

TEST(CcRules, TilesAndTooltipsNameTheShortcutAndKeepCombinationsWhole) {
  KeyRules none;
  const KeyRules rules = parse_key_rules("fullscreen=Ctrl+Alt+F;cad=Ctrl+Alt+End", "", "");
  // A rule that failed to parse would leave no key, and the texts below would fail for a
  // misleading cause.
  ASSERT_NE(rules.hotkeys[kActionFullscreen].vk, 0u);
  // U+2060 is the word joiner: it has no width and forbids a line break where it stands.
  const std::wstring wj(1, L'\u2060');
  EXPECT_EQ(cc_tile_text(35, none), L"画面铺满屏幕");
  // A joiner goes between every two characters: the ten of Ctrl+Alt+F take nine, so the
  // combination wraps as one piece. On this tile the shortcut replaces the description.
  EXPECT_EQ(cc_tile_text(35, rules), L"快捷键 C" + wj + L"t" + wj + L"r" + wj + L"l" + wj + L"+" + wj + L"A" + wj + L"l" +
                                         wj + L"t" + wj + L"+" + wj + L"F");
  EXPECT_EQ(cc_tooltip(35, none), L"标题栏收至屏幕顶部，鼠标移到顶边时显示");
  // Position 0 means the tooltip starts with this text: description first, then the shortcut on
  // its own line.
  EXPECT_EQ(cc_tooltip(35, rules).find(L"标题栏收至屏幕顶部，鼠标移到顶边时显示\n快捷键：C" + wj + L"t"), 0u);
  // Only Ctrl+Alt+Del and full screen show the shortcut on the tile.
  const KeyRules grab = parse_key_rules("keygrab=Ctrl+Alt+G", "", "");
  // This tile keeps its description although a shortcut is set. The Alt+Tab inside the description
  // gets joiners too, while Win, which has no plus sign, is left alone.
  EXPECT_EQ(cc_tile_text(5, grab), L"Win、A" + wj + L"l" + wj + L"t" + wj + L"+" + wj + L"T" + wj + L"a" + wj + L"b 也发给对方");
  EXPECT_NE(cc_tooltip(5, grab).find(L"\n快捷键："), std::wstring::npos);
  // Plain words keep their blanks; a blank inside a combination does not break.
  EXPECT_EQ(cc_tile_text(6, none), L"适用于游戏和 3D 软件");
  // The blank in Page Up becomes a no-break space with joiners on both sides. The blanks before
  // Ctrl and after Up lie outside the combination and stay ordinary, so the line can still wrap
  // there.
  EXPECT_EQ(cc_unbreak_combos(L"按 Ctrl+Page Up 后"),
            L"按 C" + wj + L"t" + wj + L"r" + wj + L"l" + wj + L"+" + wj + L"P" + wj + L"a" + wj + L"g" + wj + L"e" + wj +
                L"\u00A0" + wj + L"U" + wj + L"p 后");
}

TEST(CcTable, RowsGroupsAndPermissionNames) {
  // Lookup goes by index, so each row must carry its own position as its number; a row inserted in
  // the wrong place fails here.
  for (uint32_t a = 0; a < kCcActionCount; ++a) EXPECT_EQ(cc_action_info(a).number, a);
  // A number past the end falls back to row 0 instead of reading outside the table.
  EXPECT_EQ(cc_action_info(99).number, 0u);
  EXPECT_EQ(cc_action_info(CcAction::RestartPeer).kind, kCcWarningButton);
  EXPECT_EQ(cc_tab_actions(3).size(), 4u);
  // Tabs run from 0 to 5. An index outside them, on either side, yields an empty list and is not
  // clamped to the nearest tab.
  EXPECT_TRUE(cc_tab_actions(6).empty());
  EXPECT_TRUE(cc_tab_actions(-1).empty());
  // 128 is the first bit above the seven permissions in 127, and an unknown bit has an empty name.
  EXPECT_EQ(cc_permission_name(128), L"");
}

}  // namespace

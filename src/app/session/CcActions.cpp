/*
 * Constant data behind the session actions: one table row per action, the groups of actions for
 * the tabs, and the names of single permission bits. Three lookup functions give access to it and
 * depend on nothing but their argument. Two of them return references to static data, so nothing
 * is copied and a caller may keep the reference. Input out of range gets a fallback instead of an
 * error: row 0, an empty group or an empty name.
 */
#include "app/session/CcState.h"

#include <array>

namespace kelvaron {

namespace {

constexpr Icon I(uint32_t n) { return static_cast<Icon>(n); }

// Rows are found by position, so a row must sit at the index equal to its first field and to its
// CcAction value. Rows left out at the end would still compile and be zero-filled, giving a null
// description that a tile text cannot be built from. The last field is the shortcut slot:
// Fullscreen has 1, and 0 means no shortcut.
constexpr std::array<CcActionInfo, kCcActionCount> kActions{{
    {0, I(92), L"切换显示器", kCcButton, L"切到对方的下一台显示器", nullptr, 5},
    {1, I(34), L"隐私屏", kCcSwitch, L"遮挡对方屏幕并锁定键鼠", nullptr, 0},
    {2, I(58), L"锁定对方键鼠", kCcSwitch, L"对方可按 Ctrl+Alt+Shift+U 解除", nullptr, 0},
    {3, I(117), L"对方声音", kCcSwitch, L"播放对方电脑的声音", L"不影响语音通话", 0},
    {4, I(64), L"语音通话", kCcSwitch, L"双方麦克风通话", nullptr, 0},
    {5, I(52), L"键盘捕获", kCcSwitch, L"Win、Alt+Tab 也发给对方", nullptr, 3},
    {6, I(43), L"相对鼠标", kCcSwitch, L"适用于游戏和 3D 软件", L"光标锁定在窗口内", 4},
    {7, I(84), L"限制鼠标", kCcSwitch, L"鼠标不移出窗口", L"切换到其他窗口时自动解除", 8},
    {8, I(33), L"仅观看", kCcSwitch, L"不发送键鼠操作", nullptr, 0},
    {9, I(93), L"多屏跟随", kCcSwitch, L"画面随对方光标切换显示器", nullptr, 0},
    {10, I(91), L"匹配本机分辨率", kCcSwitch, L"对方临时改用本机的分辨率",
     L"对方屏幕较大时临时调整其分辨率，断开后恢复", 0},
    {11, I(67), L"虚拟屏", kCcSwitch, L"为对方添加虚拟显示器", L"会话结束后自动移除。首次使用需在对方电脑安装驱动", 0},
    {12, I(86), L"远程打印", kCcSwitch, L"用本机打印机打印对方文件",
     L"首次使用需在对方电脑安装打印机（需对方管理员同意）", 0},
    {13, I(63), L"文字聊天", kCcButton, L"和对方互发文字", nullptr, 0},
    {14, I(109), L"远程终端", kCcButton, L"打开对方电脑的命令行", L"对方可在会话面板中看到终端已打开", 0},
    {15, I(12), L"查看摄像头", kCcButton, L"查看对方摄像头", L"需对方允许，不含声音", 0},
    {16, I(85), L"重启对方电脑", kCcWarningButton, L"重启前需确认", L"对方开启服务模式时，重启后自动重连", 0},
    {17, I(50), L"输入登录密码", kCcButton, L"在对方登录界面输入密码", L"仅在对方处于登录或锁屏界面时可用", 0},
    {18, I(108), L"反向控制", kCcWarningButton, L"让对方控制本机", L"需对方接受。对方连入后，当前会话结束", 0},
    {19, I(125), L"还原默认", kCcButton, L"该设备沿用上次的会话设置", L"画质、帧率、显示比例、对方声音、剪贴板", 0},
    {20, I(32), L"拆到新窗口", kCcButton, L"在新窗口中打开", nullptr, 0},
    {21, I(87), L"录屏", kCcSwitch, L"把对方画面录成视频", L"保存为 .mkv 文件，对方会收到录屏提示", 0},
    {22, I(26), L"显示本机光标", kCcSwitch, L"在对方屏幕上显示本机光标", nullptr, 0},
    {23, I(80), L"小窗", kCcSwitch, L"缩到屏幕角落并置顶", L"鼠标移到顶边时显示标题栏", 0},
    {24, I(79), L"固定标题栏", kCcSwitch, L"全屏和小窗时不自动收起", nullptr, 0},
    {25, I(27), L"指针随画面缩放", kCcSwitch, L"指针大小随显示比例变化", nullptr, 0},
    {26, I(53), L"发送 Ctrl+Alt+Del", kCcButton, L"打开对方的安全选项界面", nullptr, 2},
    {27, I(68), L"锁定对方电脑", kCcButton, L"回到 Windows 锁屏界面", nullptr, 0},
    {28, I(88), L"刷新画面", kCcButton, L"重新获取完整画面", L"画面花屏或卡住时使用", 0},
    {29, I(20), L"输入剪贴板文字", kCcButton, L"将剪贴板文字逐字输入对方", L"适用于无法粘贴的界面，按任意键中止", 0},
    {30, I(89), L"系统远程桌面", kCcButton, L"经当前会话连接远程桌面",
     L"无需对方开放 3389 端口，对方需开启远程桌面（专业版及以上）", 0},
    {31, I(56), L"端口转发", kCcButton, L"把对方的端口转到本机", nullptr, 0},
    {32, I(48), L"保存截图", kCcButton, L"保存为 PNG 图片", L"保存到「图片\\Kelvaron」", 0},
    {33, I(25), L"复制截图", kCcButton, L"复制到本机剪贴板", nullptr, 0},
    {34, I(38), L"文件传输", kCcButton, L"互传文件，也可拖进画面", nullptr, 0},
    {35, I(41), L"全屏", kCcSwitch, L"画面铺满屏幕", L"标题栏收至屏幕顶部，鼠标移到顶边时显示", 1},
    {36, I(59), L"断开连接", kCcWarningButton, L"结束当前会话", nullptr, 0},
    {37, I(83), L"新建会话", kCcButton, L"连接另一台电脑", nullptr, 0},
    {38, I(119), L"打开主窗口", kCcButton, L"回到设备列表和设置", nullptr, 0},
    {39, I(118), L"被控静音", kCcSwitch, L"对方电脑静音，会话结束后恢复", nullptr, 0},
    {40, I(68), L"结束后锁定对方电脑", kCcSwitch, L"会话结束时锁定对方电脑", nullptr, 0},
}};

}  // namespace

const CcActionInfo& cc_action_info(uint32_t action) {
  // The argument is unsigned, so a negative number converted by the caller becomes huge and also
  // ends in row 0.
  return kActions[action < kCcActionCount ? action : 0];
}

const std::vector<CcAction>& cc_tab_actions(int tab) {
  using A = CcAction;
  // One group more than there are tabs: the empty one at index 6 must stay last, as it answers
  // every invalid tab. The table is built on the first call and then shared.
  static const std::vector<CcAction> kGroups[kCcTabCount + 1] = {
      {A::FollowDisplay, A::MatchResolution, A::VirtualDisplay, A::Record},
      {A::ViewOnly, A::KeyGrab, A::RelativeMouse, A::ConfineMouse, A::ShowLocalCursor, A::ScaleCursor},
      {A::Chat, A::VoiceCall, A::PeerAudio, A::FileTransfer, A::RemotePrint, A::Camera, A::Terminal, A::PortForward,
       A::SystemRdp, A::ReverseControl},
      {A::PrivacyScreen, A::LockInput, A::HostMute, A::LockAfterSession},
      {A::SendCtrlAltDel, A::LockPeer, A::TypeLogonPassword, A::RestartPeer},
      {A::Fullscreen, A::MiniMode, A::PinBar, A::SplitWindow},
      {},
  };
  return kGroups[tab >= 0 && tab < static_cast<int>(kCcTabCount) ? tab : kCcTabCount];
}

// Matches one exact bit, so a mask of several, such as 3, gets the empty name. The seven bits add
// up to 127, the default of CcState::permissions.
std::wstring cc_permission_name(uint32_t bit) {
  switch (bit) {
    case 1: return L"键盘鼠标";
    case 2: return L"文件传输";
    case 4: return L"剪贴板";
    case 8: return L"隐私屏";
    case 16: return L"声音和通话";
    case 32: return L"端口转发";
    case 64: return L"远程终端";
    default: return L"";
  }
}

}  // namespace kelvaron

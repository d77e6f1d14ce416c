// The host card of the remote page in a real window: the password row and its
// captions, the guard against the controller's own clicks (marked as the host
// injects them), the invitation on the real clipboard, the state dot's colour
// on screen, the disconnect and permission menus, the visibility rules, the
// listen switch and sending files through a stand-in file dialog.
#include <gtest/gtest.h>

#include <shlobj.h>

#include "app/kit/Buttons.h"
#include "app/home/HomeTesting.h"
#include "app/pages/HeroStatus.h"
#include "support/ClipTestSupport.h"
#include "support/FakeFileDialog.h"
#include "support/HeldFile.h"
#include "support/TestSupport.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace {

using hometest::HomePageTest;
using kelvaron::RemotePage;

// Both the copy refusal and the reveal refusal are compared with this one text, so the two must
// keep the same wording.
constexpr wchar_t kRefused[] = L"被控期间无法查看或复制密码";

// Collects only registered formats. Standard ones such as CF_UNICODETEXT have no registered name,
// so GetClipboardFormatNameW returns 0 for them and they are left out. An empty list can also mean
// that the clipboard could not be opened.
std::vector<std::wstring> clipboardFormatNames() {
  std::vector<std::wstring> names;
  if (!OpenClipboard(nullptr)) return names;
  // Passing 0 asks for the first format and each result leads to the next, with 0 again at the
  // end. The clipboard has to stay open for the whole walk.
  for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
    wchar_t name[128] = {};
    if (GetClipboardFormatNameW(f, name, 128) > 0) names.push_back(name);
  }
  CloseClipboard();
  return names;
}

// The DWORD under a registered format; -1 when the format is absent.
long long clipboardDword(const wchar_t* name) {
  // A long long keeps -1 apart from every DWORD: 0xFFFFFFFF would read as 4294967295. The -1 also
  // stays when the clipboard cannot be opened, the memory cannot be locked or the block is shorter
  // than four bytes.
  long long value = -1;
  // Registering a name that already exists returns the existing id, so this finds the format
  // whichever program registered it first.
  const UINT format = RegisterClipboardFormatW(name);
  if (!OpenClipboard(nullptr)) return value;
  // The handle belongs to the clipboard, so it is unlocked but not freed, and the value is copied
  // out before CloseClipboard.
  if (HANDLE h = GetClipboardData(format)) {
    if (const void* p = GlobalLock(h)) {
      if (GlobalSize(h) >= sizeof(DWORD)) value = *static_cast<const DWORD*>(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return value;
}

class HostCard : public HomePageTest {
 protected:
  // Gives each test the same starting point: a known device code, the given password and state 0.
  // The layout runs last, so that later clicks find the widgets where they are drawn.
  RemotePage& openHost(const std::wstring& pass) {
    RemotePage& page = open();
    page.setIdentity(L"123 456 789", pass);
    page.setHostState(0, L"已就绪");
    Relayout();
    return page;
  }
};

TEST_F(HostCard, PasswordRowMasksAndSpacesByLength) {
  RemotePage& page = openHost(L"");
  // An empty password shows a dash instead of a row of bullets.
  EXPECT_EQ(page.passwordText->text, L"——");
  EXPECT_EQ(page.codeText->text, L"123 456 789");
  // The code is shown in groups, but ownCode holds the digits without spaces.
  EXPECT_EQ(page.ownCode, L"123456789");
  struct Case {
    std::wstring password;
    bool shown;
    std::wstring text;
    float spacing;
  };
  const std::wstring bullets6(6, 0x2022);
  const std::wstring bullets8(8, 0x2022);
  // The mask has between six and eight bullets: 4 characters give 6, 7 give 7 and 12 give 8, so it
  // does not show how short or long the password is beyond those ends. Only the revealed 12
  // characters are set tighter, at 2; the same password masked keeps 4, because just eight bullets
  // are drawn.
  for (const Case& c : std::vector<Case>{{L"abcd", false, bullets6, 4},
                                         {L"abcdefg", false, std::wstring(7, 0x2022), 4},
                                         {L"abcdefghijkl", false, bullets8, 4},
                                         {L"abcdefghijkl", true, L"abcdefghijkl", 2},
                                         {L"abcdefgh", true, L"abcdefgh", 4},
                                         {L"abcd", true, L"abcd", 4}}) {
    page.password = c.password;
    page.shown = c.shown;
    // The test sets the fields directly, so this call is needed to carry them to the text, the
    // spacing and the tool.
    page.showPassword();
    EXPECT_EQ(page.passwordText->text, c.text) << kelvaron::wide_to_utf8(c.password);
    EXPECT_EQ(page.passwordText->letterSpacing, c.spacing) << kelvaron::wide_to_utf8(c.password);
    // The icon shows the present state, while the tooltip names what the next click will do.
    EXPECT_EQ(page.showTool->icon, c.shown ? kelvaron::Icon::Eye : kelvaron::Icon::EyeOff);
    EXPECT_EQ(page.showTool->tooltip, c.shown ? L"隐藏密码" : L"显示密码");
  }
  // Blanks and tabs are trimmed from both ends of an incoming password.
  page.setIdentity(L"123 456 789", L" \tpw9 \t");
  EXPECT_EQ(page.password, L"pw9");
}

TEST_F(HostCard, CaptionsFollowTheModeAndTheRotation) {
  RemotePage& page = openHost(L"abc123");
  page.rotation = 3;
  page.setPasswords();
  EXPECT_EQ(page.passwordCaption->text, L"临时密码");
  EXPECT_EQ(page.passwordDetail->text, L"每 12 小时更换");
  EXPECT_EQ(page.passwordDetail->tooltip, L"更换周期可在设置中修改");
  EXPECT_TRUE(page.renewTool->visible);
  EXPECT_EQ(page.fixedButton->text, L"设置固定密码");
  // Numbers below and above the known rotations share one fallback, the caption for a change after
  // each session.
  for (int out : {-1, 6, 1000}) {
    page.rotation = out;
    page.setPasswords();
    EXPECT_EQ(page.passwordDetail->text, L"每次会话后更换") << out;
  }
  // A fixed password accepted beside the temporary one changes only the tooltip. The caption and
  // the rotation text stay those of the temporary password.
  page.fixedAlso = true;
  page.setPasswords();
  EXPECT_EQ(page.passwordDetail->tooltip, L"固定密码同样可用；更换周期可在设置中修改");
  // Fixed mode wins although fixedAlso and an odd rotation are still set: the rotation tooltip
  // goes, and so does the renew tool.
  page.fixedMode = true;
  page.setPasswords();
  EXPECT_EQ(page.passwordCaption->text, L"固定密码");
  EXPECT_EQ(page.passwordDetail->text, L"长期有效");
  EXPECT_TRUE(page.passwordDetail->tooltip.empty());
  EXPECT_FALSE(page.renewTool->visible);
  EXPECT_EQ(page.fixedButton->text, L"修改固定密码");
}

// These tests use the clipboard that the whole desktop shares. It is emptied before and after each
// one, so text left by one test cannot satisfy the next.
class HostClipboard : public HostCard {
 protected:
  void SetUp() override {
    HostCard::SetUp();
    kvtest::clip_ui_up();
    kvtest::clear_clipboard();
  }
  void TearDown() override {
    kvtest::clear_clipboard();
    HostCard::TearDown();
  }
};

TEST_F(HostClipboard, CopiedInvitationCarriesTheTemporaryCodeKeptOutOfHistory) {
  RemotePage& page = openHost(L"ab12cd");
  click(page.inviteButton);
  EXPECT_EQ(kvtest::clipboard_text(),
            L"【澄隼 Kelvaron】邀请你远程协助我的电脑\r\n设备代码：123 456 789\r\n密码：ab12cd");
  EXPECT_EQ(lastToast(), L"已复制邀请（含密码）");
  const std::vector<std::wstring> names = clipboardFormatNames();
  // Windows clipboard history and cloud sync look for these registered names to decide whether to
  // leave content out.
  for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                              L"CanUploadToCloudClipboard"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << kelvaron::wide_to_utf8(name);
  }
  // Presence is not enough for these two: a DWORD of 0 forbids, while 1 would allow.
  EXPECT_EQ(clipboardDword(L"CanIncludeInClipboardHistory"), 0);
  EXPECT_EQ(clipboardDword(L"CanUploadToCloudClipboard"), 0);
}

TEST_F(HostClipboard, FixedPasswordNeverGoesOnTheClipboard) {
  RemotePage& page = openHost(L"LongLived#2024");
  // The password is the one passed to openHost; the mode alone makes the invitation say that it
  // will be told separately.
  page.fixedMode = true;
  page.setPasswords();
  click(page.inviteButton);
  EXPECT_EQ(kvtest::clipboard_text(),
            L"【澄隼 Kelvaron】邀请你远程协助我的电脑\r\n设备代码：123 456 789\r\n密码我另外告诉你");
  EXPECT_EQ(lastToast(), L"已复制邀请（不含密码）");
  // -1 means the format is absent. An invitation without a password is copied as ordinary text,
  // with no mark against the history.
  EXPECT_EQ(clipboardDword(L"CanIncludeInClipboardHistory"), -1);
}

TEST_F(HostClipboard, ControllerClicksAreRefusedAndFailuresSaySo) {
  RemotePage& page = openHost(L"ab12cd");
  // A known text goes on the clipboard first, so that each refusal or failure below can be seen to
  // have left it alone.
  ASSERT_TRUE(kvtest::set_clipboard_text(L"before"));
  click(page.inviteButton, kelvaron::kInputMarker);
  EXPECT_EQ(lastToast(), kRefused);
  EXPECT_EQ(kvtest::clipboard_text(), L"before");

  // The main window's answer replaces the message's own mark.
  bool fromController = true;
  // This click carries no marker and is still refused, because the callback answers for it.
  page.isControllerInput = [&] { return fromController; };
  click(page.inviteButton);
  EXPECT_EQ(kvtest::clipboard_text(), L"before");
  fromController = false;
  // Without the callback the page goes back to the message's own mark, so the unmarked clicks
  // below pass the guard and reach the clipboard code.
  page.isControllerInput = nullptr;

  // Held open by another program, the clipboard cannot be written.
  {
    // The inner scope ends the hold before the text is read back below, since reading needs to
    // open the clipboard too.
    kvtest::HeldFile holder(L"--clipboard");
    ASSERT_TRUE(holder.held());
    click(page.inviteButton);
    EXPECT_EQ(lastToast(), L"复制失败，请重试");
  }
  EXPECT_EQ(kvtest::clipboard_text(), L"before");

  // Without a device code nothing is copied, even though the password is known.
  page.setIdentity(L"", L"ab12cd");
  click(page.inviteButton);
  EXPECT_EQ(lastToast(), L"设备代码获取中，请稍后重试");
  EXPECT_EQ(kvtest::clipboard_text(), L"before");
}

TEST_F(HostCard, RevealingIsRefusedToTheControllerHidingIsNot) {
  RemotePage& page = openHost(L"ab12cd");
  page.shown = false;
  page.showPassword();
  click(page.showTool, kelvaron::kInputMarker);
  EXPECT_EQ(lastToast(), kRefused);
  EXPECT_FALSE(page.shown);
  EXPECT_EQ(page.passwordText->text, std::wstring(6, 0x2022));
  click(page.showTool);
  EXPECT_TRUE(page.shown);
  EXPECT_EQ(page.passwordText->text, L"ab12cd");
  // Counted after the local reveal, so the last check shows that the controller's hiding click
  // raised no refusal.
  const size_t toasts = toastCount();
  click(page.showTool, kelvaron::kInputMarker);
  EXPECT_FALSE(page.shown);
  EXPECT_EQ(toastCount(), toasts);
}

TEST_F(HostCard, StatusDotTakesTheToneColourOverTheGradient) {
  for (int light : {0, 1}) {
    // The theme flag is set before markStale() and before the page is built, so both work with the
    // new value.
    kelvaron::light_theme = light;
    theme::markStale();
    RemotePage& page = openHost(L"ab12cd");
    const ui::Rect r = page.status->AbsoluteRect();
    // The sampled point lies inside the dot: 5 from the left edge and half a text line down, plus
    // 1. A line height of 19.2 rounds up to 20 and gives top + 11.
    const float line = std::ceil(host().textStyles.LineHeight(ui::TextStyle::Body));
    const float x = r.left + 5;
    const float y = r.top + line / 2 + 1;
    // An ASSERT inside a lambda returns from the lambda only, so after a wrong colour the
    // remaining tones and themes are still tried.
    auto expectDot = [&](int tone, uint32_t rgb) {
      page.setHostState(tone, L"状态");
      ASSERT_TRUE(kvtest::pump_until(
          [&] {
            // Painting follows later, so the shot is taken again until the colour matches or 10
            // seconds pass. An empty shot counts as not ready, and the mask drops the top byte,
            // leaving RGB.
            const kvtest::Pixels shot = Shot();
            return !shot.empty() && (At(shot, x, y) & 0xFFFFFF) == rgb;
          },
          10000))
          << "tone " << tone << " light " << light << " read " << std::hex << (At(Shot(), x, y) & 0xFFFFFF);
    };
    // openHost() has already set tone 0, so tone 2 goes first and both checks need a real change
    // of colour.
    expectDot(2, light ? 0xB45309 : 0xFBBF24);
    expectDot(0, light ? 0x059669 : 0x34D399);
    // The next round opens a page of its own, so the old one leaves the tree and the fixture's
    // pointer to it is cleared as well.
    root().ClearChildren();
    page_ = nullptr;
  }
}

TEST(BlacklistName, CutsAtTwentyColumnsKeepingPairsWhole) {
  struct Case {
    std::wstring name;
    std::wstring shown;
  };
  const std::wstring cjk12 = L"一二三四五六七八九十甲乙";
  for (const Case& c : std::vector<Case>{
           {cjk12, L"「一二三四五六七八九十…」"},
           {std::wstring(25, L'a'), L"「" + std::wstring(20, L'a') + L"…」"},
           {std::wstring(20, L'a'), L"「" + std::wstring(20, L'a') + L"」"},
           {L"", L"第一位"},
           {std::wstring(9, L'a') + L"\U0001F600\U0001F600\U0001F600", L"「" + std::wstring(9, L'a') + L"\U0001F600\U0001F600…」"},
           {std::wstring(8, L'a') + L"\U0001F600\U0001F600\U0001F600", L"「" + std::wstring(8, L'a') + L"\U0001F600\U0001F600\U0001F600」"},
       }) {
    EXPECT_EQ(kelvaron::blacklistName(c.name), c.shown) << kelvaron::wide_to_utf8(c.name);
  }
}

TEST_F(HostCard, DisconnectMenuCountsPeopleAndBlacklistsOnlyTheMainController) {
  RemotePage& page = openHost(L"ab12cd");
  RemotePage::HostPeople people{2, true, L"一二三四五六七八九十甲乙"};
  // The page asks through this callback each time it builds the menu, so changing the local people
  // is enough to change the next items.
  page.hostPeople = [&] { return people; };
  std::vector<bool> asked;
  page.onDisconnectAll = [&](bool blacklist) {
    asked.push_back(blacklist);
    return true;
  };
  page.setHostState(4, L"正在被控制");
  Relayout();
  EXPECT_TRUE(page.serving);
  EXPECT_EQ(page.disconnectButton->text, L"全部断开");
  std::vector<ui::MenuItem> items = page.disconnectItems();
  EXPECT_EQ(hometest::itemTexts(items),
            (std::vector<std::wstring>{L"全部断开（2 人）", L"断开「一二三四五六七八九十…」并加入黑名单"}));
  // The first action disconnects without blacklisting and the second with it, which the recorded
  // flags tell apart.
  items[0].action();
  items[1].action();
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
  // With two entries to choose from, the click opens the menu as a layer of the window.
  click(page.disconnectButton);
  EXPECT_FALSE(host().layers.empty());

  // Control and direction characters of a peer's name never reach the menu.
  people.firstName = L"\u202Eevil\x01name";
  items = page.disconnectItems();
  EXPECT_EQ(items[1].text, L"断开「evilname」并加入黑名单");
  people.firstName = std::wstring(100, L'b');
  EXPECT_EQ(page.disconnectItems()[1].text, L"断开「" + std::wstring(20, L'b') + L"…」并加入黑名单");

  // A lone guest gives one plain entry: no head count, and no blacklisting without a main
  // controller.
  people = {1, false, L"guest"};
  EXPECT_EQ(hometest::itemTexts(page.disconnectItems()), (std::vector<std::wstring>{L"断开"}));
  // A main controller without a name can still be blacklisted; the entry then leaves the name out.
  people = {1, true, L""};
  EXPECT_EQ(hometest::itemTexts(page.disconnectItems()), (std::vector<std::wstring>{L"断开", L"断开并加入黑名单"}));
}

TEST_F(HostCard, ServingHidesThePasswordAndTheInviteAndLeavingShowsTheCodeAgain) {
  RemotePage& page = openHost(L"ab12cd");
  RemotePage::HostPeople people;
  page.hostPeople = [&] { return people; };
  EXPECT_TRUE(page.inviteButton->visible);
  EXPECT_TRUE(page.fixedButton->visible);
  EXPECT_FALSE(page.disconnectButton->visible);
  // The people are set before the state, because the buttons are chosen from them when the state
  // changes.
  people = {1, true, L"ctl"};
  page.voice = true;
  page.setHostState(4, L"正在被控制");
  EXPECT_EQ(page.status->text, L"正在被控制");
  EXPECT_EQ(page.status->tooltip, L"正在被控制");
  // The password was showing before the session; entering state 4 masks it.
  EXPECT_FALSE(page.shown);
  EXPECT_EQ(page.passwordText->text, std::wstring(6, 0x2022));
  EXPECT_TRUE(page.sendButton->visible);
  EXPECT_TRUE(page.disconnectButton->visible);
  EXPECT_EQ(page.disconnectButton->text, L"断开");
  EXPECT_FALSE(page.inviteButton->visible);
  EXPECT_FALSE(page.fixedButton->visible);
  EXPECT_TRUE(page.permissionsTool->visible);
  EXPECT_TRUE(page.hangUpTool->visible);

  // Guests only: no files and no tools for the main controller.
  people = {1, false, L"guest"};
  // The state stays 4 and only the people changed, so the visibility rules are run again by hand.
  page.setIncoming();
  EXPECT_FALSE(page.sendButton->visible);
  EXPECT_FALSE(page.permissionsTool->visible);
  EXPECT_TRUE(page.disconnectButton->visible);

  people = {};
  page.setHostState(0, L"已就绪");
  EXPECT_TRUE(page.shown);
  EXPECT_EQ(page.passwordText->text, L"ab12cd");

  // The fixed password stays masked after a session.
  page.fixedMode = true;
  page.shown = false;
  people = {1, true, L"ctl"};
  page.setHostState(4, L"正在被控制");
  people = {};
  page.setHostState(0, L"已就绪");
  EXPECT_FALSE(page.shown);

  // After a failure the retry button takes the place of the invitation, and switching listening
  // off hides it too.
  page.hostFailed = true;
  page.setIncoming();
  EXPECT_FALSE(page.inviteButton->visible);
  EXPECT_TRUE(page.retryButton->visible);
  page.setListen(false);
  EXPECT_FALSE(page.retryButton->visible);
}

TEST_F(HostCard, PermissionsMenuChecksTheGrantedBits) {
  RemotePage& page = openHost(L"ab12cd");
  // Item i stands for bit 1 << i, so 0x45 ticks items 0, 2 and 6.
  page.permissions = 0x01 | 0x04 | 0x40;
  std::vector<int> toggled;
  page.onTogglePermission = [&](int bit) { toggled.push_back(bit); };
  const std::vector<ui::MenuItem> items = page.permissionItems();
  EXPECT_EQ(hometest::itemTexts(items), (std::vector<std::wstring>{L"键盘鼠标", L"文件传输", L"剪贴板", L"隐私屏",
                                                                   L"声音和通话", L"端口转发", L"远程终端"}));
  std::vector<bool> checks;
  for (const auto& item : items) checks.push_back(item.checked);
  EXPECT_EQ(checks, (std::vector<bool>{true, false, true, false, false, false, true}));
  // The callback receives the bit and not the index: item 4 reports 1 << 4, which is 0x10.
  items[4].action();
  EXPECT_EQ(toggled, (std::vector<int>{0x10}));
}

TEST_F(HostCard, ListenSwitchAsksAndARefusalPutsItBack) {
  RemotePage& page = openHost(L"ab12cd");
  std::vector<bool> asked;
  // Setting the switch from inside its own callback must not call back again; the single entry in
  // asked shows that it does not.
  page.onListenChanged = [&](bool on) {
    asked.push_back(on);
    page.setListen(true);  // the main window refuses
  };
  click(page.listenSwitch);
  EXPECT_EQ(asked, (std::vector<bool>{false}));
  EXPECT_TRUE(page.listenSwitch->on);
}

TEST_F(HostCard, SendFilesHandsOverWhatTheDialogChose) {
  // The shell item below needs COM on this thread. The result is kept because only a successful
  // call, S_FALSE included, may be balanced by CoUninitialize.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  RemotePage& page = openHost(L"ab12cd");
  kvtest::TempDir dir;
  // The file has to exist, since a shell item cannot be made from the path of a missing one.
  ASSERT_TRUE(kvtest::write_file(dir / L"报告.txt", "r"));
  std::vector<std::wstring> sent;
  page.onSendFiles = [&](const std::vector<std::wstring>& paths) { sent = paths; };
  // The reference from new stays with the test until its Release at the end, so the dialog can
  // still be asked for its owner after the page is done with it.
  kvtest::FakeDialog* dialog = new kvtest::FakeDialog;
  IShellItem* item = nullptr;
  ASSERT_HRESULT_SUCCEEDED(SHCreateItemFromParsingName((dir / L"报告.txt").c_str(), nullptr, IID_PPV_ARGS(&item)));
  dialog->results = {item};
  page.fileDialogFactory = [dialog](IFileOpenDialog** out) {
    // A COM out parameter hands over a reference of its own, so one is added for the page.
    dialog->AddRef();
    *out = dialog;
    return S_OK;
  };
  RemotePage::HostPeople people{1, true, L"ctl"};
  page.hostPeople = [&] { return people; };
  // The send button shows only while a main controller is served, so the state is set and laid out
  // before the click.
  page.setHostState(4, L"正在被控制");
  Relayout();
  click(page.sendButton);
  EXPECT_EQ(sent, (std::vector<std::wstring>{dir / L"报告.txt"}));
  EXPECT_EQ(dialog->owner, window().hwnd);
  dialog->Release();
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace

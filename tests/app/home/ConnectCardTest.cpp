// The connect card of the remote page in a real window: the code field's
// style, submitting with real keys and clicks, the paste limit, the saved
// password hint over the real device preferences, the recents popup, the
// invitation banner, the sign-in face and the status line.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "core/store/DevicePrefs.h"
#include "app/home/HomeTesting.h"
#include "support/ClipTestSupport.h"
#include "support/UiWindowTest.h"
#include "ui/controls/Toggles.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace {

using hometest::HomePageTest;
using kelvaron::RemotePage;

// Style 6 is for digits with separators and for blank text, 4 for other text of up to 12
// characters, and 0 for anything longer. One letter among the digits is enough to leave style 6.
TEST(ConnectCodeStyle, FollowsWhatTheTextLooksLike) {
  struct Case {
    std::wstring text;
    int style;
  };
  // The emoji cases show that characters are counted, not UTF-16 units: 11 letters and an emoji
  // are 13 units but 12 characters, so style 4; 12 letters and an emoji are 13 characters, so
  // style 0.
  for (const Case& c : std::vector<Case>{{L"123 456 789", 6},
                                         {L"123-456-789", 6},
                                         {L"", 6},
                                         {L"  ", 6},
                                         {L"abc", 4},
                                         {L"\t abc \t", 4},
                                         {L"abcdefghijkl", 4},
                                         {L"abcdefghijklm", 0},
                                         {L"办公室电脑", 4},
                                         {L"123 456 78a", 4},
                                         {std::wstring(12, L'x') + L"\U0001F600", 0},
                                         {std::wstring(11, L'x') + L"\U0001F600", 4}}) {
    EXPECT_EQ(kelvaron::connectCodeStyle(c.text), c.style) << kelvaron::wide_to_utf8(c.text);
  }
}

TEST_F(HomePageTest, TypingRestylesTheCodeFieldAndClearsItsErrorMark) {
  RemotePage& page = open();
  ui::TextBox* box = page.codeField->textBox;
  EXPECT_EQ(page.codeStyle, 6);
  // The mark is set by hand, so that its disappearance can only come from the typing.
  box->error = true;
  clickText(box);
  hometest::typeText(L"abc");
  EXPECT_EQ(page.codeStyle, 4);
  EXPECT_EQ(box->textStyle, ui::TextStyle::Subtitle);
  EXPECT_FALSE(box->error);
  // Together with "abc" this makes 13 letters, one more than style 4 takes.
  hometest::typeText(L"defghijklm");
  EXPECT_EQ(page.codeStyle, 0);
  // Text set from code restyles the field as well, without any key event.
  page.setTarget(L"123-456-789", L"");
  EXPECT_EQ(page.codeStyle, 6);
  EXPECT_EQ(box->textStyle, ui::TextStyle::Heading);
}

// Three routes lead to the same submit: Enter in the password field, the button, and Enter in the
// code field. Each must hand over the same pair of texts.
TEST_F(HomePageTest, EnterAndTheConnectButtonSubmitBothTextsTrimmedAtTheEnds) {
  RemotePage& page = open();
  // Only the ends are trimmed. The blanks inside the code and inside "a b" must arrive unchanged.
  page.setTarget(L" 123 456 789\t", L" a b ");
  clickText(page.passwordField->textBox);
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  click(page.connectButton);
  clickText(page.codeField->textBox);
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  // connects_ holds each submit as code, bar, password, so three equal entries stand for the three
  // routes.
  EXPECT_EQ(connects_, (std::vector<std::wstring>(3, L"123 456 789|a b")));

  // Nothing is checked here: an empty code goes to the main window too.
  page.setTarget(L"", L"");
  click(page.connectButton);
  EXPECT_EQ(connects_.back(), L"|");
}

TEST_F(HomePageTest, APasteLongerThanTheFieldIsCutWithoutSplittingAPair) {
  kvtest::clip_ui_up();
  RemotePage& page = open();
  // 63 units, then a pair that would straddle the limit, then 5 more.
  const std::wstring pasted = std::wstring(63, L'7') + L"\U0001F600" + L"12345";
  ASSERT_EQ(pasted.size(), 70u);
  ASSERT_TRUE(kvtest::set_clipboard_text(pasted));
  clickText(page.codeField->textBox);
  {
    // Ctrl is held only within this block, so it is released before the result is checked.
    kvtest::HeldKeys ctrl(L"ctrl", {VK_CONTROL});
    ASSERT_TRUE(ctrl.ok);
    kvtest::tap('V');
  }
  // The 63 digits and the first half of the pair would fill 64 units. The pair is dropped whole,
  // and the digits after it do not move up into the free place.
  EXPECT_EQ(page.codeField->textBox->text, std::wstring(63, L'7'));
  // The clipboard is shared beyond this window, so the pasted text is not left for later tests.
  kvtest::clear_clipboard();
}

TEST_F(HomePageTest, ASavedPasswordShowsOnlyAsThePlaceholder) {
  ASSERT_TRUE(kelvaron::DevicePrefs::instance().remember_password("123456789", "secret"));
  // Makes sure something was really stored; otherwise a missing hint below would say nothing about
  // the page.
  ASSERT_FALSE(kelvaron::DevicePrefs::instance().get("123456789", "pw_enc").empty());
  RemotePage& page = open();
  ui::TextBox* pass = page.passwordField->textBox;
  EXPECT_EQ(pass->placeholder, L"连接密码（选填）");
  clickText(page.codeField->textBox);
  // The password is stored under the bare digits, so the lookup has to drop the blanks of the
  // typed code.
  hometest::typeText(L"123 456 789");
  EXPECT_EQ(pass->placeholder, L"已保存密码");
  // The hint is all the page gives away: the stored password is not copied into the field.
  EXPECT_TRUE(pass->text.empty());
  // One character less leaves eight digits, which match no stored device, so the hint must go at
  // once.
  kvtest::tap(VK_BACK);
  EXPECT_EQ(pass->placeholder, L"连接密码（选填）");
  page.setTarget(L"123-456-789", L"");
  EXPECT_EQ(pass->placeholder, L"已保存密码");
  kelvaron::DevicePrefs::instance().forget("123456789");
  // The store was changed behind the page's back, so the page is told to read it again.
  page.syncSavedPassword();
  EXPECT_EQ(pass->placeholder, L"连接密码（选填）");
}

TEST_F(HomePageTest, RecentsPopupListsTargetsAndChoosingOneFocusesAnEmptyPassword) {
  RemotePage& page = open();
  // With no targets the list is not empty: it holds one disabled line that explains itself.
  std::vector<ui::MenuItem> items = page.recentItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, L"暂无最近连接");
  EXPECT_FALSE(items[0].enabled);

  // One target with a name and one without: the name takes the label and moves the code to the
  // shortcut column, while a nameless target shows its code as the label.
  page.recentTargets = {{L"123 456 789", L"Office"}, {L"987 654 321", L""}};
  click(page.recentsTool);
  ASSERT_FALSE(host().layers.empty());
  items = page.recentItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, L"Office");
  EXPECT_EQ(items[0].shortcut, L"123 456 789");
  EXPECT_EQ(items[1].text, L"987 654 321");
  EXPECT_EQ(items[1].shortcut, L"");

  // A password typed for another device must not stay beside the newly chosen code, so there has
  // to be one here to clear.
  page.setTarget(L"", L"typed");
  items[0].action();
  EXPECT_EQ(page.codeField->textBox->text, L"123 456 789");
  EXPECT_TRUE(page.passwordField->textBox->text.empty());
  EXPECT_EQ(host().focus, page.passwordField->textBox);
  // Choosing a recent target only fills the form; connecting remains a separate step.
  EXPECT_TRUE(connects_.empty());
}

TEST_F(HomePageTest, InviteBannerTellsThePasswordAndAnswersThroughItsButtons) {
  RemotePage& page = open();
  std::vector<bool> answers;
  page.onInviteAnswer = [&](bool accept) { answers.push_back(accept); };
  EXPECT_FALSE(page.inviteBanner->visible);
  page.showInvite("123456789", false);
  Relayout();
  EXPECT_TRUE(page.inviteBanner->visible);
  EXPECT_EQ(page.inviteText->text, L"检测到连接邀请：123 456 789（不含密码）");
  // A second invitation replaces the text of the first, and the code is regrouped in threes
  // whatever separators it came with.
  page.showInvite("123-456-789", true);
  EXPECT_EQ(page.inviteText->text, L"检测到连接邀请：123 456 789（含密码）");
  // The clicks below are real ones at screen positions, so the banner has to be scrolled into view
  // and laid out first.
  page.ScrollTo(page.inviteBanner->AbsoluteRect().top - 60, false);
  Relayout();
  std::vector<const kelvaron::ActionButton*> buttons;
  hometest::collect(page.inviteBanner, &buttons);
  std::vector<const kelvaron::IconTool*> tools;
  hometest::collect(page.inviteBanner, &tools);
  // Exactly one of each kind is required, as the clicks pick them by index: the button accepts and
  // the small tool declines.
  ASSERT_EQ(buttons.size(), 1u);
  ASSERT_EQ(tools.size(), 1u);
  click(buttons[0]);
  click(tools[0]);
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  // The main window answers by clearing it; the buttons do not.
  EXPECT_TRUE(page.inviteBanner->visible);
  // An empty code is the way to take the banner down.
  page.showInvite("", false);
  EXPECT_FALSE(page.inviteBanner->visible);
}

TEST_F(HomePageTest, SignInFaceReplacesTheForm) {
  RemotePage& page = open();
  int signIns = 0;
  page.onSignIn = [&] { ++signIns; };
  EXPECT_TRUE(page.form->visible);
  EXPECT_FALSE(page.signInBox->visible);
  page.setSignInFace(true);
  // The button was hidden until now, so it needs a layout before a click can find it.
  Relayout();
  EXPECT_FALSE(page.form->visible);
  EXPECT_FALSE(page.headerHint->visible);
  EXPECT_EQ(page.signInText->text, L"连接远程设备需要登录");
  click(page.signInButton);
  EXPECT_EQ(signIns, 1);
  page.setSignInFace(false);
  EXPECT_TRUE(page.form->visible);
  EXPECT_TRUE(page.headerHint->visible);
}

TEST_F(HomePageTest, StatusLineFollowsTheToneAndOnlyAMessageArmsTheClear) {
  RemotePage& page = open();
  EXPECT_EQ(page.statusText->text, L"输入设备代码");
  EXPECT_EQ(page.statusIcon->icon, kelvaron::Icon::Info);
  EXPECT_EQ(page.statusIcon->ink, kelvaron::Ink::Accent);
  EXPECT_EQ(page.statusText->ink, kelvaron::Ink::Secondary);

  struct Case {
    int tone;
    kelvaron::Icon icon;
    int ink;
  };
  // Tones 0 to 4 have their own looks; an unknown one such as 9 falls back to the look of tone 1.
  // Only tone 4 matches the accent icon of the idle line, and it colours the text too.
  for (const Case& c : std::vector<Case>{{0, kelvaron::Icon::CheckCircle, kelvaron::Ink::Success},
                                         {1, kelvaron::Icon::Info, kelvaron::Ink::Secondary},
                                         {2, kelvaron::Icon::AlertTriangle, kelvaron::Ink::Warning},
                                         {3, kelvaron::Icon::XCircle, kelvaron::Ink::Danger},
                                         {4, kelvaron::Icon::Info, kelvaron::Ink::Accent},
                                         {9, kelvaron::Icon::Info, kelvaron::Ink::Secondary}}) {
    page.setSessionStatus(c.tone, L"请输入 9 位设备代码", true);
    EXPECT_EQ(page.statusText->text, L"请输入 9 位设备代码");
    EXPECT_EQ(page.statusIcon->icon, c.icon) << c.tone;
    EXPECT_EQ(page.statusIcon->ink, c.ink) << c.tone;
    EXPECT_EQ(page.statusText->ink, c.ink) << c.tone;
    EXPECT_TRUE(page.statusTimerArmed);
  }
  // The loop left the timer armed, so this also shows that a lasting message cancels a pending
  // clear.
  page.setSessionStatus(2, L"不能连接本机", false);
  EXPECT_FALSE(page.statusTimerArmed);
  // An empty message means the idle line, which has nothing to clear, so the timer stays off
  // although it was asked for.
  page.setSessionStatus(1, L"", true);
  EXPECT_EQ(page.statusText->text, L"输入设备代码");
  EXPECT_FALSE(page.statusTimerArmed);

  // The real timer returns a message to the idle line.
  page.setSessionStatus(0, L"已切换到该设备的会话", true);
  // The long limit is only a ceiling; pumping ends as soon as the idle text is back.
  ASSERT_TRUE(kvtest::pump_until([&] { return page.statusText->text == L"输入设备代码"; }, 20000));
  EXPECT_EQ(page.statusIcon->ink, kelvaron::Ink::Accent);
}

}  // namespace

// The signed-in profile: the header, the signed-in devices with their
// sign-outs, the three prompts and a server without the profile API.
#include <gtest/gtest.h>

#include "AccountTesting.h"
#include "app/kit/AppIcon.h"
#include "app/kit/Ink.h"
#include "support/LogCapture.h"
#include "support/UiWindowTest.h"
#include "ui/controls/Button.h"

namespace {

using accounttest::AccountPageTest;
using accounttest::errorReply;
using accounttest::json;
using accounttest::session;
using accounttest::sessionsReply;
using kelvaron::Ink;

constexpr char kSessions[] = "GET /api/v1/auth/sessions";
constexpr char kPassword[] = "POST /api/v1/auth/password";
constexpr char kProfile[] = "PUT /api/v1/auth/profile";

// Most tests open the page already signed in. That takes the first reply, so the first request a
// test makes itself is number two for waitReplies.
class AccountProfileTest : public AccountPageTest {
 protected:
  std::wstring note() const { return page_->loginsNote->text; }
  // Opens the prompt by its button and waits until it is up.
  ui::Dialog* openedBy(kelvaron::ActionButton* button) {
    // The result is null if no prompt appears within five seconds, so callers assert on it before
    // using promptFields.
    click(button);
    kvtest::pump_until([&] { return dialog() != nullptr; }, 5000);
    return dialog();
  }
  // Presses OK of the open prompt (as a click does).
  void pressOk() {
    ASSERT_NE(dialog(), nullptr);
    click(dialog()->okButton);
  }
};

TEST_F(AccountProfileTest, TheFormCardIsItsWidthAndCentred) {
  auto& page = open(server_);
  const ui::Rect card = page.formCard->AbsoluteRect();
  const ui::Rect column = page.content->AbsoluteRect();
  EXPECT_FLOAT_EQ(card.Width(), 380.0f);
  // Compares the centre lines, with one unit of tolerance for rounding in the layout.
  EXPECT_NEAR((card.left + card.right) / 2, (column.left + column.right) / 2, 1.0f);
}

// Covers loading the list, a refused and a successful sign-out of one device, and the reload that
// leaves just this computer.
TEST_F(AccountProfileTest, SignedInDevicesCurrentFirstWithTheirSignOuts) {
  // The server names the current device last, yet the page must show it first. Its name contains a
  // text direction control character that must not reach the row, and its empty time and address
  // leave the middle part of the row empty.
  json first = sessionsReply(json::array(
      {session(21, "Office PC", false), session(22, "admin-ui", false), session(23, "Home \u202EPC", true, "", "")}));
  first["hold"] = "sessions";
  server_.script(kSessions, json::array({first,
                                         sessionsReply(json::array({session(23, "Home PC", true)}))}));
  // The first attempt is refused with a 30 second wait, the second succeeds with an empty 204
  // answer.
  server_.script("DELETE /api/v1/auth/sessions/21",
                 json::array({errorReply("rate_limited", 429, 30), json{{"status", 204}}}));
  auto& page = open(server_, true);
  ASSERT_TRUE(page.signedIn);
  EXPECT_EQ(page.nameView->text, L"me");
  EXPECT_EQ(page.avatar->text, L"M");
  EXPECT_EQ(note(), L"查看已登录此账号的设备");
  EXPECT_EQ(page.viewButton->text, L"查看");
  EXPECT_FALSE(page.othersRow->visible);

  click(page.viewButton);
  // The reply is held back, so the button can be seen disabled while the list loads.
  EXPECT_FALSE(page.viewButton->enabled);
  server_.release("sessions");
  waitReplies(2);
  // A row reads name, details and action, separated by bars. The current device has a label in
  // place of the sign-out, and admin-ui is shown under a readable name.
  EXPECT_EQ(rows(), (std::vector<std::wstring>{L"Home PC||本机", L"Office PC|203.0.113.7 · 最近使用 2024-05-08|退出",
                                               L"管理后台（浏览器）|203.0.113.7 · 最近使用 2024-05-08|退出"}));
  EXPECT_EQ(note(), L"3 台设备已登录");
  EXPECT_EQ(page.viewButton->text, L"刷新");
  EXPECT_TRUE(page.othersRow->visible);
  std::vector<const kelvaron::IconTile*> tiles;
  kittest::collect(page.loginsList, &tiles);
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[0]->icon, kelvaron::Icon::Monitor);
  EXPECT_EQ(tiles[2]->icon, kelvaron::Icon::Window);

  // A failed sign-out keeps every row; a good one takes exactly its own.
  std::vector<const kelvaron::ActionButton*> outs;
  // Row 0 is the current device, so row 1 is session 21, the one with the scripted replies.
  kittest::collect(page.loginsList->children[1].get(), &outs);
  ASSERT_EQ(outs.size(), 1u);
  click(outs[0]);
  waitReplies(3);
  EXPECT_EQ(note(), L"退出失败：操作过于频繁，请 30 秒后重试");
  EXPECT_EQ(page.loginsNote->ink, Ink::Danger);
  EXPECT_EQ(rows().size(), 3u);
  page.signOutOne(21);
  // The fourth reply is the one to the DELETE: the row goes without the list being fetched again.
  waitReplies(4);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1].substr(0, 4), L"管理后台");
  EXPECT_EQ(server_.requests("DELETE /api/v1/auth/sessions/21").size(), 2u);

  // Only this computer left: no "sign out the others".
  run(L"account-logins");
  EXPECT_EQ(note(), L"仅本机已登录");
  EXPECT_FALSE(page.othersRow->visible);
}

// A list of poor data must still give one row for each entry, without merging, dropping or
// failing.
TEST_F(AccountProfileTest, HundredEmptyRepeatedSessionsWithDatesOutOfRange) {
  json list = json::array();
  for (int i = 0; i < 100; ++i) {
    // The ids repeat as 1, 2, 3, and the time alternates between "0" and a year of five digits.
    // Neither gives a date to show, so the details stay empty.
    json s = session(i % 3 + 1, "", false, i % 2 ? "0" : "10000-01-01T00:00:00Z", "");
    s["created_at"] = 0;
    list.push_back(s);
  }
  server_.script(kSessions, json::array({sessionsReply(list)}));
  auto& page = open(server_, true);
  run(L"account-logins");
  ASSERT_EQ(page.loginsList->children.size(), 100u);
  EXPECT_EQ(rows()[0], L"未知设备||退出");
  EXPECT_EQ(note(), L"100 台设备已登录");
  EXPECT_EQ(server_.requests(kSessions).size(), 1u);
}

// Each prompt must check its fields before sending, send once, and then either close or put the
// server's refusal on the right field.
TEST_F(AccountProfileTest, PromptsCheckFirstSendOnceAndTakeTheServersAnswer) {
  json wrong = errorReply("wrong_password", 403);
  wrong["hold"] = "wrong";
  // In order: a wrong current password, a new password the server finds weak, and success. The
  // first and last are held so that the prompt can be examined while it waits.
  server_.script(kPassword, json::array({wrong, errorReply("weak_password", 400),
                                         json{{"status", 200}, {"body", json::object()}, {"hold", "changed"}}}));
  server_.script(kSessions, json::array({sessionsReply(json::array({session(1, "A", false), session(2, "B", true)}))}));
  auto& page = open(server_, true);
  run(L"account-logins");

  // Nickname: 25 characters are refused in the prompt; empty is sent and clears it.
  ASSERT_NE(openedBy(page.nicknameButton), nullptr);
  EXPECT_EQ(focus(), page.promptFields[0]->textBox);
  // One above the limit; the 24 characters set further down must pass.
  page.promptFields[0]->textBox->SetText(std::wstring(25, L'名'));
  pressOk();
  EXPECT_EQ(promptError(), L"昵称最多 24 字，不能包含特殊字符");
  EXPECT_TRUE(page.promptFields[0]->textBox->error);
  EXPECT_TRUE(server_.requests(kProfile).empty());
  page.promptFields[0]->textBox->SetText(std::wstring(24, L'名'));
  pressOk();
  waitReplies(3);
  EXPECT_EQ(page.nameView->text, std::wstring(24, L'名'));
  EXPECT_EQ(page.profileMessage->text, L"昵称已保存");
  EXPECT_EQ(dialog(), nullptr);
  ASSERT_NE(openedBy(page.nicknameButton), nullptr);
  page.promptFields[0]->textBox->SetText(L"");
  pressOk();
  waitReplies(4);
  // The default "?" tells a missing nickname from one that was sent empty, which is how a nickname
  // is cleared.
  EXPECT_EQ(kvtest::ApiServer::body_of(server_.requests(kProfile).back()).value("nickname", "?"), "");
  EXPECT_EQ(page.nameView->text, L"me");

  // Change password: the checks, then the server's two refusals, each on its field.
  page.askChangePassword();
  ASSERT_NE(dialog(), nullptr);
  struct Check {
    const wchar_t* current;
    const wchar_t* next;
    const wchar_t* repeat;
    const wchar_t* text;
    size_t field;
  };
  // Each row breaks one rule; the last member is the index of the prompt field that must be marked
  // and focused.
  const Check checks[] = {{L"", L"newpass12", L"newpass12", L"请输入当前密码", 0},
                          {L"old", L"short", L"short", L"新密码需为 8–64 位", 1},
                          {L"old", L"newpass12", L"newpass13", L"两次输入的新密码不一致", 2}};
  for (const Check& c : checks) {
    page.promptFields[0]->textBox->SetText(c.current);
    page.promptFields[1]->textBox->SetText(c.next);
    page.promptFields[2]->textBox->SetText(c.repeat);
    pressOk();
    EXPECT_EQ(promptError(), c.text);
    EXPECT_TRUE(page.promptFields[c.field]->textBox->error);
    EXPECT_EQ(focus(), page.promptFields[c.field]->textBox);
  }
  EXPECT_TRUE(server_.requests(kPassword).empty());
  // The last row left "old" and "newpass12" in the other two fields, so correcting the repeat
  // makes the prompt valid.
  page.promptFields[2]->textBox->SetText(L"newpass12");
  pressOk();
  // The waiting text uses the same line as the errors, and the fields are locked until the reply
  // comes.
  EXPECT_EQ(promptError(), L"请稍候…");
  EXPECT_FALSE(page.promptFields[0]->enabled);
  server_.release("wrong");
  waitReplies(5);
  EXPECT_EQ(promptError(), L"密码错误");
  // Only the current password is emptied. The new one and its repeat stay, so filling in field 0
  // is enough to send again.
  EXPECT_TRUE(page.promptFields[0]->textBox->text.empty());
  EXPECT_TRUE(page.promptFields[0]->textBox->error);
  EXPECT_EQ(page.profileMessage->text, L"密码修改失败：密码错误");
  EXPECT_EQ(page.profileMessage->ink, Ink::Danger);
  page.promptFields[0]->textBox->SetText(L"old");
  pressOk();
  waitReplies(6);
  EXPECT_EQ(promptError(), L"密码需为 8–64 位");
  // The server's own refusal of the new password marks field 1 but keeps its text, so it can be
  // corrected.
  EXPECT_TRUE(page.promptFields[1]->textBox->error);
  EXPECT_EQ(page.promptFields[1]->textBox->text, L"newpass12");
  // OK twice while the request runs: one request; success keeps this computer only.
  pressOk();
  // The reply is held, so this press falls into the running request; the total of three requests
  // shows that it sent nothing.
  pressOk();
  server_.release("changed");
  waitReplies(7);
  EXPECT_EQ(server_.requests(kPassword).size(), 3u);
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(page.profileMessage->text, L"密码已修改，其他设备已退出登录");
  EXPECT_EQ(page.profileMessage->ink, Ink::Success);
  EXPECT_EQ(rows(), (std::vector<std::wstring>{L"B|203.0.113.7 · 最近使用 2024-05-08|本机"}));
}

TEST_F(AccountProfileTest, CommandsTakeEncodedPasswordsAndDeletingSignsOut) {
  kvtest::LogCapture log;
  auto& page = open(server_, true);
  // The colon separates the arguments, so a password has to encode it, and the percent sign as
  // well: a%3Ab%25 arrives as a:b%.
  run(L"account-change-password:a%3Ab%25:newpass12");
  const json body = kvtest::ApiServer::body_of(server_.requests(kPassword).back());
  EXPECT_EQ(body.value("old", ""), "a:b%");
  EXPECT_EQ(body.value("new", ""), "newpass12");
  // The two blanks must come out as one in the name shown.
  ASSERT_TRUE(page.command(L"account-nickname:Wang  Xiao"));
  kvtest::pump_ui_until([&] { return page.nameView->text == L"Wang Xiao"; }, 30000);
  EXPECT_EQ(page.nameView->text, L"Wang Xiao");
  EXPECT_EQ(page.avatar->text, L"W");
  // Commands carry passwords in plain text, so the log must hold neither of the two, not even
  // decoded.
  EXPECT_EQ(log.count("a:b%"), 0u);
  EXPECT_EQ(log.count("newpass12"), 0u);

  run(L"account-delete:secret");
  EXPECT_FALSE(page.signedIn);
  EXPECT_EQ(page.stack->selected, 0);
  EXPECT_EQ(message(), L"账号已注销");
  EXPECT_EQ(page.message->ink, Ink::Success);
  // The address is still filled in after the account is deleted, as it is after signing out.
  EXPECT_EQ(page.emailField->textBox->text, L"me@example.test");
  // Signed out, the command is still recognised and returns true, but just writes the log line
  // expected below.
  ASSERT_TRUE(page.command(L"account-logins"));
  EXPECT_TRUE(log.wait_for("account page: that command needs a signed-in account"));
  EXPECT_EQ(log.count("secret"), 0u);
}

// Against a server without the profile API the page hides what it cannot do, and the commands
// behind those controls must be stopped on the page.
TEST_F(AccountProfileTest, AnOlderServerShrinksTheProfileAndItsCommandsReachNoServer) {
  // A server of its own, because the legacy setting is given when it is constructed; server_ is
  // not used here.
  kvtest::ApiServer legacy(json{{"legacy", true}});
  ASSERT_TRUE(legacy.ok());
  kvtest::LogCapture log;
  auto& page = open(legacy);
  ASSERT_TRUE(page.command(L"account-email:old@example.test"));
  ASSERT_TRUE(page.command(L"account-password:password1"));
  run(L"account-submit");
  ASSERT_TRUE(page.signedIn);
  EXPECT_TRUE(page.oldServer);
  EXPECT_FALSE(page.nicknameButton->visible);
  EXPECT_FALSE(page.securityCard->visible);
  EXPECT_FALSE(page.deleteRow->visible);
  EXPECT_TRUE(page.oldServerNote->visible);
  EXPECT_TRUE(page.command(L"account-logins"));
  EXPECT_TRUE(page.command(L"account-nickname:x"));
  EXPECT_EQ(dialog(), nullptr);
  // Two log lines are awaited, one for each refused command.
  EXPECT_TRUE(log.wait_for("account page: the server is an older version without that feature", 2));
  // The account runs one request at a time, so a code request that reaches
  // the server comes after whatever the two commands sent; it starts only
  // when nothing of theirs is in flight, and the page takes no code reply it
  // did not ask for.
  ASSERT_TRUE(account_->sendCode("old@example.test", kelvaron::AccountCodePurpose::reset))
      << "a request of the commands is still in flight";
  // Once this later request has arrived, the empty lists below prove that nothing was sent, not
  // that it was still on its way.
  ASSERT_TRUE(legacy.wait_requests("POST /api/v1/auth/code", 1));
  EXPECT_TRUE(legacy.requests(kSessions).empty());
  EXPECT_TRUE(legacy.requests(kProfile).empty());
  ASSERT_TRUE(page.command(L"account-state"));
  EXPECT_TRUE(log.wait_for(" old-server=1"));
}

}  // namespace

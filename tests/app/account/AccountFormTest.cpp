// The signed-out form: the e-mailed code and its resend countdown, the field
// checks before any request, the server's answers and the text commands.
#include <gtest/gtest.h>

#include "AccountTesting.h"
#include "app/kit/Ink.h"
#include "support/LogCapture.h"
#include "support/UiWindowTest.h"
#include "ui/controls/Tabs.h"

namespace {

using accounttest::AccountPageTest;
using accounttest::errorReply;
using accounttest::json;
using kelvaron::Ink;

// Used both to script the replies of this route and to count the requests it received.
constexpr char kCodeRoute[] = "POST /api/v1/auth/code";

// The tests drive page_ by commands, clicks and keys against the scripted server_. The number
// given to waitReplies is the running total of replies in a test, over all routes, not the number
// of new ones.
class AccountFormTest : public AccountPageTest {
 protected:
  // The clock in the test's hand and the 1000 ms tick run as a short real one.
  void virtualTime() {
    kelvaron::set_app_clock_for_tests(&clock_);
    // Other delays pass through unchanged. The short tick only makes the page look at the clock
    // more often; the remaining time changes only when a test moves clock_.
    kelvaron::set_ui_timer_delay_for_tests([](uint32_t ms) { return ms == kelvaron::kAccountTickMs ? 15u : ms; });
  }
  // Moving the clock does not change the label by itself, so this pumps messages until a tick has
  // rewritten it, and gives false after ten seconds.
  bool sendShows(const std::wstring& text) {
    return kvtest::pump_ui_until([&] { return page_->sendButton->text == text; }, 10000);
  }
  // An ASSERT that fails in here leaves just this helper, not the calling test.
  void signUpWith(const std::wstring& address) {
    ASSERT_TRUE(page_->command(L"account-mode:signup"));
    ASSERT_TRUE(page_->command(L"account-email:" + address));
  }
};

// Follows one countdown from the server's wait to zero, then checks the fallback when no wait is
// given, and last that the countdown is kept per address and purpose.
TEST_F(AccountFormTest, TooFrequentCountsDownFromTheServersWaitAndBelongsToItsAddressAndPurpose) {
  virtualTime();
  // Replies are used up in this order: refused with a 300 second wait, refused with none, accepted
  // with a cooldown of 0.
  server_.script(kCodeRoute, json::array({errorReply("too_frequent", 429, 300), errorReply("too_frequent", 429, 0),
                                          json{{"status", 200}, {"body", {{"cooldown", 0}}}}}));
  auto& page = open(server_);
  signUpWith(L"a@example.test");
  click(page.sendButton);
  waitReplies(1);
  EXPECT_EQ(message(), L"获取验证码过于频繁，请 5 分钟后重试");
  EXPECT_EQ(page.message->ink, Ink::Danger);
  EXPECT_EQ(page.sendButton->text, L"5 分钟后重发");
  EXPECT_FALSE(page.sendButton->enabled);
  // During the countdown the button and its command do nothing.
  EXPECT_TRUE(page.command(L"account-send-code"));
  // Neither the command nor this direct call may send anything; the count of one request further
  // down proves it.
  page.requestCode();
  // 300 s less 61 s leaves 239 s, which is rounded up to 4 minutes.
  clock_.nowMs += 61'000;
  EXPECT_TRUE(sendShows(L"4 分钟后重发"));
  // Together with the 61 s before, 211.001 s have passed. The 88.999 s left round up to 89, below
  // the 90 s at which the text changes to minutes.
  clock_.nowMs += 300'000 - 61'000 - 89'000 + 1;  // 88.999 s left
  EXPECT_TRUE(sendShows(L"89 秒后重发"));
  // 0.999 s remain and still read as one second; the button must not open early.
  clock_.nowMs += 88'000;
  EXPECT_TRUE(sendShows(L"1 秒后重发"));
  // Now the wait is over by one millisecond, so the next tick restores the normal text.
  clock_.nowMs += 1'000;
  EXPECT_TRUE(sendShows(L"获取验证码"));
  EXPECT_TRUE(page.sendButton->enabled);
  EXPECT_EQ(server_.requests(kCodeRoute).size(), 1u);

  // No wait from the server: the plain text and a button at once usable.
  click(page.sendButton);
  waitReplies(2);
  EXPECT_EQ(message(), L"获取验证码过于频繁，请稍后重试");
  EXPECT_EQ(page.sendButton->text, L"获取验证码");
  EXPECT_TRUE(page.sendButton->enabled);

  // Accepted without a cooldown: sixty seconds, the address named, the code field next.
  click(page.sendButton);
  waitReplies(3);
  EXPECT_EQ(message(), L"验证码已发到 a@example.test，10 分钟内有效");
  EXPECT_EQ(page.message->ink, Ink::Success);
  EXPECT_EQ(page.sendButton->text, L"60 秒后重发");
  EXPECT_EQ(focus(), page.codeField->textBox);
  const json body = kvtest::ApiServer::body_of(server_.requests(kCodeRoute).back());
  EXPECT_EQ(body.value("email", ""), "a@example.test");

  // The countdown is the sign-up code's: reset may ask at once, sign-up shows what is left.
  clock_.nowMs += 10'000;
  ASSERT_TRUE(page.command(L"account-mode:reset"));
  // Read without waiting for a tick: changing the mode or the address updates the button at once.
  EXPECT_EQ(page.sendButton->text, L"获取验证码");
  EXPECT_TRUE(page.sendButton->enabled);
  ASSERT_TRUE(page.command(L"account-mode:signup"));
  EXPECT_EQ(page.sendButton->text, L"50 秒后重发");
  // Another address is another countdown; typing the address back shows it again.
  clickText(page.emailField);
  accounttest::typeText(L"x");
  EXPECT_EQ(page.sendButton->text, L"获取验证码");
  kvtest::tap(VK_BACK);
  kvtest::pump();
  EXPECT_EQ(page.sendButton->text, L"50 秒后重发");
  // Still the three requests from above: switching modes and editing the address send nothing.
  EXPECT_EQ(server_.requests(kCodeRoute).size(), 3u);
}

// Runs without virtualTime, so the real clock and the real tick interval are what is tested.
TEST_F(AccountFormTest, TheRealTickAdvancesTheCountdownAfterASecond) {
  server_.script(kCodeRoute, json::array({json{{"status", 200}, {"body", {{"cooldown", 5}}}}}));
  auto& page = open(server_);
  signUpWith(L"a@example.test");
  // Taken before the request, so the time measured includes the round trip. The lower bound of 950
  // ms leaves 50 ms for timer inaccuracy; the upper bound is the timeout in sendShows.
  const int64_t asked = kelvaron::now_ms();
  ASSERT_TRUE(page.command(L"account-send-code"));
  waitReplies(1);
  ASSERT_EQ(page.sendButton->text, L"5 秒后重发");
  ASSERT_TRUE(sendShows(L"4 秒后重发"));
  EXPECT_GE(kelvaron::now_ms() - asked, 950);
}

// First each invalid input must be stopped on the page, then a valid form with awkward characters
// must get through to the server.
TEST_F(AccountFormTest, FieldChecksStopBeforeAnyRequestAndMarkTheField) {
  auto& page = open(server_);
  signUpWith(L"a@example.test");
  struct Case {
    const wchar_t* code;
    const wchar_t* password;
    const wchar_t* repeat;
    const wchar_t* text;
    // A pointer to member lets each row name the field that must be marked and focused;
    // page.*c.field resolves it.
    kelvaron::TextField* kelvaron::AccountPage::*field;
  };
  // Each row breaks one rule and keeps the rest valid, so the message can come from that check
  // alone. The seven character password is repeated correctly, for instance, or the mismatch could
  // be what is reported.
  const Case cases[] = {
      {L"12345", L"password1", L"password1", L"请输入邮件里的 6 位验证码", &kelvaron::AccountPage::codeField},
      {L"12345a", L"password1", L"password1", L"请输入邮件里的 6 位验证码", &kelvaron::AccountPage::codeField},
      {L"123456", L"short12", L"short12", L"密码需为 8–64 位", &kelvaron::AccountPage::passwordField},
      {L"123456", L"password1", L"password2", L"两次输入的密码不一致", &kelvaron::AccountPage::repeatField},
  };
  for (const Case& c : cases) {
    page.codeField->textBox->SetText(c.code);
    page.passwordField->textBox->SetText(c.password);
    page.repeatField->textBox->SetText(c.repeat);
    ASSERT_TRUE(page.command(L"account-submit"));
    EXPECT_EQ(message(), c.text) << c.code;
    EXPECT_TRUE((page.*c.field)->textBox->error) << c.code;
    EXPECT_EQ(focus(), (page.*c.field)->textBox) << c.code;
  }
  // An address of blanks counts as missing. The error mark left on the repeat field by the last
  // row must also be gone afterwards.
  page.emailField->textBox->SetText(L"  \t");
  ASSERT_TRUE(page.command(L"account-submit"));
  EXPECT_EQ(message(), L"请输入邮箱");
  EXPECT_TRUE(page.emailField->textBox->error);
  EXPECT_FALSE(page.repeatField->textBox->error);
  page.emailField->textBox->SetText(L"not-an-address");
  // Asking for a code checks the address too, not just submitting the form.
  ASSERT_TRUE(page.command(L"account-send-code"));
  EXPECT_EQ(message(), L"邮箱格式错误");
  EXPECT_TRUE(server_.requests("/api/v1/auth/register").empty());
  EXPECT_TRUE(server_.requests(kCodeRoute).empty());

  // Seven letters and one character outside the basic plane are eight characters.
  const std::wstring password = L"abcdefg\U0001F600";
  // wchar_t is 16 bits on Windows, so the last character takes a surrogate pair: 7 + 2 = 9 units.
  ASSERT_EQ(password.size(), 9u);
  server_.script("POST /api/v1/auth/register", json::array({errorReply("email_taken", 409)}));
  page.emailField->textBox->SetText(L"a@example.test");
  // Blanks and line breaks around the six digits, as pasting may bring along, must not fail the
  // code check.
  page.codeField->textBox->SetText(L" 123456\r\n");
  page.passwordField->textBox->SetText(password);
  page.repeatField->textBox->SetText(password);
  ASSERT_TRUE(page.command(L"account-submit"));
  // Checked before any reply is awaited: the button text and the disabled card are set by the
  // command itself.
  EXPECT_EQ(page.submitButton->text, L"正在注册…");
  EXPECT_FALSE(page.formCard->enabled);
  // This is the first reply of the test, since the checks above let no request out.
  waitReplies(1);
  const auto sent = server_.requests("/api/v1/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(kvtest::ApiServer::body_of(sent[0]).value("password", ""), kelvaron::wide_to_utf8(password));
  // Taken: the sign-in form with the address kept and a hint, not an error.
  EXPECT_EQ(page.mode, 0);
  EXPECT_EQ(message(), L"该邮箱已注册，请直接登录");
  EXPECT_EQ(page.message->ink, Ink::Secondary);
  EXPECT_EQ(page.emailField->textBox->text, L"a@example.test");
  EXPECT_EQ(focus(), page.passwordField->textBox);
  EXPECT_EQ(page.submitButton->text, L"登录");
  EXPECT_TRUE(page.formCard->enabled);
}

TEST_F(AccountFormTest, ServerAnswersMarkTheirFieldsAndUnknownOnesReadAsServerErrors) {
  auto& page = open(server_);
  // The replies match the rows of cases in order. 86400 s are shown as 24 hours, an unknown code
  // as a server error, and a negative wait as no wait at all.
  server_.script("POST /api/v1/auth/login",
                 json::array({errorReply("bad_credentials", 401), errorReply("locked", 429, 86400),
                              errorReply("something_new", 400), errorReply("too_frequent", 429, -5)}));
  ASSERT_TRUE(page.command(L"account-email:a@example.test"));
  struct Case {
    const wchar_t* text;
    bool passwordCleared;
  };
  const Case cases[] = {{L"邮箱或密码错误", true},
                        {L"密码错误次数过多，请 24 小时后重试", false},
                        {L"服务器错误，请稍后重试", false},
                        {L"获取验证码过于频繁，请稍后重试", false}};
  int n = 0;
  for (const Case& c : cases) {
    // Set again in each round because the first answer empties the field.
    ASSERT_TRUE(page.command(L"account-password:secret"));
    ASSERT_TRUE(page.command(L"account-submit"));
    waitReplies(++n);
    EXPECT_EQ(message(), c.text);
    EXPECT_EQ(page.message->ink, Ink::Danger);
    // One flag covers both expectations: only the rejected credentials clear the password and mark
    // its field.
    EXPECT_EQ(page.passwordField->textBox->text.empty(), c.passwordCleared) << n;
    EXPECT_EQ(page.passwordField->textBox->error, c.passwordCleared) << n;
  }
  EXPECT_EQ(server_.requests("/api/v1/auth/login").size(), 4u);

  // Reset answered with a wrong code: the code field is emptied, marked and focused.
  server_.script("POST /api/v1/auth/reset", json::array({errorReply("bad_code", 400)}));
  ASSERT_TRUE(page.command(L"account-mode:reset"));
  EXPECT_TRUE(page.resetHeader->visible);
  EXPECT_FALSE(page.tabs->visible);
  ASSERT_TRUE(page.command(L"account-code:654321"));
  ASSERT_TRUE(page.command(L"account-password:password1"));
  ASSERT_TRUE(page.command(L"account-repeat:password1"));
  ASSERT_TRUE(page.command(L"account-submit"));
  // The fifth reply in total; n goes on counting from the four sign-in attempts.
  waitReplies(++n);
  EXPECT_EQ(message(), L"验证码错误或已过期");
  EXPECT_TRUE(page.codeField->textBox->text.empty());
  EXPECT_TRUE(page.codeField->textBox->error);
  EXPECT_EQ(focus(), page.codeField->textBox);
}

// Tells two kinds of busy apart: a request of the form itself, and one the page did not start.
TEST_F(AccountFormTest, OneRequestWhileOneRunsAndABusyEngineSaysWait) {
  auto& page = open(server_);
  // The hold name keeps this reply back until release("login"), which gives the test time to act
  // while the request runs.
  server_.script("POST /api/v1/auth/login", json::array({json{{"status", 401},
                                                              {"body", {{"code", "bad_credentials"}}},
                                                              {"hold", "login"}}}));
  clickText(page.emailField);
  accounttest::typeText(L"a@example.test");
  // Enter in the address field moves on to the password; Enter there submits.
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  EXPECT_EQ(focus(), page.passwordField->textBox);
  accounttest::typeText(L"secret");
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  EXPECT_TRUE(page.busy);
  EXPECT_EQ(page.submitButton->text, L"正在登录…");
  // Both ways to submit are ignored while busy. The command still returns true, since the word is
  // known even when it does nothing.
  page.submit();
  EXPECT_TRUE(page.command(L"account-submit"));
  server_.release("login");
  waitReplies(1);
  EXPECT_EQ(server_.requests("/api/v1/auth/login").size(), 1u);
  EXPECT_EQ(message(), L"邮箱或密码错误");

  // Another request of the engine in flight (the devices page's, say).
  server_.script(kCodeRoute, json::array({json{{"status", 200}, {"body", {{"cooldown", 60}}}, {"hold", "held"}}}));
  // Goes to the account directly, so the engine is occupied while page.busy stays false;
  // submitting must then give a message and no request.
  ASSERT_TRUE(account_->sendCode("b@example.test", kelvaron::AccountCodePurpose::reset));
  ASSERT_TRUE(page.command(L"account-password:secret"));
  ASSERT_TRUE(page.command(L"account-submit"));
  EXPECT_EQ(message(), L"请稍候");
  EXPECT_FALSE(page.busy);
  // Its reply is no business of the form's.
  server_.release("held");
  waitReplies(2);
  EXPECT_EQ(message(), L"请稍候");
  // The cooldown of 60 in that reply must not start a countdown on this form.
  EXPECT_EQ(page.sendButton->text, L"获取验证码");
}

TEST_F(AccountFormTest, SigningInShowsTheProfileAndSigningOutTheFormWithTheAddress) {
  kvtest::LogCapture log;
  auto& page = open(server_);
  // Typed with a capital letter; the profile below shows the address in lower case.
  ASSERT_TRUE(page.command(L"account-email:Me@Example.test"));
  ASSERT_TRUE(page.command(L"account-password:password1"));
  ASSERT_TRUE(page.command(L"account-state"));
  EXPECT_TRUE(log.wait_for(
      "account page: view=form mode=signin busy=0 send=[获取验证码] submit=[登录] message=[]"));
  ASSERT_TRUE(page.command(L"account-submit"));
  waitReplies(1);
  ASSERT_TRUE(page.signedIn);
  EXPECT_EQ(page.stack->selected, 1);
  // Without a nickname the name is the part of the address before the @.
  EXPECT_EQ(page.nameView->text, L"me");
  EXPECT_EQ(page.emailView->text, L"me@example.test");
  EXPECT_TRUE(page.emailField->textBox->text.empty());
  // Signed in, the form's words do nothing but are the page's.
  EXPECT_TRUE(page.command(L"account-email:other@example.test"));
  EXPECT_TRUE(page.emailField->textBox->text.empty());
  ASSERT_TRUE(page.command(L"account-state"));
  EXPECT_TRUE(log.wait_for("account page: view=profile who=m***@example.test nickname=[] name=[me] logins=?"));
  // The state line is written while the full address is on the page, so any unmasked copy would be
  // counted here.
  EXPECT_EQ(log.count("who=me@"), 0u);
  EXPECT_EQ(log.count("password1"), 0u);

  ASSERT_TRUE(page.command(L"account-signout"));
  kvtest::pump();
  EXPECT_FALSE(page.signedIn);
  EXPECT_EQ(page.stack->selected, 0);
  EXPECT_EQ(page.mode, 0);
  // Signing out offers the address again for the next sign-in, but not the password.
  EXPECT_EQ(page.emailField->textBox->text, L"me@example.test");
  EXPECT_TRUE(page.passwordField->textBox->text.empty());
  // False means the word is not one of this page's. That includes unknown words with the account-
  // prefix, unlike known words that have no effect in the current state.
  EXPECT_FALSE(page.command(L"other-word"));
  EXPECT_FALSE(page.command(L"account-unknown"));
}

// The message on the page names the full address; the state line must mask it inside that text as
// well.
TEST_F(AccountFormTest, TheCodeMessageIsLoggedWithTheAddressMasked) {
  kvtest::LogCapture log;
  auto& page = open(server_);
  signUpWith(L"alice@example.test");
  ASSERT_TRUE(page.command(L"account-send-code"));
  waitReplies(1);
  ASSERT_TRUE(page.command(L"account-state"));
  EXPECT_TRUE(log.wait_for("message=[验证码已发到 a***@example.test，10 分钟内有效]"));
  EXPECT_EQ(log.count("alice@"), 0u);
}

TEST(AccountTexts, WaitsErrorsLettersAndMasks) {
  using kelvaron::account_error_text;
  using kelvaron::account_wait_text;
  // Zero and negative waits make no useful text, so one second is the least shown.
  EXPECT_EQ(account_wait_text(-5), L"1 秒");
  EXPECT_EQ(account_wait_text(89), L"89 秒");
  // Minutes start at 90 s and round up: 90 / 60 = 1.5 gives 2.
  EXPECT_EQ(account_wait_text(90), L"2 分钟");
  EXPECT_EQ(account_wait_text(7200), L"120 分钟");
  // Hours start above 7200 s and round up as well, so one second more turns 120 minutes into 3
  // hours.
  EXPECT_EQ(account_wait_text(7201), L"3 小时");
  EXPECT_EQ(account_error_text(kelvaron::kAccountRateLimited, 30), L"操作过于频繁，请 30 秒后重试");
  EXPECT_EQ(account_error_text(kelvaron::kAccountMailFailed, 0), L"验证码发送失败，请稍后重试");
  EXPECT_EQ(account_error_text(kelvaron::kAccountDeviceMismatch, 0), L"设备验证失败，请重启澄隼后重试");
  // A code outside the known ones reads the same as kAccountServer.
  EXPECT_EQ(account_error_text(99, 0), L"服务器错误，请稍后重试");
  EXPECT_EQ(account_error_text(kelvaron::kAccountServer, 0), L"服务器错误，请稍后重试");
  // The surrogate pair has to stay whole; cutting after one wchar_t would leave half a character.
  EXPECT_EQ(kelvaron::account_avatar_letter(L"\U0001F600x"), L"\U0001F600");
  EXPECT_EQ(kelvaron::account_avatar_letter(L"bob"), L"B");
  EXPECT_EQ(kelvaron::account_avatar_letter(L""), L"");
  EXPECT_EQ(kelvaron::mask_account_email("a@example.test"), "a***@example.test");
  // The first character is three UTF-8 bytes long, and the mask must keep all of them.
  EXPECT_EQ(kelvaron::mask_account_email("\xE7\x8E\x8B@example.test"), "\xE7\x8E\x8B***@example.test");
  // Text without an @ is masked too, with no domain part to keep.
  EXPECT_EQ(kelvaron::mask_account_email("noat"), "n***");
}

}  // namespace

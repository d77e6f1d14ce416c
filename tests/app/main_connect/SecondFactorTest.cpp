// A host that asks for a second factor before it admits the session: the
// prompt in the main window, what it accepts, the answer the host gets, a
// newer question replacing an open prompt, and cancelling.
#include <gtest/gtest.h>

#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main_connect/ConnectTesting.h"
#include "support/LogCapture.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"

using kelvaron::MainWindow;
using kelvaron::SessionEngine;

namespace {

constexpr int64_t kTwoFactorAnswer = 31;

TEST(SecondFactor, TheCodeIsCheckedSentAsANumberAndAPromptIsReplacedOrCancelled) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  // Asks twice in a row (3 tries, then 2 after a wrong answer), then once
  // more after the answer (1 try left).
  auto host = cw.host("223344556", "hello;ctl:30:3;wait:300;ctl:30:258;await:6:31;ctl:30:257");
  ASSERT_TRUE(host);
  kvtest::LogCapture log;
  w.sessions().startConnect(L"223344556", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  SessionEngine* engine = cw.engine(0);
  const auto hint = [&]() -> std::wstring {
    if (!w.sessions().openFactorPrompt().dialog) return L"";
    const ui::Widget* content = w.sessions().openFactorPrompt().field->parent;
    return static_cast<const kelvaron::TextView*>(content->children[1].get())->text;
  };
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return hint() == L"验证码错误，剩余 2 次"; }, 60000)) << kelvaron::wide_to_utf8(hint());
  EXPECT_EQ(w.sessions().openFactorPrompt().dialog->options.title, L"双因素验证");
  EXPECT_EQ(w.sessions().openFactorPrompt().dialog->options.message, L"223 344 556 已开启双因素验证，请输入验证码");
  EXPECT_EQ(w.sessions().openFactorPrompt().engine, engine);
  EXPECT_EQ(log.count("prompt cancelled"), 0u);
  EXPECT_NE(engine->state(), SessionEngine::Idle);

  // A password answer finds no password prompt; a letter keeps the prompt.
  w.onPipeCommand("app\toslogin:secret", true);
  EXPECT_EQ(log.count("Windows password: nobody is asking for one"), 1u);
  w.onPipeCommand("app\ttotp:12a456", true);
  ASSERT_NE(w.sessions().openFactorPrompt().dialog, nullptr);
  EXPECT_EQ(hint(), L"请输入 6 位数字");
  EXPECT_EQ(w.sessions().openFactorPrompt().field->textBox->text, L"12a456");

  w.onPipeCommand("app\ttotp:123 456", true);
  EXPECT_EQ(w.sessions().openFactorPrompt().dialog, nullptr);
  ASSERT_TRUE(host->wait_message(kvtest::kControlMessage, kTwoFactorAnswer));
  const nlohmann::json answer = host->last_message(kvtest::kControlMessage, kTwoFactorAnswer);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.value("value", 0u), 123456u);
  EXPECT_EQ(log.count("two-factor code sent"), 1u);

  ASSERT_TRUE(kvtest::pump_ui_until([&] { return hint() == L"验证码错误，剩余 1 次"; }, 60000));
  w.onPipeCommand("app\ttotp-cancel", true);
  EXPECT_EQ(log.count("connect: two-factor prompt cancelled"), 1u);
  EXPECT_EQ(w.sessions().openFactorPrompt().dialog, nullptr);
  EXPECT_EQ(engine->state(), SessionEngine::Idle);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

TEST(SecondFactor, SixDigitsWithSpacesAreACodeAndNothingElseIs) {
  struct Case {
    const wchar_t* text;
    bool ok;
    uint32_t code;
  };
  for (const Case& c : {Case{L"123456", true, 123456}, Case{L"123 456", true, 123456}, Case{L" 012345 ", true, 12345},
                        Case{L"12345", false, 0}, Case{L"1234567", false, 0}, Case{L"12a456", false, 0},
                        Case{L"１２３４５６", false, 0}, Case{L"", false, 0}}) {
    uint32_t code = 0;
    EXPECT_EQ(kelvaron::factorCodeOf(c.text, &code), c.ok) << kelvaron::wide_to_utf8(c.text);
    if (c.ok) {
      EXPECT_EQ(code, c.code);
    }
  }
}

}  // namespace

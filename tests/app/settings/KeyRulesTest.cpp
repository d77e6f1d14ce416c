// The key rules rows and their editor windows: refused rules keep the editor
// open with the parser's text, saved ones are shown, logged and taken by the
// shared rules at once, a held file saves nothing, and a failing DPAPI leaves
// the stored secrets untouched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/settings/SettingsFixture.h"
#include "core/base/Dpapi.h"
#include "support/HeldFile.h"

namespace settingstest {
namespace {

using kelvaron::KeyCombo;

// Changes key rules the way a user does: the row's button opens an editor window, the combination
// is typed as text and Enter submits it. A refused or failed save keeps that window open with an
// error, while success makes page_->editor null, which the tests wait for. Results are then
// compared in the row, the log, the shared rules and the file. The editor is a window of its own,
// so each answer has to wait for it to open and come to the foreground before keys are sent.
class KeyRulesTest : public SettingsPageTest {
 protected:
  void SetUp() override {
    SettingsPageTest::SetUp();
    open();
    showTab(kelvaron::kSettingsTabDisplay);
  }
  // The "更改…" button of the action's line.
  kelvaron::ActionButton* changeButton(int action) {
    // Reaches the button through the layout: it has to be the last child of the line that holds
    // the combination's text. Another widget there makes the cast give null.
    return dynamic_cast<kelvaron::ActionButton*>(page_->hotkeyViews.at(static_cast<size_t>(action))->parent->children.back().get());
  }
  // Opens the action's editor by its button and answers it with typed text and Enter.
  void answer(int action, const std::wstring& text) {
    // An editor that is still open is reused, so a test that wants another action's editor after a
    // refusal must call dismiss() first.
    if (!page_->editor) click(changeButton(action));
    ASSERT_TRUE(kvtest::pump_until([&] { return page_->editor != nullptr; }, 10000));
    kelvaron::DialogWindow* editor = page_->editor;
    // Keystrokes go to the foreground window, so typing before the switch is complete would land
    // elsewhere.
    SetForegroundWindow(editor->hwnd);
    ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == editor->hwnd; }, 10000));
    ASSERT_FALSE(editor->fields.empty());
    // The field may hold the current combination. Emptying it first keeps the typed text from
    // being added to it, and makes an empty answer really empty.
    editor->fields[0]->textBox->SetText(L"");
    kvtest::type_units(text);
    kvtest::tap(VK_RETURN);
    kvtest::pump();
  }
  std::wstring editorError() {
    kelvaron::DialogWindow* editor = page_->editor;
    // The marker tells a missing or hidden error apart from one that is shown.
    return editor && editor->errorLabel && editor->errorLabel->visible ? editor->errorLabel->text : L"<no error>";
  }
  void dismiss() {
    page_->closeDialog();
    kvtest::drain_ui(5000);
  }
};

TEST_F(KeyRulesTest, RefusedRulesKeepTheEditorOpenWithTheReason) {
  // A plain letter without a modifier is refused.
  answer(kelvaron::kActionNextDisplay, L"K");
  EXPECT_EQ(editorError(), L"「K」需包含 Ctrl、Alt 或 Win");
  ASSERT_NE(page_->editor, nullptr);
  dismiss();
  // The combination already belongs to the previous-tab action, so the message names both actions.
  answer(kelvaron::kActionNextTab, L"Ctrl+Alt+PageUp");
  EXPECT_EQ(editorError(), L"快捷键冲突：上一个会话标签、下一个会话标签");
  dismiss();
  // An empty string means that no action differs from its default.
  EXPECT_EQ(stored().hotkeys, "");
}

TEST_F(KeyRulesTest, ASavedHotkeyIsLoggedShownAndSharedAndResetRestoresTheDefault) {
  kvtest::LogCapture log;
  answer(kelvaron::kActionNextDisplay, L"Ctrl+Alt+Left");
  ASSERT_TRUE(kvtest::pump_until([&] { return page_->editor == nullptr; }, 10000));
  EXPECT_TRUE(log.wait_for("key rules saved: hotkeys=[nextdisplay=Ctrl+Alt+Left] local=[] map=[]"));
  // The row shows an arrow, while the log and the file spell the key as Left.
  EXPECT_EQ(page_->hotkeyViews[kelvaron::kActionNextDisplay]->text, L"Ctrl+Alt+←");
  EXPECT_TRUE(page_->resetButtons[kelvaron::kActionNextDisplay]->visible);
  EXPECT_FALSE(page_->resetButtons[kelvaron::kActionFullscreen]->visible);
  EXPECT_EQ(kelvaron::current_key_rules()->hotkeys[kelvaron::kActionNextDisplay],
            (KeyCombo{kelvaron::kModCtrl | kelvaron::kModAlt, VK_LEFT}));
  EXPECT_EQ(stored().hotkeys, "nextdisplay=Ctrl+Alt+Left");

  // Full screen changed, then back to its default by its button.
  answer(kelvaron::kActionFullscreen, L"Ctrl+Alt+G");
  ASSERT_TRUE(kvtest::pump_until([&] { return page_->editor == nullptr; }, 10000));
  // Another row's tooltip quotes the full-screen combination, so it must follow both the change
  // and the reset.
  EXPECT_EQ(page_->openModeRow->infoMark->tooltip, L"全屏时按 Ctrl+Alt+G 退出；鼠标移到屏幕顶边显示标题栏，点击图钉可固定");
  toasts();
  click(page_->resetButtons[kelvaron::kActionFullscreen]);
  EXPECT_EQ(onlyToast(), L"「全屏 / 退出全屏」已恢复默认");
  EXPECT_EQ(page_->openModeRow->infoMark->tooltip, L"全屏时按 Ctrl+Alt+F 退出；鼠标移到屏幕顶边显示标题栏，点击图钉可固定");
  EXPECT_FALSE(page_->resetButtons[kelvaron::kActionFullscreen]->visible);
  // Resetting removes the action's entry rather than storing the default, and leaves the other
  // entry alone.
  EXPECT_EQ(stored().hotkeys, "nextdisplay=Ctrl+Alt+Left");

  // An empty answer unbinds the action.
  answer(kelvaron::kActionConfine, L"");
  ASSERT_TRUE(kvtest::pump_until([&] { return page_->editor == nullptr; }, 10000));
  EXPECT_EQ(page_->hotkeyViews[kelvaron::kActionConfine]->text, L"未设置");
  EXPECT_EQ(page_->confineRow->hint, L"会话窗口在前台时生效");
  // An empty value after the equals sign records an unbound action; leaving the entry out would
  // mean the default.
  EXPECT_EQ(stored().hotkeys, "nextdisplay=Ctrl+Alt+Left;confine=");
}

TEST_F(KeyRulesTest, AHeldFileSavesNothingAndTheEditorSaysSo) {
  kvtest::HeldFile held(settingsPath());
  ASSERT_TRUE(held.held());
  answer(kelvaron::kActionRelativeMouse, L"Ctrl+Alt+J");
  EXPECT_EQ(editorError(), L"未保存");
  EXPECT_EQ(onlyToast(), L"快捷键保存失败，请稍后重试");
  dismiss();
  // The file is let go before it is read back.
  ASSERT_TRUE(held.release());
  EXPECT_EQ(stored().hotkeys, "");
}

TEST_F(KeyRulesTest, WithoutDpapiTheRulesAreSavedAndTheSecretsKeptByteForByte) {
  kelvaron::Settings s = stored();
  s.password = "Abcdef123456";
  s.proxy_pass = "proxy secret";
  ASSERT_EQ(kelvaron::save_settings(s), kelvaron::kSettingsSaved);
  const nlohmann::json before = nlohmann::json::parse(bytes());
  kelvaron::set_dpapi_calls_for_tests(&kFailingDpapi);
  answer(kelvaron::kActionCtrlAltDel, L"Ctrl+Alt+Insert");
  const bool closed = kvtest::pump_until([&] { return page_->editor == nullptr; }, 10000);
  // Restored before the assertion, which may leave the test, so later tests do not inherit the
  // failing calls.
  kelvaron::set_dpapi_calls_for_tests(nullptr);
  ASSERT_TRUE(closed) << kelvaron::wide_to_utf8(editorError());
  const nlohmann::json after = nlohmann::json::parse(bytes());
  EXPECT_EQ(after.value("hotkeys", ""), "cad=Ctrl+Alt+Insert");
  EXPECT_EQ(expectSecretsKept(before, after), 2);
}

}  // namespace
}  // namespace settingstest

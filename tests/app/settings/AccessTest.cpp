// The settings tab "安全" on a real settings.json: the fixed password's rules
// and feedback, the verification mode and the temporary-code combos that
// follow it, the permission bits, secrets DPAPI cannot protect or read, and
// the tab while this computer is being controlled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/kit/Ink.h"
#include "app/kit/TextView.h"
#include "app/settings/SettingsFixture.h"
#include "ui/controls/Toggles.h"

namespace settingstest {
namespace {

using kelvaron::Ink;

// Seeds a real settings.json, opens the page on it, drives the security controls by typing and
// clicking, then reads the file back. Most checks come in pairs: what the widgets show, and what
// stored() or the raw JSON holds, since a refused value stays in the field while the file keeps
// the old one. The record is written before open(), so the page loads it. Tests that change the
// page's state afterwards call load() to apply it. Reading toasts() also takes them, so each check
// sees what was shown since the last read.
class AccessTest : public SettingsPageTest {
 protected:
  // A record with a fixed password (and whatever `change` sets) stored the
  // way the page stores it.
  void storeWithPassword(const std::string& password, void (*change)(kelvaron::Settings*) = nullptr) {
    // Starts from the record on disk, so a field neither the password nor the callback touches
    // keeps its value. The callback is a plain function pointer, so a lambda passed here cannot
    // capture.
    kelvaron::Settings s = kelvaron::load_settings();
    s.password = password;
    if (change) change(&s);
    ASSERT_EQ(kelvaron::save_settings(s), kelvaron::kSettingsSaved);
  }
  // Parses with exceptions off: malformed text gives a discarded value instead of a throw.
  nlohmann::json fileJson() const { return nlohmann::json::parse(bytes(), nullptr, false); }
  // A hidden label may still hold old text, so it counts as no feedback.
  std::wstring feedback() const {
    return page_->passwordFeedback->visible ? page_->passwordFeedback->text : std::wstring();
  }
  // With nothing selected, a negative index becomes a huge size_t and at() throws, rather than
  // reading outside the list.
  std::wstring itemOf(ui::ComboBox* combo) const { return combo->items.at(static_cast<size_t>(combo->selected)); }
};

TEST_F(AccessTest, TheFixedPasswordIsCheckedAsTypedAndRefusedBySaveWhileTheRestIsSaved) {
  storeWithPassword("Stored123456");
  auto& page = open();
  showTab(kelvaron::kSettingsTabSecurity);
  kelvaron::SecretField* field = page.fixedPasswordField;
  EXPECT_EQ(field->textBox->text, L"Stored123456");
  EXPECT_TRUE(field->textBox->password);

  // The last argument of type() says whether the text is also committed. With false the page only
  // judges what is typed: 3 of 8 characters, a warning without the error mark.
  type(field, L"abc", false);
  EXPECT_EQ(feedback(), L"至少 8 位（当前 3 位）");
  EXPECT_EQ(page.passwordFeedback->ink, Ink::Warning);
  EXPECT_TRUE(drawnIn(page.passwordFeedback, kelvaron::inkColor(Ink::Warning)));
  EXPECT_FALSE(field->textBox->error);
  EXPECT_TRUE(toasts().empty());  // typing saves nothing

  // Enter commits the same three characters. Only now does the feedback add that nothing was
  // saved, turn to the danger ink and mark the box.
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  EXPECT_EQ(feedback(), L"至少 8 位（当前 3 位），未保存");
  EXPECT_EQ(page.passwordFeedback->ink, Ink::Danger);
  EXPECT_TRUE(drawnIn(page.passwordFeedback, kelvaron::inkColor(Ink::Danger)));
  EXPECT_TRUE(field->textBox->error);
  EXPECT_EQ(stored().password, "Stored123456");
  // Another change is saved all the same, the password still refused.
  click(page.confirmAllSwitch);
  EXPECT_EQ(stored().confirm_all, 1);
  EXPECT_EQ(stored().password, "Stored123456");

  // Eight characters meet the length, but letters alone need twelve.
  type(field, L"abcdefgh", false);
  EXPECT_EQ(feedback(), L"需同时包含字母和数字，或至少 12 位");
  // Ten characters with letters and digits satisfy the other rules, so the refusal can only come
  // from the two Chinese characters.
  type(field, L"中文abc12345", true);
  EXPECT_EQ(feedback(), L"仅限英文字母、数字和常见符号，未保存");
  EXPECT_EQ(stored().password, "Stored123456");

  // Takes the toasts of the saves above, so that onlyToast() below sees the one from this
  // password.
  toasts();
  advance(5000);
  // Seven letters and one digit: exactly the shortest length the rules accept with both kinds
  // present.
  type(field, L"abcdefg1", false);
  EXPECT_EQ(feedback(), L"符合要求");
  EXPECT_EQ(page.passwordFeedback->ink, Ink::Success);
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  EXPECT_EQ(stored().password, "abcdefg1");
  EXPECT_EQ(onlyToast(), L"已保存");
  EXPECT_FALSE(field->textBox->error);

  // Cleared: no fixed password, so no verification mode to choose and the
  // temporary codes in use.
  type(field, L"", true);
  EXPECT_EQ(stored().password, "");
  EXPECT_FALSE(fileJson().contains("password_enc"));
  EXPECT_FALSE(page.passwordFeedback->visible);
  EXPECT_FALSE(page.authModeCombo->enabled);
  EXPECT_TRUE(page.codeLengthCombo->enabled);
  EXPECT_TRUE(page.codeRotateCombo->enabled);
}

TEST_F(AccessTest, FixedOnlyVerificationStopsTheTemporaryCodes) {
  storeWithPassword("Stored123456", [](kelvaron::Settings* s) { s->auth_mode = 2; });
  auto& page = open();
  showTab(kelvaron::kSettingsTabSecurity);
  EXPECT_TRUE(page.authModeCombo->enabled);
  EXPECT_EQ(itemOf(page.authModeCombo), L"仅固定密码");
  for (ui::ComboBox* combo : {page.codeLengthCombo, page.codeLettersCombo, page.codeRotateCombo}) {
    EXPECT_FALSE(combo->enabled);
  }
  EXPECT_EQ(page.tempCodeRow->hint, L"验证方式为「仅固定密码」，临时密码已停用");

  // The first entry stores auth_mode 0, and the code combos come back without the page being
  // reloaded.
  choose(page.authModeCombo, 0);
  EXPECT_EQ(stored().auth_mode, 0);
  EXPECT_TRUE(page.codeLengthCombo->enabled);
  EXPECT_EQ(page.tempCodeRow->hint, L"修改后立即更换");
}

TEST_F(AccessTest, PermissionBitsAndStoredValuesOutOfRange) {
  // Length 7 and rotation 9 have no entry, so the page falls back to 6 digits and to rotation 0.
  // The perms value has more bits than there are boxes; its low seven are all set, so every box is
  // checked.
  store(R"({"code_length": 7, "code_rotate": 9, "code_letters": 1, "nocode_policy": 1, "perms": 65535})");
  auto& page = open();
  showTab(kelvaron::kSettingsTabSecurity);
  EXPECT_EQ(itemOf(page.codeLengthCombo), L"6 位");
  EXPECT_EQ(itemOf(page.codeRotateCombo), L"每次会话后");
  EXPECT_EQ(itemOf(page.codeLettersCombo), L"字母和数字");
  EXPECT_EQ(itemOf(page.nocodeCombo), L"直接拒绝");
  ASSERT_EQ(page.permissionBoxes.size(), 7u);
  for (ui::CheckBox* box : page.permissionBoxes) EXPECT_TRUE(box->checked);

  click(page.permissionBoxes[2]);  // 剪贴板
  click(page.permissionBoxes[6]);  // 远程终端
  EXPECT_EQ(page.permissionBoxes[6]->text, L"远程终端");
  // Seven set bits make 127; clearing bit 2 (4) and bit 6 (64) leaves 59. The same save also
  // writes the fallback values over 7 and 9, though those combos were never touched.
  const nlohmann::json written = fileJson();
  EXPECT_EQ(written.value("perms", -1), 59);
  EXPECT_EQ(written.value("code_length", -1), 6);
  EXPECT_EQ(written.value("code_rotate", -1), 0);
  EXPECT_EQ(written.value("code_letters", -1), 1);
  EXPECT_EQ(written.value("nocode_policy", -1), 1);
}

TEST_F(AccessTest, SecretsDpapiCannotProtectAreNamedOnlyWhenThisSaveChangedThem) {
  storeWithPassword("Stored123456", [](kelvaron::Settings* s) {
    s->proxy_type = 1;
    s->proxy_host = "proxy.example.test";
    s->proxy_port = 3128;
    s->proxy_pass = "proxy secret";
    s->auth_mode = 2;
  });
  const nlohmann::json before = fileJson();
  // Swapped in after the secrets are stored and before the page opens, so the file holds good
  // ciphertext that the page fails to read.
  kelvaron::set_dpapi_calls_for_tests(&kFailingDpapi);
  auto& page = open();

  // Stored but unreadable: still a fixed password, the field empty with a
  // placeholder that says so.
  showTab(kelvaron::kSettingsTabSecurity);
  EXPECT_TRUE(page.fixedPasswordField->textBox->text.empty());
  EXPECT_EQ(page.fixedPasswordField->textBox->placeholder, L"已保存的密码无法读取，请重新输入");
  EXPECT_TRUE(page.hasFixedPassword);
  EXPECT_TRUE(page.authModeCombo->enabled);
  EXPECT_FALSE(page.codeLengthCombo->enabled);

  // This save changes no secret, so the unreadable ones are carried over and the toast reports
  // plain success.
  click(page.confirmAllSwitch);
  const std::vector<Shown> first = toasts();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, L"已保存");
  EXPECT_EQ(stored().confirm_all, 1);

  showTab(kelvaron::kSettingsTabNetwork);
  advance(5000);
  type(page.proxyPassField, L"new proxy secret", true);
  const std::vector<Shown> proxy = toasts();
  ASSERT_EQ(proxy.size(), 1u);
  EXPECT_EQ(proxy[0].text, L"代理密码保存失败，其他设置已保存");
  EXPECT_EQ(proxy[0].tone, theme::Warning);

  showTab(kelvaron::kSettingsTabSecurity);
  type(page.fixedPasswordField, L"Another12345", true);
  const std::vector<Shown> both = toasts();  // the proxy field's blur said its own first
  ASSERT_FALSE(both.empty());
  // The new proxy password is still in its field and still unsaved, so this save fails for both
  // secrets and names both.
  EXPECT_EQ(both.back().text, L"固定密码、代理密码保存失败，其他设置已保存");

  // The real calls must be back before stored() is asked for the passwords, or it could not
  // decrypt them.
  kelvaron::set_dpapi_calls_for_tests(nullptr);
  const nlohmann::json after = fileJson();
  // Two secrets, the fixed password and the proxy password, must have been compared and found
  // unchanged.
  EXPECT_EQ(expectSecretsKept(before, after), 2);
  EXPECT_EQ(stored().password, "Stored123456");
  EXPECT_EQ(stored().proxy_pass, "proxy secret");
}

TEST_F(AccessTest, WhileControlledTheTabIsReadOnlyAndThePasswordConcealed) {
  storeWithPassword("Stored123456");
  auto& page = open();
  page.controlled = true;
  page.load();
  showTab(kelvaron::kSettingsTabSecurity);
  const std::vector<kelvaron::SettingRow*> rows = rowsOfTab(kelvaron::kSettingsTabSecurity);
  // The count makes sure the loop below really visits the rows.
  ASSERT_EQ(rows.size(), 10u);
  for (kelvaron::SettingRow* row : rows) {
    EXPECT_TRUE(row->lockMark->visible) << kelvaron::wide_to_utf8(row->labelView->text);
    EXPECT_FALSE(row->enabled) << kelvaron::wide_to_utf8(row->labelView->text);
  }
  EXPECT_TRUE(page.fixedPasswordField->textBox->text.empty());
  EXPECT_EQ(page.fixedPasswordField->textBox->placeholder, L"已设置，被控时不显示");

  // A click on a protected control does nothing; a change elsewhere saves
  // around the protected fields.
  click(page.permissionBoxes[0]);
  EXPECT_TRUE(page.permissionBoxes[0]->checked);
  // Forces the box off from code, past the lock, and calls save() by hand. The file must take
  // vsync yet keep perms at 127, whatever the protected box shows.
  page.permissionBoxes[0]->SetChecked(false, false);
  page.vsyncSwitch->SetOn(true, false);
  page.save();
  EXPECT_EQ(stored().vsync, 1);
  EXPECT_EQ(stored().perms, 127);
  // The concealed field is empty too, but here that must not be read as clearing the password,
  // which would drop password_enc.
  EXPECT_TRUE(fileJson().contains("password_enc"));
  EXPECT_EQ(stored().password, "Stored123456");

  page.controlled = false;
  page.load();
  EXPECT_EQ(page.fixedPasswordField->textBox->text, L"Stored123456");
  EXPECT_TRUE(page.fixedPasswordField->textBox->password);
  for (kelvaron::SettingRow* row : rows) EXPECT_TRUE(row->enabled);
}

}  // namespace
}  // namespace settingstest

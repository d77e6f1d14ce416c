// The proxy row of the "网络" tab: an incomplete proxy, a port out of range,
// cleaned addresses, a password cut at a character, and the row while this
// computer is being controlled.
#include <gtest/gtest.h>

#include "app/kit/Ink.h"
#include "app/kit/TextView.h"
#include "app/settings/SettingsFixture.h"

namespace settingstest {
namespace {

TEST_F(SettingsPageTest, AnIncompleteProxyIsSavedAndSaidToBeDirect) {
  auto& page = open();
  showTab(kelvaron::kSettingsTabNetwork);
  EXPECT_FALSE(page.proxyRow->below->visible);
  choose(page.proxyTypeCombo, 1);
  EXPECT_EQ(stored().proxy_type, 1);
  EXPECT_TRUE(page.proxyRow->below->visible);
  EXPECT_TRUE(page.proxyNote->visible);
  EXPECT_EQ(page.proxyNote->text, L"地址或端口未填写，当前直连");
  const std::vector<Shown> shown = toasts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].tone, theme::Info);
  EXPECT_EQ(shown[0].text, L"已保存，代理未填写完整，当前直连");

  type(page.proxyHostField, L"proxy.lan", true);
  type(page.proxyPortField, L"3128", true);
  EXPECT_FALSE(page.proxyNote->visible);
  EXPECT_EQ(stored().proxy_host, "proxy.lan");
  EXPECT_EQ(stored().proxy_port, 3128);

  // Off again: the fields go, what they hold stays stored.
  choose(page.proxyTypeCombo, 0);
  EXPECT_FALSE(page.proxyRow->below->visible);
  const kelvaron::Settings s = stored();
  EXPECT_EQ(s.proxy_type, 0);
  EXPECT_EQ(s.proxy_host, "proxy.lan");
  EXPECT_EQ(s.proxy_port, 3128);
}

TEST_F(SettingsPageTest, ABadPortIsRefusedWhileTheCleanedAddressIsSaved) {
  store(R"({"proxy_type": 1, "proxy_host": "old.lan", "proxy_port": 8080})");
  auto& page = open();
  showTab(kelvaron::kSettingsTabNetwork);
  EXPECT_EQ(page.proxyPortField->textBox->text, L"8080");
  // A pasted address with tabs around it, then the port typed and Enter.
  page.proxyHostField->textBox->SetText(L"\tnewproxy.lan\t");
  type(page.proxyPortField, L"70000", true);
  EXPECT_EQ(page.proxyRow->note->text, L"端口需在 1–65535 之间，未保存");
  EXPECT_TRUE(page.proxyPortField->textBox->error);
  EXPECT_EQ(page.proxyHostField->textBox->text, L"newproxy.lan");
  kelvaron::Settings s = stored();
  EXPECT_EQ(s.proxy_port, 8080);
  EXPECT_EQ(s.proxy_host, "newproxy.lan");

  type(page.proxyPortField, L"00080", true);
  EXPECT_FALSE(page.proxyRow->note->visible);
  EXPECT_FALSE(page.proxyPortField->textBox->error);
  EXPECT_EQ(stored().proxy_port, 80);
  type(page.proxyPortField, L"0", true);
  EXPECT_TRUE(page.proxyRow->note->visible);
  EXPECT_EQ(stored().proxy_port, 80);

  // A password one byte short of its limit in ASCII, then a two-byte character.
  page.proxyPassField->textBox->SetText(std::wstring(254, L'p') + L"\u00e9");
  click(page.proxyPassField->textBox);
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  EXPECT_EQ(stored().proxy_pass, std::string(254, 'p'));

  // CJK and control characters in the user name.
  page.proxyUserField->textBox->SetText(L"用户\x01\x7f名");
  click(page.proxyUserField->textBox);
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  EXPECT_EQ(stored().proxy_user, "\xe7\x94\xa8\xe6\x88\xb7\xe5\x90\x8d");
}

TEST_F(SettingsPageTest, WhileControlledTheProxyRowIsLockedAndItsPasswordHidden) {
  store(R"({"proxy_type": 2, "proxy_host": "socks.lan", "proxy_port": 1080, "proxy_user": "me"})");
  {
    kelvaron::Settings s = stored();
    s.proxy_pass = "hidden pass";
    ASSERT_EQ(kelvaron::save_settings(s), kelvaron::kSettingsSaved);
  }
  auto& page = open();
  page.controlled = true;
  page.load();
  page.syncAccessNote();
  showTab(kelvaron::kSettingsTabNetwork);
  EXPECT_TRUE(kelvaron::isDisabled(*page.proxyTypeCombo));
  EXPECT_TRUE(page.proxyRow->lockMark->visible);
  EXPECT_TRUE(page.lockStrip->visible);
  EXPECT_EQ(page.proxyPassField->textBox->text, L"");
  EXPECT_EQ(page.proxyPassField->textBox->placeholder, L"已设置，被控时不显示");
  // A click on the locked combo does nothing.
  click(page.proxyTypeCombo);
  EXPECT_EQ(page.proxyTypeCombo->popup, nullptr);

  // Another change saves, and the five proxy fields keep their stored values.
  page.proxyHostField->textBox->SetText(L"elsewhere.lan");
  showTab(kelvaron::kSettingsTabDisplay);
  click(page.vsyncSwitch);
  kelvaron::Settings s = stored();
  EXPECT_EQ(s.vsync, 1);
  EXPECT_EQ(s.proxy_type, 2);
  EXPECT_EQ(s.proxy_host, "socks.lan");
  EXPECT_EQ(s.proxy_port, 1080);
  EXPECT_EQ(s.proxy_user, "me");
  EXPECT_EQ(s.proxy_pass, "hidden pass");

  // Leaving the state: the field is filled again, masked.
  page.controlled = false;
  page.loadPasswords(stored());
  page.syncAccessNote();
  EXPECT_EQ(page.proxyPassField->textBox->text, L"hidden pass");
  EXPECT_TRUE(page.proxyPassField->textBox->password);
  EXPECT_EQ(page.proxyPassField->textBox->placeholder, L"密码");
  EXPECT_FALSE(kelvaron::isDisabled(*page.proxyTypeCombo));
  EXPECT_FALSE(page.lockStrip->visible);
}

}  // namespace
}  // namespace settingstest

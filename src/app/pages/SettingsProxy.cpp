// The settings tab "网络": the proxy through which the program reaches its
// servers (none, HTTP or SOCKS5), with its address, port, user and password.
#include <memory>

#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/SettingRow.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/SettingsValues.h"
#include "core/base/Text.h"
#include "ui/controls/ComboBox.h"
#include "ui/draw/TextStyles.h"
#include "ui/edit/TextBox.h"

namespace kelvaron {
namespace {

constexpr size_t kProxyHostChars = 253;
constexpr size_t kProxyPortChars = 5;
constexpr size_t kProxyUserChars = 255;
constexpr size_t kProxyPassChars = 255;
// The Chars limits above cap typing through maxLength, while these Bytes limits clip the UTF-8
// text in collectProxy(). Both are needed: 100 Chinese characters fit the box but take 300 bytes,
// which is over 253.
constexpr size_t kProxyHostBytes = 253;
constexpr size_t kProxyUserBytes = 255;
constexpr size_t kProxyPassBytes = 255;
constexpr int kMaxProxyPort = 65535;
constexpr float kProxyFieldHeight = 36;

// Gives -1 for text that is no port, so callers only test the sign: "8080" gives 8080, while "",
// "0" and "65536" give -1.
int proxyPortOf(const std::wstring& text) { return parseBoundedNumber(text, kProxyPortChars, 1, kMaxProxyPort); }

}  // namespace

void SettingsPage::buildProxy() {
  proxyRow = addRow(L"网络代理", L"连接服务器时经代理", true, kApplyNoTag);
  proxyRow->setInfo(L"HTTP 代理也用于检查更新；SOCKS5 代理仅用于连接服务器");
  proxyTypeCombo = proxyRow->addCombo({L"不使用", L"HTTP 代理", L"SOCKS5 代理"});
  // The row is synced first because save() can return before it reaches checkProxyPort(), which
  // would sync it too.
  proxyTypeCombo->onChanged = [this](int) {
    syncProxyRow();
    save();
  };
  Box* area = proxyRow->area();
  // The line takes ownership of the field and the returned pointer only borrows it. Saving waits
  // for submit or blur, so a half-typed address is not stored on each key.
  auto field = [this](Box* line, std::unique_ptr<TextField> made, float width, size_t limit) {
    TextField* f = line->Add(std::move(made));
    f->maxWidth = width;
    f->setHeight(kProxyFieldHeight);
    f->textBox->maxLength = limit;
    f->textBox->onSubmit = [this](const std::wstring&) { save(); };
    f->textBox->onBlur = [this] { save(); };
    return f;
  };
  Box* first = makeBox(area, Horizontal, 8, Center);
  proxyHostField = field(first, std::make_unique<TextField>(L"代理地址，例如 proxy.example.com", L""), 260, kProxyHostChars);
  proxyPortField = field(first, std::make_unique<TextField>(L"端口", L""), 90, kProxyPortChars);
  proxyPortField->textBox->charFilter = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  Box* second = makeBox(area, Horizontal, 8, Center);
  proxyUserField = field(second, std::make_unique<TextField>(L"用户名（选填）", L""), 200, kProxyUserChars);
  auto pass = std::make_unique<SecretField>(L"密码");
  // Taken before the move, because field() hands the control back only as a TextField*.
  SecretField* made = pass.get();
  field(second, std::move(pass), 220, kProxyPassChars);
  proxyPassField = made;
  proxyNote = area->Add(
      std::make_unique<TextView>(L"地址或端口未填写，当前直连", static_cast<int>(ui::TextStyle::Caption), Ink::Warning));
  proxyNote->wrap = true;
}

void SettingsPage::syncProxyRow() {
  // An index of -1, nothing selected, counts as no proxy too.
  const bool off = proxyTypeCombo->selected <= 0;
  if (proxyRow->below->visible == off) proxyRow->below->SetVisible(!off);
  const bool incomplete = proxyHostField->textBox->text.empty() || proxyPortOf(proxyPortField->textBox->text) < 0;
  if (proxyNote->visible != (!off && incomplete)) proxyNote->SetVisible(!off && incomplete);
  // With a proxy selected, the port's error mark and note stay as checkProxyPort() set them.
  // Without one the port no longer matters, so both are cleared below.
  if (!off) return;
  if (proxyPortField->textBox->error) {
    proxyPortField->textBox->error = false;
    proxyPortField->textBox->Invalidate();
  }
  proxyRow->setNote(L"");
}

// Fills everything but the password, which load() leaves to loadPasswords(). An unknown type shows
// as no proxy and port 0 as an empty box.
void SettingsPage::loadProxy(const Settings& stored) {
  proxyTypeCombo->selected = stored.proxy_type >= 0 && stored.proxy_type <= 2 ? stored.proxy_type : 0;
  proxyTypeCombo->Invalidate();
  proxyHostField->textBox->SetText(utf8_to_wide(stored.proxy_host));
  proxyPortField->textBox->SetText(stored.proxy_port > 0 ? std::to_wstring(stored.proxy_port) : std::wstring());
  proxyUserField->textBox->SetText(utf8_to_wide(stored.proxy_user));
  proxyPortField->textBox->error = false;
  proxyPortField->textBox->Invalidate();
  proxyRow->setNote(L"");
  syncProxyRow();
}

// Expects `out` to hold the stored record already, as collect() arranges, because some branches
// leave a field untouched.
void SettingsPage::collectProxy(Settings* out) {
  const int type = proxyTypeCombo->selected;
  out->proxy_type = type >= 0 && type <= 2 ? type : 0;
  out->proxy_host = clip_text(wide_to_utf8(proxyHostField->textBox->text), kProxyHostBytes, true);
  const std::wstring& port = proxyPortField->textBox->text;
  // Empty clears the port, but an invalid one leaves the stored value: with 1080 stored, typing
  // 70000 keeps 1080.
  if (port.empty()) {
    out->proxy_port = 0;
  } else if (proxyPortOf(port) > 0) {
    out->proxy_port = proxyPortOf(port);
  }
  out->proxy_user = clip_text(wide_to_utf8(proxyUserField->textBox->text), kProxyUserBytes, true);
  // While passwords are hidden the box is not read, and the stored password stays in `out`.
  if (!passwordsHidden) out->proxy_pass = clip_text(wide_to_utf8(proxyPassField->textBox->text), kProxyPassBytes, false);
}

// Marks a bad port but does not stop the save: the other settings are still written, with the old
// port.
bool SettingsPage::checkProxyPort(const Settings& collected) {
  const std::wstring& port = proxyPortField->textBox->text;
  const bool acceptable = collected.proxy_type == 0 || port.empty() || proxyPortOf(port) > 0;
  if (proxyPortField->textBox->error != !acceptable) {
    proxyPortField->textBox->error = !acceptable;
    proxyPortField->textBox->Invalidate();
  }
  proxyRow->setNote(acceptable ? L"" : L"端口需在 1–65535 之间，未保存");
  const std::wstring host = utf8_to_wide(collected.proxy_host);
  // Shows the address as the record holds it, for example after clipping. Equal text is not set
  // again.
  if (proxyHostField->textBox->text != host) proxyHostField->textBox->SetText(host);
  syncProxyRow();
  return acceptable;
}

}  // namespace kelvaron

#include "app/pages/MainPages.h"

#include "app/kit/Ink.h"
#include "app/kit/TextView.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

void fill(Page& page, const char* title, const char* text) {
  addSection(page.content, utf8_to_wide(title));
  addHint(page.content, utf8_to_wide(text));
}

}  // namespace

RemotePage::RemotePage() {
  addSection(content, utf8_to_wide("本机"));
  codeView = addParagraph(content, L"");
  statusView = addHint(content, L"");
  fill(*this, "连接远程设备", "输入设备码与密码即可发起连接。");
}

void RemotePage::setHostState(int tone, const std::wstring& text) {
  hostTone = tone;
  hostText = text;
  static constexpr int kInk[] = {Ink::Success, Ink::Secondary, Ink::Warning, Ink::Secondary, Ink::Accent};
  statusView->ink = tone >= 0 && tone <= 4 ? kInk[tone] : Ink::Secondary;
  statusView->setText(text);
  statusView->Invalidate();
}

void RemotePage::setIdentity(const std::wstring& deviceCode, const std::wstring& pass) {
  code.clear();
  for (wchar_t c : deviceCode) {
    if (c != L' ') code += c;
  }
  codeText = deviceCode;
  const size_t first = pass.find_first_not_of(L" \t");
  const size_t last = pass.find_last_not_of(L" \t");
  password = first == std::wstring::npos ? std::wstring() : pass.substr(first, last - first + 1);
  codeView->setText(codeText);
}

void RemotePage::setListen(bool on) { listen = on; }
TransferPage::TransferPage() { fill(*this, "传输目标", "选择一台设备，在两台电脑之间收发文件。"); }
AccountPage::AccountPage() { fill(*this, "账号", "登录后可在多台设备间同步设备列表。"); }

}  // namespace kelvaron

#include "app/pages/MainPages.h"

#include "app/kit/TextView.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

void fill(Page& page, const char* title, const char* text) {
  addSection(page.content, utf8_to_wide(title));
  addHint(page.content, utf8_to_wide(text));
}

}  // namespace

RemotePage::RemotePage() { fill(*this, "连接远程设备", "输入设备码与密码即可发起连接。"); }
DevicesPage::DevicesPage() { fill(*this, "设备列表", "保存过的设备与最近连接的设备显示在这里。"); }
TransferPage::TransferPage() { fill(*this, "传输目标", "选择一台设备，在两台电脑之间收发文件。"); }
HistoryPage::HistoryPage() { fill(*this, "最近的连接", "每次会话结束后记录在这里。"); }
SettingsPage::SettingsPage() { fill(*this, "常规", "本机的连接、安全与外观设置。"); }
AccountPage::AccountPage() { fill(*this, "账号", "登录后可在多台设备间同步设备列表。"); }

}  // namespace kelvaron

// The device actions every device list offers (connect in a mode, desktop
// shortcut, wake-on-LAN), the LAN scan, the host adapters recorded for waking
// and the "devices" commands.
#include "app/main/MainWindow.h"

#include "app/pages/DevicesPage.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/RemotePage.h"
#include "app/pages/TransferPage.h"
#include "app/shell/DeviceTools.h"
#include "app/shell/TextFormat.h"
#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/DeepLink.h"
#include "core/store/DevicePrefs.h"
#include "engine/session/LanScan.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

// A device text a shortcut may carry: nine digits, or an address a connect
// link would take.
bool shortcutTarget(const std::string& code) {
  std::string digits;
  if (normalize_device_code(code, &digits)) return true;
  DeepLink link;
  return !code.empty() && parse_deep_link("kelvaron://connect/" + code, &link) && link.target == code;
}

// A command's text for the log: up to its first ':' (what follows may be a
// password sent to the wrong place).
std::string commandLogForm(const std::wstring& text) { return wide_to_utf8(text.substr(0, text.find(L':'))); }

}  // namespace

// Gives four pages the same set of device actions, so a connect, shortcut or wake behaves alike in
// each list. The pages are used without a test, so CreateContent must have run before this.
void MainWindow::wireDevices() {
  DeviceActions actions;
  actions.connect = [this](const std::string& code, int mode) { connectDevice(code, mode); };
  actions.createShortcut = [this](const std::string& code) { createDesktopShortcut(code); };
  actions.wake = [this](const std::string& code) {
    const int result = wake_device(code);
    // This result means the signal went out; it does not tell whether the device woke.
    if (result == kWakeSent) {
      toast(theme::Info, utf8_to_wide("已发送唤醒信号"), false);
    } else if (result == kWakeNoAddress) {
      toast(theme::Warning, utf8_to_wide("无法唤醒：需先成功连接一次"), false);
    } else {
      toast(theme::Warning, utf8_to_wide("唤醒失败：网络不可用"), false);
    }
  };
  widgets_.devicesPage->deviceActions = actions;
  widgets_.remotePage->deviceActions = actions;
  widgets_.historyPage->deviceActions = actions;
  widgets_.transferPage->deviceActions = actions;
  lanScanFound_ = std::make_unique<Signal<std::vector<LanDevice>>>();
  connections_.push_back(lanScanFound_->connect([](const std::vector<LanDevice>& devices) {
    LOG_INFO("lan scan: %zu device(s) found", devices.size());
  }));
  // The scan is given the address of the signal, so the signal has to be made first and must stay
  // in place while the scan uses it.
  lanScan_ = std::make_unique<LanScan>(lanScanFound_.get());
}

void MainWindow::connectDevice(const std::string& code, int32_t mode) {
  const std::wstring target = device_code_text(code);
  // When sign-in holds the request, this call stops here and the stored callback makes the same
  // call again later. It captures code and mode by value because the caller's string may be gone
  // by then.
  if (holdForSignIn(target, [this, code, mode] { connectDevice(code, mode); }, true)) return;
  widgets_.remotePage->setTarget(target, std::wstring());
  showPage(kPageRemote);
  std::string digits;
  // skipCodeCheck is the reverse of "is a device code": for 123456789 it is false and the check
  // applies, for a host name it is true. The digits are not needed, just the verdict.
  startConnect(target, std::wstring(), false, false, !normalize_device_code(code, &digits), mode, nullptr);
}

// Refuses in service mode, then refuses text that shortcutTarget does not accept, before anything
// is written. Each outcome shows the user a toast.
void MainWindow::createDesktopShortcut(const std::string& code) {
  if (serviceMode()) {
    toast(theme::Warning, utf8_to_wide("服务模式界面不支持此操作"), false);
    return;
  }
  if (!shortcutTarget(code)) {
    LOG_WARN("shortcut: '%s' is neither a device code nor an address (%zu bytes); nothing written",
             code.substr(0, code.find(':')).c_str(), code.size());
    toast(theme::Warning, utf8_to_wide("创建桌面快捷方式失败"), false);
    return;
  }
  std::wstring name;
  // The loop runs to the end, so if a code is listed twice the later entry gives the name. A code
  // not in the list leaves the name empty.
  for (const DeviceEntry& entry : collectDevices()) {
    if (entry.code == code) name = entry.name;
  }
  const std::wstring path = create_device_shortcut(code, name, clean_profile_name(launch_.profile));
  if (path.empty()) {
    toast(theme::Warning, utf8_to_wide("创建桌面快捷方式失败"), false);
  } else {
    toast(theme::Success, utf8_to_wide("已创建桌面快捷方式"), false);
  }
}

// Does nothing until wireDevices has made the scanner. showPage calls this whenever the devices
// page is chosen.
void MainWindow::scanLan() {
  if (lanScan_) lanScan_->start();
}

// Offers the text to the devices page and logs what it does not take. Log lines carry the text up
// to its first colon plus the full length, which still helps to tell inputs apart.
void MainWindow::devicesCommand(const std::wstring& text) {
#if defined(KELVARON_TEST_BUILD)
  // Scans and shortcuts from a script: test builds only.
  if (text == L"scan") {
    scanLan();
    return;
  }
  if (text.rfind(L"shortcut:", 0) == 0) {
    // "shortcut:" is nine characters long. Only a device code is accepted here, not an address,
    // and its normalized digits are what is passed on.
    const std::wstring rest = text.substr(9);
    std::string digits;
    if (normalize_device_code(wide_to_utf8(rest), &digits)) {
      createDesktopShortcut(digits);
    } else {
      LOG_WARN("devices command: '%s' is not a device code (%zu characters)", commandLogForm(rest).c_str(),
               rest.size());
    }
    return;
  }
#endif
  if (widgets_.devicesPage && widgets_.devicesPage->command(text)) return;
  LOG_WARN("devices command: unknown '%s' (%zu characters)", commandLogForm(text).c_str(), text.size());
}

}  // namespace kelvaron

// The pages' callbacks into the window: what a page asks for and what the
// window then does, the drop of files for the controller, the renewal of the
// temporary code and the reaction to saved settings.
#include "app/main/MainWindow.h"

#include "app/kit/Box.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main/Sidebar.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/RemotePage.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/TransferPage.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/Appearance.h"
#include "app/shell/Prefs.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "engine/presence/PresenceMonitor.h"
#include "media/audio/AudioDevices.h"
#include "ui/controls/Tabs.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {

// Works one character at a time, so "a\nb" becomes "a，b", two feeds in a row give two commas, and
// a feed at the end leaves a comma there.
std::wstring relayBannerForSettings(const std::wstring& headline) {
  std::wstring text;
  for (wchar_t c : headline) {
    if (c == L'\n') {
      text += L"，";
    } else {
      text += c;
    }
  }
  return text;
}

// Stack, title, hint and sidebar are each set by hand here and must all name the same page, or the
// window would show one page under another's title. The focus comes last, once the remote page is
// the selected one.
void MainWindow::focusConnectCard() {
  widgets_.remotePage->syncFrequent();
  if (presence_) presence_->query();
  widgets_.contentStack->select(kPageRemote);
  widgets_.titleText->setText(mainPageTitle(kPageRemote));
  updateTopBarHint();
  widgets_.sidebar->select(kPageRemote);
  if (widgets_.remotePage->codeField) host->SetFocus(widgets_.remotePage->codeField->textBox, ui::FocusByKeyboard);
}

// Every view that shows a device's name or saved password is refreshed before the presence monitor
// gets its new list of codes.
void MainWindow::onDeviceBookChanged() {
  widgets_.remotePage->syncFrequent();
  widgets_.remotePage->syncSavedPassword();
  for (SessionPane* pane : sessions_->openTabs()) pane->refreshCustomName();
  sessions_->updateSessionPhase();
  watchPresence();
  // Asked again because the reminders may have changed too: a hidden window keeps the monitor
  // active only while some device has one.
  setPresenceActive(IsWindowVisible(hwnd) != FALSE);
}

// The callbacks hold a bare `this` without a life check, so the pages must not call them once the
// window is gone.
void MainWindow::wirePages() {
  // The remote page's connect, session, listen, disconnect, people, voice and
  // permission callbacks are set where their parts of the window are built.
  widgets_.remotePage->onSendFiles = [this](const std::vector<std::wstring>& paths) { sendFilesToController(paths); };
  widgets_.remotePage->onRenewCode = [this] { renewTemporaryCode(); };
  widgets_.remotePage->onOpenSecuritySettings = [this] { openSettings(); };
  widgets_.remotePage->onShowAllDevices = [this] { showPage(kPageDevices); };
  widgets_.remotePage->onRememberPassword = [](bool on) { pref_set_bool("connect/remember_password", on); };
  // A reminder switched on or off changes both which codes are watched and whether watching goes
  // on while the window is hidden, hence the two calls.
  widgets_.remotePage->onDevicePrefsChanged = [this] {
    watchPresence();
    setPresenceActive(IsWindowVisible(hwnd) != FALSE);
  };
  widgets_.devicesPage->onConnect = [this](const std::string& code) { connectDevice(code, kConnectAsTabs); };
  widgets_.historyPage->onConnect = [this](const std::string& code) { connectDevice(code, kConnectAsTabs); };
  // Only fills in the code, with an empty password, and puts the cursor there. Unlike onConnect it
  // starts no connection.
  widgets_.devicesPage->onFillCode = [this](const std::string& code) {
    widgets_.remotePage->setTarget(device_code_text(code), std::wstring());
    focusConnectCard();
  };
  widgets_.devicesPage->onChanged = [this] { onDeviceBookChanged(); };
  widgets_.historyPage->onDevicesChanged = [this] { onDeviceBookChanged(); };
  widgets_.historyPage->onHistoryChanged = [this] { sessions_->syncRecents(); };

  wireDevices();

  widgets_.transferPage->onConnectDevice = [this] {
    // The tab is switched before the card takes the focus, so the cursor lands after the page has
    // changed its mode.
    if (widgets_.remotePage->modeTabs) widgets_.remotePage->modeTabs->Select(1, false);
    focusConnectCard();
  };
  widgets_.settingsPage->onSaved = [this](const Settings& saved) { onSettingsSaved(saved); };
  widgets_.settingsPage->onAppearanceChanged = [this](int mode) {
    // Anything but light or dark counts as system, so the preference holds one of three words and
    // the theme below follows the same choice.
    const int chosen = mode == kAppearanceLight || mode == kAppearanceDark ? mode : kAppearanceSystem;
    pref_set_text("appearance/mode", chosen == kAppearanceLight  ? L"light"
                                : chosen == kAppearanceDark ? L"dark"
                                                            : L"system");
    applyTheme(system_uses_light_theme(chosen));
  };
  widgets_.settingsPage->onCloseActionChanged = [this] { updateCloseButtonTip(); };
  widgets_.settingsPage->onCheckUpdate = [this] { updates_->checkUpdateNow(); };
  // lastInputFromController_ is read when the page calls, not when the callback is wired, so it
  // describes the click that asked.
  widgets_.settingsPage->onInstallUpdate = [this] { updates_->promptInstallUpdate(false, true, lastInputFromController_); };
  widgets_.settingsPage->onInstallApp = [this] { updates_->askInstallApp(lastInputFromController_); };
  widgets_.settingsPage->deviceCodeText = [this] { return hostSide_->deviceCode(); };
  // Asked anew at each call, so the page gets the banner of that moment and not a copy from
  // start-up.
  widgets_.settingsPage->serverText = [this] { return relayBannerForSettings(hostSide_->relayStatusBanner().headline); };
}

// The saved values are handed on as they came. The host side, the sessions, the microphone and the
// host preferences all work from the same set, with no second load in between.
void MainWindow::onSettingsSaved(const Settings& settings) {
  hostSide_->onSettingsSaved(settings);
  sessions_->applySettings(settings);
  set_microphone(settings.mic_device);
  applyHostPrefs(settings);
}

// There are three ways out. A controller that announced clipboard files gets them on its
// clipboard, unless this is service mode; with nobody connected only a status is set; any other
// controller gets an ordinary transfer. Without a host engine the drop is ignored.
void MainWindow::sendFilesToController(const std::vector<std::wstring>& paths) {
  if (!hostSide_->engine()) return;
  HostEngine& host = *hostSide_->engine();
  const bool serving = host.state() == kHostServing;
  // The controller's flags are looked at only while serving, when there is a controller they can
  // belong to.
  if (serving && (host.controller_flags() & kHelloClipFiles) && !serviceMode()) {
    // A count above zero is reported as success. On zero the user is told to use file transfer
    // instead; the code does not switch to send_files by itself.
    if (host.offer_clipboard_files(paths) > 0) {
      toast(theme::Success, utf8_to_wide("文件已放入对方剪贴板"), false);
    } else {
      toast(theme::Warning, utf8_to_wide("发送失败，请改用文件传输"), false);
    }
    return;
  }
  if (!serving) {
    host.set_file_status(13, 3);
    LOG_INFO("home page: %zu dropped path(s) not sent (nobody is connected)", paths.size());
    return;
  }
  // Reached only while serving, when the clipboard way is not open. An empty list starts no
  // transfer.
  if (!paths.empty()) host.send_files(paths, std::wstring(), 0);
}

void MainWindow::renewTemporaryCode() {
  if (hostSide_->engine()) hostSide_->engine()->renew_temp_code();
}

}  // namespace kelvaron

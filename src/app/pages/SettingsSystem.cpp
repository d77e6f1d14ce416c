// The settings tab "系统": the interface (appearance, what closing the main
// window does), start-up and power, what this computer does while it is
// controlled (with the picture it sends and the permission prompt for the
// virtual display) and the automatic recording of its screen.
#include <windows.h>

#include <memory>

#include "app/kit/Buttons.h"
#include "app/kit/Prompts.h"
#include "app/kit/TextView.h"
#include "app/pages/SettingRow.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/SettingsValues.h"
#include "app/shell/Prefs.h"
#include "app/shell/ShellPickers.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "engine/record/StreamRecorder.h"
#include "ui/controls/ComboBox.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/TextStyles.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr char kAppearancePref[] = "appearance/mode";
constexpr char kCloseActionPref[] = "window/close_action";
constexpr float kRecordButtonHeight = 30;

}  // namespace

void SettingsPage::buildSystem(Box* column) {
  currentColumn = column;
  beginSection(L"界面", L"");
  SettingRow* row = addRow(L"外观", L"「跟随系统」随 Windows 的深色 / 浅色模式切换", false, kApplyNoTag);
  appearanceCombo = row->addCombo({L"跟随系统", L"浅色", L"深色"});
  appearanceCombo->onChanged = [this](int item) {
    // This handler and the next do not go through save(), so they must check the loading flag
    // themselves.
    if (loading) return;
    if (onAppearanceChanged) onAppearanceChanged(item);
  };
  row = addRow(L"关闭主窗口时", L"最小化到托盘后仍可被连接", false, kApplyNoTag);
  row->setInfo(L"选择「退出程序」时，有会话进行中会先确认。服务模式下始终最小化到托盘");
  closeActionCombo = row->addCombo({L"最小化到托盘", L"退出程序"});
  closeActionCombo->onChanged = [this](int item) {
    if (loading) return;
    // Written at once as a preference of its own, outside the settings record. loadSystem() reads
    // "quit" as item 1 and any other text as the tray.
    pref_set_text(kCloseActionPref, item == 1 ? L"quit" : L"tray");
    notify(theme::Success, L"已保存");
    if (onCloseActionChanged) onCloseActionChanged();
  };

  beginSection(L"程序锁", L"");
  buildAppLock();

  beginSection(L"启动与电源", L"");
  row = addRow(L"开机自启", L"登录 Windows 后自动启动并最小化到托盘", true, kApplyNoTag);
  autostartSwitch = row->addSwitch();
  row = addRow(L"防止电脑休眠", L"远程控制开启且接通电源时，阻止本机自动休眠", true, kApplyNoTag);
  row->setInfo(L"使用电池或合上盖子时照常休眠");
  keepAwakeSwitch = row->addSwitch();

  beginSection(L"本机被控时", L"");
  row = addRow(L"屏幕常亮", L"被控期间显示器不熄屏。部分电脑熄屏后对方会看到黑屏", false, kApplyNoTag);
  screenOnSwitch = row->addSwitch();
  row = addRow(L"隐藏桌面壁纸", L"被控期间以纯色替换壁纸以节省流量，结束后自动恢复", false, kApplyNoTag);
  hideWallpaperSwitch = row->addSwitch();
  buildHostVideo();

  beginSection(L"录像", L"");
  buildRecording();

  // The switches made in buildHostVideo() and buildRecording() get their handlers there, the
  // virtual display's being a special one.
  for (ui::Switch* control : {autostartSwitch, keepAwakeSwitch, screenOnSwitch, hideWallpaperSwitch}) {
    control->onChanged = [this](bool) { save(); };
  }
}

void SettingsPage::buildHostVideo() {
  SettingRow* row = addRow(L"最高帧率", L"限制本机发送的帧率，减轻低配置电脑的负担", false, kApplyNoTag);
  hostFpsCombo = row->addCombo({L"不限", L"30 fps", L"60 fps", L"120 fps"});
  row = addRow(L"显卡编码", L"使用显卡编码，降低处理器占用。对方花屏或绿屏时请关闭", false, kApplyNoTag);
  hwEncodeSwitch = row->addSwitch();
  row = addRow(L"允许对方添加虚拟屏", L"对方可为本机添加虚拟显示器，会话结束后自动移除", true, kApplyNoTag);
  virtualDisplaySwitch = row->addSwitch();
  row = addRow(L"色彩", L"被控时的默认色彩", false, kApplyNoTag);
  row->setInfo(L"真彩更清晰，流量约增加 50%");
  colorCombo = row->addCombo({L"常规", L"真彩"});

  hostFpsCombo->onChanged = [this](int) { save(); };
  colorCombo->onChanged = [this](int) { save(); };
  hwEncodeSwitch->onChanged = [this](bool) { save(); };
  // Switching off saves directly. Switching on is first undone and then asked about, so the switch
  // stays off, and any other save in the meantime stores it as off, until the dialog is accepted.
  virtualDisplaySwitch->onChanged = [this](bool on) {
    if (loading) return;
    if (!on) {
      save();
      return;
    }
    // Stored only once the user has allowed it.
    virtualDisplaySwitch->SetOn(false, false);
    askVirtualDisplay();
  };
}

void SettingsPage::buildRecording() {
  SettingRow* row = addRow(L"保存位置", L"录像文件（.mkv）的保存位置", true, kApplyNoTag);
  recordResetButton = makeActionButton(row->slot(), L"恢复默认", ActionButton::Ghost);
  recordResetButton->height = kRecordButtonHeight;
  recordResetButton->onClick = [this] {
    // An empty folder stands for the default location, so resetting means clearing it. The choice
    // lives in this member rather than in a control, and collectSystem() reads it from there.
    recordFolder.clear();
    showRecordFolder();
    save();
  };
  ActionButton* change = makeActionButton(row->slot(), L"更改…", ActionButton::Outline);
  change->height = kRecordButtonHeight;
  change->onClick = [this] { pickRecordFolder(); };
  recordFolderView =
      row->area()->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  recordFolderView->wrap = true;
  row = addRow(L"被控时自动录屏", L"被控期间保存本机画面，对方会看到录屏提示", true, kApplyNoTag);
  autoRecordSwitch = row->addSwitch();
  autoRecordSwitch->onChanged = [this](bool) { save(); };
}

void SettingsPage::showRecordFolder() {
  recordFolderView->setText(recordFolder.empty() ? default_recording_folder() + L"（默认）" : utf8_to_wide(recordFolder));
  // The reset button is visible only while a folder other than the default is set.
  if (recordResetButton->visible != !recordFolder.empty()) recordResetButton->SetVisible(!recordFolder.empty());
}

void SettingsPage::pickRecordFolder() {
  if (refuseInServiceMode(this)) return;
  // Without a host the picker opens with no owner window. It starts at the current folder, or at
  // the default one if none was chosen.
  const ui::Host* h = FindHost();
  const std::wstring start = recordFolder.empty() ? default_recording_folder() : utf8_to_wide(recordFolder);
  const std::wstring folder = pick_folder(h ? h->hwnd : nullptr, L"选择录像保存位置", start, folderDialog);
  // The computer may have become controlled while the picker was open.
  if (folder.empty() || controlled) return;
  recordFolder = wide_to_utf8(folder);
  // The view is refreshed before save(), which may still reload the page and put the stored folder
  // back.
  showRecordFolder();
  save();
}

void SettingsPage::loadSystem(const Settings& s) {
  std::wstring mode;
  pref_get(kAppearancePref, &mode);
  // "system" gives item 0 and "light" item 1; any other text gives item 2, dark.
  selectCombo(appearanceCombo, mode == L"system" ? 0 : mode == L"light" ? 1 : 2);
  std::wstring close;
  pref_get(kCloseActionPref, &close);
  selectCombo(closeActionCombo, close == L"quit" ? 1 : 0);
  keepAwakeSwitch->SetOn(s.keep_awake != 0, false);
  screenOnSwitch->SetOn(s.screen_on != 0, false);
  hideWallpaperSwitch->SetOn(s.hide_wallpaper != 0, false);
  // A stored 60 selects item 2. A number missing from the list shows as item 0, no limit, and the
  // next save that is written stores 0 in its place.
  selectCombo(hostFpsCombo, itemOfValue(kHostFpsValues, s.host_fps_max, 0));
  hwEncodeSwitch->SetOn(s.hw_encode != 0, false);
  virtualDisplaySwitch->SetOn(s.virtual_display != 0, false);
  selectCombo(colorCombo, s.color != 0 ? 1 : 0);
  autoRecordSwitch->SetOn(s.auto_record != 0, false);
  // Replaces an unsaved choice as well, so a refused save leaves the page showing the stored
  // folder.
  recordFolder = s.record_dir;
  showRecordFolder();
}

// Reads the controls without null checks, so buildSystem() must have run. Appearance and the close
// action are left out because they are not part of this record.
void SettingsPage::collectSystem(Settings* out) {
  out->keep_awake = keepAwakeSwitch->on ? 1 : 0;
  out->screen_on = screenOnSwitch->on ? 1 : 0;
  out->hide_wallpaper = hideWallpaperSwitch->on ? 1 : 0;
  out->host_fps_max = valueOfItem(kHostFpsValues, hostFpsCombo->selected, 0);
  out->hw_encode = hwEncodeSwitch->on ? 1 : 0;
  out->virtual_display = virtualDisplaySwitch->on ? 1 : 0;
  out->color = colorCombo->selected == 1 ? 1 : 0;
  out->auto_record = autoRecordSwitch->on ? 1 : 0;
  out->record_dir = normalize_record_dir(recordFolder);
}

// Arrives with the switch already set back to off, so returning early, or the user declining,
// needs no clean-up.
void SettingsPage::askVirtualDisplay() {
  ui::Host* h = FindHost();
  if (!h || controlled) return;
  if (is_system_agent.load()) {
    // In this mode save() writes nothing: it reloads the page and shows the refusal, which is the
    // wanted answer here instead of a dialog.
    save();
    return;
  }
  // An earlier dialog is dropped first, so pageDialog tracks one at a time.
  closePageDialog();
  ui::DialogOptions o;
  o.title = L"允许对方添加虚拟屏";
  o.message = L"首次使用将安装 Virtual Display Driver 显示驱动，并将其发布者 SignPath Foundation 设为受信任";
  o.okText = L"允许";
  o.cancelText = L"取消";
  o.focusCancel = true;
  o.onClose = [this](bool accepted) {
    // Cleared first, so closePageDialog() cannot later act on a dialog that has already closed.
    // The controlled state is checked again because it may have changed while the question was
    // open.
    pageDialog = nullptr;
    if (!accepted || controlled) return;
    // Without the guard, a handler triggered by SetOn() would switch the control off again and ask
    // once more. The flag is cleared before save(), which would otherwise return without storing
    // the consent.
    loading = true;
    virtualDisplaySwitch->SetOn(true, false);
    loading = false;
    save();
  };
  pageDialog = h->ShowDialog(std::move(o));
}

void SettingsPage::closePageDialog() {
  ui::Dialog* open = pageDialog;
  // The member and the callback are both cleared before Close(), so closing from code is not
  // reported as the user's answer and cannot save anything.
  pageDialog = nullptr;
  if (!open) return;
  open->options.onClose = nullptr;
  open->Close(false);
}

}  // namespace kelvaron

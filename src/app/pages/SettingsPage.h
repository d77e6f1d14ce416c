// The settings page: the record of settings.json in six tabs of rows, with
// no Save button. Every change of a control saves the whole record at once
// (SettingsPage::save), the key rules are saved by their own editors, and the
// main window applies what was saved through onSaved. While this computer is
// being controlled (`controlled`, set by the main window) the protected rows
// are read-only and their fields keep their stored values.
//
// The frame (header, tabs, rows, load, collect, save, toasts) lives in
// SettingsPage.cpp and SettingsSave.cpp; each group of rows in a file of its
// own: the session and display tabs (SettingsSession.cpp), the key rules
// (SettingsKeys.cpp), the proxy (SettingsProxy.cpp), the access rows
// (SettingsAccess.cpp), the system tab (SettingsSystem.cpp), the about tab
// (SettingsAbout.cpp) and its diagnostics (SettingsDiagnostics.cpp), the
// app lock (SettingsAppLock.cpp).
//
// UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/kit/Box.h"
#include "app/kit/Page.h"
#include "app/pages/UpdateStatus.h"
#include "app/shell/ShellPickers.h"
#include "core/base/ProcessInfo.h"
#include "core/store/Settings.h"

namespace ui {
class CheckBox;
class ComboBox;
class Dialog;
class Switch;
class Tabs;
}  // namespace ui

namespace kelvaron {

// installed_version_info read as SettingsPage::installOffer answers.
int install_offer();

class ActionButton;
class DialogWindow;
class LockStrip;
class SecretField;
class SettingRow;
class TextField;
class TextView;

constexpr int kSettingsTabCount = 6;
constexpr int kSettingsTabSystem = 0;
constexpr int kSettingsTabSecurity = 1;
constexpr int kSettingsTabSession = 2;
constexpr int kSettingsTabDisplay = 3;
constexpr int kSettingsTabNetwork = 4;
constexpr int kSettingsTabAbout = 5;
constexpr double kSettingsToastRepeatMs = 3200;
constexpr float kSettingsComboWidth = 168;

// "Windows 11（10.0.22000，64 位）": the name by major version and build.
std::wstring windowsVersionText(uint32_t major, uint32_t minor, uint32_t build);
// The same for this system (RtlGetVersion), or "Windows（版本未知）".
std::wstring windowsVersionText();

// The short form of a device fingerprint, or "（不可用）" without one.
std::wstring aboutFingerprintText(const std::string& fingerprint);

// Selects the item without raising the combo box's change handler.
void selectCombo(ui::ComboBox* combo, int item);

// One tab's scrolling column; tells the page after each frame of its scroll.
class SettingsScroll : public Page {
 public:
  void OnAnimationFrame() override;

  std::function<void()> onScrolled;
};

class SettingsPage : public Box {
 public:
  SettingsPage();
  ~SettingsPage() override;

  void Layout(const ui::LayoutContext& context) override;
  void PaintOver(ui::Painter& painter) override;

  // Set by the main window; an empty one is skipped.
  std::function<void(const Settings&)> onSaved;
  std::function<void(int)> onAppearanceChanged;
  std::function<void()> onCloseActionChanged;
  std::function<void()> onUnlockRequested;
  std::function<void()> onCheckUpdate;
  std::function<void()> onInstallUpdate;
  std::function<void()> onInstallApp;
  std::function<void()> onAppLockChanged;
  std::function<void(std::function<void()>)> verifyWindowsAccount;
  std::function<std::wstring()> deviceCodeText;
  std::function<std::wstring()> serverText;
  // Whether this process runs elevated, and the shell's folder picker.
  std::function<bool()> isElevated = is_elevated;
  FileDialogFactory folderDialog = create_file_open_dialog;
  // What the about card offers to install: 0 not installed, 2 another, not
  // newer copy is installed, anything else nothing (this is the installed
  // copy, or a newer one is).
  std::function<int()> installOffer = install_offer;

  // The frame.
  void refresh();
  void load();
  // The controls over a copy of the stored record.
  void collect(Settings* out, const Settings& stored);
  void save();
  // A toast; a success or information text equal to the last one within
  // kSettingsToastRepeatMs is dropped.
  void notify(int tone, const std::wstring& text);
  // Tab, page stack and scroll offset (0 at once) for the tab.
  void selectTab(int index);
  void onScroll();
  // A titled card appended to currentColumn; the paragraph of the
  // description, or null without one.
  TextView* beginSection(const std::wstring& title, const std::wstring& description);
  SettingRow* addRow(const std::wstring& label, const std::wstring& hint, bool lockedWhileControlled, int applyNote);
  void syncAccessNote();
  // The password fields from the record: concealed while controlled.
  void loadPasswords(const Settings& stored);
  // Closes the open key editor and the page's open prompt without running
  // their answers.
  void closeDialog();
  void closePageDialog();

  // The "会话" and "显示" tabs.
  void buildVideo(Box* column);
  void buildDisplay(Box* column);
  void syncQualityRow();
  void loadMicrophones(const std::string& wanted);
  std::string selectedMicrophone() const;

  // The key rules rows and their editors.
  void buildKeyRules();
  void syncKeyRules();
  void editHotkey(int action);
  void resetHotkey(int action);
  void editKeyLine(int kind);  // 0 kept on this computer, 1 key mapping
  bool saveKeyRules(const std::string& hotkeys, const std::string& reserved, const std::string& mapping);
  // Parses the three texts and saves what they make: the first error, "未保存"
  // when the write failed, or empty once saved.
  std::wstring checkKeyRules(const std::string& hotkeys, const std::string& reserved, const std::string& mapping);
  // The one modeless editor: a line of text whose OK runs `check` on the
  // trimmed input (an error keeps it open with that text).
  void openKeyEditor(const std::wstring& title, const std::wstring& message, const std::wstring& placeholder,
                     const std::string& text, std::function<std::wstring(const std::string&)> check);

  // The "安全" tab.
  void buildAccess(Box* column);
  void loadAccess(const Settings& stored);
  void collectAccess(Settings* out, const Settings& stored);
  // A fixed password the save must not take: a character outside 32..126,
  // or a new one that password_strength refuses.
  bool fixedPasswordRejected(const Settings& collected, const Settings& stored) const;
  // The feedback line under the fixed password; afterSave appends "，未保存"
  // to a refusal and marks the field.
  void syncPasswordRules(bool afterSave);
  // The verification mode and the temporary-code combos by the password state.
  void syncAccessRows();

  // The "网络" tab.
  void buildProxy();
  void loadProxy(const Settings& stored);
  void collectProxy(Settings* out);
  bool checkProxyPort(const Settings& collected);
  void syncProxyRow();

  // The "系统" tab: interface, start-up and power, this computer while
  // controlled (with the picture it sends), recording.
  void buildSystem(Box* column);
  void buildHostVideo();
  void buildRecording();
  void loadSystem(const Settings& stored);
  void collectSystem(Settings* out);
  // The folder view: the folder, or the default one with "（默认）".
  void showRecordFolder();
  void pickRecordFolder();
  // The permission prompt of the virtual display; stores it when allowed.
  void askVirtualDisplay();

  // The app-lock group of "系统": every change goes to lock.json at once.
  void buildAppLock();
  // The controls from lock.json (the defaults in service mode).
  void syncAppLock();
  void saveAppLockOptions();
  // The prompts: a new lock password (changing: the lock is on already), and
  // the current one before `continuation` runs.
  void askNewLockPassword(bool changing);
  void askCurrentLockPassword(const std::wstring& title, const std::wstring& okText,
                              std::function<void()> continuation, bool danger);
  // One attempt against lock.json, counted there; `error`, when given, gets
  // the text of a refusal.
  bool checkCurrentLockPassword(const std::wstring& password, std::wstring* error);
  bool setLockPassword(const std::wstring& password);
  void turnOffAppLock();
  // "lock-set:", "lock-off:" and "lock-opt:<name>=<value>"; whether the text
  // was one of them (test builds only: they carry the lock password).
  bool lockCommand(const std::wstring& text);

  // The "关于" tab with the update state and the diagnostics card.
  void buildAbout(Box* column);
  void syncInstallButton();
  void addInfoLine(Box* card, const std::wstring& label, const std::wstring& value);
  ActionButton* linkButton(Box* line, const std::wstring& label, const std::wstring& link);
  // The shell's "open" of a folder or link; refused in service mode.
  void openExternal(const std::wstring& target);
  void setUpdateState(const UpdateStatus& status);
  static std::wstring updateStatusText(const UpdateStatus& status);
  void buildDiagnostics(Box* column);
  std::wstring diagnosticsText() const;
  void copyDiagnostics();
  // The current log file selected in its folder, else the newest one, else
  // the logs folder.
  void openLogs();

  bool loading = false;
  bool loadFailed = false;
  bool autostartOn = false;
  bool controlled = false;
  bool passwordsHidden = false;
  bool hasFixedPassword = false;
  bool tempCodesInUse = true;

  Box* header = nullptr;
  ui::Tabs* tabs = nullptr;
  LockStrip* lockStrip = nullptr;
  PageStack* stack = nullptr;
  std::vector<SettingsScroll*> scrolls;
  Box* currentColumn = nullptr;  // the tab content the section builders fill
  Box* currentCard = nullptr;
  std::vector<SettingRow*> rows;
  std::wstring lastToastText;
  double lastToastTime = 0;
  int currentTab = 0;
  bool headerDivider = false;

  // "会话"
  SettingRow* qualityRow = nullptr;
  ui::ComboBox* qualityCombo = nullptr;
  Box* bandwidthGroup = nullptr;
  TextField* bandwidthField = nullptr;
  ui::ComboBox* fpsCombo = nullptr;
  ui::ComboBox* rateCapCombo = nullptr;
  ui::Switch* fixedFpsSwitch = nullptr;
  // "显示"
  ui::Switch* vsyncSwitch = nullptr;
  ui::Switch* hwDecodeSwitch = nullptr;
  ui::ComboBox* rendererCombo = nullptr;
  SettingRow* openModeRow = nullptr;
  ui::ComboBox* openModeCombo = nullptr;
  ui::ComboBox* tabLabelCombo = nullptr;
  SettingRow* confineRow = nullptr;
  ui::Switch* confineSwitch = nullptr;
  ui::Switch* lagGuardSwitch = nullptr;
  ui::Switch* audioSwitch = nullptr;
  ui::ComboBox* micCombo = nullptr;
  std::vector<std::string> micIds;
  ui::ComboBox* clipboardCombo = nullptr;
  ui::Switch* clipRichSwitch = nullptr;
  // Key rules, by action 1..8 (index 0 unused).
  std::vector<TextView*> hotkeyViews;
  std::vector<ActionButton*> resetButtons;
  TextView* reservedView = nullptr;
  TextView* mappingView = nullptr;
  DialogWindow* editor = nullptr;
  // "网络"
  SettingRow* proxyRow = nullptr;
  ui::ComboBox* proxyTypeCombo = nullptr;
  TextField* proxyHostField = nullptr;
  TextField* proxyPortField = nullptr;
  TextField* proxyUserField = nullptr;
  SecretField* proxyPassField = nullptr;
  TextView* proxyNote = nullptr;
  // "系统"
  ui::ComboBox* appearanceCombo = nullptr;
  ui::ComboBox* closeActionCombo = nullptr;
  ui::Switch* autostartSwitch = nullptr;
  ui::Switch* keepAwakeSwitch = nullptr;
  ui::Switch* screenOnSwitch = nullptr;
  ui::Switch* hideWallpaperSwitch = nullptr;
  ui::ComboBox* hostFpsCombo = nullptr;
  ui::Switch* hwEncodeSwitch = nullptr;
  ui::Switch* virtualDisplaySwitch = nullptr;
  ui::ComboBox* colorCombo = nullptr;
  ActionButton* recordResetButton = nullptr;
  TextView* recordFolderView = nullptr;
  ui::Switch* autoRecordSwitch = nullptr;
  std::string recordFolder;  // record_dir as UTF-8; empty: the default folder
  ui::Dialog* pageDialog = nullptr;  // the one open in-window prompt of the page
  ui::Switch* appLockSwitch = nullptr;
  ActionButton* changeLockButton = nullptr;
  ui::Switch* lockOnStartSwitch = nullptr;
  ui::Switch* lockOnHideSwitch = nullptr;
  ui::ComboBox* lockIdleCombo = nullptr;
  ui::Switch* lockShowCodeSwitch = nullptr;
  ui::Switch* lockOsUnlockSwitch = nullptr;
  std::vector<SettingRow*> appLockOptionRows;
  // "关于"
  TextView* versionLine = nullptr;
  std::vector<TextView*> infoValues;
  std::vector<ActionButton*> aboutButtons;  // the data folder, then the three links
  ActionButton* updateButton = nullptr;
  ActionButton* installButton = nullptr;  // calls onInstallApp; shown while installOffer offers it
  TextView* updateStatusView = nullptr;
  TextView* notesHeading = nullptr;
  TextView* notesView = nullptr;
  UpdateStatus updateStatus;
  TextView* diagnosticsWarning = nullptr;
  // "安全"
  SettingRow* fixedPasswordRow = nullptr;
  SecretField* fixedPasswordField = nullptr;
  TextView* passwordFeedback = nullptr;
  ui::ComboBox* authModeCombo = nullptr;
  SettingRow* tempCodeRow = nullptr;
  ui::ComboBox* codeLengthCombo = nullptr;
  ui::ComboBox* codeLettersCombo = nullptr;
  ui::ComboBox* codeRotateCombo = nullptr;
  ui::ComboBox* nocodeCombo = nullptr;
  ui::Switch* confirmAllSwitch = nullptr;
  ui::Switch* notifySoundSwitch = nullptr;
  std::vector<ui::CheckBox*> permissionBoxes;
  ui::Switch* lockAfterSwitch = nullptr;
  ui::Switch* lockPrivacyBreakSwitch = nullptr;
};

}  // namespace kelvaron

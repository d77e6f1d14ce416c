// The app-lock group of the settings tab "系统": turning the lock on and off
// and changing its password through in-window prompts, its options, and the
// text commands that do the same. Nothing here goes through the settings
// record: every change is written to lock.json at once and the main window
// is told (onAppLockChanged) to read it again.
#include <memory>

#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/Prompts.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/LockTexts.h"
#include "app/pages/SettingRow.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/SettingsValues.h"
#include "app/shell/AppClock.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/store/AppLock.h"
#include "ui/controls/ComboBox.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/TextStyles.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// Runs the app-lock group, with the stored lock record as the single source of truth. Operations
// read the record afresh, change it, write it back and then call onAppLockChanged; syncAppLock
// brings the controls back in line with it, also after a refusal or a failed save. Turning the
// lock off or changing its password first passes through askCurrentLockPassword, which runs a
// continuation once the user is verified. Text commands end in the same methods as the clicks. The
// loading flag keeps control handlers quiet while code sets the controls.
constexpr size_t kMinLockPasswordChars = 4;
constexpr size_t kMaxLockPasswordChars = 64;
constexpr float kOptionIndent = 20;
constexpr float kLockButtonHeight = 30;
constexpr wchar_t kLockSaveFailed[] = L"程序锁设置保存失败，请检查磁盘空间和权限";

// Only an exact entry of kIdleValues passes; callers replace anything else with 5 minutes.
bool acceptedIdle(int minutes) {
  for (int value : kIdleValues) {
    if (value == minutes) return true;
  }
  return false;
}

// The record the section shows: the defaults in service mode, else the file.
AppLock readLock() { return is_system_agent.load() ? AppLock{} : load_app_lock(app_lock_path()); }

// Whole seconds, rounded down: 1999 ms gives 1.
int64_t nowSeconds() { return app_wall_ms() / 1000; }

TextField* addPasswordField(Box* box, const std::wstring& placeholder) {
  TextField* field = box->Add(std::make_unique<TextField>(placeholder, L""));
  field->MakePassword();
  field->setHeight(36);
  field->textBox->maxLength = kMaxLockPasswordChars;
  ui::TextBox* text = field->textBox;
  // The first edit after markInvalid removes the error mark. The handler belongs to the very box
  // it captures, so the raw pointer holds whenever it runs.
  text->onChange = [text](const std::wstring&) {
    if (!text->error) return;
    text->error = false;
    text->Invalidate();
  };
  return field;
}

void markInvalid(ui::TextBox* box) {
  box->error = true;
  box->Invalidate();
}

void showError(TextView* line, const std::wstring& text) {
  // The line may have been a neutral note until now, as in askNewLockPassword, so the ink is set
  // each time along with the text.
  line->ink = Ink::Danger;
  line->setText(text);
  line->Invalidate();
  if (!line->visible) line->SetVisible(true);
}

}  // namespace

// Creates the main switch and the option rows, attaches the handlers and finally calls
// syncAppLock, which fills in the stored values and hides the options while the lock is off.
void SettingsPage::buildAppLock() {
  SettingRow* row = addRow(L"启用程序锁", L"使用主界面前需输入锁定密码，锁定期间仍可被远程连接", true, kApplyNoTag);
  row->setInfo(L"开启后可点击顶栏的锁图标随时锁定");
  changeLockButton = makeActionButton(row->slot(), L"修改密码…", ActionButton::Outline);
  changeLockButton->height = kLockButtonHeight;
  appLockSwitch = row->addSwitch();

  const auto option = [this](const wchar_t* label, const wchar_t* hint) {
    SettingRow* made = addRow(label, hint, true, kApplyNoTag);
    made->padding = {kOptionIndent, 12, 0, 12};
    made->indent = kOptionIndent;
    // syncAppLock shows and hides the rows through this list; a row made without this helper would
    // stay visible while the lock is off.
    appLockOptionRows.push_back(made);
    return made;
  };
  lockOnStartSwitch = option(L"启动时锁定", L"每次启动时锁定。关闭后仅在上次退出时已锁定才锁定")->addSwitch();
  lockOnHideSwitch = option(L"最小化时锁定", L"窗口最小化或最小化到托盘时立即锁定")->addSwitch();
  // Items are translated to minutes by position in kIdleValues, so these texts and that table have
  // to keep the same order.
  lockIdleCombo = option(L"闲置后自动锁定", L"超过此时长未使用澄隼即锁定，会话窗口中的操作不计为闲置")
                      ->addCombo({L"1 分钟", L"5 分钟", L"15 分钟", L"30 分钟", L"1 小时", L"不自动锁"});
  lockShowCodeSwitch = option(L"锁定界面显示设备代码", L"锁定时仍显示本机设备代码")->addSwitch();
  row = option(L"允许用 Windows 验证解锁", L"可使用 Windows Hello 或账户密码解锁");
  row->setInfo(L"忘记锁定密码时可用此方式解锁。关闭后仅接受锁定密码");
  lockOsUnlockSwitch = row->addSwitch();

  for (ui::Switch* control : {lockOnStartSwitch, lockOnHideSwitch, lockShowCodeSwitch, lockOsUnlockSwitch}) {
    control->onChanged = [this](bool) { saveAppLockOptions(); };
  }
  lockIdleCombo->onChanged = [this](int) { saveAppLockOptions(); };
  appLockSwitch->onChanged = [this](bool on) {
    if (loading) return;
    // The click has already flipped the switch, but nothing is stored yet. Syncing puts it back to
    // the recorded state, so a cancelled dialog needs no undo and the switch moves only after a
    // successful save.
    syncAppLock();
    if (refuseInServiceMode(this)) return;
    if (on) {
      askNewLockPassword(false);
    } else {
      askCurrentLockPassword(L"关闭程序锁", L"关闭", [this] { turnOffAppLock(); }, true);
    }
  };
  changeLockButton->onClick = [this] {
    if (refuseInServiceMode(this)) return;
    // Two dialogs in a row: the continuation opens the second one after the first has closed and
    // cleared pageDialog.
    askCurrentLockPassword(L"修改锁定密码", L"下一步", [this] { askNewLockPassword(true); }, false);
  };
  syncAppLock();
}

void SettingsPage::syncAppLock() {
  if (!appLockSwitch) return;
  const AppLock lock = readLock();
  const bool on = lockIsOn(lock);
  // The old flag is restored at the end rather than set to false, because the caller may itself be
  // in the middle of loading.
  const bool wasLoading = loading;
  loading = true;
  appLockSwitch->SetOn(on, false);
  if (changeLockButton->visible != on) changeLockButton->SetVisible(on);
  for (SettingRow* row : appLockOptionRows) {
    if (row->visible != on) row->SetVisible(on);
  }
  lockOnStartSwitch->SetOn(lock.on_start, false);
  lockOnHideSwitch->SetOn(lock.on_hide, false);
  lockShowCodeSwitch->SetOn(lock.show_code, false);
  lockOsUnlockSwitch->SetOn(lock.os_unlock, false);
  selectCombo(lockIdleCombo, itemOfValue(kIdleValues, lock.idle_minutes, 0));
  loading = wasLoading;
}

void SettingsPage::saveAppLockOptions() {
  if (loading) return;
  // Starts from the stored record and overlays the five options, so the verifier and the attempt
  // counters are kept.
  AppLock lock = readLock();
  // The controls already show the user's change here, so a refusal has to sync them back to the
  // record.
  if (controlled || is_system_agent.load() || !lockIsOn(lock)) {
    syncAppLock();
    return;
  }
  lock.on_start = lockOnStartSwitch->on;
  lock.on_hide = lockOnHideSwitch->on;
  lock.show_code = lockShowCodeSwitch->on;
  lock.os_unlock = lockOsUnlockSwitch->on;
  const int idle = valueOfItem(kIdleValues, lockIdleCombo->selected, 5);
  // An unlisted number of minutes is not written; 5 takes its place.
  lock.idle_minutes = acceptedIdle(idle) ? idle : 5;
  if (!save_app_lock_file(lock)) {
    notify(theme::Danger, kLockSaveFailed);
    // The save failed, so the controls go back to what the record still says.
    syncAppLock();
    return;
  }
  notify(theme::Success, L"已保存");
  if (onAppLockChanged) onAppLockChanged();
}

// Asks twice for the new password and passes it to setLockPassword once the dialog has closed with
// acceptance. The caller is responsible for verifying the current password first; this method does
// not ask for it.
void SettingsPage::askNewLockPassword(bool changing) {
  ui::Host* h = FindHost();
  if (controlled || !h) return;
  // pageDialog tracks one dialog at a time, so an earlier one is closed before its pointer is
  // replaced.
  closePageDialog();
  auto content = std::make_unique<Box>(Vertical, 10, Stretch);
  TextField* first = addPasswordField(content.get(), L"锁定密码（至少 4 位）");
  TextField* second = addPasswordField(content.get(), L"确认密码");
  TextView* note = content->Add(std::make_unique<TextView>(L"与连接密码不同，仅保存在本机",
                                                           static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  note->wrap = true;
  ui::DialogOptions o;
  o.title = changing ? L"设置新的锁定密码" : L"设置锁定密码";
  o.message = L"用于解锁主界面";
  o.okText = changing ? L"保存" : L"开启";
  o.cancelText = L"取消";
  o.content = std::move(content);
  // Read while the fields surely exist: the layer may let go of its content
  // before the close callback runs.
  auto password = std::make_shared<std::wstring>();
  // Returning false keeps the dialog open for another try. Length is tested before equality: "abc"
  // fails as too short whatever the second field holds, while "abcd" goes on to the comparison.
  o.onOk = [first, second, note, password] {
    const std::wstring& text = first->textBox->text;
    if (text.size() < kMinLockPasswordChars || text.size() > kMaxLockPasswordChars) {
      markInvalid(first->textBox);
      showError(note, text.size() < kMinLockPasswordChars ? L"锁定密码至少 4 位" : L"锁定密码最长 64 位");
      return false;
    }
    if (second->textBox->text != text) {
      markInvalid(second->textBox);
      showError(note, L"两次输入不一致");
      return false;
    }
    *password = text;
    return true;
  };
  o.onClose = [this, password](bool accepted) {
    // Cleared before setLockPassword runs, so the page no longer points to a dialog that is
    // closing.
    pageDialog = nullptr;
    if (accepted) setLockPassword(*password);
  };
  pageDialog = h->ShowDialog(std::move(o));
  // The content was moved into the dialog, but the widgets themselves stayed where they were, so
  // the raw field pointers still hold.
  h->SetFocus(first->textBox, ui::FocusByKeyboard);
}

// Two ways lead to the continuation: the right lock password, or Windows verification where the
// record allows it. Cancelling runs neither.
void SettingsPage::askCurrentLockPassword(const std::wstring& title, const std::wstring& okText,
                                          std::function<void()> continuation, bool danger) {
  ui::Host* h = FindHost();
  if (controlled || !h) return;
  closePageDialog();
  auto content = std::make_unique<Box>(Vertical, 8, Stretch);
  TextField* field = addPasswordField(content.get(), L"当前锁定密码");
  TextView* error =
      content->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Danger));
  error->wrap = true;
  error->visible = false;
  if (readLock().os_unlock && verifyWindowsAccount) {
    ActionButton* windows = makeActionButton(content.get(), L"Windows 验证", ActionButton::Ghost);
    // Copies the continuation; the close handler further down moves the original away, so this
    // closure has to be made first.
    windows->onClick = [this, continuation] {
      ui::Dialog* open = pageDialog;
      // Given up before verification starts, because the continuation may open a dialog of its own
      // and store it in pageDialog.
      pageDialog = nullptr;
      if (verifyWindowsAccount) verifyWindowsAccount(continuation);
      if (open) {
        // Without this the old dialog's close handler would set pageDialog to null and lose a
        // dialog the continuation had just opened. Closing also comes last because this button is
        // part of that dialog's content.
        open->options.onClose = nullptr;
        open->Close(false);
      }
    };
  }
  ui::DialogOptions o;
  o.title = title;
  o.message = L"请输入当前锁定密码";
  o.okText = okText;
  o.cancelText = L"取消";
  o.danger = danger;
  o.content = std::move(content);
  // The password is checked while the dialog is still open, so a wrong one shows its reason in
  // place. The field is emptied before it is marked, so that a change callback from the clearing
  // can't remove the mark.
  o.onOk = [this, field, error] {
    std::wstring failure;
    if (checkCurrentLockPassword(field->textBox->text, &failure)) return true;
    showError(error, failure);
    field->textBox->SetText(L"");
    markInvalid(field->textBox);
    return false;
  };
  o.onClose = [this, continuation = std::move(continuation)](bool accepted) {
    pageDialog = nullptr;
    if (accepted && continuation) continuation();
  };
  pageDialog = h->ShowDialog(std::move(o));
  h->SetFocus(field->textBox, ui::FocusByKeyboard);
}

// Checks through try_unlock, so attempts made in settings count toward the same back-off as the
// record's other attempts. Returns true only for kUnlockOk.
bool SettingsPage::checkCurrentLockPassword(const std::wstring& password, std::wstring* error) {
  AppLock lock = readLock();
  // Taken once, so that the check and the failure text are worked out from the same moment.
  const int64_t now = nowSeconds();
  const int result = lock.try_unlock(password, now);
  // The attempt counters changed, except while the back-off runs; the main
  // window reloads them, or its next save would write its old count back.
  if (result != kUnlockWaiting) {
    save_app_lock_file(lock);
    if (onAppLockChanged) onAppLockChanged();
  }
  if (result == kUnlockOk) return true;
  LOG_WARN("app lock: current password not accepted in settings (%s, %d in a row)",
           result == kUnlockWaiting ? "waiting" : "wrong", lock.fails);
  // The text command passes null here, as it has no place to show the reason.
  if (error) *error = lockFailText(lock, result, now);
  return false;
}

// Shared by the dialog and the lock-set command. The length is checked again because the command
// does not pass through the dialog. True means the new verifier has been saved.
bool SettingsPage::setLockPassword(const std::wstring& password) {
  // Remote control may have begun while the dialog was open, so the earlier check is not enough.
  if (controlled) {
    syncAppLock();
    return false;
  }
  if (password.size() < kMinLockPasswordChars || password.size() > kMaxLockPasswordChars) return false;
  const std::string verifier = make_lock_verifier(password);
  AppLock lock = readLock();
  const bool wasOn = lockIsOn(lock);
  lock.enabled = true;
  lock.verifier = verifier;
  // Failed attempts and the waiting time belong to the old password and must not delay the first
  // use of the new one.
  lock.fails = 0;
  lock.retry_at = 0;
  // An empty verifier means it could not be made. The test comes first, so nothing is written then
  // and the stored record stays as it was.
  if (!verifier.empty() && save_app_lock_file(lock)) {
    LOG_INFO("app lock: %s", wasOn ? "password changed" : "turned on");
    syncAppLock();
    notify(theme::Success, wasOn ? L"锁定密码已修改" : L"程序锁已开启");
    if (onAppLockChanged) onAppLockChanged();
    return true;
  }
  notify(theme::Danger, verifier.empty() ? L"锁定密码设置失败" : L"锁定密码保存失败，请检查磁盘空间和权限");
  syncAppLock();
  return false;
}

// Does not ask for a password itself; callers must have verified the user. The options, such as
// on_start and idle_minutes, stay in the record for the next time the lock is turned on.
void SettingsPage::turnOffAppLock() {
  if (controlled) {
    syncAppLock();
    return;
  }
  AppLock lock = readLock();
  lock.enabled = false;
  lock.verifier.clear();
  lock.fails = 0;
  lock.retry_at = 0;
  // Turned off on purpose (after the password or Windows verification):
  // this record replaces one that stood in for an unusable file.
  lock.stand_in = false;
  if (!save_app_lock_file(lock)) {
    notify(theme::Danger, kLockSaveFailed);
    syncAppLock();
    return;
  }
  LOG_INFO("app lock: turned off");
  syncAppLock();
  notify(theme::Info, L"程序锁已关闭");
  if (onAppLockChanged) onAppLockChanged();
}

// True means the text was recognised as a lock command, even if it was then refused; false leaves
// it to the caller. Without KELVARON_TEST_BUILD the answer is false for any text.
bool SettingsPage::lockCommand(const std::wstring& text) {
#if defined(KELVARON_TEST_BUILD)
  // These carry the lock password or change the lock: a release build takes
  // none of them from a command line or the single-instance pipe.
  const auto rest = [&text](const wchar_t* prefix, std::wstring* out) {
    // "lock-set:abcd" yields "abcd". The bare prefix yields an empty value, which setLockPassword
    // turns down for its length.
    const std::wstring p(prefix);
    if (text.compare(0, p.size(), p) != 0) return false;
    *out = text.substr(p.size());
    return true;
  };
  std::wstring value;
  if (rest(L"lock-set:", &value)) {
    if (controlled) {
      LOG_WARN("app lock: lock-set refused, settings are read-only while being controlled");
    } else if (lockIsOn(readLock())) {
      LOG_WARN("app lock: lock-set refused, the lock is already on");
    } else if (!setLockPassword(value)) {
      LOG_WARN("app lock: lock-set refused, the password is not acceptable");
    }
    return true;
  }
  if (rest(L"lock-off:", &value)) {
    if (controlled) {
      LOG_WARN("app lock: lock-off refused, settings are read-only while being controlled");
    } else if (!lockIsOn(readLock())) {
      LOG_WARN("app lock: lock-off refused, the lock is not on");
    } else if (checkCurrentLockPassword(value, nullptr)) {
      turnOffAppLock();
    }
    return true;
  }
  if (!rest(L"lock-opt:", &value)) return false;
  const size_t eq = value.find(L'=');
  if (eq == std::wstring::npos) return false;
  const std::wstring name = value.substr(0, eq);
  int64_t number = 0;
  // Reading stops at the first non-digit or once the number reaches 1000000, so it is at most
  // 9999999 and fits the int casts below. "idle=15" gives 15, and a value without digits gives 0.
  for (size_t i = eq + 1; i < value.size() && value[i] >= L'0' && value[i] <= L'9' && number < 1000000; ++i) {
    number = number * 10 + (value[i] - L'0');
  }
  ui::Switch* target = name == L"start"     ? lockOnStartSwitch
                       : name == L"hide"    ? lockOnHideSwitch
                       : name == L"code"    ? lockShowCodeSwitch
                       : name == L"windows" ? lockOsUnlockSwitch
                                            : nullptr;
  // Unknown option names are reported as not recognised before the controlled and lock-off
  // refusals are considered.
  if (!target && name != L"idle") return false;
  if (controlled) {
    LOG_WARN("app lock: lock-opt refused, settings are read-only while being controlled");
  } else if (!lockIsOn(readLock())) {
    LOG_WARN("app lock: lock-opt refused, the lock is not on");
  } else {
    if (target) {
      target->SetOn(number != 0, false);
    } else {
      // "idle=7" is not in the list and becomes 5 minutes.
      const int minutes = acceptedIdle(static_cast<int>(number)) ? static_cast<int>(number) : 5;
      selectCombo(lockIdleCombo, itemOfValue(kIdleValues, minutes, 1));
    }
    // The control was set first because this method reads its values from the controls; the
    // command is thus saved and announced just like a click.
    saveAppLockOptions();
  }
  return true;
#else
  (void)text;
  return false;
#endif
}

}  // namespace kelvaron

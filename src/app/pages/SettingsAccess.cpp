// The settings tab "安全": who may connect to this computer (the fixed
// password, the verification mode, the temporary code's form and rotation,
// requests without a password, confirmation) and what a connected controller
// may do (the default permissions, locking after a session). Every row is
// read-only while this computer is being controlled.
#include <iterator>
#include <memory>

#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/SettingRow.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/SettingsValues.h"
#include "app/kit/Dialog.h"
#include "core/base/Text.h"
#include "ui/controls/ComboBox.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/TextStyles.h"
#include "ui/edit/TextBox.h"

namespace kelvaron {
namespace {

// Builds the access tab and carries its values between the Settings record and the controls.
// loadAccess and collectAccess are mirror images and rely on the order of combo items and
// permission boxes set up in buildAccess, so these have to change together. A change of a combo,
// switch or check box calls save() at once, while the password field waits for Enter or loss of
// focus. syncPasswordRules and fixedPasswordRejected judge the same password text, one for the
// display and one for the decision to store it.
constexpr wchar_t kTempCodeHint[] = L"修改后立即更换";
constexpr wchar_t kTempCodeOffHint[] = L"验证方式为「仅固定密码」，临时密码已停用";
constexpr float kPasswordFieldWidth = 320;
constexpr float kPasswordFieldHeight = 36;
constexpr float kPermissionCellWidth = 200;

struct Permission {
  int bit;
  const wchar_t* label;
};
// The bits go into Settings::perms as they are, so giving an entry another bit changes what stored
// records mean. The order of entries decides only the layout, as long as the boxes are made in the
// same order.
constexpr Permission kPermissions[] = {{0x01, L"键盘鼠标"}, {0x02, L"文件传输"}, {0x04, L"剪贴板"},
                                       {0x08, L"隐私屏"},   {0x10, L"声音和通话"}, {0x20, L"端口转发"},
                                       {0x40, L"远程终端"}};

}  // namespace

void SettingsPage::buildAccess(Box* column) {
  // Set before the first section, since beginSection and addRow are not told which column to use.
  currentColumn = column;
  beginSection(L"密码", L"");
  fixedPasswordRow = addRow(L"固定密码", L"长期有效。留空则只使用临时密码", true, kApplyNoTag);
  fixedPasswordRow->setInfo(L"仅限英文字母、数字和常见符号");
  Box* passwordLine = makeBox(fixedPasswordRow->area(), Horizontal, 12, Center);
  fixedPasswordField = passwordLine->Add(std::make_unique<SecretField>(L"设置 8 位以上的固定密码"));
  fixedPasswordField->maxWidth = kPasswordFieldWidth;
  fixedPasswordField->flex = 1;
  fixedPasswordField->setHeight(kPasswordFieldHeight);
  fixedPasswordField->textBox->maxLength = kMaxFixedPasswordChars;
  // Typing only refreshes the feedback line. Saving here would judge and store half-typed
  // passwords; the submit and blur handlers below do it instead.
  fixedPasswordField->textBox->onChange = [this](const std::wstring&) { syncPasswordRules(false); };
  fixedPasswordField->textBox->onSubmit = [this](const std::wstring&) { save(); };
  fixedPasswordField->textBox->onBlur = [this] { save(); };
  Box* rules = makeBox(passwordLine, Vertical, 2, Stretch);
  rules->flex = 1;
  TextView* rulesLine = rules->Add(std::make_unique<TextView>(L"至少 8 位且含字母和数字，或至少 12 位；最长 32 位",
                                                              static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  rulesLine->wrap = true;
  passwordFeedback =
      rules->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Warning));
  passwordFeedback->wrap = true;
  passwordFeedback->visible = false;

  SettingRow* row = addRow(L"验证方式", L"连接时可用的密码。设置固定密码后可选", true, kApplyNoTag);
  // The item index is the stored auth_mode, 0 to 2, so reordering these texts would change the
  // meaning of saved settings. The rotation combo below works the same way with 0 to 5.
  authModeCombo = row->addCombo({L"临时或固定密码", L"仅临时密码", L"仅固定密码"});
  tempCodeRow = addRow(L"临时密码", kTempCodeHint, true, kApplyNoTag);
  tempCodeRow->setInfo(L"「字母和数字」仅含小写字母，不含易混淆的 0、o、1、l");
  // The items stand in the order of the lengths array in collectAccess: 6, 8, 10.
  codeLengthCombo = tempCodeRow->addCombo({L"6 位", L"8 位", L"10 位"}, 96);
  codeLettersCombo = tempCodeRow->addCombo({L"字母和数字", L"仅数字"}, 128);
  row = addRow(L"自动更换", L"临时密码的更换周期", true, kApplyNoTag);
  row->setInfo(L"按会话更换时，30 秒内断线重连不受影响");
  codeRotateCombo = row->addCombo({L"每次会话后", L"每次启动", L"每小时", L"每 12 小时", L"每天", L"仅手动"});

  beginSection(L"连接权限", L"");
  row = addRow(L"无密码连接请求", L"对方未输入密码时的处理方式", true, kApplyNoTag);
  nocodeCombo = row->addCombo({L"弹窗确认", L"直接拒绝"});
  row = addRow(L"每次连接都需确认", L"密码正确也需本机确认", true, kApplyNoTag);
  row->setInfo(L"无人值守时请勿开启。断线后立即重连不再确认");
  confirmAllSwitch = row->addSwitch();
  row = addRow(L"连接请求提示音", L"需要确认时播放提示音，跟随系统声音设置", true, kApplyNoTag);
  notifySoundSwitch = row->addSwitch();

  beginSection(L"会话权限", L"");
  row = addRow(L"默认权限", L"连接确认时可临时调整，被控时可随时收回", true, kApplyNoTag);
  Box* grid = makeBox(row->area(), Vertical, 10, Stretch);
  Box* line = nullptr;
  for (size_t i = 0; i < std::size(kPermissions); ++i) {
    // Two cells to a line: the seven permissions give four lines, the last with a single cell.
    // Index 0 is even, so line is set before its first use.
    if (i % 2 == 0) line = makeBox(grid, Horizontal, 0, Center);
    Box* cell = makeBox(line, Vertical, 0, Start);
    ui::CheckBox* box = cell->Add(std::make_unique<ui::CheckBox>(kPermissions[i].label, true));
    // An empty spacer gives cells a common width, which keeps the second column aligned under
    // labels of different lengths.
    addSpacer(cell, kPermissionCellWidth, 0);
    box->onChanged = [this](bool) { save(); };
    // The position in this vector is the index into kPermissions; loadAccess and collectAccess
    // pair the two that way.
    permissionBoxes.push_back(box);
  }
  row = addRow(L"会话结束后锁定本机", L"对方断开后锁定 Windows；断线时等待重连失败后再锁定", true, kApplyNoTag);
  lockAfterSwitch = row->addSwitch();
  row = addRow(L"解除隐私屏后锁定本机", L"本机按 Ctrl+Alt+Shift+U 解除隐私屏后锁定 Windows", true, kApplyNoTag);
  lockPrivacyBreakSwitch = row->addSwitch();

  for (ui::ComboBox* combo : {authModeCombo, codeLengthCombo, codeLettersCombo, codeRotateCombo, nocodeCombo}) {
    combo->onChanged = [this](int) { save(); };
  }
  for (ui::Switch* control : {confirmAllSwitch, notifySoundSwitch, lockAfterSwitch, lockPrivacyBreakSwitch}) {
    control->onChanged = [this](bool) { save(); };
  }
}

// Values outside the known range select a default item, so a damaged or unfamiliar record still
// gives each combo a valid choice.
void SettingsPage::loadAccess(const Settings& s) {
  selectCombo(authModeCombo, s.auth_mode == 1 || s.auth_mode == 2 ? s.auth_mode : 0);
  // Lengths 8 and 10 map to items 1 and 2; 6 and anything else map to item 0.
  selectCombo(codeLengthCombo, s.code_length == 8 ? 1 : s.code_length == 10 ? 2 : 0);
  // Index and value run opposite ways: item 0 is letters and digits, which is stored as 1.
  selectCombo(codeLettersCombo, s.code_letters != 0 ? 0 : 1);
  selectCombo(codeRotateCombo, s.code_rotate >= 0 && s.code_rotate <= 5 ? s.code_rotate : 0);
  selectCombo(nocodeCombo, s.unattended == 1 ? 1 : 0);
  confirmAllSwitch->SetOn(s.confirm_all != 0, false);
  notifySoundSwitch->SetOn(s.notify_sound != 0, false);
  lockAfterSwitch->SetOn(s.lock_after != 0, false);
  lockPrivacyBreakSwitch->SetOn(s.lock_privacy_break != 0, false);
  for (size_t i = 0; i < permissionBoxes.size(); ++i) {
    // With perms 0x05 the boxes for 0x01 and 0x04 are checked and the other five are cleared.
    permissionBoxes[i]->SetChecked((s.perms & kPermissions[i].bit) != 0, false);
  }
}

// Writes just this tab's fields, so the caller's record has to hold the rest beforehand. That
// includes the password, which is left alone while passwords are hidden.
void SettingsPage::collectAccess(Settings* out, const Settings& stored) {
  const int auth = authModeCombo->selected;
  out->auth_mode = auth == 1 || auth == 2 ? auth : 0;
  const int lengths[] = {6, 8, 10};
  const int length = codeLengthCombo->selected;
  out->code_length = length >= 0 && length <= 2 ? lengths[length] : 6;
  out->code_letters = codeLettersCombo->selected == 0 ? 1 : 0;
  const int rotate = codeRotateCombo->selected;
  out->code_rotate = rotate >= 0 && rotate <= 5 ? rotate : 0;
  out->unattended = nocodeCombo->selected == 1 ? 1 : 0;
  out->confirm_all = confirmAllSwitch->on ? 1 : 0;
  // A change is the user's own choice, whatever the loader forced.
  if (out->confirm_all != stored.confirm_all) out->confirm_all_forced = false;
  out->notify_sound = notifySoundSwitch->on ? 1 : 0;
  out->lock_after = lockAfterSwitch->on ? 1 : 0;
  out->lock_privacy_break = lockPrivacyBreakSwitch->on ? 1 : 0;
  int perms = 0;
  for (size_t i = 0; i < permissionBoxes.size(); ++i) {
    if (permissionBoxes[i]->checked) perms |= kPermissions[i].bit;
  }
  // 0x7F is the sum of the seven bits in kPermissions, 0x01 to 0x40; an eighth permission would be
  // cut off here until the mask is widened.
  out->perms = perms & 0x7F;
  if (!passwordsHidden) {
    std::wstring kept;
    for (wchar_t c : fixedPasswordField->textBox->text) {
      // Drops characters outside printable ASCII and caps the length, so "ab中1" is collected as
      // "ab1".
      if (c >= 32 && c <= 126 && kept.size() < kMaxFixedPasswordChars) kept += c;
    }
    out->password = wide_to_utf8(kept);
  }
}

bool SettingsPage::fixedPasswordRejected(const Settings& collected, const Settings& stored) const {
  if (passwordsHidden || controlled) return false;
  // Looks at the raw field, because collectAccess has already stripped the offending characters
  // from the collected password.
  if (!isPrintableAscii(fixedPasswordField->textBox->text)) return true;
  // Clearing the password is allowed, and an unchanged one passes even if it would not meet the
  // strength rules.
  if (collected.password.empty() || collected.password == stored.password) return false;
  return password_strength(collected.password) != kPasswordOk;
}

// With afterSave false this is a hint during typing; with it true a rejected text also marks the
// box and says it was not saved. An empty or hidden password clears both signs.
void SettingsPage::syncPasswordRules(bool afterSave) {
  if (!fixedPasswordField || !passwordFeedback) return;
  ui::TextBox* box = fixedPasswordField->textBox;
  const std::wstring& text = box->text;
  if (passwordsHidden || text.empty()) {
    if (box->error) {
      box->error = false;
      box->Invalidate();
    }
    if (passwordFeedback->visible) passwordFeedback->SetVisible(false);
    return;
  }
  std::wstring message;
  bool rejected = true;
  if (!isPrintableAscii(text)) {
    message = L"仅限英文字母、数字和常见符号";
  } else {
    switch (password_strength(wide_to_utf8(text))) {
      case kPasswordTooShort:
        // Only ASCII text gets this far, so size() is the number of characters the user sees: five
        // typed characters report 5.
        message = format_text(L"至少 8 位（当前 %1 位）", {std::to_wstring(text.size())});
        break;
      case kPasswordNeedsLettersAndDigits:
        message = L"需同时包含字母和数字，或至少 12 位";
        break;
      default:
        message = L"符合要求";
        rejected = false;
        break;
    }
  }
  if (rejected && afterSave) message += L"，未保存";
  passwordFeedback->ink = !rejected ? Ink::Success : afterSave ? Ink::Danger : Ink::Warning;
  passwordFeedback->setText(message);
  passwordFeedback->Invalidate();
  if (!passwordFeedback->visible) passwordFeedback->SetVisible(true);
  // Typing passes afterSave as false, so the first edit after a rejected save takes the error mark
  // off again.
  const bool mark = rejected && afterSave;
  if (box->error != mark) {
    box->error = mark;
    box->Invalidate();
  }
}

// Works from tempCodesInUse and hasFixedPassword, which have to be up to date before the call.
// Controls that don't apply are disabled and not hidden, and the hint tells why.
void SettingsPage::syncAccessRows() {
  for (ui::ComboBox* combo : {codeLengthCombo, codeLettersCombo, codeRotateCombo}) {
    if (combo->enabled != tempCodesInUse) setWidgetEnabled(combo, tempCodesInUse);
  }
  tempCodeRow->setHint(tempCodesInUse ? kTempCodeHint : kTempCodeOffHint);
  if (authModeCombo->enabled != hasFixedPassword) setWidgetEnabled(authModeCombo, hasFixedPassword);
}

}  // namespace kelvaron

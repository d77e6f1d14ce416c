// The key rules rows of the settings tab "显示": the eight session hot keys,
// the combinations kept on this computer and the key mapping, each changed in
// a modeless editor that checks the whole set of rules and saves the three
// texts itself.
#include <memory>

#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/Prompts.h"
#include "app/kit/TextView.h"
#include "app/pages/SettingRow.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

constexpr wchar_t kKeyUnset[] = L"未设置";
constexpr int32_t kMaxKeyInputChars = 400;
// The common ending of both texts for openModeRow in syncKeyRules; the part put before it must
// read on into this one.
constexpr wchar_t kOpenModeTail[] = L"鼠标移到屏幕顶边显示标题栏，点击图钉可固定";

// A combination without a label is shown as "未设置", so a row is not left blank.
std::wstring comboLabelOrUnset(const KeyCombo& combo) {
  const std::wstring label = key_combo_label(combo);
  return label.empty() ? kKeyUnset : label;
}

std::string trimmedUtf8(const std::wstring& text) { return wide_to_utf8(trim_blanks(text)); }

// The hot keys text with the action back at its default and then set to `input`.
std::string hotkeysWith(const KeyRules& rules, int action, const std::string& input) {
  // The rules passed in are a shared read-only snapshot, so the change is made on a copy.
  KeyRules changed = rules;
  // With the action back at its default, its old combination is not written into the text ahead of
  // the new entry.
  changed.hotkeys[static_cast<size_t>(action)] = hotkey_action(action)->default_combo;
  std::string text = hotkeys_text(changed);
  // The separator is needed only after other entries: empty text gives "name=input", "a=b" gives
  // "a=b;name=input".
  if (!text.empty()) text += ";";
  // The input goes in as typed. Both callers pass the result through parse_key_rules before
  // anything is saved.
  return text + hotkey_action(action)->name + "=" + input;
}

}  // namespace

// Creates the rows with empty texts and lets syncKeyRules fill them at the end. That call also
// writes to confineRow and openModeRow, so both must exist before this runs.
void SettingsPage::buildKeyRules() {
  SettingRow* row = addRow(L"会话快捷键", L"组合键需包含 Ctrl、Alt 或 Win；F1–F24 可单独使用", false, kApplyNoTag);
  Box* list = makeBox(row->area(), Vertical, 2, Stretch);
  // One entry more than there are actions, so that the action number is the index: 8 actions make
  // 9 entries, 1 to 8 used and 0 left null.
  hotkeyViews.assign(kHotkeyActionCount + 1, nullptr);
  resetButtons.assign(kHotkeyActionCount + 1, nullptr);
  for (int action = 1; action <= kHotkeyActionCount; ++action) {
    Box* line = makeBox(list, Horizontal, 8, Center);
    TextView* label = line->Add(std::make_unique<TextView>(hotkey_action(action)->display_name,
                                                           static_cast<int>(ui::TextStyle::Body), Ink::Text));
    label->flex = 1;
    hotkeyViews[static_cast<size_t>(action)] =
        line->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
    ActionButton* reset = makeActionButton(line, L"恢复默认", ActionButton::Ghost);
    // The action is captured by value, because the loop variable is gone by the time the button is
    // clicked.
    reset->onClick = [this, action] { resetHotkey(action); };
    resetButtons[static_cast<size_t>(action)] = reset;
    ActionButton* change = makeActionButton(line, L"更改…", ActionButton::Outline);
    change->onClick = [this, action] { editHotkey(action); };
  }

  row = addRow(L"本机保留快捷键", L"以下组合键在本机生效，不发送给对方", false, kApplyNoTag);
  row->setInfo(L"Win+L 由系统保留，需关闭键盘捕获才能在本机生效");
  // The argument picks the text to edit: 0 here, 1 for the key mapping below.
  makeActionButton(row->slot(), L"更改…", ActionButton::Outline)->onClick = [this] { editKeyLine(0); };
  reservedView = row->area()->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
  reservedView->wrap = true;

  row = addRow(L"键映射", L"发送给对方前将按键替换为其他键", false, kApplyNoTag);
  row->setInfo(L"区分左右的键写作 LCtrl、RCtrl、LAlt、RAlt、LShift、RShift、LWin、RWin");
  makeActionButton(row->slot(), L"更改…", ActionButton::Outline)->onClick = [this] { editKeyLine(1); };
  mappingView = row->area()->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
  mappingView->wrap = true;
  syncKeyRules();
}

// Brings all the key texts on the page in line with the current rules. It must run after every
// change of them, as the hints of the confine and open mode rows quote hot keys too.
void SettingsPage::syncKeyRules() {
  // The one snapshot serves the whole function: it keeps the rules alive for the references below
  // and keeps the rows consistent with each other.
  const std::shared_ptr<const KeyRules> rules = current_key_rules();
  for (int action = 1; action <= kHotkeyActionCount; ++action) {
    const KeyCombo& combo = rules->hotkeys[static_cast<size_t>(action)];
    hotkeyViews[static_cast<size_t>(action)]->setText(comboLabelOrUnset(combo));
    ActionButton* reset = resetButtons[static_cast<size_t>(action)];
    // The reset button is shown only where there is something to reset.
    const bool changed = !(combo == hotkey_action(action)->default_combo);
    if (reset->visible != changed) reset->SetVisible(changed);
  }
  const std::string reserved = ignore_text(*rules);
  const std::string mapping = key_map_text(*rules);
  reservedView->setText(reserved.empty() ? kKeyUnset : utf8_to_wide(reserved));
  mappingView->setText(mapping.empty() ? kKeyUnset : utf8_to_wide(mapping));
  const std::wstring confine = key_combo_label(rules->hotkeys[kActionConfine]);
  // Without a hot key the hint leaves out the shortcut part instead of ending in an empty name.
  confineRow->setHint(confine.empty() ? L"会话窗口在前台时生效"
                                      : format_text(L"会话窗口在前台时生效，快捷键 %1", {confine}));
  const std::wstring fullscreen = key_combo_label(rules->hotkeys[kActionFullscreen]);
  // One side of each + has to be a std::wstring, since C++ cannot add two wide character arrays.
  openModeRow->setInfo(fullscreen.empty() ? std::wstring(L"全屏时") + kOpenModeTail
                                          : format_text(L"全屏时按 %1 退出；", {fullscreen}) + kOpenModeTail);
}

// Expects texts that were parsed already, as it stores them unchecked. It reads the stored record
// afresh and replaces just the three key texts, so the other settings keep their stored values. On
// failure it shows the reason itself, and callers need only the result.
bool SettingsPage::saveKeyRules(const std::string& hotkeys, const std::string& reserved, const std::string& mapping) {
  if (refuseInServiceMode(this)) return false;
  Settings s = load_settings();
  s.hotkeys = hotkeys;
  s.key_ignore = reserved;
  s.key_map = mapping;
  const int result = save_settings(s);
  // These two results count as failures; any other result goes on as saved.
  if (result == kSettingsUnreadable || result == kSettingsWriteFailed) {
    notify(theme::Danger, result == kSettingsUnreadable ? L"快捷键保存失败，请稍后重试" : L"快捷键保存失败，请检查磁盘空间和权限");
    return false;
  }
  // Has to come before syncKeyRules, which reads the current rules and would otherwise show the
  // cached ones from before the save.
  drop_cached_key_rules();
  syncKeyRules();
  LOG_INFO("key rules saved: hotkeys=[%s] local=[%s] map=[%s]", hotkeys.c_str(), reserved.c_str(), mapping.c_str());
  return true;
}

// All three texts are parsed together, even when one was edited, so the set is accepted or refused
// as a whole. What is saved is the text written back from the parsed rules, not the text as typed.
std::wstring SettingsPage::checkKeyRules(const std::string& hotkeys, const std::string& reserved,
                                         const std::string& mapping) {
  std::wstring error;
  const KeyRules parsed = parse_key_rules(hotkeys, reserved, mapping, &error);
  if (!error.empty()) return error;
  // saveKeyRules has told the user why by now; this short text is only there to be non-empty,
  // which keeps the editor open.
  return saveKeyRules(hotkeys_text(parsed), ignore_text(parsed), key_map_text(parsed)) ? std::wstring() : L"未保存";
}

void SettingsPage::openKeyEditor(const std::wstring& title, const std::wstring& message, const std::wstring& placeholder,
                                 const std::string& text, std::function<std::wstring(const std::string&)> check) {
  if (refuseInServiceMode(this)) return;
  // With an editor open, a second request only brings that window to the front; the new title,
  // text and check are dropped.
  if (editor) {
    SetForegroundWindow(editor->hwnd);
    return;
  }
  DialogSpec spec;
  spec.title = title;
  spec.message = message;
  spec.icon = Icon::Keyboard;
  spec.owner = GetActiveWindow();
  spec.okText = L"保存";
  spec.inputs.push_back({placeholder, utf8_to_wide(text), kMaxKeyInputChars, false});
  // The dialog is modeless and outlives this call, so the check is moved into the handler. A
  // missing value is treated as empty input.
  spec.validate = [check = std::move(check)](const std::vector<std::wstring>& values) {
    return check(values.empty() ? std::string() : trimmedUtf8(values[0]));
  };
  editor = showDialog(std::move(spec));
  // Clearing the pointer on close lets the next request open a new editor. closeDialog removes
  // this handler before it closes the window.
  if (editor) editor->onClosed = [this] { editor = nullptr; };
}

void SettingsPage::editHotkey(int action) {
  const HotkeyActionInfo* info = hotkey_action(action);
  if (!info) return;
  std::wstring message = L"例如 Ctrl+Alt+F、Ctrl+Shift+F11、F9。留空表示不设快捷键";
  const std::string fallback = key_combo_text(info->default_combo);
  // An action without a default combination gets no default line.
  if (!fallback.empty()) message += format_text(L"\n默认：%1", {utf8_to_wide(fallback)});
  // Copied, not referenced: the snapshot returned here is released at the end of the statement.
  const KeyCombo combo = current_key_rules()->hotkeys[static_cast<size_t>(action)];
  openKeyEditor(info->display_name, message, L"例如 Ctrl+Alt+F", key_combo_text(combo),
                [this, action](const std::string& input) {
                  // Read again when OK is pressed. The page stays usable while the editor is open,
                  // so a hot key may have been reset since, and rules captured at opening would
                  // undo that.
                  const std::shared_ptr<const KeyRules> now = current_key_rules();
                  return checkKeyRules(hotkeysWith(*now, action, input), ignore_text(*now), key_map_text(*now));
                });
}

void SettingsPage::editKeyLine(int kind) {
  const std::shared_ptr<const KeyRules> rules = current_key_rules();
  openKeyEditor(kind == 0 ? L"本机保留快捷键" : L"键映射",
                kind == 0 ? L"多个用分号隔开，例如 Win+D;Alt+Tab;PrintScreen。留空表示不保留"
                          : L"格式为「原键=新键」，多条用分号隔开，例如 CapsLock=Esc;RAlt=RWin。留空表示不替换",
                kind == 0 ? L"例如 Win+D;Alt+Tab" : L"例如 CapsLock=Esc;RAlt=RWin",
                kind == 0 ? ignore_text(*rules) : key_map_text(*rules), [this, kind](const std::string& input) {
                  const std::shared_ptr<const KeyRules> now = current_key_rules();
                  // Only the edited text is replaced: for kind 0 and input "Win+D", the current
                  // hot keys and the current mapping are passed along unchanged.
                  return checkKeyRules(hotkeys_text(*now), kind == 0 ? input : ignore_text(*now),
                                       kind == 1 ? input : key_map_text(*now));
                });
}

// Takes the same path as an edit, with the default as the input, but has no editor to show an
// error in, so a refusal by the parser becomes a toast and nothing is saved.
void SettingsPage::resetHotkey(int action) {
  const HotkeyActionInfo* info = hotkey_action(action);
  if (!info || refuseInServiceMode(this)) return;
  const std::shared_ptr<const KeyRules> rules = current_key_rules();
  const std::string hotkeys = hotkeysWith(*rules, action, key_combo_text(info->default_combo));
  std::wstring error;
  const KeyRules parsed = parse_key_rules(hotkeys, ignore_text(*rules), key_map_text(*rules), &error);
  if (!error.empty()) {
    notify(theme::Warning, error);
    return;
  }
  // No else branch is needed, since saveKeyRules reports its own failures.
  if (saveKeyRules(hotkeys_text(parsed), ignore_text(parsed), key_map_text(parsed))) {
    notify(theme::Success, format_text(L"「%1」已恢复默认", {info->display_name}));
  }
}

}  // namespace kelvaron

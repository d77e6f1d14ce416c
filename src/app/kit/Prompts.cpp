/*
 * Shows toasts, dialogs and device menu entries on behalf of a widget, reaching the window through
 * the widget's Host. The menu and dialog functions return at once and their callbacks run later,
 * so these hold copies of the strings and actions they need. Entries that change stored device
 * preferences go through refuseInServiceMode first and report the outcome with a toast.
 */
#include "app/kit/Prompts.h"

#include <memory>

#include "core/base/ProcessFlags.h"
#include "core/store/DevicePrefs.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr int kToneInfo = 2;
constexpr int kToneSuccess = 3;
constexpr int kToneWarning = 4;

// Null for a null widget or one without a Host; toasts and dialogs are then silently skipped.
ui::Host* windowHost(ui::Widget* widget) { return widget ? widget->FindHost() : nullptr; }

// Includes the full-width space U+3000 that Chinese input methods produce; line breaks do not
// count as blank.
bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\u3000'; }

}  // namespace

void toast(ui::Widget* widget, int tone, const std::wstring& text) {
  if (ui::Host* host = windowHost(widget)) host->ShowToast(tone, text);
}

// True means the caller must stop. The refusal holds even when there is no Host to show the toast.
bool refuseInServiceMode(ui::Widget* widget) {
  if (!is_system_agent.load()) return false;
  toast(widget, kToneWarning, kServiceModeRefusal);
  return true;
}

// The entries keep widget as a plain pointer, so it must still be alive when one of them is
// chosen.
void appendDevicePrefItems(std::vector<ui::MenuItem>& items, ui::Widget* widget, const std::string& code,
                           std::function<void()> changed) {
  DevicePrefs& prefs = DevicePrefs::instance();
  items.emplace_back(L"上线提醒", prefs.get_bool(code, "notify") != 0, [widget, code, changed] {
    if (refuseInServiceMode(widget)) return;
    DevicePrefs& store = DevicePrefs::instance();
    // Read again at click time, because the value may have changed since the menu was built; the
    // toggle and its toast both follow this reading.
    const bool wasOn = store.get_bool(code, "notify") != 0;
    store.set_bool(code, "notify", wasOn ? 0 : 1);
    toast(widget, kToneInfo, wasOn ? L"已关闭上线提醒" : L"已开启上线提醒");
    if (changed) changed();
  });
  // The entry for clearing the password is offered only while one is stored.
  if (prefs.get(code, "pw_enc").empty()) return;
  items.emplace_back(L"清除保存的密码", false, [widget, code, changed] {
    if (refuseInServiceMode(widget)) return;
    DevicePrefs::instance().remember_password(code, "");
    toast(widget, kToneSuccess, L"已清除保存的密码");
    if (changed) changed();
  });
}

void appendDeviceConnectItems(std::vector<ui::MenuItem>& items, const std::string& code, const DeviceActions& actions) {
  // Without a connect action the separator is left out too, so the menu does not begin this group
  // with a stray line.
  if (!actions.connect) return;
  items.emplace_back(L"文件传输", false, [code, connect = actions.connect] { connect(code, kConnectFileTransfer); });
  items.emplace_back(L"仅观看", false, [code, connect = actions.connect] { connect(code, kConnectViewOnly); });
  items.push_back(ui::MenuItem::Separator());
}

void appendDeviceToolItems(std::vector<ui::MenuItem>& items, const std::string& code, const DeviceActions& actions) {
  if (actions.createShortcut) {
    items.emplace_back(L"创建桌面快捷方式", false, [code, actions] { actions.createShortcut(code); });
  }
  if (actions.wake) {
    items.emplace_back(L"网络唤醒", false, [code, actions] { actions.wake(code); });
  }
}

void confirmDanger(ui::Widget* widget, const std::wstring& title, const std::wstring& message,
                   const std::wstring& okText, std::function<void()> action) {
  ui::Host* host = windowHost(widget);
  // Without a Host nobody can confirm, so the action is dropped rather than run.
  if (!host) return;
  ui::DialogOptions o;
  o.title = title;
  o.message = message;
  o.okText = okText;
  o.cancelText = L"取消";
  o.danger = true;
  o.focusCancel = true;
  // Called for both outcomes; only acceptance runs the action.
  o.onClose = [action = std::move(action)](bool accepted) {
    if (accepted && action) action();
  };
  host->ShowDialog(std::move(o));
}

std::wstring cutToUnits(const std::wstring& text, uint64_t maxLength) {
  // A limit of 0 means no limit.
  if (maxLength == 0 || text.size() <= maxLength) return text;
  size_t keep = static_cast<size_t>(maxLength);
  // Lengths count UTF-16 units, so a cut may fall inside a surrogate pair. For "ab" plus an emoji
  // and a limit of 3, the last kept unit would be a lone high surrogate, so only "ab" remains.
  if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  return text.substr(0, keep);
}

void askText(ui::Widget* widget, const std::wstring& title, const std::wstring& message,
             const std::wstring& placeholder, const std::wstring& initial, const std::wstring& okText,
             std::function<void(const std::wstring&)> callback, uint64_t maxLength) {
  ui::Host* host = windowHost(widget);
  if (!host) return;
  auto box = std::make_unique<ui::TextBox>(placeholder, cutToUnits(initial, maxLength));
  // Taken before the box is moved into the dialog options, as the callbacks and the focus call
  // still need it.
  ui::TextBox* field = box.get();
  if (maxLength != 0) field->maxLength = static_cast<size_t>(maxLength);
  ui::DialogOptions o;
  o.title = title;
  o.message = message;
  o.okText = okText;
  o.cancelText = L"取消";
  o.content = std::move(box);
  // Read while the box surely exists: the layer may let go of its content
  // before the close callback runs.
  auto answer = std::make_shared<std::wstring>();
  o.onOk = [field, answer] {
    *answer = field->text;
    return true;
  };
  // Cancelling never reaches the callback, whereas confirming a blank field passes it an empty
  // string.
  o.onClose = [answer, maxLength, callback = std::move(callback)](bool accepted) {
    if (!accepted || !callback) return;
    const std::wstring& text = *answer;
    size_t first = 0;
    size_t end = text.size();
    while (first < end && isBlank(text[first])) ++first;
    while (end > first && isBlank(text[end - 1])) --end;
    // Trimmed before it is cut, so blanks at the ends do not use up the limit.
    callback(cutToUnits(text.substr(first, end - first), maxLength));
  };
  host->ShowDialog(std::move(o));
  // Follows ShowDialog so that the field already belongs to the shown dialog.
  host->SetFocus(field, ui::FocusByKeyboard);
}

}  // namespace kelvaron

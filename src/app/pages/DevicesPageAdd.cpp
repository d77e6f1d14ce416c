// The devices page's add dialog, adding a device by its code and bringing it
// into view, and the rename prompt.
#include "app/kit/Box.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/DeviceListPanel.h"
#include "app/pages/DevicesPage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "core/device/OwnDevice.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// The placeholder's form with its two spaces takes 11 units, so 16 leaves some room for
// separators. This only limits typing; normalize_device_code decides whether the input is a code.
constexpr uint64_t kCodeFieldUnits = 16;
constexpr uint64_t kDeviceNameUnits = 40;

TextField* makeCodeField(ui::Widget* parent) {
  TextField* field = makeTextField(parent, L"000 000 000");
  field->textBox->textStyle = ui::TextStyle::Subtitle;
  field->textBox->maxLength = kCodeFieldUnits;
  return field;
}

// What the add dialog read when the user confirmed: the layer may let go of
// its content before the close callback runs.
struct AddAnswer {
  std::string code;
  std::wstring name;
};

}  // namespace

// An empty result is not remembered as an answer: the next call asks own_device_code again.
const std::string& DevicesPage::ownDeviceCode() {
  if (ownCode.empty()) ownCode = own_device_code();
  return ownCode;
}

void DevicesPage::showAddDialog() {
  ui::Host* h = FindHost();
  if (!h || refuseInServiceMode(this)) return;
  auto content = std::make_unique<Box>(Box::Vertical, 10, Box::Stretch);
  TextField* codeField = makeCodeField(content.get());
  TextField* nameField = makeTextField(content.get(), L"备注名（选填）");
  nameField->textBox->maxLength = kDeviceNameUnits;
  auto* error = content->Add(
      std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), static_cast<int>(Ink::Danger)));
  error->wrap = true;
  error->visible = false;
  // Typing takes back the error mark and the message that a refused confirmation left behind.
  codeField->textBox->onChange = [codeField, error](const std::wstring&) {
    if (codeField->textBox->error) {
      codeField->textBox->error = false;
      codeField->textBox->Invalidate();
    }
    error->SetVisible(false);
  };
  addCodeField = codeField;
  addNameField = nameField;
  addErrorLine = error;

  // Shared by onOk, which fills it, and onClose, which reads it. The code stays empty until an
  // input has passed the checks.
  auto answer = std::make_shared<AddAnswer>();
  ui::DialogOptions o;
  o.title = L"添加设备";
  o.message = L"输入 9 位设备代码";
  o.okText = L"添加";
  o.cancelText = L"取消";
  o.content = std::move(content);
  // whileAlive makes callbacks that return nothing, and this one must return a bool, so it tests
  // life_ by hand before touching the page. The text fields are read here, while the content is
  // still there.
  o.onOk = [this, life = std::weak_ptr<int>(life_), codeField, nameField, error, answer] {
    if (life.expired()) return true;
    std::string code;
    const bool valid = normalize_device_code(wide_to_utf8(codeField->textBox->text), &code);
    if (valid && code != ownDeviceCode()) {
      answer->code = code;
      answer->name = trim_blanks(nameField->textBox->text);
      return true;
    }
    // Reached in two cases: the input is no device code, or it is a valid one that names this
    // computer. Both mark the field and put the focus back into it.
    error->setText(valid ? L"不能添加本机" : L"请输入 9 位设备代码");
    error->SetVisible(true);
    codeField->textBox->error = true;
    codeField->textBox->Invalidate();
    if (ui::Host* host = codeField->FindHost()) host->SetFocus(codeField->textBox, ui::FocusByKeyboard);
    return false;
  };
  o.onClose = whileAlive<bool>([this, answer](bool accepted) {
    // Cleared for both outcomes, and before addDevice runs, since the widgets belong to the
    // closing dialog.
    addCodeField = nullptr;
    addNameField = nullptr;
    addErrorLine = nullptr;
    if (accepted && !answer->code.empty()) addDevice(answer->code, answer->name);
  });
  h->ShowDialog(std::move(o));
  h->SetFocus(codeField->textBox, ui::FocusByKeyboard);
}

// Adds or renames through the book, then brings the device into view. The own code is checked
// again because callers can get here without the dialog, whose onOk makes the same check.
void DevicesPage::addDevice(const std::string& code, const std::wstring& name) {
  if (code == ownDeviceCode()) {
    toast(this, 4, L"不能添加本机");
    return;
  }
  if (bookRefused()) return;
  // Must be read before the book changes and the lists are reloaded; afterwards the device would
  // be found in either case, and the toast for a new device would never appear.
  const bool known = entryOf(code) != nullptr;
  const DeviceBook::AddResult r = book().add(code, wide_to_utf8(name));
  if (r == DeviceBook::AddResult::InvalidCode) return;
  if (r == DeviceBook::AddResult::NotWritten) {
    showSaveFailed();
    return;
  }
  reload();
  changed();
  if (!known) {
    toast(this, 3, format_text(L"已添加「%1」", {displayName(code)}));
  } else if (r == DeviceBook::AddResult::Renamed || (r == DeviceBook::AddResult::Added && !name.empty())) {
    toast(this, 3, format_text(L"备注名已改为「%1」", {name}));
  } else {
    toast(this, 2, format_text(L"「%1」已在列表中", {displayName(code)}));
  }
  if (panel->focusDevice(code)) return;
  // The search or the filter hides it: show everything and try again.
  searchField->textBox->SetText(L"");
  // Kind, group, chips and search must all be reset before refresh, so that the second focusDevice
  // works on the unfiltered list.
  filterKind = DeviceFilter::All;
  filterGroup.clear();
  syncChips();
  refresh();
  panel->focusDevice(code);
}

// The prompt starts with the name from the book, not with the display name.
void DevicesPage::renameDevice(const std::string& code) {
  if (bookRefused()) return;
  askText(
      this, L"重命名设备", format_text(L"%1 的备注名", {device_code_text(code)}), L"如：办公室-PC",
      utf8_to_wide(book().name_of(code)), L"保存", whileAlive<const std::wstring&>([this, code](const std::wstring& t) {
        bool ok = false;
        // Asked when the user confirms, not when the prompt opens. A listed device may be missing
        // from the book, and then add creates its entry with the name; the two failing results of
        // add are folded into the same ok flag.
        if (book().contains(code)) {
          ok = book().rename(code, wide_to_utf8(t));
        } else {
          const DeviceBook::AddResult r = book().add(code, wide_to_utf8(t));
          ok = r != DeviceBook::AddResult::InvalidCode && r != DeviceBook::AddResult::NotWritten;
        }
        if (!ok) {
          showSaveFailed();
          return;
        }
        reload();
        changed();
      }),
      kDeviceNameUnits);
}

}  // namespace kelvaron

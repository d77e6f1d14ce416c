// The devices page's selection mode: the "多选" tool, the selection bar with
// its batch actions, and removing devices from the list, which also erases
// their saved passwords and settings.
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/pages/DeviceListPanel.h"
#include "app/pages/DevicesPage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "core/store/DevicePrefs.h"
#include "ui/controls/Toggles.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr int kSelectionBarRow = 2;

ActionButton* addPlainButton(ui::Widget* row, const std::wstring& text, int kind, float height) {
  auto* b = row->Add(std::make_unique<ActionButton>(text, kind, kNoIcon, kNoIcon));
  b->height = height;
  return b;
}

}  // namespace

// Adds the mode's toggle to the given row and fills the selection bar, which syncSelectionBar
// shows, hides and updates. Both ways out of the mode, this toggle and the done button, clear the
// selection, so the next entry starts with none.
void DevicesPage::buildSelectTools(Box* row) {
  selectButton = addPlainButton(row, L"多选", ActionButton::Outline, 34);
  selectButton->onClick = [this] {
    selecting = !selecting;
    if (!selecting) selection.clear();
    refresh();
  };

  Box* bar = panel->toolRows[kSelectionBarRow];
  selectAllBox = bar->Add(std::make_unique<ui::CheckBox>(L"全选", false));
  selectAllBox->onChanged = [this](bool on) { selectAll(on); };
  selectionText = bar->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  selectionText->flex = 1;
  // Each action receives its button, though only the group action uses it, to place the menu
  // below. The codes are read at the click, not when the bar is built.
  struct Batch {
    const wchar_t* text;
    std::function<void(ActionButton*)> run;
  };
  const Batch batches[] = {
      {L"收藏", [this](ActionButton*) { setFavourite(selectedCodes(), true, true); }},
      {L"取消收藏", [this](ActionButton*) { setFavourite(selectedCodes(), false, true); }},
      {L"分组",
       [this](ActionButton* button) {
         ui::Host* h = FindHost();
         if (!h || selection.empty()) return;
         h->ShowMenuBelow(groupMenuItems(selectedCodes(), L""), button->AbsoluteRect(), button, false);
       }},
      {L"移除", [this](ActionButton*) { removeDevices(selectedCodes(), false); }},
  };
  for (const Batch& batch : batches) {
    ActionButton* b = addPlainButton(bar, batch.text, ActionButton::Outline, 30);
    // Captures a copy of the action, because the batches array is gone once this method returns.
    b->onClick = [b, run = batch.run] { run(b); };
    batchButtons.push_back(b);
  }
  doneButton = addPlainButton(bar, L"完成", ActionButton::Tinted, 30);
  doneButton->onClick = [this] {
    if (!selecting) return;
    selecting = false;
    selection.clear();
    refresh();
  };
}

// The selection can hold devices that the search or filter hides. The check box therefore speaks
// for the shown rows only, while the text and the batch buttons go by the whole selection. With 5
// selected and 2 of them among 3 shown rows, the box is indeterminate and the text says 5
// selected, 3 not shown.
void DevicesPage::syncSelectionBar() {
  selectButton->kind = selecting ? ActionButton::Tinted : ActionButton::Outline;
  selectButton->Invalidate();
  Box* bar = panel->toolRows[kSelectionBarRow];
  bar->SetVisible(selecting);
  if (!selecting) return;
  size_t shownSelected = 0;
  for (const std::string& code : shownCodes) shownSelected += selection.count(code);
  const size_t all = selection.size();
  // Tested before the comparison with the shown count: in an empty list both are 0, and the box
  // would otherwise appear checked.
  if (shownSelected == 0) {
    selectAllBox->SetChecked(false, false);
  } else if (shownSelected == shownCodes.size()) {
    selectAllBox->SetChecked(true, false);
  } else {
    selectAllBox->SetIndeterminate();
  }
  if (all == 0) {
    selectionText->setText(L"请选择设备");
  } else if (all == shownSelected) {
    selectionText->setText(format_text(L"已选 %1 台", {std::to_wstring(all)}));
  } else {
    selectionText->setText(
        format_text(L"已选 %1 台（%2 台未显示）", {std::to_wstring(all), std::to_wstring(all - shownSelected)}));
  }
  selectionText->tooltip = all == shownSelected ? L"" : L"批量操作包含未显示的设备";
  for (ActionButton* b : batchButtons) {
    // Buttons already in the right state are skipped. One that becomes disabled also gives up the
    // focus, so that it does not stay on a button that cannot be used.
    if (b->enabled == (all > 0)) continue;
    b->enabled = all > 0;
    if (!b->enabled) b->Blur();
    b->Invalidate();
  }
}

// The two directions are not symmetric. Checking adds the shown rows and keeps hidden devices that
// were selected: 3 hidden and 4 newly shown make 7. Unchecking drops everything, hidden ones
// included. The rows themselves do not change, so the panel and the bar are updated without a
// refresh.
void DevicesPage::selectAll(bool on) {
  if (on) {
    selection.insert(shownCodes.begin(), shownCodes.end());
  } else {
    selection.clear();
  }
  panel->setSelection(selecting, selection);
  syncSelectionBar();
}

// A copy in the order of the set, without duplicates; it stays valid when the selection changes
// while a prompt is open.
std::vector<std::string> DevicesPage::selectedCodes() const {
  return std::vector<std::string>(selection.begin(), selection.end());
}

// Devices of the account are turned away with a hint to the account page. A code found in neither
// list still goes on to removeDevices.
void DevicesPage::removeOne(const std::string& code) {
  const DeviceEntry* e = entryOf(code);
  if (e && e->account) {
    toast(this, 2, L"此设备请在「账号」页管理");
    return;
  }
  removeDevices({code}, false);
}

// Runs twice for one removal: the first call asks, and the confirmation calls it again with
// `confirmed` set, so bookRefused is checked anew at that point. The display name is taken before
// the removal, while the device is still listed for the toast.
void DevicesPage::removeDevices(const std::vector<std::string>& codes, bool confirmed) {
  if (codes.empty() || bookRefused()) return;
  const std::wstring name = codes.size() == 1 ? displayName(codes.front()) : std::wstring();
  if (!confirmed) {
    const std::wstring message =
        codes.size() == 1
            ? format_text(L"移除「%1」？已保存的密码和设备设置将一并清除，连接记录保留", {name})
            : format_text(L"移除选中的 %1 台设备？已保存的密码和设备设置将一并清除，连接记录保留",
                          {std::to_wstring(codes.size())});
    confirmDanger(this, L"从列表移除", message, L"移除", whileAlive<>([this, codes] { removeDevices(codes, true); }));
    return;
  }
  // On a failed write nothing is queued in pendingForget, so the devices keep their passwords and
  // settings.
  if (!book().remove(codes)) {
    showSaveFailed();
    return;
  }
  // reload erases the preferences of removed devices, and keeps trying for those it cannot.
  pendingForget.insert(codes.begin(), codes.end());
  reload();
  changed();
  bool prefsLeft = false;
  // Codes still pending after the reload are those whose preferences could not be erased. A single
  // one is enough to replace the success toast.
  for (const std::string& code : codes) prefsLeft = prefsLeft || pendingForget.count(code) > 0;
  if (prefsLeft) {
    // The device is gone from the list, but its saved password is not: say so, and keep trying.
    toast(this, 4, L"已移除，但保存的密码未能清除，请稍后重试");
  } else if (codes.size() == 1) {
    toast(this, 3, format_text(L"已移除「%1」", {name}));
  } else {
    toast(this, 3, format_text(L"已移除 %1 台设备", {std::to_wstring(codes.size())}));
  }
}

// Leaves in pendingForget only devices that are still hidden in the book and whose erasure failed.
// The set lives in memory with the page, and erase returns the next iterator, so the loop advances
// by hand only when an entry stays.
void DevicesPage::forgetPendingPrefs() {
  for (auto it = pendingForget.begin(); it != pendingForget.end();) {
    // A device added back since keeps whatever it has saved anew.
    if (!book().is_hidden(*it)) {
      it = pendingForget.erase(it);
    } else if (DevicePrefs::instance().forget(*it)) {
      it = pendingForget.erase(it);
    } else {
      ++it;  // the preferences log why
    }
  }
}

}  // namespace kelvaron

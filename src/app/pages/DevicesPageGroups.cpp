// The devices page's groups: the device menu's favourite item and group
// submenu, the group menu of the selection bar, the new-group and rename
// prompts, and dissolving the selected group.
#include <algorithm>

#include "app/pages/DevicesPage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// The group name as the book keeps it, as a wide string.
std::wstring cleanGroup(const std::wstring& name) { return utf8_to_wide(clean_text(wide_to_utf8(name))); }

constexpr uint64_t kGroupPromptUnits = kMaxGroupChars;

std::wstring groupPromptMessage() {
  return format_text(L"分组名称（最多 %1 字）", {std::to_wstring(kMaxGroupChars)});
}

}  // namespace

// Searches the full account and local lists rather than the shown rows, so members hidden by the
// search are included. The comparison is exact, which is why callers clean typed names first.
std::vector<std::string> DevicesPage::devicesInGroup(const std::wstring& name) const {
  std::vector<std::string> out;
  for (const DeviceList* list : {&accountDevices, &localDevices}) {
    for (const DeviceEntry& e : *list) {
      if (e.group == name) out.push_back(e.code);
    }
  }
  return out;
}

// A code found in neither list is treated as unmarked and ungrouped. The favourite state is
// captured with the item, so choosing it does what its label said even if the mark has changed
// since.
void DevicesPage::appendGroupItems(std::vector<ui::MenuItem>& items, const std::string& code) {
  const DeviceEntry* e = entryOf(code);
  const bool favourite = e && e->favourite;
  items.push_back(ui::MenuItem(favourite ? L"取消收藏" : L"收藏", false,
                               [this, code, favourite] { setFavourite({code}, !favourite, false); }));
  const std::wstring group = e ? e->group : std::wstring();
  ui::MenuItem sub(group.empty() ? L"分组" : format_text(L"分组：%1", {group}), false, nullptr);
  sub.submenu = groupMenuItems({code}, group);
  items.push_back(std::move(sub));
}

// Items for the single-device submenu and for the selection bar alike. The group equal to
// `current` is marked; the bar passes an empty one, as a selection can span groups. The codes are
// captured by value because an item runs long after this call has returned.
std::vector<ui::MenuItem> DevicesPage::groupMenuItems(const std::vector<std::string>& codes,
                                                      const std::wstring& current) {
  std::vector<ui::MenuItem> items;
  for (const std::wstring& name : groupNames) {
    items.push_back(ui::MenuItem(name, name == current, [this, codes, name] { moveToGroup(codes, name); }));
  }
  if (!groupNames.empty()) items.push_back(ui::MenuItem::Separator());
  items.push_back(ui::MenuItem(L"新建分组…", false, [this, codes] { askNewGroup(codes); }));
  // One device without a group gets no item for leaving it, while two or more codes do, since some
  // of them may be grouped.
  if (codes.size() >= 2 || !current.empty()) {
    items.push_back(ui::MenuItem(L"移出分组", false, [this, codes] { moveToGroup(codes, L""); }));
  }
  return items;
}

void DevicesPage::askNewGroup(const std::vector<std::string>& codes) {
  if (bookRefused()) return;
  askText(
      this, L"新建分组", groupPromptMessage(), L"如：办公室", L"", L"确定",
      whileAlive<const std::wstring&>([this, codes](const std::wstring& text) {
        // moveToGroup takes an empty name as leaving the group, so a name that is blank once
        // cleaned has to be stopped here.
        if (cleanGroup(text).empty()) {
          toast(this, 4, L"分组名称不能为空");
          return;
        }
        moveToGroup(codes, text);
      }),
      kGroupPromptUnits);
}

// An empty name, or one that cleaning empties, takes the devices out of their groups. The count in
// the toast is what set_group returns, not the number of codes passed; failure is told by `ok`
// alone.
void DevicesPage::moveToGroup(const std::vector<std::string>& codes, const std::wstring& name) {
  if (codes.empty() || bookRefused()) return;
  const std::wstring g = cleanGroup(name);
  bool ok = false;
  const size_t count = book().set_group(codes, wide_to_utf8(g), &ok);
  if (!ok) {
    showSaveFailed();
    return;
  }
  reload();
  changed();
  if (g.empty()) {
    toast(this, 3, format_text(L"已将 %1 台设备移出分组", {std::to_wstring(count)}));
  } else {
    toast(this, 3, format_text(L"已将 %1 台设备移至「%2」", {std::to_wstring(count), g}));
  }
}

void DevicesPage::renameGroup() {
  if (filterKind != DeviceFilter::Group || bookRefused()) return;
  // Copied, because the filter may change while the prompt is open.
  const std::wstring old = filterGroup;
  askText(
      this, L"重命名分组", groupPromptMessage(), L"如：办公室", old, L"保存",
      whileAlive<const std::wstring&>([this, old](const std::wstring& text) { applyGroupRename(old, text); }),
      kGroupPromptUnits);
}

void DevicesPage::applyGroupRename(const std::wstring& oldName, const std::wstring& text) {
  const std::wstring n = cleanGroup(text);
  // Read on confirmation, so the rename covers the members the group has now, not those it had
  // when the prompt opened.
  const std::vector<std::string> members = devicesInGroup(oldName);
  if (n.empty()) {
    toast(this, 4, L"分组名称不能为空");
    return;
  }
  if (n == oldName || members.empty()) return;
  // Renaming to a name in use joins the two groups: with "A" and "B" present, renaming "A" to "B"
  // gives B the members of A, and the toast speaks of merging. This must be looked up before the
  // reload, as afterwards the new name would be expected among the groups anyway.
  const bool merged = std::find(groupNames.begin(), groupNames.end(), n) != groupNames.end();
  bool ok = false;
  book().set_group(members, wide_to_utf8(n), &ok);
  if (!ok) {
    showSaveFailed();
    return;
  }
  // Moves the filter along before the reload; otherwise it would keep pointing at a name that no
  // longer has members. A filter the user has switched elsewhere meanwhile is left alone.
  if (filterKind == DeviceFilter::Group && filterGroup == oldName) filterGroup = n;
  reload();
  changed();
  toast(this, 3, format_text(merged ? L"已合并到「%1」" : L"分组已重命名为「%1」", {n}));
}

// Asks first; the change itself is made by applyDissolve. A group without members opens no dialog.
void DevicesPage::dissolveGroup() {
  ui::Host* h = FindHost();
  if (!h || filterKind != DeviceFilter::Group || bookRefused()) return;
  const std::wstring name = filterGroup;
  const size_t n = devicesInGroup(name).size();
  if (n == 0) return;
  ui::DialogOptions o;
  o.title = L"解散分组";
  o.message = format_text(L"解散后，%1 台设备将移至未分组", {std::to_wstring(n)});
  o.okText = L"解散";
  o.cancelText = L"取消";
  o.onClose = whileAlive<bool>([this, name](bool accepted) { applyDissolve(name, accepted); });
  h->ShowDialog(std::move(o));
}

void DevicesPage::applyDissolve(const std::wstring& name, bool accepted) {
  if (!accepted) return;
  // Collected anew, since the list can change while the dialog is open. The final toast may
  // therefore give another number than the question did.
  const std::vector<std::string> members = devicesInGroup(name);
  if (members.empty()) return;
  bool ok = false;
  const size_t count = book().set_group(members, "", &ok);
  if (!ok) {
    showSaveFailed();
    return;
  }
  reload();
  changed();
  toast(this, 3, format_text(L"已解散「%1」，%2 台设备移至未分组", {name, std::to_wstring(count)}));
}

}  // namespace kelvaron

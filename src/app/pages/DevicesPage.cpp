/*
 * Shows the user's devices, local and from the account, as a searchable, sortable and filterable
 * list inside a DeviceListPanel. Data flows one way: reload() collects the devices from the
 * stores, syncChips() checks the filter against them and builds the chips, and refresh() filters,
 * sorts and hands the result to the panel. Search, order and chip changes start further down that
 * path, while setFavourite() writes to the device book first and then reloads. The panel's
 * gestures come back through handlers set in the constructor, and command() drives the same
 * methods from text and logs the resulting state.
 */
#include "app/pages/DevicesPage.h"

#include <windows.h>

#include <algorithm>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/DeviceListPanel.h"
#include "app/shell/Prefs.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "ui/controls/ComboBox.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr uint64_t kSearchUnits = 40;
constexpr float kOrderComboWidth = 128;
const char kViewPref[] = "devices/view";
const char kOrderPref[] = "devices/order";

// Turns a stored value outside the known orders into 0, so a damaged preference falls back to the
// recent order.
int orderOfPref(int value) { return value == 1 || value == 2 ? value : 0; }

const char* orderName(int order) { return order == 1 ? "name" : order == 2 ? "code" : "recent"; }

// Gives the filter in the spelling that the "filter:" verb of command() accepts, so a logged value
// such as "g:Office" can be passed back in.
std::string filterName(DeviceFilter kind, const std::wstring& group) {
  switch (kind) {
    case DeviceFilter::Favourites:
      return "fav";
    case DeviceFilter::Ungrouped:
      return "none";
    case DeviceFilter::Account:
      return "acct";
    case DeviceFilter::Group:
      return "g:" + wide_to_utf8(group);
    case DeviceFilter::All:
      break;
  }
  return "all";
}

// Writes rest only on a match. The rest may be empty: "search:" matches and yields an empty text,
// which clears the search.
bool startsWith(const std::wstring& text, const wchar_t* prefix, std::wstring* rest) {
  const std::wstring p = prefix;
  if (text.compare(0, p.size(), p) != 0) return false;
  *rest = text.substr(p.size());
  return true;
}

// The verbs that change the view or the order preferences answer only in test
// builds; the product declines them.
constexpr bool kChangingVerbs =
#if defined(KELVARON_TEST_BUILD)
    true;
#else
    false;
#endif

}  // namespace

// The order matters: the handlers are set before reload() because the panel checks onContextMenu
// while it builds items, and the tools and chips are built before it because refresh() and
// syncChips() use their widgets.
DevicesPage::DevicesPage(DeviceStores stores) : stores_(stores) {
  auto list = std::make_unique<DeviceListPanel>(L"我的设备");
  panel = content->Add(std::move(list));
  panel->onConnect = [this](const std::string& code) {
    if (onConnect) onConnect(code);
  };
  panel->onMore = [this](const std::string& code, ui::Widget* anchor) {
    ui::Host* h = FindHost();
    if (!h || !anchor) return;
    h->ShowMenuBelow(menuItems(code), anchor->AbsoluteRect(), anchor, false);
  };
  panel->onContextMenu = [this](const std::string& code, const ui::ContextMenuEvent& e) {
    if (ui::Host* h = FindHost()) h->ShowContextMenu(menuItems(code), e, panel);
  };
  panel->onStar = [this](const std::string& code, bool on) {
    // The change rebuilds the item that raised it: run it after the click.
    alive_.post([this, code, on] { setFavourite({code}, on, false); });
  };
  // No post is needed for rename and remove, since the panel already delays both until after the
  // input event.
  panel->onRename = [this](const std::string& code) { renameDevice(code); };
  panel->onRemove = [this](const std::string& code) { removeOne(code); };
  // The panel has updated its own checked set by now, so only the page's copy and the selection
  // bar need to follow; the items are not rebuilt.
  panel->onCheck = [this](const std::string& code, bool on) {
    if (on) {
      selection.insert(code);
    } else {
      selection.erase(code);
    }
    syncSelectionBar();
  };
  panel->setShowStar(true);
  addButton = panel->headerRow->Add(std::make_unique<ActionButton>(L"添加设备", ActionButton::Tinted, Icon::Plus, kNoIcon));
  addButton->height = 30;
  addButton->onClick = [this] { showAddDialog(); };
  buildListTools();
  buildFilterChips();
  reload();
}

DevicesPage::~DevicesPage() = default;

void DevicesPage::buildListTools() {
  Box* row = panel->toolRow(0);
  searchField = makeTextField(row, L"搜索名称、设备代码或分组");
  searchField->flex = 1;
  searchField->setHeight(34);
  searchField->tooltip = L"回车：连接搜到的第一台；Esc：清空";
  searchField->textBox->maxLength = kSearchUnits;
  clearTool = searchField->addTool(Icon::X);
  clearTool->tooltip = L"清空";
  clearTool->visible = false;
  clearTool->onClick = [this] {
    clearSearch();
    if (ui::Host* h = FindHost()) h->SetFocus(searchField->textBox, ui::FocusByProgram);
  };
  searchField->textBox->onChange = [this](const std::wstring&) { refresh(); };
  searchField->textBox->onSubmit = [this](const std::wstring&) {
    // Enter connects only with a non-blank search and outside selection mode, so pressing it in an
    // empty field does not start a connection. firstCode is the topmost device of the last
    // refresh().
    if (!selecting && !firstCode.empty() && !searchText().empty() && onConnect) onConnect(firstCode);
  };

  // Stored order and view are applied directly rather than through setOrder() and setView(), which
  // would write the preferences back, and setOrder() would refresh before the chips exist.
  sortOrder = orderOfPref(pref_get_int(kOrderPref, 0));
  orderCombo = row->Add(
      std::make_unique<ui::ComboBox>(std::vector<std::wstring>{L"按最近连接", L"按名称", L"按设备代码"}, sortOrder));
  setComboWidth(orderCombo, kOrderComboWidth);
  // The combo index is the order value itself: 0 recent, 1 name, 2 code. The label list above must
  // keep that sequence.
  orderCombo->onChanged = [this](int index) { setOrder(index == 1 || index == 2 ? index : 0); };

  listTool = row->Add(std::make_unique<IconTool>(Icon::List, IconTool::Bordered, 34));
  listTool->tooltip = L"列表视图";
  listTool->onClick = [this] { setView(0); };
  cardTool = row->Add(std::make_unique<IconTool>(Icon::Grid, IconTool::Bordered, 34));
  cardTool->tooltip = L"卡片视图";
  cardTool->onClick = [this] { setView(1); };
  const int view = pref_get_int(kViewPref, 0) == 1 ? 1 : 0;
  listTool->active = view == 0;
  cardTool->active = view == 1;
  panel->setView(view);
  buildSelectTools(row);
}

// The rename and dissolve buttons start hidden; syncChips() shows them only while a group is the
// active filter.
void DevicesPage::buildFilterChips() {
  Box* row = panel->toolRow(1);
  chips = makeChipGroup(row);
  chips->flex = 1;
  chips->onSelect = [this](int index) { selectChip(index); };
  renameGroupButton = row->Add(std::make_unique<ActionButton>(L"重命名", ActionButton::Ghost, kNoIcon, kNoIcon));
  renameGroupButton->height = 28;
  renameGroupButton->visible = false;
  renameGroupButton->onClick = [this] { renameGroup(); };
  dissolveGroupButton = row->Add(std::make_unique<ActionButton>(L"解散", ActionButton::Ghost, kNoIcon, kNoIcon));
  dissolveGroupButton->height = 28;
  dissolveGroupButton->tooltip = L"设备将移至未分组";
  dissolveGroupButton->visible = false;
  dissolveGroupButton->onClick = [this] { dissolveGroup(); };
}

// Trimmed for matching only. The clear tool and Esc look at the raw text, so a field holding just
// blanks filters nothing but can still be cleared.
std::wstring DevicesPage::searchText() const { return trim_blanks(searchField->textBox->text); }

void DevicesPage::setView(int v) {
  // The buttons are updated before the early return, so they match the requested view even when
  // the panel already shows it. The preference is written only on a real change.
  listTool->active = v == 0;
  cardTool->active = v == 1;
  listTool->Invalidate();
  cardTool->Invalidate();
  if (panel->view == v) return;
  panel->setView(v);
  pref_set_int(kViewPref, v);
}

void DevicesPage::setOrder(int o) {
  // The combo is set here too because command() can change the order without the user touching it.
  orderCombo->selected = o;
  orderCombo->Invalidate();
  if (o == sortOrder) return;
  sortOrder = o;
  pref_set_int(kOrderPref, o);
  refresh();
}

void DevicesPage::clearSearch() {
  if (searchField->textBox->text.empty()) return;
  searchField->textBox->SetText(L"");
  refresh();
}

bool DevicesPage::OnKeyDown(const ui::KeyEvent& e) {
  const ui::Host* h = FindHost();
  // Esc is taken only while the search box has both focus and text. Once it is empty, the next Esc
  // goes on to the base page.
  if (e.vk == VK_ESCAPE && h && h->focus == searchField->textBox && !searchField->textBox->text.empty()) {
    searchField->textBox->SetText(L"");
    refresh();
    return true;
  }
  return Page::OnKeyDown(e);
}

// Rebuilds both device lists from the stores and then everything derived from them. Call it after
// any change to stored devices; refresh() alone would go on showing the old entries.
void DevicesPage::reload() {
  if (!pendingForget.empty()) forgetPendingPrefs();
  localDevices = collectDevices(stores_);
  markPresence(localDevices, onlineCodes, presenceKnown);
  // Cleared first, so that an empty accountRaw leaves no account devices from an earlier load.
  accountDevices.clear();
  if (!accountRaw.empty()) {
    accountDevices = mergeAccountDevices(localDevices, accountRaw, ownDeviceCode(), onlineCodes, presenceKnown);
  }
  // Drops selected codes that are no longer local devices, so batch actions cannot act on a device
  // that has gone. erase() returns the next iterator, which keeps the loop valid.
  for (auto it = selection.begin(); it != selection.end();) {
    it = findDevice(localDevices, *it) ? std::next(it) : selection.erase(it);
  }
  if (localDevices.empty()) selecting = false;
  // Must precede refresh(), because it may reset a filter that no longer applies and refresh()
  // filters by it.
  syncChips();
  refresh();
}

DeviceList DevicesPage::filterAndSort(const DeviceList& list, const std::wstring& query) const {
  DeviceList out = filterByKind(filterDevices(list, query), filterKind, filterGroup);
  // Order 0 keeps the sequence the list came in. For 1 and 2 the value is cast to DeviceOrder, so
  // the numbers must agree with that enum; the stable sort leaves equal devices in their incoming
  // sequence.
  if (sortOrder == 1 || sortOrder == 2) {
    const DeviceOrder mode = static_cast<DeviceOrder>(sortOrder);
    std::stable_sort(out.begin(), out.end(),
                     [mode](const DeviceEntry& a, const DeviceEntry& b) { return compareDevices(mode, a, b); });
  }
  // Runs after the sort so that it has the last word on the sequence.
  favouritesFirst(out);
  return out;
}

// Derives all that is on screen from the loaded lists, the search text, the filter and the order.
// It reads no stores, so it is the cheaper step after a change of view state.
void DevicesPage::refresh() {
  const std::wstring q = searchText();
  clearTool->SetVisible(!searchField->textBox->text.empty());
  const DeviceList shownLocal = filterAndSort(localDevices, q);
  const DeviceList shownAccount = filterAndSort(accountDevices, q);
  // Only local devices enter shownCodes and shownCount, matching the selection, which holds local
  // devices only.
  shownCodes = deviceCodesOf(shownLocal);
  shownCount = shownCodes.size();
  firstLocalCode = shownCodes.empty() ? std::string() : shownCodes.front();
  // The account section sits above the local one, so its first device is the topmost hit and the
  // one Enter connects to.
  firstCode = shownAccount.empty() ? firstLocalCode : shownAccount.front().code;
  const size_t total = localDevices.size() + accountDevices.size();
  const size_t shown = shownLocal.size() + shownAccount.size();
  // With no devices at all there is nothing to search or filter, and the empty state offers its
  // own add button, so the header one is hidden as well.
  panel->toolRows[0]->SetVisible(total > 0);
  panel->toolRows[1]->SetVisible(total > 0);
  addButton->SetVisible(total > 0);

  std::wstring count;
  // With 12 devices and 3 shown under a search or filter the subtitle reads "3 / 12 台"; without
  // either it reads "共 12 台".
  if (total > 0 && (!q.empty() || filterKind != DeviceFilter::All)) {
    count = format_text(L"%1 / %2 台", {std::to_wstring(shown), std::to_wstring(total)});
  } else if (total > 0) {
    count = format_text(L"共 %1 台", {std::to_wstring(total)});
  }
  // Set before setGroups(), whose rebuild then decides whether the empty state is visible.
  if (shown == 0) setEmptyState(q);

  std::vector<DeviceListPanel::Group> sections;
  // Without account devices the local list needs no title. Otherwise both sections are passed, and
  // the panel skips one that is empty, title included.
  if (accountDevices.empty()) {
    sections.push_back({L"", shownLocal});
  } else {
    sections.push_back({format_text(L"我的账号 · %1 台", {std::to_wstring(shownAccount.size())}), shownAccount});
    sections.push_back({format_text(L"本地设备 · %1 台", {std::to_wstring(shownLocal.size())}), shownLocal});
  }
  panel->setGroups(std::move(sections), count);
  // Causes a second rebuild only if the mode or the checked codes differ from what the panel
  // already holds.
  panel->setSelection(selecting, selection);
  syncSelectionBar();
  syncAccountNote();
}

void DevicesPage::setEmptyState(const std::wstring& query) {
  // The tests run from the widest cause to the narrowest: no devices at all, then a search without
  // hits, then the filter. A search inside an empty filter therefore offers to clear the search.
  if (localDevices.empty() && accountDevices.empty()) {
    panel->setEmptyState(Icon::Devices, L"暂无设备", L"", L"添加设备", [this] { showAddDialog(); }, Icon::Plus);
  } else if (!query.empty()) {
    // Clearing is posted because it refreshes the page, which can set a new empty state and so
    // replace this very handler while it runs.
    panel->setEmptyState(
        Icon::Search, L"未找到设备", L"", L"清空搜索", [this] { alive_.post([this] { clearSearch(); }); }, kNoIcon);
  } else if (filterKind == DeviceFilter::Favourites) {
    panel->setEmptyState(Icon::Star, L"暂无收藏", L"", L"", nullptr, kNoIcon);
  } else if (filterKind == DeviceFilter::Ungrouped) {
    panel->setEmptyState(Icon::Layers, L"暂无未分组设备", L"", L"", nullptr, kNoIcon);
  } else {
    panel->setEmptyState(Icon::Layers, L"暂无设备", L"", L"", nullptr, kNoIcon);
  }
}

// Rebuilds the chips from all loaded devices, ignoring the search text, so their counts stay put
// while the user types.
void DevicesPage::syncChips() {
  DeviceList all = accountDevices;
  all.insert(all.end(), localDevices.begin(), localDevices.end());
  groupNames.clear();
  for (const DeviceEntry& e : all) {
    if (!e.group.empty() && std::find(groupNames.begin(), groupNames.end(), e.group) == groupNames.end()) {
      groupNames.push_back(e.group);
    }
  }
  std::sort(groupNames.begin(), groupNames.end(), nameLess);
  // A filter whose group, ungrouped chip or account chip is about to vanish falls back to all
  // devices; otherwise the list would be filtered by something the user can no longer see.
  const bool groupGone = filterKind == DeviceFilter::Group &&
                         std::find(groupNames.begin(), groupNames.end(), filterGroup) == groupNames.end();
  if (groupGone || (filterKind == DeviceFilter::Ungrouped && groupNames.empty()) ||
      (filterKind == DeviceFilter::Account && accountDevices.empty())) {
    filterKind = DeviceFilter::All;
    filterGroup.clear();
  }

  std::vector<std::pair<DeviceFilter, std::wstring>> filters;
  std::vector<std::wstring> names;
  // Appends to names and filters together, so a chip's index is also the index of its filter,
  // which selectChip() relies on. A group "Office" with 4 devices gets the label "Office 4".
  auto addChip = [&](const std::wstring& label, DeviceFilter kind, const std::wstring& group) {
    const size_t n = filterByKind(all, kind, group).size();
    names.push_back(format_text(L"%1 %2", {label, std::to_wstring(n)}));
    filters.emplace_back(kind, group);
  };
  addChip(L"全部", DeviceFilter::All, L"");
  if (!accountDevices.empty()) addChip(L"我的账号", DeviceFilter::Account, L"");
  addChip(L"收藏", DeviceFilter::Favourites, L"");
  for (const std::wstring& g : groupNames) addChip(g, DeviceFilter::Group, g);
  if (!groupNames.empty()) addChip(L"未分组", DeviceFilter::Ungrouped, L"");
  // The chips are replaced only when a label or count changed; the selected index is updated below
  // in either case.
  if (names != chipLabels) {
    chipLabels = names;
    chips->setItems(names);
  }
  chipFilters = std::move(filters);
  int selected = 0;
  for (size_t i = 0; i < chipFilters.size(); ++i) {
    if (chipFilters[i].first == filterKind && chipFilters[i].second == filterGroup) selected = static_cast<int>(i);
  }
  chips->selected = selected;
  chips->Invalidate();
  renameGroupButton->SetVisible(filterKind == DeviceFilter::Group);
  dissolveGroupButton->SetVisible(filterKind == DeviceFilter::Group);
}

void DevicesPage::selectChip(int index) {
  if (index < 0 || index >= static_cast<int>(chipFilters.size())) return;
  const auto& f = chipFilters[static_cast<size_t>(index)];
  if (f.first == filterKind && f.second == filterGroup) return;
  // f points into chipFilters, which syncChips() replaces, so both values are copied out before
  // that call.
  filterKind = f.first;
  filterGroup = f.second;
  syncChips();
  refresh();
}

// Searches local devices before account ones, so the local entry wins if both have the code. The
// pointer refers into the page's lists and must not be kept across reload(). Returns null for an
// unknown code.
const DeviceEntry* DevicesPage::entryOf(const std::string& code) const {
  for (const DeviceList* list : {&localDevices, &accountDevices}) {
    for (const DeviceEntry& e : *list) {
      if (e.code == code) return &e;
    }
  }
  return nullptr;
}

std::wstring DevicesPage::displayName(const std::string& code) const {
  const DeviceEntry* e = entryOf(code);
  return e && !e->name.empty() ? e->name : device_code_text(code);
}

void DevicesPage::copyCode(const std::string& code) {
  if (clipboard_set_text(code)) {
    toast(this, 3, L"已复制设备代码");
  } else {
    toast(this, 4, L"复制失败，请重试");
  }
}

// Builds the menu for both the more button and the context menu. The actions capture the code by
// value rather than the entry, because a reload may replace the entry while the menu is open.
std::vector<ui::MenuItem> DevicesPage::menuItems(const std::string& code) {
  const DeviceEntry* e = entryOf(code);
  // A code found in neither list counts as not from the account and therefore gets the remove
  // item.
  const bool account = e && e->account;
  std::vector<ui::MenuItem> items;
  ui::MenuItem connect(L"连接", false, [this, code] {
    if (onConnect) onConnect(code);
  });
  connect.shortcut = L"Enter";
  items.push_back(std::move(connect));
  if (deviceActions.connect) {
    appendDeviceConnectItems(items, code, deviceActions);
  } else {
    items.push_back(ui::MenuItem::Separator());
  }
  ui::MenuItem rename(L"重命名…", false, [this, code] { renameDevice(code); });
  rename.shortcut = L"F2";
  items.push_back(std::move(rename));
  appendGroupItems(items, code);
  items.push_back(ui::MenuItem::Separator());
  items.push_back(ui::MenuItem(L"复制设备代码", false, [this, code] { copyCode(code); }));
  appendDeviceToolItems(items, code, deviceActions);
  items.push_back(ui::MenuItem(L"填入设备代码", false, [this, code] {
    if (onFillCode) onFillCode(code);
  }));
  items.push_back(ui::MenuItem::Separator());
  appendDevicePrefItems(items, this, code, [this] { changed(); });
  // The separator is added only when an item follows: remove for local devices, or the account
  // link when the owner has set onOpenAccount.
  if (!account || onOpenAccount) items.push_back(ui::MenuItem::Separator());
  if (!account) {
    ui::MenuItem remove(L"从列表移除…", false, [this, code] { removeOne(code); });
    remove.shortcut = L"Delete";
    remove.danger = true;
    items.push_back(std::move(remove));
  } else if (onOpenAccount) {
    items.push_back(ui::MenuItem(L"在「账号」页管理…", false, [this] {
      if (onOpenAccount) onOpenAccount();
    }));
  }
  return items;
}

// Runs one text verb and logs the state afterwards. It returns false only for a verb it does not
// accept, which includes the changing verbs where kChangingVerbs is false. A known verb with an
// unusable argument changes nothing but still returns true.
bool DevicesPage::command(const std::wstring& text) {
  std::wstring arg;
  if (kChangingVerbs && text == L"view-list") {
    setView(0);
  } else if (kChangingVerbs && text == L"view-grid") {
    setView(1);
  } else if (kChangingVerbs && text == L"order-recent") {
    setOrder(0);
  } else if (kChangingVerbs && text == L"order-name") {
    setOrder(1);
  } else if (kChangingVerbs && text == L"order-code") {
    setOrder(2);
  } else if (startsWith(text, L"search:", &arg)) {
    searchField->textBox->SetText(arg);
    refresh();
  } else if (text == L"state") {
  } else if (kChangingVerbs && (startsWith(text, L"fav:", &arg) || startsWith(text, L"unfav:", &arg))) {
    std::string code;
    // Both verbs share this branch, so the first letter tells them apart: 'f' for "fav:", 'u' for
    // "unfav:".
    if (normalize_device_code(wide_to_utf8(arg), &code)) setFavourite({code}, text[0] == L'f', false);
  } else if (kChangingVerbs && startsWith(text, L"group:", &arg)) {
    const size_t eq = arg.find(L'=');
    std::string code;
    // Without '=' the first substr() takes the whole argument, so the npos test is what stops a
    // bare code from being moved. "group:CODE=" passes and gives an empty group name.
    if (normalize_device_code(wide_to_utf8(arg.substr(0, eq)), &code) && eq != std::wstring::npos) {
      moveToGroup({code}, arg.substr(eq + 1));
    }
  } else if (kChangingVerbs && (text == L"batch-fav" || text == L"batch-unfav")) {
    setFavourite(selectedCodes(), text == L"batch-fav", true);
  } else if (kChangingVerbs && startsWith(text, L"batch-group:", &arg)) {
    moveToGroup(selectedCodes(), arg);
  } else if (kChangingVerbs && text == L"batch-remove") {
    removeDevices(selectedCodes(), true);
  } else if (text == L"select-all" || text == L"select-none") {
    if (selecting) selectAll(text == L"select-all");
  } else if (text == L"select-on" || text == L"select-off") {
    const bool on = text == L"select-on";
    // Turning selection off empties it even if the mode was already off; the refresh runs only
    // when the mode changes.
    if (!on) selection.clear();
    if (on != selecting) {
      selecting = on;
      refresh();
    }
  } else if (startsWith(text, L"select:", &arg) || startsWith(text, L"unselect:", &arg)) {
    std::string code;
    // Needs selection mode and a local device, the same limit that reload() applies to the
    // selection.
    if (selecting && normalize_device_code(wide_to_utf8(arg), &code) && findDevice(localDevices, code)) {
      if (text[0] == L's') {
        selection.insert(code);
      } else {
        selection.erase(code);
      }
      panel->setSelection(selecting, selection);
      syncSelectionBar();
    }
  } else if (startsWith(text, L"filter:", &arg)) {
    // An unknown filter word falls through to all devices. A group name that no device has is also
    // turned into all devices by syncChips() below.
    DeviceFilter kind = DeviceFilter::All;
    std::wstring group;
    std::wstring name;
    if (arg == L"fav") {
      kind = DeviceFilter::Favourites;
    } else if (arg == L"none") {
      kind = DeviceFilter::Ungrouped;
    } else if (arg == L"acct") {
      kind = DeviceFilter::Account;
    } else if (startsWith(arg, L"g:", &name)) {
      kind = DeviceFilter::Group;
      group = name;
    }
    filterKind = kind;
    filterGroup = group;
    syncChips();
    refresh();
  } else {
    return false;
  }
  logState();
  return true;
}

void DevicesPage::changed() {
  if (onChanged) onChanged();
}

DeviceBook& DevicesPage::book() const { return stores_.book ? *stores_.book : DeviceBook::instance(); }

// Shows a message only when the health differs from the last one reported, so repeated calls stay
// quiet. A return to Ok is announced only after CannotOpen.
void DevicesPage::showDeviceBookHealth() {
  const DeviceBook::Health h = book().health();
  if (h == lastHealth) return;
  const DeviceBook::Health before = lastHealth;
  lastHealth = h;
  switch (h) {
    case DeviceBook::Health::Ok:
      if (before == DeviceBook::Health::CannotOpen) toast(this, 3, L"设备列表已恢复");
      break;
    case DeviceBook::Health::StartedOver:
      toast(this, 4, L"设备列表已损坏，已重置（原文件已备份）");
      break;
    case DeviceBook::Health::CannotOpen:
      toast(this, 4, L"设备列表暂时无法读取，修改不会保存");
      break;
    case DeviceBook::Health::ReadOnly:
      toast(this, 5, L"设备列表已损坏，修改不会保存");
      break;
  }
}

// Gate to pass before a change to the device book; true means the change must not go ahead. A book
// that was started over still accepts changes, while one that cannot be opened or is read-only
// does not.
bool DevicesPage::bookRefused() {
  if (refuseInServiceMode(this)) return true;
  const DeviceBook::Health h = book().health();
  if (h == DeviceBook::Health::Ok || h == DeviceBook::Health::StartedOver) return false;
  // Recorded as reported, so showDeviceBookHealth() does not repeat the message for the same
  // state.
  lastHealth = h;
  toast(this, 4,
        h == DeviceBook::Health::CannotOpen ? L"设备列表暂时无法读取，请稍后重试" : L"设备列表已损坏，修改不会保存");
  return true;
}

void DevicesPage::showSaveFailed() {
  const DeviceBook::Health before = lastHealth;
  showDeviceBookHealth();
  // The general message appears only if the health is unchanged; when it has changed,
  // showDeviceBookHealth() has dealt with the new state.
  if (lastHealth == before) toast(this, 4, L"设备列表保存失败，请稍后重试");
}

// Checks the book, writes, then reloads and tells the owner. On a failed save it stops before the
// reload, so the page keeps its entries and the owner hears of no change.
void DevicesPage::setFavourite(const std::vector<std::string>& codes, bool on, bool withToast) {
  if (codes.empty() || bookRefused()) return;
  // The toast counts the devices whose mark changes, not every entry the book touched.
  size_t flipped = 0;
  for (const std::string& code : codes) {
    const DeviceEntry* e = entryOf(code);
    // Compares with the loaded entries, so it must run before reload(). An unknown code counts as
    // unmarked: with three codes, one of them already a favourite, marking gives 2.
    if (e ? e->favourite != on : on) ++flipped;
  }
  bool ok = false;
  book().set_fav(codes, on, &ok);
  if (!ok) {
    showSaveFailed();
    return;
  }
  reload();
  changed();
  if (withToast) {
    toast(this, 3, format_text(on ? L"已收藏 %1 台设备" : L"已取消收藏 %1 台设备", {std::to_wstring(flipped)}));
  }
}

// The shown, total, first and favs figures cover local devices only; account devices are counted
// under acct. The first code can therefore differ from the one Enter connects to.
void DevicesPage::logState() const {
  size_t favs = 0;
  for (const DeviceEntry& e : localDevices) favs += e.favourite ? 1 : 0;
  const std::string filter = filterName(filterKind, filterGroup);
  log_message(kLogInfo, "app/pages/DevicesPage", __LINE__,
              "devices page: view=%s order=%s shown=%zu total=%zu first=%s acct=%zu favs=%zu groups=%zu "
              "selecting=%d selected=%zu filter=%s",
              panel->view == 1 ? "grid" : "list", orderName(sortOrder), shownCount, localDevices.size(),
              firstLocalCode.empty() ? "-" : firstLocalCode.c_str(), accountDevices.size(), favs, groupNames.size(),
              selecting ? 1 : 0, selection.size(), filter.c_str());
}

}  // namespace kelvaron

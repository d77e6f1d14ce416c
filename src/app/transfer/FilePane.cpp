/*
 * Shows one folder's listing with its tools, path bar, history and prompts, and leaves the file
 * work to the owner's callbacks. A move sets `path` and calls onNavigate; the owner's answer comes
 * back through showListing, which drops it if `path` has changed since, and rebuildRows then
 * filters, sorts and formats the entries. setLoading guards the wait with a delayed progress bar
 * and a timeout. updateTools derives the enabled state of tools and list from `path`, selection,
 * `browsable` and `loading`, so it has to run after these change. `serial` is raised on a reset or
 * disconnect, which voids prompts still open.
 */
#include "app/transfer/FilePane.h"

#include <algorithm>
#include <memory>

#include "app/kit/Buttons.h"
#include "app/kit/Icons.h"
#include "app/kit/Ink.h"
#include "app/kit/Prompts.h"
#include "app/kit/RowTable.h"
#include "app/kit/TextView.h"
#include "app/shell/TextFormat.h"
#include "app/transfer/PathBar.h"
#include "app/transfer/TransferTasks.h"
#include "app/transfer/TransferNames.h"
#include "core/base/LocalFs.h"
#include "core/base/Text.h"
#include "ui/controls/Status.h"
#include "ui/draw/Theme.h"
#include "ui/layers/Menu.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

Icon icon(int n) { return static_cast<Icon>(n); }

// The 8 DIP strip under the navigation row with the indeterminate bar laid
// 1 DIP inside its top and bottom edges.
class LoadSlot : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext&, float availableWidth) override { return {availableWidth, 8}; }
  void Layout(const ui::LayoutContext& c) override {
    if (children.empty()) return;
    // In the 8 DIP strip the bar runs from 1 to 7 and is 6 DIP high.
    children[0]->bounds = {0, 1, Width(), Height() - 1};
    children[0]->Layout(c);
  }
};

// The parent owns the tool; the returned pointer is for access only.
IconTool* addTool(ui::Widget* parent, int iconNumber, const wchar_t* tip) {
  IconTool* tool = parent->Add(std::make_unique<IconTool>(icon(iconNumber), IconTool::Toolbar, 28));
  tool->tooltip = tip;
  return tool;
}

// Folds A to Z only. Other letters must match exactly, so É and é count as different.
std::wstring lower_ascii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
  }
  return text;
}

// a < b comparing ASCII letters without case, without copying either.
bool less_ascii_nocase(const std::wstring& a, const std::wstring& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = a[i];
    wchar_t y = b[i];
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
    // The first differing unit decides; if there is none, the shorter text comes first, so "ab"
    // sorts before "ABC".
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Sort group: drives, then folders, then files. The drive flag is tested first, so an entry with
// both flags counts as a drive.
int kind_rank(const FsEntry& e) { return e.is_drive ? 0 : e.is_folder ? 1 : 2; }

// Times are in seconds. Zero, negative and too large values are shown as "--" rather than
// formatted.
bool modified_valid(int64_t modified) { return modified >= 1 && modified <= kLastValidModified; }

// "D:\a\b.txt" gives "b.txt"; a text without a backslash comes back whole.
std::wstring name_after_last_backslash(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring fill(const std::wstring& pattern, const std::wstring& value) { return format_text(pattern, {value}); }

}  // namespace

FilePane* addFilePane(ui::Widget* parent, const std::wstring& tagText, int tone) {
  FilePane* pane = parent->Add(std::make_unique<FilePane>(tagText, tone));
  pane->flex = 1;
  return pane;
}

// Builds the header, the navigation row, the list and the footer. The member pointers refer to
// widgets held by the tree, and the handlers capture `this`, so neither may be used once the pane
// is gone.
FilePane::FilePane(const std::wstring& tagText, int tone) : Panel(10, 10, 8) {
  align = Box::Stretch;
  Box* header = makeBox(this, Box::Horizontal, 8, Box::Center);
  header->minHeight = 28;
  header->Add(std::make_unique<ui::Tag>(tagText, tone));
  title = header->Add(std::make_unique<TextView>(L"", 4, Ink::Text));
  title->flex = 1;
  Box* tools = makeBox(header, Box::Horizontal, 6, Box::Center);
  newFolderTool = addTool(tools, 40, L"新建文件夹");
  newFolderTool->onClick = [this] { newFolder(); };
  renameTool = addTool(tools, 77, L"重命名");
  renameTool->visible = false;
  renameTool->onClick = [this] { renameChecked(); };
  deleteTool = addTool(tools, 110, L"删除");
  deleteTool->visible = false;
  deleteTool->onClick = [this] { deleteChecked(); };
  eyeTool = addTool(tools, 34, L"显示隐藏的文件");
  eyeTool->onClick = [this] {
    if (onShowHiddenToggled) {
      // The callback is copied before the call, here and elsewhere in this class, so that a
      // handler may replace or clear the member while it runs. The switch itself is not flipped
      // here; setShowHidden does that.
      auto toggled = onShowHiddenToggled;
      toggled(!showHidden);
    }
  };
  extras = makeBox(header, Box::Horizontal, 6, Box::Center);
  extras->visible = false;

  Box* body = makeBox(this, Box::Vertical, 0, Box::Stretch);
  body->flex = 1;
  Box* nav = makeBox(body, Box::Horizontal, 6, Box::Center);
  backTool = addTool(nav, 3, L"后退");
  backTool->onClick = [this] { goBack(); };
  upTool = addTool(nav, 7, L"上一级");
  upTool->onClick = [this] {
    if (!path.empty()) navigate(parentFolder(path));
  };
  refreshTool = addTool(nav, 88, L"刷新");
  // Calls onNavigate directly: the path stays the same, so there is nothing to validate or to add
  // to the history.
  refreshTool->onClick = [this] {
    if (onNavigate) {
      auto go = onNavigate;
      go(path);
    }
  };
  pathBar = nav->Add(std::make_unique<PathBar>());
  pathBar->flex = 1;
  pathBar->onNavigate = [this](const std::wstring& folder, bool focus) {
    if (!navigate(folder)) return false;
    if (focus) {
      // The list is disabled while loading and cannot take the focus yet; setLoading(false) hands
      // it over later.
      if (loading) {
        refocusAfterLoad = true;
      } else {
        focusList();
      }
    }
    return true;
  };
  loadSlot = body->Add(std::make_unique<LoadSlot>());
  loadSlot->visible = false;
  loadBar = loadSlot->Add(std::make_unique<ui::ProgressBar>());

  list = body->Add(std::make_unique<RowTable>());
  list->flex = 1;
  list->checkColumn = true;
  list->selectAllBox = true;
  list->hasIcons = true;
  list->visibleRows = 3;
  RowTable::Column name = tableColumn(L"名称", 0, 1, 0, 0, true);
  name.minWidth = 140;
  list->setColumns({name, tableColumn(L"修改日期", 96, 1, 0, 2, true), tableColumn(L"大小", 72, 1, 2, 2, true)});
  list->sortColumn = 0;
  list->onActivate = [this](int row) { activateRow(row); };
  list->onSelectionChanged = [this] {
    updateTools();
    changed();
  };
  list->onHeaderClick = [this](int column) { headerClicked(column); };
  list->onContextMenu = [this](int row, const ui::ContextMenuEvent& e) { showMenu(row, e); };

  footer = Add(std::make_unique<TextView>(L"", 2, Ink::Secondary));
  footer->align = 2;
  footer->visible = false;
  // Has to come last: it reads the path bar, the list and the tools made above.
  updateTools();
}

// Both timers' callbacks capture `this` and must not fire after destruction.
FilePane::~FilePane() {
  listTimer_.stop();
  revealTimer_.stop();
}

void FilePane::changed() {
  if (onChanged) {
    auto callback = onChanged;
    callback();
  }
}

void FilePane::focusList() {
  if (ui::Host* h = FindHost()) h->SetFocus(list, ui::FocusByKeyboard);
}

void FilePane::setFooter(const std::wstring& text) {
  footer->setText(text);
  footer->SetVisible(!text.empty());
}

// Rows, their folder flags and the listing go together, because activateRow uses a row's number as
// an index into rowIsFolder.
void FilePane::clearListing() {
  rowIsFolder.clear();
  listing = FsListing{};
  list->setRows({});
}

// An empty text stands for the root, the list of drives. True means the move was accepted and
// requested, not that the folder could be opened; on false the path and history are unchanged.
bool FilePane::navigate(const std::wstring& raw) {
  std::wstring folder = raw.empty() ? raw : normalize_path(raw);
  if (!folder.empty() && !is_plain_drive_path(folder)) {
    toast(this, theme::Warning, kBadPathToast);
    updateTools();
    return false;
  }
  // Records the folder being left, which may be the empty root path. Going to the same folder adds
  // nothing but still calls onNavigate below, so it acts as a reload.
  if (folder != path) {
    history.push_back(path);
    while (history.size() > kMaxPaneHistory) history.pop_front();
  }
  path = folder;
  updateTools();
  if (onNavigate) {
    auto go = onNavigate;
    go(path);
  }
  return true;
}

// Sets the starting folder without requesting a listing; the caller has to do that. The history is
// replaced by a single root entry, so going back from here leads to the list of drives.
bool FilePane::startAt(const std::wstring& raw) {
  const std::wstring folder = normalize_path(raw);
  if (folder.empty() || !is_plain_drive_path(folder)) return false;
  history.assign(1, std::wstring());
  path = folder;
  updateTools();
  return true;
}

void FilePane::goBack() {
  if (history.empty()) return;
  // Bypasses navigate, which would push the folder being left and make two folders alternate
  // forever. The entry is removed before the callback runs, so a handler that navigates sees the
  // final history.
  path = history.back();
  history.pop_back();
  updateTools();
  if (onNavigate) {
    auto go = onNavigate;
    go(path);
  }
}

// Turning loading off leaves the list and the refresh tool disabled unless the focus is restored;
// callers follow up with updateTools, which enables them again.
void FilePane::setLoading(bool on) {
  if (on) {
    ui::Host* h = FindHost();
    // Disabling the list costs it the keyboard focus, so this is remembered for the end of the
    // load.
    if (h && h->focus == list) refocusAfterLoad = true;
    loading = true;
    list->enabled = false;
    refreshTool->enabled = false;
    list->Invalidate();
    refreshTool->Invalidate();
    // Old rows stay visible during a refresh; the reading notice appears only in an empty list.
    if (list->rows.empty()) list->setEmpty(icon(21), L"正在读取…", L"");
    if (!loadSlot->visible) {
      // The bar waits for kLoadRevealMs, so a quick answer does not make it flash. The callback
      // checks `loading` again in case the load has ended.
      revealTimer_.start(kLoadRevealMs, [this] {
        if (!loading) return;
        loadSlot->SetVisible(true);
        loadBar->SetIndeterminate(true);
      });
    }
    listTimer_.start(kListTimeoutMs, [this] { onListTimeout(); });
    return;
  }
  loading = false;
  revealTimer_.stop();
  loadSlot->SetVisible(false);
  loadBar->SetIndeterminate(false);
  listTimer_.stop();
  if (refocusAfterLoad) {
    ui::Host* h = FindHost();
    // Returns the focus only if nothing else has taken it meanwhile. The list is enabled first
    // because a disabled one cannot receive it.
    if (h && !h->focus) {
      list->enabled = true;
      focusList();
    }
  }
  refocusAfterLoad = false;
}

void FilePane::onListTimeout() {
  if (!loading) return;
  setLoading(false);
  // A failed refresh of the folder on display keeps its rows and adds a footer note. After a move
  // the rows belong to another folder and are replaced by the message.
  if (listing.path == path && listing.ok && !list->rows.empty()) {
    setFooter(L"对方无响应，请刷新重试");
  } else {
    clearListing();
    list->setEmpty(icon(1), L"对方无响应", L"请点击刷新重试");
    setFooter(L"");
  }
  updateTools();
  changed();
}

void FilePane::showListing(const FsListing& incoming) {
  // A late answer for a folder the user has already left is dropped, and the current load goes on
  // waiting.
  if (incoming.path != path) return;
  setLoading(false);
  // Worked out before `listing` is overwritten. A new folder, or one that failed before, starts at
  // the top; a refresh keeps the scroll position.
  const bool scrollTop = incoming.path != listing.path || !listing.ok;
  listing = incoming;
  rebuildRows();
  if (scrollTop) list->scrollTo(0, false);
}

// Turns `listing` into table rows, or into a message if there is nothing to show. Also run when
// the sort order or the hidden switch changes, without asking the owner for a new listing.
void FilePane::rebuildRows() {
  rowIsFolder.clear();
  if (!listing.ok) {
    list->setRows({});
    // The refusal texts apply at the root with a refusedHint set; a failure deeper down concerns
    // that one folder.
    if (!path.empty() || refusedHint.empty()) {
      list->setEmpty(icon(1), L"无法打开文件夹", L"文件夹不存在或无权限");
    } else if (listing.refusal == kFsRefusedNoUserToken) {
      // The host allows file work but could not act as its signed-in user.
      list->setEmpty(icon(58), L"无法查看对方文件", L"对方无法以登录用户的身份访问文件");
    } else if (listing.refusal == kFsRefusedFailed) {
      list->setEmpty(icon(58), L"无法查看对方文件", L"对方无法读取文件列表");
    } else {
      list->setEmpty(icon(58), L"无法查看对方文件", refusedHint);
    }
    setFooter(L"");
    updateTools();
    changed();
    return;
  }
  if (!path.empty()) {
    list->setEmpty(icon(39), L"空文件夹", emptyHint);
  } else {
    list->setEmpty(icon(31), L"暂无可用磁盘", L"");
  }
  setFooter(listing.truncated ? fill(L"条目过多，仅显示前 %1 项", std::to_wstring(kMaxListEntries)) : L"");

  // Pointers into listing.entries avoid copying the entries; they hold as long as `listing` is not
  // changed, which is the case to the end of this method.
  std::vector<const FsEntry*> shown;
  size_t hiddenCount = 0;
  for (const FsEntry& e : listing.entries) {
    if (e.hidden && !showHidden) {
      ++hiddenCount;
      continue;
    }
    shown.push_back(&e);
  }
  // Name ascending shows the entries in the order they were delivered, without sorting.
  if (sortColumn != 0 || sortDescending) {
    const int column = sortColumn;
    const bool descending = sortDescending;
    std::stable_sort(shown.begin(), shown.end(), [column, descending](const FsEntry* a, const FsEntry* b) {
      const int ka = kind_rank(*a);
      const int kb = kind_rank(*b);
      // Groups keep their order in both directions: with size descending, folders still come
      // before a 5 GB file.
      if (ka != kb) return ka < kb;
      if (column == 1) return descending ? a->modified > b->modified : a->modified < b->modified;
      if (column == 2) return descending ? a->size > b->size : a->size < b->size;
      // Reached only for column 0, and then the order is descending, hence the swapped arguments.
      return less_ascii_nocase(b->name, a->name);
    });
  }

  std::vector<RowTable::Row> rows;
  rows.reserve(shown.size());
  for (const FsEntry* e : shown) {
    RowTable::Row row;
    // The key holds the real path, which opening, renaming and deleting use; the cells and the
    // tooltip show a copy with control characters masked.
    row.key = e->path;
    row.icon = icon(e->is_drive ? 31 : e->is_folder ? 38 : 35);
    row.iconInk = e->hidden ? Ink::Muted : e->is_folder && !e->is_drive ? Ink::Accent : Ink::Secondary;
    const bool valid = modified_valid(e->modified);
    // Seconds to milliseconds: 1700000000 becomes 1700000000000.
    const uint64_t ms = valid ? static_cast<uint64_t>(e->modified) * 1000 : 0;
    row.cells = {mask_control_chars(e->name), valid ? format_day(ms) : L"--",
                 e->is_folder || e->is_drive ? L"--" : format_bytes(e->size)};
    row.tooltip = mask_control_chars(e->path);
    if (valid) row.tooltip += L"\n修改于 " + format_clock(ms);
    if (has_control_chars(e->name)) row.tooltip += L"\n名称含控制字符，已显示为 \uFFFD";
    rowIsFolder.push_back(e->is_folder || e->is_drive);
    rows.push_back(std::move(row));
  }
  // Replaces the empty-folder text set above when the folder has entries but the filter removed
  // them all.
  if (rows.empty() && hiddenCount > 0) {
    list->setEmpty(icon(34), L"仅有隐藏项目", fill(L"%1 项已隐藏，点击眼睛图标显示", std::to_wstring(hiddenCount)));
  }
  list->setRows(std::move(rows));
  updateTools();
  changed();
}

void FilePane::headerClicked(int column) {
  if (column < 0 || column > 2) return;
  if (column == sortColumn) {
    sortDescending = !sortDescending;
  } else {
    sortColumn = column;
    // A newly chosen column starts with its usual direction: names ascending, dates and sizes
    // descending. Clicking size twice from the name order thus gives descending, then ascending.
    sortDescending = column != 0;
  }
  list->sortColumn = sortColumn;
  list->sortDescending = sortDescending;
  list->Invalidate();
  // Otherwise the new order is just stored and takes effect when rows are next built.
  if (listingCurrent()) rebuildRows();
}

void FilePane::setShowHidden(bool on) {
  eyeTool->icon = icon(on ? 33 : 34);
  eyeTool->tooltip = on ? L"已显示隐藏的文件，点击取消" : L"显示隐藏的文件";
  eyeTool->active = on;
  eyeTool->Invalidate();
  // Checked after the button is updated, so a repeated call still brings its look in line with
  // `on`.
  if (on == showHidden) return;
  showHidden = on;
  if (listingCurrent()) rebuildRows();
}

void FilePane::setBrowsable(bool on) {
  browsable = on;
  pathBar->enabled = on;
  list->enabled = on && !loading;
  pathBar->OnStateChanged();
  if (!on) {
    // Prompts opened before this compare their saved number with `serial` and do nothing when
    // answered.
    ++serial;
    clearListing();
    list->setEmpty(icon(49), L"对方版本过低", L"不支持浏览，文件将发送到对方桌面");
    setFooter(L"");
  }
  updateTools();
}

// Keeps `path` and the history, unlike resetToRoot; the tools are off because `browsable` is
// false. The message is set after setLoading and clearListing so that it is the one left showing.
void FilePane::showDisconnected() {
  ++serial;
  browsable = false;
  setLoading(false);
  pathBar->enabled = false;
  pathBar->OnStateChanged();
  clearListing();
  list->setEmpty(icon(56), L"未连接", L"连接后可浏览对方文件");
  setFooter(L"");
  updateTools();
}

// Requests no listing and does not call changed(); the pane stays empty until a listing for the
// root arrives.
void FilePane::resetToRoot() {
  ++serial;
  setLoading(false);
  path.clear();
  history.clear();
  clearListing();
  setFooter(L"");
  updateTools();
}

void FilePane::clearSelection() {
  list->selection.clear();
  std::fill(list->checked.begin(), list->checked.end(), 0);
  list->Invalidate();
  updateTools();
  changed();
}

// `path` is the source and the path bar follows it. Each tool is repainted only if its state
// changes.
void FilePane::updateTools() {
  if (pathBar->path != path) {
    pathBar->path = path;
    pathBar->rebuildCrumbs();
  }
  const size_t selected = list->selectedRows().size();
  const auto set = [](IconTool* tool, bool on) {
    if (tool->enabled == on) return;
    tool->enabled = on;
    // Keeps the keyboard focus from staying on a button that no longer reacts.
    if (!on) tool->ReleaseFocusWithin();
    tool->Invalidate();
  };
  set(backTool, browsable && !history.empty());
  set(upTool, browsable && !path.empty());
  set(newFolderTool, browsable && !path.empty());
  set(renameTool, browsable && modifiable && !path.empty() && selected == 1);
  set(deleteTool, browsable && modifiable && !path.empty() && selected >= 1);
  set(refreshTool, browsable && !loading);
  const bool listOn = browsable && !loading;
  if (list->enabled != listOn) {
    list->enabled = listOn;
    list->Invalidate();
  }
}

void FilePane::setTitle(const std::wstring& text) {
  title->setText(text);
  title->tooltip = text;
}

// Searches the whole listing, hidden entries included. False does not prove the name is free: the
// listing may be cut short or not current.
bool FilePane::hasEntry(const std::wstring& name) const {
  if (!listingCurrent()) return false;
  const std::wstring wanted = lower_ascii(name);
  for (const FsEntry& e : listing.entries) {
    if (lower_ascii(e.name) == wanted) return true;
  }
  return false;
}

std::vector<std::wstring> FilePane::selectedPaths() const {
  std::vector<std::wstring> out;
  for (int row : list->selectedRows()) {
    if (row >= 0 && static_cast<size_t>(row) < list->rows.size()) out.push_back(list->rows[static_cast<size_t>(row)].key);
  }
  return out;
}

void FilePane::setModifiable(bool on) {
  modifiable = on;
  renameTool->SetVisible(on);
  deleteTool->SetVisible(on);
  updateTools();
}

// Read when the context menu is built, so a menu already open keeps the old label. An empty label
// leaves the entry out.
void FilePane::setAction(const std::wstring& label, bool enabled) {
  actionLabel = label;
  actionEnabled = enabled;
}

void FilePane::activateRow(int row) {
  // Files and row numbers out of range are ignored; rowIsFolder has one flag for each row, in the
  // same order.
  if (row < 0 || static_cast<size_t>(row) >= rowIsFolder.size() || !rowIsFolder[static_cast<size_t>(row)]) return;
  navigate(list->rows[static_cast<size_t>(row)].key);
}

void FilePane::newFolder() {
  if (path.empty()) {
    toast(this, theme::Info, L"请先打开一个文件夹");
    return;
  }
  // The prompt may be answered after the pane has moved on. The folder is kept from the time of
  // asking, so the new one is created where the question said.
  const uint64_t asked = serial;
  const std::wstring folder = path;
  askText(this, L"新建文件夹", fill(L"在 %1 下新建文件夹：", mask_control_chars(folder)), L"文件夹名称", L"", L"创建",
          [this, asked, folder](const std::wstring& answer) {
            if (serial != asked || !onNewFolder) return;
            const std::wstring error = validateFileName(answer);
            if (!error.empty()) {
              toast(this, theme::Warning, error);
              return;
            }
            std::wstring full = folder;
            // "D:\" already ends in a backslash and gives "D:\New"; "D:\Docs" gets one and gives
            // "D:\Docs\New". The empty path was turned away above, so back() has a character to
            // read.
            if (full.back() != L'\\') full += L'\\';
            full += answer;
            auto make = onNewFolder;
            make(full);
          },
          kMaxTypedNameUnits);
}

void FilePane::renameChecked() {
  const std::vector<std::wstring> paths = selectedPaths();
  if (paths.size() != 1 || path.empty()) return;
  const std::wstring target = paths.front();
  const std::wstring name = name_after_last_backslash(target);
  const std::wstring shown = mask_control_chars(name);
  const uint64_t asked = serial;
  askText(this, L"重命名", fill(L"重命名「%1」为：", shown), L"新名称", shown, L"重命名",
          [this, asked, target, name, shown](const std::wstring& answer) {
            if (serial != asked) return;
            // The field starts with the masked name. Accepting it untouched must not count as a
            // rename, or the replacement characters would end up in the real name.
            if (answer == name || answer == shown) return;
            const std::wstring error = validateFileName(answer);
            if (!error.empty()) {
              toast(this, theme::Warning, error);
              return;
            }
            // A change of letter case alone, "a.txt" to "A.txt", skips the check, since the entry
            // would collide with itself.
            if (lower_ascii(answer) != lower_ascii(name) && hasEntry(answer)) {
              toast(this, theme::Warning, fill(L"「%1」已存在", answer));
              return;
            }
            if (onRename) {
              auto rename = onRename;
              rename(target, answer);
            }
          },
          kMaxTypedNameUnits);
}

void FilePane::deleteChecked() {
  const std::vector<std::wstring> paths = selectedPaths();
  if (paths.empty() || path.empty()) return;
  const std::wstring question =
      paths.size() == 1 ? fill(L"删除对方电脑上的「%1」？", mask_control_chars(name_after_last_backslash(paths.front())))
                        : fill(L"删除对方电脑上的 %1 项？", std::to_wstring(paths.size()));
  const uint64_t asked = serial;
  // The other side may delete for good (its recycle bin switched off, or a
  // drive without one): the question promises no way back.
  confirmDanger(this, L"删除对方电脑上的文件", question + L"删除的内容可能无法恢复", L"删除", [this, asked, paths] {
    if (serial != asked) return;
    if (onDelete) {
      auto remove = onDelete;
      remove(paths);
    }
    clearSelection();
  });
}

// Lists the same entries in the same order as showMenu, with "-" for a separator, so the two must
// be changed together. A negative row means the empty area and gives just the last two.
std::vector<std::wstring> FilePane::menuLabels(int row) const {
  std::vector<std::wstring> out;
  if (row >= 0) {
    out.push_back(L"打开");
    if (!actionLabel.empty()) out.push_back(actionLabel);
    if (onRename || onDelete) {
      out.push_back(L"-");
      out.push_back(L"重命名");
      out.push_back(L"删除");
    }
    out.push_back(L"-");
  }
  out.push_back(L"新建文件夹");
  out.push_back(L"刷新");
  return out;
}

void FilePane::showMenu(int row, const ui::ContextMenuEvent& e) {
  ui::Host* h = FindHost();
  if (!h) return;
  const bool usable = browsable && !path.empty();
  const std::vector<int> selected = list->selectedRows();
  std::vector<ui::MenuItem> items;
  if (row >= 0) {
    ui::MenuItem open(L"打开", false, [this, selected] {
      // Uses the selection from when the menu opened; activateRow checks the row number again, as
      // the rows may have been rebuilt since.
      if (selected.size() == 1) activateRow(selected.front());
    });
    open.enabled = selected.size() == 1 && static_cast<size_t>(selected.front()) < rowIsFolder.size() &&
                   rowIsFolder[static_cast<size_t>(selected.front())];
    items.push_back(std::move(open));
    if (!actionLabel.empty()) {
      ui::MenuItem action(actionLabel, false, [this] {
        if (onAction) {
          auto run = onAction;
          run();
        }
      });
      action.enabled = actionEnabled;
      items.push_back(std::move(action));
    }
    if (onRename || onDelete) {
      items.push_back(ui::MenuItem::Separator());
      ui::MenuItem rename(L"重命名", false, [this] { renameChecked(); });
      // Same conditions as for the toolbar buttons in updateTools: one item to rename, at least
      // one to delete.
      rename.enabled = modifiable && usable && selected.size() == 1;
      items.push_back(std::move(rename));
      ui::MenuItem remove(L"删除", false, [this] { deleteChecked(); });
      remove.enabled = modifiable && usable && !selected.empty();
      remove.danger = true;
      items.push_back(std::move(remove));
    }
    items.push_back(ui::MenuItem::Separator());
  }
  ui::MenuItem make(L"新建文件夹", false, [this] { newFolder(); });
  make.enabled = usable;
  items.push_back(std::move(make));
  ui::MenuItem refresh(L"刷新", false, [this] {
    if (onNavigate) {
      auto go = onNavigate;
      go(path);
    }
  });
  refresh.enabled = browsable && !loading;
  items.push_back(std::move(refresh));
  h->ShowContextMenu(std::move(items), e, list);
}

}  // namespace kelvaron

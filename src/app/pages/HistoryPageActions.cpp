// The history page's actions on one entry and on the whole history: connect
// again, copy, add to the device book, block and unblock, delete, clear, and
// the CSV export.
#include "app/kit/Buttons.h"
#include "app/kit/Prompts.h"
#include "app/pages/HistoryCsv.h"
#include "app/pages/HistoryList.h"
#include "app/pages/HistoryPage.h"
#include "app/shell/AppClock.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "core/store/DeviceBook.h"
#include "core/store/DeviceNames.h"
#include "core/store/TrustStore.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// Puts in a separator only after a real item, so a menu never starts with one or shows two in a
// row. An incoming entry with no address and no fp therefore gets "删除记录" alone.
void addSeparator(std::vector<ui::MenuItem>& items) {
  if (!items.empty() && !items.back().separator) items.push_back(ui::MenuItem::Separator());
}

ui::MenuItem item(const std::wstring& text, std::function<void()> run, bool enabled = true) {
  ui::MenuItem m(text, false, std::move(run));
  m.enabled = enabled;
  return m;
}

}  // namespace

// Builds the menu from what the entry holds: outgoing entries get the connect, copy and add items,
// incoming ones the copy and block items. The lambdas capture the entry by value, because a click
// may come after a reload has replaced the list it was taken from. Items that change the history
// or the block list are greyed while readOnly is set, and their handlers test it again.
std::vector<ui::MenuItem> HistoryPage::menuFor(const HistoryEntry& entry) {
  std::vector<ui::MenuItem> items;
  if (entry.outgoing) {
    if (entry.canReconnect) {
      items.push_back(item(L"再次连接", [this, entry] { connectAgain(entry); }));
      appendDeviceConnectItems(items, connectTextOf(entry), deviceActions);
      // If neither of the next two items applies, the later addSeparator finds this one at the end
      // and adds no second.
      addSeparator(items);
    }
    if (!entry.target.empty()) {
      items.push_back(item(entry.deviceCode.empty() ? L"复制地址" : L"复制设备代码", [this, entry] { copyTarget(entry); }));
    }
    if (!entry.deviceCode.empty() && !entry.inMyDevices) {
      items.push_back(item(L"加入我的设备", [this, entry] { addToMyDevices(entry); }));
    }
  } else {
    if (!entry.target.empty()) items.push_back(item(L"复制对方地址", [this, entry] { copyTarget(entry); }));
    if (!entry.fp.empty()) {
      if (entry.blocked) {
        items.push_back(item(L"移出黑名单", [this, entry] { setBlocked(entry, false); }, !readOnly));
      } else {
        items.push_back(item(L"加入黑名单…", [this, entry] { askBlock(entry); }, !readOnly));
      }
    }
  }
  addSeparator(items);
  items.push_back(item(L"删除记录", [this, entry] { deleteEntry(entry); }, !readOnly));
  return items;
}

void HistoryPage::connectAgain(const HistoryEntry& entry) {
  // The menu leaves this action out for such an entry, but the method is public, so it checks
  // again before asking for a connection.
  if (!entry.canReconnect) {
    toast(this, 2, L"无法再次连接");
    return;
  }
  if (onConnect) onConnect(connectTextOf(entry));
}

void HistoryPage::copyTarget(const HistoryEntry& entry) {
  if (!clipboard_set_text(connectTextOf(entry))) {
    toast(this, 4, L"复制失败，请重试");
    return;
  }
  // Chooses the wording by the same fields as the menu label: incoming first, then an outgoing
  // entry without a device code, then one with a code.
  const wchar_t* text = !entry.outgoing ? L"已复制对方地址" : entry.deviceCode.empty() ? L"已复制地址" : L"已复制设备代码";
  toast(this, 3, text);
}

// Collects the names borne by other devices, from the account and from the device book, for the
// duplicate test in addToMyDevices. The device with `code` is left out, so its own name elsewhere
// does not count as taken.
std::vector<std::wstring> HistoryPage::namesInUse(const std::string& code) {
  std::vector<std::wstring> names;
  for (const AccountDevice& d : accountDevices) {
    std::string other;
    // The order matters: `other` is filled by the normalization, and comparing the raw account
    // code instead could miss a match that differs in spelling alone. An entry whose code cannot
    // be normalized is skipped.
    if (d.current || d.name.empty() || !normalize_device_code(d.code, &other) || other == code) continue;
    names.push_back(utf8_to_wide(d.name));
  }
  for (const DeviceBook::Entry& e : book_.snapshot()) {
    if (e.code != code && !e.name.empty()) names.push_back(utf8_to_wide(e.name));
  }
  return names;
}

void HistoryPage::addToMyDevices(HistoryEntry entry) {
  if (entry.deviceCode.empty() || refuseInServiceMode(this)) return;
  // The entry's inMyDevices mark can be older than the book. A device found here is not added
  // twice; the reload brings the list up to date, and the toast prefers the book's name over the
  // entry's.
  if (book_.contains(entry.deviceCode)) {
    const std::wstring bookName = utf8_to_wide(book_.name_of(entry.deviceCode));
    reload();
    toast(this, 2, format_text(L"「%1」已在我的设备中", {bookName.empty() ? entry.displayName : bookName}));
    return;
  }
  const DeviceBook::Health health = book_.health();
  // Adding goes on with a book that is Ok or StartedOver. In any other state it stops before the
  // change, and the toast tells a book that cannot be opened from a damaged one.
  if (health != DeviceBook::Health::Ok && health != DeviceBook::Health::StartedOver) {
    toast(this, 4, health == DeviceBook::Health::CannotOpen ? L"设备列表暂时无法读取，请稍后重试"
                                                             : L"设备列表已损坏，修改不会保存");
    return;
  }
  std::wstring name = pickBookName(entry);
  const DeviceNameKind verdict = device_name_kind(name, namesInUse(entry.deviceCode));
  // A name that is already taken or looks like a device code is dropped, yet the device is still
  // added, without a name. The verdict is kept so that the closing toast can say why.
  if (verdict != DeviceNameKind::Ordinary) name.clear();
  const DeviceBook::AddResult result = book_.add(entry.deviceCode, wide_to_utf8(name));
  // A failed add leaves before the reload and onDevicesChanged, so listeners hear of real
  // additions alone.
  if (result == DeviceBook::AddResult::InvalidCode || result == DeviceBook::AddResult::NotWritten) {
    toast(this, 4, L"添加失败，请稍后重试");
    return;
  }
  reload();
  if (onDevicesChanged) onDevicesChanged();
  switch (verdict) {
    case DeviceNameKind::Duplicate: toast(this, 4, L"已加入我的设备（名称与已有设备重复，未采用）"); break;
    case DeviceNameKind::LooksLikeCode: toast(this, 4, L"已加入我的设备（名称疑似设备代码，未采用）"); break;
    case DeviceNameKind::Ordinary:
      toast(this, 3, format_text(L"已将「%1」加入我的设备", {name.empty() ? entry.displayName : name}));
      break;
  }
}

// The lambda holds its own copy of the entry, so the answer does not depend on the list staying as
// it was. setBlocked repeats the readOnly test at that time.
void HistoryPage::askBlock(const HistoryEntry& entry) {
  if (readOnly) return;
  const std::wstring label = blockLabel(entry);
  confirmDanger(this, L"加入黑名单", format_text(L"%1将无法连接本机，输入正确密码也会被拒绝", {label}), L"加入黑名单",
                [this, entry] { setBlocked(entry, true); });
}

// Reloads whether or not the save worked, because a change can hold in memory without reaching the
// disk. The label comes from the method's own copy, which the reload leaves alone.
void HistoryPage::setBlocked(HistoryEntry entry, bool block) {
  if (readOnly || entry.fp.empty() || refuseInServiceMode(this)) return;
  const bool saved = block ? trust_.block(entry.fp, wide_to_utf8(cleanPeerName(entry))) : trust_.unblock(entry.fp);
  reload();
  const std::wstring label = blockLabel(entry);
  if (saved) {
    toast(this, 3, format_text(block ? L"已将%1加入黑名单" : L"已将%1移出黑名单", {label}));
    return;
  }
  // A full block list changes nothing: saying it was blocked would be false.
  if (block && !trust_.is_blocked(entry.fp)) {
    toast(this, 4, L"黑名单已满，无法加入");
    return;
  }
  // A block that gets here is in force although it was not saved, so the text reports it as done
  // and then warns about the next start. is_readable chooses between a failed save and a record
  // that is unavailable.
  std::wstring text = format_text(block ? L"已将%1加入黑名单" : L"已将%1移出黑名单", {label});
  text += trust_.is_readable() ? L"（黑名单记录保存失败，重启后此修改将丢失）" : L"（黑名单记录暂不可用，重启后此修改可能丢失）";
  toast(this, 4, text);
}

// Reloads on every result, so a row whose record is already gone does not linger after NotFound.
// onHistoryChanged runs after a real removal alone.
void HistoryPage::deleteEntry(HistoryEntry entry) {
  if (readOnly || refuseInServiceMode(this)) return;
  const SessionHistory::RemoveResult result = history_.remove(entry);
  reload();
  switch (result) {
    case SessionHistory::RemoveResult::Removed:
      if (onHistoryChanged) onHistoryChanged();
      toast(this, 3, L"已删除记录");
      break;
    case SessionHistory::RemoveResult::NotFound: toast(this, 4, L"记录不存在"); break;
    case SessionHistory::RemoveResult::NotWritten: toast(this, 4, L"删除失败，请稍后重试"); break;
  }
}

// Counts the whole store and not the filtered view: with 3 rows shown out of 40 stored, the prompt
// says 40, which is what clearing deletes.
void HistoryPage::clearAll() {
  const size_t count = history_.size();
  if (readOnly || count == 0) return;
  confirmDanger(this, L"清空连接记录",
                format_text(L"将删除全部 %1 条记录。未手动添加的设备会从「我的设备」中移除", {std::to_wstring(count)}),
                L"清空", [this] { clearConfirmed(); });
}

// Tests readOnly again, since the state may have changed while the prompt was open. If clearing
// fails, the search and filter stay as they were; after success resetView comes before reload, so
// the list is rebuilt with the filters already emptied.
void HistoryPage::clearConfirmed() {
  if (readOnly || refuseInServiceMode(this)) return;
  if (!history_.clear()) {
    reload();
    toast(this, 4, L"清空失败，请稍后重试");
    return;
  }
  resetView();
  reload();
  if (onHistoryChanged) onHistoryChanged();
  toast(this, 3, L"已清空连接记录");
}

// Exports `shown`, the filtered list, in contrast to clearAll. A cancelled folder prompt returns
// an empty path and ends the export without a toast.
void HistoryPage::exportCsv() {
  if (shown.empty() || refuseInServiceMode(this)) return;
  const ui::Host* h = FindHost();
  std::wstring folder = pick_folder(h ? h->hwnd : nullptr, L"选择导出位置", L"", folderDialog);
  if (folder.empty()) return;
  // The file name is joined straight onto the folder, so a separator is added unless one is there:
  // a drive root already ends in one, a plain folder does not.
  if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  const std::wstring path = writeExportFile(folder, csvFileName(app_wall_ms()), historyCsv(shown));
  if (path.empty()) {
    toast(this, 4, L"导出失败，请更换文件夹");
    return;
  }
  toast(this, 3, format_text(L"已导出 %1 条记录到 %2", {std::to_wstring(shown.size()), path}));
}

}  // namespace kelvaron

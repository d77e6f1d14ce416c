/*
 * Turns transfer rows into what the window displays: table rows, locations, tooltips, the summary
 * line and notes. makeTaskRow assembles a row from the status, location and detail functions, and
 * the session-related texts share sessionLabel. Names and paths are masked on their way into a
 * text, while comparisons and path cuts work on the raw values. OtherSessionTasks keeps a list
 * with one entry per owner, which the counting and note functions read.
 */
#include "app/transfer/TransferTasks.h"

#include <algorithm>
#include <cstdio>

#include "app/kit/Icons.h"
#include "app/kit/Ink.h"
#include "app/shell/TextFormat.h"
#include "app/transfer/TransferNames.h"
#include "core/base/Text.h"
#include "core/transfer/TransferText.h"

namespace kelvaron {

namespace {

template <typename... A>
std::wstring fmt(const std::wstring& pattern, const A&... args) {
  return format_text(pattern, {std::wstring(args)...});
}


std::wstring num(uint64_t n) { return std::to_wstring(n); }

// Relies on the numbering of the states: waiting, running and paused come first, and the ended
// states follow. A new state placed among them would change this test and the counters in
// taskSummary.
bool unfinished(const TransferRow& row) { return row.state <= kTransferPaused; }

}  // namespace

// The owner pointer alone identifies an entry; it is compared and never dereferenced here. Name,
// rows and both callbacks are replaced together, and the entry keeps its place in the list, so
// sessions do not change order on an update.
void OtherSessionTasks::upsert(std::vector<OtherSessionTasks>& list, const void* owner, const std::wstring& peerName,
                               std::vector<TransferRow> rows, std::function<void(uint64_t, bool)> pauseTask,
                               std::function<void(uint64_t)> cancelTask) {
  for (OtherSessionTasks& e : list) {
    if (e.owner != owner) continue;
    e.peerName = peerName;
    e.rows = std::move(rows);
    e.pauseTask = std::move(pauseTask);
    e.cancelTask = std::move(cancelTask);
    return;
  }
  list.push_back({owner, peerName, std::move(rows), std::move(pauseTask), std::move(cancelTask)});
}

bool OtherSessionTasks::remove(std::vector<OtherSessionTasks>& list, const void* owner) {
  const auto it = std::find_if(list.begin(), list.end(), [owner](const OtherSessionTasks& e) { return e.owner == owner; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

std::vector<OtherSessionTasks> OtherSessionTasks::unfinished(const std::vector<OtherSessionTasks>& list) {
  std::vector<OtherSessionTasks> out;
  for (const OtherSessionTasks& e : list) {
    OtherSessionTasks copy = e;
    copy.rows.clear();
    for (const TransferRow& r : e.rows) {
      // The qualified name is needed: inside this member function, plain unfinished would find the
      // static member instead of the row test.
      if (kelvaron::unfinished(r)) copy.rows.push_back(r);
    }
    if (!copy.rows.empty()) out.push_back(std::move(copy));
  }
  return out;
}

RowTable::Column tableColumn(const wchar_t* title, float width, float weight, int align, int style, bool sortable) {
  RowTable::Column c;
  c.title = title;
  c.width = width;
  c.weight = weight;
  c.align = align;
  c.style = style;
  c.sortable = sortable;
  return c;
}

bool taskFinished(const TransferRow& row) { return transfer_final(row.state); }

std::wstring taskStatus(const TransferRow& row) {
  if (row.state > kTransferCancelled) return L"失败";
  return row_status_text(row);
}

std::wstring taskActionLabel(const std::wstring& label, const std::wstring& session) {
  return session.empty() ? label : fmt(L"%1（%2）", label, session);
}

std::wstring taskFolder(const TransferRow& row) {
  const std::wstring& d = row.target;
  const size_t slash = d.rfind(L'\\');
  // A waiting row's target is returned whole, even if it ends in the task's name. Otherwise the
  // last part is removed only when it equals the name: "C:\dl\a.txt" with the name "a.txt" gives
  // "C:\dl", while "C:\dl" is already a folder and stays.
  if (row.state == kTransferWaiting || slash == std::wstring::npos) return d;
  if (d.compare(slash + 1, std::wstring::npos, row.name) != 0) return d;
  // A backslash at position 2 or earlier is kept, so "C:\a.txt" gives "C:\" and not "C:".
  return slash <= 2 ? d.substr(0, slash + 1) : d.substr(0, slash);
}

std::wstring taskLocation(const TransferRow& row) {
  if (row.outgoing) return row.target.empty() ? L"对方桌面" : fmt(L"对方：%1", mask_control_chars(row.target));
  const std::wstring folder = taskFolder(row);
  return folder.empty() ? L"本机" : fmt(L"本机：%1", mask_control_chars(folder));
}

std::wstring taskDetail(const TransferRow& row) {
  std::wstring from;
  std::wstring to;
  if (row.outgoing) {
    from = fmt(L"本机：%1", mask_control_chars(row.source));
    to = row.target.empty() ? L"对方桌面" : fmt(L"对方：%1", mask_control_chars(row.target));
  } else {
    from = row.source.empty() ? L"对方" : fmt(L"对方：%1", mask_control_chars(row.source));
    to = row.target.empty() ? L"本机" : fmt(L"本机：%1", mask_control_chars(row.target));
  }
  std::wstring detail = mask_control_chars(row.name) + L"\n从 " + from + L"\n到 " + to;
  // Tests the raw fields, since the masked copies in detail no longer hold the characters this
  // line reports.
  if (has_control_chars(row.name) || has_control_chars(row.source) || has_control_chars(row.target)) {
    detail += L"\n名称含控制字符，已显示为 \uFFFD";
  }
  if (!row.outgoing && row.code == kStatusReceivedToFallback) detail += L"\n未能存入指定文件夹，已改存到此处";
  return detail;
}

RowTable::Row makeTaskRow(const TransferRow& row, const std::wstring& session) {
  RowTable::Row out;
  out.key = num(row.id);
  out.icon = static_cast<Icon>(row.outgoing ? 6 : 4);
  out.iconInk = row.outgoing ? Ink::Accent : Ink::Info;
  // The cells follow the column order set up in TransferList: name, progress, location, size.
  // accentColumn and the table's progressColumn both point at the second one.
  out.cells = {mask_control_chars(row.name), taskStatus(row), taskLocation(row),
               row.is_folder ? L"--" : format_bytes(row.total)};
  out.accentColumn = 1;
  switch (row.state) {
    case kTransferRunning: out.accentInk = Ink::Accent; break;
    case kTransferPaused: out.accentInk = Ink::Warning; break;
    case kTransferDone: out.accentInk = row.code == kStatusSkipped ? Ink::Secondary : Ink::Success; break;
    case kTransferWaiting:
    case kTransferCancelled: out.accentInk = Ink::Secondary; break;
    default: out.accentInk = Ink::Danger; break;
  }
  if (row.state == kTransferWaiting) {
    out.progress = 0;
  } else if (row.state == kTransferRunning || row.state == kTransferPaused) {
    // A total of zero shows a full bar and avoids the division. The limits below matter when done
    // has passed total: 3 of 4 gives 0.75, but 5 of 4 gives 1.0 and not 1.25.
    out.progress = row.total == 0 ? 1.0f : static_cast<float>(static_cast<double>(row.done) / static_cast<double>(row.total));
    out.progress = std::min(1.0f, std::max(0.0f, out.progress));
  }
  out.progressInk = row.state == kTransferPaused ? Ink::Warning : Ink::Accent;
  out.tooltip = taskDetail(row);
  // An ended task gets no actions. Any other gets two at most, which is the number of action slots
  // TransferList reserves.
  if (unfinished(row)) {
    if (row.state == kTransferPaused) {
      out.actions.push_back({kTaskResume, static_cast<Icon>(82), taskActionLabel(L"继续", session), false});
    } else {
      out.actions.push_back({kTaskPause, static_cast<Icon>(76), taskActionLabel(L"暂停", session), false});
    }
    out.actions.push_back({kTaskCancel, static_cast<Icon>(120), taskActionLabel(L"取消", session), true});
  }
  return out;
}

// Shortens the path behind the first full-width colon by replacing middle folders with an
// ellipsis, and leaves the words before the colon and the root intact. Text that fits, or has no
// such colon, comes back unchanged.
std::wstring elideLocation(const std::wstring& text, const std::function<bool(const std::wstring&)>& fits) {
  const size_t colon = text.find(L'：');
  if (fits(text) || colon == std::wstring::npos) return text;
  const std::wstring prefix = text.substr(0, colon + 1);
  const std::wstring path = text.substr(colon + 1);
  std::wstring root;
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
    root = path.substr(0, 3);
  } else if (path.rfind(L"\\\\", 0) == 0) {
    // For a network path the root covers server and share: "\\srv\pub\" in "\\srv\pub\a\b".
    // Without a backslash after the share the whole path is root, no parts remain and the text is
    // returned as it is.
    const size_t server = path.find(L'\\', 2);
    const size_t share = server == std::wstring::npos ? std::wstring::npos : path.find(L'\\', server + 1);
    root = share == std::wstring::npos ? path : path.substr(0, share + 1);
  }
  std::vector<std::wstring> parts;
  size_t start = root.size();
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // With fewer than two parts there is no middle to drop. The check also keeps parts.size() - 1
  // below from wrapping around when there are none.
  if (parts.size() < 2) return text;
  std::wstring candidate;
  // v is the number of parts kept, fewer on each pass, with the larger share at the end. For
  // "C:\a\b\c\d", v = 3 keeps one in front and two behind, "C:\a\…\c\d"; then come "C:\…\c\d" and
  // "C:\…\d". The last part always stays, and the shortest form is returned even if it does not
  // fit.
  for (size_t v = parts.size() - 1; v >= 1; --v) {
    const size_t head = (v - 1) / 2;
    candidate = prefix + root;
    for (size_t i = 0; i < head; ++i) candidate += parts[i] + L'\\';
    candidate += L'\u2026';
    for (size_t i = parts.size() - (v - head); i < parts.size(); ++i) candidate += L'\\' + parts[i];
    if (fits(candidate)) return candidate;
  }
  return candidate;
}

std::wstring taskSummary(const std::vector<TransferRow>& rows, size_t otherRows) {
  uint64_t counts[6] = {};
  uint64_t rate = 0;
  uint64_t remaining = 0;
  for (const TransferRow& r : rows) {
    // The check keeps a state beyond cancelled from indexing past the six counters; such a row is
    // not counted.
    if (r.state <= kTransferCancelled) ++counts[r.state];
    if (r.state == kTransferRunning) rate += r.rate;
    // The comparison guards the unsigned subtraction, which would wrap if done exceeded total. A
    // running row at 30 of 100 and a waiting one at 0 of 50 leave 120.
    if (unfinished(r) && r.done < r.total) remaining += r.total - r.done;
  }
  std::vector<std::wstring> parts;
  // Ended tasks are mentioned only once nothing in this session is waiting, running or paused.
  if (counts[0] + counts[1] + counts[2] == 0) {
    if (counts[3]) parts.push_back(fmt(L"%1 个已完成", num(counts[3])));
    if (counts[4]) parts.push_back(fmt(L"%1 个失败", num(counts[4])));
    if (counts[5]) parts.push_back(fmt(L"%1 个已取消", num(counts[5])));
  } else {
    if (counts[1]) parts.push_back(fmt(L"%1 个传输中", num(counts[1])));
    if (rate) {
      wchar_t buffer[32];
      swprintf(buffer, 32, L"%.1f MB/s", static_cast<double>(rate) / 1048576.0);
      parts.push_back(buffer);
    }
    if (remaining) parts.push_back(fmt(L"剩余 %1", format_bytes(remaining)));
    if (counts[0]) parts.push_back(fmt(L"%1 个等待中", num(counts[0])));
    if (counts[2]) parts.push_back(fmt(L"%1 个已暂停", num(counts[2])));
  }
  if (otherRows) parts.push_back(fmt(L"其他会话还有 %1 个未完成", num(otherRows)));
  std::wstring out;
  for (const std::wstring& p : parts) {
    if (!out.empty()) out += L" · ";
    out += p;
  }
  return out;
}

std::wstring sessionLabel(const std::wstring& peerName) {
  return peerName.empty() ? L"与对方的会话" : fmt(L"与 %1 的会话", mask_control_chars(peerName));
}

size_t countUnfinishedFiles(const std::vector<OtherSessionTasks>& others) {
  size_t n = 0;
  for (const OtherSessionTasks& e : others) {
    for (const TransferRow& r : e.rows) {
      if (unfinished(r) && !r.is_folder && r.code != kStatusSkipped) ++n;
    }
  }
  return n;
}

std::wstring targetSwitchNote(const std::wstring& peerName, const std::vector<OtherSessionTasks>& others) {
  std::wstring note = fmt(L"已切换传输对象：%1", peerName.empty() ? L"对方" : mask_control_chars(peerName));
  const size_t n = countUnfinishedFiles(others);
  if (n > 0) {
    const std::wstring who =
        others.size() == 1 ? sessionLabel(others.front().peerName) : fmt(L"其他 %1 个会话", num(others.size()));
    note += fmt(L"。%1还有 %2 个传输未完成", who, num(n));
  }
  return note;
}

// Each reported id is added to announced, so a second call with the same rows returns an empty
// text. The pointer must not be null.
std::wstring savedElsewhereNote(const std::vector<TransferRow>& rows, std::vector<uint64_t>* announced) {
  std::wstring folder;
  std::wstring firstName;
  size_t n = 0;
  for (const TransferRow& r : rows) {
    if (r.outgoing || r.code != kStatusReceivedToFallback) continue;
    if (std::find(announced->begin(), announced->end(), r.id) != announced->end()) continue;
    announced->push_back(r.id);
    const std::wstring rowFolder = taskFolder(r);
    // The folder narrows with each row: "D:\in\a" and then "D:\in\b" leave "D:\in". The first row
    // is recognised by n and not by an empty folder, because empty is also the result when two
    // rows have nothing in common.
    folder = n == 0 ? rowFolder : commonFolder(folder, rowFolder, false);
    if (n == 0) firstName = r.name;
    ++n;
  }
  if (n == 0) return {};
  const std::wstring place = folder.empty() ? L"桌面" : mask_control_chars(folder);
  if (n == 1) return fmt(L"「%1」未能存入指定文件夹，已保存到 %2", mask_control_chars(firstName), place);
  return fmt(L"%1 个文件未能存入指定文件夹，已保存到 %2", num(n), place);
}

}  // namespace kelvaron

// The file-transfer window's list work, each against RowTable::setRows with
// the same rows in the same run: a 4096-entry listing taken by
// FilePane::showListing in the listing's order and sorted by each column,
// and 500 task rows updated 100 times through FileTransferWindow::syncTasks.
// Prints the median per call and its ratio to the table alone.
//
//   bench_transfer_window.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/kit/RowTable.h"
#include "app/transfer/FilePane.h"
#include "app/transfer/FileTransferWindow.h"
#include "app/transfer/TransferList.h"
#include "ui/draw/Animation.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the element at index runs / 2 after sorting: the true middle (index 10) for 21 runs, the
// upper of the two middle ones (index 50) for 100. There must be at least one run.
double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point t0 = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

kelvaron::FsListing big_listing() {
  kelvaron::FsListing l;
  l.path = L"D:\\项目资料";
  l.ok = true;
  for (int i = 0; i < 4096; ++i) {
    kelvaron::FsEntry e;
    e.name = (i % 9 == 0 ? L"文件夹 " : L"季度汇报 ") + std::to_wstring(i) + (i % 9 == 0 ? L"" : L".docx");
    e.path = l.path + L"\\" + e.name;
    e.is_folder = i % 9 == 0;
    // The multiplier shares no factor with 100000, so all 4096 sizes differ and come in scattered
    // order: entry 13 gets 102947 % 100000 = 2947 KiB. The modified times are spread in the same
    // way.
    e.size = static_cast<uint64_t>((i * 7919) % 100000) * 1024;
    e.modified = 1600000000 + (i * 104729) % 100000000;
    l.entries.push_back(e);
  }
  return l;
}

std::vector<kelvaron::TransferRow> task_rows(int round) {
  std::vector<kelvaron::TransferRow> rows(500);
  for (size_t i = 0; i < rows.size(); ++i) {
    kelvaron::TransferRow& r = rows[i];
    // Ids stay the same from round to round, so each round describes the same 500 tasks with new
    // progress.
    r.id = i + 1;
    r.outgoing = i % 3 != 0;
    r.name = L"季度汇报 " + std::to_wstring(i) + L".docx";
    r.source = L"C:\\Users\\张三\\Documents\\项目资料\\" + r.name;
    r.target = L"D:\\共享\\项目资料\\二〇二六年\\第一季度";
    r.total = 10 << 20;
    // Each round adds 100 KiB and each row starts 1000 bytes ahead of the one before, capped at 10
    // MiB. Tasks first finish in round 98, from row 451 on; in round 99 rows 349 to 499 are done.
    r.done = std::min<uint64_t>(r.total, static_cast<uint64_t>(round) * (100 << 10) + i * 1000);
    r.rate = 1 << 20;
    r.state = r.done >= r.total ? kelvaron::kTransferDone : kelvaron::kTransferRunning;
  }
  return rows;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ui::animationsOff = true;
  kelvaron::FileTransferWindow window;
  window.systemHost = true;
  if (!window.Open()) {
    std::printf("the window could not be made\n");
    return 1;
  }
  kelvaron::FilePane& pane = *window.local;
  const kelvaron::FsListing listing = big_listing();
  pane.path = listing.path;
  kelvaron::RowTable bare;
  bare.columns = pane.list->columns;
  pane.showListing(listing);  // warm both paths once
  bare.setRows(pane.list->rows);
  std::printf("listing of 4096 entries, median per call:\n");
  const struct {
    const char* name;
    int column;
    bool descending;
  } orders[] = {{"listing order", 0, false}, {"name descending", 0, true}, {"modified", 1, true}, {"size", 2, true}};
  for (const auto& order : orders) {
    pane.sortColumn = order.column;
    pane.sortDescending = order.descending;
    const double shown = median_ms(21, [&] {
      // Emptied first so that every run takes the listing afresh; the clearing is part of the
      // measured time.
      pane.listing = {};
      pane.showListing(listing);
    });
    // Copied after the timed runs, so the rows are already built and in this order; the bare
    // table's figure contains neither step.
    const std::vector<kelvaron::RowTable::Row> rows = pane.list->rows;
    const double table = median_ms(21, [&] {
      // The counterpart of clearing the pane's listing: each run fills an empty table.
      bare.setRows({});
      bare.setRows(rows);
    });
    std::printf("  %-16s showListing %8.3f ms  setRows %8.3f ms  ratio %.2f\n", order.name, shown, table,
                table > 0 ? shown / table : 0.0);
  }

  kelvaron::FileTransferWindow::Handlers hooks;
  // Static, so the pointer kept in the handlers stays valid until the program ends.
  static const int owner = 0;
  hooks.owner = &owner;
  window.bind(hooks, L"设计部电脑");
  // All rounds are built beforehand, which keeps making the rows out of the timings.
  std::vector<std::vector<kelvaron::TransferRow>> rounds;
  for (int i = 0; i < 100; ++i) rounds.push_back(task_rows(i));
  int next = 0;
  // Each of the 100 runs takes the next round, so progress moves forward as in a real transfer.
  const double synced = median_ms(100, [&] { window.syncTasks(rounds[static_cast<size_t>(next++ % 100)]); });
  kelvaron::RowTable& list = *window.tasks->table;
  std::vector<std::vector<kelvaron::RowTable::Row>> tableRounds;
  for (int i = 0; i < 100; ++i) {
    // Replays the rounds untimed to capture the table rows that syncTasks makes of each.
    window.syncTasks(rounds[static_cast<size_t>(i)]);
    tableRounds.push_back(list.rows);
  }
  kelvaron::RowTable bareTasks;
  bareTasks.columns = list.columns;
  // Starts again at round 0, so the bare table gets the same sequence.
  next = 0;
  const double table = median_ms(100, [&] { bareTasks.setRows(tableRounds[static_cast<size_t>(next++ % 100)]); });
  std::printf("500 task rows, 100 updates, median per update:\n  syncTasks %8.3f ms  setRows %8.3f ms  ratio %.2f\n",
              synced, table, table > 0 ? synced / table : 0.0);
  CoUninitialize();
  return 0;
}

// The row table at work. A file pane of 10,000 rows, and one of 50 for
// comparison, scrolled from the top by wheel notches with one synchronous
// paint per step; and a transfer list of 2,000 rows with long locations,
// paged through with one paint per page that shortens every visible
// location through RowTable::Fitted (the first pass, texts not yet fitted)
// and then paints the same page again (the cached pass). Each is measured
// against a bare Direct2D/DirectWrite loop drawing the same visible rows
// (their texts already cut, check boxes, progress tracks) in a window of the
// same size, in the same run. Prints median and p95 frame times and their
// ratios; the two file panes should agree, since only the rows in view are
// drawn.
//
//   bench_row_table.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/fixtures/RowTables.h"
#include "BenchGrid.h"
#include "app/kit/RowTable.h"
#include "ui/draw/Animation.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvaron::RowTable;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

constexpr float kWidth = 640;
constexpr int kFileRows = 10;      // rows in view
constexpr int kTransferRows = 10;  // rows in view
constexpr int kFrames = 150;

std::wstring file_name(int i) { return L"项目资料 第 " + std::to_wstring(i) + L" 份 · 季度汇报.docx"; }
std::wstring location(int i) {
  return L"C:\\Users\\张三\\Documents\\项目资料\\二〇二四年\\第" + std::to_wstring(i % 4 + 1) +
         L"季度\\客户 " + std::to_wstring(i) + L"\\汇报材料\\终稿";
}

std::vector<RowTable::Row> file_rows(int n) {
  std::vector<RowTable::Row> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    RowTable::Row& r = rows[static_cast<size_t>(i)];
    r.key = std::to_wstring(i);
    r.icon = i % 7 == 0 ? kelvaron::Icon::Folder : kelvaron::Icon::FileText;
    r.cells = {file_name(i), L"2024-05-01", std::to_wstring(i % 900 + 1) + L" KB"};
  }
  return rows;
}

std::vector<RowTable::Row> transfer_rows(int n) {
  std::vector<RowTable::Row> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    RowTable::Row& r = rows[static_cast<size_t>(i)];
    r.key = std::to_wstring(i);
    r.icon = kelvaron::Icon::Upload;
    r.cells = {file_name(i), std::to_wstring(i % 100) + L"%", location(i), L"2.4 MB"};
    r.progress = static_cast<float>(i % 100) / 100.0f;
    r.actions = {{1, kelvaron::Icon::Pause, L"暂停", false}, {2, kelvaron::Icon::X, L"取消", true}};
  }
  return rows;
}

class TableRoot : public ui::Widget {
 public:
  void Layout(const ui::LayoutContext& c) override {
    children[0]->bounds = {0, 0, Width(), Height()};
    children[0]->Layout(c);
  }
};

class TableWindow : public ui::Window {
 public:
  TableWindow(bool transfer, int rows) : transfer_(transfer), rows_(rows) {}
  std::unique_ptr<ui::Widget> CreateContent(ui::Host&) override {
    auto root = std::make_unique<TableRoot>();
    auto t = std::make_unique<RowTable>();
    table = t.get();
    if (transfer_) {
      t->actionSlots = 2;
      t->rowHeight = 36;
      t->progressColumn = 1;
      t->setColumns(rowtest::transfer_columns());
      t->setRows(transfer_rows(rows_));
    } else {
      t->checkColumn = true;
      t->selectAllBox = true;
      t->setColumns(rowtest::file_pane_columns());
      t->setRows(file_rows(rows_));
      t->selection = {2};
    }
    root->AddChild(std::move(t));
    return root;
  }
  RowTable* table = nullptr;

 private:
  bool transfer_;
  int rows_;
};

bool open(TableWindow& w, float height, float& scale) {
  ui::WindowOptions o;
  o.className = L"KvBenchRows";
  o.width = static_cast<int>(kWidth);
  o.height = static_cast<int>(height);
  if (!w.Create(o)) return false;
  ShowWindow(w.hwnd, SW_SHOW);
  UpdateWindow(w.hwnd);
  scale = w.scale;
  return true;
}

// Wheel notches from the top to the bottom (motion off, so the scroll
// jumps), as many notches per message on the long pane as make both panes
// give about the same number of frames.
std::vector<double> run_files(int rows, float& scale) {
  std::vector<double> out;
  TableWindow w(false, rows);
  if (!open(w, 30 + kFileRows * 32, scale)) return out;
  RowTable& t = *w.table;
  const float perNotch = ui::wheelScrollLines() * t.rowHeight;
  const int notches = std::max(1, static_cast<int>(std::ceil(t.maxScroll() / perNotch / kFrames)));
  POINT at{static_cast<LONG>(200 * scale), static_cast<LONG>(100 * scale)};
  ClientToScreen(w.hwnd, &at);
  for (int i = 0; i < kFrames; ++i) {
    if (t.scrollAnim.to >= t.maxScroll()) t.scrollTo(0, false);
    SendMessageW(w.hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA * notches)),
                 MAKELPARAM(at.x, at.y));
    const auto t0 = Clock::now();
    UpdateWindow(w.hwnd);
    out.push_back(ms_since(t0));
  }
  return out;
}

// One page per frame: the first paint fits the page's locations, the second
// paints the same page from the cache.
void run_transfers(std::vector<double>& first, std::vector<double>& cached, float& scale) {
  TableWindow w(true, 2000);
  if (!open(w, 30 + kTransferRows * 36, scale)) return;
  RowTable& t = *w.table;
  const float page = kTransferRows * t.rowHeight;
  for (float y = page; y <= t.maxScroll() && first.size() < kFrames; y += page) {
    t.scrollTo(y, false);
    auto t0 = Clock::now();
    UpdateWindow(w.hwnd);
    first.push_back(ms_since(t0));
    InvalidateRect(w.hwnd, nullptr, FALSE);
    t0 = Clock::now();
    UpdateWindow(w.hwnd);
    cached.push_back(ms_since(t0));
  }
}

// The same visible rows drawn bare: texts as the table shows them (the
// locations already cut), check boxes, a selected row, progress tracks.
std::vector<double> run_bare(bool transfer, float scale, const ui::TextStyles& styles,
                             const std::vector<std::wstring>& cut) {
  std::vector<double> out;
  bench::BareTarget bare;
  ui::ComPtr<ID2D1Factory> factory;
  D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, factory.GetAddressOf());
  const unsigned dpi = static_cast<unsigned>(std::lround(96 * scale));
  const float rowHeight = transfer ? 36.0f : 32.0f;
  const int inView = transfer ? kTransferRows : kFileRows;
  const float height = 30 + inView * rowHeight;
  if (!bare.Create(factory.Get(), static_cast<int>(kWidth * scale), static_cast<int>(height * scale), dpi)) return out;
  IDWriteTextFormat* body = styles.Format(ui::TextStyle::Body);
  IDWriteTextFormat* caption = styles.Format(ui::TextStyle::Caption);
  const theme::Palette& pal = theme::palette;
  for (int f = 0; f < kFrames; ++f) {
    const int first = f * (transfer ? inView : 3);
    const auto t0 = Clock::now();
    bare.target->BeginDraw();
    bare.Fill({0, 0, kWidth, height}, pal.windowBackground);
    bare.Text(L"名称", caption, {44, 0, 200, 30}, pal.textTertiary);
    bare.Fill({0, 29, kWidth, 30}, pal.border);
    bare.target->PushAxisAlignedClip(D2D1::RectF(0, 30, kWidth, height), D2D1_ANTIALIAS_MODE_ALIASED);
    for (int r = 0; r < inView; ++r) {
      const int i = first + r;
      const float y = 30 + r * rowHeight;
      if (transfer) {
        bare.Text(file_name(i), body, {38, y, 180, y + rowHeight}, pal.text);
        bare.Fill({190, y + 26, 330, y + 30}, pal.border, 2);
        bare.Fill({190, y + 26, 190 + 1.4f * static_cast<float>(i % 100), y + 30}, pal.accent, 2);
        bare.Text(cut[static_cast<size_t>(i) % cut.size()], caption, {340, y, 480, y + rowHeight}, pal.textSecondary);
        bare.Text(L"2.4 MB", caption, {490, y, 560, y + rowHeight}, pal.textSecondary);
        bare.Fill({584, y + 6, 608, y + 30}, pal.border, 6);
        bare.Fill({612, y + 6, 636, y + 30}, pal.border, 6);
      } else {
        if (i % 10 == 2) bare.Fill({4, y + 1, kWidth - 16, y + 31}, pal.accent, 6);
        bare.Outline({12, y + 8, 28, y + 24}, pal.borderStrong, 4);
        bare.Fill({44, y + 8, 60, y + 24}, pal.border, 2);
        bare.Text(file_name(i), body, {66, y, 400, y + rowHeight}, pal.text);
        bare.Text(L"2024-05-01", caption, {420, y, 500, y + rowHeight}, pal.textSecondary);
        bare.Text(L"12 KB", caption, {520, y, 600, y + rowHeight}, pal.textSecondary);
      }
    }
    bare.target->PopAxisAlignedClip();
    bare.Fill({kWidth - 6, 32, kWidth - 2, 80}, theme::tones.scrollThumb, 2);
    bare.target->EndDraw();
    out.push_back(ms_since(t0));
  }
  return out;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  theme::current();
  ui::animationsOff = true;
  float scale = 1;
  const std::vector<double> big = run_files(10000, scale);
  const std::vector<double> small = run_files(50, scale);
  std::vector<double> first;
  std::vector<double> cached;
  run_transfers(first, cached, scale);
  if (big.empty() || small.empty() || first.empty()) {
    std::printf("row_table: no window (is there a display?)\n");
    return 1;
  }
  // Text styles for the bare loops, and the cut locations they draw: a
  // throwaway transfer list's.
  TableWindow source(true, 20);
  float unused = 1;
  if (!open(source, 100, unused)) return 1;
  std::vector<std::wstring> cut;
  for (const auto& entry : source.table->fitCache) cut.push_back(entry.second);
  if (cut.empty()) cut.push_back(location(0));
  const std::vector<double> bareFiles = run_bare(false, scale, source.host->textStyles, cut);
  const std::vector<double> bareTransfers = run_bare(true, scale, source.host->textStyles, cut);
  if (bareFiles.empty() || bareTransfers.empty()) return 1;
  auto line = [](const char* what, const std::vector<double>& v, const std::vector<double>& bare) {
    const double bm = pct(bare, 0.5);
    const double bp = pct(bare, 0.95);
    std::printf("row_table: %-28s %4zu frames, median %.3f ms (ratio %.2f), p95 %.3f ms (ratio %.2f)\n", what, v.size(),
                pct(v, 0.5), pct(v, 0.5) / bm, pct(v, 0.95), pct(v, 0.95) / bp);
  };
  line("file pane 10000 rows, wheel", big, bareFiles);
  line("file pane 50 rows, wheel", small, bareFiles);
  line("transfers 2000, first pass", first, bareTransfers);
  line("transfers 2000, cached pass", cached, bareTransfers);
  std::printf("row_table: bare file pane median %.3f ms, p95 %.3f ms; bare transfers median %.3f ms, p95 %.3f ms\n",
              pct(bareFiles, 0.5), pct(bareFiles, 0.95), pct(bareTransfers, 0.5), pct(bareTransfers, 0.95));
  return 0;
}

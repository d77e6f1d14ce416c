// The devices page over a large book: 1024 book devices (a quarter of them
// favourites, most in one of eight groups), 200 history records and 512
// trusted hosts, on files in a temporary folder.
//   1. collectDevices, against copying the same from the three stores
//      (snapshot, recent(200), snapshot_hosts): the merge's own cost.
//   2. One search keystroke in the page's window (the page's refresh, the
//      panel's rebuild, the layout and one synchronous paint), against a bare
//      Direct2D/DirectWrite loop drawing the same rows the window shows.
// Prints medians and p95s and their ratios, all from the same run.
//
//   bench_devices_refresh.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchGrid.h"
#include "app/pages/DeviceEntry.h"
#include "app/pages/DeviceListPanel.h"
#include "app/kit/TextField.h"
#include "app/pages/DevicesPage.h"
#include "core/store/DeviceBook.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "ui/draw/Animation.h"
#include "ui/edit/TextBox.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes the samples by value, so sorting leaves the caller's order alone. The index is q times the
// count, cut to the last element: 80 samples give index 40 for the median and 76 for the p95. The
// vector must not be empty, because size() - 1 would wrap and v[0] would still be read; main tests
// search and bare before it prints.
double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

constexpr int kBookDevices = 1024;
constexpr int kHistoryRecords = 200;
// Trusted hosts take every second book code (i * 2, up to 1022), so they add no devices of their
// own as long as twice this count stays within kBookDevices.
constexpr int kTrustHosts = 512;
constexpr int kCollectRounds = 60;
constexpr int kKeystrokes = 80;
constexpr float kWidth = 760;
constexpr float kHeight = 640;

// Different i give different nine-digit codes, so the stores name the same device by passing the
// same i; i = 3 gives 300000021.
std::string code_of(int i) { return std::to_string(300000000 + i * 7); }

// The process id in the name keeps simultaneous runs apart. The destructor deletes the files by
// name, and RemoveDirectoryW removes only an empty folder, so a file added to Stores must be
// listed there too.
struct BenchFolder {
  BenchFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path = std::wstring(temp) + L"kelvaron-bench-devices-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path.c_str(), nullptr);
  }
  ~BenchFolder() {
    for (const wchar_t* name : {L"devices.json", L"history.json", L"trust.json"}) {
      DeleteFileW((path + L"\\" + name).c_str());
    }
    RemoveDirectoryW(path.c_str());
  }
  std::wstring path;
};

struct Stores {
  explicit Stores(const std::wstring& folder)
      : book(folder + L"\\devices.json"), history(folder + L"\\history.json"), trust(folder + L"\\trust.json") {}
  void fill() {
    const char* groups[] = {"办公室", "机房", "家里", "客户 A", "客户 B", "分部", "测试", "财务"};
    std::vector<std::string> favourites;
    std::vector<std::vector<std::string>> members(8);
    for (int i = 0; i < kBookDevices; ++i) {
      book.add(code_of(i), "办公室电脑 " + std::to_string(i));
      if (i % 4 == 0) favourites.push_back(code_of(i));
      // Devices whose number divides by 9 stay without a group, 114 of the 1024. The others go
      // round the eight groups, so device 10 lands in members[2].
      if (i % 9 != 0) members[static_cast<size_t>(i % 8)].push_back(code_of(i));
    }
    book.set_fav(favourites, true);
    for (size_t g = 0; g < members.size(); ++g) book.set_group(members[g], groups[g]);
    for (int i = 0; i < kHistoryRecords; ++i) {
      kelvaron::HistoryItem h;
      h.outgoing = true;
      // Every third record, 67 of the 200, names a code past the end of the book, so the merge
      // also meets devices that only the history knows: record 3 gives device 1027. The others hit
      // book devices, record 4 device 20.
      h.target = code_of(i % 3 == 0 ? kBookDevices + i : i * 5 % kBookDevices);
      h.peer = "对方电脑 " + std::to_string(i);
      h.started = 1715162400000 - static_cast<int64_t>(i) * 3600000;
      h.duration = 600000;
      h.reason = kelvaron::kHistoryReasonClosed;
      history.add(h);
    }
    for (int i = 0; i < kTrustHosts; ++i) {
      char fp[65];
      std::snprintf(fp, sizeof fp, "%064x", i + 1);
      trust.note_host(code_of(i * 2), fp, "主机 " + std::to_string(i));
    }
  }
  kelvaron::DeviceBook book;
  kelvaron::SessionHistory history;
  kelvaron::TrustStore trust;
};

// Both ways are timed in the same round, so a change in the machine's load falls on both alike. A
// container returned by value is freed before the clock is read, so that cost counts on both
// sides.
void run_collect(Stores& s, std::vector<double>& merged, std::vector<double>& copied) {
  const kelvaron::DeviceStores stores{&s.book, &s.history, &s.trust};
  // Summing the sizes and testing the sum after the loop gives the calls a used result, so they
  // cannot be dropped as dead work.
  size_t sink = 0;
  for (int r = 0; r < kCollectRounds; ++r) {
    auto t0 = Clock::now();
    sink += kelvaron::collectDevices(stores).size();
    merged.push_back(ms_since(t0));
    t0 = Clock::now();
    sink += s.book.snapshot().size() + s.history.recent(kHistoryRecords).size() + s.trust.snapshot_hosts().size();
    copied.push_back(ms_since(t0));
  }
  if (sink == 0) std::printf("devices_refresh: the stores are empty\n");
}

class PageWindow : public ui::Window {
 public:
  explicit PageWindow(Stores& s) : stores_(s) {}
  // The plain pointer is taken before ownership moves to the caller. It is null until this has run
  // and valid only while the content lives; run_search dereferences it without a test.
  std::unique_ptr<ui::Widget> CreateContent(ui::Host&) override {
    auto page = std::make_unique<kelvaron::DevicesPage>(
        kelvaron::DeviceStores{&stores_.book, &stores_.history, &stores_.trust});
    this->page = page.get();
    return page;
  }
  kelvaron::DevicesPage* page = nullptr;

 private:
  // The stores must outlive the window; main declares them first, so they are destroyed after it.
  Stores& stores_;
};

// Alternating searches that each change what the list shows.
const wchar_t* const kQueries[] = {L"办公室电脑 1", L"办公室电脑 2", L"机房", L"办公室电脑 3", L"电脑 4", L"客户"};

// What the window showed for each keystroke: the rows in view, as the bare
// loop draws them.
struct Shown {
  std::vector<std::wstring> names;
  std::vector<std::wstring> subtitles;
  std::vector<float> tops;
};

std::vector<double> run_search(PageWindow& w, std::vector<Shown>& shown) {
  std::vector<double> out;
  kelvaron::DevicesPage& page = *w.page;
  for (int i = 0; i < kKeystrokes; ++i) {
    const auto t0 = Clock::now();
    page.searchField->textBox->SetText(kQueries[i % std::size(kQueries)]);
    w.host->UpdateLayout();
    // UpdateWindow does nothing unless part of the window is invalid, so this must come first. It
    // then sends WM_PAINT straight to the window procedure, past the queue, so the paint is over
    // before the clock is read.
    InvalidateRect(w.hwnd, nullptr, FALSE);
    UpdateWindow(w.hwnd);
    out.push_back(ms_since(t0));
    // The rows are copied after the time is stored, so this work is not counted.
    Shown s;
    for (const kelvaron::DeviceItem* item : page.panel->items) {
      const ui::Rect r = item->AbsoluteRect();
      // Relies on the items running from top to bottom: the first one below the window ends the
      // loop.
      if (r.top > kHeight) break;
      s.names.push_back(item->entry.name);
      s.subtitles.push_back(kelvaron::deviceSubtitle(item->entry));
      s.tops.push_back(r.top);
    }
    shown.push_back(std::move(s));
  }
  return out;
}

// The same rows drawn bare: the card, the glyph tile, name and subtitle, the
// last-connection text, the star, the connect button and the more tool.
std::vector<double> run_bare(float scale, const ui::TextStyles& styles, const std::vector<Shown>& shown) {
  std::vector<double> out;
  bench::BareTarget bare;
  ui::ComPtr<ID2D1Factory> factory;
  D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, factory.GetAddressOf());
  const unsigned dpi = static_cast<unsigned>(std::lround(96 * scale));
  // At scale 1.5 the target is 1140 x 960 pixels at 144 dpi, so the coordinates below stay in the
  // window's own units. On failure the empty result makes main stop with 1.
  if (!bare.Create(factory.Get(), static_cast<int>(kWidth * scale), static_cast<int>(kHeight * scale), dpi)) return out;
  IDWriteTextFormat* label = styles.Format(ui::TextStyle::Label);
  IDWriteTextFormat* caption = styles.Format(ui::TextStyle::Caption);
  IDWriteTextFormat* heading = styles.Format(ui::TextStyle::Subtitle);
  const theme::Palette& pal = theme::palette;
  for (const Shown& s : shown) {
    const auto t0 = Clock::now();
    bare.target->BeginDraw();
    bare.Fill({0, 0, kWidth, kHeight}, pal.windowBackground);
    bare.Fill({16, 16, kWidth - 16, kHeight}, pal.surface, 12);
    bare.Outline({16, 16, kWidth - 16, kHeight}, pal.border, 12);
    bare.Text(L"我的设备", heading, {36, 32, 300, 56}, pal.text);
    bare.Fill({36, 70, kWidth - 260, 104}, pal.surface, 8);
    bare.Outline({36, 70, kWidth - 260, 104}, pal.border, 8);
    for (size_t i = 0; i < s.names.size(); ++i) {
      // The top recorded from the window places the row: at 200 its tile runs from 207 to 243.
      const float y = s.tops[i];
      bare.Fill({36, y + 1, kWidth - 36, y + 2}, pal.border);
      bare.Fill({36, y + 7, 72, y + 43}, pal.surface, 10);
      bare.Outline({36, y + 7, 72, y + 43}, pal.border, 10);
      bare.Text(s.names[i], label, {86, y + 8, 400, y + 26}, pal.text);
      bare.Text(s.subtitles[i], caption, {86, y + 27, 400, y + 44}, pal.textSecondary);
      bare.Text(L"未连接过", caption, {480, y + 16, 560, y + 34}, pal.textTertiary);
      bare.Fill({590, y + 11, 618, y + 39}, pal.border, 6);
      bare.Fill({622, y + 10, 680, y + 40}, pal.accent, 8);
      bare.Fill({684, y + 11, 712, y + 39}, pal.border, 6);
    }
    // Direct2D may hold drawing back until EndDraw, so the call belongs inside the timed part.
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
  // Declared before the stores, so its destructor runs after theirs and removes the files last.
  BenchFolder folder;
  Stores stores(folder.path);
  stores.fill();

  std::vector<double> merged;
  std::vector<double> copied;
  run_collect(stores, merged, copied);

  PageWindow w(stores);
  ui::WindowOptions o;
  o.className = L"KvBenchDevices";
  o.width = static_cast<int>(kWidth);
  o.height = static_cast<int>(kHeight);
  if (!w.Create(o)) {
    std::printf("devices_refresh: no window (is there a display?)\n");
    return 1;
  }
  ShowWindow(w.hwnd, SW_SHOW);
  UpdateWindow(w.hwnd);
  std::vector<Shown> shown;
  // Must run before run_bare, which replays the rows collected in shown, one frame per keystroke.
  const std::vector<double> search = run_search(w, shown);
  const std::vector<double> bare = run_bare(w.scale, w.host->textStyles, shown);
  if (search.empty() || bare.empty()) return 1;

  std::printf("devices_refresh: %d book devices, %d history records, %d trusted hosts; %zu listed\n", kBookDevices,
              kHistoryRecords, kTrustHosts, w.page->localDevices.size());
  auto line = [](const char* what, const std::vector<double>& v, const std::vector<double>& base) {
    std::printf("devices_refresh: %-26s median %.3f ms (ratio %.2f), p95 %.3f ms (ratio %.2f)\n", what, pct(v, 0.5),
                pct(v, 0.5) / pct(base, 0.5), pct(v, 0.95), pct(v, 0.95) / pct(base, 0.95));
  };
  line("collectDevices", merged, copied);
  line("search keystroke", search, bare);
  std::printf("devices_refresh: store copies median %.3f ms; bare rows median %.3f ms\n", pct(copied, 0.5),
              pct(bare, 0.5));
  return 0;
}

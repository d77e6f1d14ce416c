// The history page on the kit's shared test window, over stores on real files
// in a profile folder of the test's own, with the application clock fixed at
// 2024-05-08 10:00 (the tests run with TZ=Asia/Shanghai).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/kit/KitWindow.h"
#include "app/kit/PageWindowTest.h"
#include "app/kit/TextView.h"
#include "app/pages/HistoryList.h"
#include "app/pages/HistoryPage.h"
#include "app/shell/AppClock.h"
#include "core/store/DeviceBook.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "support/ProfileScope.h"
#include "support/UiLoop.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/Menu.h"
#include "ui/layers/ToastStack.h"

namespace pagetest {

constexpr int64_t kNow = 1715133600000;  // 2024-05-08 10:00:00 UTC+8
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 24 * kHourMs;

class FixedClock : public kelvaron::AppClock {
 public:
  int64_t now() override { return 1'000'000; }
  int64_t wall() override { return wallMs; }
  int64_t wallMs = kNow;
};

inline kelvaron::HistoryItem outgoing(const std::string& target, const std::string& peer, int64_t started) {
  kelvaron::HistoryItem h;
  h.outgoing = true;
  h.target = target;
  h.peer = peer;
  h.started = started;
  h.duration = 65000;
  h.reason = kelvaron::kHistoryReasonClosed;
  return h;
}

inline kelvaron::HistoryItem incoming(const std::string& address, const std::string& peer, const std::string& fp,
                                      int64_t started) {
  kelvaron::HistoryItem h = outgoing(address, peer, started);
  h.outgoing = false;
  h.fp = fp;
  h.admitted = "temp_code";
  return h;
}

using kittest::collect;
using kittest::findItem;
using kittest::itemTexts;

// The texts of the visible text views under `w`, in tree order.
inline std::vector<std::wstring> textsOf(const ui::Widget* w) {
  std::vector<const kelvaron::TextView*> views;
  collect(w, &views);
  std::vector<std::wstring> out;
  for (const auto* v : views) {
    if (v->visible) out.push_back(v->text);
  }
  return out;
}

class HistoryPageTest : public kittest::PageWindowTest<kelvaron::HistoryPage, FixedClock> {
 protected:

  void add(const kelvaron::HistoryItem& item) { history_.add(item); }
  kelvaron::HistoryPage& open() {
    page_ = Place(std::make_unique<kelvaron::HistoryPage>(kelvaron::HistoryStores{&history_, &trust_, &book_}),
                  ui::Rect{0, 0, 640, 420});
    kvtest::pump();
    return *page_;
  }
  kelvaron::HistoryRow* row(int i) { return page_->list->rows.at(static_cast<size_t>(i)); }
  ui::Dialog* dialog() {
    return host().layers.empty() ? nullptr : dynamic_cast<ui::Dialog*>(host().layers.back().get());
  }
  // Answers the open confirmation.
  void answer(bool accept) {
    ui::Dialog* d = dialog();
    ASSERT_NE(d, nullptr);
    d->Close(accept);
    kvtest::pump_until([&] { return host().layers.empty() || host().layers.back()->closing; }, 5000);
    host().ReapClosedLayers();
  }
  // Runs the menu item of the entry's menu with the text.
  void run(const kelvaron::HistoryEntry& entry, const std::wstring& text) {
    const std::vector<ui::MenuItem> items = page_->menuFor(entry);
    const ui::MenuItem* item = findItem(items, text);
    ASSERT_NE(item, nullptr) << kelvaron::wide_to_utf8(text);
    ASSERT_TRUE(item->enabled);
    item->action();
  }

};

}  // namespace pagetest

/*
 * Builds the history page and keeps it in step with the stores, the search text and the filter.
 * `all` holds every loaded entry, newest first, and `shown` those that match; reload() refills the
 * first and ends in applyView(), which derives the second and rebuilds the rows. Changes to the
 * search, the filter or the row limit need only applyView(). Work that could replace a widget or
 * callback still in use is posted through poster_ and runs later.
 */
#include "app/pages/HistoryPage.h"

#include <algorithm>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/HistoryList.h"
#include "app/shell/AppClock.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "core/store/TrustStore.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr float kRevealMargin = 16;

SYSTEMTIME localNow() {
  SYSTEMTIME now;
  // Falls back to the system's local time when the app clock's value cannot be converted.
  if (!local_time_of(static_cast<uint64_t>(app_wall_ms()), &now)) GetLocalTime(&now);
  return now;
}

}  // namespace

HistoryPage::HistoryPage(HistoryStores stores)
    : history_(stores.history ? *stores.history : SessionHistory::instance()),
      trust_(stores.trust ? *stores.trust : TrustStore::instance()),
      book_(stores.book ? *stores.book : DeviceBook::instance()) {
  lockStrip = content->Add(std::make_unique<LockStrip>());
  lockStrip->onUnlock = [this] {
    if (onUnlock) onUnlock();
  };
  Panel* panel = content->Add(std::make_unique<Panel>(20.0f, 14.0f, 6.0f));

  Box* header = addSection(panel, L"连接记录");
  countView = header->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Muted));
  exportButton = header->Add(std::make_unique<ActionButton>(L"导出", ActionButton::Ghost, Icon::Download, kNoIcon));
  exportButton->height = 28;
  exportButton->tooltip = L"导出为 CSV";
  exportButton->onClick = [this] { exportCsv(); };
  clearButton = header->Add(std::make_unique<ActionButton>(L"清空", ActionButton::Ghost, Icon::Trash, kNoIcon));
  clearButton->height = 28;
  clearButton->onClick = [this] { clearAll(); };

  buildTools(panel);

  list = panel->Add(std::make_unique<HistoryList>());
  list->onActivate = [this](const HistoryEntry& entry) {
    // The reference points into the row, which may be gone when the posted call runs, so the entry
    // is captured by value.
    poster_.post([this, entry] { connectAgain(entry); });
  };
  list->menuFor = [this](const HistoryEntry& entry) { return menuFor(entry); };

  Box* more = makeBox(panel, Box::Vertical, 0, Box::Center);
  more->padding = {0, 8, 0, 4};
  moreBox = more;
  moreButton = makeActionButton(more, L"", ActionButton::Outline);
  moreButton->height = 30;
  moreButton->onClick = [this] {
    showAll = true;
    applyView();
  };

  empty = panel->Add(std::make_unique<EmptyState>(Icon::Clock, L"暂无连接记录", L""));
  // Must stay last: applyView() uses nearly all the widgets created above.
  reload();
}

HistoryPage::~HistoryPage() = default;

void HistoryPage::buildTools(ui::Widget* parent) {
  Box* row = makeBox(parent, Box::Horizontal, 10, Box::Center);
  row->padding = {0, 4, 0, 6};
  tools = row;
  search = makeTextField(row, L"搜索名称、设备代码或地址");
  search->setHeight(34);
  search->maxWidth = 270;
  search->textBox->maxLength = kHistorySearchUnits;
  clearTool = search->addTool(Icon::X);
  clearTool->tooltip = L"清空";
  clearTool->visible = false;
  clearTool->onClick = [this] {
    clearSearch();
    // The button hides once the search is empty, so the focus goes back to the text box.
    if (ui::Host* h = FindHost()) h->SetFocus(search->textBox, ui::FocusByProgram);
  };
  search->textBox->onChange = [this](const std::wstring&) {
    // Without this applyView() would look for the old current row among the new results and keep
    // it current.
    list->setCurrent(-1);
    applyView();
  };
  search->textBox->onSubmit = [this](const std::wstring&) {
    if (list->rows.empty()) return;
    // On taking the focus the list makes its first row current if it has none.
    if (ui::Host* h = FindHost()) h->SetFocus(list, ui::FocusByKeyboard);
  };
  chips = makeChipGroup(row);
  chips->flex = 1;
  // The position of a chip is the filter number HistoryEntry::matches expects, so the order must
  // not change on its own.
  chips->setItems({L"全部", L"控制他人", L"被控制", L"失败"});
  chips->selected = 0;
  chips->onSelect = [this](int) {
    list->setCurrent(-1);
    applyView();
  };
}

std::wstring HistoryPage::searchText() const { return trim_blanks(search->textBox->text); }

void HistoryPage::reload() {
  // A page out of view starts again with the short list, while a reload under the user's eyes
  // keeps the expanded one.
  if (!visible || !IsOnScreen()) showAll = false;
  std::vector<HistoryItem> items = history_.recent(SIZE_MAX);
  all.clear();
  all.reserve(items.size());
  for (const HistoryItem& item : items) all.push_back(makeHistoryEntry(item, book_, trust_));
  // Sessions with the same start time stay in the order the history returned them.
  std::stable_sort(all.begin(), all.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.started > b.started; });
  applyView();
}

void HistoryPage::applyView() {
  const std::wstring query = searchText();
  clearTool->SetVisible(!query.empty());
  // A selection of -1 counts as no filter.
  const int filter = std::max(chips->selected, 0);

  shown.clear();
  for (const HistoryEntry& e : all) {
    if (e.matches(filter, query)) shown.push_back(e);
  }

  if (all.empty()) {
    countView->setText(L"");
  } else if (!query.empty() || filter > 0) {
    countView->setText(format_text(L"%1 / %2", {std::to_wstring(shown.size()), std::to_wstring(all.size())}));
  } else {
    countView->setText(format_text(L"共 %1 条", {std::to_wstring(all.size())}));
  }
  tools->SetVisible(!all.empty());
  exportButton->enabled = !shown.empty();
  clearButton->enabled = !all.empty() && !readOnly;
  exportButton->Invalidate();
  clearButton->Invalidate();

  // With 75 matches and showAll unset, 60 rows are made and the button below offers the other 15.
  const size_t n = showAll ? shown.size() : std::min(shown.size(), kHistoryShownRows);
  bool remembered = false;
  HistoryItem keep;
  if (const HistoryRow* row = list->currentRow()) {
    // Copied because the row and its entry are destroyed by list->clear() below.
    keep = row->entry;
    remembered = true;
  }
  // The rows go now; the focus must not stay on one of them.
  for (HistoryRow* row : list->rows) row->ReleaseFocusWithin();
  list->clear();

  // Taken once, so that all labels are judged against the same moment even around midnight.
  const SYSTEMTIME now = localNow();
  std::wstring previous;
  for (size_t i = 0; i < n; ++i) {
    std::wstring label = format_date_time(static_cast<uint64_t>(shown[i].started), now);
    if (label.empty()) label = L"时间未知";
    // Comparing with the previous label is enough because the entries are sorted by time, which
    // keeps equal days together.
    if (i == 0 || label != previous) list->addDayHeader(label);
    previous = label;
    list->addRow(shown[i]);
  }

  // The index outlives list->clear(). If the remembered record is still listed, the index follows
  // it, say from 3 to 4 when a newer session came in on top; if not, the old position stands and
  // the next row takes its place.
  int index = list->current;
  if (remembered) {
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<const HistoryItem&>(shown[i]) == keep) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  const int count = static_cast<int>(n);
  // Removing the last of four rows moves the index from 3 to 2; with no rows left it becomes -1.
  if (index >= count) index = count - 1;
  if (index < 0 && count > 0 && list->focused()) index = 0;
  list->current = index;
  // An empty list is not focusable, so it gives up the focus.
  if (count == 0) list->Blur();

  list->SetVisible(n > 0);
  moreBox->SetVisible(n < shown.size());
  moreButton->text = format_text(L"显示更早的 %1 条", {std::to_wstring(shown.size() - n)});
  moreButton->MarkLayoutDirty();

  empty->SetVisible(shown.empty());
  if (all.empty()) {
    empty->set(Icon::Clock, L"暂无连接记录", L"");
    empty->setAction(L"", nullptr, kNoIcon);
  } else {
    const std::wstring title = !query.empty() ? L"未找到记录" : filter == 3 ? L"暂无失败记录" : L"暂无记录";
    empty->set(Icon::Search, title, L"");
    // The label names the search alone when only that is set; the action resets both in either
    // case.
    empty->setAction(query.empty() || filter != 0 ? L"清除筛选" : L"清空搜索", [this] {
      // Posted because applyView() calls setAction() again, which would replace this callback
      // while it is running.
      poster_.post([this] {
        resetView();
        applyView();
      });
    }, kNoIcon);
  }
  MarkLayoutDirty();
}

// Resets the controls only; the caller has to run applyView() afterwards.
void HistoryPage::resetView() {
  search->textBox->SetText(L"");
  chips->selected = 0;
  chips->Invalidate();
  list->setCurrent(-1);
}

void HistoryPage::clearSearch() {
  // Tests the untrimmed text, so a box holding only blanks is still emptied.
  if (search->textBox->text.empty()) return;
  search->textBox->SetText(L"");
  list->setCurrent(-1);
  applyView();
}

bool HistoryPage::OnKeyDown(const ui::KeyEvent& e) {
  const ui::Host* h = FindHost();
  // Escape is used up only while there is text to clear; after that the base page gets it.
  if (e.vk == VK_ESCAPE && h && h->focus == search->textBox && !search->textBox->text.empty()) {
    search->textBox->SetText(L"");
    list->setCurrent(-1);
    applyView();
    return true;
  }
  return Page::OnKeyDown(e);
}

void HistoryPage::RevealRect(const ui::Rect& windowRect) {
  ui::Rect r = windowRect;
  // The focused list may be taller than the view, so its current row is revealed instead: a row
  // from 100 to 146 asks for 84 to 162.
  if (const HistoryRow* row = list->currentRow(); row && list->focused()) {
    r = row->AbsoluteRect();
    r.top -= kRevealMargin;
    r.bottom += kRevealMargin;
  }
  Page::RevealRect(r);
}

void HistoryPage::setAccountDevices(std::vector<AccountDevice> devices, bool known) {
  // Only stored; nothing on screen is rebuilt here.
  accountDevices = std::move(devices);
  accountDevicesKnown = known;
}

}  // namespace kelvaron

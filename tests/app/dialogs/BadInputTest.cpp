// Texts from peers, servers and disks that no layout expects (100,000
// characters, control characters, lone surrogates) and row lists of the wrong
// shape, through the question window, a page and the row table on real
// windows: each lays out and paints, and the question still answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/kit/Dialog.h"
#include "app/kit/Page.h"
#include "app/kit/RowTable.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

namespace {

using kelvaron::RowTable;

// 100,000 UTF-16 units of a file or peer name: CJK text with every C0
// control, DEL, a direction override and lone high and low surrogates
// scattered through it (one at the very end) and a line break now and then.
std::wstring hostile() {
  std::wstring s;
  s.reserve(100000);
  for (int i = 0; s.size() < 99999; ++i) {
    s += L"远程桌面会话记录文件名称";
    if (i % 8 == 0) {
      s += static_cast<wchar_t>(i / 8 % 32);
      s += (i / 8) % 3 == 0 ? L'\xD800' : ((i / 8) % 3 == 1 ? L'\xDFFF' : L'\x202E');
      s += L'\x7F';
    }
  }
  s.resize(99999);
  s += L'\xD83D';
  return s;
}

struct Case {
  const char* name;
  std::function<void()> run;
};

void send_escape() {
  INPUT in[2] = {};
  for (int i = 0; i < 2; ++i) {
    in[i].type = INPUT_KEYBOARD;
    in[i].ki.wVk = VK_ESCAPE;
    in[i].ki.wScan = static_cast<WORD>(MapVirtualKeyW(VK_ESCAPE, MAPVK_VK_TO_VSC));
  }
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
}

// A question from a peer with a hostile name whose message runs far below
// the work area: Escape still declines it.
void tall_question(const std::wstring& peerName) {
  int answers = 0;
  bool accepted = true;
  kelvaron::DialogSpec spec;
  spec.title = L"远程协助请求";
  spec.peerName = peerName;
  for (int i = 0; i < 120; ++i) spec.message += L"第 " + std::to_wstring(i) + L" 行\n";
  spec.onResult = [&](bool a, bool) {
    ++answers;
    accepted = a;
  };
  kelvaron::DialogWindow* d = kelvaron::showDialog(std::move(spec));
  ASSERT_NE(d, nullptr);
  HWND hwnd = d->hwnd;
  ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == hwnd; }));
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  RECT window{};
  GetWindowRect(hwnd, &window);
  EXPECT_GT(window.bottom - window.top, area.bottom - area.top) << "the case is a question taller than the work area";
  send_escape();
  ASSERT_TRUE(kvtest::pump_until([&] { return answers == 1; }));
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(IsWindow(hwnd));
}

// Makes the widget the window's content, lays it out and paints it.
template <typename T>
T* shown(kvtest::TestWindow& w, std::unique_ptr<T> widget) {
  T* raw = widget.get();
  w.host->SetRoot(std::move(widget));
  w.host->UpdateLayout();
  UpdateWindow(w.hwnd);
  return raw;
}

std::vector<RowTable::Column> three_columns(bool withFit) {
  std::vector<RowTable::Column> c(3);
  c[0].title = L"名称";
  c[1].title = L"位置";
  c[1].style = 2;
  c[2].title = L"大小";
  c[2].width = 72;
  c[2].align = 2;
  if (withFit) {
    c[1].fit = [](const std::wstring& text, const std::function<bool(const std::wstring&)>& fits) {
      const std::wstring tail = L"…" + text.substr(text.size() - std::min<size_t>(text.size(), 12));
      return fits(tail) ? tail : std::wstring(L"…");
    };
  }
  return c;
}

// The table's promises after any input: one check per row, a selection and
// indices inside the rows.
void expect_consistent(const RowTable& t) {
  const int n = static_cast<int>(t.rows.size());
  EXPECT_EQ(t.checked.size(), t.rows.size());
  for (int i : t.selection) EXPECT_TRUE(i >= 0 && i < n) << i;
  for (int v : {t.focusRow, t.anchorRow, t.hoveredRow, t.pressedRow}) EXPECT_TRUE(v >= -1 && v < n) << v;
}

// Rows shown, pointed at, walked through by keys, checked, refreshed in
// another order and painted again.
void exercise(kvtest::TestWindow& w, std::vector<RowTable::Column> columns, std::vector<RowTable::Row> rows) {
  auto table = std::make_unique<RowTable>();
  table->checkColumn = true;
  table->selectAllBox = true;
  table->actionSlots = 1;
  table->progressColumn = 1;
  table->setColumns(std::move(columns));
  table->setRows(rows);
  table->onHeaderClick = [](int) {};
  RowTable* t = shown(w, std::move(table));
  ui::Host& h = *w.host;
  h.OnMouseMove({200, 30 + 16});
  h.OnMouseDown({200, 30 + 16}, 0, 1);
  h.OnMouseUp({200, 30 + 16});
  h.OnMouseDown({20, 15}, 0, 1);
  h.OnMouseUp({20, 15});
  for (int vk : {VK_END, VK_UP, VK_HOME, VK_NEXT, VK_SPACE, VK_RETURN}) h.OnKeyDown(vk);
  h.OnWheel({200, 100}, -3);
  expect_consistent(*t);
  std::reverse(rows.begin(), rows.end());
  t->setRows(rows);
  expect_consistent(*t);
  h.UpdateLayout();
  EXPECT_FALSE(kvtest::snapshot(w).empty());
  h.OnMouseLeave();
}

TEST(BadInput, HostileTextsAndMisshapenRowsLayOutAndAnswer) {
  kvtest::use_ui_dispatcher();
  const std::wstring text = hostile();
  ASSERT_EQ(text.size(), 100000u);
  kvtest::TestWindow w([](ui::Host&) { return std::make_unique<ui::Widget>(); });
  ui::WindowOptions o;
  o.width = 560;
  o.height = 360;
  ASSERT_TRUE(w.Open(o));

  auto row = [&](const std::wstring& key, std::vector<std::wstring> cells) {
    RowTable::Row r;
    r.key = key;
    r.cells = std::move(cells);
    r.icon = kelvaron::Icon::File;
    r.progress = 0.5f;
    r.accentColumn = 7;
    r.actions = {{1, kelvaron::Icon::X, L"取消", true}};
    return r;
  };
  const Case cases[] = {
      {"question taller than the work area", [&] { tall_question(text); }},
      {"page of notice texts",
       [&] {
         auto page = std::make_unique<kelvaron::Page>();
         kelvaron::addSection(page->content, L"通知");
         kelvaron::addParagraph(page->content, text);
         shown(w, std::move(page));
         w.host->OnWheel({100, 100}, -20);
       }},
      {"remote file names",
       [&] {
         std::vector<RowTable::Row> rows = {row(text, {text, L"D:\\", L"1 KB"}), row(L"b", {L"b", text, L"1 KB"})};
         exercise(w, three_columns(true), rows);
       }},
      {"fewer cells than columns", [&] { exercise(w, three_columns(true), {row(L"a", {L"a"}), row(L"b", {})}); }},
      {"no columns", [&] { exercise(w, {}, {row(L"a", {L"a", L"b"}), row(L"b", {L"b"})}); }},
      {"duplicate keys",
       [&] { exercise(w, three_columns(false), {row(L"x", {L"1"}), row(L"x", {L"2"}), row(L"x", {L"3"})}); }},
      {"no rows and no columns",
       [&] {
         auto table = std::make_unique<RowTable>();
         table->setEmpty(kelvaron::Icon::Folder, L"没有文件", L"这个文件夹是空的");
         shown(w, std::move(table));
         EXPECT_FALSE(kvtest::snapshot(w).empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace

// The row table's state without input: rows kept by key across refreshes,
// the column layout that hides columns as the pane narrows, the fitted-text
// cache, and what a painted row leaves outside its cell.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/RowTables.h"
#include "support/UiCanvas.h"
#include "ui/draw/Theme.h"

namespace {

using kelvaron::RowTable;
using rowtest::keyed;

RowTable::RowAction action(int id) {
  RowTable::RowAction a;
  a.id = id;
  a.icon = kelvaron::Icon::X;
  return a;
}

TEST(RowTableRows, SetRowsKeepsSelectionChecksFocusAndPressByKey) {
  RowTable t;
  std::vector<RowTable::Row> rows = keyed({L"a", L"b", L"c", L"d"});
  rows[3].actions = {action(7), action(8)};
  t.setRows(rows);
  t.selection = {1, 3};
  t.checked[2] = 1;
  t.focusRow = 1;
  t.pressedRow = 3;
  t.pressedAction = 1;

  // The same keys reordered: every state follows its key.
  std::vector<RowTable::Row> reordered = keyed({L"d", L"c", L"b", L"a"});
  reordered[0].actions = {action(7), action(8)};
  t.setRows(reordered);
  EXPECT_EQ(t.selection, (std::set<int>{0, 2}));
  EXPECT_EQ(t.checked, (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(t.focusRow, 2);
  EXPECT_EQ(t.anchorRow, 2);
  EXPECT_EQ(t.pressedRow, 0);
  EXPECT_EQ(t.pressedAction, 1);
  // Checked rows win over the selection.
  EXPECT_EQ(t.selectedRows(), (std::vector<int>{1}));

  // "b" gone: it leaves the selection and the focus on it is dropped; the
  // pressed action now carries another id, so the press is dropped too.
  std::vector<RowTable::Row> fewer = keyed({L"d", L"c", L"a"});
  fewer[0].actions = {action(7), action(9)};
  t.setRows(fewer);
  EXPECT_EQ(t.selection, (std::set<int>{0}));
  EXPECT_EQ(t.focusRow, -1);
  EXPECT_EQ(t.anchorRow, -1);
  EXPECT_EQ(t.pressedRow, -1);
  EXPECT_EQ(t.pressedAction, -1);
  EXPECT_EQ(t.checked.size(), 3u);
  t.checked[1] = 0;
  EXPECT_EQ(t.selectedRows(), (std::vector<int>{0}));

  // A hover past the new end is dropped, and one on a row with fewer
  // actions loses its action.
  t.hoveredRow = 2;
  t.hoveredAction = 1;
  t.setRows(keyed({L"x", L"y"}));
  EXPECT_EQ(t.hoveredRow, -1);
  EXPECT_EQ(t.hoveredAction, -1);
  t.hoveredRow = 0;
  t.hoveredAction = 0;
  t.setRows(keyed({L"x", L"y"}));
  EXPECT_EQ(t.hoveredRow, 0);
  EXPECT_EQ(t.hoveredAction, -1);
}

struct LayoutCase {
  const char* name;
  float width;
  bool transfer;
  int rowCount;
  std::vector<float> widths;
};

// The file pane hides "修改日期" first when the name's minimum no longer
// fits, and then nothing more (the size column never hides); flexible
// columns share what the fixed ones and the action area leave by weight.
TEST(RowTableLayout, ColumnsHideByPriorityAndShareTheFreeWidth) {
  const float transferFree = 600 - (2 * 28 + 8) - 8 - 84;
  const LayoutCase cases[] = {
      {"wide file pane", 400, false, 3, {400 - 36 - 168, 96, 72}},
      {"just fits", 344, false, 3, {140, 96, 72}},
      {"narrow", 343, false, 3, {343 - 36 - 72, 0, 72}},
      {"narrower than the name", 150, false, 3, {150 - 36 - 72, 0, 72}},
      // Eight rows overflow the 3 shown: the scroll bar's 12 DIPs are not the
      // columns' (without the bar the name would take 152).
      {"scroll bar takes its track", 356, false, 8, {140, 96, 72}},
      {"transfer list", 600, true, 3,
       {1.2f * transferFree / 3.9f, 1.3f * transferFree / 3.9f, 1.4f * transferFree / 3.9f, 84}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    RowTable t;
    t.visibleRows = 3;
    if (c.transfer) {
      t.setColumns(rowtest::transfer_columns());
      t.actionSlots = 2;
    } else {
      t.setColumns(rowtest::file_pane_columns());
      t.checkColumn = true;
    }
    t.setRows(rowtest::numbered(c.rowCount));
    t.bounds = {0, 0, c.width, t.Measure({}, c.width).height};
    t.Layout({});
    ASSERT_EQ(t.columnWidth.size(), c.widths.size());
    float x = c.transfer ? 8 : 36;
    for (size_t i = 0; i < c.widths.size(); ++i) {
      EXPECT_NEAR(t.columnWidth[i], c.widths[i], 0.01) << "column " << i;
      EXPECT_NEAR(t.columnLeft[i], x, 0.01) << "column " << i;
      x += t.columnWidth[i];
    }
  }
}

// A fitting text is returned as it is without asking the column; a long one
// goes through the column's fit once and then comes from the cache; the
// 513th distinct entry empties the cache before it is stored.
TEST(RowTableFit, FittedTextsAreCachedUpTo512Entries) {
  kvtest::Canvas canvas(100, 100);
  ASSERT_TRUE(canvas.ok());
  RowTable t;
  std::vector<RowTable::Column> columns = rowtest::transfer_columns();
  int fitCalls = 0;
  bool wholeFits = true;
  bool shortFits = false;
  columns[2].fit = [&](const std::wstring& text, const std::function<bool(const std::wstring&)>& fits) {
    ++fitCalls;
    wholeFits = fits(text);
    shortFits = fits(L"C:");
    return std::wstring(L"…") + text.substr(text.size() - 4);
  };
  t.setColumns(std::move(columns));
  const std::wstring path = L"C:\\Users\\某人\\Documents\\很长的文件夹名称\\报告.docx";
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) {
    EXPECT_EQ(t.Fitted(p, 2, L"C:", 80), L"C:");
    EXPECT_EQ(fitCalls, 0);
    const float full = std::ceil(p.styles()->Measure(path, ui::TextStyle::Caption, ui::kUnboundedText, false).width);
    EXPECT_EQ(t.Fitted(p, 2, path, full + 0.9f), path) << "the width is taken in whole DIPs";
    EXPECT_EQ(fitCalls, 0);
    EXPECT_EQ(t.Fitted(p, 2, path, 80.6f), L"…docx");
    EXPECT_EQ(fitCalls, 1);
    EXPECT_FALSE(wholeFits);
    EXPECT_TRUE(shortFits);
    EXPECT_EQ(t.Fitted(p, 2, path, 80.2f), L"…docx");
    EXPECT_EQ(fitCalls, 1) << "the same whole width comes from the cache";
    EXPECT_TRUE(t.fitCache.count(L"2|80|" + path));

    while (t.fitCache.size() < 512) t.Fitted(p, 2, std::to_wstring(t.fitCache.size()), 80);
    EXPECT_EQ(t.Fitted(p, 2, path, 80), L"…docx") << "a stored entry is served even from a full cache";
    t.Fitted(p, 2, L"the 513th", 80);
    EXPECT_EQ(t.fitCache.size(), 1u);
    EXPECT_TRUE(t.fitCache.count(L"2|80|the 513th"));
  }));
  t.setColumns(rowtest::transfer_columns());
  EXPECT_TRUE(t.fitCache.empty());
}

// A long name is cut inside its cell: nothing of it lands in the columns to
// its right.
TEST(RowTablePaint, CutTextsStayInTheirCell) {
  kelvaron::light_theme = 1;
  theme::markStale();
  theme::current();
  const ui::Color background = theme::palette.surface;
  kvtest::Canvas canvas(420, 30 + 3 * 32);
  ASSERT_TRUE(canvas.ok());
  RowTable t;
  t.visibleRows = 3;
  t.checkColumn = true;
  t.setColumns(rowtest::file_pane_columns());
  RowTable::Row r;
  r.key = L"long";
  r.cells = {std::wstring(300, L'W') + L"国", L"", L""};
  t.setRows({r});
  t.bounds = {0, 0, 420, 30 + 3 * 32};
  t.Layout({});
  ASSERT_GT(t.columnWidth[1], 0);
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) { t.Paint(p); }, background));
  const kvtest::Pixels px = canvas.Read();
  const float cutAt = t.columnLeft[1] - 8;
  int ink = 0;
  for (float y = 31; y < 62; y += 1) {
    for (float x = 36; x < cutAt; x += 1) ink += kvtest::rgb_distance(canvas.AtDip(px, x, y), kvtest::argb(background)) > 60;
    for (float x = cutAt + 1; x < 419; x += 1) {
      ASSERT_LE(kvtest::rgb_distance(canvas.AtDip(px, x, y), kvtest::argb(background)), 8) << x << "," << y;
    }
  }
  EXPECT_GT(ink, 50) << "the name itself is drawn";
  kelvaron::light_theme = 0;
  theme::markStale();
}

}  // namespace

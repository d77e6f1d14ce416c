// The row table on a real window with real clicks, keys and wheel turns:
// the selection model, the check column and its select-all box, actions
// fired on their release, header clicks, keyboard moves, the wheel handed to
// the parent at the top, the context menu and the tooltip texts.
#include <gtest/gtest.h>

#include "fixtures/RowTables.h"
#include "app/kit/KitWindow.h"
#include "ui/widget/Host.h"

namespace {

using kelvaron::RowTable;

// The parent the table sits in: lays it out and takes the wheel turns the
// table hands on.
class WheelParent : public kittest::PlacedRoot {
 public:
  bool OnWheel(float notches, ui::Point) override {
    wheels.push_back(notches);
    return true;
  }
  std::vector<float> wheels;
};

class RowInput : public kittest::KitWindowTest {
 protected:
  static constexpr float kLeft = 20;
  static constexpr float kTop = 20;
  static constexpr float kWidth = 560;

  // A file pane of n rows, 6 rows high, inside a wheel-taking parent.
  RowTable* Table(int n) {
    auto parent = std::make_unique<WheelParent>();
    parent_ = parent.get();
    auto table = std::make_unique<RowTable>();
    RowTable* t = table.get();
    t->setColumns(rowtest::file_pane_columns());
    t->setRows(rowtest::numbered(n));
    t->onSelectionChanged = [this] { ++changes; };
    t->onActivate = [this](int row) { activated.push_back(row); };
    t->onHeaderClick = [this](int column) { headers.push_back(column); };
    t->bounds = {kLeft, kTop, kLeft + kWidth, kTop + 30 + 6 * 32};
    parent_->Add(std::move(table));
    Place(std::move(parent), {0, 0, 640, 420});
    return t;
  }
  // Window DIPs of a row's centre at local x.
  void ClickRow(const RowTable* t, int row, float x = 200, int button = 0) {
    ClickAt(kLeft + x, kTop + 30 + 32 * row + 16 - t->scrollAnim.Value(), button);
  }
  // A click with a modifier held, as X events: the X server's modifier
  // state comes with the button press, and Wine takes the keys' state from
  // it (a modifier sent by SendInput alone is not seen by the click).
  void ModifiedClick(const RowTable* t, const wchar_t* key, int row) {
    const POINT p = Screen(kLeft + 200, kTop + 30 + 32 * row + 16 - t->scrollAnim.Value());
    ASSERT_TRUE(kvtest::xdotool(std::wstring(L"keydown ") + key + L" mousemove " + std::to_wstring(p.x) + L" " +
                                std::to_wstring(p.y) + L" click 1 keyup " + key));
    kvtest::pump();
  }
  void Wheel(float x, float y, int notches) {
    const POINT p = Screen(x, y);
    kvtest::mouse_to(p.x, p.y);
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_WHEEL;
    in.mi.mouseData = static_cast<DWORD>(notches * WHEEL_DELTA);
    SendInput(1, &in, sizeof(INPUT));
  }

  WheelParent* parent_ = nullptr;
  int changes = 0;
  std::vector<int> activated;
  std::vector<int> headers;
};

TEST_F(RowInput, ClicksSelectWithShiftAndCtrlAndDoubleClickActivates) {
  kvtest::AnimationsOff still;
  RowTable* t = Table(4);
  // Shift without an anchor is a plain click.
  ModifiedClick(t, L"shift", 2);
  ASSERT_TRUE(kvtest::pump_until([&] { return changes == 1; }));
  EXPECT_EQ(t->selection, (std::set<int>{2}));
  EXPECT_EQ(t->anchorRow, 2);
  EXPECT_EQ(t->focusRow, 2);
  ModifiedClick(t, L"ctrl", 0);
  ASSERT_TRUE(kvtest::pump_until([&] { return changes == 2; }));
  EXPECT_EQ(t->selection, (std::set<int>{0, 2}));
  // Ctrl on a selected row takes it out and moves the anchor there.
  ModifiedClick(t, L"ctrl", 2);
  ASSERT_TRUE(kvtest::pump_until([&] { return changes == 3; }));
  EXPECT_EQ(t->selection, (std::set<int>{0}));
  EXPECT_EQ(t->anchorRow, 2);
  // Shift selects from the anchor and keeps it.
  ModifiedClick(t, L"shift", 3);
  ASSERT_TRUE(kvtest::pump_until([&] { return changes == 4; }));
  EXPECT_EQ(t->selection, (std::set<int>{2, 3}));
  EXPECT_EQ(t->anchorRow, 2);
  // Below the rows: Ctrl keeps the selection, a plain click empties it.
  ModifiedClick(t, L"ctrl", 5);
  kvtest::pump_for(50);
  EXPECT_EQ(t->selection.size(), 2u);
  EXPECT_EQ(changes, 4);
  ClickRow(t, 5);
  ASSERT_TRUE(kvtest::pump_until([&] { return changes == 5; }));
  EXPECT_TRUE(t->selection.empty());
  EXPECT_TRUE(activated.empty());
  const POINT p = Screen(kLeft + 200, kTop + 30 + 32 + 16);
  kvtest::double_click(p.x, p.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return !activated.empty(); }));
  EXPECT_EQ(activated, (std::vector<int>{1}));
  EXPECT_EQ(t->selection, (std::set<int>{1}));
}

TEST_F(RowInput, CheckColumnSelectAllBoxActionsAndHeaders) {
  kvtest::AnimationsOff still;
  RowTable* t = Table(3);
  t->checkColumn = true;
  t->selectAllBox = true;
  Relayout();
  ClickRow(t, 2);
  ASSERT_TRUE(kvtest::pump_until([&] { return changes == 1; }));
  // The check column toggles the check only: the selection stays on row 2.
  ClickRow(t, 1, 20);
  ASSERT_TRUE(kvtest::pump_until([&] { return changes == 2; }));
  EXPECT_EQ(t->checked, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(t->selection, (std::set<int>{2}));
  EXPECT_EQ(t->anchorRow, 1);
  EXPECT_EQ(t->selectedRows(), (std::vector<int>{1}));
  // Some checked: the box checks all; all checked: it clears checks and selection.
  ClickAt(kLeft + 20, kTop + 15);
  ASSERT_TRUE(kvtest::pump_until([&] { return changes == 3; }));
  EXPECT_EQ(t->checked, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(t->selection, (std::set<int>{2}));
  ClickAt(kLeft + 20, kTop + 15);
  ASSERT_TRUE(kvtest::pump_until([&] { return changes == 4; }));
  EXPECT_EQ(t->checked, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_TRUE(t->selection.empty());

  // A sortable title reports its column on release.
  ClickAt(kLeft + t->columnLeft[2] + 20, kTop + 15);
  ASSERT_TRUE(kvtest::pump_until([&] { return !headers.empty(); }));
  EXPECT_EQ(headers, (std::vector<int>{2}));

  std::vector<RowTable::Row> rows = rowtest::numbered(3);
  for (RowTable::Row& r : rows) r.actions = {{11, kelvaron::Icon::Pause, L"暂停", false}, {12, kelvaron::Icon::X, L"取消", true}};
  t->actionSlots = 2;
  t->setRows(rows);
  std::vector<std::pair<int, int>> actions;
  t->onAction = [&](int row, int id) { actions.push_back({row, id}); };
  Relayout();
  const ui::Rect first = t->actionRect(0, 0);
  const ui::Rect second = t->actionRect(0, 1);
  const POINT a = Screen(kLeft + (first.left + first.right) / 2, kTop + (first.top + first.bottom) / 2);
  const POINT b = Screen(kLeft + (second.left + second.right) / 2, kTop + (second.top + second.bottom) / 2);
  // Pressed on one action, released over the other: nothing.
  kvtest::mouse_to(a.x, a.y);
  kvtest::mouse_button(0, true);
  kvtest::pump_until([&] { return t->pressedAction == 0; });
  kvtest::mouse_to(b.x, b.y);
  kvtest::mouse_button(0, false);
  kvtest::pump_until([&] { return t->pressedAction == -1; });
  kvtest::pump_for(50);
  EXPECT_TRUE(actions.empty());
  const int before = changes;
  kvtest::click(b.x, b.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return !actions.empty(); }));
  EXPECT_EQ(actions, (std::vector<std::pair<int, int>>{{0, 12}}));
  EXPECT_EQ(changes, before) << "an action press leaves the selection alone";
}

TEST_F(RowInput, KeysMoveTheFocusAndScrollItIntoView) {
  kvtest::AnimationsOff still;
  RowTable* t = Table(20);
  t->checkColumn = true;
  Relayout();
  host().SetFocus(t, ui::FocusByKeyboard);
  const float max = 20 * 32 - 6 * 32;
  kvtest::tap(VK_UP);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->focusRow == 19; })) << "Up without a focus goes to the last row";
  EXPECT_EQ(t->selection, (std::set<int>{19}));
  EXPECT_FLOAT_EQ(t->scrollAnim.to, max);
  kvtest::tap(VK_HOME);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->focusRow == 0; }));
  EXPECT_FLOAT_EQ(t->scrollAnim.to, 0);
  kvtest::tap(VK_NEXT);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->focusRow == 6; }));
  EXPECT_FLOAT_EQ(t->scrollAnim.to, 7 * 32 - 6 * 32);
  kvtest::tap(VK_END);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->focusRow == 19; }));
  EXPECT_FLOAT_EQ(t->scrollAnim.to, max);
  EXPECT_EQ(t->anchorRow, 19);
  kvtest::tap(VK_SPACE);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->checked[19] == 1; }));
  kvtest::tap(VK_RETURN);
  ASSERT_TRUE(kvtest::pump_until([&] { return activated == std::vector<int>{19}; }));
  kvtest::key_down(VK_CONTROL);
  kvtest::tap('A');
  kvtest::key_up(VK_CONTROL);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->selection.size() == 20; }));
  ui::KeyEvent left;
  left.vk = VK_LEFT;
  EXPECT_FALSE(t->OnKeyDown(left));

  t->setRows({});
  t->focusRow = -1;
  ui::KeyEvent down;
  down.vk = VK_DOWN;
  EXPECT_TRUE(t->OnKeyDown(down));
  EXPECT_EQ(t->focusRow, -1) << "no rows: nothing moves";
  t->setRows(rowtest::numbered(3));
  EXPECT_TRUE(t->OnKeyDown(down));
  EXPECT_EQ(t->focusRow, 0) << "Down without a focus goes to the first row";
}

TEST_F(RowInput, WheelAtTheTopGoesToTheParentAndTheBarScrollsWithoutSelecting) {
  kvtest::AnimationsOff still;
  RowTable* t = Table(20);
  Wheel(kLeft + 200, kTop + 100, 1);
  ASSERT_TRUE(kvtest::pump_until([&] { return parent_->wheels.size() == 1; }));
  EXPECT_FLOAT_EQ(t->scrollAnim.to, 0);
  Wheel(kLeft + 200, kTop + 100, -1);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->scrollAnim.to > 0; }));
  EXPECT_FLOAT_EQ(t->scrollAnim.to, ui::wheelScrollLines() * 32);
  EXPECT_EQ(parent_->wheels.size(), 1u);
  Wheel(kLeft + 200, kTop + 100, 1);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->scrollAnim.to == 0; }));
  EXPECT_EQ(parent_->wheels.size(), 1u);

  // A click in the track below the thumb pages down by the whole rows in view.
  const float barX = kLeft + kWidth - 6;
  ClickAt(barX, kTop + 200);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->scrollAnim.to > 0; }));
  EXPECT_FLOAT_EQ(t->scrollAnim.to, 6 * 32);
  // The thumb dragged down follows the pointer.
  const ui::Rect thumb = t->scrollBar.Thumb(t->scrollAnim.Value());
  const POINT from = Screen(barX, kTop + (thumb.top + thumb.bottom) / 2);
  const POINT to = Screen(barX, kTop + (thumb.top + thumb.bottom) / 2 + 40);
  kvtest::mouse_to(from.x, from.y);
  kvtest::mouse_button(0, true);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->scrollBar.dragging; }));
  kvtest::mouse_to(to.x, to.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return t->scrollAnim.Value() > 6 * 32 + 40; }));
  kvtest::mouse_button(0, false);
  ASSERT_TRUE(kvtest::pump_until([&] { return !t->scrollBar.dragging; }));
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(t->selection.empty());
}

TEST_F(RowInput, ContextMenuSelectsAnUnselectedRowAlone) {
  kvtest::AnimationsOff still;
  RowTable* t = Table(5);
  t->checkColumn = true;
  Relayout();
  std::vector<int> menus;
  t->onContextMenu = [&](int row, const ui::ContextMenuEvent&) { menus.push_back(row); };
  // The menu acts on the checked rows while any is: a selected row outside
  // them is taken alone and the checks go.
  t->selection = {1, 2};
  t->checked[3] = 1;
  ClickRow(t, 1, 200, 1);
  ASSERT_TRUE(kvtest::pump_until([&] { return menus.size() == 1; }));
  EXPECT_EQ(menus.back(), 1);
  EXPECT_EQ(t->checked, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(t->selection, (std::set<int>{1}));
  EXPECT_EQ(t->focusRow, 1);
  // Inside the acted-on rows nothing changes: a checked row, a selected row.
  t->selection = {1, 2};
  t->checked[3] = 1;
  ClickRow(t, 3, 200, 1);
  ASSERT_TRUE(kvtest::pump_until([&] { return menus.size() == 2; }));
  EXPECT_EQ(menus.back(), 3);
  EXPECT_EQ(t->selection, (std::set<int>{1, 2}));
  EXPECT_EQ(t->checked[3], 1);
  t->checked[3] = 0;
  ClickRow(t, 2, 200, 1);
  ASSERT_TRUE(kvtest::pump_until([&] { return menus.size() == 3; }));
  EXPECT_EQ(t->selection, (std::set<int>{1, 2}));
  EXPECT_FALSE(host().OnContextMenu({kLeft + 200, kTop + 10}, false)) << "the header has no menu";
  // From the keyboard: the focus row, anchored under its first cell.
  host().SetFocus(t, ui::FocusByKeyboard);
  t->focusRow = 4;
  EXPECT_TRUE(host().OnContextMenu({0, 0}, true));
  EXPECT_EQ(menus.back(), 4);
  const ui::Point anchor = t->ContextMenuAnchor();
  EXPECT_FLOAT_EQ(anchor.x, kLeft + 8 + 28 + 8);
  EXPECT_FLOAT_EQ(anchor.y, kTop + 30 + 5 * 32);
}

TEST_F(RowInput, TooltipsNameWhatIsUnderThePointer) {
  kvtest::AnimationsOff still;
  RowTable* t = Table(3);
  t->checkColumn = true;
  t->selectAllBox = true;
  t->sortColumn = 0;
  std::vector<RowTable::Row> rows = rowtest::numbered(3);
  rows[1].tooltip = L"第二行";
  rows[1].actions = {{5, kelvaron::Icon::Trash, L"删除", true}};
  t->actionSlots = 1;
  t->setRows(rows);
  Relayout();
  auto hoverAt = [&](float x, float y, const std::wstring& text) {
    const POINT p = Screen(kLeft + x, kTop + y);
    kvtest::mouse_to(p.x, p.y);
    return kvtest::pump_until([&] { return !t->tooltipPending && t->tooltip == text; }, 5000);
  };
  EXPECT_TRUE(hoverAt(t->columnLeft[1] + 20, 15, L"按修改日期排序"));
  EXPECT_TRUE(hoverAt(t->columnLeft[0] + 20, 15, L"反向排序"));
  EXPECT_TRUE(hoverAt(20, 15, L"全选"));
  EXPECT_TRUE(hoverAt(200, 30 + 32 + 16, L"第二行"));
  const ui::Rect del = t->actionRect(1, 0);
  EXPECT_TRUE(hoverAt((del.left + del.right) / 2, (del.top + del.bottom) / 2, L"删除"));
  EXPECT_TRUE(hoverAt(200, 30 + 16, L""));
}

}  // namespace

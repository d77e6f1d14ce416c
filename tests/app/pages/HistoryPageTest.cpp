// The history page over real stores: paging through the first 60 entries,
// day groups, what a target allows, keys and the row menu, the result pills'
// colours and the current row's fill, filters and the empty states.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/TextField.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "app/pages/HistoryPageTesting.h"
#include "support/UiCanvas.h"
#include "support/UiWindowTest.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace pagetest {
namespace {

using kelvaron::HistoryEntry;

// The list first draws at most 60 rows and a button for the rest. Once expanded it stays so over a
// reload while visible; a reload while hidden brings back the limit.
TEST_F(HistoryPageTest, SixtyRowsThenAllUntilReloadedWhileHiddenUnderDayHeaders) {
  // The codes run from 123456710 to 123456769 and the starts from 09:00 back to 08:01, so all 60
  // fall under today's header.
  for (int i = 0; i < 60; ++i) add(outgoing("1234567" + std::to_string(10 + i), "", kNow - kHourMs - i * 60000));
  // Exactly one day earlier, which puts this entry alone under yesterday's header.
  add(outgoing("111222333", "", kNow - kDayMs));
  add(outgoing("111222334", "", 0));  // no start time: sorted last
  auto& page = open();
  EXPECT_EQ(page.countView->text, L"共 62 条");
  ASSERT_EQ(page.list->rows.size(), 60u);
  EXPECT_TRUE(page.moreBox->visible);
  // 62 entries less the 60 drawn leave 2.
  EXPECT_EQ(page.moreButton->text, L"显示更早的 2 条");
  EXPECT_EQ(textsOf(page.list).front(), L"今天");

  page.moreButton->onClick();
  ASSERT_EQ(page.list->rows.size(), 62u);
  EXPECT_FALSE(page.moreBox->visible);
  const std::vector<std::wstring> texts = textsOf(page.list);
  // Each of these groups has a single entry, and its header must appear exactly once.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"昨天"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"时间未知"), 1);
  const HistoryEntry& unknown = page.list->rows.back()->entry;
  EXPECT_EQ(unknown.target, "111222334");
  EXPECT_NE(kelvaron::entryDetailText(unknown).find(L"\n开始时间未知"), std::wstring::npos);
  // Without a start time the line holds just the duration, 65 seconds for an entry from
  // outgoing().
  EXPECT_EQ(kelvaron::entryMetaText(unknown, false), kelvaron::format_elapsed(65000));

  page.reload();  // shown: all stay
  EXPECT_EQ(page.list->rows.size(), 62u);
  page.SetVisible(false);
  // The reload has to run while the page is hidden; showing the page again then finds the limit
  // back at 60.
  page.reload();
  page.SetVisible(true);
  EXPECT_EQ(page.list->rows.size(), 60u);
}

// A device code, a network address and a text that is neither are compared by menu, button and
// double click. Only the first two can be dialled, and only the code can join the devices.
TEST_F(HistoryPageTest, TargetsDecideReconnectingAndCopying) {
  // The oldest is added first and the list runs from newest to oldest, so the rows come out
  // reversed: row 0 is the code, row 1 the address and row 2 this one.
  add(outgoing("not a target!", "", kNow - 3 * kHourMs));
  add(outgoing("192.168.1.5:6000", "", kNow - 2 * kHourMs));
  // The literal is split because a hex escape takes in every hex digit after it, and the e of evil
  // is one. The dashes in the code are shown as spaces later on.
  add(outgoing("123-456-789", "\xE2\x80\xAE" "evil\x07 pc", kNow - kHourMs));
  auto& page = open();
  std::vector<std::string> dialled;
  page.onConnect = [&](const std::string& t) { dialled.push_back(t); };
  ASSERT_EQ(page.list->rows.size(), 3u);

  // The bidi override and the bell of the reported name are gone everywhere.
  const HistoryEntry& coded = row(0)->entry;
  EXPECT_EQ(coded.displayName, L"evil pc");
  EXPECT_EQ(kelvaron::entryDirectionText(coded), L"控制他人 · 123 456 789");
  EXPECT_EQ(itemTexts(page.menuFor(coded)),
            (std::vector<std::wstring>{L"再次连接", L"-", L"复制设备代码", L"加入我的设备", L"-", L"删除记录"}));

  const HistoryEntry& address = row(1)->entry;
  EXPECT_TRUE(address.canReconnect);
  // An address can be dialled and copied, but there is no item to add it to the devices.
  EXPECT_EQ(itemTexts(page.menuFor(address)),
            (std::vector<std::wstring>{L"再次连接", L"-", L"复制地址", L"-", L"删除记录"}));
  std::vector<const kelvaron::ActionButton*> buttons;
  collect(row(1), &buttons);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0]->text, L"再次连接");
  run(address, L"再次连接");
  EXPECT_EQ(dialled, (std::vector<std::string>{"192.168.1.5:6000"}));

  const HistoryEntry& neither = row(2)->entry;
  EXPECT_FALSE(neither.canReconnect);
  // The vector still holds the address row's button, which would spoil the check for an empty
  // result.
  buttons.clear();
  collect(row(2), &buttons);
  EXPECT_TRUE(buttons.empty());
  // Even a target that cannot be dialled can be copied or deleted.
  EXPECT_EQ(itemTexts(page.menuFor(neither)), (std::vector<std::wstring>{L"复制地址", L"-", L"删除记录"}));
  // A real double click on the row's name: posted, then refused.
  const ui::Rect r = row(2)->children[1]->AbsoluteRect();
  const POINT p = Screen(r.left + 10, (r.top + r.bottom) / 2);
  kvtest::double_click(p.x, p.y);
  // The refusal arrives through the message loop, so the test pumps until the toast appears rather
  // than checking at once.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return lastToast() == L"无法再次连接"; }, 10000));
  EXPECT_EQ(page.list->current, 2);
  // Still only the address from before: the refused double click did not reach onConnect.
  EXPECT_EQ(dialled.size(), 1u);
}

// Keys move the current row through real input first; then the row menu is opened by right click
// and by the menu key, which place it differently.
TEST_F(HistoryPageTest, KeysMoveTheCurrentRowAndTheMenuKeyOpensItsMenuBesideIt) {
  for (int i = 0; i < 12; ++i) add(outgoing("12345678" + std::to_string(i % 10), "", kNow - kHourMs - i * 60000));
  auto& page = open();
  host().SetFocus(page.list, ui::FocusByKeyboard);
  kvtest::pump();
  // Gaining focus by keyboard makes the first row current.
  EXPECT_EQ(page.list->current, 0);
  kvtest::tap(VK_NEXT);
  kvtest::pump();
  // Page Down goes from row 0 to row 8, and End to the last of the 12 rows, 11.
  EXPECT_EQ(page.list->current, 8);
  kvtest::tap(VK_END);
  kvtest::pump();
  EXPECT_EQ(page.list->current, 11);
  // On the last row Page Down has nowhere to go and is reported as not handled. So is Up with
  // either of the last two flags set. None of the three calls moves the row, since the plain Up
  // below goes from 11 to 10.
  EXPECT_FALSE(page.list->OnKeyDown({VK_NEXT, false, false, false}));
  EXPECT_FALSE(page.list->OnKeyDown({VK_UP, false, true, false}));
  EXPECT_FALSE(page.list->OnKeyDown({VK_UP, false, false, true}));
  kvtest::tap(VK_UP);
  kvtest::pump();
  EXPECT_EQ(page.list->current, 10);

  // A right click on the first row makes it current and opens its menu at the pointer.
  page.ScrollTo(0, false);
  kvtest::pump();
  const ui::Rect first = row(0)->children[1]->AbsoluteRect();
  ClickAt(first.left + 20, first.top + 8, 1);
  ASSERT_TRUE(kvtest::pump_until([&] { return !host().layers.empty(); }, 5000));
  auto* clicked = dynamic_cast<ui::Menu*>(host().layers.back().get());
  ASSERT_NE(clicked, nullptr);
  EXPECT_EQ(page.list->current, 0);
  // The menu is anchored at the pointer, 20 to the right of the cell's left edge, and not at the
  // row.
  EXPECT_NEAR(clicked->anchorRect.left, first.left + 20, 1.0f);
  host().DismissPopups();
  // A dismissed menu may still be closing. It has to be removed from the layers before the next
  // part, which takes any layer it finds for the newly opened menu.
  kvtest::pump_until([&] { return host().layers.empty() || host().layers.back()->closing; }, 5000);
  host().ReapClosedLayers();

  // Enter in the search box hands the keyboard to the list.
  host().SetFocus(page.search->textBox, ui::FocusByKeyboard);
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  EXPECT_EQ(host().focus, page.list);
  // Row 10 is chosen so that the menu's place can be compared with a row other than the one
  // clicked before.
  page.list->setCurrent(10);

  kvtest::tap(VK_APPS);
  ASSERT_TRUE(kvtest::pump_until([&] { return !host().layers.empty(); }, 5000));
  auto* menu = dynamic_cast<ui::Menu*>(host().layers.back().get());
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->items.front().text, L"再次连接");
  const ui::Rect r = row(10)->AbsoluteRect();
  // Opened by key, the menu goes by the row and not by the pointer: 46 in from its left edge and 4
  // above its bottom.
  EXPECT_FLOAT_EQ(menu->anchorRect.left, r.left + 46);
  EXPECT_FLOAT_EQ(menu->anchorRect.top, r.bottom - 4);
}

// Three sessions with different results, one of them from a blocked device, are checked by pixel
// colour. The middle row is then compared with its neighbours, first with mouse focus and then
// with keyboard focus.
TEST_F(HistoryPageTest, PillTonesAndTheFocusedCurrentRowsFill) {
  kelvaron::HistoryItem lost = outgoing("123456781", "", kNow - kHourMs);
  lost.reason = kelvaron::kHistoryReasonLinkLost;
  kelvaron::HistoryItem failed = outgoing("123456782", "", kNow - 2 * kHourMs);
  failed.reason = kelvaron::kHistoryReasonFailed;
  failed.authorized = false;  // as every attempt that never got in is recorded
  // Its reason says closed, yet the pill reads as refused, because an incoming session that was
  // not authorized counts as refused. The outgoing one above is not authorized either but keeps
  // its failed result.
  kelvaron::HistoryItem refused = incoming("10.0.0.9", "pc", std::string(64, 'c'), kNow - 3 * kHourMs);
  refused.reason = kelvaron::kHistoryReasonClosed;
  refused.authorized = false;
  add(lost);
  add(failed);
  add(refused);
  // The block is made before the page opens, so that the entry is already marked when its row is
  // built.
  ASSERT_TRUE(trust_.block(refused.fp, "pc"));
  auto& page = open();
  ASSERT_EQ(page.list->rows.size(), 3u);
  host().SetFocus(page.list, ui::FocusByMouse);
  page.list->setCurrent(1);
  kvtest::pump();

  std::vector<const kelvaron::Pill*> pills;
  collect(page.list, &pills);
  // One result pill for each of the three rows, plus the block list pill of the last row.
  ASSERT_EQ(pills.size(), 4u);
  const kvtest::Pixels px = Shot();
  theme::current();
  // The tone dot of each compact pill.
  auto dot = [&](const kelvaron::Pill* pill) {
    const ui::Rect r = pill->AbsoluteRect();
    // The dot is sampled 12 in from the pill's left edge at half its height. The comparisons allow
    // a distance of up to 16 and so need no exact match.
    return At(px, r.left + 12, (r.top + r.bottom) / 2);
  };
  EXPECT_EQ(pills[0]->text, L"连接中断");
  EXPECT_LE(kvtest::rgb_distance(dot(pills[0]), kvtest::argb(theme::palette.warning)), 16);
  EXPECT_EQ(pills[1]->text, L"连接失败");
  EXPECT_LE(kvtest::rgb_distance(dot(pills[1]), kvtest::argb(theme::palette.danger)), 16);
  EXPECT_EQ(pills[2]->text, L"被拒绝");
  EXPECT_LE(kvtest::rgb_distance(dot(pills[2]), kvtest::argb(theme::palette.warning)), 16);
  EXPECT_EQ(pills[3]->text, L"黑名单");
  EXPECT_LE(kvtest::rgb_distance(dot(pills[3]), kvtest::argb(theme::palette.danger)), 16);

  // The current row is filled, the others are not; the outline shows only
  // with keyboard cues.
  auto inside = [&](int i) {
    const ui::Rect r = row(i)->AbsoluteRect();
    // The fill reaches beyond the row's own rectangle, so a point 4 to its left lies inside the
    // fill and clear of the row's texts.
    return At(px, r.left - 4, (r.top + r.bottom) / 2);
  };
  // Where the outline would run, left of the fill: row 0 has none to compare.
  auto outline = [&](const kvtest::Pixels& shot, int i) {
    const ui::Rect r = row(i)->AbsoluteRect();
    return At(shot, r.left - 10, (r.top + r.bottom) / 2);
  };
  EXPECT_GT(kvtest::rgb_distance(inside(1), inside(0)), 4);
  // Rows 0 and 2 are not current, so their pixels must match exactly.
  EXPECT_EQ(inside(0), inside(2));
  // Focus came by mouse, so even the current row has no outline yet.
  EXPECT_EQ(outline(px, 1), outline(px, 0));
  // Focus leaves the list and comes back by keyboard, which turns the cues on while row 1 stays
  // current.
  host().SetFocus(nullptr, ui::FocusByProgram);
  host().SetFocus(page.list, ui::FocusByKeyboard);
  kvtest::pump();
  // A new picture is needed, as px still holds the state with mouse focus. This is why outline
  // takes the picture as a parameter.
  const kvtest::Pixels cued = Shot();
  EXPECT_GT(kvtest::rgb_distance(outline(cued, 1), outline(cued, 0)), 40);
}

// With 30 minutes, the time, duration and bytes share one line; with 1 hour 30 minutes the bytes
// move to a line of their own.
TEST_F(HistoryPageTest, ALongSessionPutsItsBytesOnASecondLine) {
  kelvaron::HistoryItem half = outgoing("123456781", "甲", kNow - kHourMs);
  half.duration = 30 * 60000;
  // Exactly 2 times 1024 to the third power, so it is shown as 2.0 GB. The 5000000000 bytes below
  // come to about 4.66 of these units and are shown as 4.7 GB.
  half.bytes = 2147483648ULL;
  kelvaron::HistoryItem long_one = outgoing("123456782", "乙", kNow - 2 * kHourMs);
  long_one.duration = 90 * 60000;
  long_one.bytes = 5000000000ULL;  // past 4 GB
  add(half);
  add(long_one);
  auto& page = open();
  ASSERT_EQ(page.list->rows.size(), 2u);
  // Name, direction, then the time column's lines.
  EXPECT_EQ(textsOf(row(0)), (std::vector<std::wstring>{L"甲", L"控制他人 · 123 456 781",
                                                        L"09:00 · 30 分钟 · 2.0 GB"}));
  EXPECT_EQ(textsOf(row(1)), (std::vector<std::wstring>{L"乙", L"控制他人 · 123 456 782",
                                                        L"08:00 · 1 小时 30 分", L"4.7 GB"}));
}

// Starts with an empty store, then narrows two entries by search, by chip and by both. The empty
// state's text and button depend on which of these hid the entries.
TEST_F(HistoryPageTest, FiltersSearchAndEmptyStates) {
  auto& page = open();
  EXPECT_FALSE(page.tools->visible);
  EXPECT_FALSE(page.list->visible);
  EXPECT_FALSE(page.exportButton->enabled);
  EXPECT_FALSE(page.clearButton->enabled);
  EXPECT_EQ(page.empty->titleView->text, L"暂无连接记录");
  // With no entries at all there is no filter to lift, so the empty state has no button.
  EXPECT_FALSE(page.empty->button->visible);
  EXPECT_EQ(page.countView->text, L"");

  add(outgoing("123456789", "Office PC", kNow - kHourMs));
  kelvaron::HistoryItem refused = incoming("10.0.0.9", "Home Laptop", "ab", kNow - 2 * kHourMs);
  refused.authorized = false;
  add(refused);
  // The entries went into the store while the page was open; the reload brings them in.
  page.reload();
  EXPECT_TRUE(page.tools->visible);
  EXPECT_EQ(page.countView->text, L"共 2 条");

  // The target is stored without spaces, yet the search finds it by a part of its grouped form,
  // 123 456 789.
  page.search->textBox->SetText(L"456 78");
  // The test calls onChange itself after SetText to make the page filter by the new text.
  page.search->textBox->onChange(page.search->textBox->text);
  ASSERT_EQ(page.shown.size(), 1u);
  EXPECT_EQ(page.countView->text, L"1 / 2");
  // The words match in another order and another case than in the name Home Laptop.
  page.search->textBox->SetText(L"laptop HOME");
  page.search->textBox->onChange(page.search->textBox->text);
  ASSERT_EQ(page.shown.size(), 1u);
  EXPECT_FALSE(page.shown[0].outgoing);
  EXPECT_TRUE(page.clearTool->visible);

  // The search still holds and matches only the incoming entry, so asking for outgoing ones as
  // well leaves none. With a chip set the button clears the filters; with a search alone it clears
  // the search.
  page.chips->select(1);  // outgoing only: nothing
  EXPECT_EQ(page.empty->titleView->text, L"未找到记录");
  EXPECT_EQ(page.empty->button->text, L"清除筛选");
  EXPECT_FALSE(page.exportButton->enabled);
  page.chips->select(0);
  page.search->textBox->SetText(L"nobody");
  page.search->textBox->onChange(page.search->textBox->text);
  EXPECT_EQ(page.empty->button->text, L"清空搜索");
  page.empty->button->onClick();
  // The click's effects are checked only once the message queue has drained.
  ASSERT_TRUE(kvtest::drain_ui(5000));
  EXPECT_EQ(page.search->textBox->text, L"");
  EXPECT_EQ(page.shown.size(), 2u);

  page.search->textBox->SetText(L"");
  // Selecting a chip filters by itself, with no onChange call, and the count turns to the form 1 /
  // 2 without any search text.
  page.chips->select(3);
  ASSERT_EQ(page.shown.size(), 1u);
  EXPECT_EQ(page.countView->text, L"1 / 2");

  // Escape in the search box empties it.
  page.chips->select(0);
  page.search->textBox->SetText(L"x");
  page.search->textBox->onChange(page.search->textBox->text);
  host().SetFocus(page.search->textBox, ui::FocusByKeyboard);
  kvtest::tap(VK_ESCAPE);
  kvtest::pump();
  EXPECT_EQ(page.search->textBox->text, L"");
  // Escape must also run the filter again, since both entries are back without a call to onChange
  // from the test.
  EXPECT_EQ(page.shown.size(), 2u);
}

}  // namespace
}  // namespace pagetest

// The device list card in the kit's test window: what rows and cards show,
// real clicks and keys on them, the arrow keys between cards, the focus after
// a removal and the empty state.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/KitWindow.h"
#include "app/kit/Page.h"
#include "app/kit/TextView.h"
#include "app/pages/DeviceListPanel.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "support/UiLoop.h"
#include "ui/widget/Host.h"

namespace {

using kelvaron::DeviceEntry;
using kelvaron::DeviceItem;
using kelvaron::DeviceList;
using kelvaron::Icon;

// Sets only the code and the name. Presence, trust, history and the account mark stay at their
// defaults, so a test that needs them sets them on the returned entry.
DeviceEntry device(const std::string& code, const std::wstring& name) {
  DeviceEntry e;
  e.code = code;
  e.name = name;
  return e;
}

// Walks the tree depth first, a parent before its children, and appends to out without clearing
// it. A caller that reuses a vector has to clear it first, as the pill checks do. The pointers are
// borrowed from the tree and are good only while those widgets live.
template <typename T>
void collect(const ui::Widget* w, std::vector<const T*>* out) {
  // The cast matches classes derived from T as well, and a widget that matches still has its
  // children searched.
  if (const T* t = dynamic_cast<const T*>(w)) out->push_back(t);
  for (const auto& child : w->children) collect(child.get(), out);
}

// Visibility is not looked at, so hidden and blank views count too. The empty state test relies on
// this when it expects a blank second text.
std::vector<std::wstring> textsOf(const ui::Widget* w) {
  std::vector<const kelvaron::TextView*> views;
  collect(w, &views);
  std::vector<std::wstring> out;
  for (const auto* v : views) out.push_back(v->text);
  return out;
}

// Needs the whole text to match and returns the first hit in tree order. A null result is how the
// tests show that a text is absent from a row.
const kelvaron::TextView* textView(const ui::Widget* w, const std::wstring& text) {
  std::vector<const kelvaron::TextView*> views;
  collect(w, &views);
  for (const auto* v : views) {
    if (v->text == text) return v;
  }
  return nullptr;
}

TEST(DeviceItemTexts, GlyphSubtitleAndLastConnection) {
  struct Glyph {
    std::wstring name;
    Icon icon;
  };
  // The near misses matter most here: "facebook" contains "book" and "home-nasbox" contains "nas",
  // yet both get the monitor, so a bare substring search would fail. "服务" is only part of "服务器"
  // and gets the monitor too.
  for (const Glyph& g : std::vector<Glyph>{{L"Home-MacBookPro14", Icon::Laptop},
                                           {L"ThinkPad X1", Icon::Laptop},
                                           {L"facebook", Icon::Monitor},
                                           {L"我的笔记本", Icon::Laptop},
                                           {L"home-nasbox", Icon::Monitor},
                                           {L"NAS-2", Icon::Server},
                                           {L"机房服务器", Icon::Server},
                                           {L"服务", Icon::Monitor},
                                           {L"", Icon::Monitor}}) {
    EXPECT_EQ(kelvaron::deviceGlyphIcon(g.name), g.icon) << kelvaron::wide_to_utf8(g.name);
  }

  // The parts are joined in a fixed order: the code in groups of three, the account mark, then the
  // group.
  DeviceEntry named = device("123456789", L"Office");
  named.account = true;
  named.group = L"Work";
  EXPECT_EQ(kelvaron::deviceSubtitle(named), L"123 456 789 · 我的账号 · Work");
  // Without a name, suspectKind picks the text: 1 for a name that looks like a code, 2 for one
  // that repeats another device. With neither, the subtitle is blank.
  DeviceEntry withheld = device("123456789", L"");
  withheld.suspectKind = 1;
  EXPECT_EQ(kelvaron::deviceSubtitle(withheld), L"名称疑似设备代码");
  withheld.suspectKind = 2;
  EXPECT_EQ(kelvaron::deviceSubtitle(withheld), L"名称与已有设备重复");
  EXPECT_EQ(kelvaron::deviceSubtitle(device("123456789", L"")), L"");

  // The tooltip grows with the data: nothing without a connection, one line for the count alone,
  // and a line above it once lastTime is set. The 65000 ms are shown as 1 minute, with the 5
  // seconds dropped.
  EXPECT_EQ(kelvaron::lastConnectionTooltip(named), L"");
  named.connectCount = 3;
  EXPECT_EQ(kelvaron::lastConnectionTooltip(named), L"成功连接 3 次");
  named.lastTime = 1715133600000;  // 2024-05-08 10:00 in the tests' zone
  named.lastDuration = 65000;
  EXPECT_EQ(kelvaron::lastConnectionTooltip(named),
            L"上次连接：" + kelvaron::format_day(1715133600000) + L"，时长 1 分钟\n成功连接 3 次");
}

class DeviceListPanelTest : public kittest::KitWindowTest {
 protected:
  void SetUp() override {
    KitWindowTest::SetUp();
    kvtest::use_ui_dispatcher();
  }
  // The panel goes before the base class tears down the window. Its callbacks capture this
  // fixture, and panel_ must not be used after this point.
  void TearDown() override {
    root().ClearChildren();
    KitWindowTest::TearDown();
  }
  // View 0 is the list and view 1 the cards. The final pump lets layout settle, so tests can read
  // positions and click straight away.
  kelvaron::DeviceListPanel& open(const DeviceList& entries, int view = 0) {
    auto panel = std::make_unique<kelvaron::DeviceListPanel>(L"我的设备");
    // The raw pointer is taken before the panel is moved into the window, because the unique_ptr
    // is empty afterwards.
    panel_ = panel.get();
    panel_->setView(view);
    panel_->setShowStar(true);
    panel_->onConnect = [this](const std::string& code) { connected_.push_back(code); };
    panel_->onRemove = [this](const std::string& code) { removed_.push_back(code); };
    // Code and new state go into one string, "111111111+" for checked and "111111111-" for
    // unchecked, so a single vector shows both the order and the direction of the toggles.
    panel_->onCheck = [this](const std::string& code, bool on) { checks_.push_back(code + (on ? "+" : "-")); };
    panel_->setItems(entries, L"共 3 台");
    Place(std::move(panel), ui::Rect{0, 0, 640, 460});
    kvtest::pump();
    return *panel_;
  }
  DeviceItem* item(size_t i) { return panel_->items.at(i); }
  // The result is in the window's coordinates. ClickAt takes it as it is, while double_click needs
  // it converted with Screen first.
  ui::Point centre(const ui::Widget* w) {
    const ui::Rect r = w->AbsoluteRect();
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  // Compares the focus with the items themselves, so the result is null when the focus is on a
  // widget inside an item or elsewhere in the window.
  DeviceItem* focusedItem() {
    for (DeviceItem* i : panel_->items) {
      if (host().focus == i) return i;
    }
    return nullptr;
  }

  kelvaron::DeviceListPanel* panel_ = nullptr;
  std::vector<std::string> connected_;
  std::vector<std::string> removed_;
  std::vector<std::string> checks_;
};

TEST_F(DeviceListPanelTest, RowsShowPresenceTrustAndHistoryAndConnectOnADoubleClick) {
  // Presence 2 is online and 1 is offline. The third entry keeps the default, and its empty name
  // together with suspectName stands for a peer name that was withheld.
  DeviceEntry online = device("111111111", L"Office");
  online.presence = 2;
  online.trusted = true;
  DeviceEntry offline = device("222222222", L"Spare");
  offline.presence = 1;
  offline.lastTime = 1715133600000;
  DeviceEntry withheld = device("333333333", L"");
  withheld.suspectName = L"111 111 111";
  withheld.suspectKind = 1;
  auto& panel = open({online, offline, withheld});
  ASSERT_EQ(panel.items.size(), 3u);
  EXPECT_TRUE(panel.list->visible);
  EXPECT_FALSE(panel.emptyState->visible);

  std::vector<const kelvaron::ActionButton*> buttons;
  collect(item(1), &buttons);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0]->text, L"连接");
  // The offline device can still be connected to, but its button is only outlined. The online one
  // gets the tinted button.
  EXPECT_EQ(buttons[0]->kind, kelvaron::ActionButton::Outline);
  EXPECT_EQ(item(0)->connectButton->kind, kelvaron::ActionButton::Tinted);
  std::vector<const kelvaron::Pill*> pills;
  collect(item(1), &pills);
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0]->text, L"离线");
  EXPECT_EQ(pills[0]->tooltip, L"对方未开机或未开启远程控制");
  pills.clear();
  collect(item(0), &pills);
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0]->text, L"在线");
  std::vector<const kelvaron::NameLine*> lines;
  collect(item(0), &lines);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_NE(lines[0]->mark, nullptr);
  EXPECT_EQ(lines[0]->mark->tooltip, L"已核对设备指纹");
  // The mark's right edge is compared with the width of the line that holds it, with half a unit
  // for rounding, so the mark must not be pushed out of the line by the name.
  EXPECT_LE(lines[0]->mark->bounds.right, lines[0]->Width() + 0.5f);
  // The first device is online and trusted but has no lastTime, which is what brings up this text.
  // The second has a lastTime and must not show it.
  const kelvaron::TextView* never = textView(item(0), L"未连接过");
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(never->ink, kelvaron::Ink::Muted);
  EXPECT_EQ(never->tooltip, L"");
  EXPECT_EQ(textView(item(1), L"未连接过"), nullptr);
  // The withheld name: the code as the name, the warning in amber below.
  const kelvaron::TextView* sub = textView(item(2), L"名称疑似设备代码");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->ink, kelvaron::Ink::Warning);
  EXPECT_EQ(sub->tooltip, L"对方名称「111 111 111」疑似设备代码，实际设备代码为 333 333 333");
  EXPECT_NE(textView(item(2), L"333 333 333"), nullptr);

  const ui::Point p = centre(item(1)->children[1].get());
  const POINT s = Screen(p.x, p.y);
  kvtest::double_click(s.x, s.y);
  // The double click is delivered through the message loop, so the result is waited for instead of
  // being read at once.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !connected_.empty(); }, 10000));
  // Exactly one entry: the two clicks of a double click make one connection, not two.
  EXPECT_EQ(connected_, std::vector<std::string>{"222222222"});
  EXPECT_EQ(focusedItem(), item(1));
  EXPECT_EQ(panel.current, item(1));
}

TEST_F(DeviceListPanelTest, SelectionModeTogglesOnAClickOrSpaceAndNeverConnects) {
  DeviceEntry account = device("333333333", L"Account");
  account.account = true;
  auto& panel = open({device("111111111", L"One"), device("222222222", L"Two"), account});
  // The set holds the codes that start out checked, so the second row opens with its box ticked.
  panel.setSelection(true, {"222222222"});
  kvtest::pump();
  ASSERT_NE(item(0)->check, nullptr);
  EXPECT_FALSE(item(0)->check->checked);
  EXPECT_TRUE(item(1)->check->checked);
  EXPECT_EQ(item(2)->check, nullptr);  // account devices cannot be selected
  EXPECT_EQ(item(0)->connectButton, nullptr);

  const ui::Point p = centre(item(0)->children[2].get());
  const POINT s = Screen(p.x, p.y);
  // In selection mode both clicks of a double click count as toggles: the first checks the row and
  // the second unchecks it.
  kvtest::double_click(s.x, s.y);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return checks_.size() >= 2; }, 10000));
  // That nothing happens cannot be waited for, so the loop is drained first to give a stray
  // connect the chance to show up.
  kvtest::drain_ui(2000);
  EXPECT_EQ(checks_, (std::vector<std::string>{"111111111+", "111111111-"}));
  EXPECT_TRUE(connected_.empty());

  ASSERT_TRUE(panel.focusDevice("222222222"));
  kvtest::tap(VK_SPACE);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return checks_.size() >= 3; }, 10000));
  EXPECT_EQ(checks_.back(), "222222222-");
  // The selection began as 222222222 alone. The two clicks on the first row cancelled out and the
  // space bar removed the second, which leaves the set empty.
  EXPECT_EQ(panel.checkedCodes, std::set<std::string>{});
  kvtest::tap(VK_RETURN);
  kvtest::drain_ui(2000);
  EXPECT_TRUE(connected_.empty());
}

TEST_F(DeviceListPanelTest, ArrowsMoveBetweenCardsAndDeleteLeavesTheFocusInPlace) {
  DeviceList five;
  // Each code is one digit nine times over, so i = 2 gives "222222222" with the name "PC2" at
  // index 1.
  for (int i = 1; i <= 5; ++i)
    five.push_back(device(std::string(9, static_cast<char>('0' + i)), L"PC" + std::to_wstring(i)));
  auto& panel = open(five, 1);
  ASSERT_EQ(panel.items.size(), 5u);
  // Three cards a row at this width.
  ASSERT_NEAR(item(3)->AbsoluteRect().left, item(0)->AbsoluteRect().left, 1.0f);
  ASSERT_GT(item(3)->AbsoluteRect().top, item(0)->AbsoluteRect().top);

  // The grid is 0 1 2 over 3 4. Index 1 is in the middle column, so Down leads to index 4.
  ASSERT_TRUE(panel.focusDevice("222222222"));
  kvtest::tap(VK_DOWN);
  kvtest::pump();
  EXPECT_EQ(focusedItem(), item(4));  // straight below
  kvtest::tap(VK_RIGHT);
  kvtest::pump();
  EXPECT_EQ(focusedItem(), item(4));  // the last card: nothing moves
  ASSERT_TRUE(panel.focusDevice("333333333"));
  kvtest::tap(VK_DOWN);
  kvtest::pump();
  EXPECT_EQ(focusedItem(), item(4));  // the next row is shorter: the nearest card
  kvtest::tap(VK_LEFT);
  kvtest::pump();
  EXPECT_EQ(focusedItem(), item(3));
  kvtest::tap(VK_UP);
  kvtest::pump();
  EXPECT_EQ(focusedItem(), item(0));
  // The same Down key with the first flag after it set is reported as not handled, so the panel
  // leaves that combination to others.
  EXPECT_FALSE(panel.OnKeyDown({VK_DOWN, true, false, false}));

  // Delete in the list view: the owner removes the device and rebuilds.
  panel.setView(0);
  ASSERT_TRUE(panel.focusDevice("222222222"));
  // Replaces the recorder from open() and acts as a real owner would, calling setItems while the
  // key is still being handled. The code arrives by reference, so it is used up before the
  // rebuild, which may replace the item it came from.
  panel.onRemove = [&](const std::string& code) {
    removed_.push_back(code);
    DeviceList rest;
    for (const DeviceEntry& e : five) {
      if (e.code != code) rest.push_back(e);
    }
    five = rest;
    panel.setItems(five, L"");
  };
  kvtest::tap(VK_DELETE);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !removed_.empty(); }, 10000));
  EXPECT_EQ(removed_, std::vector<std::string>{"222222222"});
  ASSERT_NE(focusedItem(), nullptr);
  // The focus goes to the device that moved into the freed place: with 222222222 gone from index
  // 1, that is 333333333.
  EXPECT_EQ(focusedItem()->entry.code, "333333333");
  ASSERT_TRUE(panel.focusDevice("555555555"));
  kvtest::tap(VK_DELETE);
  // removed_ still holds the first removal, so the wait is for a second entry and not just for a
  // non-empty list.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return removed_.size() == 2; }, 10000));
  ASSERT_NE(focusedItem(), nullptr);
  EXPECT_EQ(focusedItem()->entry.code, "444444444");  // the last one
}

TEST_F(DeviceListPanelTest, EmptyListShowsTheEmptyStateOrTheText) {
  auto& panel = open({});
  // With no devices, no text and no empty state set up, the panel shows none of the three.
  EXPECT_FALSE(panel.list->visible);
  EXPECT_FALSE(panel.emptyState->visible);
  EXPECT_FALSE(panel.emptyText->visible);
  panel.emptyText->setText(L"没有设备");
  // Setting the text alone is not relied on to show it; rebuild() decides again which part is
  // visible.
  panel.rebuild();
  EXPECT_TRUE(panel.emptyText->visible);
  int clicks = 0;
  // Once set, the empty state takes the place of the plain text, although that text is still
  // there. The test makes no rebuild call of its own here.
  panel.setEmptyState(
      Icon::Devices, L"暂无设备", L"", L"添加设备", [&] { ++clicks; }, Icon::Plus);
  kvtest::pump();
  EXPECT_TRUE(panel.emptyState->visible);
  EXPECT_FALSE(panel.emptyText->visible);
  // The blank subtitle still has its view, and the button's label is not among the text views.
  EXPECT_EQ(textsOf(panel.emptyState), (std::vector<std::wstring>{L"暂无设备", L""}));
  const ui::Point p = centre(panel.emptyState->button);
  ClickAt(p.x, p.y);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return clicks == 1; }, 10000));
  panel.setItems({device("111111111", L"One")}, L"");
  EXPECT_FALSE(panel.emptyState->visible);
  EXPECT_TRUE(panel.list->visible);
}

}  // namespace

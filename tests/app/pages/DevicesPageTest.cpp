// The devices page in the kit's test window over stores on real files and
// preferences under a registry root of the test's own: the merged list as
// rows, search, chips and orders, the view and order preferences, the text
// commands with their state line, the empty states and the device menu.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/KitWindow.h"
#include "app/kit/TextField.h"
#include "app/pages/DeviceListPanel.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/DevicesPageTesting.h"
#include "app/pages/HistoryPageTesting.h"
#include "app/shell/Prefs.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "ui/controls/ComboBox.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

namespace {

using kelvaron::DeviceBook;
using kelvaron::DeviceFilter;
using devicestest::DevicesPageTest;

// The stores stay empty here because fill() is not called. The header's add button hides too,
// since the empty state brings a button of its own for the same step.
TEST_F(DevicesPageTest, NothingKnownShowsTheEmptyStateAndHidesTheTools) {
  auto& page = open();
  EXPECT_FALSE(page.panel->toolRows[0]->visible);
  EXPECT_FALSE(page.panel->toolRows[1]->visible);
  EXPECT_EQ(page.panel->subtitle->text, L"");
  EXPECT_TRUE(page.panel->emptyState->visible);
  EXPECT_EQ(page.panel->emptyState->titleView->text, L"暂无设备");
  EXPECT_EQ(page.panel->emptyState->button->text, L"添加设备");
  EXPECT_FALSE(page.addButton->visible);
}

TEST_F(DevicesPageTest, FavouritesFirstInEveryOrderAndTheSearchKeepsChipCounts) {
  fill();
  auto& page = open();
  // Recent: the favourite first, then newest first, then the book's order.
  EXPECT_EQ(shown(), (std::vector<std::string>{"100000003", "200000009", "100000001", "100000002"}));
  EXPECT_EQ(page.panel->subtitle->text, L"共 4 台");
  EXPECT_EQ(page.chipLabels, (std::vector<std::wstring>{L"全部 4", L"收藏 1", L"Office 2", L"未分组 2"}));
  // Order 1 sorts by name and compares digits as numbers, so PC2 comes before PC10, and "Peer box"
  // follows both. The favourite "Lab" stays on top although its name would not put it behind the
  // others anyway; order 2 below shows the same rule with codes.
  page.setOrder(1);
  EXPECT_EQ(shown(), (std::vector<std::string>{"100000003", "100000002", "100000001", "200000009"}));
  // Behind the favourite the rows now stand by rising code: 100000001, 100000002, 200000009.
  page.setOrder(2);
  EXPECT_EQ(shown(), (std::vector<std::string>{"100000003", "100000001", "100000002", "200000009"}));

  // Both words have to match, but they may do so in different fields and in any letter case:
  // "office" is found in the group and "pc1" in the name PC10. PC2 is in the same group but fails
  // the second word.
  type(L"office pc1");
  EXPECT_EQ(shown(), std::vector<std::string>{"100000001"});
  EXPECT_EQ(page.panel->subtitle->text, L"1 / 4 台");
  EXPECT_TRUE(page.clearTool->visible);
  EXPECT_EQ(page.chipLabels[1], L"收藏 1");  // counts ignore the search
  // Part of a code can be typed with its blank. 100000001 ends in these digits, while the other
  // three codes hold no "001".
  type(L"000 001");
  EXPECT_EQ(shown(), std::vector<std::string>{"100000001"});
  type(L"zzz");
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(page.panel->subtitle->text, L"0 / 4 台");
  EXPECT_EQ(page.panel->emptyState->titleView->text, L"未找到设备");
  // The empty state's button clears the search. The test runs the loop until the box is empty
  // before it counts the rows.
  page.panel->emptyState->action();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return page.searchField->textBox->text.empty(); }, 10000));
  EXPECT_EQ(shown().size(), 4u);
  // Blanks alone filter nothing, yet the box is not empty, so the clear tool stays.
  type(L"   ");
  EXPECT_EQ(shown().size(), 4u);
  EXPECT_TRUE(page.clearTool->visible);
}

TEST_F(DevicesPageTest, EnterConnectsToTheFirstFoundUnlessSearchIsEmpty) {
  fill();
  auto& page = open();
  host().SetFocus(page.searchField->textBox, ui::FocusByKeyboard);
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  // Four rows are shown, but with an empty search Enter must not connect to the first of them.
  EXPECT_TRUE(connected_.empty());
  type(L"pc");
  kvtest::tap(VK_RETURN);
  kvtest::pump();
  // "pc" finds PC10 and PC2. PC10 stands first in the recent order because it has a session in the
  // history, so Enter picks it.
  EXPECT_EQ(connected_, std::vector<std::string>{"100000001"});
  kvtest::tap(VK_ESCAPE);
  kvtest::pump();
  EXPECT_TRUE(page.searchField->textBox->text.empty());
}

TEST_F(DevicesPageTest, CommandsChangeFilterViewAndOrderAndLogTheState) {
  fill();
  // Both stored values are out of range, and the page has to start with view 0 and order 0 instead
  // of using them as they are.
  kelvaron::pref_set_int("devices/view", 2);
  kelvaron::pref_set_int("devices/order", 7);
  kvtest::LogCapture log;
  auto& page = open();
  EXPECT_EQ(page.panel->view, 0);
  EXPECT_EQ(page.sortOrder, 0);

  // The return value says that the command was recognised, not that the group exists. An unknown
  // group falls back to all devices.
  EXPECT_TRUE(page.command(L"filter:g:NoSuch"));
  EXPECT_EQ(page.filterKind, DeviceFilter::All);
  EXPECT_EQ(page.chips->selected, 0);
  EXPECT_TRUE(log.wait_for("filter=all"));
  EXPECT_TRUE(page.command(L"filter:g:Office"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"100000001", "100000002"}));
  // The chips start with all and favourites, so the first group has index 2.
  EXPECT_EQ(page.chips->selected, 2);
  // The counts in the state line differ in scope: shown=2 follows the filter, while total=4,
  // favs=1 and groups=1 describe the whole list.
  EXPECT_TRUE(
      log.wait_for("devices page: view=list order=recent shown=2 total=4 first=100000001 acct=0 favs=1 "
                   "groups=1 selecting=0 selected=0 filter=g:Office"));
  EXPECT_TRUE(page.command(L"filter:fav"));
  EXPECT_EQ(shown(), std::vector<std::string>{"100000003"});

  EXPECT_TRUE(page.command(L"order-name"));
  EXPECT_TRUE(page.command(L"view-grid"));
  // The commands store the choice at once: order-name as 1 and view-grid as 1.
  EXPECT_EQ(kelvaron::pref_get_int("devices/order", 0), 1);
  EXPECT_EQ(kelvaron::pref_get_int("devices/view", 0), 1);
  std::wstring key, value;
  kelvaron::pref_key_path("devices/order", &key, &value);
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof(data);
  // The value is read from the registry directly and with any type allowed, so that the type check
  // below sees what was really written.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_ANY, &type, &data, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(data, 1u);

  EXPECT_TRUE(page.command(L"search:Lab"));
  EXPECT_EQ(page.searchField->textBox->text, L"Lab");
  // False is kept for text that is no command, and the letter case counts.
  EXPECT_FALSE(page.command(L"nonsense"));
  EXPECT_FALSE(page.command(L"VIEW-LIST"));

  // A new page reads the preferences back.
  root().ClearChildren();
  // The first page went with the root's children, so `page` must not be used from here on.
  auto& again = open();
  EXPECT_EQ(again.sortOrder, 1);
  EXPECT_EQ(again.orderCombo->selected, 1);
  EXPECT_EQ(again.panel->view, 1);
  EXPECT_TRUE(again.cardTool->active);

  // A value of another type reads as the default.
  const BYTE binary[4] = {1, 0, 0, 0};
  // These four bytes would give 1 if they were read as a number, which is the order by name.
  // Getting 0 shows that the type is checked and not just the size.
  kelvaron::pref_set("devices/order", REG_BINARY, binary, sizeof binary);
  root().ClearChildren();
  EXPECT_EQ(open().sortOrder, 0);
}

TEST_F(DevicesPageTest, TheDeviceMenuOffersConnectCopyAndFill) {
  fill();
  auto& page = open();
  std::string filled;
  page.onFillCode = [&](const std::string& code) { filled = code; };
  const std::vector<ui::MenuItem> items = page.menuItems("100000001");
  // Separators take a place in the list as well, so the indexes used below count them: 3 is the
  // favourite entry, 7 fills in the code and 11 removes.
  EXPECT_EQ(pagetest::itemTexts(items),
            (std::vector<std::wstring>{L"连接", L"-", L"重命名…", L"收藏", L"分组：Office", L"-", L"复制设备代码",
                                       L"填入设备代码", L"-", L"上线提醒", L"-", L"从列表移除…"}));
  EXPECT_EQ(items[0].shortcut, L"Enter");
  EXPECT_EQ(items[2].shortcut, L"F2");
  EXPECT_EQ(items[11].shortcut, L"Delete");
  EXPECT_TRUE(items[11].danger);
  items[7].action();
  EXPECT_EQ(filled, "100000001");
  items[3].action();
  // The menu is built anew, because the earlier items keep the texts they were made with.
  EXPECT_EQ(pagetest::itemTexts(page.menuItems("100000001"))[3], L"取消收藏");
  // The name can come from the history alone; a code that no store knows is shown in groups of
  // three.
  EXPECT_EQ(page.displayName("200000009"), L"Peer box");
  EXPECT_EQ(page.displayName("300000000"), L"300 000 000");
}

}  // namespace

namespace {

using devicestest::lastToast;
using devicestest::lastTone;
using devicestest::toastCount;
using kelvaron::DeviceBook;
using devicestest::DevicesPageTest;

TEST_F(DevicesPageTest, FavouritesFromTheStarAndTheCommandsCountOnlyChangedDevices) {
  fill();
  auto& page = open();
  // The star of "PC10" (not a favourite): a real click, the change runs after it.
  const kelvaron::DeviceItem* pc10 = nullptr;
  for (const kelvaron::DeviceItem* item : page.panel->items) {
    if (item->entry.code == "100000001") pc10 = item;
  }
  ASSERT_NE(pc10, nullptr);
  ASSERT_NE(pc10->star, nullptr);
  const ui::Rect r = pc10->star->AbsoluteRect();
  // The click goes to the middle of the star's rectangle in window coordinates, so it has to hit
  // the star and not the row around it.
  ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return page.chipLabels[1] == L"收藏 2"; }, 10000));
  // Both favourites lead, and among them the recent order still holds: PC10 has a session in the
  // history and "Lab" has none. The newer session of 200000009 does not lift it above them.
  EXPECT_EQ(shown(), (std::vector<std::string>{"100000001", "100000003", "200000009", "100000002"}));
  EXPECT_TRUE(book_.snapshot()[0].fav);
  const size_t toasts = toastCount(host());

  // Three selected, one of them a favourite.
  ASSERT_TRUE(page.command(L"unfav:100 000 001"));
  EXPECT_EQ(toastCount(host()), toasts);  // single changes never toast
  ASSERT_TRUE(page.command(L"select-on"));
  // Codes are taken with separators too. 999999999 is not in the list, so that command counts as
  // handled but selects nothing, and three remain.
  for (const wchar_t* code : {L"select:100000001", L"select:100000002", L"select:100-000-003", L"select:999999999"}) {
    ASSERT_TRUE(page.command(code));
  }
  EXPECT_EQ(page.selection.size(), 3u);
  ASSERT_TRUE(page.command(L"batch-unfav"));
  // PC10 lost its star through the single command above, which leaves 100000003 as the one
  // favourite among the three. The batch after this one changes all three and says so.
  EXPECT_EQ(lastToast(host()), L"已取消收藏 1 台设备");
  EXPECT_EQ(lastTone(host()), 3);
  ASSERT_TRUE(page.command(L"batch-fav"));
  EXPECT_EQ(lastToast(host()), L"已收藏 3 台设备");
  ASSERT_TRUE(page.command(L"fav:12345"));  // invalid: nothing changes, still handled
  EXPECT_EQ(page.chipLabels[1], L"收藏 3");
}

TEST_F(DevicesPageTest, BookHealthIsToldOnceAndAHeldBookRefusesChanges) {
  fill();
  {
    kvtest::HeldFile held(profile_ / L"devices.json");
    ASSERT_TRUE(held.held());
    // The book is opened while its file is held, so it starts out unable to read its list.
    kelvaron::DeviceBook locked{profile_ / L"devices.json"};
    kelvaron::DevicesPage* fresh = nullptr;
    {
      root().ClearChildren();
      // This page is not made by open(), so page_ stays null and helpers that go through it, such
      // as item() and shown(), cannot be used here.
      auto p = std::make_unique<kelvaron::DevicesPage>(kelvaron::DeviceStores{&locked, &history_, &trust_});
      fresh = Place(std::move(p), ui::Rect{0, 0, 720, 560});
    }
    fresh->showDeviceBookHealth();
    EXPECT_EQ(lastToast(host()), L"设备列表暂时无法读取，修改不会保存");
    EXPECT_EQ(lastTone(host()), 4);
    const size_t toasts = toastCount(host());
    // The state has not changed since the last call, so asking again adds no toast.
    fresh->showDeviceBookHealth();
    EXPECT_EQ(toastCount(host()), toasts);
    // A refused change gets a toast of its own, with another text than the health message.
    fresh->setFavourite({"200000009"}, true, false);
    EXPECT_EQ(lastToast(host()), L"设备列表暂时无法读取，请稍后重试");
    EXPECT_EQ(toastCount(host()), toasts + 1);
    held.release();
    // The health check notices that the file can be read again and announces it.
    fresh->showDeviceBookHealth();
    EXPECT_EQ(lastToast(host()), L"设备列表已恢复");
    EXPECT_EQ(lastTone(host()), 3);
    // The change refused earlier is not made up for after the recovery.
    EXPECT_FALSE(locked.contains("200000009"));
    // The page holds a pointer to `locked`, so it has to go before the block ends and the book
    // with it.
    root().ClearChildren();
  }
}

TEST_F(DevicesPageTest, ADamagedBookIsResetOrReadOnlyWhenItCannotBeCopiedAside) {
  for (const bool blockCopy : {false, true}) {
    kvtest::TempDir profile;
    const std::wstring path = profile / L"devices.json";
    kvtest::write_file(path, "{ damaged");
    if (blockCopy) {
      // A folder with the backup's name stands in the way, so the damaged file cannot be copied
      // aside.
      ASSERT_TRUE(CreateDirectoryW((profile / L"devices.json.bad").c_str(), nullptr));
    }
    kelvaron::DeviceBook damaged{path};
    root().ClearChildren();
    auto p = std::make_unique<kelvaron::DevicesPage>(kelvaron::DeviceStores{&damaged, &history_, &trust_});
    kelvaron::DevicesPage* page = Place(std::move(p), ui::Rect{0, 0, 720, 560});
    page->showDeviceBookHealth();
    if (!blockCopy) {
      EXPECT_EQ(lastToast(host()), L"设备列表已损坏，已重置（原文件已备份）");
      EXPECT_EQ(lastTone(host()), 4);
      EXPECT_EQ(kvtest::read_file(profile / L"devices.json.bad"), "{ damaged");
      // After the reset the book is empty but usable, so a change is accepted.
      page->setFavourite({"300000001"}, true, false);
      EXPECT_TRUE(damaged.contains("300000001"));
    } else {
      EXPECT_EQ(lastToast(host()), L"设备列表已损坏，修改不会保存");
      EXPECT_EQ(lastTone(host()), 5);
      page->setFavourite({"300000001"}, true, false);
      EXPECT_EQ(lastToast(host()), L"设备列表已损坏，修改不会保存");
      EXPECT_FALSE(damaged.contains("300000001"));
      // Without a backup this file is the sole copy of the data, so the refused change must leave
      // it as it was.
      EXPECT_EQ(kvtest::read_file(path), "{ damaged");
    }
    // The book lives for one round of the loop, and the page that points to it must be gone before
    // that.
    root().ClearChildren();
  }
}

}  // namespace

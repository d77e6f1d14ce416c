// The devices page's groups: the group menus, the new-group, rename and
// dissolve prompts answered in the window, the group commands and what the
// device book holds afterwards.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/pages/DevicesPageTesting.h"
#include "core/base/Text.h"

namespace {

using devicestest::DevicesPageTest;
using devicestest::lastToast;
using devicestest::lastTone;
using kelvaron::DeviceFilter;

std::string groupOf(kelvaron::DeviceBook& book, const std::string& code) {
  for (const auto& e : book.snapshot()) {
    if (e.code == code) return e.group;
  }
  return "(none)";
}

class DevicesGroupsTest : public DevicesPageTest {
 protected:
  // "A" holds 100000001 and 100000002, "B" holds 100000003; 200000009 comes
  // from the history only.
  void fillGroups() {
    fill();
    ASSERT_EQ(book_.set_group({"100000001", "100000002"}, "A"), 2u);
    ASSERT_EQ(book_.set_group({"100000003"}, "B"), 1u);
  }
};

TEST_F(DevicesGroupsTest, RenamingOntoAnotherGroupMergesAndSelectsItsChip) {
  fillGroups();
  auto& page = open();
  ASSERT_TRUE(page.command(L"filter:g:A"));
  EXPECT_TRUE(page.renameGroupButton->visible);
  EXPECT_TRUE(page.dissolveGroupButton->visible);
  EXPECT_EQ(page.dissolveGroupButton->tooltip, L"设备将移至未分组");

  // The same name with a trailing blank changes nothing and says nothing.
  page.renameGroupButton->onClick();
  ASSERT_NE(promptBox(), nullptr);
  EXPECT_EQ(promptBox()->text, L"A");
  ASSERT_TRUE(answerPrompt(L"A "));
  EXPECT_EQ(lastToast(host()), L"");

  page.renameGroupButton->onClick();
  ASSERT_TRUE(answerPrompt(L"B"));
  EXPECT_EQ(lastToast(host()), L"已合并到「B」");
  EXPECT_EQ(lastTone(host()), 3);
  EXPECT_EQ(page.filterKind, DeviceFilter::Group);
  EXPECT_EQ(page.filterGroup, L"B");
  EXPECT_EQ(page.chipLabels[page.chips->selected], L"B 3");
  EXPECT_EQ(groupOf(book_, "100000001"), "B");
  EXPECT_EQ(changes_, 1);

  page.renameGroupButton->onClick();
  ASSERT_TRUE(answerPrompt(L"  "));
  EXPECT_EQ(lastToast(host()), L"分组名称不能为空");
  EXPECT_EQ(lastTone(host()), 4);
  page.renameGroupButton->onClick();
  ASSERT_TRUE(answerPrompt(L"b"));  // letter case makes another group
  EXPECT_EQ(lastToast(host()), L"分组已重命名为「b」");
  EXPECT_EQ(page.groupNames, std::vector<std::wstring>{L"b"});
}

TEST_F(DevicesGroupsTest, DissolvingAsksFirstAndFallsBackToAll) {
  fillGroups();
  auto& page = open();
  ASSERT_TRUE(page.command(L"filter:g:A"));
  page.dissolveGroupButton->onClick();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->options.title, L"解散分组");
  EXPECT_EQ(dialog()->options.message, L"解散后，2 台设备将移至未分组");
  EXPECT_FALSE(dialog()->options.danger);
  ASSERT_TRUE(answer(false));
  EXPECT_EQ(groupOf(book_, "100000001"), "A");

  page.dissolveGroupButton->onClick();
  ASSERT_TRUE(answer(true));
  EXPECT_EQ(lastToast(host()), L"已解散「A」，2 台设备移至未分组");
  EXPECT_EQ(groupOf(book_, "100000002"), "");
  EXPECT_EQ(page.filterKind, DeviceFilter::All);
  EXPECT_EQ(page.chips->selected, 0);
  EXPECT_FALSE(page.renameGroupButton->visible);

  // The last group dissolved while "未分组" is chosen: back to everything.
  ASSERT_TRUE(page.command(L"filter:none"));
  EXPECT_EQ(page.filterKind, DeviceFilter::Ungrouped);
  ASSERT_TRUE(page.command(L"group:100000003="));
  EXPECT_EQ(lastToast(host()), L"已将 1 台设备移出分组");
  EXPECT_EQ(page.filterKind, DeviceFilter::All);
}

TEST_F(DevicesGroupsTest, GroupMenusAndCommands) {
  fillGroups();
  auto& page = open();
  // One device without a group has nothing to leave; a batch always may.
  EXPECT_EQ(pagetest::itemTexts(page.groupMenuItems({"200000009"}, L"")),
            (std::vector<std::wstring>{L"A", L"B", L"-", L"新建分组…"}));
  const std::vector<ui::MenuItem> own = page.groupMenuItems({"100000003"}, L"B");
  EXPECT_EQ(pagetest::itemTexts(own), (std::vector<std::wstring>{L"A", L"B", L"-", L"新建分组…", L"移出分组"}));
  EXPECT_TRUE(own[1].checked);
  EXPECT_EQ(pagetest::itemTexts(page.groupMenuItems({"100000001", "100000002"}, L"")).back(), L"移出分组");

  // A history-only device put into a group joins the book.
  const std::vector<ui::MenuItem> items = page.menuItems("200000009");
  const ui::MenuItem* sub = pagetest::findItem(items, L"分组");
  ASSERT_NE(sub, nullptr);
  sub->submenu[0].action();
  EXPECT_EQ(lastToast(host()), L"已将 1 台设备移至「A」");
  EXPECT_EQ(groupOf(book_, "200000009"), "A");
  const std::vector<ui::MenuItem> again = page.menuItems("200000009");
  ASSERT_NE(pagetest::findItem(again, L"分组：A"), nullptr);
  EXPECT_EQ(pagetest::findItem(again, L"分组：A")->submenu.back().text, L"移出分组");

  // A new group from the prompt; an empty one is refused.
  page.askNewGroup({"100000003"});
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->options.message, L"分组名称（最多 20 字）");
  ASSERT_TRUE(answerPrompt(L"\t"));
  EXPECT_EQ(lastToast(host()), L"分组名称不能为空");
  page.askNewGroup({"100000003"});
  ASSERT_TRUE(answerPrompt(L"Lab room"));
  EXPECT_EQ(groupOf(book_, "100000003"), "Lab room");

  // Commands: no "=", a bad code: handled, nothing changes.
  ASSERT_TRUE(page.command(L"group:100000003"));
  ASSERT_TRUE(page.command(L"group:12=A"));
  EXPECT_EQ(groupOf(book_, "100000003"), "Lab room");
  // 25 characters, one outside the basic plane: the first 20 are kept.
  ASSERT_TRUE(page.command(L"select-on"));
  ASSERT_TRUE(page.command(L"select:100000001"));
  ASSERT_TRUE(page.command(L"select:100000002"));
  const std::wstring longName = L"\U0001F5A5abcdefghijklmnopqrstuvwx";
  ASSERT_TRUE(page.command(L"batch-group:" + longName));
  EXPECT_EQ(groupOf(book_, "100000001"), kelvaron::wide_to_utf8(longName.substr(0, 21)));
  EXPECT_EQ(lastToast(host()), L"已将 2 台设备移至「" + longName.substr(0, 21) + L"」");
  // An empty name takes the selection out of its group.
  ASSERT_TRUE(page.command(L"select-none"));
  ASSERT_TRUE(page.command(L"select:100000002"));
  ASSERT_TRUE(page.command(L"batch-group:"));
  EXPECT_EQ(lastToast(host()), L"已将 1 台设备移出分组");
}

}  // namespace

// The devices page's selection mode and removal: the selection bar's texts,
// check box and buttons, removing from the menu, the Delete key and the batch
// command, and what stays in the stores afterwards.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/pages/DevicesPageTesting.h"
#include "core/store/DevicePrefs.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "ui/controls/Toggles.h"

namespace {

using devicestest::DevicesPageTest;
using devicestest::lastToast;
using devicestest::lastTone;

// The bar speaks for the whole selection, while its check box looks at the shown rows alone. The
// test drives both apart by searching while devices are selected.
TEST_F(DevicesPageTest, TheSelectionBarCountsHiddenSelectedDevices) {
  fill();
  auto& page = open();
  EXPECT_FALSE(page.panel->toolRows[2]->visible);
  page.selectButton->onClick();
  EXPECT_TRUE(page.selecting);
  EXPECT_TRUE(page.panel->toolRows[2]->visible);
  EXPECT_EQ(page.selectButton->kind, kelvaron::ActionButton::Tinted);
  EXPECT_EQ(page.selectionText->text, L"请选择设备");
  for (const kelvaron::ActionButton* b : page.batchButtons) EXPECT_FALSE(b->enabled);

  // Space on a row checks it.
  ASSERT_TRUE(page.panel->focusDevice("100000001"));
  kvtest::tap(VK_SPACE);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return page.selection.size() == 1; }, 10000));
  EXPECT_EQ(page.selectionText->text, L"已选 1 台");
  // One of four shown rows is selected, which is neither all nor none.
  EXPECT_TRUE(page.selectAllBox->indeterminate);
  for (const kelvaron::ActionButton* b : page.batchButtons) EXPECT_TRUE(b->enabled);

  ASSERT_TRUE(page.command(L"select:100000002"));
  type(L"PC10");
  // Two are selected and the search shows PC10 alone, so 100000002 is the one counted as not
  // shown.
  EXPECT_EQ(page.selectionText->text, L"已选 2 台（1 台未显示）");
  EXPECT_EQ(page.selectionText->tooltip, L"批量操作包含未显示的设备");
  // Every row still shown is selected, so the box is fully checked despite the hidden one.
  EXPECT_TRUE(page.selectAllBox->checked);
  EXPECT_FALSE(page.selectAllBox->indeterminate);

  // "全选" adds the shown ones, keeps the hidden; off empties everything.
  type(L"");
  page.selectAll(true);
  EXPECT_EQ(page.selection.size(), 4u);
  type(L"zzz");
  // No row is shown, so there is nothing to add, and the four hidden ones stay selected.
  page.selectAll(true);
  EXPECT_EQ(page.selection.size(), 4u);
  // Switching off is not limited to shown rows: it clears the selection even though the search
  // hides all of it.
  page.selectAll(false);
  EXPECT_TRUE(page.selection.empty());
  EXPECT_EQ(page.selectionText->text, L"请选择设备");

  ASSERT_TRUE(page.command(L"select:100000003"));
  // Leaving the mode drops the selection too, so nothing stays selected out of sight.
  page.doneButton->onClick();
  EXPECT_FALSE(page.selecting);
  EXPECT_TRUE(page.selection.empty());
  EXPECT_FALSE(page.panel->toolRows[2]->visible);
}

TEST_F(DevicesPageTest, RemovingErasesTheDevicePreferencesAndKeepsTheHistory) {
  fill();
  kelvaron::DevicePrefs& prefs = kelvaron::DevicePrefs::instance();
  ASSERT_TRUE(prefs.remember_password("100000001", "secret"));
  ASSERT_TRUE(prefs.set_bool("100000001", "notify", 1));
  // The second device keeps its setting below, which shows that the removal erases one device's
  // preferences and not the whole file.
  ASSERT_TRUE(prefs.set_bool("100000002", "notify", 1));
  auto& page = open();

  const ui::MenuItem* remove = nullptr;
  const std::vector<ui::MenuItem> items = page.menuItems("100000001");
  remove = pagetest::findItem(items, L"从列表移除…");
  ASSERT_NE(remove, nullptr);
  remove->action();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->options.title, L"从列表移除");
  EXPECT_EQ(dialog()->options.message, L"移除「PC10」？已保存的密码和设备设置将一并清除，连接记录保留");
  EXPECT_TRUE(dialog()->options.danger);
  ASSERT_TRUE(answer(true));
  EXPECT_EQ(lastToast(host()), L"已移除「PC10」");
  EXPECT_EQ(lastTone(host()), 3);
  EXPECT_FALSE(book_.contains("100000001"));
  // The session of this device stays in the history, and the merged list would show it again from
  // there. The hidden mark prevents that.
  EXPECT_TRUE(book_.is_hidden("100000001"));
  EXPECT_EQ(kvtest::read_file(profile_ / L"device_prefs.json").find("100000001"), std::string::npos);
  EXPECT_EQ(prefs.get_bool("100000002", "notify"), 1);
  EXPECT_EQ(history_.recent(10).size(), 2u);
  EXPECT_EQ(item("100000001"), nullptr);  // the history does not bring it back

  // A history-only device, nameless: asked for by its code.
  page.removeOne("200000009");
  // The question uses the name from the history, since the book has none for this device.
  EXPECT_EQ(dialog()->options.message, L"移除「Peer box」？已保存的密码和设备设置将一并清除，连接记录保留");
  ASSERT_TRUE(answer(false));
  EXPECT_NE(item("200000009"), nullptr);

  // Every local device gone: selection mode ends.
  kvtest::LogCapture log;
  ASSERT_TRUE(page.command(L"select-on"));
  ASSERT_TRUE(page.command(L"batch-remove"));  // nothing selected: nothing removed
  EXPECT_TRUE(log.wait_for("selecting=1 selected=0"));
  // PC10 is gone, which leaves 100000002, 100000003 and the history-only 200000009.
  EXPECT_EQ(page.localDevices.size(), 3u);
  ASSERT_TRUE(page.command(L"select-all"));
  // The fourth batch button removes, and it asks first, whereas the batch-remove command above
  // runs without a dialog.
  page.batchButtons[3]->onClick();
  EXPECT_EQ(dialog()->options.message, L"移除选中的 3 台设备？已保存的密码和设备设置将一并清除，连接记录保留");
  ASSERT_TRUE(answer(true));
  EXPECT_EQ(lastToast(host()), L"已移除 3 台设备");
  EXPECT_TRUE(page.localDevices.empty());
  EXPECT_FALSE(page.selecting);
  EXPECT_EQ(page.panel->emptyState->titleView->text, L"暂无设备");
}

// Removing from the book and erasing the preferences are separate steps. When the second one fails
// the device still goes, and its code waits in pendingForget for a later reload.
TEST_F(DevicesPageTest, PreferencesThatCannotBeErasedAreSaidAndErasedLater) {
  fill();
  kelvaron::DevicePrefs& prefs = kelvaron::DevicePrefs::instance();
  ASSERT_TRUE(prefs.remember_password("100000002", "secret"));
  auto& page = open();
  {
    // Holding the preferences file makes the erasing fail while the book's own file stays
    // writable.
    kvtest::HeldFile held(profile_ / L"device_prefs.json");
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(page.command(L"select:100000002"));  // not selecting: ignored
    EXPECT_TRUE(page.selection.empty());
    ASSERT_TRUE(page.command(L"select-on"));
    ASSERT_TRUE(page.command(L"select:100000002"));
    ASSERT_TRUE(page.command(L"batch-remove"));
    EXPECT_EQ(lastToast(host()), L"已移除，但保存的密码未能清除，请稍后重试");
    EXPECT_EQ(lastTone(host()), 4);
    EXPECT_FALSE(book_.contains("100000002"));
    // A reload tries the erasing again; it fails here too, and the code has to stay pending.
    page.reload();  // still held
    ASSERT_TRUE(held.release());
  }
  // The saved password is still in the file, so neither attempt under the hold has erased it.
  EXPECT_NE(kvtest::read_file(profile_ / L"device_prefs.json").find("pw_enc"), std::string::npos);
  // The file is free now, so this reload erases the password and empties the pending list.
  page.reload();
  EXPECT_EQ(kvtest::read_file(profile_ / L"device_prefs.json").find("pw_enc"), std::string::npos);
  EXPECT_TRUE(page.pendingForget.empty());
}

TEST_F(DevicesPageTest, DeleteOnAFocusedRowMovesTheFocusToTheNextRow) {
  fill();
  auto& page = open();
  ASSERT_EQ(shown(), (std::vector<std::string>{"100000003", "200000009", "100000001", "100000002"}));
  // The row is in the middle of the list, so that the next row differs from the first one.
  ASSERT_TRUE(page.panel->focusDevice("200000009"));
  kvtest::tap(VK_DELETE);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return dialog() != nullptr; }, 10000));
  ASSERT_TRUE(answer(true));
  EXPECT_EQ(shown(), (std::vector<std::string>{"100000003", "100000001", "100000002"}));
  ASSERT_NE(host().focus, nullptr);
  // The focus goes to the row that followed the removed one, not back to the top. The item is
  // looked up after the removal, when the list shows its new rows.
  EXPECT_EQ(host().focus, item("100000001"));
  // This device was never in the book, so the mark alone keeps its history entry from listing it
  // again.
  EXPECT_TRUE(book_.is_hidden("200000009"));
}

}  // namespace

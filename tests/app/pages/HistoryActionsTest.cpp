// The history page's actions on real stores: block and unblock (also with
// trust.json held by another process and with a full block list), the
// read-only state, delete, clear (held and released), adding a device from
// the history, copying to the real clipboard and the CSV export through the
// folder prompt's dialog factory.
#include <gtest/gtest.h>

#include <objbase.h>

#include <nlohmann/json.hpp>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/TextField.h"
#include "app/pages/HistoryCsv.h"
#include "core/base/Text.h"
#include "app/pages/HistoryPageTesting.h"
#include "support/ClipTestSupport.h"
#include "support/FakeFileDialog.h"
#include "support/HeldFile.h"
#include "support/TestSupport.h"
#include "ui/edit/TextBox.h"

namespace pagetest {
namespace {

using kelvaron::HistoryEntry;

// The key has 64 hex digits, but the detail text shows only the first 16, in upper case and in
// groups of four: 0123 4567 89AB CDEF.
const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One entry goes through the whole cycle: blocked through the menu and its dialog, kept blocked
// while the page is read-only, unblocked, then blocked again while the file cannot be written.
// Each stage starts from the state the one before it left, so the order matters.
TEST_F(HistoryPageTest, BlockUnblockAndTheReadOnlyState) {
  add(incoming("10.0.0.9", "Bob", kFp, kNow - kHourMs));
  auto& page = open();
  // An incoming session offers neither connecting again nor adding to the devices. The "-" texts
  // are the menu's separators.
  EXPECT_EQ(itemTexts(page.menuFor(row(0)->entry)),
            (std::vector<std::wstring>{L"复制对方地址", L"加入黑名单…", L"-", L"删除记录"}));
  run(row(0)->entry, L"加入黑名单…");
  ui::Dialog* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->options.message, L"「Bob」将无法连接本机，输入正确密码也会被拒绝");
  answer(true);
  EXPECT_EQ(lastToast(), L"已将「Bob」加入黑名单");
  EXPECT_TRUE(trust_.is_blocked(kFp));
  ASSERT_TRUE(row(0)->entry.blocked);
  std::vector<const kelvaron::Pill*> pills;
  collect(row(0), &pills);
  // The session's result comes first and the block list pill second.
  ASSERT_EQ(pills.size(), 2u);
  EXPECT_EQ(pills[1]->text, L"黑名单");
  EXPECT_NE(kelvaron::entryDetailText(row(0)->entry).find(L"\n设备指纹：0123 4567 89AB CDEF\n已加入黑名单"),
            std::wstring::npos);

  // applyView follows each change of readOnly, so that controls already on the page, such as
  // clearButton, take on the new state.
  page.readOnly = true;
  page.applyView();
  std::vector<ui::MenuItem> items = page.menuFor(row(0)->entry);
  // Items that would change a store stay in the menu but are disabled; copying changes no store
  // and remains enabled.
  EXPECT_FALSE(findItem(items, L"移出黑名单")->enabled);
  EXPECT_FALSE(findItem(items, L"删除记录")->enabled);
  EXPECT_TRUE(findItem(items, L"复制对方地址")->enabled);
  EXPECT_FALSE(page.clearButton->enabled);
  // The direct call goes round the disabled menu item, so the page itself has to check readOnly as
  // well.
  page.setBlocked(row(0)->entry, false);  // refused while read-only
  EXPECT_TRUE(trust_.is_blocked(kFp));
  page.readOnly = false;
  page.applyView();

  // Unblocking takes effect at once: unlike blocking, it has no dialog to answer.
  run(row(0)->entry, L"移出黑名单");
  EXPECT_EQ(lastToast(), L"已将「Bob」移出黑名单");
  EXPECT_FALSE(trust_.is_blocked(kFp));

  // The store has read the file: a failed write loses the block at the next start.
  {
    kvtest::HeldFile held(profile_ / L"trust.json");
    ASSERT_TRUE(held.held());
    // The direct call skips the menu item's dialog. The block still holds in memory, so the entry
    // shows it and only the toast tells of the failed save.
    page.setBlocked(row(0)->entry, true);
    EXPECT_EQ(lastToast(), L"已将「Bob」加入黑名单（黑名单记录保存失败，重启后此修改将丢失）");
    EXPECT_TRUE(row(0)->entry.blocked);
  }
}

// Here the file is held before the page opens, so the existing list cannot be read. The toast
// therefore says that the change may be lost, while a failed save after a good read says that it
// will be.
TEST_F(HistoryPageTest, BlockWhileTrustFileIsUnreadableHoldsInMemory) {
  add(incoming("10.0.0.9", "", kFp, kNow - kHourMs));
  kvtest::HeldFile held(profile_ / L"trust.json");
  ASSERT_TRUE(held.held());
  auto& page = open();
  page.setBlocked(row(0)->entry, true);
  // Without a reported name, the toast identifies the device by its address.
  EXPECT_EQ(lastToast(), L"已将该设备（10.0.0.9）加入黑名单（黑名单记录暂不可用，重启后此修改可能丢失）");
  EXPECT_TRUE(row(0)->entry.blocked);
}

// The list is filled through trust.json with 512 entries, none of them kFp, so one more block must
// be refused and leave both the store and the row as they were.
TEST_F(HistoryPageTest, AFullBlockListSaysSoInsteadOfBlocking) {
  nlohmann::json blocked = nlohmann::json::array();
  for (int i = 0; i < 512; ++i) {
    char key[65];
    // Each key is i + 1 padded to 64 hex digits, so all are distinct: i = 511 gives 61 zeros and
    // then 200. The buffer's 65th char holds the terminator.
    snprintf(key, sizeof key, "%064x", i + 1);
    blocked.push_back({{"key", key}, {"fingerprint", key}, {"name", ""}, {"first_seen", 1}});
  }
  // The file has to be in place before the page first consults the trust store.
  ASSERT_TRUE(kvtest::write_file(profile_ / L"trust.json", nlohmann::json{{"blocked", blocked}}.dump()));
  add(incoming("10.0.0.9", "", kFp, kNow - kHourMs));
  auto& page = open();
  page.setBlocked(row(0)->entry, true);
  EXPECT_EQ(lastToast(), L"黑名单已满，无法加入");
  EXPECT_FALSE(trust_.is_blocked(kFp));
  EXPECT_FALSE(row(0)->entry.blocked);
}

// After one delete, clearing is tried twice, first with history.json held and then released. The
// failed try must leave entries and rows alone.
TEST_F(HistoryPageTest, DeleteKeepsTheIndexAndClearFailsWhileTheFileIsHeld) {
  // The entries are a minute apart, newest first, so row 2 is 123456782.
  for (int i = 0; i < 3; ++i) add(outgoing("12345678" + std::to_string(i), "", kNow - kHourMs - i * 60000));
  auto& page = open();
  int changed = 0;
  page.onHistoryChanged = [&] { ++changed; };
  host().SetFocus(page.list, ui::FocusByKeyboard);
  page.list->setCurrent(2);
  run(row(2)->entry, L"删除记录");
  EXPECT_EQ(lastToast(), L"已删除记录");
  EXPECT_EQ(changed, 1);
  ASSERT_EQ(page.list->rows.size(), 2u);
  // Row 2 was the last one, so the current index falls back to the new last row, 1.
  EXPECT_EQ(page.list->current, 1);

  // Both filters are set so that the reset after a successful clear can be seen. The text 123
  // occurs in both remaining targets, so no row drops out.
  page.search->textBox->SetText(L"123");
  page.chips->select(1);
  {
    kvtest::HeldFile held(profile_ / L"history.json");
    ASSERT_TRUE(held.held());
    page.clearAll();
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->options.message, L"将删除全部 2 条记录。未手动添加的设备会从「我的设备」中移除");
    answer(true);
    EXPECT_EQ(lastToast(), L"清空失败，请稍后重试");
    EXPECT_EQ(page.all.size(), 2u);
    EXPECT_EQ(page.list->rows.size(), 2u);
    // The release is checked because the second clear needs to write this file.
    ASSERT_TRUE(held.release());
  }
  page.clearAll();
  answer(true);
  EXPECT_EQ(lastToast(), L"已清空连接记录");
  // One call came from the delete and one from the successful clear; the failed clear reported no
  // change.
  EXPECT_EQ(changed, 2);
  EXPECT_TRUE(page.all.empty());
  EXPECT_EQ(page.search->textBox->text, L"");
  EXPECT_EQ(page.chips->selected, 0);
  EXPECT_EQ(page.empty->titleView->text, L"暂无连接记录");
  EXPECT_EQ(history_.size(), 0u);
}

// The first name consists of digits and spaces like a device code, so the device is added with an
// empty name. The second is an ordinary name and is kept.
TEST_F(HistoryPageTest, AddingADeviceJudgesTheReportedName) {
  add(outgoing("987654321", "123 456 78", kNow - kHourMs));
  add(outgoing("987654322", "Desk", kNow - 2 * kHourMs));
  auto& page = open();
  int changed = 0;
  page.onDevicesChanged = [&] { ++changed; };
  run(row(0)->entry, L"加入我的设备");
  EXPECT_EQ(lastToast(), L"已加入我的设备（名称疑似设备代码，未采用）");
  EXPECT_TRUE(book_.contains("987654321"));
  EXPECT_EQ(book_.name_of("987654321"), "");
  // A device already in the book is no longer offered for adding.
  EXPECT_EQ(findItem(page.menuFor(row(0)->entry), L"加入我的设备"), nullptr);
  run(row(1)->entry, L"加入我的设备");
  EXPECT_EQ(lastToast(), L"已将「Desk」加入我的设备");
  EXPECT_EQ(book_.name_of("987654322"), "Desk");
  EXPECT_EQ(changed, 2);
}

// Empties the clipboard after the base set-up, so text found there later can only have been put
// there during the test.
class HistoryClipboard : public HistoryPageTest {
 protected:
  void SetUp() override {
    HistoryPageTest::SetUp();
    kvtest::clear_clipboard();
  }
};

TEST_F(HistoryClipboard, CopyPutsTheConnectTextOnTheClipboard) {
  // The space before and the tab after the target must not reach the clipboard.
  add(outgoing(" 192.168.1.5:6000\t", "", kNow - kHourMs));
  add(incoming("10.0.0.9", "", kFp, kNow - 2 * kHourMs));
  open();
  run(row(0)->entry, L"复制地址");
  EXPECT_EQ(lastToast(), L"已复制地址");
  EXPECT_EQ(kvtest::clipboard_text(), L"192.168.1.5:6000");
  run(row(1)->entry, L"复制对方地址");
  EXPECT_EQ(lastToast(), L"已复制对方地址");
  EXPECT_EQ(kvtest::clipboard_text(), L"10.0.0.9");
}

// The export covers every entry that passes the filter, including those beyond the 60 rows on
// screen, and leaves out the filtered incoming one.
TEST_F(HistoryPageTest, ExportWritesTheShownEntriesAndNeverOverwrites) {
  // The result is kept because only a successful CoInitializeEx, S_FALSE included, may be paired
  // with CoUninitialize.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  kvtest::TempDir dir;
  // Targets repeat after ten entries, yet all 62 count, as sessions to the same device are not
  // merged.
  for (int i = 0; i < 62; ++i) add(outgoing("12345678" + std::to_string(i % 10), "", kNow - kHourMs - i * 1000));
  add(incoming("10.0.0.9", "", kFp, kNow - 2 * kHourMs));
  auto& page = open();
  page.chips->select(1);
  ASSERT_EQ(page.shown.size(), 62u);
  ASSERT_EQ(page.list->rows.size(), 60u);

  auto* cancel = new kvtest::FakeDialog;
  cancel->show_result = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  page.folderDialog = kvtest::giving(cancel);
  page.exportCsv();
  // Cancelling the folder prompt is no error, so no toast appears.
  EXPECT_EQ(lastToast(), L"");
  EXPECT_EQ(cancel->title, L"选择导出位置");
  cancel->Release();

  auto* pick = new kvtest::FakeDialog;
  pick->results = {kvtest::file_item(dir.path())};
  page.folderDialog = kvtest::giving(pick);
  page.exportCsv();
  const std::wstring first = dir / L"连接记录-20240508-100000.csv";
  EXPECT_EQ(lastToast(), L"已导出 62 条记录到 " + first);
  const std::string text = kvtest::read_file(first);
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  // One header line and 62 entries make 63 line ends.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 63);
  EXPECT_EQ(text, kelvaron::historyCsv(page.shown));

  // A second export within the same second takes the next name.
  page.exportCsv();
  EXPECT_EQ(lastToast(), L"已导出 62 条记录到 " + (dir / L"连接记录-20240508-100000-2.csv"));
  // The dialog serves both exports, so the test keeps its reference until the second is done.
  pick->Release();
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace
}  // namespace pagetest

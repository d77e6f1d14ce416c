// The remote page's frequent devices over a real device book and history:
// favourites first then the newest, the count on the show-all button, the
// empty text, connecting from the list and the device menu.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/home/HomeTesting.h"
#include "app/pages/DeviceListPanel.h"
#include "support/ClipTestSupport.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace {

using hometest::HomePageTest;
using kelvaron::RemotePage;

// One hour in milliseconds, the unit of the clock and of the history times.
constexpr int64_t kHour = 3600000;

// Builds a finished, authorized outgoing session of one minute, named after the first three
// digits: "555555555" becomes "PC 555".
kelvaron::HistoryItem connectedTo(const std::string& code, int64_t started) {
  kelvaron::HistoryItem h;
  h.outgoing = true;
  h.authorized = true;
  h.target = code;
  h.peer = "PC " + code.substr(0, 3);
  h.started = static_cast<uint64_t>(started);
  h.duration = 60000;
  h.reason = kelvaron::kHistoryReasonClosed;
  return h;
}

// The codes in the order the panel holds them, so a comparison checks both the choice and the
// sorting.
std::vector<std::string> shownCodes(const RemotePage& page) {
  std::vector<std::string> codes;
  for (const kelvaron::DeviceItem* item : page.frequentPanel->items) codes.push_back(item->entry.code);
  return codes;
}

class FrequentDevices : public HomePageTest {
 protected:
  // Five devices, newest first 555.., 444.., 333.., 222.., 111..; the two
  // oldest are favourites.
  void fiveDevices() {
    const int64_t now = clock_.wallMs;
    for (int i = 1; i <= 5; ++i) {
      const std::string code(9, static_cast<char>('0' + i));
      // Code 1 is placed five hours back and code 5 one hour back, so a higher digit means a more
      // recent device.
      history_.add(connectedTo(code, now - (6 - i) * kHour));
    }
    bool ok = false;
    // The call gives the number of entries set and reports success separately through ok; both are
    // checked, as the order tests depend on these favourites.
    ASSERT_EQ(book_.set_fav({"111111111", "222222222"}, true, &ok), 2u);
    ASSERT_TRUE(ok);
  }
};

TEST_F(FrequentDevices, FavouritesThenTheNewestAndTheCountOnTheButton) {
  fiveDevices();
  RemotePage& page = open();
  // The panel has three places. The favourites come first, 222 (four hours ago) before 111 (five
  // hours ago), and 555 takes the last place as the newest of the rest. The button still counts
  // all five.
  EXPECT_EQ(shownCodes(page), (std::vector<std::string>{"222222222", "111111111", "555555555"}));
  EXPECT_TRUE(page.showAllButton->visible);
  EXPECT_EQ(page.showAllButton->text, L"查看全部（5）");
  int shows = 0;
  page.onShowAllDevices = [&] { ++shows; };
  page.ScrollTo(10000, false);
  Relayout();
  click(page.showAllButton);
  EXPECT_EQ(shows, 1);

  // Known presence puts an online device of long ago before today's, after the favourites.
  page.onlineCodes = {"333333333"};
  page.presenceKnown = true;
  page.syncFrequent();
  EXPECT_EQ(shownCodes(page), (std::vector<std::string>{"222222222", "111111111", "333333333"}));
}

// The stores start empty here, since fiveDevices is not called.
TEST_F(FrequentDevices, NoDevicesShowTheEmptyTextWithoutTheButton) {
  RemotePage& page = open();
  Relayout();
  EXPECT_TRUE(page.frequentPanel->items.empty());
  EXPECT_TRUE(page.frequentPanel->emptyText->visible);
  EXPECT_EQ(page.frequentPanel->emptyText->text, L"暂无常用设备");
  EXPECT_FALSE(page.showAllButton->visible);
}

TEST_F(FrequentDevices, ConnectingFromTheListSubmitsTheCodeWithoutAPassword) {
  fiveDevices();
  RemotePage& page = open();
  // Leaves a password in the form, which connecting from the list must drop instead of sending to
  // the chosen device.
  page.setTarget(L"", L"typed");
  page.ScrollTo(10000, false);
  Relayout();
  // Index 2 is the first place after the two favourites.
  kelvaron::DeviceItem* newest = page.frequentPanel->items.at(2);
  ASSERT_EQ(newest->entry.code, "555555555");
  click(newest->connectButton);
  // Waits for the posted UI work, so that the callback and the fields are checked in their final
  // state.
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(connects_, (std::vector<std::wstring>{L"555 555 555|"}));
  EXPECT_EQ(page.codeField->textBox->text, L"555 555 555");
  EXPECT_TRUE(page.passwordField->textBox->text.empty());
}

TEST_F(FrequentDevices, MenuFillsTheCodeWithoutConnectingAndCopiesIt) {
  kvtest::clip_ui_up();
  kvtest::clear_clipboard();
  fiveDevices();
  RemotePage& page = open();
  int prefsChanged = 0;
  page.onDevicePrefsChanged = [&] { ++prefsChanged; };
  // No device actions are set yet, so the menu has only the page's own entries.
  std::vector<ui::MenuItem> items = page.deviceMenuItems("555555555");
  EXPECT_EQ(hometest::itemTexts(items), (std::vector<std::wstring>{L"填入设备代码", L"复制设备代码", L"-", L"上线提醒",
                                                                   L"-", L"在「我的设备」中管理"}));
  page.setTarget(L"", L"typed");
  hometest::findItem(items, L"填入设备代码")->action();
  EXPECT_EQ(page.codeField->textBox->text, L"555 555 555");
  EXPECT_TRUE(page.passwordField->textBox->text.empty());
  EXPECT_EQ(host().focus, page.passwordField->textBox);
  EXPECT_TRUE(connects_.empty());

  hometest::findItem(items, L"复制设备代码")->action();
  // The clipboard gets the bare digits, while the code field shows them in groups of three.
  EXPECT_EQ(kvtest::clipboard_text(), L"555555555");
  EXPECT_EQ(lastToast(), L"已复制设备代码");
  hometest::findItem(items, L"上线提醒")->action();
  EXPECT_EQ(prefsChanged, 1);

  // With the main window's device actions the connection items come first.
  page.deviceActions.connect = [](const std::string&, int) {};
  items = page.deviceMenuItems("555555555");
  EXPECT_EQ(hometest::itemTexts(items).front(), L"文件传输");
  // The popup is a layer of the window, so an open layer proves that the menu came up.
  page.popupDeviceMenu("555555555", page.frequentPanel->items.at(0));
  EXPECT_FALSE(host().layers.empty());
  kvtest::clear_clipboard();
}

}  // namespace

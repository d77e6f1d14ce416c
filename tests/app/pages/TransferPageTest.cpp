// The transfer page in the kit's test window over stores on real files: the
// target pill for each kind of session, the suggestions while none runs, and
// the buttons' hooks.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/pages/DevicesPageTesting.h"
#include "app/pages/TransferPage.h"

namespace {

// Fixture for the transfer page over the device stores of the base class. The window owns the page
// once it is placed, so transfer_ is a borrowed pointer and stays null until openTransfer has run.
class TransferPageTest : public devicestest::DevicesPageTest {
 protected:
  kelvaron::TransferPage& openTransfer() {
    auto page = std::make_unique<kelvaron::TransferPage>(kelvaron::DeviceStores{&book_, &history_, &trust_});
    transfer_ = page.get();
    // Records the call instead of connecting, with code and mode joined in one string, so
    // 400000006 in mode 2 becomes "400000006/2".
    transfer_->deviceActions.connect = [this](const std::string& code, int mode) {
      connects_.push_back(code + "/" + std::to_string(mode));
    };
    Place(std::move(page), ui::Rect{0, 0, 640, 420});
    kvtest::pump();
    return *transfer_;
  }
  // Reads the codes in the order the panel lists them. It dereferences transfer_, so openTransfer
  // must come first.
  std::vector<std::string> suggested() {
    std::vector<std::string> out;
    for (const kelvaron::DeviceItem* item : transfer_->panel->items) out.push_back(item->entry.code);
    return out;
  }

  kelvaron::TransferPage* transfer_ = nullptr;
  std::vector<std::string> connects_;
};

TEST_F(TransferPageTest, ThePillNamesTheTargetOfEachKindOfSession) {
  auto& page = openTransfer();
  EXPECT_EQ(page.targetPill->text, L"无进行中的会话");
  EXPECT_EQ(page.targetPill->tone, kelvaron::Pill::Neutral);
  EXPECT_FALSE(page.openButton->enabled);

  // With two sessions the pill has room only for the count and the device name moves to the
  // tooltip; with one session the pill carries the name and the tooltip must be cleared again.
  page.syncSessions(L"财务电脑", true, 2);
  EXPECT_EQ(page.targetPill->text, L"正在控制 2 台");
  EXPECT_EQ(page.targetPill->tooltip, L"当前传输对象：财务电脑");
  EXPECT_EQ(page.targetPill->tone, kelvaron::Pill::Success);
  EXPECT_TRUE(page.openButton->enabled);
  page.syncSessions(L"财务电脑", true, 1);
  EXPECT_EQ(page.targetPill->text, L"正在控制 财务电脑");
  EXPECT_EQ(page.targetPill->tooltip, L"");
  // A right-to-left override and a zero-width space in a controller's name.
  page.syncSessions(L"Eve\u202Egpj.exe\u200B", false, 1);
  // Each of the two characters turns into its own U+FFFD instead of vanishing, so a name that
  // tries to pass for another stays visibly altered.
  EXPECT_EQ(page.targetPill->text, L"Eve\uFFFDgpj.exe\uFFFD 正在控制本机");

  int opened = 0;
  int asked = 0;
  page.onOpenWindow = [&] { ++opened; };
  page.onConnectDevice = [&] { ++asked; };
  page.openButton->onClick();
  // The connect and enter-code buttons share onConnectDevice, which is why asked reaches 2 while
  // opened stays at 1.
  page.connectButton->onClick();
  page.enterCodeButton->onClick();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(asked, 2);
}

TEST_F(TransferPageTest, WithoutASessionFiveDevicesAreSuggestedFavouritesFirst) {
  auto& page = openTransfer();
  EXPECT_TRUE(page.panel->toolRows[0]->visible);
  EXPECT_TRUE(page.statusText->visible);
  EXPECT_FALSE(page.panel->footer->visible);

  // Seven devices, two more than the page suggests, so the cut to five can be seen.
  for (int i = 1; i <= 7; ++i) ASSERT_EQ(book_.add("40000000" + std::to_string(i), ""), kelvaron::DeviceBook::AddResult::Added);
  ASSERT_EQ(book_.set_fav({"400000006", "400000004"}, true), 2u);
  page.reloadDevices();
  // Favourites 4 and 6 lead although they were marked as 6, 4. Devices 1, 2 and 3 fill the
  // remaining places, and 5 and 7 fall out.
  EXPECT_EQ(suggested(), (std::vector<std::string>{"400000004", "400000006", "400000001", "400000002", "400000003"}));
  EXPECT_FALSE(page.panel->toolRows[0]->visible);
  EXPECT_TRUE(page.panel->footer->visible);
  EXPECT_EQ(page.panel->items[0]->connectButton->text, L"传文件");
  EXPECT_EQ(page.panel->items[0]->moreTool, nullptr);
  page.panel->items[1]->connectButton->onClick();
  // The hook may be called later than the click, so the loop runs until the record arrives.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !connects_.empty(); }, 10000));
  EXPECT_EQ(connects_, std::vector<std::string>{"400000006/2"});

  // Presence known: the online one moves ahead of the others in its part.
  page.onlineCodes = {"400000003"};
  page.presenceKnown = true;
  page.reloadDevices();
  // Device 3 passes 1 and 2 but stays behind 4 and 6: being online sorts within the favourites and
  // within the rest, never across them.
  EXPECT_EQ(suggested(), (std::vector<std::string>{"400000004", "400000006", "400000003", "400000001", "400000002"}));

  page.syncSessions(L"财务电脑", true, 1);
  EXPECT_TRUE(suggested().empty());
  EXPECT_FALSE(page.panel->footer->visible);
  EXPECT_TRUE(page.panel->toolRows[0]->visible);
  EXPECT_FALSE(page.statusText->visible);

  // Without the connect hook nothing is suggested.
  page.deviceActions.connect = nullptr;
  page.syncSessions(L"", false, 1);
  // The visible status text below tells this case from a running session, which also empties the
  // list but hides that text.
  EXPECT_TRUE(suggested().empty());
  EXPECT_TRUE(page.statusText->visible);
}

}  // namespace

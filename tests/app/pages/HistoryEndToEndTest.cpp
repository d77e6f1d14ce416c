// The history page in the real main window while a scripted controller is
// served by its host over loopback: read only while controlled (the transfer
// page naming the controller meanwhile), then the session's entry with the
// controller's cleaned name and fingerprint, and a block from its menu that
// refuses the controller's next attempt.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/TextView.h"
#include "app/main/ListeningMainWindow.h"
#include "app/main/MainWindow.h"
#include "app/pages/HistoryList.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/MainPages.h"
#include "app/pages/TransferPage.h"
#include "app/shell/Prefs.h"
#include "core/base/Text.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "engine/host/HostEngine.h"
#include "support/ApiServer.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/layers/Dialog.h"

namespace {

using kelvaron::MainWindow;

TEST(HistoryEndToEnd, AServedControllerIsListedCleanAndBlockedFromItsEntry) {
  kvtest::ListeningMainWindow main;
  kvtest::LogCapture log;
  ASSERT_TRUE(main.open());
  MainWindow& w = *main.window;
  const uint16_t port = w.hostSide().engine()->listening_port();
  const std::string password = kelvaron::wide_to_utf8(w.widgets().remotePage->password);
  kelvaron::HistoryPage& page = *w.widgets().historyPage;

  kvtest::TempDir keys;
  const std::wstring key = keys / L"controller.key";
  std::string fp;
  {
    kvtest::Controller controller;
    ASSERT_TRUE(controller.connect(port, "", password, key));
    fp = controller.connected_event().value("own_fingerprint", "");
    ASSERT_EQ(fp.size(), 64u);
    ASSERT_TRUE(controller.hello(0x8, "\xE2\x80\xAE" "Alice PC"));
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return !w.hostSide().firstControllerName().empty(); }, 60000));
    EXPECT_EQ(w.hostSide().firstControllerName(), L"Alice PC");

    // What the main window does while served with the settings locked.
    page.readOnly = true;
    page.lockStrip->SetVisible(true);
    page.applyView();
    EXPECT_FALSE(page.clearButton->enabled);
    w.widgets().transferPage->syncSessions(w.hostSide().firstControllerName(), false, 1);
    EXPECT_EQ(w.widgets().transferPage->targetPill->text, L"Alice PC 正在控制本机");
    controller.process.send({{"cmd", "close"}});
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return kelvaron::SessionHistory::instance().size() == 1; }, 60000));
  }
  page.readOnly = false;
  page.lockStrip->SetVisible(false);
  page.reload();
  ASSERT_EQ(page.list->rows.size(), 1u);
  const kelvaron::HistoryEntry entry = page.list->rows[0]->entry;
  EXPECT_FALSE(entry.outgoing);
  EXPECT_EQ(entry.displayName, L"Alice PC");
  std::wstring groups;
  for (size_t i = 0; i < 16; ++i) {
    if (i && i % 4 == 0) groups += L' ';
    groups += static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(fp[i])));
  }
  EXPECT_NE(kelvaron::entryDetailText(entry).find(L"\n设备指纹：" + groups), std::wstring::npos);

  const std::vector<ui::MenuItem> items = page.menuFor(entry);
  auto block = std::find_if(items.begin(), items.end(), [](const ui::MenuItem& m) { return m.text == L"加入黑名单…"; });
  ASSERT_NE(block, items.end());
  ASSERT_TRUE(block->enabled);
  block->action();
  auto* d = dynamic_cast<ui::Dialog*>(w.host->layers.empty() ? nullptr : w.host->layers.back().get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->options.message, L"「Alice PC」将无法连接本机，输入正确密码也会被拒绝");
  d->Close(true);
  ASSERT_TRUE(kvtest::pump_until([&] { return kelvaron::TrustStore::instance().is_blocked(fp); }, 10000));
  EXPECT_TRUE(page.list->rows[0]->entry.blocked);

  // The right code no longer lets it in: closed at accept, for the block.
  kvtest::Controller again;
  EXPECT_FALSE(again.connect(port, "", password, key));
  EXPECT_TRUE(log.wait_for("refusing controller " + kelvaron::wide_to_utf8(groups) + ": on the block list", 1, 60000));
}

}  // namespace

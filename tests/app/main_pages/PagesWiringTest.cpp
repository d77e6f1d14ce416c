// The pages' callbacks into the real main window: saved settings, the relay
// banner, files dropped on the host card.
#include <gtest/gtest.h>

#include <winsock2.h>

#include "app/main_pages/PagesTesting.h"
#include "app/pages/RemotePage.h"
#include "app/pages/SettingsPage.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "core/clip/ClipTypes.h"
#include "core/store/Settings.h"

namespace {

using kvtest::PagesTest;

// A TCP connection to the port on loopback is accepted.
bool accepts(uint16_t port) {
  // Winsock must already be started in this process: without it socket() fails and the answer is
  // false, the same as for a closed port.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The system completes the handshake from the listen backlog, so success proves a listening
  // socket, not that the engine went on to serve this connection.
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  closesocket(s);
  return ok;
}

TEST(RelayBannerText, LineFeedsBecomeCommas) {
  EXPECT_EQ(kelvaron::relayBannerForSettings(L"无法连接服务器\n暂不可连接"), L"无法连接服务器，暂不可连接");
  // Each line feed becomes its own full-width comma, with no merging or trimming: two feeds give
  // two commas.
  EXPECT_EQ(kelvaron::relayBannerForSettings(L"\n\n"), L"，，");
  EXPECT_EQ(kelvaron::relayBannerForSettings(L""), L"");
}

TEST_F(PagesTest, TheSettingsPageReadsTheRelayBannerAndTheOwnCode) {
  // The banner is changed in place and no messages are pumped before the page is asked, so
  // serverText() has to fetch the current headline when called.
  w().hostSide().relayStatusBanner().headline = L"无法连接服务器\n暂不可连接";
  EXPECT_EQ(w().widgets().settingsPage->serverText(), L"无法连接服务器，暂不可连接");
  EXPECT_EQ(w().widgets().settingsPage->deviceCodeText(), w().hostSide().deviceCode());
}

TEST_F(PagesTest, SavedSettingsListenAgainWhenTheHostWasStopped) {
  const uint16_t before = port();
  ASSERT_NE(before, 0);
  w().hostSide().engine()->stop();
  ASSERT_EQ(w().hostSide().engine()->state(), kelvaron::kHostOff);
  // Shows that the old listener is really gone, so a connection accepted further down can only
  // come from the save.
  ASSERT_FALSE(accepts(before));
  w().widgets().settingsPage->onSaved(kelvaron::load_settings());
  // port() is read again on every poll instead of reusing the earlier number, so the test holds
  // even if listening resumes on another port; zero counts as not listening yet.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return port() != 0 && accepts(port()); }, kvtest::kSlowMs));
  EXPECT_TRUE(log.count("settings: remote control is on but the host was stopped; listening again") >= 1);
}

TEST_F(PagesTest, SavedSettingsReachTheOpenPanes) {
  // A session that never connects still has its pane in the main session window.
  w().sessions().startConnect(L"127.0.0.1:1", L"", false, false, true, kelvaron::kConnectControl, nullptr);
  ASSERT_FALSE(w().sessions().mainSessionWindow()->panes.empty());
  kelvaron::SessionPane* pane = w().sessions().mainSessionWindow()->panes.front();
  kelvaron::Settings s = kelvaron::load_settings();
  // Out-of-range values take their defaults: clipboard both ways, plain tab
  // labels, a window, no bitrate cap.
  const struct {
    // The first four columns are saved, the last four are expected in the pane, window and engine.
    // In the second row 7, 9, -1 and 3 come out as 1, 0, 0 and 0, while the other rows pass
    // through unchanged.
    int32_t clipboard, sessionOpen, tabLabel, rateCap;
    int32_t paneClipboard, openMode, tabMode, cap;
  } cases[] = {
      {0, 1, 2, 20, 0, 1, 2, 20},
      {7, 9, -1, 3, 1, 0, 0, 0},
      {3, 2, 1, 100, 3, 2, 1, 100},
  };
  for (const auto& c : cases) {
    s.clipboard = c.clipboard;
    s.session_open = c.sessionOpen;
    s.tab_label = c.tabLabel;
    s.rate_cap_mbps = c.rateCap;
    // The expectations follow without pumping, so the callback must apply the settings to open
    // panes before it returns.
    w().widgets().settingsPage->onSaved(s);
    EXPECT_EQ(pane->clipboardMode, c.paneClipboard) << c.clipboard;
    EXPECT_EQ(w().sessions().mainSessionWindow()->openMode, c.openMode) << c.sessionOpen;
    EXPECT_EQ(w().sessions().mainSessionWindow()->tabLabelMode, c.tabMode) << c.tabLabel;
    EXPECT_EQ(pane->engine->rate_cap_mbps(), c.cap) << c.rateCap;
  }
}

TEST_F(PagesTest, FilesDroppedWithNobodyConnectedFailTheHostBridgeAndSendNothing) {
  const std::wstring file = main.profile / L"drop.txt";
  // The file really exists, so the failure below comes from having nobody to send to, not from a
  // missing path.
  ASSERT_TRUE(kvtest::write_file(file, "dropped"));
  w().widgets().remotePage->onSendFiles({file});
  const kelvaron::FileStatus status = w().hostSide().engine()->file_status();
  EXPECT_EQ(status.kind, 13u);
  EXPECT_EQ(status.tone, 3u);
  EXPECT_TRUE(status.name.empty());
  EXPECT_TRUE(w().hostSide().engine()->host_transfer_rows().empty());
}

TEST_F(PagesTest, FilesDroppedForAControllerThatTakesFileListsGoOnItsClipboard) {
  auto c = std::make_unique<kvtest::Controller>();
  ASSERT_TRUE(c->connect(port(), "", "", key(1)));
  // The file-list flag is announced in the hello, before admission; it is what marks this
  // controller as able to take the offer.
  ASSERT_TRUE(c->hello(0x8 | kelvaron::kHelloClipFiles, "ctl"));
  ASSERT_TRUE(admit_next());
  // Being admitted is not yet being served, so the drop waits for the session to be live.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  const std::wstring file = main.profile / L"offer.txt";
  ASSERT_TRUE(kvtest::write_file(file, "offered"));
  w().widgets().remotePage->onSendFiles({file});
  const nlohmann::json list = c->message(5, -1, kvtest::kSlowMs);
  ASSERT_FALSE(list.empty());
  // A reply without "sub" reads as 0, and the dump shows the whole message on a mismatch.
  EXPECT_EQ(list.value("sub", 0u), kelvaron::kClipSubFileList) << list.dump();
  EXPECT_TRUE(toasted(L"文件已放入对方剪贴板"));
}

}  // namespace

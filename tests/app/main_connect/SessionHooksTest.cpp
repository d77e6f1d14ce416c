// What a session window asks of the main window, driven from the session
// window's own tools and actions: the transfer window for a file-transfer
// connect and for the tab's session, the main window, and reverse control
// from a tab that moved into a window of its own and back.
#include <gtest/gtest.h>

#include <string>

#include "app/kit/Buttons.h"
#include "app/main_connect/ConnectTesting.h"
#include "app/session/BarTools.h"
#include "app/session/CcState.h"
#include "app/session/SessionTabs.h"
#include "app/transfer/FileTransferWindow.h"
#include "support/LogCapture.h"
#include "ui/controls/Tabs.h"

using kelvaron::MainWindow;
using kelvaron::SessionEngine;
using kelvaron::SessionPane;

namespace {

constexpr uint32_t kReverseInviteType = 22;

bool shown(HWND window) { return window && IsWindowVisible(window) != FALSE; }

// A file-transfer connect opens the transfer window once its host admits it,
// bound to that session; asked for as a file transfer again it comes back
// with the live tab, and the session window's tool and the control center's
// action open it for the tab's session. "打开主窗口" shows the main window.
TEST(SessionHooks, TheTransferWindowOpensForAFilesConnectAndFromTheSessionWindow) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  auto host = cw.host("246813579");
  ASSERT_TRUE(host);
  ASSERT_TRUE(w.sessions().transfers());
  kelvaron::FileTransferWindow& t = *w.sessions().transfers();
  ASSERT_FALSE(shown(t.hwnd));

  kvtest::LogCapture log;
  w.sessions().startConnect(L"246813579", L"", false, false, false, kelvaron::kConnectFileTransfer, nullptr);
  ASSERT_EQ(w.sessions().engines().size(), 1u);
  SessionEngine* engine = cw.engine(0);
  EXPECT_FALSE(w.sessions().records()[engine].transferOpened);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return shown(t.hwnd); }));
  EXPECT_TRUE(w.sessions().records()[engine].authorizedOnce);
  EXPECT_TRUE(w.sessions().records()[engine].transferOpened);
  EXPECT_TRUE(t.bound);
  EXPECT_EQ(t.owner, engine);
  EXPECT_EQ(log.count("connect: file-transfer connection authorized, opening the transfer window"), 1u);

  // Closed by the user; the same device asked for as a file transfer switches
  // to its live tab and brings the window back.
  ShowWindow(t.hwnd, SW_HIDE);
  w.sessions().startConnect(L"246813579", L"", false, false, false, kelvaron::kConnectFileTransfer, nullptr);
  EXPECT_EQ(cw.status(), L"已切换到该设备的会话");
  EXPECT_TRUE(shown(t.hwnd));
  EXPECT_EQ(w.sessions().engines().size(), 1u);
  // Through the remote page's mode tabs it only switches.
  ShowWindow(t.hwnd, SW_HIDE);
  w.widgets().remotePage->modeTabs->selected = 1;
  w.sessions().startConnect(L"246813579", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  EXPECT_EQ(cw.status(), L"已切换到该设备的会话");
  EXPECT_FALSE(shown(t.hwnd));
  w.widgets().remotePage->modeTabs->selected = 0;
  EXPECT_EQ(log.count("connect: file-transfer connection authorized"), 1u) << "opened at the first admission only";

  // The session window's "文件传输" tool, then the control center's action.
  kelvaron::RemoteWindow& sessions = *w.sessions().mainSessionWindow();
  ASSERT_TRUE(sessions.barTools);
  sessions.barTools->onTool(kelvaron::BarTool::Files);
  EXPECT_TRUE(shown(t.hwnd));
  EXPECT_EQ(t.owner, engine);
  ShowWindow(t.hwnd, SW_HIDE);
  sessions.runAction(kelvaron::CcAction::FileTransfer);
  EXPECT_TRUE(shown(t.hwnd));
  EXPECT_EQ(t.owner, engine);

  ShowWindow(w.hwnd, SW_HIDE);
  sessions.runAction(kelvaron::CcAction::OpenMainWindow);
  EXPECT_TRUE(shown(w.hwnd));
  w.sessions().stopSession(engine);
}

// A tab pulled out into a window of its own, and pulled back, still asks its
// host to control this computer: the invitation reaches the host both times.
TEST(SessionHooks, ReverseControlWorksFromADetachedTabAndFromOnePulledBack) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  const std::string script = "hello;state;ctl:37:" + std::to_string(kelvaron::kHostFeatureReverse);
  auto first = cw.host("135792468", script);
  auto second = cw.host("135792469", script);
  ASSERT_TRUE(first && second);
  w.sessions().startConnect(L"135792468", L"", false, false, false, kelvaron::kConnectControl, nullptr);
  w.sessions().startConnect(L"135792469", L"", false, false, false, kelvaron::kConnectControl, nullptr);
  ASSERT_EQ(w.sessions().engines().size(), 2u);
  SessionEngine* moved = cw.engine(1);
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    return moved->host_admitted() && (moved->host_features() & kelvaron::kHostFeatureReverse) != 0;
  }));
  ASSERT_EQ(w.hostSide().engine()->state(), kelvaron::kHostListening);
  SessionPane* pane = w.sessions().findPane(moved);
  ASSERT_NE(pane, nullptr);
  ASSERT_EQ(w.sessions().mainSessionWindow()->active, pane);
  // Until the host has received `count` invitations.
  const auto invited = [&](size_t count) {
    return second->wait_for([count](const std::vector<nlohmann::json>& lines) {
      size_t n = 0;
      for (const nlohmann::json& l : lines) {
        n += l.value("event", "") == "message" && l.value("type", 0u) == kReverseInviteType ? 1 : 0;
      }
      return n >= count;
    });
  };

  // Out into its own window through the tab strip's split button.
  w.sessions().mainSessionWindow()->tabStrip->mergeButton->onClick();
  ASSERT_EQ(w.sessions().detachedSessionWindows().size(), 1u);
  kelvaron::RemoteWindow& own = *w.sessions().detachedSessionWindows()[0];
  ASSERT_TRUE(own.hasTab(pane));
  kvtest::LogCapture log;
  pane->askReverse(false);
  EXPECT_EQ(log.count("reverse: asked the host to control this device"), 1u);
  ASSERT_TRUE(invited(1));

  // Back into the main session window.
  own.tabStrip->mergeButton->onClick();
  ASSERT_TRUE(w.sessions().mainSessionWindow()->hasTab(pane));
  pane->askReverse(false);
  EXPECT_EQ(log.count("reverse: asked the host to control this device"), 2u);
  ASSERT_TRUE(invited(2));
  for (const auto& engine : w.sessions().engines()) engine->cancel();
}

}  // namespace

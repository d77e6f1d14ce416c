// The remote page end to end over loopback. As the host: the real main window
// serves a scripted controller that connects with the temporary code its card
// shows and clicks the card's show-password tool through the host's own input
// injection. As the controller: a real session engine on a host program, its
// line on the sessions card with a running clock, and the line's disconnect
// ending the session on both sides.
#include <gtest/gtest.h>

#include <memory>

#include "app/home/HomeTesting.h"
#include "app/kit/Buttons.h"
#include "app/main/ListeningMainWindow.h"
#include "app/main/MainWindow.h"
#include "app/pages/SessionsCard.h"
#include "engine/session/SessionEngine.h"
#include "support/HostHarness.h"
#include "support/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/WideHandshake.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

namespace {

using kelvaron::MainWindow;
using kelvaron::RemotePage;

bool toasted(MainWindow& w, const std::wstring& text) {
  if (!w.host->toastStack) return false;
  for (const auto& t : w.host->toastStack->toasts) {
    if (t.text == text) return true;
  }
  return false;
}

TEST(HomeEndToEnd, TheHostCardFollowsAServedControllerAndRefusesItsClick) {
  kvtest::ListeningMainWindow main;
  // The controller clicks where it sees the card in the whole screen's picture.
  main.smallScreen.reset();
  ASSERT_TRUE(main.open());
  MainWindow& w = *main.window;
  RemotePage& page = *w.widgets().remotePage;
  const std::wstring code = page.password;
  EXPECT_EQ(page.passwordText->text, code);
  EXPECT_EQ(page.codeText->text, w.hostSide().deviceCodeText());

  kvtest::Controller controller;
  ASSERT_TRUE(controller.connect(w.hostSide().engine()->listening_port(), "", kelvaron::wide_to_utf8(code)));
  ASSERT_TRUE(controller.hello(0x8, "controller"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return page.hostText == L"正在被 controller 控制  ·  127.0.0.1"; }, kvtest::kSlowMs))
      << kelvaron::wide_to_utf8(page.hostText);
  w.host->layoutDirty = true;
  w.host->UpdateLayout();
  kvtest::pump();
  EXPECT_EQ(page.passwordText->text, kelvaron::maskedPassword(code));
  EXPECT_TRUE(hometest::shownOnScreen(page.disconnectButton));
  EXPECT_EQ(page.disconnectButton->text, L"断开");
  EXPECT_TRUE(hometest::shownOnScreen(page.sendButton));
  EXPECT_FALSE(page.inviteButton->visible);

  // The controller clicks the show tool where it sees it in the picture.
  const ui::Rect r = page.showTool->AbsoluteRect();
  POINT at{static_cast<LONG>((r.left + r.right) / 2 * w.scale), static_cast<LONG>((r.top + r.bottom) / 2 * w.scale)};
  ClientToScreen(w.hwnd, &at);
  const float x = (static_cast<float>(at.x) + 0.5f) / static_cast<float>(GetSystemMetrics(SM_CXSCREEN));
  const float y = (static_cast<float>(at.y) + 0.5f) / static_cast<float>(GetSystemMetrics(SM_CYSCREEN));
  ASSERT_TRUE(controller.pointer(x, y, 1));
  ASSERT_TRUE(controller.pointer(x, y, 0));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return toasted(w, L"被控期间无法查看或复制密码"); }, kvtest::kSlowMs));
  EXPECT_FALSE(page.shown);
  EXPECT_EQ(page.passwordText->text, kelvaron::maskedPassword(code));

  // Once it leaves, the temporary code is shown again.
  controller.process.send({{"cmd", "close"}});
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return page.shown && page.hostTone != 4; }, kvtest::kSlowMs));
  EXPECT_EQ(page.passwordText->text, page.password);
  EXPECT_TRUE(page.inviteButton->visible);
}

using HomeControllerEndToEnd = hometest::HomePageTest;

TEST_F(HomeControllerEndToEnd, ASessionLineRunsItsClockAndItsDisconnectEndsTheSession) {
  kvtest::ControllerSetup setup;
  kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
  kvtest::WideHandshake wide;
  kvtest::HostProgram hostProgram;
  {
    kvtest::SmallScreen small;
    ASSERT_TRUE(hostProgram.start("allow"));
  }
  kelvaron::SessionEngine engine;
  kvtest::EngineLog engineLog(engine);
  const std::string address = "127.0.0.1:" + std::to_string(hostProgram.port);
  engine.start(kelvaron::utf8_to_wide(address), L"", false, false);
  ASSERT_TRUE(engineLog.wait_connected());

  RemotePage& page = open();
  constexpr uint32_t kEngineNumber = 7;
  std::vector<uint32_t> stops;
  page.onStopSession = [&](uint32_t id) {
    stops.push_back(id);
    if (id == kEngineNumber) engine.stop();
  };
  // What the main window's session wiring hands the card for a connected engine.
  kelvaron::SessionInfo info;
  info.id = kEngineNumber;
  info.name = kelvaron::utf8_to_wide(address);
  info.status = L"已连接";
  info.state = 0;
  info.connected = true;
  info.started = clock_.nowMs;
  page.sessionsCard->sessions = {info};
  page.sessionsCard->apply();
  Relayout();
  kelvaron::SessionLine* line = page.sessionsCard->lines.at(0);
  EXPECT_EQ(line->status->text, L"已连接 00:00:00");
  // The card's own timer runs the clock.
  clock_.nowMs += 2000;
  ASSERT_TRUE(kvtest::pump_until([&] { return line->status->text == L"已连接 00:00:02"; }, 10000))
      << kelvaron::wide_to_utf8(line->status->text);

  page.ScrollTo(line->AbsoluteRect().top - 40, false);
  Relayout();
  click(line->disconnectButton);
  EXPECT_EQ(stops, (std::vector<uint32_t>{kEngineNumber}));
  ASSERT_TRUE(engineLog.wait_finished());
  EXPECT_TRUE(hostProgram.process.wait_log("controller session ended"));
}

}  // namespace

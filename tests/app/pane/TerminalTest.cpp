// The pane's remote terminal on a running session: what it refuses, the
// messages it sends for input, sizes, drawn output and closing, the ends it
// shows, and a real shell behind the host's terminal server.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/pane/PaneSession.h"
#include "app/session/TerminalView.h"
#include "app/session/TerminalWindow.h"
#include "core/base/Text.h"
#include "core/term/TermProtocol.h"
#include "engine/term/TermClient.h"
#include "host/term/ConsoleRunner.h"
#include "host/term/TermServer.h"
#include "support/FeatureLoop.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using panetest::w;

namespace {

constexpr uint32_t kTerminalFeature = 0x100;

std::vector<Packet> terminal_messages(kvtest::LocalHost& host, TermSub sub) {
  std::vector<Packet> out;
  for (Packet& p : host.received()) {
    if (p.type == static_cast<uint32_t>(PacketType::Terminal) && p.sub == static_cast<uint32_t>(sub)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

bool wait_terminal(kvtest::LocalHost& host, TermSub sub, size_t count) {
  return kvtest::pump_ui_until([&] { return terminal_messages(host, sub).size() >= count; });
}

bool screen_has(const TerminalView& view, const std::string& text) {
  const TermScreen& s = view.model();
  return s.selection_text(0, -s.history_size(), s.cols() - 1, s.rows() - 1).find(text) != std::string::npos;
}

TEST(PaneTerminal, AnOpenRefusedByFeaturesOrPermissionsShowsWhyAndSendsNothing) {
  struct Case {
    uint32_t features;
    bool viewOnly;
    uint32_t permissions;
    const char* text;
  };
  const Case cases[] = {
      {0x1, false, 127, "对方版本过低，不支持远程终端"},
      {kTerminalFeature, true, 127, "仅观看时无法打开远程终端"},
      {kTerminalFeature, false, 127 & ~0x40u, "对方未授予远程终端权限"},
  };
  for (const Case& c : cases) {
    panetest::LiveSession s;
    ASSERT_TRUE(s.start(c.features));
    SessionPane& pane = *s.rig->pane;
    pane.viewOnly = c.viewOnly;
    pane.permissions = c.permissions;
    pane.openTerminal(0);
    EXPECT_EQ(pane.banner.text, w(c.text));
    EXPECT_EQ(pane.terminalId, 0u);
    EXPECT_FALSE(pane.terminalWindow) << "no window for a refused open";
    ASSERT_TRUE(kvtest::drain_ui());
    EXPECT_TRUE(terminal_messages(s.host, TermSub::Open).empty()) << c.text;
  }
  // A session that is not running opens nothing either.
  panetest::PaneClock clock;
  SessionEngine idle;
  panetest::PaneRig rig(idle);
  rig.pane->openTerminal(0);
  EXPECT_FALSE(rig.pane->terminalWindow);
}

TEST(PaneTerminal, InputSizesOutputAndTheEndsTravelAsTheHostExpects) {
  kvtest::LogCapture log;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(kTerminalFeature));
  SessionPane& pane = *s.rig->pane;
  pane.openTerminal(1);
  ASSERT_TRUE(pane.terminalWindow);
  TerminalWindow& window = *pane.terminalWindow;
  const uint32_t id = pane.terminalId;
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(IsWindowVisible(window.hwnd));
  EXPECT_EQ(window.state, TerminalWindow::Opening);
  pane.openTerminal(0);  // brings the open one forward, starts nothing
  EXPECT_EQ(pane.terminalId, id);
  ASSERT_TRUE(wait_terminal(s.host, TermSub::Open, 1));
  std::vector<Packet> opens = terminal_messages(s.host, TermSub::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].a, id);
  ASSERT_EQ(opens[0].payload.size(), 1u);
  EXPECT_EQ(opens[0].payload[0], kTermShellPowerShell);
  // The host learns the grid the window laid out, in the open request or a
  // resize after it.
  const uint32_t grid = static_cast<uint32_t>(window.view->model().cols()) << 16 |
                        static_cast<uint32_t>(window.view->model().rows());
  EXPECT_TRUE(kvtest::pump_ui_until([&] {
    const std::vector<Packet> resizes = terminal_messages(s.host, TermSub::Resize);
    return resizes.empty() ? opens[0].b == grid : resizes.back().b == grid;
  }));

  // Output of an earlier id is ignored; the current one is drawn and acknowledged.
  s.host.send(make_term_opened(id));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.terminalReady; }));
  EXPECT_EQ(window.state, TerminalWindow::Running);
  const std::string out = "hello from the host\r\n\x1b]0;build\x07";
  s.host.send(make_term_data(id, reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  ASSERT_TRUE(wait_terminal(s.host, TermSub::Ack, 1));
  EXPECT_EQ(terminal_messages(s.host, TermSub::Ack)[0].b, out.size());
  EXPECT_EQ(s.engine.terminals().unacknowledged(id), 0u);
  EXPECT_TRUE(screen_has(*window.view, "hello from the host"));
  EXPECT_EQ(window.shellTitle, L"build");

  // 40000 bytes leave in order as three messages; a huge width is capped.
  window.view->onInput(std::string(40000, 'x'));
  window.view->onInput("");
  window.onResize(70000, 30);
  ASSERT_TRUE(wait_terminal(s.host, TermSub::Data, 3));
  // The view's own size may go out first: wait for the capped one.
  const auto capped = [&] {
    for (const Packet& p : terminal_messages(s.host, TermSub::Resize))
      if (p.b == (65535u << 16 | 30u)) return true;
    return false;
  };
  ASSERT_TRUE(kvtest::pump_ui_until(capped));
  const std::vector<Packet> data = terminal_messages(s.host, TermSub::Data);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].payload.size(), 16384u);
  EXPECT_EQ(data[1].payload.size(), 16384u);
  EXPECT_EQ(data[2].payload.size(), 7232u);

  pane.describeTerminal("hello from");
  EXPECT_NE(log.text().find("terminal: open=1 ready=1 shown=1 size=" + std::to_string(window.view->model().cols()) +
                            "x" + std::to_string(window.view->model().rows())),
            std::string::npos);
  EXPECT_NE(log.text().find(" found=1"), std::string::npos);
  pane.describeTerminal("not there");
  EXPECT_NE(log.text().find(" found=0"), std::string::npos);

  // The shell ends with every bit of its exit code set: in the window only,
  // with the reopen button.
  pane.resetBanners();
  s.host.send(make_term_exit(id, 0xFFFFFFFFu));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.terminalId == 0; }));
  EXPECT_EQ(window.state, TerminalWindow::Ended);
  EXPECT_EQ(window.endedText->text, w("终端已结束（退出码 -1）"));
  EXPECT_TRUE(window.reopenButton->visible);
  EXPECT_TRUE(pane.banner.text.empty()) << "a terminal that had started ends without a note";
  EXPECT_TRUE(screen_has(*window.view, "终端已结束（退出码 -1）"));

  // Reopening with the remembered kind; the host refuses for its limit before
  // the start: the window and a note say so.
  window.reopenButton->onClick();
  const uint32_t second = pane.terminalId;
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, id);
  EXPECT_EQ(window.shellKind, 1);
  ASSERT_TRUE(wait_terminal(s.host, TermSub::Open, 2));
  EXPECT_EQ(terminal_messages(s.host, TermSub::Open)[1].payload[0], kTermShellPowerShell);
  s.host.send(make_term_close(second, TermCloseReason::TooMany));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.terminalId == 0; }));
  EXPECT_EQ(window.endedText->text, w("对方终端数量已达上限"));
  EXPECT_EQ(pane.banner.text, w("对方终端数量已达上限"));

  // Closed here: the host hears it once and the window hides.
  pane.openTerminal(0);
  const uint32_t third = pane.terminalId;
  ASSERT_NE(third, 0u);
  pane.closeTerminal();
  EXPECT_EQ(pane.terminalId, 0u);
  EXPECT_FALSE(IsWindowVisible(window.hwnd));
  EXPECT_EQ(window.state, TerminalWindow::Hidden);
  ASSERT_TRUE(wait_terminal(s.host, TermSub::Close, 1));
  const std::vector<Packet> closes = terminal_messages(s.host, TermSub::Close);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].a, third);
  EXPECT_NE(log.text().find("terminal " + std::to_string(third) + ": closed here"), std::string::npos);
  // A late event of the closed one changes nothing.
  s.host.send(make_term_opened(third));
  const std::string late = "late";
  s.host.send(make_term_data(third, reinterpret_cast<const uint8_t*>(late.data()), late.size()));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_FALSE(pane.terminalReady);
  EXPECT_FALSE(screen_has(*window.view, "late"));

  // The session drops under an open terminal: no note, no reopen.
  pane.openTerminal(0);
  ASSERT_NE(pane.terminalId, 0u);
  pane.resetBanners();
  s.host.close();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.terminalId == 0; }));
  EXPECT_EQ(window.endedText->text, w("会话已断开，终端已关闭"));
  EXPECT_FALSE(window.reopenButton->visible);
  EXPECT_NE(pane.banner.text, w("会话已断开，终端已关闭"));
}

// The host's terminal server runs the test shell (CONIN$/CONOUT$ behind a
// pseudo console) and answers on the in-process host's link.
class PaneRealShell : public ::testing::Test {
 protected:
  void SetUp() override {
    set_term_shell_command_for_tests(L"\"" + kvtest::exe_dir() + L"\\term_shell.exe\" echo");
  }
  void TearDown() override { set_term_shell_command_for_tests(L""); }
};

TEST_F(PaneRealShell, TypedLinesReachTheShellItsAnswerIsFoundAndItsExitCanBeReopened) {
  kvtest::LogCapture log;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(kTerminalFeature));
  TermServer server(link_port(s.host.link()), TermServer::RunnerFactory{},
                    TermServer::Facts{[] { return true; }, [] { return false; }});
  kvtest::FeatureLoop loop(s.host.link(), PacketType::Terminal, [&](const Packet& p) { server.on_packet(p, true); },
                           [&] { server.reap_exited(); });
  SessionPane& pane = *s.rig->pane;
  pane.openTerminal(0);
  ASSERT_TRUE(pane.terminalWindow);
  TerminalView& view = *pane.terminalWindow->view;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.terminalReady && screen_has(view, "ready"); }));
  pane.typeTerminal(L"hello\n");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return screen_has(view, "got: hello"); }));
  pane.describeTerminal("hello");
  EXPECT_TRUE(log.wait_for(" found=1"));
  EXPECT_EQ(s.engine.terminals().unacknowledged(pane.terminalId), 0u) << "drawn output is acknowledged";

  pane.typeTerminal(L"exit 7\n");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.terminalWindow->state == TerminalWindow::Ended; }));
  EXPECT_EQ(pane.terminalWindow->endedText->text, w("终端已结束（退出码 7）"));
  pane.terminalWindow->reopenButton->onClick();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.terminalReady && screen_has(view, "ready"); }));
  pane.closeTerminal();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return server.count() == 0; }));
  loop.stop();
}

}  // namespace

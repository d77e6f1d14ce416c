// The terminal window: its status, the close prompt, the ended bar, and a
// real shell behind a real terminal server and client on loopback.
#include "TerminalTesting.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/kit/TitleBar.h"
#include "core/term/TermProtocol.h"
#include "engine/term/TermClient.h"
#include "host/term/ConsoleRunner.h"
#include "host/term/TermServer.h"
#include "ui/controls/Status.h"
#include "ui/draw/Animation.h"
#include "support/FeatureLoop.h"
#include "support/LinkTestSupport.h"
#include "support/TestSupport.h"

namespace {

using kelvaron::TerminalWindow;
using termtest::TerminalWindowTest;

// Walks one window through opening, running and ended, reading the status line after each step.
TEST_F(TerminalWindowTest, StatusFollowsTheStateAndTheShellTitle) {
  // A reference and not a copy, so each later check reads the label's current text.
  const std::wstring& status = window->titleBar->statusLabel->text;
  EXPECT_EQ(status, L"正在打开…");
  EXPECT_TRUE(window->titleBar->spinner->visible);
  window->setRunning();
  // The grid size depends on the window and the font, so the expected text is built from the model
  // instead of fixed numbers.
  const std::wstring size =
      std::to_wstring(view().model().cols()) + L"×" + std::to_wstring(view().model().rows());
  EXPECT_EQ(status, L"命令提示符 · " + size);
  EXPECT_FALSE(window->titleBar->spinner->visible);
  // One unit over the limit: 60 are kept and the ellipsis comes on top of them.
  window->setShellTitle(std::string(61, 't'));
  EXPECT_EQ(status, L"命令提示符 · " + size + L" · " + std::wstring(60, L't') + L"…");
  window->reset(1);
  window->setRunning();
  window->setShellTitle("PowerShell");
  EXPECT_EQ(status, L"PowerShell · " + size) << "the shell's own name is not repeated";
  // A title whose 60th unit is the first half of a pair keeps 59.
  EXPECT_EQ(kelvaron::terminal_shell_title(std::string(59, 'a') + "\xF0\x9F\x98\x80" + "b"),
            std::wstring(59, L'a') + L"…");
  // Each invalid byte becomes its own U+FFFD, and the trailing control character is dropped.
  EXPECT_EQ(kelvaron::terminal_shell_title("bad \xC0\xAF title\x07"), L"bad \uFFFD\uFFFD title")
      << "the title is cleaned first";
  window->showEnded(L"终端已结束（退出码 -1）", true);
  EXPECT_EQ(status, L"已结束");
}

TEST_F(TerminalWindowTest, ClosingARunningTerminalAsksFirst) {
  window->setRunning();
  // SendMessageW returns only after the window has handled the close, so the prompt can be looked
  // up at once without pumping.
  SendMessageW(window->hwnd, WM_CLOSE, 0, 0);
  ui::Dialog* ask = dialog();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->options.title, L"关闭终端？");
  EXPECT_EQ(ask->options.message, L"正在运行的命令将中断");
  EXPECT_TRUE(ask->options.danger);
  SendMessageW(window->hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(closes, 0) << "a second close request while asking does nothing";
  sent.clear();
  chord({'Z'});
  EXPECT_EQ(sent, "") << "keys stay with the prompt";
  ask->Close(false);
  kvtest::pump();
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(IsWindowVisible(window->hwnd));

  // Alt+F4 reaches the close request, which now confirms.
  kvtest::pump_until([&] { return host().focus == &view(); }, 3000);
  chord({VK_MENU, VK_F4});
  // The first prompt was closed above, so its pointer must not be used again; dialog() finds the
  // new one.
  ask = dialog();
  ASSERT_NE(ask, nullptr);
  ask->Close(true);
  kvtest::pump();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(IsWindowVisible(window->hwnd));
  EXPECT_EQ(window->state, TerminalWindow::Hidden);

  // Opening and ended terminals close at once.
  for (int ended = 0; ended < 2; ++ended) {
    // The window was hidden by the confirmed close, so each round resets it to the opening state
    // and shows it again. The closes counter is never cleared, which is why the rounds expect 2
    // and then 3.
    window->reset(0);
    window->present();
    if (ended) window->showEnded(L"对方已关闭终端", false);
    SendMessageW(window->hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(closes, 2 + ended);
  }
}

// Ending a terminal turns its view off for input but keeps the window open, with a bar that gives
// the reason and, if the second argument of showEnded is true, a button to reopen.
TEST_F(TerminalWindowTest, EndedBarOffersReopenAndCloses) {
  int reopens = 0;
  window->onReopen = [&] { ++reopens; };
  window->showEnded(L"对方终端数量已达上限", true);
  // The bar has just become visible, and the button needs a layout before its rectangle can be
  // used for the click below.
  host().UpdateLayout();
  EXPECT_TRUE(window->endedBar->visible);
  EXPECT_EQ(window->endedText->text, L"对方终端数量已达上限");
  EXPECT_FALSE(view().interactive);
  EXPECT_FALSE(view().WantsIme());
  sent.clear();
  chord({'Q'});
  EXPECT_EQ(sent, "") << "an ended terminal sends nothing";
  ASSERT_TRUE(window->reopenButton->visible);
  const ui::Rect r = window->reopenButton->AbsoluteRect();
  // Layout units are scaled to client pixels and then moved to screen coordinates, which the real
  // mouse click needs.
  POINT p{static_cast<LONG>((r.left + r.right) / 2 * window->scale), static_cast<LONG>((r.top + r.bottom) / 2 * window->scale)};
  ClientToScreen(window->hwnd, &p);
  kvtest::click(p.x, p.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return reopens == 1; }));
  EXPECT_EQ(host().focus, &view()) << "the button does not take the focus";
  // Calling showEnded again on an ended window replaces the earlier choice, so the button goes
  // away.
  window->showEnded(L"会话已断开，终端已关闭", false);
  host().UpdateLayout();
  EXPECT_FALSE(window->reopenButton->visible);
}

// Time stands still except where tick() moves it, so the blink is checked to the millisecond
// without waiting.
TEST_F(TerminalWindowTest, TheCursorBlinksEvery530MsOnlyWhileActive) {
  const double t0 = ui::nowMs();
  ui::setTestClock(t0);
  // Losing and regaining the focus restarts the blink at t0 with the cursor shown, so the later
  // times count from a known phase.
  view().setFocused(false);
  view().setFocused(true);
  ASSERT_TRUE(view().cursorPhase);
  auto tick = [&](double at) {
    ui::setTestClock(at);
    host().OnTimer(ui::kDueTimerId);
  };
  // Even with that millisecond of tolerance, 528 reaches only 529, just short of the first change
  // at 530.
  tick(t0 + 528);  // a tick runs what is due within the next millisecond
  EXPECT_TRUE(view().cursorPhase);
  tick(t0 + 530);
  EXPECT_FALSE(view().cursorPhase);
  tick(t0 + 1060);
  EXPECT_TRUE(view().cursorPhase);
  tick(t0 + 1590);
  EXPECT_FALSE(view().cursorPhase);
  view().setFocused(false);
  EXPECT_TRUE(view().cursorPhase) << "an inactive window shows the outlined cursor";
  tick(t0 + 3000);
  EXPECT_TRUE(view().cursorPhase);
  // The test clock is shared state, so it is released here for the tests that follow.
  ui::clearTestClock();
}

// The pane's part in a few lines: the client's events drive the window, the
// view's bytes and sizes go to the client.
class RealShellTest : public TerminalWindowTest {
 protected:
  // The shell command is set before client.open asks for a terminal, and the window exists before
  // the handlers that use it are connected. The terminal is opened last, when the view already has
  // a grid size to send.
  void SetUp() override {
    ASSERT_TRUE(pair.ok);
    kelvaron::set_term_shell_command_for_tests(L"\"" + kvtest::exe_dir() + L"\\term_shell.exe\" echo");
    TerminalWindowTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // code below could use a window that was not created.
    if (HasFatalFailure()) return;
    connections.push_back(client.opened.connect([this](uint32_t id) {
      if (id == terminal) window->setRunning();
    }));
    connections.push_back(client.data.connect([this](uint32_t id, std::string bytes) {
      if (id != terminal) return;
      // The bytes are acknowledged only after the view has taken them, with the same count, so the
      // unacknowledged total falls back to zero. The title is read after the feed, since it is the
      // output that can change it.
      view().feed(bytes);
      client.ack(id, bytes.size());
      window->setShellTitle(view().model().title());
    }));
    connections.push_back(client.closed.connect([this](uint32_t id, uint32_t reason, uint32_t code) {
      if (id != terminal) return;
      const std::wstring text = kelvaron::term_close_text(reason, code);
      view().writeNotice(text);
      // The reopen button is offered for every close reason except 6.
      window->showEnded(text, reason != 6);
    }));
    // Replaces the collectors of the base fixture, so sent and resizes stay empty in these tests.
    window->view->onInput = [this](const std::string& bytes) { client.send_input(terminal, bytes); };
    window->onResize = [this](int cols, int rows) { client.resize(terminal, cols, rows); };
    terminal = client.open(kelvaron::kTermShellCmd, view().model().cols(), view().model().rows());
  }
  void TearDown() override {
    TerminalWindowTest::TearDown();
    // The loop's callbacks use server without a null check, so the loop has to stop before the
    // server is released.
    hostLoop.stop();
    server.reset();
    kelvaron::set_term_shell_command_for_tests(L"");
  }
  bool screenHas(const std::string& text) {
    const kelvaron::TermScreen& s = view().model();
    // Rows above the screen have negative numbers, so the search starts at minus the history size
    // and also finds text that has scrolled out of view.
    return s.selection_text(0, -s.history_size(), s.cols() - 1, s.rows() - 1).find(text) != std::string::npos;
  }

  // The order of these members matters: each is built from those above it and destroyed before
  // them. The loops therefore go before the client, server and links their callbacks use.
  kvtest::LinkPair pair;
  std::unique_ptr<kelvaron::TermServer> server = std::make_unique<kelvaron::TermServer>(
      kelvaron::link_port(pair.host.link), kelvaron::TermServer::RunnerFactory{},
      kelvaron::TermServer::Facts{[] { return true; }, [] { return false; }});
  // Typed bytes go from the client through pair.controller to this loop and on to the server. The
  // shell's output comes back over the link to engineLoop, which hands it to the client, whose
  // signals update the window.
  kvtest::FeatureLoop hostLoop{pair.host.link, kelvaron::PacketType::Terminal,
                               [this](const kelvaron::Packet& p) { server->on_packet(p, true); },
                               [this] { server->reap_exited(); }};
  kelvaron::TermClient client{[this](kelvaron::Packet&& p) { pair.controller.send(std::move(p)); }};
  kvtest::FeatureLoop engineLoop{pair.controller, kelvaron::PacketType::Terminal,
                                 [this](const kelvaron::Packet& p) { client.on_packet(p); }};
  std::vector<kelvaron::Connection> connections;
  uint32_t terminal = 0;
};

TEST_F(RealShellTest, TypedLinesReachTheShellAndItsAnswerIsDrawn) {
  // Waits for the shell's own first output as well as the running state, so the typing below meets
  // a shell that has started.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return window->state == TerminalWindow::Running && screenHas("ready"); }));
  kvtest::type_units(L"hello");
  kvtest::tap(VK_RETURN);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return screenHas("got: hello"); })) << rowText(0) << "|" << rowText(1);
  EXPECT_EQ(client.unacknowledged(terminal), 0u) << "drawn output is acknowledged";

  // The X screen shows light text pixels in the rows the shell wrote.
  kvtest::pump_for(200);
  // The captured area is the left half of the view down to the top of row 4, which covers rows 0
  // to 3, converted from layout units to screen pixels.
  const ui::Rect r = view().AbsoluteRect();
  RECT rows{};
  const POINT a = screenOf(0, 0);
  rows.left = a.x;
  rows.top = a.y;
  rows.right = a.x + static_cast<LONG>(r.Width() * window->scale) / 2;
  rows.bottom = a.y + static_cast<LONG>(view().rowTop(4) * window->scale);
  const kvtest::Pixels shot = kvtest::screen_pixels(rows);
  ASSERT_FALSE(shot.empty());
  int light = 0;
  // A pixel counts as light only if both of the tested colour bytes exceed 0x80, so one strong
  // channel alone is not taken for text.
  for (uint32_t px : shot.data) light += ((px >> 16 & 0xFF) > 0x80 && (px >> 8 & 0xFF) > 0x80) ? 1 : 0;
  EXPECT_GT(light, 20) << "text pixels in the top rows";

  // The exit code makes the whole trip: the shell ends with 7, the closed signal carries it, and
  // term_close_text puts it into both the bar and the notice on the screen.
  kvtest::type_units(L"exit 7");
  kvtest::tap(VK_RETURN);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return window->state == TerminalWindow::Ended; }));
  EXPECT_EQ(window->endedText->text, L"终端已结束（退出码 7）");
  EXPECT_TRUE(screenHas("终端已结束（退出码 7）")) << "the end is written into the terminal too";
  EXPECT_TRUE(window->reopenButton->visible);
}

}  // namespace

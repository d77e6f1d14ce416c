// The session window on a whole session: the host test program in a Wine
// prefix of its own, capturing and driving its own screen (a window of colour
// blocks that records the input it gets), and this process playing the main
// window: it opens a session window, records its hooks and hands it the
// session with openSession. The two sides meet through the relay fixture by
// device code; the API test server issues the connect tickets.
// tests/fixtures/e2e/run.sh sets up the host's prefix and display.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/session/NoticeBanner.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/kit/TextField.h"
#include "app/session/SessionStatePage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "engine/session/EndTexts.h"
#include "engine/session/SessionEngine.h"
#include "media/present/D3D11Presenter.h"
#include "support/ColourWindow.h"
#include "support/E2eHost.h"
#include "support/FakeRelay.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

using namespace kelvaron;
using nlohmann::json;

namespace kvtest {
namespace {

constexpr int kEndSessionSignal = 21;
constexpr int kAuthRequestSignal = 8;

SessionOptions plain_options() {
  SessionOptions o;
  o.quality = 1;
  return o;
}

// A screen point of a window's client area, given in client pixels.
POINT on_screen(HWND window, int x, int y) {
  POINT p{x, y};
  ClientToScreen(window, &p);
  return p;
}

class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (E2eHost::launcher().empty()) GTEST_SKIP() << "needs the host prefix of tests/fixtures/e2e/run.sh";
    use_ui_dispatcher();
    // The tests resize the window while pictures arrive: the presenters draw
    // with GDI from the start, since under Wine a swap chain's present and a
    // resize of its window can wait on each other for good (see ModesRig).
    kelvaron::note_slow_presents_for_tests();
    // The host's user never answers by itself: the test does, after the
    // window showed that it waits.
    ASSERT_TRUE(e2e.start("never"));

    ASSERT_TRUE(window.Open());
    window.onPaneClosed = [this](SessionPane* pane) { ++closed[pane]; };
    connections.push_back(engine.snapshot.connect([this](const FrameShot& s) { shots.push_back(s); }));
  }

  void TearDown() override {
    engine.stop();
    drain_ui();
  }

  json recorded(const std::string& msg, size_t from, const std::function<bool(const json&)>& also = nullptr) {
    return e2e.recorded(msg, from, also);
  }
  // Whether the presenter's picture shows the host's colour blocks.
  bool picture_shows_blocks() {
    for (int attempt = 0; attempt < 60; ++attempt) {
      shots.clear();
      engine.request_snapshot(0);
      if (!pump_ui_until([&] { return !shots.empty(); }, kSlowMs)) return false;
      const FrameShot& shot = shots[0];
      if (shot.pixels && !shot.pixels->empty() &&
          ColourWindow::shows_blocks(shot.pixels->data(), static_cast<uint32_t>(shot.width) * 4,
                                     static_cast<uint32_t>(shot.width), static_cast<uint32_t>(shot.height), 24)) {
        return true;
      }
      pump_ui_until([] { return false; }, 250);
    }
    return false;
  }

  AnimationsOff still;
  E2eHost e2e;
  ScriptedProcess& screen = e2e.screen;
  const json& screen_ready = e2e.screen_ready;
  HostProgram& host = e2e.host;
  const std::string& code = e2e.code;
  SessionEngine engine;
  RemoteWindow window;
  std::map<SessionPane*, int> closed;
  std::vector<FrameShot> shots;
  std::vector<Connection> connections;
};

// One session through the window: its approval page while the host's user
// has not answered, the picture, a click on the host's screen, and
// the close box's question, whose answer ends the session at the host.
TEST_F(WindowEndToEnd, ApprovalPagePictureInputAndTheCloseQuestion) {
  LogCapture log;
  SessionPane* pane = window.openSession(&engine, nullptr, plain_options(), utf8_to_wide(code));
  ASSERT_NE(pane, nullptr);
  // Without a password the host's user is asked.
  engine.start(utf8_to_wide(code), L"", false, false);

  // Connected, not yet admitted: the window shows, the page waits.
  ASSERT_TRUE(pump_ui_until([&] { return pane->stage == kStageApproval; }, kSlowMs));
  ASSERT_FALSE(host.signal(kAuthRequestSignal, nullptr, kSlowMs).empty());
  EXPECT_TRUE(window.visible());
  EXPECT_EQ(window.page->pane, pane);
  EXPECT_EQ(window.page->shownView.title, utf8_to_wide("等待对方同意"));
  EXPECT_FALSE(IsWindowVisible(pane->view->window)) << "the page covers the view";
  EXPECT_EQ(log.count("session window: opened as window (setting: window, place not saved for this device)"), 1u);

  host.command({{"cmd", "answer"}, {"allow", true}});
  ASSERT_TRUE(pump_ui_until([&] { return pane->stage == kStagePicture; }, kSlowMs));
  EXPECT_EQ(window.page->pane, nullptr);
  ASSERT_TRUE(IsWindowVisible(pane->view->window));

  // The host's 16:9 screen in the taller view, with bars above and below: a
  // click in the middle lands in the middle of the host's screen.
  window.activate();
  ASSERT_TRUE(pump_ui_until([&] { return GetForegroundWindow() == window.hwnd; }));
  const int width = screen_ready["w"].get<int>(), height = screen_ready["h"].get<int>();
  // A window well taller than the picture's shape, so the bars clear the
  // window's resize border below the title bar.
  SetWindowPos(window.hwnd, nullptr, 0, 0, 960, 900, SWP_NOMOVE | SWP_NOZORDER);
  RECT client{};
  ASSERT_TRUE(pump_ui_until([&] {
    GetClientRect(pane->view->window, &client);
    return client.right > 0 && (client.bottom - client.right * height / width) / 2 > 40;
  }));
  ASSERT_GT(client.bottom * width, client.right * height) << "the view is taller than the picture";
  size_t from = screen.event_count();
  const POINT middle = on_screen(pane->view->window, client.right / 2, client.bottom / 2);
  click(middle.x, middle.y);
  const json down = recorded("lbuttondown", from);
  ASSERT_FALSE(down.empty());
  EXPECT_NEAR(down["x"].get<int>(), width / 2, 2);
  EXPECT_NEAR(down["y"].get<int>(), height / 2, 2);

  // A click in the bar above the picture lands on the host's top row.
  const int bar = (client.bottom - client.right * height / width) / 2;
  ASSERT_GT(bar, 16) << "the bar is taller than the window's resize border";
  from = screen.event_count();
  const POINT above = on_screen(pane->view->window, client.right / 4, bar / 2);
  click(above.x, above.y);
  const json top = recorded("lbuttondown", from);
  ASSERT_FALSE(top.empty());
  EXPECT_NEAR(top["x"].get<int>(), width / 4, 2);
  EXPECT_EQ(top["y"].get<int>(), 0);
  ASSERT_FALSE(recorded("lbuttonup", from).empty());

  // Pressed on the picture and released outside the window: the host hears
  // the release, at the picture's edge.
  from = screen.event_count();
  const POINT inside = on_screen(pane->view->window, client.right * 3 / 4, client.bottom / 2);
  RECT frame{};
  GetWindowRect(window.hwnd, &frame);
  mouse_to(inside.x, inside.y);
  mouse_button(0, true);
  mouse_to(frame.right + 40, inside.y);
  mouse_button(0, false);
  size_t pressed = 0;
  ASSERT_FALSE(screen.wait_event([](const json& e) { return e.value("msg", std::string()) == "lbuttondown"; },
                                 kSlowMs, from, &pressed)
                   .empty());
  const json released = recorded("lbuttonup", pressed);
  ASSERT_FALSE(released.empty());
  EXPECT_EQ(released["x"].get<int>(), width - 1);
  EXPECT_NE(GetCapture(), pane->view->window);

  // A key typed into the view reaches the host's foreground window. The host
  // injects it by its scan code, which Wine does not translate: the window
  // there gets virtual key 0 with the scan code, and no character.
  from = screen.event_count();
  // The keyboard grab passes injected keys by: with it off, the view
  // forwards the keys itself.
  if (window.keyGrab.running()) window.toggleKeyGrab();
  ASSERT_FALSE(window.keyGrab.running());
  ASSERT_EQ(GetFocus(), pane->view->window);
  const int scanK = static_cast<int>(MapVirtualKeyW('K', MAPVK_VK_TO_VSC));
  tap('K');
  auto scan_is = [&](const json& e) { return e.value("scan", -1) == scanK; };
  EXPECT_FALSE(recorded("keydown", from, scan_is).empty());
  EXPECT_FALSE(recorded("keyup", from, scan_is).empty());

  // The picture shows the host's screen. Each snapshot is also saved by the
  // pane, whose note pushes the view down under the banner while the
  // presenter draws it.
  EXPECT_TRUE(picture_shows_blocks());
  ASSERT_TRUE(pump_ui_until([&] { return window.banner->visible; }));
  RECT moved{};
  GetWindowRect(pane->view->window, &moved);
  EXPECT_GT(moved.top, on_screen(window.hwnd, 0, 0).y) << "the view sits below the banner";
  // The close box asks about the one connected session by its label.
  SendMessageW(window.hwnd, WM_CLOSE, 0, 0);
  DialogWindow* asked = window.confirm;
  ASSERT_NE(asked, nullptr);
  const std::wstring label = pane->peerLabel();
  EXPECT_FALSE(label.empty());
  EXPECT_EQ(asked->spec.message, utf8_to_wide("断开与 ") + unbreakable_text(label) + utf8_to_wide(" 的连接？"));
  SendMessageW(window.hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(window.confirm, asked) << "a second press keeps the question";

  ASSERT_TRUE(pump_ui_until([&] { return IsWindowVisible(asked->hwnd) && asked->primaryButton->Width() > 0; }));
  SetForegroundWindow(asked->hwnd);
  const ui::Rect r = asked->primaryButton->AbsoluteRect();
  const POINT accept = on_screen(asked->hwnd, static_cast<int>(std::lround((r.left + r.right) / 2 * asked->scale)),
                                 static_cast<int>(std::lround((r.top + r.bottom) / 2 * asked->scale)));
  from = host.process.event_count();
  click(accept.x, accept.y);
  const json ended = host.signal(kEndSessionSignal, nullptr, kSlowMs, from);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended["args"][0], true) << "the controller's own end";
  ASSERT_TRUE(pump_ui_until([&] { return window.tabs.empty(); }));
  EXPECT_FALSE(window.visible());
  EXPECT_EQ(closed[pane], 1);
}

// The pages of sessions the host does not admit: refused by its user, the
// ended page keeps its tab; refused for a wrong password, the page's field
// takes a new one, and the retry it starts is admitted.
TEST_F(WindowEndToEnd, RefusedAndWrongPasswordPagesKeepTheTabAndRetryWithANewPassword) {
  LogCapture log;
  SessionPane* pane = window.openSession(&engine, nullptr, plain_options(), utf8_to_wide(code));
  ASSERT_NE(pane, nullptr);
  std::vector<std::wstring> retried;
  // The main window's part: the retry starts the session again.
  window.onRetry = [&](SessionPane* from, const std::wstring& password) {
    EXPECT_EQ(from, pane);
    retried.push_back(password);
    engine.start(utf8_to_wide(code), password, false, false);
  };
  engine.start(utf8_to_wide(code), L"", false, false);
  ASSERT_TRUE(pump_ui_until([&] { return pane->stage == kStageApproval; }, kSlowMs));
  ASSERT_FALSE(host.signal(kAuthRequestSignal, nullptr, kSlowMs).empty());

  host.command({{"cmd", "answer"}, {"allow", false}});
  ASSERT_TRUE(pump_ui_until([&] { return pane->stage == kStageClosed; }, kSlowMs));
  EXPECT_EQ(engine.end_code(), kEndHostRefused);
  EXPECT_TRUE(window.hasTab(pane)) << "the ended page keeps its tab";
  EXPECT_TRUE(window.visible());
  EXPECT_EQ(window.page->pane, pane);
  EXPECT_FALSE(IsWindowVisible(pane->view->window));
  EXPECT_EQ(closed[pane], 0);

  // A wrong password: the page asks for another in its field.
  engine.start(utf8_to_wide(code), L"wrong-password", false, false);
  ASSERT_TRUE(pump_ui_until([&] { return pane->stage == kStageClosed && engine.end_code() == kEndWrongPassword; },
                            kSlowMs));
  ASSERT_TRUE(pump_ui_until([&] { return window.page->shownView.showPassword; }));
  EXPECT_TRUE(window.hasTab(pane));
  window.activate();
  ASSERT_TRUE(pump_ui_until([&] { return GetForegroundWindow() == window.hwnd; }));
  ASSERT_EQ(window.host->focus, window.page->password->textBox) << "the field takes the keys";
  const std::string password = host.password();
  ASSERT_FALSE(password.empty());
  type_units(utf8_to_wide(password));
  tap(VK_RETURN);
  ASSERT_TRUE(pump_ui_until([&] { return !retried.empty(); }));
  EXPECT_EQ(retried, std::vector<std::wstring>{utf8_to_wide(password)});
  EXPECT_EQ(log.count("session page: retry with a new password"), 1u);
  EXPECT_EQ(log.count(password), 0u) << "the password is never logged";

  // The right password admits the session without the host's user.
  ASSERT_TRUE(pump_ui_until([&] { return pane->stage == kStagePicture; }, kSlowMs));
  EXPECT_EQ(window.page->pane, nullptr);
  EXPECT_TRUE(IsWindowVisible(pane->view->window));
  EXPECT_EQ(closed[pane], 0);
}

}  // namespace
}  // namespace kvtest

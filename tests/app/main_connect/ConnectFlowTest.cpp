// Starting a connect from the window: the code as typed on the remote page,
// the checks of the target, the live tab of the same device, the remembered
// password and the fingerprint question of a first contact.
#include <gtest/gtest.h>

#include "app/kit/Dialog.h"
#include "app/kit/TextField.h"
#include "app/main_connect/ConnectTesting.h"
#include "app/pages/SessionsCard.h"
#include "app/main/Sidebar.h"
#include "app/shell/Tray.h"
#include "core/base/Dpapi.h"
#include "core/clip/Clipboard.h"
#include "core/store/DevicePrefs.h"
#include "core/store/TrustStore.h"
#include "support/LogCapture.h"
#include "support/UiWindowTest.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

using kelvaron::MainWindow;
using kelvaron::SessionEngine;
using kelvaron::utf8_to_wide;

namespace {

constexpr uint32_t kHelloType = 1;

// The code typed with hyphens reaches the host as its nine digits; a second
// connect to the live device brings its tab forward and starts nothing; the
// live session is mirrored on the sessions card, the sidebar and the tray,
// and ending it before any picture closes its tab at once.
TEST(ConnectFlow, ATypedCodeConnectsAndASecondConnectSwitchesToItsTab) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  auto host = cw.host("314159265");
  ASSERT_TRUE(host);

  w.sessions().startConnect(L"314-159-265", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  ASSERT_EQ(w.sessions().engines().size(), 1u);
  SessionEngine* engine = cw.engine(0);
  EXPECT_EQ(w.sessions().records()[engine].target, "314159265");
  EXPECT_EQ(w.sessions().statusSession(), engine);
  ASSERT_TRUE(host->wait_message(kHelloType));
  ASSERT_TRUE(cw.wait_state(engine, SessionEngine::Connected));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.sessions().records()[engine].authorizedOnce; }));
  ASSERT_EQ(w.sessions().mainSessionWindow()->tabs.size(), 1u);
  EXPECT_TRUE(w.sessions().mainSessionWindow()->visible());

  // Named by the host's Hello once it came.
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    const auto& rows = w.widgets().remotePage->sessionsCard->sessions;
    return rows.size() == 1 && rows[0].name == L"scripted host";
  }));
  const kelvaron::SessionInfo& row = w.widgets().remotePage->sessionsCard->sessions[0];
  EXPECT_EQ(row.id, 0u);
  EXPECT_EQ(row.state, 4);  // no picture yet: still connecting
  EXPECT_EQ(row.detail, L"314 159 265");
  EXPECT_EQ(w.widgets().sidebar->items[kelvaron::Sidebar::Remote]->badge, 1);
  ASSERT_EQ(w.tray()->sessions.size(), 1u);
  EXPECT_NE(w.tray()->sessions[0].label.find(L"\t正在连接"), std::wstring::npos);

  // The live session goes on untouched: its next state is the stop's.
  std::vector<int> states;
  kelvaron::Connection watch = engine->state_changed.connect([&](int state) { states.push_back(state); });
  w.sessions().startConnect(L"314159265", L"other", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  EXPECT_EQ(cw.status(), L"已切换到该设备的会话");
  EXPECT_EQ(w.sessions().engines().size(), 1u);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(engine->state(), SessionEngine::Connected);

  w.sessions().stopSession(engine);
  EXPECT_EQ(engine->state(), SessionEngine::Idle);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !states.empty() && states.back() == SessionEngine::Idle; }));
  EXPECT_EQ(states, std::vector<int>{SessionEngine::Idle});
  EXPECT_EQ(kvtest::handshakes(*host), 1u);
  EXPECT_TRUE(w.sessions().mainSessionWindow()->tabs.empty());
  EXPECT_FALSE(w.sessions().mainSessionWindow()->visible());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return cw.status() == L"已取消连接"; }));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.widgets().remotePage->sessionsCard->sessions.empty(); }));
  EXPECT_EQ(w.widgets().sidebar->items[kelvaron::Sidebar::Remote]->badge, 0);
  EXPECT_TRUE(w.tray()->sessions.empty());
}

// A program started with --connect and --code (a desktop shortcut, a script)
// connects once its window is up, with the password it was given.
TEST(ConnectFlow, ALaunchWithAConnectConnectsAtAColdStart) {
  kvtest::ConnectWindow cw;
  auto host = cw.host("161803398", "hello;state", "gold3n");
  ASSERT_TRUE(host);
  kelvaron::LaunchOptions launch;
  launch.connect = L"161803398";
  launch.code = L"gold3n";
  ASSERT_TRUE(cw.open(launch));
  MainWindow& w = *cw.window;
  EXPECT_NE(w.widgets().remotePage->codeField->textBox->text.find(L"161"), std::wstring::npos)
      << "the code is shown in the connect card";
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !w.sessions().engines().empty(); }))
      << "the launch's connect never started";
  SessionEngine* engine = cw.engine(0);
  ASSERT_TRUE(cw.wait_state(engine, SessionEngine::Connected));
  EXPECT_EQ(w.sessions().records()[engine].target, "161803398");
  EXPECT_EQ(kvtest::handshakes(*host), 1u);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.sessions().records()[engine].authorizedOnce; }));
  EXPECT_EQ(w.sessions().mainSessionWindow()->tabs.size(), 1u);
  EXPECT_TRUE(w.sessions().mainSessionWindow()->visible());
}

// What the remote page's button may not start, and what a command line may.
TEST(ConnectFlow, TheCodeIsCheckedUnlessTheCallerVouchesForIt) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  ui::TextBox* box = w.widgets().remotePage->codeField->textBox;
  struct Case {
    std::wstring code;
    std::wstring status;
    bool errorMark;
  };
  for (const Case& c : {Case{L"", L"请输入设备代码", false}, Case{L"12345678", L"请输入 9 位设备代码", true},
                        Case{L"12a456789", L"请输入 9 位设备代码", true}, Case{w.hostSide().deviceCode(), L"不能连接本机", true}}) {
    box->error = false;
    w.sessions().startConnect(c.code, L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
    EXPECT_EQ(cw.status(), c.status) << kelvaron::wide_to_utf8(c.code);
    EXPECT_EQ(box->error, c.errorMark) << kelvaron::wide_to_utf8(c.code);
    EXPECT_TRUE(w.sessions().engines().empty());
  }
  // A command line's eight digits go to an engine unchanged.
  ASSERT_TRUE(w.onPipeCommand("connect\t12345678\t\tview", true));
  ASSERT_EQ(w.sessions().engines().size(), 1u);
  SessionEngine* engine = cw.engine(0);
  EXPECT_EQ(w.sessions().records()[engine].target, "12345678");
  EXPECT_TRUE(w.sessions().records()[engine].viewOnly);
  EXPECT_TRUE(engine->view_only());
  EXPECT_EQ(w.widgets().remotePage->codeField->textBox->text, L"12345678");
  ASSERT_TRUE(cw.wait_state(engine, SessionEngine::Idle));
}

// An empty password takes the remembered one; the host refusing it has it
// forgotten, and the status line says so.
TEST(ConnectFlow, TheRememberedPasswordIsUsedAndForgottenWhenTheHostRefusesIt) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  kelvaron::DevicePrefs& prefs = kelvaron::DevicePrefs::instance();
  auto good = cw.host("271828182", "hello;state", "s3cret");
  auto bad = cw.host("141421356", "hello;state", "s3cret", 2);
  ASSERT_TRUE(good && bad);
  ASSERT_TRUE(prefs.remember_password("271828182", "s3cret"));
  ASSERT_TRUE(prefs.remember_password("141421356", "stale!"));

  kvtest::LogCapture log;
  w.sessions().startConnect(L"271828182", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  EXPECT_EQ(log.count("connect: using the remembered password for 271828182"), 1u);
  SessionEngine* first = cw.engine(0);
  EXPECT_TRUE(w.sessions().records()[first].usedSavedPassword);
  ASSERT_TRUE(good->wait_message(kHelloType));
  ASSERT_TRUE(cw.wait_state(first, SessionEngine::Connected));

  w.sessions().startConnect(L"141421356", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  ASSERT_EQ(w.sessions().engines().size(), 2u);
  SessionEngine* second = cw.engine(1);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return cw.status() == L"保存的密码已失效，请重新输入"; }, 60000))
      << kelvaron::wide_to_utf8(cw.status());
  EXPECT_EQ(log.count("connect: the remembered password for 141421356 was rejected, forgotten"), 1u);
  EXPECT_EQ(prefs.get("141421356", "pw_enc"), "");
  EXPECT_NE(prefs.get("271828182", "pw_enc"), "");
  EXPECT_FALSE(w.sessions().records()[second].usedSavedPassword);
  // Its closed page is the visible active tab: no note on top of it.
  EXPECT_EQ(w.sessions().findPane(second)->stage, kelvaron::kStageClosed);
  EXPECT_EQ(w.sessions().mainSessionWindow()->active, w.sessions().findPane(second));
  // A later end is told by itself: had the closed tab's end joined the
  // batch, it would be told first or counted along with this one.
  const std::wstring marker = L"连接已断开（标记）";
  w.sessions().noteSessionEnd(first, marker, L"");
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    if (!w.host->toastStack) return false;
    for (const ui::Toast& t : w.host->toastStack->toasts)
      if (t.text.find(marker) != std::wstring::npos || t.text.find(L"个会话已结束") != std::wstring::npos) return true;
    return false;
  }));
  bool alone = false;
  for (const ui::Toast& t : w.host->toastStack->toasts) {
    EXPECT_EQ(t.text.find(L"密码"), std::wstring::npos) << kelvaron::wide_to_utf8(t.text);
    alone = alone || t.text == marker;
  }
  EXPECT_TRUE(alone);
  // The ended tab's retry with the right password reuses its engine.
  w.sessions().retrySession(w.sessions().findPane(second), L"s3cret");
  EXPECT_EQ(log.count("session: retry 141421356"), 1u);
  EXPECT_EQ(w.sessions().engines().size(), 2u);
  ASSERT_TRUE(cw.wait_state(second, SessionEngine::Connected));
  EXPECT_EQ(kvtest::handshakes(*bad), 1u);
  // No log line holds either password.
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
  EXPECT_EQ(log.text().find("stale!"), std::string::npos);
}

// A first contact asks for the fingerprint: confirming connects and pins it;
// dismissing the question stops the engine, closes its tab and says so.
TEST(ConnectFlow, AFirstContactIsConfirmedOrCancelledByItsQuestion) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  // Hosts with a password: one without has nothing for an impostor to take.
  kvtest::SessionHost host({.key_file = cw.keys / L"first.key",
                            .password = "pw",
                            .require_password = true,
                            .script = "hello;state",
                            .sessions = 2});
  ASSERT_TRUE(host.ok());
  const std::wstring target = utf8_to_wide(host.address());

  const auto question = [&](SessionEngine* e) -> kelvaron::DialogWindow* {
    kelvaron::DialogWindow* d = nullptr;
    kvtest::pump_ui_until([&] { return (d = w.sessions().records()[e].identityPrompt) != nullptr; }, 60000);
    return d;
  };
  // The question's window goes once answered: whether the click took is
  // read from the record, which the answer clears.
  const auto press = [&](SessionEngine* e, kelvaron::DialogWindow* d, bool accept) {
    // Shown, laid out and at the front before the click.
    ASSERT_TRUE(kvtest::pump_ui_until([&] {
      return IsWindowVisible(d->hwnd) && d->primaryButton->Width() > 0 && GetForegroundWindow() == d->hwnd;
    }));
    const ui::Widget* button = accept ? static_cast<ui::Widget*>(d->primaryButton) : d->secondaryButton;
    const ui::Rect r = button->AbsoluteRect();
    POINT p{static_cast<LONG>((r.left + r.right) / 2 * d->scale), static_cast<LONG>((r.top + r.bottom) / 2 * d->scale)};
    ClientToScreen(d->hwnd, &p);
    kvtest::click(p.x, p.y);
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.sessions().records()[e].identityPrompt == nullptr; }))
        << "the click missed the button";
  };

  w.sessions().startConnect(target, L"pw", false, false, true, kelvaron::kConnectControl, nullptr);
  SessionEngine* engine = cw.engine(0);
  kelvaron::DialogWindow* d = question(engine);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->spec.title, L"核对设备指纹");
  EXPECT_NE(d->spec.highlight.find(L"对方的设备指纹 "), std::wstring::npos);
  EXPECT_FALSE(d->spec.danger);
  press(engine, d, true);
  ASSERT_TRUE(cw.wait_state(engine, SessionEngine::Connected));
  std::string pinned;
  EXPECT_TRUE(kelvaron::TrustStore::instance().pinned_fingerprint(host.address(), &pinned));
  EXPECT_EQ(pinned, host.fingerprint());
  EXPECT_EQ(w.sessions().records()[engine].identityPrompt, nullptr);
  w.sessions().stopSession(engine);

  // Another host under a new key at another address: dismissed.
  kvtest::SessionHost other(
      {.key_file = cw.keys / L"second.key", .password = "pw", .require_password = true, .script = "hello;state"});
  ASSERT_TRUE(other.ok());
  w.sessions().startConnect(utf8_to_wide(other.address()), L"pw", false, false, true, kelvaron::kConnectControl, nullptr);
  SessionEngine* next = w.sessions().statusSession();
  d = question(next);
  ASSERT_NE(d, nullptr);
  press(next, d, false);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return cw.status() == L"已取消连接"; }));
  EXPECT_EQ(next->state(), SessionEngine::Idle);
  EXPECT_TRUE(w.sessions().mainSessionWindow()->tabs.empty());
  EXPECT_FALSE(kelvaron::TrustStore::instance().pinned_fingerprint(other.address(), nullptr));
}

}  // namespace

namespace {

// An invitation copied to the clipboard shows on the remote page once per
// copy; one naming this device clears it; using it connects with its code
// and password.
TEST(ConnectFlow, AClipboardInvitationIsShownOnceAndConnectsWhenUsed) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  auto host = cw.host("357913579", "hello;state", "inv123", 1);
  ASSERT_TRUE(host);
  kvtest::LogCapture log;
  const std::string product = "澄隼 Kelvaron";
  ASSERT_TRUE(kelvaron::clipboard_set_text(kelvaron::invitation_text(product, "357913579", "inv123")));
  w.sessions().checkClipboardInvite();
  w.sessions().checkClipboardInvite();
  EXPECT_EQ(log.count("connect: invite found on the clipboard (password yes)"), 1u);
  EXPECT_EQ(w.sessions().invitationCode(), "357913579");
  EXPECT_TRUE(w.widgets().remotePage->inviteBanner->visible);

  // This device's own code is no invitation: the banner goes.
  ASSERT_TRUE(kelvaron::clipboard_set_text(kelvaron::invitation_text(product, kelvaron::wide_to_utf8(w.hostSide().deviceCode()), "")));
  w.sessions().checkClipboardInvite();
  EXPECT_EQ(w.sessions().invitationCode(), "");
  EXPECT_FALSE(w.widgets().remotePage->inviteBanner->visible);

  ASSERT_TRUE(kelvaron::clipboard_set_text(kelvaron::invitation_text(product, "357913579", "inv123")));
  w.sessions().checkClipboardInvite();
  w.sessions().useInvite(true);
  EXPECT_EQ(w.sessions().invitationCode(), "");
  EXPECT_FALSE(w.widgets().remotePage->inviteBanner->visible);
  EXPECT_EQ(w.widgets().remotePage->codeField->textBox->text, L"357 913 579");
  ASSERT_EQ(w.sessions().engines().size(), 1u);
  ASSERT_TRUE(cw.wait_state(cw.engine(0), SessionEngine::Connected));
  EXPECT_EQ(log.text().find("inv123"), std::string::npos);
}

}  // namespace

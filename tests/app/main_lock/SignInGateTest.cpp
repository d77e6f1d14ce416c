// The sign-in gate: a connect started while signed out waits for a sign-in,
// the user is asked first, and the held connect runs after a sign-in within
// ten minutes of the hold (its age counts only then).
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextView.h"
#include "app/main/Sidebar.h"
#include "app/main_lock/LockTesting.h"
#include "app/pages/AccountPage.h"
#include "app/pages/DevicesPage.h"
#include "engine/account/Account.h"
#include "support/LogCapture.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

using kelvaron::MainWindow;
using kelvaron::utf8_to_wide;

namespace {

struct AgeCase {
  int64_t waitedMs;
  bool runs;
};

class SignInGateAge : public ::testing::TestWithParam<AgeCase> {};

// "登录" in the prompt opens the account page with the gate's note; the
// sign-in then returns to the page shown before and runs the connect when it
// is at most ten minutes old, or drops it one millisecond later.
TEST_P(SignInGateAge, ASignInContinuesTheHeldConnectWithinTenMinutes) {
  kvtest::GateWindow gw;
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  kvtest::LogCapture log;
  EXPECT_FALSE(w.accountGate().hasSignIn());
  EXPECT_TRUE(w.widgets().remotePage->signInBox->visible);
  EXPECT_EQ(w.widgets().sidebar->accountName->text, L"登录 / 注册");

  w.sessions().startConnect(L"123456789", L"pw", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  EXPECT_TRUE(w.sessions().engines().empty());
  EXPECT_EQ(log.count("connect: 123 456 789 is held until the user signs in"), 1u);
  ASSERT_NE(w.accountGate().signInPrompt(), nullptr);
  EXPECT_EQ(w.accountGate().signInPrompt()->spec.title, L"请先登录");
  EXPECT_EQ(w.accountGate().signInPrompt()->spec.message, utf8_to_wide("连接远程设备需要登录，登录后将继续连接 123 456 789"));
  EXPECT_EQ(w.accountGate().signInPrompt()->spec.okText, L"登录");
  EXPECT_EQ(w.widgets().hintText->text, L"");  // the note shows on the account page only

  w.appCommand(L"account-gate-state");
  EXPECT_EQ(log.count("account gate: held=1 target=123 456 789 asking=1"), 1u);
  w.accountGate().signInPrompt()->primaryButton->onClick();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.accountGate().signInPrompt() == nullptr; }));
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageAccount);
  EXPECT_EQ(w.widgets().hintText->text, utf8_to_wide("登录后将继续连接 123 456 789"));

  gw.clock.now_ms += GetParam().waitedMs;
  ASSERT_TRUE(w.widgets().accountPage->signIn("gate@example.test", "secret-pass"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return log.count("connect: signed in,") == 1; }, 60000));
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageRemote);
  EXPECT_EQ(w.widgets().hintText->text, L"");
  EXPECT_TRUE(w.accountGate().hasSignIn());
  EXPECT_FALSE(w.widgets().remotePage->signInBox->visible);
  EXPECT_EQ(w.widgets().sidebar->accountName->text, L"gate@example.test");
  if (GetParam().runs) {
    EXPECT_EQ(log.count("connect: signed in, continuing the held connect to 123 456 789"), 1u);
    ASSERT_EQ(w.sessions().engines().size(), 1u);
    EXPECT_EQ(w.sessions().records()[w.sessions().engines()[0].get()].target, "123456789");
    EXPECT_EQ(w.sessions().records()[w.sessions().engines()[0].get()].password, "pw");
  } else {
    EXPECT_EQ(log.count("connect: signed in, but the held connect to 123 456 789 is too old, dropped"), 1u);
    EXPECT_TRUE(w.sessions().engines().empty());
  }
  w.appCommand(L"account-gate-state");
  EXPECT_EQ(log.count("account gate: held=0 target= asking=0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Age, SignInGateAge, ::testing::Values(AgeCase{600000, true}, AgeCase{600001, false}));

// A second hold replaces the first (only its connect runs); "取消" drops the
// hold and a later sign-in starts nothing.
TEST(SignInGate, ANewerHoldReplacesTheOlderAndCancellingDropsIt) {
  kvtest::GateWindow gw;
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  kvtest::LogCapture log;

  w.sessions().startConnect(L"111111111", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  kelvaron::DialogWindow* first = w.accountGate().signInPrompt();
  ASSERT_NE(first, nullptr);
  w.sessions().startConnect(L"222222222", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  ASSERT_NE(w.accountGate().signInPrompt(), nullptr);
  EXPECT_EQ(w.accountGate().heldTarget(), L"222 222 222");
  w.appCommand(L"account-gate-cancel");
  EXPECT_EQ(w.accountGate().signInPrompt(), nullptr);
  EXPECT_EQ(log.count("connect: the user chose not to sign in, the held connect is dropped"), 1u);
  EXPECT_FALSE(w.accountGate().holdsConnect());

  ASSERT_TRUE(w.widgets().accountPage->signIn("gate@example.test", "secret-pass"));
  // The sign-in's toast is told by the same reply that resumes a held connect.
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    if (!w.host->toastStack) return false;
    for (const ui::Toast& t : w.host->toastStack->toasts)
      if (t.text == L"已登录 gate@example.test") return true;
    return false;
  }));
  EXPECT_EQ(log.count("connect: signed in"), 0u);
  EXPECT_TRUE(w.sessions().engines().empty());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !w.accountGate().account()->busy(); }));
  w.appCommand(L"account-state");
  EXPECT_EQ(log.count("account: signed-in=1 email=g***@example.test busy=0"), 1u);
  EXPECT_EQ(log.count("gate@example.test"), 0u) << "no log line carries the whole address";

  // Signed in now: a connect is not held; signing out toasts and empties the
  // devices page's account list.
  w.widgets().accountPage->signOut();
  EXPECT_EQ(w.widgets().devicesPage->accountState, kelvaron::AccountListState::SignedOut);
  EXPECT_FALSE(w.accountGate().hasSignIn());
  w.appCommand(L"account-state");
  EXPECT_EQ(log.count("account: signed-in=0 email= busy=0 nickname=[]"), 1u);
}

// With the test token on the loopback API nothing is held, and a retry told
// to sign in first opens the account page without asking.
TEST(SignInGate, TheTestTokenCountsAsASignIn) {
  kvtest::GateWindow gw(true);
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  EXPECT_TRUE(w.accountGate().hasSignIn());
  EXPECT_FALSE(w.widgets().remotePage->signInBox->visible);
  w.sessions().startConnect(L"123456789", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  EXPECT_EQ(w.accountGate().signInPrompt(), nullptr);
  EXPECT_FALSE(w.accountGate().holdsConnect());
  ASSERT_EQ(w.sessions().engines().size(), 1u);
  ASSERT_TRUE(gw.cw.wait_state(w.sessions().engines()[0].get(), kelvaron::SessionEngine::Idle));
}

// A hold without asking (a link answered while signed out) shows the account page at once.
TEST(SignInGate, AHoldWithoutAskingOpensTheAccountPage) {
  kvtest::GateWindow gw;
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  bool ran = false;
  EXPECT_TRUE(w.accountGate().holdForSignIn(L"123 456 789", [&ran] { ran = true; }, false));
  EXPECT_EQ(w.accountGate().signInPrompt(), nullptr);
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageAccount);
  EXPECT_EQ(w.widgets().sidebar->selected, kelvaron::kPageAccount);
  EXPECT_EQ(w.widgets().hintText->text, utf8_to_wide("登录后将继续连接 123 456 789"));
  ASSERT_TRUE(w.widgets().accountPage->signIn("gate@example.test", "secret-pass"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return ran; }, 60000));
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageRemote);
}

}  // namespace

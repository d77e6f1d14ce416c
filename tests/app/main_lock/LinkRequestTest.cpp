// A "kelvaron:" link's connect is asked about first: the question names the
// target and the mode with the focus on "取消", a newer link replaces the one
// waiting, and the answer connects (after a sign-in when none exists).
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/main_lock/LockTesting.h"
#include "support/LogCapture.h"
#include "ui/widget/Host.h"

using kelvaron::MainWindow;
using kelvaron::utf8_to_wide;

namespace {

TEST(LinkRequest, TheUserIsAskedAndOnlyTheNewestLinkIsAnswered) {
  kvtest::GateWindow gw(true);
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  kvtest::LogCapture log;

  w.appCommand(L"link-accept");  // nothing waits: nothing happens
  EXPECT_EQ(log.count("link: accepted"), 0u);

  ASSERT_TRUE(w.onPipeCommand("connect\t123456789\t\tlink-view", true));
  ASSERT_NE(w.linkRequests().linkDialog(), nullptr);
  kelvaron::DialogWindow* first = w.linkRequests().linkDialog();
  EXPECT_EQ(first->spec.title, utf8_to_wide("连接到 123456789？"));
  EXPECT_EQ(first->spec.message, utf8_to_wide("链接请求以「仅观看」方式连接此设备。请确认是要连接的设备"));
  EXPECT_EQ(first->spec.okText, L"连接");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return first->host->focus == first->secondaryButton; }));
  EXPECT_EQ(first->secondaryButton->text, L"取消");
  EXPECT_TRUE(w.sessions().engines().empty());
  EXPECT_EQ(log.count("link: asked to connect to 123456789 (link-view), waiting for the user"), 1u);

  ASSERT_TRUE(w.onPipeCommand("connect\t987654321\t\tlink-files", true));
  ASSERT_NE(w.linkRequests().linkDialog(), nullptr);
  EXPECT_EQ(w.linkRequests().linkDialog()->spec.message, utf8_to_wide("链接请求以「文件传输」方式连接此设备。请确认是要连接的设备"));
  w.appCommand(L"link-state");
  EXPECT_EQ(log.count("link: pending=1 target=987654321 mode=link-files"), 1u);
  w.linkRequests().linkDialog()->primaryButton->onClick();
  EXPECT_EQ(log.count("link: declined"), 0u);
  EXPECT_EQ(log.count("link: accepted, connecting to 987654321"), 1u);
  ASSERT_EQ(w.sessions().engines().size(), 1u);
  const kelvaron::ConnectRecord& record = w.sessions().records()[w.sessions().engines()[0].get()];
  EXPECT_EQ(record.target, "987654321");
  EXPECT_TRUE(record.files);
  EXPECT_EQ(record.password, "");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.linkRequests().linkDialog() == nullptr; }));
  w.appCommand(L"link-decline");
  EXPECT_EQ(log.count("link: declined"), 0u);
  w.appCommand(L"link-state");
  EXPECT_EQ(log.count("link: pending=0 target= mode="), 1u);
  ASSERT_TRUE(gw.cw.wait_state(w.sessions().engines()[0].get(), kelvaron::SessionEngine::Idle));
}

// Only a target that a link can carry is asked about; the rest is named by
// its length only. Unknown link words are logged up to their first ':'.
TEST(LinkRequest, ATargetNoLinkCarriesIsDroppedWithoutAQuestion) {
  kvtest::GateWindow gw(true);
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  kvtest::LogCapture log;
  for (const std::string& target : {std::string("12345\"6789"), std::string("123456789\xE2\x80\xAE"),
                                    std::string(2048, '1'), std::string("")}) {
    ASSERT_TRUE(w.onPipeCommand("connect\t" + target + "\t\tlink", true));
    EXPECT_EQ(w.linkRequests().linkDialog(), nullptr);
  }
  EXPECT_EQ(log.count("link: a request with a target no link carries was dropped"), 4u);
  EXPECT_EQ(log.count("(2048 characters)"), 1u);
  EXPECT_EQ(log.count("link: asked"), 0u);
  w.appCommand(L"link-bogus:secret");
  EXPECT_EQ(log.count("link command 'link-bogus' is not one we know"), 1u);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

// Signed out, the question offers "登录并连接" and accepting it opens the
// account page without a second question; the connect waits for the sign-in.
TEST(LinkRequest, SignedOutAcceptingOpensTheAccountPage) {
  kvtest::GateWindow gw;
  ASSERT_TRUE(gw.open());
  MainWindow& w = gw.window();
  kvtest::LogCapture log;
  ASSERT_TRUE(w.onPipeCommand("connect\t123456789\t\tlink", true));
  ASSERT_NE(w.linkRequests().linkDialog(), nullptr);
  EXPECT_EQ(w.linkRequests().linkDialog()->spec.message, utf8_to_wide("链接请求连接此设备。请确认是要连接的设备"));
  EXPECT_EQ(w.linkRequests().linkDialog()->spec.okText, utf8_to_wide("登录并连接"));
  w.appCommand(L"link-accept");
  EXPECT_EQ(w.linkRequests().linkDialog(), nullptr);
  EXPECT_EQ(w.accountGate().signInPrompt(), nullptr);
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageAccount);
  EXPECT_EQ(w.accountGate().heldTarget(), L"123456789");
  EXPECT_TRUE(w.sessions().engines().empty());
  ASSERT_TRUE(w.widgets().accountPage->signIn("link@example.test", "secret-pass"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !w.sessions().engines().empty(); }, 60000));
  EXPECT_EQ(log.count("connect: signed in, continuing the held connect to 123456789"), 1u);
  ASSERT_TRUE(gw.cw.wait_state(w.sessions().engines()[0].get(), kelvaron::SessionEngine::Idle));
}

}  // namespace

// Reverse connections between the window and a host program, both ways: the
// window invited by its controller asks the person here and connects back
// with the one-time code; the window inviting the host it controls arms its
// own host, and ends its session once that host has come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "PeopleTesting.h"
#include "app/kit/Buttons.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "engine/session/SessionEngine.h"
#include "support/WideHandshake.h"
#include "ui/layers/ToastStack.h"

namespace {

using kvtest::PeopleTest;

constexpr char kFixedCode[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // PeopleEnvironment.cpp

bool has_toast(kelvaron::MainWindow& w, const std::wstring& text) { return kvtest::has_toast(*w.host, text); }

// The pane's banner shows the note or holds it next in line.
bool pane_says(const kelvaron::SessionPane& pane, const std::wstring& text) {
  return pane.note.text == text || std::any_of(pane.noteQueue.begin(), pane.noteQueue.end(),
                                               [&](const kelvaron::PaneNote& n) { return n.text == text; });
}

TEST(ReverseSecret, OnlyTwentySixCharactersCount) {
  EXPECT_EQ(kelvaron::reverse_secret_from(kFixedCode), kFixedCode);
  EXPECT_EQ(kelvaron::reverse_secret_from(std::string(kFixedCode).substr(0, 25)), "");
  EXPECT_EQ(kelvaron::reverse_secret_from(std::string(kFixedCode) + "2"), "");
  EXPECT_EQ(kelvaron::reverse_secret_from(""), "");
}

// The window is asked by its controller, which speaks for the host program A.
TEST_F(PeopleTest, InvitedTheWindowAsksHereAndConnectsBackWithTheCode) {
  kvtest::WideHandshake wide;
  kvtest::HostProgram a;
  ASSERT_TRUE(a.start("never"));
  const std::string ownFp = kelvaron::identity_key().fingerprint();
  ASSERT_FALSE(ownFp.empty());
  ASSERT_TRUE(a.command({{"cmd", "arm_reverse"}, {"code", kFixedCode}, {"fp", ownFp}}));
  // The controller carries A's identity, as A's own window would.
  auto inviter = std::make_unique<kvtest::Controller>();
  ASSERT_TRUE(inviter->connect(port(), "", "", a.profile_dir() + L"\\identity.key"));
  ASSERT_TRUE(inviter->hello(0x8, "甲"));
  ASSERT_TRUE(admit_next());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  const std::string invite = std::string(kFixedCode) + "\n\n127.0.0.1:" + std::to_string(a.port);
  auto invite_now = [&] {
    return inviter->process.send({{"cmd", "send"}, {"type", 22}, {"text", invite}});
  };

  // Unanswered for 60 s: declined by the panel's countdown.
  ASSERT_TRUE(invite_now());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().panel()->reverseAsking; }, kvtest::kSlowMs));
  EXPECT_FALSE(w().hostSide().panel()->reverseAcceptButton->enabled) << "accept waits 1200 ms";
  for (int i = 0; i < 60 && w().hostSide().panel()->reverseAsking; ++i) {
    SendMessageW(w().hostSide().panel()->hwnd, WM_TIMER, kelvaron::kPanelTickTimer, 0);
  }
  EXPECT_FALSE(w().hostSide().panel()->reverseAsking);
  EXPECT_FALSE(inviter->process
                   .wait_event([](const nlohmann::json& e) { return kvtest::control_is(e, kvtest::kReverseAnswerKind, 2); },
                               kvtest::kSlowMs)
                   .empty());

  // Asked again: the controller's click on accept is refused once armed;
  // the local one connects back.
  ASSERT_TRUE(invite_now());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().panel()->reverseAsking; }, kvtest::kSlowMs));
  EXPECT_FALSE(w().hostSide().panel()->reverseAcceptButton->enabled);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().panel()->reverseAcceptButton->enabled; }, 20000))
      << "the panel's own timer arms accept";
  w().hostSide().panel()->runAction(L"reverse-accept", true);
  EXPECT_TRUE(logged("host panel: refused to accept the reverse invitation: the click came from the controller"));
  EXPECT_EQ(panelNote(), L"接受反向控制需由本机用户操作");
  EXPECT_TRUE(w().hostSide().panel()->reverseAsking);
  w().hostSide().panel()->runAction(L"reverse-accept", false);
  EXPECT_FALSE(inviter->process
                   .wait_event([](const nlohmann::json& e) { return kvtest::control_is(e, kvtest::kReverseAnswerKind, 1); },
                               kvtest::kSlowMs)
                   .empty());
  EXPECT_TRUE(logged("reverse: connecting back (by address)"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return a.fired(18); }, kvtest::kSlowMs)) << "A was never controlled with the code";
  const nlohmann::json came = a.signal(18);
  EXPECT_EQ(came["args"][0], ownFp);
  kelvaron::SessionEngine* back = w().sessions().engines().empty() ? nullptr : w().sessions().engines().front().get();
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(w().sessions().records().count(back));
  EXPECT_TRUE(w().sessions().records()[back].reverse);

  // Once that attempt ends the code is gone from the connect record.
  ASSERT_TRUE(a.command({{"cmd", "end"}}));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return back->state() == kelvaron::SessionEngine::Idle; },
                                    kvtest::kSlowMs));
  kvtest::pump_for(100);
  EXPECT_TRUE(w().sessions().records()[back].password.empty());
  // An acceptance after the invitation was withdrawn does nothing.
  const size_t before = log.count("reverse: connecting back");
  w().hostSide().answerReverse(true, false);
  EXPECT_TRUE(logged("reverse: the invitation was withdrawn before the answer, nothing to accept"));
  EXPECT_EQ(log.count("reverse: connecting back"), before);
}

// The window controls the host program B and invites it; B's identity comes
// back with the code and the window's own session to B ends quietly.
TEST_F(PeopleTest, InvitingTheWindowArmsItsHostAndEndsItsSessionWhenTheHostComesIn) {
  kvtest::WideHandshake wide;
  kvtest::HostProgram b;
  ASSERT_TRUE(b.start("allow"));
  w().sessions().startConnect(kelvaron::utf8_to_wide("127.0.0.1:" + std::to_string(b.port)),
                   kelvaron::utf8_to_wide(b.password()), false, false, true, kelvaron::kConnectControl, nullptr);
  ASSERT_FALSE(w().sessions().engines().empty());
  kelvaron::SessionEngine* engine = w().sessions().engines().front().get();
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] { return engine->host_admitted() && (engine->host_features() & kelvaron::kHostFeatureReverse); },
      kvtest::kSlowMs));
  kelvaron::SessionPane* pane = w().sessions().findPane(engine);
  ASSERT_NE(pane, nullptr);

  w().hostSide().sendReverseInvite(pane);
  // Someone the window never invited: nothing of ours ends, the person here is told.
  w().hostSide().engine()->reverse_admitted.notify(std::string(64, 'f'));
  ASSERT_TRUE(logged("reverse: the other side is controlling this device now"));
  EXPECT_EQ(log.count("ending our session to it"), 0u);
  EXPECT_TRUE(w().sessions().mainSessionWindow()->hasTab(pane));
  w().hostSide().sendReverseInvite(pane);
  EXPECT_EQ(log.count("reverse: using the fixed one-time code from KELVARON_REVERSE_SECRET (test hook)"), 2u);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return b.fired(17); }, kvtest::kSlowMs));
  const nlohmann::json invited = b.signal(17);
  EXPECT_EQ(invited["args"][0]["code"], kFixedCode);
  EXPECT_EQ(invited["args"][0]["address"], "127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(invited["args"][0]["device_code"], kelvaron::wide_to_utf8(w().hostSide().deviceCode()));
  EXPECT_TRUE(logged("reverse: asked the host to control this device (by device code)"));

  // B's panel declined (its question ran out): the pane says so, and the
  // one-time code is withdrawn at once, not left good for 90 s.
  ASSERT_TRUE(b.command({{"cmd", "answer_reverse"}, {"value", 2}}));
  EXPECT_TRUE(logged("reverse: the host answered 2"));
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return pane_says(*pane, L"对方已拒绝反向控制"); }, kvtest::kSlowMs));
  ASSERT_TRUE(logged("reverse: the one-time code is withdrawn"));
  EXPECT_TRUE(w().hostSide().reverseHostFingerprint().empty());
  EXPECT_EQ(w().hostSide().reverseSession(), nullptr);
  {
    kvtest::Controller late;
    EXPECT_FALSE(late.connect(port(), "", kFixedCode, b.profile_dir() + L"\\identity.key"));
  }
  // When the 90 s have passed there is nothing left to run out: no second
  // note that the reverse connection failed.
  clockAhead += 91000;
  kvtest::pump_for(1500);
  EXPECT_EQ(log.count("reverse: nobody came back in time"), 0u);
  EXPECT_FALSE(pane_says(*pane, L"反向控制失败"));
  EXPECT_TRUE(w().sessions().mainSessionWindow()->hasTab(pane)) << "nothing of ours ends";

  // Invited again, and our session to B ends before B came back: the code
  // goes with it.
  const size_t invitedFrom = b.process.event_count();
  w().hostSide().sendReverseInvite(pane);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return b.fired(17, invitedFrom); }, kvtest::kSlowMs));
  ASSERT_TRUE(b.command({{"cmd", "end"}}));
  ASSERT_TRUE(logged("reverse: our session to the invited device ended first, the one-time code is gone"));
  ASSERT_TRUE(logged("reverse: the one-time code is withdrawn", 2));
  EXPECT_EQ(w().hostSide().reverseSession(), nullptr);
  {
    kvtest::Controller late;
    EXPECT_FALSE(late.connect(port(), "", kFixedCode, b.profile_dir() + L"\\identity.key"));
  }
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return engine->state() == kelvaron::SessionEngine::Idle; },
                                    kvtest::kSlowMs));
  w().sessions().startConnect(kelvaron::utf8_to_wide("127.0.0.1:" + std::to_string(b.port)),
                              kelvaron::utf8_to_wide(b.password()), false, false, true, kelvaron::kConnectControl,
                              engine);
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] { return engine->host_admitted() && (engine->host_features() & kelvaron::kHostFeatureReverse); },
      kvtest::kSlowMs));
  pane = w().sessions().findPane(engine);
  ASSERT_NE(pane, nullptr);

  // Invited again, B's identity comes in with the code in time.
  w().hostSide().sendReverseInvite(pane);
  EXPECT_EQ(log.count("reverse: using the fixed one-time code from KELVARON_REVERSE_SECRET (test hook)"), 4u);
  kvtest::Controller hostB;
  ASSERT_TRUE(hostB.connect(port(), "", kFixedCode, b.profile_dir() + L"\\identity.key"));
  ASSERT_TRUE(hostB.hello(0x8, "乙"));
  ASSERT_TRUE(logged("reverse: the other side is controlling this device now, ending our session to it"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return has_toast(w(), L"对方已在控制本机"); }, kvtest::kSlowMs));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return engine->state() == kelvaron::SessionEngine::Idle; },
                                    kvtest::kSlowMs));
  kvtest::pump_for(300);
  EXPECT_FALSE(w().sessions().mainSessionWindow()->hasTab(pane)) << "the pane closed without a closed page";
  EXPECT_EQ(pane->stage, kelvaron::kStageNone);
}

}  // namespace

// The closed page of each kind of end, driven through the engine's own
// signals and end record as the engine thread leaves them.
#include <gtest/gtest.h>

#include "app/pane/PaneTesting.h"
#include "core/base/Text.h"
#include "engine/session/EndTexts.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using panetest::w;

namespace {

// A session of `engine` that went live (admitted when asked) and ended with
// `kind` and the end text.
void end_session(SessionEngine& engine, bool admitted, int kind, const std::wstring& text) {
  // The order matters: the end code is recorded before Idle, because the pane picks its page when
  // Idle arrives, and the end text follows only afterwards. An end by the user gets no text at
  // all.
  engine.count_start_for_tests();
  engine.state_changed.notify(SessionEngine::Connecting);
  engine.state_changed.notify(SessionEngine::Connected);
  if (admitted) engine.admitted.notify();
  engine.set_end_code_for_tests(kind);
  engine.state_changed.notify(SessionEngine::Idle);
  if (kind != kEndUser) engine.ended.notify(text);
}

TEST(PaneClosedPage, EachEndKindHasItsTitleDetailAndButtons) {
  struct Case {
    int kind;
    bool admitted;
    const char* text;
    const char* title;
    const char* detail;
    uint32_t a0, a1;
    bool password;
    bool optional;
  };
  // a0 and a1 are the buttons in order, with 0 for no second button. The "x" texts must not show
  // up: those kinds have a detail of their own, while the version row and the last two show the
  // end text, so "版本过低。" appears as "版本过低".
  const Case cases[] = {
      {kEndHostRefused, false, "对方拒绝了", "对方已拒绝", "", kActionRetry, kActionClose, false, false},
      {kEndHostUnconfirmed, true, "x", "对方未确认", "连接请求已超时。对方无人值守时请输入密码连接", kActionReconnect,
       kActionClose, true, true},
      {kEndWrongPassword, false, "x", "密码错误", "请向对方确认密码", kActionConnect, kActionClose, true, false},
      {kEndReconnectGaveUp, true, "x", "连接已断开", "25 秒 内未能重连，请检查网络或确认对方在线", kActionReconnect,
       kActionClose, false, false},
      {kEndVersion, false, "版本过低。", "版本不兼容", "版本过低", kActionClose, 0, false, false},
      // Unknown kinds take the last row: the end text trimmed of its stops.
      {kEndOther, false, "连接失败。。", "连接失败", "连接失败", kActionRetry, kActionClose, false, false},
      {77, true, "bye", "会话已结束", "bye", kActionReconnect, kActionClose, false, false},
  };
  panetest::PaneClock clock;
  for (const Case& c : cases) {
    // A new engine and pane for each row, so no end code or stage carries over. The engine is
    // declared first because the rig stops it on destruction.
    SessionEngine engine;
    panetest::PaneRig rig(engine);
    end_session(engine, c.admitted, c.kind, utf8_to_wide(c.text));
    ASSERT_EQ(rig.pane->stage, kStageClosed) << c.kind;
    const StageView v = rig.pane->stageText();
    EXPECT_EQ(v.title, w(c.title)) << c.kind;
    EXPECT_EQ(v.detail, w(c.detail)) << c.kind;
    EXPECT_EQ(v.actions[0], c.a0) << c.kind;
    EXPECT_EQ(v.actions[1], c.a1) << c.kind;
    EXPECT_EQ(v.showPassword, c.password) << c.kind;
    EXPECT_EQ(v.passwordOptional, c.optional) << c.kind;
  }
}

TEST(PaneClosedPage, AnEndByThisSideOrWithoutAnEndTextLeavesNoPage) {
  panetest::PaneClock clock;
  // Timers now fire after 1 ms while the clock moves by the delay asked for, so the 200 ms wait
  // below costs no real time.
  clock.jump = true;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  end_session(engine, true, kEndUser, L"");
  EXPECT_EQ(rig.pane->stage, kStageNone);
  EXPECT_EQ(rig.stages.back(), kStageNone);

  // No end text within 200 ms: the page falls to none and is announced.
  rig.pane->applySettings(panetest::default_options(), L"123456789");
  // Applying the settings can announce stages of its own; clearing leaves only those of the end
  // that follows.
  rig.stages.clear();
  engine.count_start_for_tests();
  engine.state_changed.notify(SessionEngine::Connected);
  engine.set_end_code_for_tests(kEndHostLeft);
  engine.state_changed.notify(SessionEngine::Idle);
  // Checked before the loop is pumped: the closed page is up at once and the missing text takes it
  // away only when the timer fires.
  EXPECT_EQ(rig.pane->stage, kStageClosed);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.pane->stage == kStageNone; }));
  EXPECT_EQ(rig.stages.back(), kStageNone);
}

TEST(PaneClosedPage, HostTextsShowTheirTamperingAndTheTitleNamesTheDevice) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  EXPECT_EQ(rig.pane->stage, kStageConnecting) << "waiting for the engine's first state";
  // Until the host sends a name, the title shows the code the rig applied, 123456789, in groups of
  // three digits.
  EXPECT_EQ(rig.pane->stageText().title, w("正在连接「123 456 789」…"));
  engine.host_name.notify(L"Desk");
  EXPECT_EQ(rig.pane->stageText().title, w("正在连接「Desk」…"));
  // The stage text is worked out from the clock when asked for, so moving it by 10000 ms is enough
  // to give "已等 10 秒" and the slow-connection line.
  clock.advance(10000);
  EXPECT_EQ(rig.pane->stageText().detail, w("正在建立加密连接…\n连接较慢"));
  EXPECT_EQ(rig.pane->stageText().hint, w("已等 10 秒"));
  end_session(engine, false, kEndOther, L"evil\u202Etxt.exe");
  // The override character is replaced, not removed as in sent chat text, so the reader sees that
  // something was there.
  EXPECT_EQ(rig.pane->stageText().detail, L"evil\uFFFDtxt.exe");
}

}  // namespace

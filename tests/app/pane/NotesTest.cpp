// The banner line of a pane: how long notes stay, their short queue, the
// slots that hide them, the idle countdown and the held-input slot. The
// engine is real but never started; its signals are raised on the UI thread
// as the engine thread's would arrive.
#include <gtest/gtest.h>

#include "app/pane/PaneTesting.h"
#include "core/base/Text.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using panetest::w;
using panetest::has;

namespace {

TEST(PaneNotes, ANoteStaysFourToTwelveSecondsByItsLengthOrTheTimeAskedFor) {
  struct Case {
    std::wstring text;
    uint32_t requested;
    uint32_t shown;
  };
  const Case cases[] = {
      {w("网络不稳定"), 0, 4000},           // 10 units of weight: 2200 ms, raised to 4000
      {std::wstring(200, L'a'), 0, 12000},  // 15500 ms, lowered to 12000
      {L"ok", 9000, 9000},
      {L"ok", 60000, 12000},
      {std::wstring(50, L'a'), 0, 5000},
  };
  for (const Case& c : cases) EXPECT_EQ(note_duration_ms(c.text, c.requested), c.shown) << c.requested;

  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  clock.take();
  for (const Case& c : cases) {
    rig.pane->resetBanners();
    clock.take();
    rig.pane->showNote(0, c.text, kNoteWarning, c.requested, L"");
    EXPECT_EQ(rig.pane->banner.text, c.text);
    EXPECT_EQ(clock.take(), std::vector<uint32_t>{c.shown}) << "the note's timer";
  }
}

TEST(PaneNotes, NotesQueueBehindTheShownOneAndAKeyReplacesInPlace) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  for (int i = 1; i <= 5; ++i) {
    pane.showNote(0, L"note " + std::to_wstring(i), kNoteInfo, 0, L"");
    clock.advance(300);
  }
  EXPECT_EQ(pane.banner.text, L"note 1");
  ASSERT_EQ(pane.noteQueue.size(), 3u);
  EXPECT_EQ(pane.noteQueue[0].text, L"note 3");
  EXPECT_EQ(pane.noteQueue[2].text, L"note 5");
  // A keyed note replaces the waiting one with its key, in its place.
  pane.showNote(7, L"keyed a", kNoteInfo, 0, L"");
  pane.noteQueue.erase(pane.noteQueue.begin());
  ASSERT_EQ(pane.noteQueue.size(), 2u);
  pane.showNote(7, L"keyed b", kNoteInfo, 0, L"");
  ASSERT_EQ(pane.noteQueue.size(), 2u);
  EXPECT_EQ(pane.noteQueue[1].text, L"keyed b");
  // The same key as the shown note replaces it at once.
  pane.resetBanners();
  pane.showNote(1, w("显示比例：150%"), kNoteInfo, 0, L"");
  pane.showNote(1, w("显示比例：200%"), kNoteInfo, 0, L"");
  EXPECT_EQ(pane.banner.text, w("显示比例：200%"));
  EXPECT_TRUE(pane.noteQueue.empty());
  // An information note shown 1600 ms gives way at once when nothing waits.
  clock.advance(1600);
  pane.showNote(0, L"next", kNoteInfo, 0, L"");
  EXPECT_EQ(pane.banner.text, L"next");
}

TEST(PaneNotes, ANoteRaisedWhileInputIsHeldWaitsHiddenAndGetsItsFullTimeAfter) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  engine.input_hold_changed.notify(true, 950);
  const std::wstring held = w("网络延迟过高（950 ms），已暂停键鼠输入");
  EXPECT_EQ(pane.banner.text, held);
  pane.showNote(0, w("对方已停止录屏"), kNoteInfo, 0, L"");
  EXPECT_EQ(pane.banner.text, held) << "the slot beats the note";
  EXPECT_TRUE(pane.noteHidden);
  clock.advance(3000);
  clock.take();
  // Released with a latency: the slot clears at once.
  engine.input_hold_changed.notify(false, 80);
  EXPECT_EQ(pane.banner.text, w("对方已停止录屏"));
  EXPECT_FALSE(pane.noteHidden);
  EXPECT_EQ(pane.noteShownAt, clock.now());
  EXPECT_EQ(clock.take(), std::vector<uint32_t>{4000}) << "its whole time again";
  // Released without a latency: the slot stays a second more.
  engine.input_hold_changed.notify(true, 900);
  clock.take();
  engine.input_hold_changed.notify(false, 0);
  EXPECT_EQ(clock.take(), std::vector<uint32_t>{1000});
  EXPECT_EQ(pane.slots[kSlotInputHeld].text, w("网络延迟过高（900 ms），已暂停键鼠输入"));
}

TEST(PaneNotes, TheIdleCountdownTicksEachSecondThenSaysItIsAboutToEnd) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  clock.jump = true;
  rig.banners.clear();
  engine.idle_warning.notify(10);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.pane->banner.text == w("长时间无操作，即将断开"); }));
  std::vector<std::wstring> expected;
  for (int s = 10; s >= 1; --s) expected.push_back(format_text(w("长时间无操作，%1 秒后断开"), {std::to_wstring(s)}));
  expected.push_back(w("长时间无操作，即将断开"));
  EXPECT_EQ(rig.banners, expected);
  for (int seconds : {0, -5}) {
    engine.idle_warning.notify(30);
    EXPECT_FALSE(rig.pane->banner.text.empty());
    engine.idle_warning.notify(seconds);
    EXPECT_TRUE(rig.pane->banner.text.empty()) << seconds;
    EXPECT_EQ(rig.pane->idleDeadline, 0);
  }
}

TEST(PaneNotes, SlotsTakeTheBannerInTheirOrder) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  engine.clipboard_files_ready.notify(3, 2048);
  EXPECT_EQ(pane.banner.text, w("收到 3 个文件（2 KB），已放入剪贴板"));
  engine.clipboard_files_ready.notify(0, 0);
  EXPECT_EQ(pane.banner.text, w("收到一个文件夹，已放入剪贴板"));
  engine.link_unstable.notify(true);
  EXPECT_EQ(pane.banner.text, w("网络不稳定"));
  engine.capture_state.notify(3);
  EXPECT_EQ(pane.banner.text, w("对方未以管理员身份运行，无法操作此窗口"));
  engine.capture_state.notify(0);
  engine.link_unstable.notify(false);
  EXPECT_EQ(pane.banner.text, w("收到一个文件夹，已放入剪贴板"));
  engine.transfer_status.notify(L"disk full", 3);
  engine.transfer_status.notify(L"ignored", 1);
  EXPECT_EQ(pane.banner.text, L"disk full");
  EXPECT_FALSE(has(rig.banners, L"ignored"));
}

}  // namespace

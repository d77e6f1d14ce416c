// The sessions card in a real window with the application clock in the
// test's hand: the elapsed text, folding to three lines, the look of each
// state, the guard of a line that just changed session, and the clock that
// rests while the window is minimised.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/home/HomeTesting.h"
#include "app/pages/SessionsCard.h"

namespace {

using kelvaron::SessionInfo;
using kelvaron::SessionsCard;

// Keeps the flags and the status text in step with the state: 0 is connected, 2 is reconnecting,
// and other numbers take the connecting text. The start is in milliseconds, with 0 for a session
// that has no clock yet.
SessionInfo session(uint32_t id, int32_t state, int64_t started) {
  SessionInfo s;
  s.id = id;
  s.name = L"PC-" + std::to_wstring(id);
  s.state = state;
  s.connected = state == 0;
  s.reconnecting = state == 2;
  s.status = state == 0 ? L"已连接" : state == 2 ? L"连接中断，正在重新连接…" : L"正在连接…";
  s.started = started;
  s.switchable = true;
  return s;
}

TEST(SessionElapsedText, StatusClockAndDetail) {
  struct Case {
    std::wstring status;
    int64_t started;
    int64_t now;
    std::wstring detail;
    std::wstring text;
  };
  // 3725000 ms are 3725 s, or 1 h 2 min 5 s, and the extra 999 ms are dropped. A start of 0 shows
  // no clock, a start later than now counts as zero, and the hours may grow past two digits:
  // 360000 s are 100 hours.
  for (const Case& c : std::vector<Case>{
           {L"已连接", 1000, 1000 + 3725000, L"", L"已连接 01:02:05"},
           {L"已连接", 1000, 1000 + 3725999, L"123 456 789", L"已连接 01:02:05  ·  123 456 789"},
           {L"正在连接…", 0, 5000, L"", L"正在连接…"},
           {L"", 0, 5000, L"10.0.0.2", L"10.0.0.2"},
           {L"已连接", 9000, 5000, L"", L"已连接 00:00:00"},
           {L"已连接", 1, 1 + 360000LL * 1000, L"", L"已连接 100:00:00"},
       }) {
    SessionInfo s;
    s.status = c.status;
    s.started = c.started;
    s.detail = c.detail;
    EXPECT_EQ(kelvaron::sessionElapsedText(s, c.now), c.text);
  }
}

class SessionsCardTest : public hometest::HomePageTest {
 protected:
  // Has to run before apply(), which works through card_. The plain pointer is taken before the
  // window receives ownership of the card.
  SessionsCard& place() {
    auto made = std::make_unique<SessionsCard>();
    card_ = made.get();
    card_->onSwitch = [this](uint32_t id) { switched_.push_back(id); };
    card_->onDisconnect = [this](uint32_t id) { stopped_.push_back(id); };
    Place(std::move(made), ui::Rect{0, 0, 600, 400});
    return *card_;
  }
  // Lays out and pumps after each change, so that a following click meets the lines where they now
  // stand.
  void apply(std::vector<SessionInfo> sessions) {
    card_->sessions = std::move(sessions);
    card_->apply();
    Relayout();
    kvtest::pump();
  }
  size_t visibleLines() const {
    size_t n = 0;
    // The card keeps hidden lines in the list too, so its size would not tell how many are on
    // screen.
    for (const auto* line : card_->lines) n += line->visible ? 1 : 0;
    return n;
  }
  SessionsCard* card_ = nullptr;
  std::vector<uint32_t> switched_;
  std::vector<uint32_t> stopped_;
};

TEST_F(SessionsCardTest, FoldsToThreeLinesAndUnfoldsOnTheToggle) {
  SessionsCard& card = place();
  EXPECT_FALSE(card.visible);
  apply({session(1, 0, 1000), session(2, 4, 0), session(3, 0, 1000), session(4, 2, 1000)});
  EXPECT_TRUE(card.visible);
  EXPECT_EQ(visibleLines(), 3u);
  EXPECT_EQ(card.title->text, L"进行中的会话（4）");
  EXPECT_TRUE(card.toggle->visible);
  EXPECT_EQ(card.toggle->text, L"显示全部（4）");
  click(card.toggle);
  Relayout();
  EXPECT_EQ(visibleLines(), 4u);
  EXPECT_EQ(card.toggle->text, L"收起");
  click(card.toggle);
  EXPECT_EQ(visibleLines(), 3u);
  EXPECT_TRUE(card.ticking);

  // One session fits without folding, so the toggle goes away.
  apply({session(2, 4, 0)});
  EXPECT_FALSE(card.toggle->visible);
  EXPECT_EQ(card.title->text, L"进行中的会话（1）");
  EXPECT_FALSE(card.ticking);  // nothing connected: no clock
  apply({});
  EXPECT_FALSE(card.visible);
  EXPECT_EQ(card.title->text, L"进行中的会话");
  EXPECT_FALSE(card.ticking);
}

TEST_F(SessionsCardTest, EachStateHasItsColourAndButton) {
  SessionsCard& card = place();
  // Puts the clock 3725 s after the start of session 1, which gives the 01:02:05 expected below.
  clock_.nowMs = 1000 + 3725000;
  SessionInfo connected = session(1, 0, 1000);
  connected.detail = L"123 456 789";
  SessionInfo viewOnly = session(5, 3, 0);
  viewOnly.switchable = false;
  apply({connected, session(2, 4, 0), session(3, 2, 1000)});
  // Refers to the card's own list, so the checks after later apply() calls read the updated lines.
  const auto& lines = card.lines;
  EXPECT_EQ(lines[0]->status->text, L"已连接 01:02:05  ·  123 456 789");
  EXPECT_EQ(lines[0]->status->ink, kelvaron::Ink::Success);
  EXPECT_EQ(lines[0]->title->tooltip, L"PC-1\n123 456 789");
  EXPECT_EQ(lines[0]->disconnectButton->text, L"断开");
  EXPECT_EQ(lines[0]->disconnectButton->tooltip, L"断开会话");
  EXPECT_EQ(lines[1]->status->text, L"正在连接…");
  EXPECT_EQ(lines[1]->status->ink, kelvaron::Ink::Accent);
  // A session still connecting has nothing to disconnect, so its button offers to cancel.
  EXPECT_EQ(lines[1]->disconnectButton->text, L"取消");
  EXPECT_EQ(lines[1]->disconnectButton->tooltip, L"取消连接");
  EXPECT_EQ(lines[2]->status->ink, kelvaron::Ink::Warning);
  EXPECT_EQ(lines[2]->disconnectButton->text, L"断开");
  EXPECT_EQ(lines[2]->disconnectButton->tooltip, L"停止重连并断开");
  apply({viewOnly});
  EXPECT_EQ(lines[0]->status->ink, kelvaron::Ink::Danger);
  EXPECT_FALSE(lines[0]->switchButton->visible);
  // State 7 has no colour of its own and falls back to the secondary ink.
  SessionInfo other = session(6, 7, 0);
  apply({other});
  EXPECT_EQ(lines[0]->status->ink, kelvaron::Ink::Secondary);
}

TEST_F(SessionsCardTest, ALineThatJustChangedSessionIgnoresAQuickDisconnect) {
  SessionsCard& card = place();
  apply({session(1, 0, 1000), session(2, 0, 1000), session(3, 0, 1000)});
  // Moves well past the guard that starts when the lines are first filled.
  clock_.nowMs += 5000;
  click(card.lines[0]->disconnectButton);
  EXPECT_EQ(stopped_, (std::vector<uint32_t>{1}));

  // The first session ends: line 0 now shows session 2.
  apply({session(2, 0, 1000), session(3, 0, 1000)});
  // 400 ms after the change the disconnect click is still ignored; the 200 ms added further down
  // make 600, and it counts. The limit therefore lies between the two.
  clock_.nowMs += 400;
  click(card.lines[0]->disconnectButton);
  EXPECT_EQ(stopped_, (std::vector<uint32_t>{1}));
  click(card.lines[0]->switchButton);  // the switch is not guarded
  EXPECT_EQ(switched_, (std::vector<uint32_t>{2}));
  clock_.nowMs += 200;
  click(card.lines[0]->disconnectButton);
  EXPECT_EQ(stopped_, (std::vector<uint32_t>{1, 2}));

  // The same session again is not fresh: its guard has long passed.
  apply({session(2, 0, 1000), session(3, 0, 1000)});
  // The clock has not moved since the last click, so a guard started again by this apply() would
  // swallow this one.
  click(card.lines[0]->disconnectButton);
  EXPECT_EQ(stopped_, (std::vector<uint32_t>{1, 2, 2}));
}

TEST_F(SessionsCardTest, ClocksRestWhileTheWindowIsMinimised) {
  SessionsCard& card = place();
  apply({session(1, 0, 1000)});
  clock_.nowMs = 1000 + 61000;
  card.tick();
  EXPECT_EQ(card.lines[0]->status->text, L"已连接 00:01:01");
  ShowWindow(window().hwnd, SW_MINIMIZE);
  kvtest::pump();
  // Ten seconds pass while minimised and the text stands still. After the restore it jumps from
  // 01:01 to 01:11, because the time is worked out from the start and not counted by ticks.
  clock_.nowMs += 10000;
  card.tick();
  EXPECT_EQ(card.lines[0]->status->text, L"已连接 00:01:01");
  ShowWindow(window().hwnd, SW_RESTORE);
  window().BringToFront();
  kvtest::pump();
  card.tick();
  EXPECT_EQ(card.lines[0]->status->text, L"已连接 00:01:11");
}

}  // namespace

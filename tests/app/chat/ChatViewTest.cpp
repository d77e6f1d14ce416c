// The conversation view in a real chat window: captions, grouping, days,
// trimming, following the newest messages, and the bubbles' links and copy.
#include "ChatTesting.h"
#include "support/ClipTestSupport.h"
#include "ui/draw/Animation.h"
#include "ui/layers/Menu.h"

namespace {

using chattest::ChatWindowTest;
using kelvaron::ChatCaption;
using kelvaron::ChatMessage;

// Feeds messages and notes into the view of a real chat window and checks the captions, bubbles,
// scroll position and menus that result. Content goes in through addMessage and addNote, and the
// tests read it back from the widget tree in column order. Positions come from layout, so settle()
// runs before they are read, and with motion on the glide must end as well.
constexpr int64_t kMinute = 60000;

TEST_F(ChatWindowTest, CaptionsGroupByAuthorTimeAndDay) {
  show();
  EXPECT_TRUE(view().stage->empty->visible) << "暂无消息 before anything";
  const int64_t t = chattest::kMorning;
  view().addMessage(ChatMessage::Received, L"昨天的消息", t - 24 * 60 * kMinute, false);
  view().addMessage(ChatMessage::Received, L"one", t, false);
  view().addMessage(ChatMessage::Received, L"three minutes on", t + 3 * kMinute, false);
  // The gap to the message before is 180001 ms. Exactly three minutes (180000) still joins the
  // group; one more starts a new caption.
  view().addMessage(ChatMessage::Received, L"one ms more", t + 6 * kMinute + 1, false);
  view().addMessage(ChatMessage::Sent, L"mine", t + 6 * kMinute + 2, false);
  view().addNote(L"对方已离开");
  // Nothing of this text survives cleaning, yet it still gets a caption and a bubble, which shows
  // a fixed phrase instead.
  view().addMessage(ChatMessage::Sent, L"   \n\n ", t + 7 * kMinute, false);
  settle();
  EXPECT_FALSE(view().stage->empty->visible);

  std::vector<std::wstring> shown;
  // Each caption is flattened to kind:text@time, so one comparison covers order and content. Kind
  // 0 is an author, 1 a day and 2 a note.
  for (ChatCaption* c : captions()) {
    shown.push_back(std::to_wstring(c->kind) + L":" + c->text + (c->timeText.empty() ? L"" : L"@" + c->timeText));
  }
  const std::vector<std::wstring> expected = {
      L"1:昨天", L"0:办公室电脑@09:00", L"1:今天", L"0:办公室电脑@09:00",  // a day apart
      L"0:办公室电脑@09:06",                                               // 3 min + 1 ms later
      L"0:我@09:06",                                                      // the other side
      L"2:对方已离开", L"0:我@09:07",                                      // a note ends the group
  };
  EXPECT_EQ(shown, expected);
  std::vector<kelvaron::ChatBubble*> b = bubbles();
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[2]->topGap, 4) << "three minutes on joins the group";
  EXPECT_EQ(b[5]->text, L"（无法显示的内容）");
  EXPECT_TRUE(b[4]->mine);
  EXPECT_GT(b[4]->bubbleRect().left, b[3]->bubbleRect().left) << "own bubbles sit on the right";

  // A changed peer name reaches captions already shown: index 1 is the other side's first caption
  // and takes the fallback name, while index 5 is this side's and keeps its own.
  view().setPeerName(L"");
  EXPECT_EQ(captions()[1]->text, L"对方");
  EXPECT_EQ(captions()[5]->text, L"我");
}

// The limit is passed only by the 601st message, and the view then cuts back to 500 at once rather
// than dropping one message at a time.
TEST_F(ChatWindowTest, The601stMessageLeaves500AndANotice) {
  show();
  for (int i = 0; i < 600; ++i) {
    view().addMessage(i % 2 ? ChatMessage::Sent : ChatMessage::Received, L"m" + std::to_wstring(i),
                      chattest::kMorning + i, false);
    if (i == 300) view().addNote(L"a note does not count");
  }
  EXPECT_EQ(view().messageCount, 600u);
  EXPECT_FALSE(view().trimmed);
  view().addMessage(ChatMessage::Received, L"m600", chattest::kMorning + 600, true);
  EXPECT_EQ(view().messageCount, 500u);
  EXPECT_TRUE(view().trimmed);
  // 601 - 500 = 101 messages go, m0 to m100, so m101 is now the oldest.
  EXPECT_EQ(view().messages.front().text, L"m101");
  ASSERT_FALSE(captions().empty());
  EXPECT_EQ(captions()[0]->text, L"仅显示最近 500 条消息");
  EXPECT_EQ(captions()[0]->kind, ChatCaption::Note);
  view().clear();
  settle();
  EXPECT_TRUE(view().messages.empty());
  EXPECT_TRUE(view().stage->empty->visible);
}

TEST_F(ChatWindowTest, LongAndBrokenTextsShowWithoutGrowingPastTheirRules) {
  show();
  view().addMessage(ChatMessage::Received, std::wstring(100000, L'长'), chattest::kMorning, true);
  view().addMessage(ChatMessage::Received, std::wstring(50000, L'\u200B') + L"\u202E", chattest::kMorning, true);
  // The surrogates stand in the wrong order, low before high, so they form no pair and both are
  // dropped.
  view().addMessage(ChatMessage::Sent, std::wstring(L"a") + wchar_t(0xDC00) + wchar_t(0xD800), chattest::kMorning, true);
  settle();
  // UpdateWindow paints at once, so the very long text is really drawn within the test and not
  // only measured.
  InvalidateRect(window->hwnd, nullptr, FALSE);
  UpdateWindow(window->hwnd);
  std::vector<kelvaron::ChatBubble*> b = bubbles();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]->text.size(), 100000u);
  EXPECT_GT(b[0]->textHeight, 100) << "it wraps";
  EXPECT_EQ(b[1]->text, L"（无法显示的内容）");
  EXPECT_EQ(b[2]->text, L"a");
}

TEST_F(ChatWindowTest, ANewMessageWhileReadingOlderShowsThePill) {
  show();
  // With motion on, a wheel turn glides: the view must judge it by where it goes.
  ui::animationsOff = false;
  for (int i = 0; i < 40; ++i) view().addMessage(ChatMessage::Received, L"line " + std::to_wstring(i), chattest::kMorning, true);
  settle();
  kelvaron::ChatScroll& scroll = *view().stage->scroll;
  // Every check of the position waits for the glide to end.
  const auto wheel = [&](float notches) {
    scroll.OnWheel(notches, {});
    settle();
  };
  // An ASSERT inside this lambda leaves only the lambda, so the test itself carries on after a
  // failed wait.
  const auto rest = [&] {
    ASSERT_TRUE(kvtest::pump_until([&] { return !scroll.scroll.Running(); }));
    settle();
  };
  rest();
  ASSERT_GT(scroll.MaxScroll(), 100);
  EXPECT_TRUE(scroll.atEnd());
  // The user wheels up.
  const POINT middle = screenOf(&scroll, scroll.Width() / 2, scroll.Height() / 2);
  kvtest::mouse_to(middle.x, middle.y);
  scroll.OnWheel(3, {});
  // atBottom must follow the glide's target: judged by the present position, a message arriving in
  // mid-glide would pull the reader back to the end.
  EXPECT_FALSE(view().atBottom) << "a wheel turn leaves the end at once";
  rest();
  ASSERT_FALSE(scroll.atEnd());
  const float reading = scroll.Position();
  view().addMessage(ChatMessage::Received, L"new", chattest::kMorning, true);
  settle();
  EXPECT_EQ(scroll.Position(), reading) << "the view stays where the user reads";
  EXPECT_TRUE(view().stage->jump->visible);
  EXPECT_EQ(view().stage->jump->text, L"1 条新消息");
  // The pill goes to the newest messages.
  const ui::Rect pill = view().stage->jump->AbsoluteRect();
  // screenOf adds the widget's own origin, so only half the pill's size is passed, not its
  // absolute centre.
  const POINT on = screenOf(view().stage->jump, pill.Width() / 2, pill.Height() / 2);
  kvtest::click(on.x, on.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return !view().stage->jump->visible; }));
  rest();
  EXPECT_TRUE(scroll.atEnd());
  EXPECT_EQ(view().unread, 0);
  // Scrolling to the end hides it too.
  wheel(3);
  view().addMessage(ChatMessage::Received, L"newer", chattest::kMorning, true);
  settle();
  ASSERT_TRUE(view().stage->jump->visible);
  // 100 notches down is far more than the 3 turned up, so the target is the end. The pill hides on
  // that target, before the glide is over.
  wheel(-100);
  EXPECT_FALSE(view().stage->jump->visible);
  rest();
  EXPECT_TRUE(scroll.atEnd());
  // A message of this side always goes to the end.
  wheel(3);
  view().addMessage(ChatMessage::Sent, L"mine", chattest::kMorning, true);
  settle();
  rest();
  EXPECT_TRUE(scroll.atEnd());
}

TEST_F(ChatWindowTest, LinksOpenFromTheirMenuAndBubblesCopy) {
  std::vector<std::wstring> opened;
  // The opener is replaced before anything is clicked, so the menu action records the link and no
  // browser starts.
  kelvaron::set_chat_link_opener_for_tests([&](const std::wstring& link) { opened.push_back(link); });
  show();
  view().addMessage(ChatMessage::Received, L"https://kelvaron.example/a", chattest::kMorning, true);
  settle();
  kelvaron::ChatBubble* bubble = bubbles().back();
  ASSERT_EQ(bubble->links.size(), 1u);
  const ui::Rect r = bubble->bubbleRect();
  // bubbleRect is relative to the bubble widget, as screenOf expects. The point lies 20 in from
  // the left and halfway down the text, so it lands on the link.
  const POINT on = screenOf(bubble, r.left + 20, r.top + 8 + bubble->textHeight / 2);
  kvtest::click(on.x, on.y);
  ui::Menu* menu = nullptr;
  ASSERT_TRUE(kvtest::pump_until([&] {
    for (auto& layer : host().layers) {
      if (auto* m = dynamic_cast<ui::Menu*>(layer.get())) menu = m;
    }
    return menu != nullptr;
  }));
  ASSERT_EQ(menu->items.size(), 2u);
  EXPECT_EQ(menu->items[0].text, L"打开链接");
  menu->items[0].action();
  EXPECT_EQ(opened, std::vector<std::wstring>{L"https://kelvaron.example/a"});
  host().CloseAllLayers();
  // The opener holds a reference to the local opened, which is gone before TearDown runs, so it is
  // removed here.
  kelvaron::set_chat_link_opener_for_tests(nullptr);

  // Starting from an empty clipboard, text left there earlier cannot pass for the copy.
  kvtest::clear_clipboard();
  bubble->copyText(bubble->text);
  EXPECT_EQ(kvtest::clipboard_text(), L"https://kelvaron.example/a");
  EXPECT_EQ(lastToast(), L"已复制");
}

}  // namespace

// The editing model as tables: cleaning, character and word stops, the room
// left by maxLength, undo grouping under the test clock, and insertion into
// detached editors (no window needed for the model itself).
#include "ui/draw/Animation.h"
#include "ui/edit/EditModel.h"
#include "ui/edit/TextBox.h"

namespace {

struct NormCase {
  const wchar_t* in;
  const wchar_t* multi;
  const wchar_t* single;
};

TEST(EditModel, NormalisesLineBreaksTabsAndControls) {
  const NormCase cases[] = {
      {L"a\r\nb\rc\td", L"a\nb\nc    d", L"a b c d"},
      {L"\r\n\r\n", L"\n\n", L"  "},
      {L"\n\r", L"\n\n", L"  "},
      {L"x\x01\x08\x0B\x0C\x1F\x7Fy", L"xy", L"xy"},
      {L"中文 \x80\u00A0", L"中文 \x80\u00A0", L"中文 \x80\u00A0"},
      {L"", L"", L""},
  };
  for (const NormCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.in)));
    EXPECT_EQ(ui::normalizeMultiline(c.in), c.multi);
    EXPECT_EQ(ui::normalizeSingleLine(c.in), c.single);
  }
}

TEST(EditModel, CharacterStopsKeepSurrogatePairsWhole) {
  const std::wstring t = L"a\U0001F600b";  // a, pair, b: 4 units
  struct Case {
    size_t p, prev, next;
  };
  const Case cases[] = {{0, 0, 1}, {1, 0, 3}, {3, 1, 4}, {4, 3, 4}, {9, 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_EQ(ui::prevCharBoundary(t, c.p), c.prev);
    EXPECT_EQ(ui::nextCharBoundary(t, c.p), c.next);
  }
  // Lone halves are single stops.
  const std::wstring lone = L"\xD83Dx\xDE00";
  EXPECT_EQ(ui::nextCharBoundary(lone, 0), 1u);
  EXPECT_EQ(ui::prevCharBoundary(lone, 3), 2u);
}

TEST(EditModel, ClassesOfUnits) {
  EXPECT_EQ(ui::charClass(L' '), ui::CharSpace);
  EXPECT_EQ(ui::charClass(L'\n'), ui::CharSpace);
  EXPECT_EQ(ui::charClass(L'中'), ui::CharWide);
  EXPECT_EQ(ui::charClass(L'_'), ui::CharWord);
  EXPECT_EQ(ui::charClass(L'7'), ui::CharWord);
  EXPECT_EQ(ui::charClass(L'.'), ui::CharOther);
}

TEST(EditModel, WordStops) {
  struct Case {
    const wchar_t* text;
    size_t p;
    bool multi;
    size_t prev, next;
  };
  const Case cases[] = {
      // After two spaces and another word: back to the start of the last word.
      {L"alpha  beta", 11, false, 7, 11},
      {L"alpha  beta", 0, false, 0, 7},
      // A full stop is its own class.
      {L"end.Next", 8, false, 4, 8},
      {L"end.Next", 3, false, 0, 4},
      {L"远程控制abc", 7, false, 4, 7},
      {L"远程控制abc", 0, false, 0, 4},
      // Line feeds: the backward stop crosses one line break, the forward stop
      // ends in front of one, and crosses it when standing right there.
      {L"ab\n  cd", 5, true, 2, 7},
      {L"ab\ncd", 3, true, 2, 5},
      {L"ab  \ncd", 2, true, 0, 4},
      {L"ab  \ncd", 4, true, 0, 5},
      {L"ab  \ncd", 4, false, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)) + " at " + std::to_string(c.p));
    EXPECT_EQ(ui::prevWordStop(c.text, c.p, c.multi), c.prev);
    EXPECT_EQ(ui::nextWordStop(c.text, c.p, c.multi), c.next);
  }
}

TEST(EditModel, WordAtAPosition) {
  using R = std::pair<size_t, size_t>;
  EXPECT_EQ(ui::wordAt(L"", 3, false), R(0, 0));
  EXPECT_EQ(ui::wordAt(L"hello world", 2, false), R(0, 5));
  EXPECT_EQ(ui::wordAt(L"hello world", 99, false), R(6, 11));
  EXPECT_EQ(ui::wordAt(L"hello  world", 6, false), R(5, 7));
  EXPECT_EQ(ui::wordAt(L"ab \n cd", 3, true), R(3, 3));
  EXPECT_EQ(ui::wordAt(L"ab \n cd", 2, true), R(2, 3));  // the run of space stops at the line feed
}

TEST(EditModel, RoomLeftByMaxLength) {
  struct Case {
    const wchar_t* s;
    size_t max, textLen, selLen;
    const wchar_t* kept;
  };
  const Case cases[] = {
      {L"abc", 5, 4, 0, L"a"},
      {L"\U0001F600x", 5, 4, 0, L""},  // the pair is not split
      {L"\U0001F600x", 6, 4, 0, L"\U0001F600"},
      {L"abc", 5, 5, 0, L""},
      {L"abc", 5, 7, 0, L""},  // already over: no room
      {L"abc", 5, 5, 2, L"ab"},
      {L"abc", 0, 100, 0, L"abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.s)) + " max " + std::to_string(c.max));
    EXPECT_EQ(std::wstring(ui::fitToRoom(c.s, c.max, c.textLen, c.selLen)), c.kept);
  }
}

TEST(EditModel, DropsOnlyUnpairedSurrogates) {
  EXPECT_EQ(ui::dropLoneSurrogates(L"a\xD83D" L"b\xDE00\U0001F600\xD83D"), L"ab\U0001F600");
}

class UndoClock : public ::testing::Test {
 protected:
  void SetUp() override { ui::setTestClock(now_); }
  void TearDown() override { ui::clearTestClock(); }
  void Advance(double ms) {
    now_ += ms;
    ui::setTestClock(now_);
  }
  double now_ = 100000;
};

TEST_F(UndoClock, TypingGroupsUntilAPauseOrAChangeOfKind) {
  ui::TextBox box(L"", L"");
  for (wchar_t c : std::wstring(L"abc")) {
    box.OnChar(c);
    Advance(1000);  // each gap under 1.5 s: a steady run stays one step
  }
  Advance(1000);  // now 2 s after the last letter
  box.OnChar(L'd');
  EXPECT_EQ(box.text, L"abcd");
  EXPECT_EQ(box.history.undoStack.size(), 2u);
  box.Undo();
  EXPECT_EQ(box.text, L"abc");
  box.Undo();
  EXPECT_EQ(box.text, L"");
  box.Redo();
  EXPECT_EQ(box.text, L"abc");

  ui::TextBox kinds(L"", L"");
  kinds.OnChar(L'x');
  kinds.OnChar(L'y');
  kinds.OnKeyDown({VK_BACK});
  kinds.OnChar(L'z');
  EXPECT_EQ(kinds.text, L"xz");
  EXPECT_EQ(kinds.history.undoStack.size(), 3u);
  // A caret move ends the group too.
  kinds.OnKeyDown({VK_LEFT});
  kinds.OnChar(L'w');
  EXPECT_EQ(kinds.history.undoStack.size(), 4u);
}

TEST_F(UndoClock, KeepsTheLastHundredStepsAndANewEditDropsRedo) {
  ui::TextBox box(L"", L"");
  for (int i = 0; i < 101; ++i) box.InsertText(L"x", ui::EditNone);
  EXPECT_EQ(box.history.undoStack.size(), 100u);
  int undone = 0;
  while (!box.history.undoStack.empty()) {
    box.Undo();
    ++undone;
  }
  EXPECT_EQ(undone, 100);
  EXPECT_EQ(box.text, L"x");  // the first edit is gone for good
  box.InsertText(L"y", ui::EditTyping);
  EXPECT_TRUE(box.history.redoStack.empty());
  box.Redo();
  EXPECT_EQ(box.text, L"xy");
}

TEST_F(UndoClock, SelectAllAndTypeIsOneStepHoldingTheOldText) {
  ui::TextBox box(L"", L"远程 控制");
  int changes = 0;
  box.onChange = [&](const std::wstring&) { ++changes; };
  box.SelectAll();
  box.OnChar(L'q');
  EXPECT_EQ(box.text, L"q");
  ASSERT_EQ(box.history.undoStack.size(), 1u);
  EXPECT_EQ(box.history.undoStack[0].text, L"远程 控制");
  EXPECT_EQ(changes, 1);
  box.Undo();
  EXPECT_EQ(box.text, L"远程 控制");
  EXPECT_EQ(changes, 2);
}

TEST(EditorInsertion, MaxLengthFiltersAndTypedPairs) {
  ui::TextBox box(L"", L"");
  box.maxLength = 5;
  box.SetText(L"abcd");
  box.caret = box.anchor = 4;
  int changes = 0;
  box.onChange = [&](const std::wstring&) { ++changes; };
  // A typed pair with room for one unit goes in whole or not at all; its
  // halves arrive as two characters.
  box.OnChar(L'\xD83D');
  box.OnChar(L'\xDE00');
  EXPECT_EQ(box.text, L"abcd");
  box.InsertText(L"\U0001F600x", ui::EditNone);
  EXPECT_EQ(box.text, L"abcd");
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(box.history.undoStack.empty());
  box.InsertText(L"abc", ui::EditNone);
  EXPECT_EQ(box.text, L"abcda");
  EXPECT_EQ(changes, 1);

  ui::TextBox roomy(L"", L"");
  roomy.OnChar(L'\xD83D');
  roomy.OnChar(L'\xDE00');
  roomy.OnChar(L'\xDE00');  // a low half alone is dropped
  roomy.OnChar(L'\xD83D');
  roomy.OnChar(L'k');  // a high half followed by something else is dropped
  EXPECT_EQ(roomy.text, L"\U0001F600k");
  EXPECT_FALSE(roomy.OnChar(L'\t'));
  EXPECT_FALSE(roomy.OnChar(L'\x7F'));

  ui::TextBox digits(L"", L"");
  digits.charFilter = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  digits.InsertText(L"a1\r\nb2c3", ui::EditNone);
  EXPECT_EQ(digits.text, L"123");
}

}  // namespace

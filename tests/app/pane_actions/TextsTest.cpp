// The pure texts of the pane's actions: names shortened for notes, paths in
// notes, the memo's text form, session names and the label helpers.
#include <gtest/gtest.h>

#include "app/session/SessionLabels.h"
#include "app/session/SessionMemo.h"
#include "app/session/SessionPane.h"
#include "core/base/Text.h"

using namespace kelvaron;

namespace {

std::wstring w(const char* utf8) { return utf8_to_wide(utf8); }

// The cut leaves 60 units in all: the first 20, one ellipsis and the last 39. With 100 letters
// that drops units 20 to 60, so the tail starts at index 61.
TEST(ActionTexts, ClipMiddleKeepsSixtyUnitsAndCutsAroundAnEllipsis) {
  EXPECT_EQ(clip_middle(std::wstring(60, L'x')), std::wstring(60, L'x'));
  std::wstring hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<wchar_t>(L'a' + i % 26);
  EXPECT_EQ(clip_middle(hundred), hundred.substr(0, 20) + L"\u2026" + hundred.substr(61));
  // The tab and both direction marks each become one space, and the trailing one is kept rather
  // than trimmed.
  EXPECT_EQ(clip_middle(L"a\tb\u202Ec\u2067"), L"a b c ");
  // A surrogate pair is never split at either cut.
  std::wstring pairs = std::wstring(19, L'a') + L"\U0001F600" + std::wstring(40, L'b') + L"\U0001F600" +
                       std::wstring(38, L'c');
  // Here wchar_t is 16 bits, so the 101 units hold pairs at 19-20 and 61-62. A head of 20 and a
  // tail from 62 would each keep half a pair. Both halves are dropped instead, leaving 19 + 1 + 38
  // = 58 units.
  const std::wstring cut = clip_middle(pairs);
  EXPECT_EQ(cut.substr(0, 20), std::wstring(19, L'a') + L"\u2026");
  EXPECT_EQ(cut.substr(20), std::wstring(38, L'c'));
}

TEST(ActionTexts, PathsShortenToTheLastFolderAndFile) {
  EXPECT_EQ(short_path(L"D:\\Videos\\Rec\\a.mkv"), L"\u2026\\Rec\\a.mkv");
  EXPECT_EQ(short_path(L"a.mkv"), L"a.mkv");
  // The root counts as an empty folder, so the ellipsis still stands before the separator, while a
  // file directly under a drive keeps its whole path.
  EXPECT_EQ(short_path(L"\\a.mkv"), L"\u2026\\a.mkv");
  EXPECT_EQ(short_path(L"C:\\a.mkv"), L"C:\\a.mkv");
  // The separator of a drive root stays, because "C:" alone would mean the drive's current folder.
  EXPECT_EQ(trim_path_separators(L"C:\\"), L"C:\\");
  EXPECT_EQ(trim_path_separators(L"C:\\Rec\\//"), L"C:\\Rec");
}

TEST(ActionTexts, TheMemoWritesOnlyInRangeValuesAndReadsPastDamage) {
  PaneMemo m;
  m.quality = 3;
  m.audio = 0;
  m.zoom = 150;
  // Zero is a real value for the audio field and is written; fields left unset are omitted.
  EXPECT_EQ(encode_pane_memo(m), "q=3;a=0;z=150");
  m = PaneMemo{};
  m.frameRate = 400;
  m.bitrate = 0;
  EXPECT_EQ(encode_pane_memo(m), "");
  struct Case {
    const char* text;
    const char* canonical;
  };
  // A damaged field is dropped without losing the ones after it. Leading zeros are accepted up to
  // six digits, but seven are refused even though the number is the same, and the last of two
  // equal keys wins.
  const Case cases[] = {
      {"q=9;f=60;x=1;b=;c=-1;z=000150", "f=60;z=150"},
      {"z=0000150", ""},
      {"q=2;q=4", "q=4"},
      {"", ""},
      {";;", ""},
      {"\xff=\x01;q=1;", "q=1"},
  };
  // Decoding and encoding again shows what survived, in the encoder's own order and without
  // padding.
  for (const Case& c : cases) EXPECT_EQ(encode_pane_memo(decode_pane_memo(c.text)), c.canonical) << c.text;
  // Zero stays zero instead of being raised to the lower bound; other percentages are divided by
  // 100 and held between 0.25 and 8.
  EXPECT_EQ(zoom_from_percent(0), 0.0f);
  EXPECT_EQ(zoom_from_percent(10), 0.25f);
  EXPECT_EQ(zoom_from_percent(150), 1.5f);
  EXPECT_EQ(zoom_from_percent(9000), 8.0f);
}

TEST(ActionTexts, SessionNamesFollowTheTabLabelMode) {
  // Mode 0 prefers the given name, then the computer's name, then the code. Mode 1 prefers the
  // code and falls back to the computer's name. Mode 2 joins both, but shows a single one when
  // they are equal.
  const std::wstring code = L"123 456 789";
  EXPECT_EQ(session_display_name(0, L"", L"PC", code), L"PC");
  EXPECT_EQ(session_display_name(0, L"Home", L"PC", code), L"Home");
  EXPECT_EQ(session_display_name(0, L"", L"", code), code);
  EXPECT_EQ(session_display_name(1, L"", L"PC", code), code);
  EXPECT_EQ(session_display_name(1, L"", L"PC", L""), L"PC");
  EXPECT_EQ(session_display_name(2, L"", L"PC", code), L"PC \u00B7 " + code);
  EXPECT_EQ(session_display_name(2, L"", code, code), code);
  EXPECT_EQ(session_display_name(7, L"", L"", L""), L"");
  EXPECT_EQ(label_head(w("办公室 · 主屏")), w("办公室"));
  // Only the space before the dot stays ordinary, so a label can wrap there and nowhere else.
  EXPECT_EQ(unbreakable_label(L"a b \u00B7 c"), L"a\u2060\u00A0\u2060b \u00B7\u00A0c");
}

}  // namespace

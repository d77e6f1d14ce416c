// Typing text: folding, cutting, the queue and its pace, and the choice
// between scan codes and Unicode events per character (the system's US
// layout; other layouts and an input method are stood in for).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "host/input/Typing.h"

namespace kelvaron {
namespace {

const HKL kUs = reinterpret_cast<HKL>(static_cast<uintptr_t>(0x04090409));
const HKL kGerman = reinterpret_cast<HKL>(static_cast<uintptr_t>(0x04070407));
const HKL kChinese = reinterpret_cast<HKL>(static_cast<uintptr_t>(0x08040804));

TEST(Typing, FoldingKeepsTextAndOneKindOfLineEnd) {
  struct Case {
    std::wstring in, out;
  };
  const Case cases[] = {
      {L"a\r\nb\rc", L"a\nb\nc"},
      {L"\r", L"\n"},
      {std::wstring(1, L'\x07'), L""},
      {L"x\ty\x7F\x2028z\x2029", L"x\ty\nz\n"},
      {L"e\xD83D\xDE00", L"e\xD83D\xDE00"},  // an emoji survives whole
      {L"e\xD83D", L"e"},                     // a high surrogate at the end goes
      {L"\xDE00q\xD83Dq", L"qq"},             // lone halves go
  };
  for (const Case& c : cases) EXPECT_EQ(fold_crlf(c.in), c.out);
}

TEST(Typing, LongTextIsCutOnACharacterBoundary) {
  const std::string twenty_k(20000, 'a');
  EXPECT_EQ(cut_utf8(twenty_k, kMaxTypeTextBytes).size(), kMaxTypeTextBytes);
  // A cut that falls inside a three-byte character moves back to its start.
  std::string text(16383, 'a');
  text += "\xE4\xB8\xAD";  // U+4E2D at bytes 16383..16385
  EXPECT_EQ(cut_utf8(text, kMaxTypeTextBytes).size(), 16383u);
  const Packet p = make_type_text_packet(text + text);
  EXPECT_EQ(p.type, static_cast<uint32_t>(PacketType::TypeText));
  EXPECT_EQ(p.payload.size(), 16383u);
}

TEST(Typing, QueueAcceptsUpToItsLimitAndKeepsWhatWaits) {
  TypingQueue q;
  ASSERT_TRUE(q.add(std::wstring(60000, L'a')));
  EXPECT_FALSE(q.add(std::wstring(6000, L'b')));
  EXPECT_EQ(q.pending(), 60000u);
  // A typed prefix makes room and is dropped when more arrives.
  q.due = 0;
  next_typing_chunk(q, 1000);
  EXPECT_EQ(q.position, 1u);
  ASSERT_TRUE(q.add(std::wstring(5537, L'c')));
  EXPECT_EQ(q.position, 0u);
  EXPECT_EQ(q.text.size(), 65536u);
  EXPECT_EQ(q.text.back(), L'c');
}

TEST(Typing, ClearingOverwritesTheUnits) {
  TypingQueue q;
  ASSERT_TRUE(q.add(L"secret-password"));
  next_typing_chunk(q, 1000);
  const wchar_t* memory = q.text.data();  // clear keeps the allocation
  const size_t length = q.text.size();
  q.clear();
  EXPECT_EQ(q.pending(), 0u);
  for (size_t i = 0; i < length; ++i) EXPECT_EQ(memory[i], L'\0') << i;
}

TEST(Typing, ChunksFollowThePaceAndNeverSplitAPair) {
  TypingQueue q;
  ASSERT_TRUE(q.add(std::wstring(L"abcdefghijklmnopqrstuvwxyz")));
  EXPECT_EQ(next_typing_chunk(q, 1000), L"a");  // due 0: one at once
  EXPECT_EQ(next_typing_chunk(q, 1004), L"");   // before due
  EXPECT_EQ(next_typing_chunk(q, 1005), L"b");
  // 100 ms late: min(100 / 5 + 1, 8) = 8.
  EXPECT_EQ(next_typing_chunk(q, 1110), L"cdefghij");

  TypingQueue pair;
  ASSERT_TRUE(pair.add(L"1234567\xD83D\xDE00z"));
  pair.due = 1;
  const std::wstring chunk = next_typing_chunk(pair, 1000);
  EXPECT_EQ(chunk, L"1234567\xD83D\xDE00") << "the pair stays whole";
  EXPECT_EQ(next_typing_chunk(pair, 1005), L"z");
  EXPECT_EQ(pair.pending(), 0u);
  EXPECT_TRUE(pair.text.empty());
}

// A layout whose answers come from tables; anything unknown has no key.
KeyboardLayout table_layout(HKL hkl, std::map<wchar_t, SHORT> keys) {
  KeyboardLayout l;
  l.hkl = hkl;
  l.vk_key_scan = [keys](wchar_t c) {
    const auto it = keys.find(c);
    return it == keys.end() ? static_cast<SHORT>(-1) : it->second;
  };
  l.vk_to_scan = [](UINT vk) -> UINT {
    if (vk == VK_SHIFT) return 0x2A;
    if (vk == VK_RETURN) return 0x1C;
    if (vk == VK_TAB) return 0x0F;
    return vk == 'Q' ? 0x10 : 0;
  };
  l.scan_to_vk = [](UINT scan) -> UINT {
    if (scan == 0x2A) return VK_LSHIFT;
    if (scan == 0x1C) return VK_RETURN;
    if (scan == 0x0F) return VK_TAB;
    return scan == 0x10 ? 'Q' : 0;
  };
  l.to_unicode = [](UINT vk, UINT, const BYTE* state, wchar_t* out, int) {
    if (vk != 'Q') return 0;
    const bool upper = ((state[VK_SHIFT] & 0x80) != 0) != ((state[VK_CAPITAL] & 1) != 0);
    out[0] = upper ? L'Q' : L'q';
    return 1;
  };
  return l;
}

TEST(Typing, KeyStrokesOnTheUsLayout) {
  const KeyboardLayout us = system_layout(kUs);
  const uint32_t a_scan = MapVirtualKeyExW('A', MAPVK_VK_TO_VSC, kUs) | kStrokeScan;
  const uint32_t shift = MapVirtualKeyExW(VK_SHIFT, MAPVK_VK_TO_VSC, kUs) | kStrokeScan;
  ASSERT_NE(a_scan, kStrokeScan);
  EXPECT_EQ(char_to_keystrokes(L'A', us, false, true),
            (std::vector<uint32_t>{shift, a_scan, a_scan | kStrokeUp, shift | kStrokeUp}));
  EXPECT_EQ(char_to_keystrokes(L'A', us, true, true), (std::vector<uint32_t>{a_scan, a_scan | kStrokeUp}));
  EXPECT_EQ(char_to_keystrokes(L'a', us, false, true), (std::vector<uint32_t>{a_scan, a_scan | kStrokeUp}));
  // Characters without a key go as Unicode.
  EXPECT_EQ(char_to_keystrokes(0x4E2D, us, false, true), (std::vector<uint32_t>{0x4E2D, 0x4E2D | kStrokeUp}));
  // No keys allowed: letters as Unicode, Enter still by its key.
  EXPECT_EQ(char_to_keystrokes(L'a', us, false, false), (std::vector<uint32_t>{L'a', L'a' | kStrokeUp}));
  const uint32_t enter = MapVirtualKeyExW(VK_RETURN, MAPVK_VK_TO_VSC, kUs) | kStrokeScan;
  EXPECT_EQ(char_to_keystrokes(L'\n', us, false, false), (std::vector<uint32_t>{enter, enter | kStrokeUp}));
}

TEST(Typing, KeysNeedingAltGrOrMissingShiftGoAsUnicode) {
  // '@' on a German layout is AltGr+Q: shift state 6.
  const KeyboardLayout german = table_layout(kGerman, {{L'@', static_cast<SHORT>(0x0651)}, {L'q', 0x0051}});
  EXPECT_EQ(char_to_keystrokes(L'@', german, false, true), (std::vector<uint32_t>{L'@', L'@' | kStrokeUp}));
  EXPECT_EQ(char_to_keystrokes(L'q', german, false, true),
            (std::vector<uint32_t>{0x10 | kStrokeScan, 0x10 | kStrokeScan | kStrokeUp}));
  // A layout that claims Shift+Q gives 'q' while the key does not: Unicode.
  const KeyboardLayout odd = table_layout(kGerman, {{L'x', 0x0151}});
  EXPECT_EQ(char_to_keystrokes(L'x', odd, false, true), (std::vector<uint32_t>{L'x', L'x' | kStrokeUp}));
}

TEST(Typing, AnInputMethodThatConvertsMakesLettersUnicode) {
  struct Sent {
    std::vector<std::vector<INPUT>> calls;
  } sent;
  InputSystem s;
  s.send = [&](std::vector<INPUT>& r) {
    sent.calls.push_back(r);
    return static_cast<UINT>(r.size());
  };
  s.key_state = [](int) -> SHORT { return 0; };
  InputInjector inj(s);
  int asked = 0;
  DWORD tick = 5000;
  TypingSystem t;
  t.foreground = [] { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234)); };
  t.layout = [](HWND) { return table_layout(kChinese, {{L'q', 0x0051}}); };
  t.tick = [&] { return tick; };
  t.ime_converts = [&](HWND) {
    ++asked;
    return true;
  };
  type_text_chunk(inj, t, L"q\n");
  ASSERT_EQ(sent.calls.size(), 2u) << "one call per character";
  EXPECT_EQ(sent.calls[0][0].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_UNICODE));
  EXPECT_EQ(sent.calls[0][0].ki.wScan, L'q');
  EXPECT_EQ(sent.calls[0][1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
  EXPECT_EQ(sent.calls[1][0].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_SCANCODE));
  EXPECT_EQ(sent.calls[1][0].ki.wScan, 0x1C);
  EXPECT_EQ(sent.calls[1][0].ki.dwExtraInfo, kInputMarker);
  // The answer is kept for 300 ms per window.
  tick += 200;
  type_text_chunk(inj, t, L"q");
  EXPECT_EQ(asked, 1);
  tick += 200;
  type_text_chunk(inj, t, L"q");
  EXPECT_EQ(asked, 2);
  // An emoji: down and up of each half.
  sent.calls.clear();
  type_text_chunk(inj, t, L"\xD83D\xDE00");
  ASSERT_EQ(sent.calls.size(), 2u);
  EXPECT_EQ(sent.calls[0][0].ki.wScan, 0xD83D);
  EXPECT_EQ(sent.calls[1][1].ki.wScan, 0xDE00);
}

// A record by scan code names its key too (a system that does not translate
// scan codes types nothing without it), and keys the system refuses stop the
// piece there and say so.
TEST(Typing, ScanCodeRecordsNameTheirKeyAndARefusalStopsThePiece) {
  std::vector<std::vector<INPUT>> calls;
  UINT take = 100;
  InputSystem s;
  s.send = [&](std::vector<INPUT>& r) {
    calls.push_back(r);
    return std::min(take, static_cast<UINT>(r.size()));
  };
  s.key_state = [](int) -> SHORT { return 0; };
  InputInjector inj(s);
  TypingSystem t;
  t.foreground = [] { return static_cast<HWND>(nullptr); };
  t.layout = [](HWND) { return table_layout(kGerman, {{L'q', 0x0051}, {L'Q', 0x0151}}); };
  t.tick = [] { return DWORD{0}; };
  t.ime_converts = [](HWND) { return false; };
  EXPECT_TRUE(type_text_chunk(inj, t, L"Q\n\x4E2D"));
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(calls[0].size(), 4u);
  const std::vector<WORD> keys{calls[0][0].ki.wVk, calls[0][1].ki.wVk, calls[0][2].ki.wVk, calls[0][3].ki.wVk};
  EXPECT_EQ(keys, (std::vector<WORD>{VK_LSHIFT, 'Q', 'Q', VK_LSHIFT}));
  EXPECT_EQ(calls[0][1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_SCANCODE));
  EXPECT_EQ(calls[1][0].ki.wVk, VK_RETURN);
  EXPECT_EQ(calls[2][0].ki.wVk, 0) << "Unicode records name no key";

  calls.clear();
  take = 0;
  EXPECT_FALSE(type_text_chunk(inj, t, L"qqq"));
  EXPECT_EQ(calls.size(), 1u) << "nothing more is tried after a refusal";
  take = 1;
  calls.clear();
  EXPECT_FALSE(type_text_chunk(inj, t, L"q")) << "a key pressed and not let go is a refusal too";
}

}  // namespace
}  // namespace kelvaron

/*
 * Turns key names, key combinations and three semicolon-separated rule texts into codes and back
 * into text, and compares both directions against tables. parse_key_rules takes the hotkeys, the
 * ignored combinations and the key map in that order and reports a problem through its last
 * argument. hotkeys_text, ignore_text and key_map_text then show what was accepted, in one fixed
 * spelling. The last test goes through current_key_rules, which builds the rules from
 * settings.json and shares them until drop_cached_key_rules is called.
 */
#include <gtest/gtest.h>

#include "core/store/KeyRules.h"
#include "core/store/Settings.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

// Several spellings lead to one code, and the code leads back to a single spelling: "escape" gives
// 27, which is written "Esc". Case, outer blanks and a leading zero in the number do not matter,
// so "f01" is 112 like "f1". Function keys run from 1 to 24, that is 112 to 135.
TEST(KeyNames, ParseAndWriteBack) {
  struct Case {
    const char* text;
    uint32_t vk;        // 0: fails
    const char* back;   // key_name(vk)
  } cases[] = {
      {"a", 'A', "A"},         {" Z\t", 'Z', "Z"},     {"7", '7', "7"},          {"f1", 112, "F1"},
      {"F24", 135, "F24"},     {"f01", 112, "F1"},     {"F25", 0, ""},           {"F0", 0, ""},
      {"f100", 0, ""},         {"Num0", 96, "Num0"},   {"NUM9", 105, "Num9"},    {"Num10", 0, ""},
      {"escape", 27, "Esc"},   {"Return", 13, "Enter"}, {"pgdn", 34, "PageDown"}, {"Apps", 93, "Menu"},
      {"win", 91, "LWin"},     {"RWin", 92, "RWin"},   {"control", 17, "Ctrl"},  {"backtick", 192, "Backtick"},
      {"PrtSc", 44, "PrintScreen"}, {"", 0, ""},       {"   ", 0, ""},           {"Enterr", 0, ""},
      {"\xc3\xa4", 0, ""},
  };
  for (const Case& c : cases) {
    uint32_t vk = 0;
    EXPECT_EQ(parse_key_name(c.text, &vk), c.vk != 0) << c.text;
    if (c.vk != 0) {
      EXPECT_EQ(vk, c.vk) << c.text;
      EXPECT_EQ(key_name(vk), c.back) << c.text;
    }
  }
  // A code without a name gives empty text rather than a made-up name.
  EXPECT_EQ(key_name(0), "");
  EXPECT_EQ(key_name(255), "");
}

// Modifiers may come in any order and case, but are written as Ctrl, Alt, Shift, Win. A
// combination needs a main key, and a modifier key such as LShift does not count as one. A
// repeated modifier is harmless, while an unknown or empty part fails the whole text.
TEST(KeyCombos, ParseAndWriteBack) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  } cases[] = {
      {"ctrl + ALT + f12", true, "Ctrl+Alt+F12"},
      {"Win+Shift+Alt+Control+Del", true, "Ctrl+Alt+Shift+Win+Delete"},
      {"Shift+A", true, "Shift+A"},
      {"Esc", true, "Esc"},
      {"Ctrl+Alt", false, ""},
      {"Ctrl+LShift", false, ""},
      {"Ctrl++", false, ""},
      {"Ctrl+Meta+A", false, ""},
      {"", false, ""},
      {"Ctrl+Ctrl+A", true, "Ctrl+A"},
  };
  for (const Case& c : cases) {
    KeyCombo combo;
    EXPECT_EQ(parse_key_combo(c.text, &combo), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(key_combo_text(combo), c.back) << c.text;
    }
  }
  EXPECT_EQ(key_combo_text(KeyCombo{kModCtrl, 0}), "");
}

// With empty texts the built-in shortcuts apply. hotkeys_text stays empty because it lists only
// what differs from them.
TEST(KeyRulesParse, DefaultsAndTheirTexts) {
  std::wstring error;
  const KeyRules rules = parse_key_rules("", "", "", &error);
  EXPECT_EQ(error, L"");
  const char* expected[] = {"", "Ctrl+Alt+F", "Ctrl+Alt+End", "Ctrl+Alt+Shift+K", "Ctrl+Alt+M",
                            "Ctrl+Alt+Right", "Ctrl+Alt+PageUp", "Ctrl+Alt+PageDown", "Ctrl+Alt+Shift+M"};
  // Slots are indexed by action number, which starts at 1, so slot 0 is empty and the loop
  // includes the count itself. The table has nine entries, so a ninth action needs a new one here
  // or the loop reads past its end.
  for (int i = 0; i <= kHotkeyActionCount; ++i) EXPECT_EQ(key_combo_text(rules.hotkeys[i]), expected[i]) << i;
  EXPECT_EQ(hotkeys_text(rules), "");
  EXPECT_EQ(ignore_text(rules), "");
  EXPECT_EQ(key_map_text(rules), "");
  EXPECT_STREQ(hotkey_action(2)->display_name, L"发送 Ctrl+Alt+Del");
  EXPECT_EQ(hotkey_action(0), nullptr);
  EXPECT_EQ(hotkey_action(9), nullptr);
}

// A bad piece leaves the built-in shortcut in place, whereas a conflict takes the shortcut away
// from the action named second in the message. With "cad=Ctrl+Alt+F" fullscreen keeps its default
// and cad ends up empty, written back as "cad=". F9 may stand alone, but Shift+A needs a stronger
// modifier. Bytes outside printable ASCII appear as one question mark each in the message.
TEST(KeyRulesParse, HotkeyMessagesAndEffects) {
  struct Case {
    const char* hotkeys;
    const wchar_t* error;
    const char* fullscreen;  // shortcut of action 1 afterwards
    const char* cad;         // shortcut of action 2 afterwards
    const char* text;        // hotkeys_text afterwards
  } cases[] = {
      {"fullscreen=F9", L"", "F9", "Ctrl+Alt+End", "fullscreen=F9"},
      {"fullscreen=Shift+A", L"「Shift+A」需包含 Ctrl、Alt 或 Win", "Ctrl+Alt+F", "Ctrl+Alt+End", ""},
      {"fullscreen=", L"", "", "Ctrl+Alt+End", "fullscreen="},
      {"cad=Ctrl+Alt+F", L"快捷键冲突：全屏 / 退出全屏、发送 Ctrl+Alt+Del", "Ctrl+Alt+F", "", "cad="},
      {" FullScreen = ctrl + ALT + f12 ", L"", "Ctrl+Alt+F12", "Ctrl+Alt+End", "fullscreen=Ctrl+Alt+F12"},
      {"zoom=Ctrl+Z", L"未知的快捷键动作：zoom=Ctrl+Z", "Ctrl+Alt+F", "Ctrl+Alt+End", ""},
      {"fullscreen", L"未知的快捷键动作：fullscreen", "Ctrl+Alt+F", "Ctrl+Alt+End", ""},
      {"fullscreen= Ctrl+Alt+F25 ", L"「 Ctrl+Alt+F25 」格式无效（例如 Ctrl+Alt+F）", "Ctrl+Alt+F", "Ctrl+Alt+End", ""},
      {"fullscreen=F9;fullscreen=Win+F", L"", "Win+F", "Ctrl+Alt+End", "fullscreen=Win+F"},
      {"fullscreen=\x01\xc3\xa4+X", L"「???+X」格式无效（例如 Ctrl+Alt+F）", "Ctrl+Alt+F", "Ctrl+Alt+End", ""},
      {"zoom=1;cad=Shift+B", L"未知的快捷键动作：zoom=1", "Ctrl+Alt+F", "Ctrl+Alt+End", ""},
      {"nexttab=Ctrl+Alt+End", L"快捷键冲突：发送 Ctrl+Alt+Del、下一个会话标签", "Ctrl+Alt+F", "Ctrl+Alt+End",
       "nexttab="},
      {";; ;\t;", L"", "Ctrl+Alt+F", "Ctrl+Alt+End", ""},
  };
  for (const Case& c : cases) {
    std::wstring error;
    const KeyRules rules = parse_key_rules(c.hotkeys, "", "", &error);
    EXPECT_EQ(error, c.error) << c.hotkeys;
    EXPECT_EQ(key_combo_text(rules.hotkeys[kActionFullscreen]), c.fullscreen) << c.hotkeys;
    EXPECT_EQ(key_combo_text(rules.hotkeys[kActionCtrlAltDel]), c.cad) << c.hotkeys;
    EXPECT_EQ(hotkeys_text(rules), c.text) << c.hotkeys;
  }
  // The quoted part is cut to 40 bytes.
  std::wstring error;
  // The five bytes of "zoom=" leave room for 35 of the 60 letters.
  parse_key_rules("zoom=" + std::string(60, 'x'), "", "", &error);
  EXPECT_EQ(error, L"未知的快捷键动作：zoom=" + std::wstring(35, L'x'));
}

TEST(KeyRulesParse, IgnoredCombinations) {
  std::wstring error;
  // "win+d" equals the first entry once parsed, so it is dropped and the first position is kept.
  // Empty pieces are no error.
  KeyRules rules = parse_key_rules("", "Win+D; alt+tab;win+d;;Esc", "", &error);
  EXPECT_EQ(error, L"");
  EXPECT_EQ(ignore_text(rules), "Win+D;Alt+Tab;Esc");

  parse_key_rules("", "Win+D;Win+Q+;Ctrl+Bogus", "", &error);
  EXPECT_EQ(error, L"「Win+Q+」格式无效（例如 Win+D）") << "only the first problem is kept";

  std::string forty;
  for (char c = 'A'; c <= 'Z'; ++c) forty += std::string("Ctrl+") + c + ";";
  for (char c = 'A'; c <= 'N'; ++c) forty += std::string("Alt+") + c + ";";
  // The text still holds the problem from the call before, so it is emptied to let the next check
  // speak for its own call.
  error.clear();
  rules = parse_key_rules("", forty + "not a key", "", &error);
  EXPECT_EQ(error, L"") << "pieces beyond 32 are skipped unparsed";
  // 26 Ctrl entries and the first six Alt entries fill the 32 places, which makes Alt+F the last.
  ASSERT_EQ(rules.ignore.size(), kMaxIgnoredCombos);
  EXPECT_EQ(key_combo_text(rules.ignore.back()), "Alt+F");
}

// A plain modifier on the left stands for both its sides and gives two entries; on the right it
// means the left key. A later piece replaces the earlier entry for the same key in place, and a
// key mapped to itself leaves none.
TEST(KeyRulesParse, KeyMap) {
  struct Case {
    const char* map;
    const char* text;
    const wchar_t* error;
  } cases[] = {
      {"Ctrl=CapsLock", "LCtrl=CapsLock;RCtrl=CapsLock", L""},
      {"CapsLock=Ctrl", "CapsLock=LCtrl", L""},
      {"Esc=Escape", "", L""},
      {"Shift=Alt;RShift=Win", "LShift=LAlt;RShift=LWin", L""},
      {"A=B;a=C", "A=C", L""},
      {"A=B;Ctrl+A=B", "A=B", L"「Ctrl+A=B」格式无效（例如 CapsLock=Esc）"},
      {"CapsLock", "", L"「CapsLock」格式无效（例如 CapsLock=Esc）"},
      {" Num1 = F13 ;", "Num1=F13", L""},
  };
  for (const Case& c : cases) {
    std::wstring error;
    const KeyRules rules = parse_key_rules("", "", c.map, &error);
    EXPECT_EQ(key_map_text(rules), c.text) << c.map;
    EXPECT_EQ(error, c.error) << c.map;
  }
  std::string many;
  for (char c = 'A'; c <= 'Z'; ++c) many += std::string(1, c) + "=F1;";
  for (char c = '0'; c <= '9'; ++c) many += std::string(1, c) + "=F2;";
  // 36 different keys are offered for 32 places, so the last one in is '5', after 26 letters and
  // six digits. The final piece names a key that already has an entry and changes it from F1 (112)
  // to F3 (114). A null error pointer is allowed.
  const KeyRules rules = parse_key_rules("", "", many + "A=F3", nullptr);
  ASSERT_EQ(rules.map.size(), kMaxKeyMapEntries);
  EXPECT_EQ(rules.map.front(), (KeyMapEntry{'A', 114})) << "an existing entry is still replaced at the cap";
  EXPECT_EQ(rules.map.back(), (KeyMapEntry{'5', 113}));
}

// The values sit on the edges of the ranges: 33 and 40 count, 32 and 41 do not. Right Ctrl (163)
// and right Alt (165) are extended, but right Shift (161) is not.
TEST(KeyRulesParse, ExtendedKeys) {
  for (uint32_t vk : {33u, 36u, 40u, 44u, 45u, 46u, 91u, 92u, 93u, 111u, 144u, 163u, 165u})
    EXPECT_TRUE(is_extended_key(vk)) << vk;
  for (uint32_t vk : {32u, 41u, 13u, 162u, 164u, 160u, 161u, 96u, 106u, 0u}) EXPECT_FALSE(is_extended_key(vk)) << vk;
}

TEST(KeyRulesShared, BuiltFromTheSettingsAndRebuiltAfterDrop) {
  kvtest::ProfileScope profile;
  // The cache belongs to the process, so rules left by an earlier test must go before this profile
  // is read.
  drop_cached_key_rules();
  ASSERT_TRUE(kvtest::write_file(profile / L"settings.json", R"({"hotkeys": "fullscreen=F9", "key_map": "A=B"})"));
  const std::shared_ptr<const KeyRules> first = current_key_rules();
  EXPECT_EQ(hotkeys_text(*first), "fullscreen=F9");
  EXPECT_EQ(current_key_rules(), first) << "shared until dropped";

  ASSERT_TRUE(kvtest::write_file(profile / L"settings.json", R"({"hotkeys": "cad=F10"})"));
  // Writing the file alone changes nothing; the old rules are handed out until the drop.
  EXPECT_EQ(hotkeys_text(*current_key_rules()), "fullscreen=F9");
  drop_cached_key_rules();
  const std::shared_ptr<const KeyRules> second = current_key_rules();
  EXPECT_EQ(hotkeys_text(*second), "cad=F10");
  EXPECT_EQ(key_map_text(*second), "");
  EXPECT_EQ(hotkeys_text(*first), "fullscreen=F9") << "earlier holders keep their rules";
  // Keeps rules built from this profile out of later tests.
  drop_cached_key_rules();
}

}  // namespace

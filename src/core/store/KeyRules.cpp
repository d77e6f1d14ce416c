/*
 * Turns three ";"-separated settings strings into session shortcuts, ignored key combinations and
 * key remappings, and writes such rules back as text. Parsing starts from the default shortcuts
 * and lays the text over them; a faulty piece is skipped, and only the first message is kept, so
 * the caller gets a rule set whatever the text holds. The shared rules are parsed from the saved
 * settings on first use and handed out as an immutable object under g_rules_mutex. They stay in
 * use until drop_cached_key_rules is called, after which the next request reads the settings
 * again.
 */
#include "core/store/KeyRules.h"

#include <mutex>

#include "core/store/Settings.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

// Action number i is entry i - 1, and 0 means no action. The order also decides conflicts, where
// the lower number keeps its keys. The first column is compared with lower-cased input, so it must
// be lower case itself.
const HotkeyActionInfo kActions[kHotkeyActionCount] = {
    {"fullscreen", L"全屏 / 退出全屏", {kModCtrl | kModAlt, 'F'}},
    {"cad", L"发送 Ctrl+Alt+Del", {kModCtrl | kModAlt, VK_END}},
    {"keygrab", L"键盘捕获", {kModCtrl | kModAlt | kModShift, 'K'}},
    {"relative", L"相对鼠标", {kModCtrl | kModAlt, 'M'}},
    {"nextdisplay", L"切换显示器", {kModCtrl | kModAlt, VK_RIGHT}},
    {"prevtab", L"上一个会话标签", {kModCtrl | kModAlt, VK_PRIOR}},
    {"nexttab", L"下一个会话标签", {kModCtrl | kModAlt, VK_NEXT}},
    {"confine", L"限制鼠标", {kModCtrl | kModAlt | kModShift, 'M'}},
};

struct NamedKey {
  const char* name;  // lower case; the first entry of a code is the one written back
  const char* written;
  // The Windows virtual-key code in decimal; 27 is VK_ESCAPE.
  uint32_t vk;
};

// Looked up in this order; where a code has several names the first is written back.
const NamedKey kNamedKeys[] = {
    {"esc", "Esc", 27},           {"escape", "Escape", 27},     {"tab", "Tab", 9},
    {"capslock", "CapsLock", 20}, {"space", "Space", 32},       {"enter", "Enter", 13},
    {"return", "Return", 13},     {"backspace", "Backspace", 8}, {"insert", "Insert", 45},
    {"ins", "Ins", 45},           {"delete", "Delete", 46},     {"del", "Del", 46},
    {"home", "Home", 36},         {"end", "End", 35},           {"pageup", "PageUp", 33},
    {"pgup", "PgUp", 33},         {"pagedown", "PageDown", 34}, {"pgdn", "PgDn", 34},
    {"left", "Left", 37},         {"up", "Up", 38},             {"right", "Right", 39},
    {"down", "Down", 40},         {"printscreen", "PrintScreen", 44}, {"prtsc", "PrtSc", 44},
    {"scrolllock", "ScrollLock", 145}, {"pause", "Pause", 19},  {"numlock", "NumLock", 144},
    {"menu", "Menu", 93},         {"apps", "Apps", 93},         {"lctrl", "LCtrl", 162},
    {"rctrl", "RCtrl", 163},      {"lalt", "LAlt", 164},        {"ralt", "RAlt", 165},
    {"lshift", "LShift", 160},    {"rshift", "RShift", 161},    {"lwin", "LWin", 91},
    {"rwin", "RWin", 92},         {"win", "Win", 91},           {"ctrl", "Ctrl", 17},
    {"control", "Control", 17},   {"alt", "Alt", 18},           {"shift", "Shift", 16},
    {"minus", "Minus", 189},      {"equals", "Equals", 187},    {"comma", "Comma", 188},
    {"period", "Period", 190},    {"slash", "Slash", 191},      {"semicolon", "Semicolon", 186},
    {"quote", "Quote", 222},      {"lbracket", "LBracket", 219}, {"rbracket", "RBracket", 221},
    {"backslash", "Backslash", 220}, {"backtick", "Backtick", 192},
};

constexpr size_t kQuotedBytes = 40;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the same characters, so the text behind it must outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Gives at least one piece, empty ones included: "a;;b" gives three and "" gives one empty piece.
// parse_key_combo relies on this when it takes the last piece without a check. The pieces are
// views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The offending text as messages show it: its first bytes, untrimmed, with
// anything but printable ASCII as "?". Only ASCII remains, so widening is 1:1.
std::wstring quoted_part(std::string_view text) {
  std::wstring out;
  for (size_t i = 0; i < text.size() && i < kQuotedBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<wchar_t>(c) : L'?');
  }
  return out;
}

// The first message wins. `error` may be null, and a string that is not empty on entry receives
// nothing.
void report(std::wstring* error, const std::wstring& message) {
  if (error != nullptr && error->empty()) *error = message;
}

// `bit` is written only when the name is a modifier.
bool modifier_bit(const std::string& lowered, uint32_t* bit) {
  if (lowered == "ctrl" || lowered == "control") *bit = kModCtrl;
  else if (lowered == "alt") *bit = kModAlt;
  else if (lowered == "shift") *bit = kModShift;
  else if (lowered == "win") *bit = kModWin;
  else return false;
  return true;
}

// 112 to 135 are F1 to F24.
bool is_function_key(uint32_t vk) { return vk >= 112 && vk <= 135; }

// A session shortcut must not swallow ordinary typing.
bool usable_as_shortcut(const KeyCombo& combo) {
  // Shift alone does not count, since Shift+A is just a capital letter; F5 and Shift+F5 pass
  // through the function-key test.
  return (combo.mods & (kModCtrl | kModAlt | kModWin)) != 0 || is_function_key(combo.vk);
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ';';
    out += pieces[i];
  }
  return out;
}

// Changes only the actions the text names; the others keep what `rules` already holds. A refused
// piece leaves its action as it was.
void parse_hotkeys(std::string_view text, KeyRules* rules, std::wstring* error) {
  for (std::string_view piece : split(text, ';')) {
    if (trim(piece).empty()) continue;
    const size_t eq = piece.find('=');
    int action = 0;
    if (eq != std::string_view::npos) {
      const std::string name = lower_ascii(trim(piece.substr(0, eq)));
      for (int i = 1; i <= kHotkeyActionCount; ++i)
        if (name == kActions[i - 1].name) action = i;
    }
    // A piece without "=" also ends here, so below this point `eq` is a real position.
    if (action == 0) {
      report(error, L"未知的快捷键动作：" + quoted_part(piece));
      continue;
    }
    const std::string_view value = piece.substr(eq + 1);
    if (trim(value).empty()) {
      // "cad=" switches the shortcut off instead of restoring its default.
      rules->hotkeys[action] = KeyCombo{};
      continue;
    }
    KeyCombo combo;
    if (!parse_key_combo(value, &combo)) {
      report(error, L"「" + quoted_part(value) + L"」格式无效（例如 Ctrl+Alt+F）");
      continue;
    }
    if (!usable_as_shortcut(combo)) {
      report(error, L"「" + quoted_part(value) + L"」需包含 Ctrl、Alt 或 Win");
      continue;
    }
    rules->hotkeys[action] = combo;
  }
  // Conflicts are checked only after all pieces are in, so two actions can swap keys:
  // "fullscreen=Ctrl+Alt+M;relative=Ctrl+Alt+F" passes without a conflict, whereas a check after
  // the first piece would find one.
  for (int i = 1; i <= kHotkeyActionCount; ++i) {
    // Actions without a shortcut are equal to each other but do not conflict.
    if (rules->hotkeys[i].vk == 0) continue;
    for (int j = i + 1; j <= kHotkeyActionCount; ++j) {
      if (rules->hotkeys[j] == rules->hotkeys[i]) {
        report(error, std::wstring(L"快捷键冲突：") + kActions[i - 1].display_name + L"、" +
                          kActions[j - 1].display_name);
        // The action number decides, not the order in the text or whether the keys are a default.
        // "fullscreen=Ctrl+Alt+M" alone makes action 1 take the default of "relative", action 4,
        // which ends up without a shortcut.
        rules->hotkeys[j] = KeyCombo{};
      }
    }
  }
}

void parse_ignore(std::string_view text, KeyRules* rules, std::wstring* error) {
  for (std::string_view piece : split(text, ';')) {
    if (trim(piece).empty()) continue;
    // Pieces beyond the limit are passed over without being parsed, so they give no message
    // either.
    if (rules->ignore.size() >= kMaxIgnoredCombos) continue;
    KeyCombo combo;
    // No modifier is required here, unlike for shortcuts: a plain "F5" or "A" is accepted.
    if (!parse_key_combo(piece, &combo)) {
      report(error, L"「" + quoted_part(piece) + L"」格式无效（例如 Win+D）");
      continue;
    }
    // The comparison is on the parsed form, so "Win+D; win + d" gives one entry.
    if (std::find(rules->ignore.begin(), rules->ignore.end(), combo) == rules->ignore.end())
      rules->ignore.push_back(combo);
  }
}

// Keeps at most one entry for each source key.
void add_mapping(KeyRules* rules, uint32_t from, uint32_t to) {
  // A key mapped to itself needs no entry. "Shift=Shift" comes here as LShift to LShift, which is
  // ignored, and RShift to LShift, which is added.
  if (from == to) return;
  for (KeyMapEntry& entry : rules->map) {
    if (entry.from == from) {
      // A later piece replaces the target in place, which works even when the table is full.
      entry.to = to;
      return;
    }
  }
  // At the limit a new source key is dropped without a message.
  if (rules->map.size() < kMaxKeyMapEntries) rules->map.push_back({from, to});
}

void parse_key_map(std::string_view text, KeyRules* rules, std::wstring* error) {
  for (std::string_view piece : split(text, ';')) {
    if (trim(piece).empty()) continue;
    // Both sides are single key names, not combinations; a second "=" lands in the right-hand name
    // and makes it invalid.
    const size_t eq = piece.find('=');
    uint32_t from = 0;
    uint32_t to = 0;
    if (eq == std::string_view::npos || !parse_key_name(piece.substr(0, eq), &from) ||
        !parse_key_name(piece.substr(eq + 1), &to)) {
      report(error, L"「" + quoted_part(piece) + L"」格式无效（例如 CapsLock=Esc）");
      continue;
    }
    // A generic modifier as the target means its left key; as the source it
    // stands for both keys, since the hook sees only left and right ones.
    if (to == VK_SHIFT) to = VK_LSHIFT;
    else if (to == VK_CONTROL) to = VK_LCONTROL;
    else if (to == VK_MENU) to = VK_LMENU;
    if (from == VK_SHIFT) {
      add_mapping(rules, VK_LSHIFT, to);
      add_mapping(rules, VK_RSHIFT, to);
    } else if (from == VK_CONTROL) {
      // "Ctrl=CapsLock" becomes two entries, so key_map_text later writes
      // "LCtrl=CapsLock;RCtrl=CapsLock" rather than the text that was typed.
      add_mapping(rules, VK_LCONTROL, to);
      add_mapping(rules, VK_RCONTROL, to);
    } else if (from == VK_MENU) {
      add_mapping(rules, VK_LMENU, to);
      add_mapping(rules, VK_RMENU, to);
    } else {
      add_mapping(rules, from, to);
    }
  }
}

std::mutex g_rules_mutex;
std::shared_ptr<const KeyRules> g_rules;  // under g_rules_mutex

}  // namespace

// Numbers start at 1, as in KeyRules::hotkeys; any other index gives null.
const HotkeyActionInfo* hotkey_action(int index) {
  if (index < 1 || index > kHotkeyActionCount) return nullptr;
  return &kActions[index - 1];
}

// Accepts a name in any case with blanks around it. `vk` may be null for a mere check and is left
// alone when the name is unknown.
bool parse_key_name(std::string_view text, uint32_t* vk) {
  const std::string name = lower_ascii(trim(text));
  if (name.empty()) return false;
  uint32_t code = 0;
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
    // The virtual-key codes of letters and digits equal their ASCII capitals and digits.
    code = static_cast<uint32_t>(name[0] - 'a' + 'A');
  } else if (name.size() == 1 && is_digit(name[0])) {
    code = static_cast<uint32_t>(name[0]);
  } else if (name.size() <= 3 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), is_digit) &&
             std::stoi(name.substr(1)) >= 1 && std::stoi(name.substr(1)) <= 24) {
    // "f5" gives 116. The limit of three characters keeps stoi within range, and a lone "f" was
    // already taken as the letter. "f25" fails the range test and is then not found in the table
    // either.
    code = 111 + static_cast<uint32_t>(std::stoi(name.substr(1)));
  } else if (name.size() == 4 && name.compare(0, 3, "num") == 0 && is_digit(name[3])) {
    // "num3" gives 99, the numeric pad key, while "3" alone gives 51 from the top row.
    code = 96 + static_cast<uint32_t>(name[3] - '0');
  } else {
    for (const NamedKey& key : kNamedKeys) {
      if (name == key.name) {
        code = key.vk;
        break;
      }
    }
  }
  if (code == 0) return false;
  if (vk != nullptr) *vk = code;
  return true;
}

// The reverse of parse_key_name, which reads each non-empty result back to the same code. Synonyms
// settle on the first table entry, so "Win" comes back as "LWin" and "Apps" as "Menu". A code
// without a name gives an empty string.
std::string key_name(uint32_t vk) {
  if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return std::string(1, static_cast<char>(vk));
  if (is_function_key(vk)) return "F" + std::to_string(vk - 111);
  if (vk >= 96 && vk <= 105) return "Num" + std::to_string(vk - 96);
  for (const NamedKey& key : kNamedKeys)
    if (key.vk == vk) return key.written;
  return {};
}

// VK_LSHIFT to VK_RMENU is the unbroken run 160 to 165: left and right Shift, Ctrl and Alt.
bool is_modifier_key(uint32_t vk) {
  return vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_LWIN || vk == VK_RWIN ||
         (vk >= VK_LSHIFT && vk <= VK_RMENU);
}

// The last piece is the key and those before it must be modifiers, in any order; repeating one
// changes nothing. `out` may be null and is written only on success.
bool parse_key_combo(std::string_view text, KeyCombo* out) {
  const std::vector<std::string_view> pieces = split(text, '+');
  KeyCombo combo;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    uint32_t bit = 0;
    if (!modifier_bit(lower_ascii(trim(pieces[i])), &bit)) return false;
    combo.mods |= bit;
  }
  // "Ctrl+" fails because its last piece is empty, and "Ctrl+Alt" because its last piece is itself
  // a modifier.
  if (!parse_key_name(pieces.back(), &combo.vk) || is_modifier_key(combo.vk)) return false;
  if (out != nullptr) *out = combo;
  return true;
}

// Modifiers come out in a fixed order, so "alt+ctrl+f" is written as "Ctrl+Alt+F". The empty text
// for no key is what parse_hotkeys reads after "=" as switched off.
std::string key_combo_text(const KeyCombo& combo) {
  if (combo.vk == 0) return {};
  std::string out;
  if (combo.mods & kModCtrl) out += "Ctrl+";
  if (combo.mods & kModAlt) out += "Alt+";
  if (combo.mods & kModShift) out += "Shift+";
  if (combo.mods & kModWin) out += "Win+";
  return out + key_name(combo.vk);
}

KeyRules default_key_rules() {
  KeyRules rules;
  for (int i = 1; i <= kHotkeyActionCount; ++i) rules.hotkeys[i] = kActions[i - 1].default_combo;
  return rules;
}

KeyRules parse_key_rules(std::string_view hotkeys, std::string_view key_ignore, std::string_view key_map,
                         std::wstring* error) {
  KeyRules rules = default_key_rules();
  // The order decides which message survives: a fault in the shortcuts hides one in the ignored
  // keys or the map.
  parse_hotkeys(hotkeys, &rules, error);
  parse_ignore(key_ignore, &rules, error);
  parse_key_map(key_map, &rules, error);
  return rules;
}

std::string hotkeys_text(const KeyRules& rules) {
  std::vector<std::string> pieces;
  for (int i = 1; i <= kHotkeyActionCount; ++i) {
    // Only differences from the defaults are written, so an untouched set gives an empty string. A
    // shortcut switched off does differ and is written as "cad=", which keeps it off when read
    // back.
    if (rules.hotkeys[i] == kActions[i - 1].default_combo) continue;
    pieces.push_back(std::string(kActions[i - 1].name) + "=" + key_combo_text(rules.hotkeys[i]));
  }
  return join(pieces);
}

std::string ignore_text(const KeyRules& rules) {
  std::vector<std::string> pieces;
  for (const KeyCombo& combo : rules.ignore) pieces.push_back(key_combo_text(combo));
  return join(pieces);
}

std::string key_map_text(const KeyRules& rules) {
  std::vector<std::string> pieces;
  for (const KeyMapEntry& entry : rules.map) pieces.push_back(key_name(entry.from) + "=" + key_name(entry.to));
  return join(pieces);
}

// The returned pointer shares ownership, so a caller can go on using its rules after the cache is
// dropped; it sees new settings only by calling again.
std::shared_ptr<const KeyRules> current_key_rules() {
  std::lock_guard<std::mutex> lock(g_rules_mutex);
  if (!g_rules) {
    // The mutex stays held while the settings are read, so simultaneous first callers cause one
    // load. load_settings must not call back into this function or drop_cached_key_rules, since
    // the mutex is not recursive.
    const Settings settings = load_settings();
    g_rules = std::make_shared<const KeyRules>(parse_key_rules(settings.hotkeys, settings.key_ignore, settings.key_map));
  }
  return g_rules;
}

// Call this after the new settings are saved; if it came before, a request in between would cache
// the old ones again.
void drop_cached_key_rules() {
  std::lock_guard<std::mutex> lock(g_rules_mutex);
  g_rules.reset();
}

// True for keys whose scan code carries the extended prefix, such as the arrows, right Ctrl, right
// Alt and the numeric pad's divide key (111). Enter gives false: both Enter keys share code 13, so
// the code alone cannot tell them apart.
bool is_extended_key(uint32_t vk) {
  return (vk >= 33 && vk <= 40) || vk == 44 || vk == 45 || vk == 46 || vk == 91 || vk == 92 || vk == 93 ||
         vk == 111 || vk == 144 || vk == 163 || vk == 165;
}

}  // namespace kelvaron

// Keyboard rules of a remote session: local shortcuts for session actions
// (the "hotkeys" setting), combinations kept on this computer ("key_ignore")
// and key replacements ("key_map"); their text grammar, names and defaults.
//
// Everything here is a pure function except current_key_rules and
// drop_cached_key_rules, which share one immutable rules object between
// threads under a process-wide mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaron {

constexpr uint32_t kModCtrl = 1;
constexpr uint32_t kModAlt = 2;
constexpr uint32_t kModShift = 4;
constexpr uint32_t kModWin = 8;

// A key combination; vk 0 means none.
struct KeyCombo {
  uint32_t mods = 0;  // kMod* bits
  uint32_t vk = 0;    // Windows virtual-key code
  bool operator==(const KeyCombo&) const = default;
};

struct KeyMapEntry {
  uint32_t from = 0;
  uint32_t to = 0;
  bool operator==(const KeyMapEntry&) const = default;
};

// Session actions that can have a shortcut; index 0 holds none.
enum HotkeyAction : int {
  kActionFullscreen = 1,
  kActionCtrlAltDel = 2,
  kActionKeyGrab = 3,
  kActionRelativeMouse = 4,
  kActionNextDisplay = 5,
  kActionPrevTab = 6,
  kActionNextTab = 7,
  kActionConfine = 8,
};
constexpr int kHotkeyActionCount = 8;
constexpr size_t kMaxIgnoredCombos = 32;
constexpr size_t kMaxKeyMapEntries = 32;

struct HotkeyActionInfo {
  const char* name;             // in the "hotkeys" text
  const wchar_t* display_name;  // in messages and the interface
  KeyCombo default_combo;
};
// Action 1..kHotkeyActionCount; nullptr for any other index.
const HotkeyActionInfo* hotkey_action(int index);

struct KeyRules {
  std::array<KeyCombo, kHotkeyActionCount + 1> hotkeys{};  // by HotkeyAction
  std::vector<KeyCombo> ignore;                             // distinct, at most kMaxIgnoredCombos
  std::vector<KeyMapEntry> map;                             // distinct `from`, from != to, at most kMaxKeyMapEntries
};

// "A".."Z", "0".."9", "F1".."F24", "Num0".."Num9" and the named keys, without
// regard to case or surrounding blanks.
bool parse_key_name(std::string_view text, uint32_t* vk);
// The name written back for a key, or empty text for a key without one.
std::string key_name(uint32_t vk);
// True for Shift, Ctrl, Alt and the Windows keys, generic, left or right.
bool is_modifier_key(uint32_t vk);

// "Ctrl+Alt+F": modifier names, then one key that is not a modifier.
bool parse_key_combo(std::string_view text, KeyCombo* out);
std::string key_combo_text(const KeyCombo& combo);

// Always returns usable rules: what cannot be used is skipped. `error`, when
// given, receives the first problem found (it is written only while empty).
KeyRules parse_key_rules(std::string_view hotkeys, std::string_view key_ignore, std::string_view key_map,
                         std::wstring* error = nullptr);
KeyRules default_key_rules();

// The setting texts of a rules object, as the settings page writes them back.
std::string hotkeys_text(const KeyRules& rules);
std::string ignore_text(const KeyRules& rules);
std::string key_map_text(const KeyRules& rules);

// The rules of the current settings, built on first use and shared; any thread.
std::shared_ptr<const KeyRules> current_key_rules();
// Forgets the shared rules so the next current_key_rules reads the settings
// again; holders of earlier references keep theirs.
void drop_cached_key_rules();

// Keys that Windows reports with the extended-key flag.
bool is_extended_key(uint32_t vk);

}  // namespace kelvaron

// The table of settings (rows in SettingsTable.inc): each setting's JSON key,
// default, accepted values and the settings page's flags. Reading
// (Settings.cpp), writing (SettingsSave.cpp), the known keys and the page's
// comparisons all run on it, so a new setting is one row plus its use.
//
// The table is constant; every function here may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/store/Settings.h"

namespace kelvaron {

// How a value is brought into its accepted range, the same way on reading
// and on writing.
enum class SettingKind : uint8_t { Flag, Clamped, Choices, Within, Mask, Text, ByHand };

struct SettingRule {
  static constexpr size_t kMaxChoices = 8;

  SettingKind kind = SettingKind::ByHand;
  int32_t low = 0;   // Clamped, Within; the bits of Mask
  int32_t high = 0;  // Clamped, Within
  int32_t otherwise = 0;  // Choices, Within: the value anything else becomes
  std::array<int32_t, kMaxChoices> choices{};
  uint8_t choice_count = 0;
  std::string (*clean)(std::string_view) = nullptr;  // Text

  constexpr SettingRule or_else(int32_t value) const {
    SettingRule rule = *this;
    rule.otherwise = value;
    return rule;
  }
};

namespace setting_rules {

constexpr SettingRule flag() { return {.kind = SettingKind::Flag}; }
constexpr SettingRule clamped(int32_t low, int32_t high) {
  return {.kind = SettingKind::Clamped, .low = low, .high = high};
}
constexpr SettingRule within(int32_t low, int32_t high) {
  return {.kind = SettingKind::Within, .low = low, .high = high};
}
constexpr SettingRule mask(int32_t bits) { return {.kind = SettingKind::Mask, .low = bits}; }
constexpr SettingRule text(std::string (*clean)(std::string_view)) {
  return {.kind = SettingKind::Text, .clean = clean};
}
constexpr SettingRule by_hand() { return {}; }
template <typename... Values>
constexpr SettingRule choices(Values... values) {
  static_assert(sizeof...(values) >= 1 && sizeof...(values) <= SettingRule::kMaxChoices);
  return {.kind = SettingKind::Choices,
          .choices = {static_cast<int32_t>(values)...},
          .choice_count = static_cast<uint8_t>(sizeof...(values))};
}

}  // namespace setting_rules

// The settings page's flags.
enum SettingFlag : uint8_t {
  kSavedByPage = 0x01,          // a change to it is something for the settings page to save
  kKeptWhileControlled = 0x02,  // the page keeps the stored value while this computer is controlled
  kAppliesNextConnect = 0x04,   // takes effect at the next connection
  kNeedsRestart = 0x08,         // takes effect after the program restarts
};

using SettingMember = std::variant<uint16_t Settings::*, int32_t Settings::*, std::string Settings::*>;

struct SettingField {
  const char* key;
  SettingMember member;
  int32_t number_default;    // a number's default
  const char* text_default;  // a text's default
  SettingRule rule;
  uint8_t flags;
};

// The table, in the record's field order.
std::span<const SettingField> setting_fields();

// Keys read or written besides the table's: the legacy plain forms of older
// builds and the marker written beside "relay".
std::span<const char* const> settings_extra_keys();

// A number or a text brought into the rule's range. ByHand values pass
// unchanged.
int32_t settle_number(const SettingRule& rule, int32_t value);
std::string settle_text(const SettingRule& rule, std::string_view value);

// Whether any setting with one of `flags` differs between the two records.
bool settings_differ(const Settings& a, const Settings& b, uint8_t flags);
// Copies every setting with one of `flags` from `from` into `to`.
void copy_settings(const Settings& from, Settings* to, uint8_t flags);

// The cleaners of the text rows that are not functions of their own.
std::string rule_text(std::string_view text);        // printable ASCII, at most 1024 characters
std::string proxy_host_text(std::string_view text);  // clip_text, 253 bytes, trimmed
std::string proxy_user_text(std::string_view text);  // clip_text, 255 bytes, trimmed

}  // namespace kelvaron

// The table of settings made from SettingsTable.inc, and the rules and
// comparisons that run on it.
#include "core/store/SettingsTable.h"

#include <algorithm>

#include "core/store/SettingsInternal.h"

namespace kelvaron {

namespace {

// A row's one `fallback` is either a number or a text, yet the table stores both defaults.
// Overload resolution fills the one that does not apply: a row with 5 gives 5 and "", a row with
// "abc" gives 0 and "abc".
constexpr int32_t number_of(int32_t value) { return value; }
constexpr int32_t number_of(const char*) { return 0; }
constexpr const char* text_of(int32_t) { return ""; }
constexpr const char* text_of(const char* text) { return text; }

}  // namespace

std::string rule_text(std::string_view text) {
  return settings_detail::printable_ascii(text, settings_detail::kMaxRuleTextChars);
}

std::string proxy_host_text(std::string_view text) {
  return clip_text(text, settings_detail::kMaxProxyHostBytes, true);
}

std::string proxy_user_text(std::string_view text) {
  return clip_text(text, settings_detail::kMaxProxyUserBytes, true);
}

std::span<const SettingField> setting_fields() {
  using namespace setting_rules;
  using settings_detail::clean_mic_device;
  // Expands the same rows that declare the record's fields, so both share one order. Static
  // storage keeps the returned span valid for the whole run.
  static constexpr SettingField kFields[] = {
#define KELVARON_SETTING(type, field, key, fallback, rule, flags) \
  {key, &Settings::field, number_of(fallback), text_of(fallback), rule, flags},
#include "core/store/SettingsTable.inc"
#undef KELVARON_SETTING
  };
  return kFields;
}

std::span<const char* const> settings_extra_keys() {
  static constexpr const char* kKeys[] = {"unattended", "relay_builtin", "password", "proxy_pass"};
  return kKeys;
}

int32_t settle_number(const SettingRule& rule, int32_t value) {
  switch (rule.kind) {
    case SettingKind::Flag:
      return value != 0 ? 1 : 0;
    case SettingKind::Clamped:
      // std::clamp needs low <= high. With clamped(1, 10) a 50 becomes 10, whereas Within replaces
      // it by `otherwise`.
      return std::clamp(value, rule.low, rule.high);
    case SettingKind::Choices:
      // Exact matches only: choices(1, 2, 4).or_else(2) turns 3 into 2. Without or_else the
      // replacement is 0, even when 0 is not a choice.
      for (uint8_t i = 0; i < rule.choice_count; ++i)
        if (value == rule.choices[i]) return value;
      return rule.otherwise;
    case SettingKind::Within:
      return value >= rule.low && value <= rule.high ? value : rule.otherwise;
    case SettingKind::Mask:
      // `low` holds the permitted bits here: mask(5) turns 7 into 5.
      return value & rule.low;
    case SettingKind::Text:
    case SettingKind::ByHand:
      break;
  }
  return value;
}

std::string settle_text(const SettingRule& rule, std::string_view value) {
  if (rule.kind != SettingKind::Text || rule.clean == nullptr) return std::string(value);
  return rule.clean(value);
}

bool settings_differ(const Settings& a, const Settings& b, uint8_t flags) {
  for (const SettingField& field : setting_fields()) {
    if ((field.flags & flags) == 0) continue;
    // Compares raw values, so two that would settle to the same one still differ.
    if (std::visit([&](auto member) { return a.*member != b.*member; }, field.member)) return true;
  }
  return false;
}

// Only table rows are copied. Markers such as password_unreadable and stand_in are no rows, so
// `to` keeps its own.
void copy_settings(const Settings& from, Settings* to, uint8_t flags) {
  for (const SettingField& field : setting_fields()) {
    if ((field.flags & flags) == 0) continue;
    std::visit([&](auto member) { to->*member = from.*member; }, field.member);
  }
}

}  // namespace kelvaron

/*
 * Builds the secondary text of tiles and the tooltips from the action table and the user's
 * shortcuts. Both functions look up the row, add or substitute its key combination where it has
 * one to show, and pass the result through cc_unbreak_combos last, so that combinations from the
 * table and from the rules are treated alike.
 */
#include "app/session/CcState.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"

namespace kelvaron {

namespace {

constexpr wchar_t kNoBreakSpace = 0x00A0;
constexpr wchar_t kWordJoiner = 0x2060;

bool combo_char(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'+';
}

// The key combination in the action's shortcut slot, or empty text.
std::wstring slot_combo(const CcActionInfo& info, const KeyRules& rules) {
  // Slot 0 means no shortcut. The slot indexes `hotkeys` directly, and kHotkeyActionCount itself
  // is an accepted index.
  if (info.slot <= 0 || info.slot > kHotkeyActionCount) return L"";
  const KeyCombo& combo = rules.hotkeys[static_cast<size_t>(info.slot)];
  if (combo.vk == 0) return L"";
  return utf8_to_wide(key_combo_text(combo));
}

}  // namespace

std::wstring cc_unbreak_combos(const std::wstring& text) {
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    if (!combo_char(text[i])) {
      out += text[i++];
      continue;
    }
    // A run of letters, digits and "+", with single blanks inside it
    // ("Page Up" in "Ctrl+Page Up").
    size_t end = i;
    // A blank joins the run only if a combination character follows, so in "Alt+Tab 也" the blank
    // stays outside.
    while (end < text.size()) {
      if (combo_char(text[end])) {
        ++end;
      } else if (text[end] == L' ' && end + 1 < text.size() && combo_char(text[end + 1])) {
        ++end;
      } else {
        break;
      }
    }
    std::wstring run = text.substr(i, end - i);
    if (run.find(L'+') == std::wstring::npos) {
      // Only a key combination is held together; plain words keep their blanks.
      out += run;
    } else {
      // A joiner goes between all neighbouring characters: "A+B" becomes A, joiner, +, joiner, B.
      for (size_t k = 0; k < run.size(); ++k) {
        if (k > 0) out += kWordJoiner;
        out += run[k] == L' ' ? kNoBreakSpace : run[k];
      }
    }
    i = end;
  }
  return out;
}

std::wstring cc_tile_text(uint32_t action, const KeyRules& rules) {
  const CcActionInfo& info = cc_action_info(action);
  std::wstring text = info.description;
  // Other actions with a slot keep their description here and show the shortcut only in the
  // tooltip.
  if (info.number == static_cast<uint32_t>(CcAction::SendCtrlAltDel) ||
      info.number == static_cast<uint32_t>(CcAction::Fullscreen)) {
    const std::wstring combo = slot_combo(info, rules);
    if (!combo.empty()) text = format_text(L"快捷键 %1", {combo});
  }
  return cc_unbreak_combos(text);
}

std::wstring cc_tooltip(uint32_t action, const KeyRules& rules) {
  const CcActionInfo& info = cc_action_info(action);
  std::wstring text = info.hint ? info.hint : info.description;
  const std::wstring combo = slot_combo(info, rules);
  if (!combo.empty()) text += format_text(L"\n快捷键：%1", {combo});
  return cc_unbreak_combos(text);
}

}  // namespace kelvaron

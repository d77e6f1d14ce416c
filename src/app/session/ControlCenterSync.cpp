/*
 * Copies the state snapshot into the widgets that CreateContent built. refresh() is the entry
 * point and runs one step each for actions, the split tile, displays, choices and number fields;
 * it returns early until the pages exist. The steps also keep data the input side reads back:
 * displayValues turns a chip into a display id, and bitrateText and zoomText are what a field
 * falls back to. Chips are set without calling the owner, so an update does not come back as a
 * user's choice.
 */
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/session/ControlCenter.h"
#include "app/session/SecurityCard.h"
#include "app/session/SessionPane.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// Must match row 3 of cc_choice_values(). A step added only here would show neither a chip nor a
// number, and one added only there would show both.
constexpr float kZoomSteps[] = {0, 1, 1.5f, 2, 3};

bool is_zoom_step(float zoom) {
  for (float step : kZoomSteps) {
    // Exact comparison is enough because these steps are exact in binary floating point and a
    // clicked chip passes the same constant on.
    if (zoom == step) return true;
  }
  return false;
}

void set_enabled(ui::Widget* widget, bool enabled) {
  if (!widget || widget->enabled == enabled) return;
  // Focus is released before the flag changes, so a disabled widget does not keep the keyboard.
  if (!enabled) widget->ReleaseFocusWithin();
  widget->enabled = enabled;
  widget->Invalidate();
}

// Shows the chip without telling the owner.
void show_chip(ChipGroup* group, int index) {
  // An index of -1 means no chip is selected, as for a zoom of 1.25.
  if (!group || group->selected == index) return;
  group->selected = index;
  group->Invalidate();
}

// A field's text from the state: written when it changed or the field is
// not being typed in.
void write_field(TextField* field, const std::wstring& text, std::wstring* stored) {
  if (!field) return;
  // Protects a half-typed number. With "80" stored and "12" being typed, a refresh that still says
  // 80 leaves the field alone, while one that says 100 overwrites it.
  const bool typing = field->textBox->FindHost() && field->textBox->FindHost()->focus == field->textBox;
  if (text != *stored || !typing) {
    *stored = text;
    if (field->textBox->text != text) {
      field->textBox->SetText(text);
      field->textBox->Refresh();
    }
  }
}

}  // namespace

void ControlCenter::refresh() {
  if (!pages) return;
  subtitle->setText(clip_middle(state.title));
  syncActions();
  syncSplit();
  syncDisplays();
  syncChoices();
  syncFields();
}

void ControlCenter::syncActions() {
  const std::shared_ptr<const KeyRules> rules = current_key_rules();
  for (uint32_t a = 0; a < kCcActionCount; ++a) {
    // The split tile depends on detached and splitAvailable, which are not part of the snapshot,
    // so syncSplit() handles it.
    if (a == static_cast<uint32_t>(CcAction::SplitWindow)) continue;
    const CcActionState st = cc_action_state(a, state);
    if (ToggleTile* tile = tiles[a]) {
      tile->setOn(st.on);
      set_enabled(tile, st.enabled);
      tile->setBusy(st.enabled && st.busy);
      const bool fromState = !st.text.empty();
      // Text from the state takes precedence over the action's standing text, and the second
      // argument tells the cases apart: 2 for disabled, 1 for state text, 0 for standing text.
      tile->setValue(fromState ? st.text : cc_tile_text(a, *rules), !st.enabled ? 2 : fromState ? 1 : 0);
      tile->tooltip = cc_tooltip(a, *rules);
    }
    if (ActionButton* button = buttons[a]) {
      set_enabled(button, st.enabled);
      // When the button is disabled its tooltip is the state's text instead of the usual tip.
      button->tooltip = st.enabled ? cc_tooltip(a, *rules) : st.text;
    }
    if (a == static_cast<uint32_t>(CcAction::SwitchDisplay) && switchDisplay) {
      set_enabled(switchDisplay, st.enabled);
      switchDisplay->tooltip = st.enabled ? cc_tooltip(a, *rules) : st.text;
    }
  }
  const std::vector<CcSecurityEntry> summary = cc_security_summary(state);
  // Rows and entries are paired by index, up to the shorter of the two lists.
  for (size_t i = 0; i < securityRows.size() && i < summary.size(); ++i) {
    if (securityRows[i]) securityRows[i]->update(summary[i].on, summary[i].enabled, summary[i].text);
  }
}

// Called from refresh() and directly from setSplitState(), so it must cope with a tile that does
// not exist yet.
void ControlCenter::syncSplit() {
  ToggleTile* tile = tiles[static_cast<size_t>(CcAction::SplitWindow)];
  if (!tile) return;
  std::wstring text;
  if (!detached) {
    tile->title = L"拆到新窗口";
    tile->icon = static_cast<Icon>(32);
    text = splitAvailable ? L"在新窗口中打开" : state.connected ? L"仅一个会话" : L"没有进行中的会话";
    tile->tooltip = L"会话不中断";
  } else {
    tile->title = L"并回主窗口";
    tile->icon = static_cast<Icon>(29);
    text = splitAvailable ? L"放回主会话窗口" : L"没有进行中的会话";
    tile->tooltip = L"作为标签放回，会话不中断";
  }
  set_enabled(tile, splitAvailable);
  tile->setValue(text, splitAvailable ? 0 : 2);
  tile->Invalidate();
}

void ControlCenter::syncDisplays() {
  std::vector<std::wstring> names;
  std::vector<uint32_t> ids;
  int current = -1;
  for (const DisplayItem& d : state.displays) {
    const std::wstring name = clip_middle(d.name);
    // A name that is empty or just spaces is replaced by a number counted from 1, so id 0 becomes
    // display 1. Widening before the addition keeps a 32-bit id from overflowing.
    names.push_back(name.find_first_not_of(L' ') == std::wstring::npos
                        ? format_text(L"显示器 %1", {std::to_wstring(static_cast<int64_t>(d.id) + 1)})
                        : name);
    // The first shown display wins if several are marked.
    if (d.shown && current < 0) current = static_cast<int>(ids.size());
    ids.push_back(static_cast<uint32_t>(d.id));
  }
  // The entry for all displays comes last and, when active, overrides the single display found
  // above. Names and ids are pushed in pairs to keep their indices equal.
  if (state.canAllDisplays && state.displays.size() > 1) {
    names.push_back(L"全部显示器");
    if (state.allDisplays) current = static_cast<int>(ids.size());
    ids.push_back(kAllDisplays);
  }
  ChipGroup* group = chips[0];
  // The chips are rebuilt only when a name changed, but the ids are stored regardless, because the
  // same names can come back with other ids.
  if (names != displayNames) {
    displayNames = names;
    group->setItems(names);
  }
  displayValues = ids;
  show_chip(group, current);
  if (displayRow) displayRow->SetVisible(state.displays.size() >= 2);
}

void ControlCenter::syncChoices() {
  // Ordered by choice number; entry 0 is a placeholder because syncDisplays() selects the display
  // chip.
  const float numbers[kCcChoiceCount] = {0,
                                         static_cast<float>(state.quality),
                                         static_cast<float>(state.frameRate),
                                         state.zoom,
                                         static_cast<float>(state.colour),
                                         static_cast<float>(state.sharpen),
                                         static_cast<float>(state.pointerMode),
                                         static_cast<float>(state.clipboardMode),
                                         static_cast<float>(state.opacity)};
  for (size_t c = 0; c < kCcChoiceCount; ++c) {
    if (!chips[c]) continue;
    if (c > 0) {
      // A value without a chip leaves -1, so a frame rate of 75 clears the row instead of keeping
      // an old selection.
      int selected = -1;
      const std::vector<float>& chipValues = cc_choice_values(static_cast<int>(c));
      for (size_t i = 0; i < chipValues.size(); ++i) {
        if (chipValues[i] == numbers[c]) selected = static_cast<int>(i);
      }
      show_chip(chips[c], selected);
    }
    const CcChoiceState st = cc_choice_state(static_cast<int>(c), state);
    set_enabled(chips[c], st.enabled);
    if (values[c]) values[c]->setText(st.text);
  }
}

void ControlCenter::syncFields() {
  // 4 is the value behind the custom bitrate chip in row 1; the field and its unit are shown only
  // for it.
  const bool custom = state.quality == 4;
  if (bitrateField) bitrateField->SetVisible(custom);
  if (bitrateUnit) bitrateUnit->SetVisible(custom);
  write_field(bitrateField, std::to_wstring(state.bitrate), &bitrateText);
  // A zoom that has a chip leaves the field empty, any other is shown in percent: 1.5 gives empty
  // text, 1.25 gives "125".
  write_field(zoomField,
              is_zoom_step(state.zoom) ? std::wstring() : std::to_wstring(std::lround(state.zoom * 100.0f)),
              &zoomText);
}

}  // namespace kelvaron

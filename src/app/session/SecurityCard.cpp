/*
 * Builds the card that lists four protections of a session, each as a row with an icon, a text and
 * a switch, under a pill that counts those turned on. The owner writes the wanted state into items
 * and calls sync(), which pushes it into the rows and the pill. In the other direction a switch
 * fires the row's onToggle, which the card passes on with the row's index. Nothing here changes
 * the session itself; that is left to the card's onToggle handler.
 */
#include "app/session/SecurityCard.h"

#include "app/kit/TextView.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {

// The table is in the order of the card's item numbers, and an index outside it falls back to the
// first action instead of reading past the end.
CcAction security_action(int item) {
  static constexpr CcAction kActions[SecurityCard::kItems] = {CcAction::PrivacyScreen, CcAction::LockInput,
                                                              CcAction::HostMute, CcAction::LockAfterSession};
  return kActions[item >= 0 && item < SecurityCard::kItems ? item : 0];
}

SecurityRow::SecurityRow(CcAction action, bool on) : Box(Horizontal, 10, Center) {
  const CcActionInfo& info = cc_action_info(action);
  // Built once from the key rules in force now; update() shows this stored text again and does not
  // rebuild it.
  hint = cc_tile_text(info.number, *current_key_rules());
  Add(std::make_unique<IconView>(info.icon, 18, Ink::Secondary));
  auto* texts = makeBox(this, Vertical, 2, Stretch);
  texts->flex = 1;
  texts->Add(std::make_unique<TextView>(info.label, static_cast<int>(ui::TextStyle::Label), Ink::Text));
  detail = texts->Add(std::make_unique<TextView>(hint, static_cast<int>(ui::TextStyle::Caption), Ink::Muted));
  detail->wrap = true;
  toggle = Add(std::make_unique<ui::Switch>(L"", on));
  toggle->onChanged = [this](bool value) { fireToggle(value); };
}

SecurityRow::~SecurityRow() = default;

void SecurityRow::fireToggle(bool value) {
  // The copy keeps the callable alive while it runs, even if the handler replaces onToggle or
  // destroys this row.
  auto callback = onToggle;
  if (callback) callback(value);
}

// Returns true only when the text under the label changed. That text wraps, so the card may need
// another height; a flipped switch does not alter the layout.
bool SecurityRow::update(bool on, bool enabled, const std::wstring& reason) {
  if (on != toggle->on) toggle->SetOn(on, false);
  if (enabled != toggle->enabled) {
    // Focus is given up first, so the keyboard is not left on a disabled switch.
    if (!enabled) toggle->ReleaseFocusWithin();
    toggle->enabled = enabled;
    toggle->Invalidate();
  }
  // The reason shows only while the row is disabled and a reason was given; otherwise the hint
  // returns.
  const std::wstring& text = !enabled && !reason.empty() ? reason : hint;
  if (text == detail->text) return false;
  detail->setText(text);
  return true;
}

SecurityCard::SecurityCard() {
  className = kSecurityCardClass;
  preferredWidth = kSecurityCardWidthDip;
  for (CcSecurityEntry& item : items) item = {};
}

SecurityCard::~SecurityCard() = default;

std::unique_ptr<ui::Widget> SecurityCard::CreateContent(ui::Host&) {
  auto root = std::make_unique<Box>(Box::Vertical, 12, Box::Stretch);
  root->padding = {16, 14, 16, 16};
  auto* header = makeBox(root.get(), Box::Horizontal, 8, Box::Center);
  header->Add(std::make_unique<IconView>(static_cast<Icon>(99), 16, Ink::Accent));
  auto* heading = header->Add(std::make_unique<TextView>(L"安全状态", static_cast<int>(ui::TextStyle::Subtitle), Ink::Text));
  heading->flex = 1;
  pill = header->Add(std::make_unique<Pill>(L"未开启", Pill::Neutral, true));
  for (int i = 0; i < kItems; ++i) {
    root->Add(std::make_unique<Divider>());
    // The card keeps plain pointers to the rows and the pill; the widget tree returned from here
    // owns them.
    rows[static_cast<size_t>(i)] =
        root->Add(std::make_unique<SecurityRow>(security_action(i), items[static_cast<size_t>(i)].on));
    rows[static_cast<size_t>(i)]->onToggle = [this, i](bool on) {
      auto callback = onToggle;
      if (callback) callback(i, on);
    };
  }
  // The rows were built with their on value only, so this adds the enabled state, the reasons and
  // the count in the pill.
  sync();
  return root;
}

void SecurityCard::sync() {
  // Before the content exists there is nothing to update; items keeps its values until
  // CreateContent calls this again.
  if (!pill) return;
  bool changed = false;
  int on = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // update() has to run for every row, so its result is not joined to changed with a
    // short-circuiting test, which would skip the rows after the first change.
    if (rows[i] && rows[i]->update(items[i].on, items[i].enabled, items[i].text)) changed = true;
    if (items[i].on) ++on;
  }
  if (on > 0) {
    pill->set(format_text(L"已开启 %1 项", {std::to_wstring(on)}), Pill::Success);
  } else {
    pill->set(L"未开启", Pill::Neutral);
  }
  // The card is placed again only when a text changed while it is on screen; an opening card is
  // placed by showAt.
  if (changed && hwnd && IsWindowVisible(hwnd)) place();
}

}  // namespace kelvaron

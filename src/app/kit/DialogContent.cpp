// The widgets of a dialog, top to bottom: header, peer card, message, extra
// buttons, highlight, alert, detail block, fields, action rows, option groups,
// check box, hint and the button row.
#include <memory>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/Ink.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "core/base/Log.h"
#include "ui/controls/Avatar.h"
#include "ui/draw/TextStyles.h"
#include "ui/controls/Toggles.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// Must match the default of DialogSpec::countdownFormat. CreateContent compares the two to draw
// the stock wording in a quieter ink than a caller's own text.
constexpr wchar_t kDefaultCountdownFormat[] = L"%1 秒";
constexpr int kStyleBody = static_cast<int>(ui::TextStyle::Body);
constexpr int kStyleLabel = static_cast<int>(ui::TextStyle::Label);
constexpr int kStyleCaption = static_cast<int>(ui::TextStyle::Caption);
constexpr int kStyleSubtitle = static_cast<int>(ui::TextStyle::Subtitle);

// The parent owns the new view; the returned pointer is borrowed and serves for further settings
// such as flex or tooltip.
TextView* addText(ui::Widget* parent, const std::wstring& text, int style, int ink, bool wrap) {
  auto* view = parent->Add(std::make_unique<TextView>(text, style, ink));
  view->wrap = wrap;
  return view;
}

}  // namespace

// Builds the tree from spec. An empty text or list omits its block together with the spacer before
// it, so no gaps remain. The widget members set here are borrowed pointers into the returned tree,
// and those for optional blocks stay null when the block is absent, hence the null tests in the
// other methods.
std::unique_ptr<ui::Widget> DialogWindow::CreateContent(ui::Host&) {
  auto body = std::make_unique<Box>(Box::Vertical, 0.0f, Box::Stretch);
  body->padding = {22, 20, 22, 18};

  Box* header = makeBox(body.get(), Box::Horizontal, 10, Box::Center);
  if (spec.icon != kNoIcon) makeIconView(header, spec.icon, 20, spec.danger ? Ink::Warning : Ink::Accent);
  TextView* title = addText(header, spec.title, kStyleSubtitle, Ink::Text, false);
  title->flex = 1;
  // Starts empty; updateCountdown fills it when place runs, under the same countdownMs condition.
  if (spec.countdownMs > 0) {
    countdownLabel = addText(header, L"", kStyleCaption,
                             spec.countdownFormat == kDefaultCountdownFormat ? Ink::Muted : Ink::Secondary, false);
  }

  if (!spec.peerName.empty()) {
    addSpacer(body.get(), 0, 12);
    auto* card = body->Add(std::make_unique<Panel>(14.0f, 12.0f, 0.0f));
    Box* row = makeBox(card, Box::Horizontal, 12, Box::Start);
    auto* avatar = row->Add(std::make_unique<ui::Avatar>(spec.peerName, 40.0f));
    avatar->tooltip = spec.peerName;
    Box* column = makeBox(row, Box::Vertical, 3, Box::Stretch);
    column->flex = 1;
    Box* nameRow = makeBox(column, Box::Horizontal, 8, Box::Center);
    TextView* name = addText(nameRow, spec.peerName, kStyleLabel, Ink::Text, false);
    name->flex = 1;
    name->tooltip = spec.peerName;
    if (!spec.peerDetail.empty()) addText(column, spec.peerDetail, kStyleBody, Ink::Secondary, false);
    if (!spec.peerNote.empty()) addText(column, spec.peerNote, kStyleCaption, Ink::Muted, true);
  }

  if (!spec.message.empty()) {
    addSpacer(body.get(), 0, 10);
    addText(body.get(), spec.message, kStyleBody, Ink::Secondary, true);
  }

  if (!spec.extraButtons.empty()) {
    addSpacer(body.get(), 0, 6);
    Box* row = makeBox(body.get(), Box::Horizontal, 4, Box::Center);
    for (const DialogButton& entry : spec.extraButtons) {
      auto* button =
          row->Add(std::make_unique<ActionButton>(entry.label, ActionButton::Ghost, kNoIcon, Icon::ArrowUpRight));
      button->height = 30;
      // Holds its own copy of the action, which may be empty. Pressing such a button does not
      // answer the dialog.
      button->onClick = [action = entry.action] {
        if (action) action();
      };
    }
  }

  if (!spec.highlight.empty()) {
    addSpacer(body.get(), 0, 10);
    addText(body.get(), spec.highlight, kStyleLabel, Ink::Accent, true);
  }

  if (!spec.alertTitle.empty()) {
    addSpacer(body.get(), 0, 10);
    body->Add(std::make_unique<ui::Alert>(4, spec.alertTitle, spec.alertDetail));
  }

  // The label depends on the text: a detailLabel without detailText is not shown.
  if (!spec.detailText.empty()) {
    addSpacer(body.get(), 0, 12);
    if (!spec.detailLabel.empty()) {
      addText(body.get(), spec.detailLabel, kStyleCaption, Ink::Secondary, false);
      addSpacer(body.get(), 0, 4);
    }
    addText(body.get(), spec.detailText, kStyleBody, Ink::Text, true);
  }

  if (!spec.inputs.empty()) {
    addSpacer(body.get(), 0, 10);
    for (const DialogInput& input : spec.inputs) {
      TextField* field = input.secret ? body->Add(std::make_unique<SecretField>(input.placeholder))
                                      : body->Add(std::make_unique<TextField>(input.placeholder, L""));
      field->textBox->SetText(input.value);
      if (input.maxLength > 0) field->textBox->maxLength = static_cast<size_t>(input.maxLength);
      // Submitting from a field must respect a held primary button. Without this test,
      // finish(true) would close the dialog as a refusal instead of ignoring the key.
      field->textBox->onSubmit = [this](const std::wstring&) {
        if (primaryButton && ui::Host::Reachable(primaryButton)) finish(true);
      };
      fields.push_back(field);
      addSpacer(body.get(), 0, 6);
    }
    // Exists only when there are inputs and stays hidden until finish receives an error from
    // validate.
    errorLabel = addText(body.get(), L"", kStyleCaption, Ink::Danger, true);
    errorLabel->visible = false;
  }

  if (!spec.rows.empty()) {
    addSpacer(body.get(), 0, 10);
    if (!spec.rowsTitle.empty()) addText(body.get(), spec.rowsTitle, kStyleCaption, Ink::Secondary, false);
    for (const DialogRow& entry : spec.rows) {
      Box* row = makeBox(body.get(), Box::Horizontal, 8, Box::Center);
      TextView* text = addText(row, entry.text, kStyleBody, Ink::Text, false);
      text->flex = 1;
      auto* button = row->Add(std::make_unique<ActionButton>(entry.buttonText, ActionButton::Ghost, kNoIcon, kNoIcon));
      button->height = 28;
      // The row is hidden and the window refitted before the action runs, so a used row is gone by
      // the time the caller's code executes. The captured row pointer belongs to the same widget
      // tree as the button.
      button->onClick = [this, row, action = entry.action] {
        row->SetVisible(false);
        place(false);
        if (action) action();
      };
    }
  }

  // Options past the limit would have no bit in the result word. With 34 options, the first 32 are
  // shown and the log reports 2 left out.
  if (spec.options.size() > kMaxDialogOptions) {
    LOG_WARN("dialog: %zu options, the %zu past the first %zu are left out", spec.options.size(),
             spec.options.size() - kMaxDialogOptions, kMaxDialogOptions);
  }
  // One slot per shown option, in spec order, so that the index is also the bit number in finish.
  // Slots start null and stay null for an option whose group is neither 0 nor 1.
  optionBoxes.assign(std::min(spec.options.size(), kMaxDialogOptions), nullptr);
  addOptionGroup(body.get(), 0, spec.optionsTitle, Ink::Secondary);
  addOptionGroup(body.get(), 1, spec.sensitiveOptionsTitle, Ink::Warning);

  if (!spec.checkText.empty()) {
    addSpacer(body.get(), 0, 10);
    checkBox = body->Add(std::make_unique<ui::CheckBox>(spec.checkText, spec.checked));
  }

  // Built even for an empty hint, so the members are valid and a text can be shown later. The gap
  // above is the box's own padding, which ties it to the box's visibility.
  hintBox = makeBox(body.get(), Box::Vertical, 0, Box::Stretch);
  hintBox->padding.top = 10;
  hintBox->visible = !spec.hint.empty();
  hintLabel = addText(hintBox, spec.hint, kStyleCaption, Ink::Muted, true);

  addSpacer(body.get(), 0, 18);
  Box* buttons = makeBox(body.get(), Box::Horizontal, 10, Box::Center);
  // The flexible spacer takes the spare width and pushes the buttons to the right edge.
  addSpacer(buttons, 0, 0)->flex = 1;
  // An empty cancelText gives a dialog without a cancel button; Escape or a close request still
  // refuses.
  if (!spec.cancelText.empty()) {
    secondaryButton =
        buttons->Add(std::make_unique<ActionButton>(spec.cancelText, ActionButton::Outline, kNoIcon, kNoIcon));
    secondaryButton->minWidth = 84;
    secondaryButton->onClick = [this] { finish(false); };
  }
  primaryButton = buttons->Add(std::make_unique<ActionButton>(
      spec.okText, spec.danger ? ActionButton::Danger : ActionButton::Primary, kNoIcon, kNoIcon));
  primaryButton->minWidth = 96;
  primaryButton->onClick = [this] { finish(true); };

  // holdCancel works only together with a delay, because the delay timer is what enables this
  // button again.
  if (secondaryButton && spec.holdCancel && spec.okDelayMs > 0) secondaryButton->enabled = false;
  // Either condition holds the button. With a 3000 ms delay and an unticked required box, the
  // timer alone does not release it; the tick is needed too. requireCheck without checkText
  // creates no box and so holds nothing.
  primaryButton->enabled = !(spec.okDelayMs > 0 || (spec.requireCheck && checkBox && !checkBox->checked));
  if (spec.requireCheck && checkBox) {
    checkBox->onChanged = [this](bool) { updatePrimaryForCheck(); };
  }
  return body;
}

// Adds one group's check boxes under its heading. A group without options adds nothing, not even
// the heading.
void DialogWindow::addOptionGroup(ui::Widget* body, uint8_t group, const std::wstring& heading, int ink) {
  bool any = false;
  for (size_t i = 0; i < optionBoxes.size(); ++i) any = any || spec.options[i].group == group;
  if (!any) return;
  addSpacer(body, 0, 10);
  if (!heading.empty()) addText(body, heading, kStyleCaption, ink, false);
  addSpacer(body, 0, 4);
  Box* row = makeBox(body, Box::Horizontal, 12, Box::Start);
  // Only one or two columns are possible: 0 or 1 gives one, 2 or more gives two.
  const int columnCount = spec.optionColumns < 2 ? 1 : 2;
  Box* columns[2] = {};
  for (int c = 0; c < columnCount; ++c) {
    columns[c] = makeBox(row, Box::Vertical, 6, Box::Stretch);
    columns[c]->flex = 1;
  }
  int placed = 0;
  for (size_t i = 0; i < optionBoxes.size(); ++i) {
    const DialogOption& option = spec.options[i];
    if (option.group != group) continue;
    // `placed` counts this group alone, so its boxes alternate between columns from the left: A
    // left, B right, C left. The slot is still chosen by i, which keeps the bit numbers
    // independent of grouping and layout.
    optionBoxes[i] = columns[placed % columnCount]->Add(std::make_unique<ui::CheckBox>(option.label, option.checked));
    ++placed;
  }
}

// Runs when a required box changes, so requireCheck needs no test here. delayElapsed keeps an
// early tick from enabling the button before the delay timer has fired; that timer then applies
// the box's state itself.
void DialogWindow::updatePrimaryForCheck() {
  if (!primaryButton) return;
  const bool held = (spec.okDelayMs > 0 && !delayElapsed) || (checkBox && !checkBox->checked);
  setWidgetEnabled(primaryButton, !held);
}

void setWidgetEnabled(ui::Widget* widget, bool value) {
  // Leaving early when nothing changes avoids a needless state notification and repaint.
  if (widget->enabled == value) return;
  widget->enabled = value;
  widget->OnStateChanged();
  widget->Invalidate();
}

}  // namespace kelvaron

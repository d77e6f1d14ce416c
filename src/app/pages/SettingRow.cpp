/*
 * Builds one row of a settings page: a label line and hint beside a box for controls, with an
 * extra area and a note underneath. The constructor creates the optional parts hidden, except the
 * info mark, which is made on first use. The setters show or hide their part by whether its text
 * is empty, while slot() and area() reveal their box when a caller asks for it. addSwitch() and
 * addCombo() go through slot(), so adding a control is enough to make the box visible. The row
 * also paints its own divider, depending on its place among its siblings.
 */
#include "app/pages/SettingRow.h"

#include <memory>

#include "app/kit/Icons.h"
#include "app/kit/Ink.h"
#include "app/kit/TextView.h"
#include "ui/controls/ComboBox.h"
#include "ui/controls/Status.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

// The mark is larger than its glyph: 14 centred in 22 leaves 4 units on each side that still
// belong to the widget.
constexpr float kInfoMarkSide = 22;
constexpr float kInfoGlyph = 14;

// The parent takes ownership; the returned pointer is only for later changes to the text.
TextView* addRowText(ui::Widget* parent, const std::wstring& text, ui::TextStyle style, int ink) {
  return parent->Add(std::make_unique<TextView>(text, static_cast<int>(style), ink));
}

}  // namespace

InfoMark::~InfoMark() = default;

ui::Size InfoMark::Measure(const ui::LayoutContext&, float) { return {kInfoMarkSide, kInfoMarkSide}; }

// Disabled is tested first, so a disabled mark does not change colour under the pointer.
void InfoMark::Paint(ui::Painter& p) {
  const ui::Color colour = isDisabled(*this) ? disabledTextColor()
                           : hovered         ? inkColor(Ink::Secondary)
                                             : inkColor(Ink::Muted);
  drawIcon(p, Icon::Info, {Width() / 2, Height() / 2}, kInfoGlyph, colour);
}

// `hint` is stored before the body runs, as hintView takes its text and visibility from it, and
// setHint() later compares against it. An applyNote other than the two tested values adds no tag.
SettingRow::SettingRow(const std::wstring& label, const std::wstring& rowHint, int applyNote)
    : Box(Vertical, 8, Stretch), hint(rowHint) {
  padding = {0, 12, 0, 12};
  Box* main = makeBox(this, Horizontal, 16, Center);
  Box* column = makeBox(main, Vertical, 2, Stretch);
  column->flex = 1;
  labelLine = makeBox(column, Horizontal, 6, Center);
  labelLine->minHeight = 22;
  labelView = addRowText(labelLine, label, ui::TextStyle::Label, Ink::Text);
  lockMark = makeIconView(labelLine, Icon::Lock, 14, Ink::Muted);
  lockMark->tooltip = kRowLockTooltip;
  lockMark->visible = false;
  if (applyNote == kApplyNextConnect || applyNote == kApplyRestart) {
    labelLine->Add(std::make_unique<ui::Tag>(applyNote == kApplyNextConnect ? L"下次连接生效" : L"重启后生效",
                                             theme::Neutral));
  }
  hintView = addRowText(column, hint, ui::TextStyle::Caption, Ink::Secondary);
  hintView->wrap = true;
  hintView->visible = !hint.empty();
  controls = makeBox(main, Horizontal, 8, Center);
  controls->visible = false;
  below = makeBox(this, Vertical, 8, Stretch);
  below->visible = false;
  note = addRowText(this, L"", ui::TextStyle::Caption, Ink::Danger);
  note->wrap = true;
  note->visible = false;
}

SettingRow::~SettingRow() = default;

// The first visible child of the parent draws no divider. With A hidden and B and C visible, B
// returns early and C draws the line above itself. The test runs at each paint, so hiding B makes
// C the one without a line, provided that C is repainted.
void SettingRow::Paint(ui::Painter& p) {
  if (!parent) return;
  for (const std::unique_ptr<ui::Widget>& sibling : parent->children) {
    if (!sibling->visible) continue;
    if (sibling.get() == this) return;
    break;
  }
  theme::current();
  // Dividing by the scale keeps the line one device pixel thick: at scale 2 it is 0.5 units.
  p.FillRect({indent, 0, Width(), 1 / p.scale()}, theme::palette.border);
}

// An unchanged text returns early; an empty one hides the hint view.
void SettingRow::setHint(const std::wstring& text) {
  if (text == hint) return;
  hint = text;
  hintView->setText(text);
  hintView->SetVisible(!text.empty());
}

// The mark is created on the first call and reused afterwards, so a row never gets two. An empty
// text hides it but keeps the widget.
void SettingRow::setInfo(const std::wstring& text) {
  if (!infoMark) infoMark = labelLine->Add(std::make_unique<InfoMark>());
  infoMark->tooltip = text;
  if (infoMark->visible != !text.empty()) infoMark->SetVisible(!text.empty());
  Invalidate();
}

// Calling this has a side effect: the box becomes visible even if nothing is added to it. Call it
// only when a control will follow; the same goes for area().
Box* SettingRow::slot() {
  if (!controls->visible) controls->SetVisible(true);
  return controls;
}

Box* SettingRow::area() {
  if (!below->visible) below->SetVisible(true);
  return below;
}

ui::Switch* SettingRow::addSwitch() { return slot()->Add(std::make_unique<ui::Switch>(L"", false)); }

ui::ComboBox* SettingRow::addCombo(const std::vector<std::wstring>& texts, float width) {
  ui::ComboBox* combo = slot()->Add(std::make_unique<ui::ComboBox>(texts, 0));
  setComboWidth(combo, width);
  return combo;
}

// The note is in the danger ink, and an empty text removes it from view.
void SettingRow::setNote(const std::wstring& text) {
  note->setText(text);
  if (note->visible != !text.empty()) note->SetVisible(!text.empty());
}

}  // namespace kelvaron

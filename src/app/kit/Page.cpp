/*
 * Builds the shared pieces of the pages by adding child widgets to a parent and keeping plain
 * pointers to those that change later. Section titles, paragraphs and hints all go through addText
 * and differ in style, ink and wrapping. EmptyState creates its children once, after which set and
 * setAction change only their content and visibility. Its button and that of LockStrip forward
 * clicks to a replaceable callback.
 */
#include "app/kit/Page.h"

#include <memory>

#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "app/kit/TextView.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

constexpr float kLockStripRadius = 10;

TextView* addText(ui::Widget* parent, const std::wstring& text, ui::TextStyle style, int ink) {
  return parent->Add(std::make_unique<TextView>(text, static_cast<int>(style), ink));
}

}  // namespace

Page::Page() {
  auto column = std::make_unique<Box>(Box::Vertical, 12.0f, Box::Stretch);
  column->padding = {20, 6, 20, 22};
  // The scroll view takes ownership of the column; content is only a pointer to it.
  content = SetContent(std::move(column));
}

Page::~Page() = default;

Box* addSection(ui::Widget* parent, const std::wstring& title, TextView** titleOut) {
  Box* row = makeBox(parent, Box::Horizontal, 10, Box::Center);
  TextView* view = addText(row, title, ui::TextStyle::Subtitle, Ink::Text);
  // The zero-sized spacer takes up the free width, which pushes tools added to the row later to
  // its right end.
  addSpacer(row, 0, 0)->flex = 1;
  if (titleOut) *titleOut = view;
  return row;
}

TextView* addParagraph(ui::Widget* parent, const std::wstring& text) {
  TextView* view = addText(parent, text, ui::TextStyle::Caption, Ink::Secondary);
  view->wrap = true;
  return view;
}

TextView* addHint(ui::Widget* parent, const std::wstring& text) {
  TextView* view = addText(parent, text, ui::TextStyle::Micro, Ink::Muted);
  view->letterSpacing = 0.6f;
  return view;
}

EmptyState::EmptyState(Icon icon, const std::wstring& title, const std::wstring& hint)
    : Box(Vertical, 6, Center) {
  padding = {12, 18, 12, 20};
  tile = makeIconTile(this, icon, 44);
  addSpacer(this, 0, 2);
  // Both texts start empty because the set call at the end of the constructor fills them and
  // decides whether they show.
  titleView = addText(this, L"", ui::TextStyle::Label, Ink::Text);
  hintView = addText(this, L"", ui::TextStyle::Caption, Ink::Secondary);
  hintView->wrap = true;
  hintView->align = 1;
  addSpacer(this, 0, 4);
  button = Add(std::make_unique<ActionButton>(L"", ActionButton::Tinted, kNoIcon, kNoIcon));
  button->height = 32;
  button->visible = false;
  // The action is looked up at click time, so setAction can replace it without touching the
  // button, and a click without one does nothing.
  button->onClick = [this] {
    if (action) action();
  };
  set(icon, title, hint);
}

void EmptyState::set(Icon icon, const std::wstring& title, const std::wstring& hint) {
  tile->icon = icon;
  // The icon is written as a plain field, so the repaint must be requested here.
  tile->Invalidate();
  titleView->SetVisible(!title.empty());
  titleView->setText(title);
  hintView->SetVisible(!hint.empty());
  hintView->setText(hint);
}

void EmptyState::setAction(const std::wstring& text, std::function<void()> callback, Icon icon) {
  button->SetVisible(!text.empty());
  button->leadingIcon = icon;
  button->text = text;
  // A new label or icon can change the button's width, so a repaint alone would not be enough.
  button->MarkLayoutDirty();
  action = std::move(callback);
}

LockStrip::LockStrip() : Box(Horizontal, 10, Center) {
  padding = {14, 10, 10, 10};
  makeIconView(this, Icon::Lock, 16, Ink::Warning);
  TextView* text = addText(this, kLockStripText, ui::TextStyle::Caption, Ink::Text);
  text->wrap = true;
  text->flex = 1;
  auto* unlock = Add(std::make_unique<ActionButton>(kLockStripUnlock, ActionButton::Outline, kNoIcon, kNoIcon));
  unlock->height = 30;
  unlock->onClick = [this] {
    if (onUnlock) onUnlock();
  };
  // Hidden from the start; the strip's user has to make it visible.
  visible = false;
}

void LockStrip::Paint(ui::Painter& p) {
  theme::current();
  const ui::Color surface = theme::palette.surface;
  const ui::Color warning = inkColor(Ink::Warning);
  const ui::Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, kLockStripRadius, mixTo(surface, warning, 0.12f));
  p.StrokeRoundRect(r, kLockStripRadius, mixTo(surface, warning, 0.35f), 1);
}

}  // namespace kelvaron

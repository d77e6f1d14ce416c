/*
 * Keeps a choice field and its drop-down list in step while the Host's layer stack owns the popup.
 * Opening builds a ComboPopup from the items, pushes it as a layer and scrolls its list to the
 * selection. While it is open, the field forwards keys to that list, and the list's own row stays
 * separate from the field's selection until a commit. Changes made by the user end in Choose,
 * which stores the index and then tells onChanged. The field and popup hold raw pointers to each
 * other, so each closing path clears them before the other side can use them.
 */
#include "ui/controls/ComboBox.h"

#include <algorithm>

#include "ui/controls/Button.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/scroll/ListView.h"
#include "ui/widget/Host.h"
#include "ui/widget/LayerLook.h"

namespace ui {

const wchar_t kComboPlaceholder[] = L"请选择";

ComboBox::ComboBox(std::vector<std::wstring> choices, int selection) : items(std::move(choices)) {
  selected = selection >= 0 && selection < static_cast<int>(items.size()) ? selection : -1;
}

// Both links are cut before Close, so neither the popup's destructor nor a later Dismiss reaches
// back into a destroyed field.
ComboBox::~ComboBox() {
  if (ComboPopup* p = popup) {
    popup = nullptr;
    p->combo = nullptr;
    p->Close();
  }
}

// The selection is kept by index, not by text: index 2 stays 2 if the new items number three or
// more, and becomes -1 if there are two.
void ComboBox::SetItems(std::vector<std::wstring> choices) {
  ClosePopup(false);
  items = std::move(choices);
  if (selected >= static_cast<int>(items.size())) selected = -1;
  Invalidate();
}

void ComboBox::OpenPopup() {
  if (popup || items.empty() || !Host::Reachable(this)) return;
  Host* h = FindHost();
  if (!h) return;
  auto layer = std::make_unique<ComboPopup>(this, items, selected);
  ComboPopup* p = layer.get();
  // The stack takes ownership here; p stays usable as a plain pointer to the layer.
  h->PushLayer(std::move(layer));
  popup = p;
  if (selected >= 0) {
    ListView* list = p->list;
    // Centres the selected row. With row height R and a view of 8R, row 5 gives 5R - 3.5R = 1.5R,
    // so the row shows from 3.5R to 4.5R.
    const float offset = static_cast<float>(selected) * kListRowHeight -
                         (list->Height() - 2 * kListInset - kListRowHeight) / 2;
    list->ScrollTo(offset, false);
  }
  p->StartAnimation();
  if (arrowAnimation.to != 1) arrowAnimation.Retarget(1, motionMs(kControlFadeMs), EaseOut);
  Invalidate();
  StartAnimation();
}

// The order matters: popup is cleared first so that a nested call returns at once, the list's row
// is read before Close, and Choose runs last so that onChanged sees a field that is already
// closed.
void ComboBox::ClosePopup(bool commit) {
  ComboPopup* p = popup;
  if (!p) return;
  popup = nullptr;
  const int i = p->list ? p->list->selected : -1;
  p->combo = nullptr;
  p->Close();
  if (arrowAnimation.to != 0) arrowAnimation.Retarget(0, motionMs(kControlFadeMs), EaseOut);
  Invalidate();
  StartAnimation();
  if (commit) Choose(i);
}

// Index -1 is accepted and clears the selection. The new index is stored before onChanged runs, so
// the callback reads the new state.
void ComboBox::Choose(int index) {
  if (index < -1 || index >= static_cast<int>(items.size()) || index == selected) return;
  selected = index;
  Invalidate();
  if (onChanged) onChanged(index);
}

// Closes without committing because the activated row is passed in; committing as well could
// report a second change from the list's own row.
void ComboBox::OnListActivate(int a) {
  ClosePopup(false);
  Choose(a);
}

Size ComboBox::Measure(const LayoutContext&, float availableWidth) {
  const float cap = maxWidth > 0 ? maxWidth : kComboDefaultMaxWidth;
  return {std::min(availableWidth, cap), kComboHeight};
}

void ComboBox::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  const bool e = Host::Reachable(this);
  const float h = hoverAnimation.Value();
  const Host* host = FindHost();
  const bool focused = host && host->focus == this;
  const Rect r{0, 0, Width(), Height()};
  Color fill = !e ? pal.raisedSurface : popup ? tn.controlFillFocused : theme::mix(tn.controlFill, tn.controlFillHover, h);
  Color border = !e ? pal.border : (popup || focused) ? pal.accent : theme::mix(tn.controlBorder, tn.controlBorderHover, h);
  p.FillRoundRect(r, 8, fill);
  p.StrokeRoundRect(r, 8, border, 1);
  const bool showPlaceholder = selected < 0;
  // This subscript has no check of its own. The constructor, SetItems and Choose keep selected at
  // -1 or inside items, and code that writes either public field directly must do the same.
  const std::wstring& text = showPlaceholder ? placeholder : items[static_cast<size_t>(selected)];
  const Color textColour = !e ? tn.textDisabled : showPlaceholder ? tn.placeholder : pal.text;
  if (!text.empty()) p.DrawText(text, TextStyle::Body, {12, 0, Width() - 28, Height()}, textColour, 0, 1);
  p.DrawChevron({Width() - 16, Height() / 2}, 4, arrowAnimation.Value() * 180, e ? pal.textSecondary : tn.textDisabled,
                1.5f);
  if (focused && host->focusVisible) p.StrokeRoundRect({-4, -4, Width() + 4, Height() + 4}, 12, tn.focusRing, 2);
}

void ComboBox::OnMouseDown(const MouseEvent&) { OpenPopup(); }

bool ComboBox::OnKeyDown(const KeyEvent& e) {
  const int n = static_cast<int>(items.size());
  if (popup) {
    ListView* list = popup->list;
    // Page keys move one row less than the whole rows in view, so one row carries over: 8 rows
    // give a step of 7. Below two rows that step would be 0 or less, so it becomes 1.
    const int rows = static_cast<int>((list->Height() - 2 * kListInset) / kListRowHeight);
    switch (e.vk) {
      case VK_RETURN:
      case VK_SPACE: ClosePopup(true); return true;
      case VK_ESCAPE: ClosePopup(false); return true;
      case VK_UP: list->MoveSelection(-1); return true;
      case VK_DOWN: list->MoveSelection(1); return true;
      case VK_PRIOR: list->MoveSelection(rows < 2 ? -1 : 1 - rows); return true;
      case VK_NEXT: list->MoveSelection(rows < 2 ? 1 : rows - 1); return true;
      case VK_HOME: list->MoveSelection(-n); return true;
      case VK_END: list->MoveSelection(n); return true;
      default: return false;
    }
  }
  switch (e.vk) {
    case VK_RETURN:
    case VK_SPACE:
    case VK_F4: OpenPopup(); return true;
    // With the list closed, the arrows change the selection at once and report it. From -1, both
    // Up and Down choose row 0; at either end Choose sees the same index and does nothing.
    case VK_UP:
      if (n > 0) Choose(std::max(selected - 1, 0));
      return true;
    case VK_DOWN:
      if (n > 0) Choose(std::min(selected + 1, n - 1));
      return true;
    default: return false;
  }
}

void ComboBox::OnStateChanged() {
  const float target = hovered && Host::Reachable(this) ? 1.0f : 0.0f;
  if (hoverAnimation.to != target) hoverAnimation.Retarget(target, motionMs(kControlFadeMs), EaseOut);
  Invalidate();
  StartAnimation();
}

void ComboBox::OnFocusChanged(bool focused) {
  if (!focused) ClosePopup(false);
  Invalidate();
}

bool ComboBox::IsAnimating() const { return arrowAnimation.Running() || hoverAnimation.Running(); }

ComboPopup::ComboPopup(ComboBox* owner, const std::vector<std::wstring>& texts, int selection)
    : Overlay(OverlayMode::Popup), combo(owner) {
  auto l = std::make_unique<ListView>();
  l->SetItems(texts);
  if (selection >= -1 && selection < l->count) l->selected = selection;
  // The callback tests combo because the popup can outlive its link to the field, for example
  // while fading out.
  l->onActivate = [this](int a) {
    if (combo) combo->OnListActivate(a);
  };
  list = Add(std::move(l));
  fade.Retarget(1, motionMs(kControlFadeMs), EaseOut);
}

// Covers the layer going first. After ClosePopup combo is already null and there is nothing to
// clear.
ComboPopup::~ComboPopup() {
  if (combo) combo->popup = nullptr;
}

void ComboPopup::Layout(const LayoutContext& context) {
  list->bounds = {0, 0, Width(), Height()};
  list->Layout(context);
}

void ComboPopup::Paint(Painter& p) { DrawLayerCard(p, {0, 0, Width(), Height()}, kMenuCard); }

void ComboPopup::Place(const Rect& client) {
  if (!combo) return;
  const Host* h = FindHost();
  const Rect a = combo->AbsoluteRect();
  // The popup is one to eight rows tall: 3 items give 3 rows, 20 give 8 and the rest are reached
  // by scrolling.
  const int rows = std::clamp(static_cast<int>(combo->items.size()), 1, kComboPopupMaxRows);
  const float height = static_cast<float>(rows) * kListRowHeight + 2 * kListInset;
  const float width = std::max(kComboPopupMinWidth, a.Width());
  bounds = placeBelow(a, width, height, client, h ? h->scale : 1.0f);
}

// Goes through the field while linked, so that its popup pointer is cleared and the chevron turns
// back as well.
void ComboPopup::Dismiss() {
  if (combo) {
    combo->ClosePopup(false);
  } else {
    Close();
  }
}

void ComboPopup::BeginFadeOut() {
  // A repeated call leaves a fade-out already under way alone instead of restarting it.
  if (fade.to == 0) return;
  fade.Retarget(0, motionMs(kControlFadeMs), EaseIn);
}

}  // namespace ui

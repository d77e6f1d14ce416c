/*
 * Sizes, places, draws and drives one level of a popup menu; a submenu is another Menu layer, tied
 * to its opener through parentMenu and openSubmenu. Place runs ComputeSize, which fills rowTops,
 * and hit testing, painting and submenu placement all read row positions from there. Pointer and
 * keys move the highlight through SetHighlight, while a delayed timer opens or closes submenus for
 * the pointer. Activate climbs to the root and closes from there before it runs the action, and
 * BeginFadeOut unties the links between levels.
 */
#include "ui/layers/Menu.h"

#include <algorithm>
#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/Surface.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"
#include "ui/widget/LayerLook.h"

namespace ui {
namespace {

constexpr float kEdge = 4;        // above the first row and below the last
constexpr float kRowInset = 4;    // highlight inset from the sides
constexpr float kFadeMs = 120;

}  // namespace

Menu::Menu(std::vector<MenuItem> rows) : Overlay(OverlayMode::Popup), items(std::move(rows)) {
  fade.Set(0);
  fade.Retarget(1, motionMs(static_cast<int>(kFadeMs)), EaseOut);
}

bool Menu::Selectable(int row) const {
  return row >= 0 && row < static_cast<int>(items.size()) && !items[row].separator && items[row].enabled;
}

int Menu::Step(int from, int direction) const {
  const int n = static_cast<int>(items.size());
  if (n == 0) return -1;
  int row = from;
  for (int i = 0; i < n; ++i) {
    // The remainder is taken twice because % keeps the sign in C++: with n = 5, going up from row
    // 0 gives -1 % 5 = -1, then (-1 + 5) % 5 = 4, the last row.
    row = ((row + direction) % n + n) % n;
    if (Selectable(row)) return row;
  }
  return -1;
}

// Starting one place outside the list makes the first step land on row 0, or on the last row for
// LastSelectable.
int Menu::FirstSelectable() const { return Step(-1, +1); }
int Menu::LastSelectable() const { return Step(static_cast<int>(items.size()), -1); }

// Adds up row positions and the size the menu would like. Two rows around a separator give 4 + 30
// + 9 + 30 + 4 = 77 high. A label of 100 with a shortcut of 40 and a submenu somewhere gives 100 +
// 18 + 40 + 28 + 21 = 207 wide, within the limits of 168 and 360. With no host nothing is measured
// and the width falls to the minimum.
void Menu::ComputeSize() {
  hasChecks = false;
  hasSubmenus = false;
  rowTops.assign(items.size(), 0);
  Host* h = FindHost();
  const TextStyles* styles = h ? &h->textStyles : nullptr;
  float y = kEdge;
  float labelMax = 0;
  float shortcutMax = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    rowTops[i] = y;
    const MenuItem& item = items[i];
    if (item.separator) {
      y += kMenuSeparatorHeight;
      continue;
    }
    if (styles) {
      labelMax = std::max(labelMax, std::ceil(styles->Measure(item.text, TextStyle::Body, 0, false).width));
      if (!item.shortcut.empty()) {
        shortcutMax =
            std::max(shortcutMax, std::ceil(styles->Measure(item.shortcut, TextStyle::Caption, 0, false).width));
      }
    }
    if (item.checked) hasChecks = true;
    if (!item.submenu.empty()) hasSubmenus = true;
    y += kMenuRowHeight;
  }
  naturalHeight = y + kEdge;
  float w = labelMax + 18 + (hasChecks ? 22 : 0);
  if (shortcutMax > 0) w += shortcutMax + 28;
  w += hasSubmenus ? 21 : 10;
  naturalWidth = std::max(std::min(w, kMenuMaxWidth), kMenuMinWidth);
}

void Menu::Place(const Rect& client) {
  Host* h = FindHost();
  if (!h) return;
  ComputeSize();
  if (placement == MenuPlacement::Below) {
    bounds = placeBelow(anchorRect, std::max(anchorRect.Width(), naturalWidth), naturalHeight, client, h->scale);
    return;
  }
  const float m = kOverlayEdgeMargin;
  float x;
  float y;
  if (placement == MenuPlacement::Submenu) {
    // The submenu overlaps its parent by 4 at the side. Raising it by 4, the same as kEdge, puts
    // its first row level with the row that opened it.
    x = anchorRect.right - 4;
    if (x + naturalWidth > client.right - m) x = anchorRect.left - naturalWidth + 4;
    y = anchorRect.top - 4;
  } else {
    x = anchorRect.left;
    y = anchorRect.top;
    if (x + naturalWidth > client.right - m) x = anchorRect.left - naturalWidth;
    if (y + naturalHeight > client.bottom - m) y = anchorRect.top - naturalHeight;
  }
  // The left and top limits are applied last, so a menu too large for the client area keeps its
  // top left corner in view and runs over at the right or bottom.
  x = std::min(x, client.right - m - naturalWidth);
  y = std::min(y, client.bottom - m - naturalHeight);
  x = std::max(x, client.left + m);
  y = std::max(y, client.top + m);
  bounds = SnapToPixels({x, y, x + naturalWidth, y + naturalHeight}, h->scale);
}

// Takes y relative to the menu. Each row owns its top but not its bottom, so a shared border
// belongs to the lower row. Separators are returned as well, which is why callers test the row
// before acting on it; the edge strips give -1.
int Menu::RowAt(float y) const {
  for (size_t i = 0; i < items.size() && i < rowTops.size(); ++i) {
    const float height = items[i].separator ? kMenuSeparatorHeight : kMenuRowHeight;
    if (rowTops[i] <= y && y < rowTops[i] + height) return static_cast<int>(i);
  }
  return -1;
}

void Menu::SetHighlight(int row) {
  if (row == highlighted) return;
  // Both strengths are read before the animations are reset, so a change in mid-fade does not
  // jump: a row lit to 0.4 fades out from 0.4, and going back to a row that has faded to 0.6
  // resumes at 0.6.
  const float b = highlighted >= 0 ? highlightIn.Value() : 0.0f;
  const float c = (row >= 0 && row == fadingRow) ? highlightOut.Value() : 0.0f;
  fadingRow = highlighted;
  highlighted = row;
  const int ms = motionMs(static_cast<int>(kFadeMs));
  highlightOut.Set(b);
  if (b != 0) highlightOut.Retarget(0, ms, EaseOut);
  highlightIn.Set(c);
  if (c != 1) highlightIn.Retarget(1, ms, EaseOut);
  Invalidate();
  StartAnimation();
}

void Menu::CloseSubmenu() {
  Menu* sub = openSubmenu;
  if (!sub) return;
  // Both links are cut before Close, so the submenu's BeginFadeOut finds no parent to update.
  openSubmenu = nullptr;
  submenuRow = -1;
  sub->parentMenu = nullptr;
  sub->Close();
  Invalidate();
}

void Menu::OpenSubmenu(int row, bool fromKeyboard) {
  if (closing || !Selectable(row) || items[row].submenu.empty()) return;
  Host* h = FindHost();
  if (!h) return;
  // The row's submenu is already up, so it is kept; the keyboard only moves into it if nothing
  // there is highlighted yet.
  if (openSubmenu && submenuRow == row) {
    if (fromKeyboard && openSubmenu->highlighted < 0) openSubmenu->SetHighlight(openSubmenu->FirstSelectable());
    return;
  }
  CloseSubmenu();
  // The submenu gets a copy of the rows, leaving items intact so that it can be opened again.
  auto sub = std::make_unique<Menu>(items[row].submenu);
  sub->placement = MenuPlacement::Submenu;
  // rowTops is relative to the menu, while anchorRect shares the coordinates of bounds, hence the
  // sum.
  const float top = bounds.top + rowTops[row];
  sub->anchorRect = {bounds.left, top, bounds.right, top + kMenuRowHeight};
  sub->parentMenu = this;
  Menu* raw = static_cast<Menu*>(h->PushLayer(std::move(sub)));
  openSubmenu = raw;
  submenuRow = row;
  if (fromKeyboard) raw->SetHighlight(raw->FirstSelectable());
  raw->StartAnimation();
  Invalidate();
}

void Menu::Activate(int row) {
  if (!Selectable(row)) return;
  if (!items[row].submenu.empty()) {
    OpenSubmenu(row, true);
    return;
  }
  // The action is copied out first because the row belongs to a menu that is about to close; after
  // root->Close() nothing here reads this menu again.
  const std::function<void()> action = items[row].action;
  Menu* root = this;
  while (root->parentMenu) root = root->parentMenu;
  root->Close();
  if (action) action();
}

void Menu::OnAnchorDestroyed() {
  // Dropping the callback before closing keeps it from running on behalf of an anchor that is
  // gone.
  onClosed = nullptr;
  Close();
}

void Menu::BeginFadeOut() {
  fade.Retarget(0, motionMs(static_cast<int>(kFadeMs)), EaseIn);
  CloseSubmenu();
  if (Menu* parent = parentMenu) {
    if (parent->openSubmenu == this) {
      parent->openSubmenu = nullptr;
      parent->submenuRow = -1;
      parent->Invalidate();
    }
    parentMenu = nullptr;
  } else if (onClosed) {
    // Moved out and cleared before the call, so the callback cannot run twice, even if it leads
    // back here. A menu that still has a parent takes the other branch and does not call it.
    std::function<void()> closed = std::move(onClosed);
    onClosed = nullptr;
    closed();
  }
}

bool Menu::PointerInside() const {
  Host* h = FindHost();
  return h && h->mouseInside && bounds.Contains(h->lastMouse);
}

void Menu::OnMouseMove(const MouseEvent& e) {
  if (e.x < 0 || e.x >= Width() || e.y < 0 || e.y >= Height()) return;
  const int row = RowAt(e.y);
  if (row >= 0 && row != highlighted) {
    // Resting on a separator clears the highlight. The timer is set only when the row changes, so
    // moving about within the highlighted row does not put the submenu off.
    SetHighlight(items[row].separator ? -1 : row);
    ScheduleTimer(kSubmenuDelayMs);
  }
}

void Menu::OnTimer() {
  // Acts on the row highlighted now, not the one that set the timer. A pointer that has left these
  // bounds, for instance into the submenu, leaves that submenu open.
  if (closing || !PointerInside()) return;
  if (Selectable(highlighted) && !items[highlighted].submenu.empty()) {
    OpenSubmenu(highlighted, false);
  } else if (openSubmenu) {
    CloseSubmenu();
  }
}

void Menu::OnMouseDown(const MouseEvent& e) {
  const int row = RowAt(e.y);
  if (Selectable(row) && !items[row].submenu.empty()) OpenSubmenu(row, false);
}

void Menu::OnMouseUp(const MouseEvent& e) {
  if (e.x < 0 || e.x >= Width() || e.y < 0 || e.y >= Height()) return;
  const int row = RowAt(e.y);
  // A release chooses a row only if it is the highlighted one; rows with a submenu were already
  // dealt with on the press.
  if (row >= 0 && row == highlighted && Selectable(row) && items[row].submenu.empty()) Activate(row);
}

bool Menu::OnKeyDown(const KeyEvent& e) {
  switch (e.vk) {
    case VK_RETURN:
    case VK_SPACE: Activate(highlighted); break;
    case VK_ESCAPE:
    case VK_LEFT:
      // Escape and Left close one level at a time; in the top menu Left does nothing.
      if (parentMenu) {
        parentMenu->CloseSubmenu();
      } else if (e.vk == VK_ESCAPE) {
        Close();
      }
      break;
    case VK_RIGHT:
      if (Selectable(highlighted) && !items[highlighted].submenu.empty()) OpenSubmenu(highlighted, true);
      break;
    case VK_DOWN: SetHighlight(highlighted < 0 ? FirstSelectable() : Step(highlighted, +1)); break;
    case VK_UP: SetHighlight(highlighted < 0 ? LastSelectable() : Step(highlighted, -1)); break;
    case VK_HOME: SetHighlight(FirstSelectable()); break;
    case VK_END: SetHighlight(LastSelectable()); break;
    default: break;
  }
  return true;
}

void Menu::OnStateChanged() {
  // When the pointer leaves, the highlight returns to the row whose submenu is open, so the path
  // to it stays lit.
  if (!PointerInside()) SetHighlight(openSubmenu ? submenuRow : -1);
  Invalidate();
}

bool Menu::IsAnimating() const {
  return fade.Running() || (!closing && (highlightIn.Running() || highlightOut.Running()));
}

void Menu::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  const float w = Width();
  DrawLayerCard(p, {0, 0, w, Height()}, kMenuCard);
  // One checked row or one submenu shifts the column for every row, which keeps labels and
  // shortcuts aligned.
  const float labelX = hasChecks ? 36.0f : 14.0f;
  const float right = hasSubmenus ? 21.0f : 10.0f;
  for (size_t i = 0; i < items.size() && i < rowTops.size(); ++i) {
    const MenuItem& item = items[i];
    const float t = rowTops[i];
    if (item.separator) {
      p.DrawLine({9, t + 4.5f}, {w - 9, t + 4.5f}, pal.border, 1 / p.scale());
      continue;
    }
    const int row = static_cast<int>(i);
    // The pointer can highlight a disabled row, but no fill is drawn for it.
    if (item.enabled) {
      float amount = 0;
      if (row == highlighted) {
        amount = highlightIn.Value();
      } else if (row == fadingRow) {
        amount = highlightOut.Value();
      }
      if (amount > 0) {
        const Color base = item.danger ? theme::mixOpaque(pal.danger, pal.surface, 0.15f) : tn.pressedFill;
        p.FillRoundRect({kRowInset, t, w - kRowInset, t + kMenuRowHeight}, 6, base.WithAlpha(amount));
      }
    }
    const float centre = t + kMenuRowHeight / 2;
    if (item.checked) {
      p.DrawCheckMark({20, centre}, 6.5f, item.enabled ? pal.accent : tn.textDisabled, 1.6f, 1.0f);
    }
    const Rect text{labelX, t, w - 4 - right, t + kMenuRowHeight};
    const Color labelColor = !item.enabled ? tn.textDisabled : item.danger ? pal.danger : pal.text;
    p.DrawText(item.text, TextStyle::Body, text, labelColor, 0, 1);
    if (!item.shortcut.empty()) {
      p.DrawText(item.shortcut, TextStyle::Caption, text, item.enabled ? tn.textShortcut : tn.textDisabled, 2, 1);
    }
    if (!item.submenu.empty()) {
      p.DrawChevron({w - 17, centre}, 3.5f, -90, item.enabled ? pal.textSecondary : tn.textDisabled, 1.5f);
    }
  }
}

}  // namespace ui

// The device list card: groups of items rebuilt from entries, the empty
// state, and the arrow keys between items.
#include "app/pages/DeviceListPanel.h"

#include <algorithm>
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "ui/widget/Columns.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr float kGridColumnWidth = 176;
constexpr float kGridGap = 10;
// Must equal the size of toolRows in the class, because toolRow() clamps its index to this count.
constexpr int kToolRowCount = 4;

Box* hiddenRow(ui::Widget* parent) {
  Box* row = makeBox(parent, Box::Horizontal, 8, Box::Center);
  row->visible = false;
  return row;
}

float centreX(const ui::Rect& r) { return (r.left + r.right) / 2; }

}  // namespace

// The closing applyVisibility() touches list, emptyText and emptyState, so all three must exist by
// then. Tool rows and the footer stay hidden until toolRow() or footerRow() hands them out.
DeviceListPanel::DeviceListPanel(const std::wstring& title) : Panel(20, 16, 8) {
  headerRow = addSection(this, title, &titleView);
  subtitle = headerRow->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Muted));
  for (Box*& row : toolRows) row = hiddenRow(this);
  list = makeBox(this, Box::Vertical, 0, Box::Stretch);
  emptyText = Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
  emptyText->wrap = true;
  emptyState = Add(std::make_unique<EmptyState>(Icon::Devices, L"", L""));
  emptyState->visible = false;
  footer = hiddenRow(this);
  applyVisibility();
}

DeviceListPanel::~DeviceListPanel() = default;

void DeviceListPanel::setItems(const DeviceList& entries, const std::wstring& subtitleText) {
  setGroups({Group{L"", entries}}, subtitleText);
}

// Rebuilds even when the groups are unchanged, unlike the setters below, which return early on an
// equal value.
void DeviceListPanel::setGroups(std::vector<Group> newGroups, const std::wstring& subtitleText) {
  groups = std::move(newGroups);
  subtitle->setText(subtitleText);
  rebuild();
}

void DeviceListPanel::setSelection(bool isSelecting, const std::set<std::string>& codes) {
  if (isSelecting == selecting && codes == checkedCodes) return;
  selecting = isSelecting;
  checkedCodes = codes;
  rebuild();
}

void DeviceListPanel::setView(int value) {
  if (value == view) return;
  view = value;
  rebuild();
}

void DeviceListPanel::setShowStar(bool value) {
  if (value == showStar) return;
  showStar = value;
  rebuild();
}

void DeviceListPanel::setConnectText(const std::wstring& text) {
  showMore = false;
  if (text == connectText) return;
  connectText = text;
  rebuild();
}

void DeviceListPanel::setEmptyState(Icon icon, const std::wstring& title, const std::wstring& hint,
                                    const std::wstring& buttonText, std::function<void()> handler, Icon buttonIcon) {
  emptyState->set(icon, title, hint);
  emptyState->setAction(buttonText, std::move(handler), buttonIcon);
  // Nothing in this class clears the flag again, so from here on an empty list shows emptyState
  // and emptyText stays hidden.
  useEmptyState = true;
  applyVisibility();
}

Box* DeviceListPanel::toolRow(int index) {
  // An index out of range lands on the nearest row: -1 gives row 0 and 7 gives row 3.
  Box* row = toolRows[std::clamp(index, 0, kToolRowCount - 1)];
  row->SetVisible(true);
  return row;
}

Box* DeviceListPanel::footerRow() {
  footer->SetVisible(true);
  return footer;
}

// Shows at most one of the list, the empty state and the plain text. It tests items rather than
// groups, so groups that hold no entries count as empty.
void DeviceListPanel::applyVisibility() {
  const bool any = !items.empty();
  list->SetVisible(any);
  emptyState->SetVisible(!any && useEmptyState);
  emptyText->SetVisible(!any && !useEmptyState && !emptyText->text.empty());
}

DeviceItem* DeviceListPanel::focusedItem() const {
  const ui::Host* h = FindHost();
  if (!h || !h->focus) return nullptr;
  for (DeviceItem* item : items) {
    // Contains() also matches focus on a control inside the item, such as its star or connect
    // button.
    if (item->Contains(h->focus)) return item;
  }
  return nullptr;
}

// Moves the single tab stop of the list: an item is focusable only while its current flag is set.
// A negative reason moves the mark without touching the keyboard focus.
void DeviceListPanel::makeCurrent(DeviceItem* item, int reason) {
  if (current && current != item) {
    current->current = false;
    current->Invalidate();
  }
  current = item;
  if (!item) return;
  // The flag has to be set before SetFocus() below, since IsFocusable() returns it.
  item->current = true;
  item->Invalidate();
  if (reason >= 0) {
    if (ui::Host* h = FindHost()) {
      h->SetFocus(item, reason);
      h->RevealWidget(item);
    }
  }
}

bool DeviceListPanel::focusDevice(const std::string& code) {
  for (DeviceItem* item : items) {
    if (item->entry.code != code) continue;
    // Items may have been built since the last layout, and RevealWidget() needs their final
    // positions.
    if (ui::Host* h = FindHost()) h->UpdateLayout();
    makeCurrent(item, ui::FocusByProgram);
    return true;
  }
  return false;
}

void DeviceListPanel::wire(DeviceItem* item) {
  // Connect, rename and remove run after the input event: their handlers may rebuild this panel.
  auto deferred = [this](std::function<void(const std::string&)> DeviceItemEvents::*member) {
    return [this, member](const std::string& code) {
      // The code is copied into the task because the item that owns the string may be gone when it
      // runs. The handler itself is looked up only then, so an owner may set it after the items
      // are built.
      alive_.post([this, member, code] {
        if (this->*member) (this->*member)(code);
      });
    };
  };
  item->onConnect = deferred(&DeviceItemEvents::onConnect);
  item->onRename = deferred(&DeviceItemEvents::onRename);
  item->onRemove = deferred(&DeviceItemEvents::onRemove);
  item->onMore = [this](const std::string& code, ui::Widget* anchor) {
    if (onMore) onMore(code, anchor);
  };
  item->onStar = [this](const std::string& code, bool on) {
    if (onStar) onStar(code, on);
  };
  // Without the owner's context menu the item opens its more menu instead.
  if (onContextMenu) {
    // Whether this hook exists is decided when the item is built, so the owner must set
    // onContextMenu before filling the panel.
    item->onContextMenu = [this](const std::string& code, const ui::ContextMenuEvent& e) {
      if (onContextMenu) onContextMenu(code, e);
    };
  }
  // checkedCodes is updated before the owner hears of it. An owner that answers with
  // setSelection() and the same set then causes no rebuild.
  item->onCheck = [this](const std::string& code, bool on) {
    if (on) {
      checkedCodes.insert(code);
    } else {
      checkedCodes.erase(code);
    }
    if (onCheck) onCheck(code, on);
  };
  item->onPress = [this, item] { makeCurrent(item, ui::FocusByMouse); };
}

// Replaces all item widgets and carries the current mark and the focus over by device code. Codes
// are copied out first, because the old items do not survive ClearChildren().
void DeviceListPanel::rebuild() {
  const DeviceItem* hadFocus = focusedItem();
  const std::string focusCode = hadFocus ? hadFocus->entry.code : std::string();
  // Fallback position if the focused device has gone: with focus on index 3 of 4 and that device
  // removed, the index is capped to 2, the new last item.
  const size_t focusIndex =
      hadFocus ? static_cast<size_t>(std::find(items.begin(), items.end(), hadFocus) - items.begin()) : 0;
  const std::string currentCode = current ? current->entry.code : std::string();

  // Drop the raw pointers before their widgets go; makeCurrent() would otherwise write to the old
  // current item.
  current = nullptr;
  items.clear();
  list->ClearChildren();

  const bool grid = view == 1;
  for (const Group& group : groups) {
    if (group.second.empty()) continue;
    const bool titled = !group.first.empty();
    if (titled) {
      Box* header = makeBox(list, Box::Horizontal, 0, Box::Center);
      // The header is already a child here, so a size of 1 means it is the topmost one and needs
      // less space above.
      header->padding = {0, list->children.size() == 1 ? 4.0f : 16.0f, 0, grid ? 8.0f : 2.0f};
      TextView* title = addHint(header, group.first);
      title->style = static_cast<int>(ui::TextStyle::Micro);
      title->ink = Ink::Muted;
      title->letterSpacing = 0.6f;
    } else if (grid && !items.empty()) {
      addSpacer(list, 0, 10);
    }
    ui::Widget* into = list;
    if (grid) into = list->Add(std::make_unique<ui::Columns>(kGridColumnWidth, kGridGap));
    // In a titled group the first row starts a new run. Untitled groups continue the previous one:
    // with two such groups of two rows, only row one of the four gets first = true.
    bool first = titled || items.empty();
    for (const DeviceEntry& entry : group.second) {
      DeviceItemState state{showStar, selecting, checkedCodes.count(entry.code) > 0, connectText, showMore};
      DeviceItem* item = nullptr;
      if (grid) {
        item = into->Add(std::make_unique<DeviceCard>(entry, state));
      } else {
        item = into->Add(std::make_unique<DeviceRow>(entry, first, state));
      }
      first = false;
      wire(item);
      items.push_back(item);
    }
  }
  applyVisibility();

  DeviceItem* again = nullptr;
  for (DeviceItem* item : items) {
    if (item->entry.code == currentCode) again = item;
  }
  // Keeps one item reachable by Tab after every rebuild that leaves items, without taking the
  // focus.
  makeCurrent(again ? again : (items.empty() ? nullptr : items.front()), -1);

  // Focus is restored only if an item had it, so a rebuild while the user types in a search field
  // leaves the caret there.
  if (!hadFocus || items.empty()) return;
  DeviceItem* target = nullptr;
  for (DeviceItem* item : items) {
    if (item->entry.code == focusCode) target = item;
  }
  if (!target) target = items[std::min(focusIndex, items.size() - 1)];
  if (ui::Host* h = FindHost()) h->UpdateLayout();
  makeCurrent(target, ui::FocusByProgram);
}

// Returning false leaves the key unhandled. Left and Right count only in the grid view.
bool DeviceListPanel::OnKeyDown(const ui::KeyEvent& e) {
  if (e.shift || e.ctrl || e.alt) return false;
  const bool grid = view == 1;
  const bool vertical = e.vk == VK_UP || e.vk == VK_DOWN;
  const bool horizontal = grid && (e.vk == VK_LEFT || e.vk == VK_RIGHT);
  if (!vertical && !horizontal) return false;
  const ui::Host* h = FindHost();
  if (items.empty() || !h || !h->focus) return false;

  DeviceItem* from = focusedItem();
  DeviceItem* to = nullptr;
  if (!from) {
    // With the focus outside the items, Down enters at the first item and Up from the footer
    // enters at the last; other cases are left alone.
    const bool inFooter = footer->Contains(h->focus);
    if (e.vk == VK_DOWN && !inFooter) to = items.front();
    if (e.vk == VK_UP && inFooter) to = items.back();
  } else if (horizontal) {
    const auto it = std::find(items.begin(), items.end(), from);
    // Left and Right follow the order of items, so they run on from one line of cards to the next
    // and across groups, and stop at both ends.
    if (e.vk == VK_LEFT && it != items.begin()) to = *(it - 1);
    if (e.vk == VK_RIGHT && it + 1 != items.end()) to = *(it + 1);
  } else {
    const ui::Rect f = from->AbsoluteRect();
    const bool down = e.vk == VK_DOWN;
    float best = 0;
    float bestCentre = 0;
    for (DeviceItem* item : items) {
      const ui::Rect r = item->AbsoluteRect();
      // Picks the nearest line in the key's direction, then the closest centre within it. Tops
      // under 1 apart count as the same line. From top 100 and centre 80, a card at top 200 and
      // centre 268 is taken first (distance 100, centre 188); one at 200.4 and centre 90 then wins
      // the tie with centre 10.
      const float distance = down ? r.top - f.top : f.top - r.top;
      if (distance < 1) continue;
      const float centre = std::fabs(centreX(r) - centreX(f));
      if (!to || distance < best - 1) {
        to = item;
        best = distance;
        bestCentre = centre;
      } else if (std::fabs(distance - best) <= 1 && centre < bestCentre) {
        to = item;
        bestCentre = centre;
      }
    }
  }
  if (!to) return false;
  makeCurrent(to, ui::FocusByKeyboard);
  return true;
}

}  // namespace kelvaron

// The device list widgets: a card that shows DeviceEntry values as rows or as
// a grid of small cards, optionally in titled groups, with per-device controls
// (connect, favourite star, more menu, selection check box), keyboard
// navigation between the items and an empty state. The owner decides what a
// gesture means through the DeviceItemEvents members; an unset member makes
// its gesture do nothing.
//
// UI thread only. A rebuild replaces every item widget and keeps only the
// codes of the current and the focused item.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/kit/Box.h"
#include "app/kit/Icons.h"
#include "app/kit/TextView.h"
#include "app/pages/DeviceEntry.h"
#include "core/signal/UiThread.h"
#include "ui/controls/Toggles.h"

namespace kelvaron {

class ActionButton;
class EmptyState;
class IconTool;

struct DeviceItemEvents {
  std::function<void(const std::string& code)> onConnect;
  std::function<void(const std::string& code, ui::Widget* anchor)> onMore;
  std::function<void(const std::string& code, bool favourite)> onStar;
  std::function<void(const std::string& code, bool checked)> onCheck;
  std::function<void(const std::string& code, const ui::ContextMenuEvent& e)> onContextMenu;
  std::function<void(const std::string& code)> onRename;
  std::function<void(const std::string& code)> onRemove;
};

struct DeviceItemState {
  bool showStar = false;
  bool selecting = false;
  bool checked = false;
  std::wstring connectText;  // empty: "连接"
  bool showMore = true;
};

// What the items show, apart from the widgets.
Icon deviceGlyphIcon(const std::wstring& name);
std::wstring deviceSubtitle(const DeviceEntry& entry);
std::wstring lastConnectionTooltip(const DeviceEntry& entry);

// A check box that never takes the keyboard focus: its item handles Space.
class ItemCheck : public ui::CheckBox {
 public:
  explicit ItemCheck(bool isChecked) : ui::CheckBox(L"", isChecked) {}
  bool IsFocusable() const override { return false; }
};

class DeviceGlyph : public IconTile {
 public:
  DeviceGlyph(Icon glyphIcon, int glyphPresence, bool glyphAccount);
  void Paint(ui::Painter& painter) override;
  float InvalidateMargin() const override { return 8; }
  int presence;
  bool account;
};

class NameLine : public ui::Widget {
 public:
  NameLine(const std::wstring& nameText, bool trusted);
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  TextView* text = nullptr;
  IconView* mark = nullptr;
};

class DeviceItem : public Box, public DeviceItemEvents {
 public:
  DeviceItem(int itemAxis, float itemGap, int itemAlign, const DeviceEntry& itemEntry, const DeviceItemState& state);
  ~DeviceItem() override;
  float InvalidateMargin() const override { return 12; }
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return current; }
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnCaptureLost() override;
  bool OnKeyDown(const ui::KeyEvent& e) override;
  bool OnKeyUp(const ui::KeyEvent& e) override;
  bool OnContextMenu(const ui::ContextMenuEvent& e) override;
  ui::Point ContextMenuAnchor() const override;
  void OnStateChanged() override { Invalidate(); }

  void addCheck(ui::Widget* box, bool checked);
  ActionButton* addConnect(ui::Widget* box, const std::wstring& text);
  void addStar(ui::Widget* box);
  void addMore(ui::Widget* box);
  // The glyph, the name line and the subtitle, as rows and cards show them.
  void addGlyph(ui::Widget* box);
  void addNames(ui::Widget* box, bool keepHeight);
  void addPresence(ui::Widget* box);
  TextView* addLastConnection(ui::Widget* box, int align);

  bool focused() const;
  bool showsCues() const;

  DeviceEntry entry;
  DeviceItemState itemState;
  ItemCheck* check = nullptr;
  IconTool* moreTool = nullptr;
  IconTool* star = nullptr;
  ActionButton* connectButton = nullptr;
  std::function<void()> onPress;
  bool doubleClickPending = false;
  bool spacePending = false;
  bool current = false;
};

class DeviceRow : public DeviceItem {
 public:
  DeviceRow(const DeviceEntry& entry, bool firstInGroup, const DeviceItemState& state);
  void Paint(ui::Painter& painter) override;
  const bool first;
};

class DeviceCard : public DeviceItem {
 public:
  DeviceCard(const DeviceEntry& entry, const DeviceItemState& state);
  void Paint(ui::Painter& painter) override;
};

class DeviceListPanel : public Panel, public DeviceItemEvents {
 public:
  explicit DeviceListPanel(const std::wstring& title);
  ~DeviceListPanel() override;
  bool OnKeyDown(const ui::KeyEvent& e) override;

  using Group = std::pair<std::wstring, DeviceList>;
  void setItems(const DeviceList& entries, const std::wstring& subtitleText);
  void setGroups(std::vector<Group> newGroups, const std::wstring& subtitleText);
  void setSelection(bool isSelecting, const std::set<std::string>& codes);
  void setView(int value);
  void setShowStar(bool value);
  void setConnectText(const std::wstring& text);
  void setEmptyState(Icon icon, const std::wstring& title, const std::wstring& hint, const std::wstring& buttonText,
                     std::function<void()> handler, Icon buttonIcon);
  Box* toolRow(int index = 0);
  Box* footerRow();
  bool focusDevice(const std::string& code);
  void rebuild();

  Box* headerRow = nullptr;
  TextView* titleView = nullptr;
  TextView* subtitle = nullptr;
  Box* toolRows[4] = {};
  Box* list = nullptr;
  TextView* emptyText = nullptr;
  EmptyState* emptyState = nullptr;
  Box* footer = nullptr;
  std::vector<Group> groups;
  std::vector<DeviceItem*> items;
  DeviceItem* current = nullptr;
  int view = 0;
  bool showStar = false;
  bool selecting = false;
  std::wstring connectText;
  bool showMore = true;
  std::set<std::string> checkedCodes;
  bool useEmptyState = false;

 private:
  void applyVisibility();
  void makeCurrent(DeviceItem* item, int reason);
  DeviceItem* focusedItem() const;
  void wire(DeviceItem* item);

  UiPoster alive_;
};

}  // namespace kelvaron

// The main window's left column: the logo and the program's name, one
// navigation item per main page, the settings item at the bottom and the
// account card under it; collapsible to a narrow strip of icons. It only
// shows and reports: a click marks the item and tells `onSelect`; the main
// window switches pages and marks the item of a page it opened otherwise.
//
// UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "app/kit/Box.h"
#include "app/kit/Icons.h"
#include "ui/draw/Animation.h"

namespace kelvaron {

class Avatar;
class TextView;

constexpr float kSidebarWidth = 164;
constexpr float kSidebarCollapsedWidth = 56;

// One navigation item: icon, label, optional count badge.
class NavItem : public ui::Widget {
 public:
  NavItem(Icon itemIcon, std::wstring itemLabel) : icon(itemIcon), label(std::move(itemLabel)) {}
  ~NavItem() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  int Cursor() const override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnStateChanged() override;
  bool IsAnimating() const override;

  std::function<void()> onClick;
  Icon icon;
  std::wstring label;
  bool selected = false;
  bool collapsed = false;
  int32_t badge = 0;  // 0 or less: none
  ui::Animation hoverAnim;
};

class AccountCard : public Box {
 public:
  AccountCard();
  ~AccountCard() override;

  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  int Cursor() const override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnStateChanged() override;
  bool IsAnimating() const override;

  std::function<void()> onClick;
  bool selected = false;
  ui::Animation hoverAnim;
};

// What the account card shows; tone is an Ink value.
struct AccountCardText {
  std::wstring name;
  std::wstring email;
  std::wstring letter;
  std::wstring status;
  std::wstring note;
  uint8_t tone = 0;
};

class Sidebar : public Box {
 public:
  // The content page each item opens; 4 has no item.
  enum Item : int { Remote = 0, Devices = 1, Transfer = 2, History = 3, Settings = 5, Account = 6 };
  static constexpr int kItemSlots = 7;

  Sidebar();
  ~Sidebar() override;

  void Paint(ui::Painter& painter) override;

  // Marks the item (and the account card for 6) without telling onSelect.
  void select(int item);
  void setCollapsed(bool value);
  void setAccount(const AccountCardText& card);

  std::function<void(int)> onSelect;
  std::array<NavItem*, kItemSlots> items{};  // 4 and 6 stay null
  Box* header = nullptr;
  TextView* title = nullptr;
  AccountCard* accountCard = nullptr;
  Box* accountText = nullptr;
  Avatar* avatar = nullptr;
  TextView* accountName = nullptr;
  TextView* accountStatus = nullptr;
  int selected = 0;
  bool collapsed = false;

 private:
  void pick(int item);
};

// The badge's text: the count, "99+" from 100 on, empty for 0 or less.
std::wstring navBadgeText(int32_t badge);

}  // namespace kelvaron

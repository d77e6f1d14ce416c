// One row of a popup menu and where a menu opens: what a widget hands the
// Host to open a menu (the menu itself is a layer, ui/layers/Menu.h).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ui {

struct MenuItem {
  MenuItem() = default;
  MenuItem(std::wstring label, bool isChecked, std::function<void()> run)
      : text(std::move(label)), action(std::move(run)), checked(isChecked) {}
  static MenuItem Separator() {
    MenuItem m;
    m.separator = true;
    return m;
  }

  std::wstring text;
  std::wstring shortcut;
  std::function<void()> action;
  std::vector<MenuItem> submenu;
  bool enabled = true;
  bool checked = false;
  bool danger = false;
  bool separator = false;
};

enum class MenuPlacement : int { AtPoint = 0, Below = 1, Submenu = 2 };

}  // namespace ui

// The popup menu: a light-dismiss layer listing rows with shortcut texts,
// check marks, danger colouring, separators and nested submenus, opened by
// the Host at a point, at a context-menu event or under a widget. Choosing a
// row closes the whole menu tree first and then runs the row's action.
//
// Window thread only. The Host owns every menu; callers keep a pointer only
// until onClosed runs.
#pragma once

#include <dwrite.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/draw/Animation.h"
#include "ui/widget/MenuItem.h"
#include "ui/widget/Overlay.h"

namespace ui {

constexpr float kMenuRowHeight = 30;
constexpr float kMenuSeparatorHeight = 9;
constexpr float kMenuMinWidth = 168;
constexpr float kMenuMaxWidth = 360;
constexpr int kSubmenuDelayMs = 250;

class Menu : public Overlay {
 public:
  explicit Menu(std::vector<MenuItem> rows);

  float Opacity() const override { return fade.Value(); }
  void Place(const Rect& client) override;
  void OnAnchorDestroyed() override;
  void BeginFadeOut() override;

  void Paint(Painter& painter) override;
  float InvalidateMargin() const override { return 21; }
  bool WantsMouse() const override { return true; }
  void OnMouseDown(const MouseEvent& e) override;
  void OnMouseMove(const MouseEvent& e) override;
  void OnMouseUp(const MouseEvent& e) override;
  bool OnKeyDown(const KeyEvent& e) override;
  bool OnKeyUp(const KeyEvent&) override { return true; }
  bool OnChar(wchar_t) override { return true; }
  void OnStateChanged() override;
  void OnTimer() override;
  bool IsAnimating() const override;

  void ComputeSize();
  int RowAt(float y) const;
  void SetHighlight(int row);
  void OpenSubmenu(int row, bool fromKeyboard);
  void Activate(int row);
  // First or last selectable row (neither separator nor disabled); -1 when none.
  int FirstSelectable() const;
  int LastSelectable() const;

  std::function<void()> onClosed;
  std::vector<MenuItem> items;
  std::vector<float> rowTops;
  float naturalWidth = 0;
  float naturalHeight = 0;
  bool hasChecks = false;
  bool hasSubmenus = false;
  int highlighted = -1;
  int fadingRow = -1;
  Animation highlightIn;
  Animation highlightOut;
  int submenuRow = -1;
  Menu* parentMenu = nullptr;
  Menu* openSubmenu = nullptr;
  MenuPlacement placement = MenuPlacement::AtPoint;
  Rect anchorRect;
  Animation fade;

 private:
  bool Selectable(int row) const;
  // The next selectable row from `from` in steps of +1 or -1, wrapping and
  // trying each row once; -1 when none.
  int Step(int from, int direction) const;
  void CloseSubmenu();
  bool PointerInside() const;
};

}  // namespace ui

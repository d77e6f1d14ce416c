// The quick menu: a small popup list opened under a tool or chip of the
// session window (the remote displays, the quality presets, the sessions),
// with an optional title, check marks, icons, badges and right-aligned
// details; it scrolls past twelve rows and is driven by mouse, wheel and
// keys. Choosing a row hides the popup before the owner's callback runs.
//
// UI thread only. Sizes in DIPs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/PopupPanel.h"
#include "ui/widget/Widget.h"

namespace kelvaron {

constexpr wchar_t kQuickPanelClass[] = L"KelvaronQuickPanel";
constexpr float kQuickRowHeight = 32;
constexpr float kQuickTitleHeight = 26;
constexpr size_t kQuickVisibleRows = 12;
constexpr float kQuickMinWidth = 248;
constexpr float kQuickMaxWidth = 380;

struct QuickItem {
  int32_t value = 0;
  std::wstring label;
  std::wstring detail;
  int32_t icon = 125;  // 125: none
  bool checked = false;
  bool enabled = true;
  bool badge = false;
};

class QuickBody : public ui::Widget {
 public:
  ~QuickBody() override;
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  void OnMouseMove(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  bool OnWheel(float notches, ui::Point local) override;
  bool OnKeyDown(const ui::KeyEvent& e) override;
  void OnStateChanged() override;

  // Replaces the rows: nothing hovered, scrolled so that the first checked
  // row is visible.
  void setItems(const std::wstring& titleText, std::vector<QuickItem> items);
  // Raises onActivate with the row's value when it exists and is enabled.
  void activate(int index);
  // The row under a local point, or -1.
  int rowAt(ui::Point local) const;
  float naturalWidth(const ui::LayoutContext& context) const;
  float top() const { return title.empty() ? 6.0f : 32.0f; }
  float visibleHeight() const;
  float maxScroll() const;
  // Moves the keyboard hover by d to the next enabled row, wrapping.
  void move(int d);

  std::function<void(int32_t)> onActivate;
  std::wstring title;
  std::vector<QuickItem> rows;
  int hover = -1;
  float scroll = 0;
  bool keyboard = false;
  bool anyIcon = false;
  bool anyChecked = false;

 private:
  void paintRow(ui::Painter& painter, size_t index, const ui::Rect& r);
};

class QuickPanel : public PopupPanel {
 public:
  QuickPanel();
  ~QuickPanel() override;
  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;

  // Shows the rows under the anchor (screen pixels) for the owner window.
  void showMenu(HWND ownerWindow, const RECT& anchor, int32_t menuKind, const std::wstring& titleText,
                std::vector<QuickItem> items, std::function<void(int32_t)> choose);

  float width = kQuickMinWidth;
  QuickBody* body = nullptr;
  int32_t kind = 0;
  std::function<void(int32_t)> onChoose;
};

}  // namespace kelvaron

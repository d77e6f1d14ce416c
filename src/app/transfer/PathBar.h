// The address line of a file pane: the current folder as a breadcrumb that
// starts at "此电脑" (the root), and on demand a text box to type a folder
// into. It neither lists nor checks folders: it hands the chosen one to its
// owner (onNavigate) and learns the current one from it (path, then
// rebuildCrumbs).
//
// UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/draw/Animation.h"
#include "ui/widget/Widget.h"

namespace ui {
class Breadcrumb;
class TextBox;
}  // namespace ui

namespace kelvaron {

class IconTool;

constexpr wchar_t kRootCrumb[] = L"此电脑";
constexpr float kPathBarHeight = 32;

class PathBar : public ui::Widget {
 public:
  PathBar();
  ~PathBar() override;

  void rebuildCrumbs();
  void startEditing();
  void stopEditing();
  void submit(const std::wstring& text);
  std::wstring tooltipText() const;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void Paint(ui::Painter& painter) override;
  int Cursor() const override { return ui::kCursorIBeam; }
  bool WantsMouse() const override { return true; }
  void OnMouseUp(const ui::MouseEvent& e) override;
  bool OnKeyDown(const ui::KeyEvent& e) override;
  void OnStateChanged() override;
  void OnTimer() override;
  bool IsAnimating() const override { return hover.Running(); }

  // The owner goes to the folder (empty: the root) and answers whether it
  // took it; focusList asks it to focus its list afterwards.
  std::function<bool(const std::wstring& folder, bool focusList)> onNavigate;
  std::wstring path;
  std::vector<std::wstring> targets;
  bool editing = false;
  ui::TextBox* edit = nullptr;
  ui::Breadcrumb* crumbs = nullptr;
  IconTool* editTool = nullptr;
  ui::Animation hover;

 private:
  bool usable() const;
};

}  // namespace kelvaron

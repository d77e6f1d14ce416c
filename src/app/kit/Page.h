// The base of the main window's pages (a scrolling view with one padded
// column) and the pieces the pages share: section header rows, paragraph and
// hint texts, the empty-state placeholder and the read-only strip shown while
// this computer is being controlled.
//
// UI thread only.
#pragma once

#include <functional>
#include <string>

#include "app/kit/Box.h"
#include "app/kit/Icons.h"
#include "ui/scroll/ScrollView.h"

namespace kelvaron {

class ActionButton;
class IconTile;
class TextView;

constexpr wchar_t kLockStripText[] = L"被控期间安全设置只读";
constexpr wchar_t kLockStripUnlock[] = L"解锁";

class Page : public ui::ScrollView {
 public:
  Page();
  ~Page() override;

  Box* content = nullptr;  // the column the subclasses fill
};

// A row with the title at its left and room for tools at its right end.
Box* addSection(ui::Widget* parent, const std::wstring& title, TextView** titleOut = nullptr);
TextView* addParagraph(ui::Widget* parent, const std::wstring& text);
TextView* addHint(ui::Widget* parent, const std::wstring& text);

class EmptyState : public Box {
 public:
  EmptyState(Icon icon, const std::wstring& title, const std::wstring& hint);
  // An empty title or hint hides its line.
  void set(Icon icon, const std::wstring& title, const std::wstring& hint);
  // An empty text hides the button; `icon` is its leading icon (kNoIcon: none).
  void setAction(const std::wstring& text, std::function<void()> callback, Icon icon);

  IconTile* tile = nullptr;
  TextView* titleView = nullptr;
  TextView* hintView = nullptr;
  ActionButton* button = nullptr;
  std::function<void()> action;
};

class LockStrip : public Box {
 public:
  LockStrip();
  void Paint(ui::Painter& painter) override;

  std::function<void()> onUnlock;
};

}  // namespace kelvaron

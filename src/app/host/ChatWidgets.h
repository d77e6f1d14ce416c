// The widgets of a chat conversation: the stage that stacks the scrolled
// column, the empty state and the jump pill; the scroller that reports every
// scroll; message bubbles with clickable links; sender, day and note
// captions.
//
// UI thread only.
#pragma once

#include <dwrite.h>
#include <wrl/client.h>

#include <functional>
#include <string>
#include <vector>

#include "app/host/ChatText.h"
#include "ui/draw/Animation.h"
#include "ui/edit/TextGeometry.h"
#include "ui/scroll/ScrollView.h"
#include "ui/widget/Widget.h"

namespace kelvaron {

#if defined(KELVARON_TEST_BUILD)
// Test builds: links go to this in place of the shell (nullptr restores it).
void set_chat_link_opener_for_tests(std::function<void(const std::wstring& link)> opener);
#endif
// Opens a link with the shell's "open" verb; nothing for an empty link or
// while the interface runs for the service.
void open_chat_link(const std::wstring& link);

// The scrolled column; every scroll is reported: true for the user's own
// (wheel, thumb drag, track press), false for an animation frame.
class ChatScroll : public ui::ScrollView {
 public:
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseMove(const ui::MouseEvent& e) override;
  bool OnWheel(float notches, ui::Point local) override;
  void OnAnimationFrame() override;
  // Within 1 DIP of the end.
  bool atEnd() const { return Position() >= MaxScroll() - 1; }
  // Where the view comes to rest is within 1 DIP of the end: a wheel turn
  // that is still gliding counts where it goes, not where it is.
  bool headedForEnd() const { return scroll.to >= MaxScroll() - 1; }

  std::function<void(bool byUser)> onScroll;

 private:
  void report(bool byUser);
};

class ChatEmpty : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
};

class ChatJump : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  int Cursor() const override { return ui::kCursorHand; }
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnStateChanged() override;
  bool IsAnimating() const override;

  std::function<void()> onClick;
  std::wstring text;
  bool keyPressed = false;
  ui::Animation hoverAnim;
  ui::Animation pressAnim;
};

class ChatStage : public ui::Widget {
 public:
  ChatStage();
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;

  ChatScroll* scroll = nullptr;
  ChatEmpty* empty = nullptr;
  ChatJump* jump = nullptr;
};

class ChatBubble : public ui::Widget {
 public:
  ChatBubble(std::wstring bubbleText, bool isMine);

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  ui::Widget* HitTest(ui::Point local) override;
  bool WantsMouse() const override { return true; }
  int Cursor() const override { return hoveredLink >= 0 ? ui::kCursorHand : ui::kCursorArrow; }
  void OnMouseMove(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnStateChanged() override;
  bool OnContextMenu(const ui::ContextMenuEvent& e) override;

  // The bubble's rectangle (local DIPs).
  ui::Rect bubbleRect() const;
  // The link under a local point, or -1.
  int linkAt(ui::Point local);
  void showMenu(ui::Point windowPoint, bool fromKeyboard, int link);
  std::wstring linkText(int link) const;
  void copyText(const std::wstring& value);

  bool mine;
  std::wstring text;
  std::vector<ChatLink> links;
  Microsoft::WRL::ComPtr<IDWriteTextLayout> layout;
  ui::TextGeometry geometry;
  float laidOutWidth = -1;
  float textWidth = 40;
  float textHeight = 0;
  int hoveredLink = -1;
  float topGap = 0;

 private:
  void layOut(const ui::LayoutContext& context, float width);
};

class ChatCaption : public ui::Widget {
 public:
  enum Kind : int { Sender = 0, Day = 1, Note = 2 };
  ChatCaption(int captionKind, std::wstring captionText, bool isMine, std::wstring time, float margin)
      : kind(captionKind), text(std::move(captionText)), mine(isMine), timeText(std::move(time)), topMargin(margin) {}

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;

  int kind;
  std::wstring text;
  bool mine;
  std::wstring timeText;
  float topMargin;
};

}  // namespace kelvaron

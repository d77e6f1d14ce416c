// The multi-line plain-text editor: word-wrapped text, a vertical scroll bar
// of its own, an optional character counter and auto-grow between a minimum
// and a maximum number of rows.
//
// Window thread only. Owners set the fields after construction.
#pragma once

#include <vector>

#include "ui/draw/TextStyles.h"
#include "ui/edit/TextEditor.h"
#include "ui/edit/TextGeometry.h"
#include "ui/scroll/ScrollBar.h"

namespace ui {

// A caret place in layout coordinates.
struct CaretPlace {
  float x = 0;
  float y = 0;
  float height = 0;
};

class TextArea : public TextEditor {
 public:
  TextArea(std::wstring placeholderText, std::wstring initialText);
  ~TextArea() override;

  void RebuildLayout();
  size_t LineAt(size_t position, bool affinity) const;
  CaretPlace CaretPosition(size_t position, bool affinity);
  // The shown-text position at a layout point, and its affinity.
  std::pair<size_t, bool> PositionAt(float x, float y);
  void ScrollTo(float y, bool animated);
  void ScrollToCaret();
  void MoveLines(int n, bool extend);
  Rect CaretRect() override;
  void Refresh() override;

  // Geometry (widget-local DIPs).
  Rect TextRect() const;
  float ViewHeight() const { return TextRect().bottom - 8; }
  float GreatestScroll() const;
  Rect CounterRect() const;
  std::wstring CounterText() const;

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Layout(const LayoutContext& context) override;
  void Paint(Painter& painter) override;
  int Cursor() const override { return overScrollBar ? kCursorArrow : kCursorIBeam; }
  void OnMouseDown(const MouseEvent& e) override;
  void OnMouseMove(const MouseEvent& e) override;
  void OnMouseUp(const MouseEvent& e) override;
  void OnCaptureLost() override;
  bool OnWheel(float notches, Point local) override;
  void OnStateChanged() override;
  bool IsAnimating() const override;

  bool caretAffinity = false;
  float preferredX = -1;
  int minRows = 4;
  int maxRows = 0;
  bool showCounter = false;
  std::wstring shownText;
  ComPtr<IDWriteTextLayout> textLayout;
  std::vector<DWRITE_LINE_METRICS> lineMetrics;
  std::vector<size_t> lineStarts;
  std::vector<float> lineTops;
  float contentHeight = 0;
  Animation scroll;
  ScrollBar scrollBar;
  bool overScrollBar = false;

 protected:
  float LineHeight() const override;
  void CharPosition(size_t position, Point& topLeft, float& lineHeight) override;
  bool OnEditorKey(const KeyEvent& e) override;
  void ClearVerticalState() override;
  void AfterSetText() override;

 private:
  float Scale() const;
  float SnapToPixels(float v) const;
  TextGeometry geometry_;
};

// A wrapped editor layout of a text in style 0 (word wrapping with emergency
// breaks); null when it cannot be made.
ComPtr<IDWriteTextLayout> createEditorLayout(const TextStyles& styles, std::wstring_view text, float width,
                                             float height);

}  // namespace ui

// The single-line text editor: one line scrolled horizontally, with an
// optional password mask, an error state, insets for icons or buttons on
// either side, a choice of text style and select-all on focus.
//
// Window thread only. Owners set the fields after construction; after
// changing `password` they call RebuildLayout and then ScrollToCaret.
#pragma once

#include "ui/draw/TextStyles.h"
#include "ui/edit/TextEditor.h"
#include "ui/edit/TextGeometry.h"

namespace ui {

constexpr float kTextBoxHeight = 34;
constexpr wchar_t kPasswordMask = 0x25CF;  // black circle

class TextBox : public TextEditor {
 public:
  TextBox(std::wstring placeholderText, std::wstring initialText);
  ~TextBox() override;

  void MoveCaret(size_t position, bool extend);
  void RebuildLayout();
  void ScrollToCaret();
  // x of a shown position in the layout; 0 without a layout.
  float CaretX(size_t position);
  // The text position under a widget-local x.
  size_t PositionAt(float x);
  float TextTop() const;
  Rect CaretRect() override;
  void Refresh() override;

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Layout(const LayoutContext& context) override;
  void Paint(Painter& painter) override;
  int Cursor() const override { return kCursorIBeam; }
  void OnMouseDown(const MouseEvent& e) override;
  void OnMouseMove(const MouseEvent& e) override;
  void OnMouseUp(const MouseEvent& e) override;
  void OnCaptureLost() override;
  bool OnKeyDown(const KeyEvent& e) override;
  void OnFocusChanged(bool focused) override;
  // A password box takes no input method, so no composition (which would be
  // drawn in clear) can start in it.
  bool WantsIme() const override { return !password; }

  TextStyle textStyle = TextStyle::Body;
  float height = kTextBoxHeight;
  float leftInset = 0;
  float rightInset = 0;
  bool password = false;
  bool error = false;
  bool selectAllOnFocus = false;
  bool selectAllPending = false;
  float scrollX = 0;
  ComPtr<IDWriteTextLayout> textLayout;
  float textWidth = 0;

 protected:
  float LineHeight() const override;
  void CharPosition(size_t position, Point& topLeft, float& lineHeight) override;
  bool OnEditorKey(const KeyEvent& e) override;
  void AfterSetText() override;
  bool CopyAllowed() const override { return !password; }

 private:
  float Scale() const;
  TextGeometry geometry_;
};

}  // namespace ui

// What the two text editors (ui::TextBox, ui::TextArea) share: the text,
// caret, selection and composition state, the editing operations (insert,
// delete, undo, clipboard), the keys and characters both treat alike, the
// context menu, inline input-method compositions, the hidden system caret,
// the caret blink and the hover and focus animations. Each editor adds its
// own layout, geometry, scrolling, mouse handling, painting and the keys
// particular to it through the hooks below.
//
// Window thread only; no locks. The time source is ui::nowMs.
#pragma once

#include <imm.h>

#include <functional>
#include <string>

#include "ui/draw/Animation.h"
#include "ui/draw/Geometry.h"
#include "ui/edit/EditModel.h"
#include "ui/widget/Widget.h"

namespace ui {

// A caret blink left alone this long stops, with the caret shown.
constexpr double kBlinkStopMs = 15000;
constexpr int kEditorFadeMs = 120;

class TextEditor : public Widget {
 public:
  TextEditor(std::wstring placeholderText, std::wstring initialText, bool multiline);
  ~TextEditor() override;

  // Replaces the text (normalised) with caret and anchor at 0 and an empty
  // history; no onChange.
  void SetText(std::wstring_view value);
  void InsertText(std::wstring_view s, int kind);
  bool DeleteSelection();
  void PushUndo(int kind);
  void Undo();
  void Redo();
  void Copy();
  void Cut();
  void Paste();
  void SelectAll();
  void EndComposition();
  void RestartCaretBlink();
  void MoveSystemCaret();
  void PlaceImeWindows();

  // The editor's redraw step: layout, caret into view, blink restarted,
  // system caret and IME windows moved, repaint. Never notifies.
  virtual void Refresh() = 0;
  // The caret rectangle in window DIPs, one DIP wide.
  virtual Rect CaretRect() = 0;

  size_t SelectionStart() const { return std::min(caret, anchor); }
  size_t SelectionEnd() const { return std::max(caret, anchor); }
  bool HasSelection() const { return caret != anchor; }
  // `text` with the composition inserted at the caret while composing.
  std::wstring ShownText() const;
  // The caret as shown: inside the composition while composing.
  size_t ShownCaret() const { return composing ? caret + compositionCursor : caret; }

  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  bool WantsIme() const override { return true; }
  bool OnKeyDown(const KeyEvent& e) override;
  bool OnChar(wchar_t ch) override;
  bool OnContextMenu(const ContextMenuEvent& e) override;
  Point ContextMenuAnchor() const override;
  bool OnImeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnStateChanged() override;
  void OnFocusChanged(bool focused) override;
  void OnTimer() override;
  bool IsAnimating() const override;

  std::function<void(const std::wstring&)> onChange;
  std::function<void(const std::wstring&)> onSubmit;
  std::function<void()> onBlur;
  std::wstring text;
  std::wstring placeholder;
  std::function<bool(wchar_t)> charFilter;
  EditHistory history;
  size_t caret = 0;
  size_t anchor = 0;
  size_t maxLength = 0;
  std::wstring composition;
  size_t compositionCursor = 0;
  bool composing = false;
  bool dragSelecting = false;
  bool caretVisible = true;
  double blinkStart = 0;
  bool systemCaret = false;
  Animation hoverAnim;
  Animation focusAnim;

 protected:
  // Editor-specific hooks.
  virtual float LineHeight() const = 0;
  // Top-left of the shown character at `position` in window DIPs, and its
  // line's height.
  virtual void CharPosition(size_t position, Point& topLeft, float& lineHeight) = 0;
  // Keys the shared table leaves to the editor (Home, End, Up, Down, pages,
  // Enter, ...).
  virtual bool OnEditorKey(const KeyEvent&) { return false; }
  // Left, Right, Backspace, Delete and insertions drop vertical-move state.
  virtual void ClearVerticalState() {}
  virtual void AfterSetText() = 0;
  virtual bool CopyAllowed() const { return true; }
  virtual void RestoreSnapshot(const EditSnapshot& s);

  // Refresh, then onChange with the text.
  void Edited();
  void Notify();
  EditSnapshot Snapshot() const { return {text, caret, anchor}; }
  std::wstring Normalize(std::wstring_view s) const;
  // Moves the caret (anchor too unless extend), ends the undo group,
  // refreshes.
  void PlaceCaret(size_t position, bool extend);
  // The frame of both editors: fill, border (danger when `error`) and glow.
  void PaintFrame(Painter& p, bool error);
  // A caret bar at local x (snapped), one device pixel wide at least.
  void PaintCaretBar(Painter& p, float x, float top, float height);
  HIMC InputContext() const;

  bool multiline_;
  wchar_t pendingHigh_ = 0;  // a typed high surrogate waiting for its partner
};

}  // namespace ui

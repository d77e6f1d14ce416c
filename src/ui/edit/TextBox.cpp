/*
 * Lays the text out as one very wide line and slides it sideways under a clip to keep the caret in
 * view. RebuildLayout makes the layout and its width; CaretX and PositionAt convert between
 * positions and x through it, and ScrollToCaret derives scrollX from both, so Refresh runs them in
 * that order after an edit or caret move. Shown positions may include a composition at the caret,
 * while results of PositionAt are limited to the text itself.
 */
#include "ui/edit/TextBox.h"

#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace ui {

namespace {

constexpr float kTextPad = 12;
constexpr float kLayoutWidth = 100000;
constexpr float kDetachedLineHeight = 18;

}  // namespace

TextBox::TextBox(std::wstring placeholderText, std::wstring initialText)
    : TextEditor(std::move(placeholderText), std::move(initialText), false) {}

TextBox::~TextBox() {
  onChange = nullptr;
  onSubmit = nullptr;
  onBlur = nullptr;
}

float TextBox::LineHeight() const {
  const Host* h = FindHost();
  return h ? h->textStyles.LineHeight(textStyle) : kDetachedLineHeight;
}

float TextBox::Scale() const {
  const Host* h = FindHost();
  return h ? h->scale : 1.0f;
}

// Centres the line and rounds down to a whole DIP: height 34 and line height 19 give 7, not 7.5.
float TextBox::TextTop() const { return std::floor((Height() - LineHeight()) * 0.5f); }

void TextBox::RebuildLayout() {
  Host* h = FindHost();
  if (!h) return;
  // One mask character per UTF-16 unit, so positions in the masked line equal positions in text.
  std::wstring shown = password ? std::wstring(text.size(), kPasswordMask) : text;
  const bool showComposition = composing && !composition.empty();
  const size_t at = std::min(caret, shown.size());
  if (showComposition) shown.insert(at, composition);
  textLayout = h->textStyles.CreateLayout(shown, textStyle, kLayoutWidth, LineHeight(), false);
  textWidth = 0;
  if (textLayout) {
    DWRITE_TEXT_METRICS m{};
    // Trailing spaces count, otherwise the scroll limit would stop short of a caret placed after
    // them.
    if (SUCCEEDED(textLayout->GetMetrics(&m))) textWidth = m.widthIncludingTrailingWhitespace;
    if (showComposition) {
      textLayout->SetUnderline(TRUE, DWRITE_TEXT_RANGE{static_cast<UINT32>(at), static_cast<UINT32>(composition.size())});
    }
  }
  geometry_.Reset(textLayout.Get());
}

// At or past the end there is no unit to measure, so the trailing edge of the last one is used:
// with 5 units, p = 5 asks for the right edge of unit 4.
float TextBox::CaretX(size_t p) {
  const size_t n = text.size() + (composing ? composition.size() : 0);
  if (!textLayout || n == 0) return 0;
  float x = 0, top = 0, lh = 0;
  if (!geometry_.PositionPoint(static_cast<UINT32>(std::min(p, n - 1)), p >= n, x, top, lh)) return 0;
  return x;
}

size_t TextBox::PositionAt(float x) {
  if (!textLayout || text.empty()) return 0;
  TextHit hit;
  // Undoes the offset Paint adds, inset plus padding minus scroll. Any height inside the line
  // would do, as there is just one.
  if (!geometry_.PointHit(x - (leftInset + kTextPad - scrollX), LineHeight() * 0.5f, hit)) return 0;
  const size_t p = hit.position + (hit.trailing ? hit.length : 0);
  return std::min(p, text.size());
}

void TextBox::ScrollToCaret() {
  // Width left for text between the insets; nothing to scroll when there is none.
  const float a = Width() - (leftInset + kTextPad) - (rightInset + kTextPad);
  if (a <= 0) return;
  const float x = CaretX(ShownCaret());
  float s = scrollX;
  // One DIP is reserved for the caret bar: with 100 visible and the caret at 150, s becomes 51 and
  // the caret lands at 99.
  if (x - s > a - 1) s = x - a + 1;
  if (x - s < 0) s = x;
  // After a deletion this pulls the text back to the right, leaving no gap while part of it is
  // hidden on the left.
  s = std::clamp(s, 0.0f, std::max(textWidth + 1 - a, 0.0f));
  const float scale = Scale();
  scrollX = std::round(s * scale) / scale;
}

Rect TextBox::CaretRect() {
  const Rect abs = AbsoluteRect();
  const float left = abs.left + leftInset + kTextPad - scrollX + CaretX(ShownCaret());
  const float top = abs.top + TextTop();
  return {left, top, left + 1, top + LineHeight()};
}

void TextBox::CharPosition(size_t position, Point& topLeft, float& lineHeight) {
  const Rect abs = AbsoluteRect();
  topLeft = {abs.left + leftInset + kTextPad - scrollX + CaretX(position), abs.top + TextTop()};
  lineHeight = LineHeight();
}

void TextBox::Refresh() {
  RebuildLayout();
  ScrollToCaret();
  RestartCaretBlink();
  MoveSystemCaret();
  if (composing) PlaceImeWindows();
  Invalidate();
}

void TextBox::AfterSetText() {
  scrollX = 0;
  Refresh();
}

void TextBox::MoveCaret(size_t position, bool extend) { PlaceCaret(position, extend); }

Size TextBox::Measure(const LayoutContext&, float availableWidth) {
  const float w = maxWidth > 0 && maxWidth < availableWidth ? maxWidth : availableWidth;
  return {w, height};
}

void TextBox::Layout(const LayoutContext&) {
  RebuildLayout();
  ScrollToCaret();
}

bool TextBox::OnKeyDown(const KeyEvent& e) {
  // A key press after focus cancels the pending select-all, so the next click places the caret
  // normally.
  selectAllPending = false;
  return TextEditor::OnKeyDown(e);
}

bool TextBox::OnEditorKey(const KeyEvent& e) {
  switch (e.vk) {
    case VK_HOME:
      MoveCaret(0, e.shift);
      return true;
    case VK_END:
      MoveCaret(text.size(), e.shift);
      return true;
    case VK_RETURN:
      if (!onSubmit) return false;
      onSubmit(text);
      return true;
    default:
      return false;
  }
}

void TextBox::OnMouseDown(const MouseEvent& e) {
  if (e.button != 0) return;
  if (composing) EndComposition();
  // Set when focus came without visible keyboard focus. The first press then selects everything
  // instead of placing the caret, which would drop the selection made on focus.
  if (selectAllPending) {
    selectAllPending = false;
    dragSelecting = false;
    SelectAll();
    return;
  }
  const size_t p = PositionAt(e.x);
  if (e.clicks >= 2) {
    const auto [s, end] = wordAt(text, p, false);
    anchor = s;
    caret = end;
    // A double click selects a word and starts no drag, so small movements before release leave it
    // intact.
    dragSelecting = false;
    Refresh();
    return;
  }
  dragSelecting = true;
  MoveCaret(p, e.shift);
}

void TextBox::OnMouseMove(const MouseEvent& e) {
  if (!dragSelecting) return;
  caret = std::min(PositionAt(e.x), text.size());
  // Moving the caret ends the undo group; typing afterwards starts a new step.
  history.EndGroup();
  Refresh();
}

void TextBox::OnMouseUp(const MouseEvent&) { dragSelecting = false; }

void TextBox::OnCaptureLost() { dragSelecting = false; }

void TextBox::OnFocusChanged(bool focused) {
  if (focused) {
    const Host* h = FindHost();
    // Keyboard focus selects everything whatever selectAllOnFocus says, and leaves no flag behind,
    // so a later click acts normally.
    if (h && h->focusVisible) {
      selectAllPending = false;
      SelectAll();
    } else if (selectAllOnFocus) {
      selectAllPending = true;
      SelectAll();
    }
    return;
  }
  TextEditor::OnFocusChanged(false);
  selectAllPending = false;
}

void TextBox::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  PaintFrame(p, error);
  const float w = Width();
  const float h = Height();
  const float lh = LineHeight();
  const bool enabled = Host::Reachable(this);
  const Host* host = FindHost();
  const bool focused = host && host->focus == this;
  if (!textLayout) RebuildLayout();
  // Starts 2 DIPs outside the text's padding on each side, so a caret at the edge is not cut off
  // while scrolled text stays clear of the insets.
  p.PushClip({leftInset + 10, 1, w - rightInset - 10, h - 1});
  const float originX = leftInset + kTextPad - scrollX;
  const float top = TextTop();
  if (!text.empty() || !composition.empty()) {
    // One rectangle is enough for a single line. It is skipped while composing, since the
    // selection's positions do not count the composition held in the layout.
    if (HasSelection() && !composing) {
      const float x0 = originX + CaretX(SelectionStart());
      const float x1 = originX + CaretX(SelectionEnd());
      p.FillRect({x0, top, x1, top + lh}, focused ? tn.selection : tn.pressedFill);
    }
    if (textLayout) p.DrawTextLayout(textLayout.Get(), {originX, top}, enabled ? pal.text : tn.textDisabled);
  } else {
    const Color c = enabled ? tn.placeholder : tn.textDisabled;
    if (!placeholder.empty() && c.a > 0) {
      p.DrawText(placeholder, textStyle, {leftInset + kTextPad, 0, w - (rightInset + kTextPad), h}, c, 0, 1);
    }
  }
  if (enabled && caretVisible && hasActiveFocus(this)) PaintCaretBar(p, originX + CaretX(ShownCaret()), top, lh);
  p.PopClip();
}

}  // namespace ui

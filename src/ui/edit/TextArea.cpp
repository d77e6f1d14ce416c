/*
 * Turns the text into a word-wrapped DirectWrite layout and answers caret, hit-test, scroll and
 * paint questions from it. RebuildLayout derives the shared tables (shownText, line metrics,
 * starts, tops, content height, scroll bar sizes), and the other methods read them, so a change to
 * text or caret has to be followed by Refresh, which rebuilds before it scrolls. Key and mouse
 * handlers set caret, anchor and caretAffinity, then call Refresh. Layout points become widget
 * points by adding kPad and kTop and subtracting the scroll. The height follows the content when
 * minRows is below maxRows.
 */
#include "ui/edit/TextArea.h"

#include <cmath>
#include <cstdio>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace ui {

namespace {

// Text inset left and right. Measure's literal 24 is twice this value and its 16 is twice kTop, so
// they have to change together.
constexpr float kPad = 12;
constexpr float kTop = 8;
constexpr float kCounterStrip = 18;
constexpr float kDetachedLineHeight = 18;
constexpr float kLayoutHeight = 100000;
// Share of the view a click on the scroll track moves; the remaining tenth stays in sight for
// orientation.
constexpr float kPageFraction = 0.9f;
constexpr float kMinSelectionWidth = 4;

}  // namespace

// Near and leading alignment put the first row at the layout's origin, which is what lets
// RebuildLayout add up row heights from 0. Emergency breaking splits a word wider than the row
// instead of letting it run out of the box.
ComPtr<IDWriteTextLayout> createEditorLayout(const TextStyles& styles, std::wstring_view text, float width,
                                             float height) {
  IDWriteTextFormat* format = styles.Format(TextStyle::Body);
  IDWriteFactory* factory = styles.Factory();
  if (!factory || !format) return nullptr;
  ComPtr<IDWriteTextLayout> layout;
  if (FAILED(factory->CreateTextLayout(text.data(), static_cast<UINT32>(text.size()), format, width, height,
                                       layout.GetAddressOf())) ||
      !layout) {
    return nullptr;
  }
  layout->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_LEADING);
  layout->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_NEAR);
  layout->SetWordWrapping(DWRITE_WORD_WRAPPING_EMERGENCY_BREAK);
  return layout;
}

TextArea::TextArea(std::wstring placeholderText, std::wstring initialText)
    : TextEditor(std::move(placeholderText), std::move(initialText), true) {
  scrollBar.owner = this;
}

TextArea::~TextArea() {
  onChange = nullptr;
  onSubmit = nullptr;
  onBlur = nullptr;
}

float TextArea::LineHeight() const {
  const Host* h = FindHost();
  return h ? h->textStyles.LineHeight(TextStyle::Body) : kDetachedLineHeight;
}

float TextArea::Scale() const {
  const Host* h = FindHost();
  return h ? h->scale : 1.0f;
}

// Rounds to whole device pixels: at scale 1.5, 10.5 becomes 15.75, then 16, then about 10.67 DIPs.
float TextArea::SnapToPixels(float v) const {
  const float s = Scale();
  return std::round(v * s) / s;
}

// The lower bounds keep the area at least 1 DIP wide and high, even before the widget has a size.
// ViewHeight is then exactly 1, which ScrollToCaret takes as nothing to scroll.
Rect TextArea::TextRect() const {
  const float w = Width();
  const float h = Height();
  const float c = showCounter ? kCounterStrip : 0;
  return {kPad, kTop, std::max(w - kPad, kPad + 1), std::max(h - kTop - c, kTop + 1)};
}

float TextArea::GreatestScroll() const { return std::max(contentHeight - ViewHeight(), 0.0f); }

Rect TextArea::CounterRect() const { return {kPad, TextRect().bottom, Width() - kPad, Height() - 4}; }

std::wstring TextArea::CounterText() const {
  wchar_t buffer[64];
  if (maxLength > 0) {
    swprintf(buffer, 64, L"%zu / %zu", text.size(), maxLength);
  } else {
    swprintf(buffer, 64, L"%zu", text.size());
  }
  return buffer;
}

// Without a Host there are no text styles, so the previous layout and tables stay as they are.
void TextArea::RebuildLayout() {
  Host* h = FindHost();
  if (!h) return;
  shownText = ShownText();
  const Rect tr = TextRect();
  textLayout = createEditorLayout(h->textStyles, shownText, std::max(tr.right - kPad, 1.0f), kLayoutHeight);
  // The composition sits at the caret inside shownText, so positions after it differ from those in
  // text. Callers therefore clamp hit positions to text.size().
  if (textLayout && composing && !composition.empty()) {
    textLayout->SetUnderline(
        TRUE, DWRITE_TEXT_RANGE{static_cast<UINT32>(std::min(caret, text.size())), static_cast<UINT32>(composition.size())});
  }
  geometry_.Reset(textLayout.Get());
  lineMetrics.clear();
  if (textLayout) {
    UINT32 count = 0;
    // The first call only asks for the number of lines and is expected to fail with this code. If
    // the second call fails the table ends up empty, a state LineAt, CaretPosition and MoveLines
    // each check for.
    const HRESULT hr = textLayout->GetLineMetrics(nullptr, 0, &count);
    if (hr == E_NOT_SUFFICIENT_BUFFER && count > 0) {
      lineMetrics.resize(count);
      if (FAILED(textLayout->GetLineMetrics(lineMetrics.data(), count, &count))) count = 0;
      lineMetrics.resize(count);
    }
  }
  lineStarts.resize(lineMetrics.size());
  lineTops.resize(lineMetrics.size());
  size_t start = 0;
  float top = 0;
  // Running sums: lines of 6 and 4 units, each 18 high, get starts 0 and 6 and tops 0 and 18. A
  // line's length includes its line break, so the starts are true text positions.
  for (size_t i = 0; i < lineMetrics.size(); ++i) {
    lineStarts[i] = start;
    lineTops[i] = top;
    start += lineMetrics[i].length;
    top += lineMetrics[i].height;
  }
  const float lh = LineHeight();
  contentHeight = std::max(lh, top);
  // A text ending in a line break has an empty last line. Some DirectWrite
  // versions (Wine's) report no line for it; it still takes a row.
  if (!lineMetrics.empty() && !shownText.empty() && shownText.back() == L'\n' && lineMetrics.back().length > 0) {
    contentHeight = top + lh;
  }
  scrollBar.track = {Width() - 13, kTop, Width() - 1, tr.bottom};
  scrollBar.viewSize = ViewHeight();
  scrollBar.contentSize = contentHeight;
  scrollBar.horizontal = false;
}

size_t TextArea::LineAt(size_t p, bool affinity) const {
  if (lineMetrics.empty()) return 0;
  size_t i = lineMetrics.size() - 1;
  for (size_t k = 0; k < lineMetrics.size(); ++k) {
    if (p < lineStarts[k] + lineMetrics[k].length) {
      i = k;
      break;
    }
  }
  if (affinity && i > 0 && p == lineStarts[i] && lineMetrics[i - 1].newlineLength == 0) return i - 1;
  return i;
}

// Place of the caret in layout coordinates, for a position in shownText. At the start of a row x
// is 0 and no hit test is needed.
CaretPlace TextArea::CaretPosition(size_t p, bool affinity) {
  const float lh = LineHeight();
  if (!textLayout || lineMetrics.empty()) return {0, 0, lh};
  const size_t i = LineAt(p, affinity);
  CaretPlace c{0, lineTops[i], lineMetrics[i].height};
  const DWRITE_LINE_METRICS& m = lineMetrics[i];
  if (p > lineStarts[i]) {
    // At the end of a row's visible text the trailing edge of the unit before is measured, because
    // p itself may be the line break or the first unit of the next row. For "abc\n" and p = 3,
    // that is the right edge of "c".
    const bool trailing = p >= lineStarts[i] + m.length - m.newlineLength;
    float x = 0, top = 0, height = 0;
    if (geometry_.PositionPoint(static_cast<UINT32>(trailing ? p - 1 : p), trailing, x, top, height)) c.x = x;
  }
  const size_t last = lineMetrics.size() - 1;
  // Counterpart of the extra row in RebuildLayout: when the empty last line was not reported, the
  // caret after the final line feed goes one row below the last known line.
  if (p == shownText.size() && p > 0 && shownText.back() == L'\n' && lineMetrics[last].length > 0 &&
      p == lineStarts[last] + lineMetrics[last].length) {
    return {0, lineTops[last] + lineMetrics[last].height, lh};
  }
  return c;
}

std::pair<size_t, bool> TextArea::PositionAt(float x, float y) {
  if (!textLayout || shownText.empty()) return {0, false};
  TextHit hit;
  if (!geometry_.PointHit(x, y, hit)) return {0, false};
  size_t p = hit.position;
  // A hit on a line feed stays in front of it; stepping over it would put the caret on the next
  // row.
  if (p < shownText.size() && shownText[p] == L'\n') return {p, false};
  if (hit.trailing) p += hit.length;
  bool affinity = false;
  for (size_t j = 1; j < lineStarts.size(); ++j) {
    if (lineStarts[j] == p && lineMetrics[j - 1].newlineLength == 0) {
      affinity = true;
      break;
    }
  }
  return {std::min(p, shownText.size()), affinity};
}

Rect TextArea::CaretRect() {
  const CaretPlace c = CaretPosition(ShownCaret(), caretAffinity);
  const Rect abs = AbsoluteRect();
  const float left = abs.left + kPad + c.x;
  const float top = abs.top + kTop - scroll.Value() + c.y;
  return {left, top, left + 1, top + c.height};
}

// Passes no affinity, so a position at a soft wrap is reported at the start of the lower row.
void TextArea::CharPosition(size_t position, Point& topLeft, float& lineHeight) {
  const CaretPlace c = CaretPosition(position, false);
  const Rect abs = AbsoluteRect();
  topLeft = {abs.left + kPad + c.x, abs.top + kTop - scroll.Value() + c.y};
  lineHeight = c.height;
}

// The height is fixed at minRows unless maxRows is larger. Four rows of 18 give 72 + 16 = 88, or
// 106 with the counter.
Size TextArea::Measure(const LayoutContext& context, float availableWidth) {
  const float width = maxWidth > 0 && maxWidth < availableWidth ? maxWidth : availableWidth;
  const float lh = context.styles ? context.styles->LineHeight(TextStyle::Body) : kDetachedLineHeight;
  int rows = minRows;
  if (minRows < maxRows) {
    float measured = lh;
    if (context.styles) {
      std::wstring probe = text;
      // The added space makes an empty text, or the empty row after a final line feed, count as a
      // full row.
      if (probe.empty() || probe.back() == L'\n') probe.push_back(L' ');
      ComPtr<IDWriteTextLayout> layout = createEditorLayout(*context.styles, probe, std::max(width - 24, 1.0f),
                                                            kUnboundedText);
      DWRITE_TEXT_METRICS m{};
      if (layout && SUCCEEDED(layout->GetMetrics(&m))) measured = m.height;
    }
    // The small allowance absorbs rounding in the measured height: 54.1 / 18 is 3.006, which would
    // otherwise round up to 4 rows instead of 3.
    const int needed = static_cast<int>(std::ceil(measured / lh - 0.01f));
    rows = std::max(minRows, std::min(needed, maxRows));
  }
  return {width, std::ceil(rows * lh) + 16 + (showCounter ? kCounterStrip : 0)};
}

void TextArea::Layout(const LayoutContext&) {
  RebuildLayout();
  const float g = GreatestScroll();
  // A new width or a shorter text can leave the offset, or the target of a running animation, past
  // the new end.
  if (scroll.Value() > g || scroll.to > g) scroll.Set(g);
  ScrollToCaret();
}

// The order matters: scrolling needs the new line tables, and the system caret and input method
// windows are placed from the scrolled caret.
void TextArea::Refresh() {
  RebuildLayout();
  ScrollToCaret();
  RestartCaretBlink();
  MoveSystemCaret();
  if (composing) PlaceImeWindows();
  Invalidate();
  const float h = Height();
  if (minRows < maxRows && h > 0) {
    const float lh = LineHeight();
    // ViewHeight takes off the same padding and counter strip that Measure added, so the two row
    // counts compare directly. A layout pass is requested only when they differ, which spares most
    // keystrokes one.
    const int shownRows = static_cast<int>(std::lround(ViewHeight() / lh));
    const int wanted = std::max(minRows, std::min(static_cast<int>(std::ceil(contentHeight / lh - 0.01f)), maxRows));
    if (shownRows != wanted) {
      if (Host* host = FindHost()) {
        host->layoutDirty = true;
        host->Repaint();
      }
    }
  }
}

void TextArea::AfterSetText() {
  caretAffinity = false;
  scroll.Set(0);
  Refresh();
  if (Host* h = FindHost()) {
    h->layoutDirty = true;
    h->Repaint();
  }
}

void TextArea::ClearVerticalState() {
  caretAffinity = false;
  preferredX = -1;
}

// Clamps and snaps the target, so callers may pass offsets outside the range. The system caret is
// moved too, as its place depends on the scroll.
void TextArea::ScrollTo(float y, bool animated) {
  const float target = SnapToPixels(std::clamp(y, 0.0f, GreatestScroll()));
  if (animated) {
    scroll.Retarget(target, motionMs(kScrollMs), EaseOut);
  } else {
    scroll.Set(target);
  }
  MoveSystemCaret();
  Invalidate();
  StartAnimation();
}

void TextArea::ScrollToCaret() {
  const float v = ViewHeight();
  if (v <= 1) return;
  const CaretPlace c = CaretPosition(ShownCaret(), caretAffinity);
  // Starts from the scroll target, not the current value, so a running animation is judged by
  // where it will end. The move is the smallest that shows the whole caret: with a view of 72 at
  // offset 0, a caret at 90 with height 18 gives 108 - 72 = 36.
  float t = scroll.to;
  if (t > c.y) {
    t = c.y;
  } else if (c.y + c.height > t + v) {
    t = c.y + c.height - v;
  }
  t = std::clamp(t, 0.0f, GreatestScroll());
  if (t == scroll.to && !scroll.Running()) return;
  scroll.Set(SnapToPixels(t));
}

bool TextArea::OnWheel(float notches, Point) {
  // Steps add to the target rather than the current offset, so quick notches add up during the
  // animation. Three lines of 18 move 54 a notch.
  const float step = wheelScrollLines() * notches * LineHeight();
  const float target = std::clamp(scroll.to - step, 0.0f, GreatestScroll());
  if (target == scroll.to) return false;
  ScrollTo(target, true);
  return true;
}

// Moves by rows while aiming at the x where the vertical run began, so passing through a short row
// does not lose the column. Moving past the first or last row goes to the start or end of the
// text.
void TextArea::MoveLines(int n, bool extend) {
  if (lineMetrics.empty()) return;
  const CaretPlace c = CaretPosition(ShownCaret(), caretAffinity);
  const float goal = preferredX >= 0 ? preferredX : c.x;
  // Signed, so that moving up from the first row gives a negative number instead of wrapping
  // around.
  const long line = static_cast<long>(LineAt(ShownCaret(), caretAffinity)) + n;
  if (line < 0) {
    caret = 0;
    caretAffinity = false;
  } else if (line >= static_cast<long>(lineMetrics.size())) {
    caret = text.size();
    caretAffinity = false;
  } else {
    const auto [p, a] = PositionAt(goal, lineTops[line] + lineMetrics[line].height * 0.5f);
    caret = std::min(p, text.size());
    caretAffinity = a;
  }
  if (!extend) anchor = caret;
  history.EndGroup();
  preferredX = -1;
  Refresh();
  // Set again after the move so that the next vertical step aims at the same x.
  preferredX = goal;
}

bool TextArea::OnEditorKey(const KeyEvent& e) {
  const float lh = LineHeight();
  switch (e.vk) {
    case VK_UP:
    case VK_DOWN:
      MoveLines(e.vk == VK_UP ? -1 : 1, e.shift);
      return true;
    case VK_PRIOR:
    case VK_NEXT: {
      const int rows = static_cast<int>(ViewHeight() / lh);
      // Keeps one row of overlap between pages: a view of 4 rows moves 3, and a tiny view still
      // moves 1.
      const int n = std::max(rows - 1, 1);
      MoveLines(e.vk == VK_PRIOR ? -n : n, e.shift);
      return true;
    }
    case VK_HOME:
      if (e.ctrl || lineMetrics.empty()) {
        caret = 0;
      } else {
        caret = std::min(lineStarts[LineAt(caret, caretAffinity)], text.size());
      }
      if (!e.shift) anchor = caret;
      caretAffinity = false;
      preferredX = -1;
      history.EndGroup();
      Refresh();
      return true;
    case VK_END:
      if (e.ctrl || lineMetrics.empty()) {
        caret = text.size();
        caretAffinity = false;
      } else {
        const size_t i = LineAt(caret, caretAffinity);
        const DWRITE_LINE_METRICS& m = lineMetrics[i];
        // Stops before the line break: start 10, length 5 and a break of 1 give 14. On a
        // soft-wrapped row the result equals the next row's start, so affinity is set to keep the
        // caret on this row.
        caret = std::min(text.size(), lineStarts[i] + m.length - m.newlineLength);
        caretAffinity = m.newlineLength == 0 && i + 1 < lineMetrics.size();
      }
      if (!e.shift) anchor = caret;
      preferredX = -1;
      history.EndGroup();
      Refresh();
      return true;
    case VK_RETURN:
      if (e.ctrl) {
        if (!onSubmit) return false;
        onSubmit(text);
        return true;
      }
      // EditNone keeps the line break from joining a running typing group in the undo history.
      InsertText(L"\n", EditNone);
      return true;
    default:
      return false;
  }
}

// The scroll bar gets the click first: its thumb, then its track, and only then the text.
void TextArea::OnMouseDown(const MouseEvent& e) {
  if (e.button != 0) return;
  if (composing) EndComposition();
  const Point pt{e.x, e.y};
  if (scrollBar.StartDrag(pt, scroll.Value())) {
    Invalidate();
    return;
  }
  if (const int direction = scrollBar.PageDirection(pt, scroll.Value())) {
    ScrollTo(scroll.to + static_cast<float>(direction) * kPageFraction * ViewHeight(), true);
    return;
  }
  auto [p, a] = PositionAt(e.x - kPad, e.y - kTop + scroll.Value());
  p = std::min(p, text.size());
  if (e.clicks >= 2) {
    const auto [s, end] = wordAt(text, p, true);
    anchor = s;
    caret = end;
    caretAffinity = false;
    dragSelecting = false;
  } else {
    dragSelecting = true;
    caret = p;
    // With Shift the anchor stays, so the click extends the selection.
    if (!e.shift) anchor = p;
    caretAffinity = a;
    history.EndGroup();
    preferredX = -1;
  }
  Refresh();
}

void TextArea::OnMouseMove(const MouseEvent& e) {
  const Point pt{e.x, e.y};
  if (scrollBar.dragging) {
    ScrollTo(scrollBar.DragTo(e.y), false);
    return;
  }
  if (scrollBar.TrackHover(pt)) Invalidate();
  overScrollBar = scrollBar.hovered;
  // Only the caret moves; the anchor stays where the press put it. Refresh scrolls to the caret,
  // so dragging past the view's edge brings further rows in.
  if (dragSelecting) {
    caret = std::min(PositionAt(e.x - kPad, e.y - kTop + scroll.Value()).first, text.size());
    caretAffinity = false;
    preferredX = -1;
    history.EndGroup();
    Refresh();
  }
}

void TextArea::OnMouseUp(const MouseEvent&) {
  dragSelecting = false;
  if (scrollBar.EndDrag()) Invalidate();
}

// A lost capture may come without a button release, so both kinds of drag end here.
void TextArea::OnCaptureLost() {
  dragSelecting = false;
  scrollBar.dragging = false;
  scrollBar.UpdateFade();
}

void TextArea::OnStateChanged() {
  TextEditor::OnStateChanged();
  // Once the pointer has left the widget, no mouse move arrives to clear the bar's hover state,
  // which also selects the cursor shape.
  if (!hovered && scrollBar.hovered) {
    scrollBar.hovered = false;
    scrollBar.UpdateFade();
    overScrollBar = false;
  }
}

bool TextArea::IsAnimating() const {
  return TextEditor::IsAnimating() || scroll.Running() || scrollBar.fade.Running();
}

void TextArea::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  PaintFrame(p, false);
  if (!textLayout) RebuildLayout();
  const Rect tr = TextRect();
  const bool enabled = Host::Reachable(this);
  const Host* host = FindHost();
  const bool focused = host && host->focus == this;
  // The clip is 2 DIPs wider than the text on each side, leaving room for a caret at the edge.
  p.PushClip({10, kTop, tr.right + 2, tr.bottom});
  // Snapped because an animated scroll passes through fractions of a pixel.
  const Point origin{kPad, p.SnapY(kTop - scroll.Value())};
  if (!text.empty() || !composition.empty()) {
    // Not drawn while composing: the selection counts positions in text, but the layout also holds
    // the composition.
    if (HasSelection() && !composing) {
      for (Rect r : geometry_.RangeRects(static_cast<UINT32>(SelectionStart()),
                                         static_cast<UINT32>(SelectionEnd() - SelectionStart()))) {
        // Gives a selected empty line a visible mark.
        r.right = std::max(r.right, r.left + kMinSelectionWidth);
        p.FillRect({origin.x + r.left, origin.y + r.top, origin.x + r.right, origin.y + r.bottom},
                   focused ? tn.selection : tn.pressedFill);
      }
    }
    if (textLayout) p.DrawTextLayout(textLayout.Get(), origin, enabled ? pal.text : tn.textDisabled);
  } else {
    const Color c = enabled ? tn.placeholder : tn.textDisabled;
    if (!placeholder.empty() && c.a > 0) p.DrawText(placeholder, TextStyle::Body, tr, c, 0, 0);
  }
  if (enabled && caretVisible && hasActiveFocus(this)) {
    const CaretPlace c = CaretPosition(ShownCaret(), caretAffinity);
    PaintCaretBar(p, kPad + c.x, origin.y + c.y, c.height);
  }
  p.PopClip();
  // Drawn after the clip is removed, because the bar and the counter lie outside the text area.
  scrollBar.Paint(p, scroll.Value());
  if (showCounter) p.DrawText(CounterText(), TextStyle::Caption, CounterRect(), tn.textShortcut, 2, 1);
}

}  // namespace ui

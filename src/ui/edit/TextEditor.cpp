/*
 * Turns key presses, characters, menu commands and input-method messages into changes of one text
 * string with a caret and an anchor. An edit takes an undo snapshot first, then changes the text
 * and caret, drops vertical-move state, and ends in Edited, which lets the derived editor refresh
 * before onChange runs. Caret moves skip the snapshot and the notification. Composition text stays
 * outside `text` until the input method delivers a result, which then goes through InsertText like
 * typed characters. The focus state decides who holds the system caret and whether the blink timer
 * keeps running.
 */
#include "ui/edit/TextEditor.h"

#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"
#include "ui/widget/MenuItem.h"

namespace ui {

// Assigns `text` directly instead of calling SetText, because SetText ends in AfterSetText, which
// is pure virtual here and can't reach the derived editor while the base is being built. Normalize
// reads multiline_, so that member has to be set before the body runs.
TextEditor::TextEditor(std::wstring placeholderText, std::wstring initialText, bool multiline)
    : placeholder(std::move(placeholderText)), multiline_(multiline) {
  text = Normalize(initialText);
}

TextEditor::~TextEditor() {
  if (systemCaret) DestroyCaret();
}

std::wstring TextEditor::Normalize(std::wstring_view s) const {
  return multiline_ ? normalizeMultiline(s) : normalizeSingleLine(s);
}

// With text "ab", caret 1 and composition "xy" this gives "axyb". `text` itself is untouched, so
// offsets into the shown string differ from offsets into `text` after the caret.
std::wstring TextEditor::ShownText() const {
  if (!composing || composition.empty()) return text;
  std::wstring shown = text;
  shown.insert(std::min(caret, shown.size()), composition);
  return shown;
}

void TextEditor::Notify() {
  if (onChange) onChange(text);
}

void TextEditor::Edited() {
  Refresh();
  Notify();
}

void TextEditor::SetText(std::wstring_view value) {
  text = Normalize(value);
  caret = anchor = 0;
  history.Clear();
  AfterSetText();
}

void TextEditor::PushUndo(int kind) { history.Push(kind, Snapshot()); }

// Neither records undo nor refreshes: callers push the snapshot before and call Edited after. The
// ends are clamped because caret, anchor and text are public and can be changed separately.
// Returns false, with nothing changed, when the selection is empty.
bool TextEditor::DeleteSelection() {
  if (!HasSelection()) return false;
  const size_t s = std::min(SelectionStart(), text.size());
  const size_t e = std::min(SelectionEnd(), text.size());
  text.erase(s, e - s);
  caret = anchor = s;
  return true;
}

// Replaces the selection with the cleaned input. With "hello" and units 1 to 3 selected, inserting
// "XY" first leaves "hlo" with the caret at 1, then gives "hXYlo" with the caret at 3. Empty input
// with a selection still deletes the selection.
void TextEditor::InsertText(std::wstring_view in, int kind) {
  std::wstring s = Normalize(in);
  if (charFilter) {
    std::wstring kept;
    kept.reserve(s.size());
    // The filter judges single UTF-16 units, so it can accept one half of a surrogate pair and
    // refuse the other. That is why lone surrogates are dropped after this loop and not before it.
    // Line breaks bypass the filter in a multiline editor.
    for (wchar_t u : s) {
      if ((multiline_ && u == L'\n') || charFilter(u)) kept.push_back(u);
    }
    s.swap(kept);
  }
  s = dropLoneSurrogates(s);
  caret = std::min(caret, text.size());
  anchor = std::min(anchor, text.size());
  // The selection's length is passed along because those units are about to be removed. The result
  // is a view, so `s` must stay unchanged until the insert below has copied from it.
  const std::wstring_view fitted = fitToRoom(s, maxLength, text.size(), SelectionEnd() - SelectionStart());
  // Returning before PushUndo keeps an insertion that changes nothing from adding an undo step.
  if (fitted.empty() && !HasSelection()) return;
  PushUndo(kind);
  DeleteSelection();
  text.insert(caret, fitted);
  caret = anchor = caret + fitted.size();
  ClearVerticalState();
  Edited();
}

// Restored text counts as an edit, so onChange fires for undo and redo too.
void TextEditor::RestoreSnapshot(const EditSnapshot& s) {
  text = s.text;
  caret = std::min(s.caret, text.size());
  anchor = std::min(s.anchor, text.size());
  Edited();
}

// The composition is ended first so that the snapshot is taken from settled text. `current` goes
// in as the present state and, on success, comes back as the state to restore.
void TextEditor::Undo() {
  EndComposition();
  EditSnapshot current = Snapshot();
  if (history.Undo(current)) RestoreSnapshot(current);
}

void TextEditor::Redo() {
  EndComposition();
  EditSnapshot current = Snapshot();
  if (history.Redo(current)) RestoreSnapshot(current);
}

void TextEditor::Copy() {
  Host* h = FindHost();
  if (!h || !HasSelection() || !CopyAllowed()) return;
  const std::wstring_view selected =
      std::wstring_view(text).substr(SelectionStart(), SelectionEnd() - SelectionStart());
  if (!multiline_) {
    setClipboardText(h->hwnd, selected);
    return;
  }
  // Lines are held with a bare \n, while Windows clipboard text uses \r\n, so "a\nb" is copied as
  // "a\r\nb". The extra eighth in the reserve is only a guess at the number of breaks; the string
  // grows if there are more.
  std::wstring out;
  out.reserve(selected.size() + selected.size() / 8);
  for (wchar_t u : selected) {
    if (u == L'\n') out.push_back(L'\r');
    out.push_back(u);
  }
  setClipboardText(h->hwnd, out);
}

void TextEditor::Cut() {
  if (!FindHost() || !HasSelection()) return;
  // Copy reads the selected range out of `text`, so it has to run before DeleteSelection.
  Copy();
  PushUndo(EditNone);
  DeleteSelection();
  ClearVerticalState();
  Edited();
}

void TextEditor::Paste() {
  Host* h = FindHost();
  if (!h) return;
  const std::wstring pasted = readClipboardText(h->hwnd);
  // The check for empty matters: InsertText would answer an empty string by deleting the
  // selection.
  if (!pasted.empty()) InsertText(pasted, EditNone);
}

void TextEditor::SelectAll() {
  anchor = 0;
  caret = text.size();
  Refresh();
}

// Ending the undo group means that typing after a caret move starts a new undo step instead of
// joining the one before.
void TextEditor::PlaceCaret(size_t position, bool extend) {
  caret = std::min(position, text.size());
  if (!extend) anchor = caret;
  history.EndGroup();
  ClearVerticalState();
  Refresh();
}

bool TextEditor::OnKeyDown(const KeyEvent& e) {
  // While composing, keys belong to the input method. They are reported as handled so that they
  // can't edit `text` beneath the composition.
  if (composing) return true;
  // Ctrl+Alt is how Windows reports AltGr, which types characters on many layouts. Such keys are
  // declined here so they aren't taken for Ctrl shortcuts.
  if (e.ctrl && e.alt) return false;
  caret = std::min(caret, text.size());
  anchor = std::min(anchor, text.size());
  switch (e.vk) {
    case VK_BACK: {
      if (HasSelection()) {
        PushUndo(EditNone);
        DeleteSelection();
      } else {
        if (caret == 0) return true;
        // Both stops return a position at or before the caret, and the units between are erased.
        // The single-character case uses a boundary helper instead of subtracting 1, since one
        // character can span several units.
        const size_t from = e.ctrl ? prevWordStop(text, caret, multiline_) : prevCharBoundary(text, caret);
        // The kind separates single Backspace steps from word deletions in the history; Delete
        // does the same with its own kind.
        PushUndo(e.ctrl ? EditNone : EditBackspace);
        text.erase(from, caret - from);
        caret = anchor = from;
      }
      ClearVerticalState();
      Edited();
      return true;
    }
    case VK_DELETE: {
      // Shift+Delete is the older Windows shortcut for Cut; without a selection it falls through
      // to an ordinary delete.
      if (e.shift && HasSelection()) {
        Cut();
        return true;
      }
      if (HasSelection()) {
        PushUndo(EditNone);
        DeleteSelection();
      } else {
        if (caret >= text.size()) return true;
        const size_t to = e.ctrl ? nextWordStop(text, caret, multiline_) : nextCharBoundary(text, caret);
        PushUndo(e.ctrl ? EditNone : EditDelete);
        text.erase(caret, to - caret);
        anchor = caret;
      }
      ClearVerticalState();
      Edited();
      return true;
    }
    case VK_LEFT:
    case VK_RIGHT: {
      const bool left = e.vk == VK_LEFT;
      // Without Shift, an arrow collapses the selection to its edge and moves no further: with
      // units 2 to 5 selected, Left puts the caret at 2 and Right at 5.
      if (!e.shift && HasSelection()) {
        caret = anchor = left ? SelectionStart() : SelectionEnd();
        history.EndGroup();
        ClearVerticalState();
        Refresh();
        return true;
      }
      size_t to;
      if (left) {
        to = e.ctrl ? prevWordStop(text, caret, multiline_) : prevCharBoundary(text, caret);
      } else {
        to = e.ctrl ? nextWordStop(text, caret, multiline_) : nextCharBoundary(text, caret);
      }
      PlaceCaret(to, e.shift);
      return true;
    }
    case VK_INSERT:
      if (e.ctrl) {
        Copy();
        return true;
      }
      if (e.shift) {
        Paste();
        return true;
      }
      return false;
    default:
      break;
  }
  if (e.ctrl) {
    switch (e.vk) {
      case 'A':
        SelectAll();
        return true;
      case 'C':
        Copy();
        return true;
      case 'X':
        Cut();
        return true;
      case 'V':
        Paste();
        return true;
      case 'Z':
        if (e.shift) {
          Redo();
        } else {
          Undo();
        }
        return true;
      case 'Y':
        Redo();
        return true;
      default:
        break;
    }
  }
  return OnEditorKey(e);
}

bool TextEditor::OnChar(wchar_t ch) {
  if (composing) return true;
  // Backspace, Tab, Enter and Ctrl+letter also arrive as control characters, and Ctrl+Backspace as
  // 127. Refusing them here keeps them out of the text.
  if (ch < 32 || ch == 127) return false;
  // A character outside the basic plane arrives as two WM_CHARs: keep the
  // high half until its partner comes, so the pair goes in (or is cut) whole.
  if (isHighSurrogate(ch)) {
    pendingHigh_ = ch;
    return true;
  }
  if (isLowSurrogate(ch)) {
    const wchar_t high = pendingHigh_;
    pendingHigh_ = 0;
    if (high) {
      const wchar_t pair[2] = {high, ch};
      InsertText(std::wstring_view(pair, 2), EditTyping);
    }
    return true;
  }
  // A high half still waiting is forgotten when an ordinary character follows, so it can't pair
  // with a later low half.
  pendingHigh_ = 0;
  InsertText(std::wstring_view(&ch, 1), EditTyping);
  return true;
}

bool TextEditor::OnContextMenu(const ContextMenuEvent& e) {
  Host* h = FindHost();
  if (!h) return false;
  // Ending the composition comes before the flags below are read, so they describe the text the
  // menu will act on.
  if (composing) EndComposition();
  EditMenuSpec spec;
  spec.canUndo = !history.undoStack.empty();
  spec.canRedo = !history.redoStack.empty();
  spec.hasSelection = HasSelection();
  spec.hasText = !text.empty();
  spec.undo = [this] { Undo(); };
  spec.redo = [this] { Redo(); };
  spec.cut = [this] { Cut(); };
  spec.copy = [this] { Copy(); };
  spec.paste = [this] { Paste(); };
  // Runs when the item is chosen, so it checks the selection again instead of relying on
  // spec.hasSelection.
  spec.del = [this] {
    if (!HasSelection()) return;
    PushUndo(EditNone);
    DeleteSelection();
    ClearVerticalState();
    Edited();
  };
  spec.selectAll = [this] { SelectAll(); };
  h->ShowContextMenu(buildEditMenu(spec), e, this);
  return true;
}

Point TextEditor::ContextMenuAnchor() const {
  const Rect r = const_cast<TextEditor*>(this)->CaretRect();
  return {r.left, r.bottom};
}

// A caller that gets a non-null context must hand it back with ImmReleaseContext.
HIMC TextEditor::InputContext() const {
  Host* h = FindHost();
  return h ? ImmGetContext(h->hwnd) : nullptr;
}

namespace {

// Rounds to the nearest pixel: 10.5 DIPs at scale 1.5 are 15.75, which gives 16.
LONG toDevice(float dips, float scale) { return static_cast<LONG>(std::lround(dips * scale)); }

}  // namespace

bool TextEditor::OnImeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  result = 0;
  Host* h = FindHost();
  switch (message) {
    case WM_IME_STARTCOMPOSITION:
      // The composition is shown at the caret, so selected text is removed up front, with its own
      // undo step, instead of when the result arrives.
      if (HasSelection()) {
        PushUndo(EditNone);
        DeleteSelection();
        ClearVerticalState();
        Edited();
      }
      composing = true;
      composition.clear();
      compositionCursor = 0;
      ClearVerticalState();
      PlaceImeWindows();
      return true;
    case WM_IME_ENDCOMPOSITION:
      composing = false;
      composition.clear();
      compositionCursor = 0;
      Refresh();
      return true;
    case WM_IME_COMPOSITION: {
      if (!h) return false;
      HIMC context = ImmGetContext(h->hwnd);
      if (!context) return false;
      // One message can carry both a finished result and the start of the next composition. The
      // result is handled first, so that the new composition sits at the caret after the inserted
      // text.
      if (lParam & GCS_RESULTSTR) {
        const std::wstring resultText = compositionString(context, GCS_RESULTSTR);
        composition.clear();
        compositionCursor = 0;
        // Cleared before InsertText because that refreshes and notifies; the editor must no longer
        // look as if it were composing by then.
        if (!(lParam & GCS_COMPSTR)) composing = false;
        if (!resultText.empty()) InsertText(resultText, EditTyping);
      }
      if (lParam & GCS_COMPSTR) {
        composition = compositionString(context, GCS_COMPSTR);
        size_t cursor = composition.size();
        if (lParam & GCS_CURSORPOS) {
          const LONG c = ImmGetCompositionStringW(context, GCS_CURSORPOS, nullptr, 0);
          // The call reports errors as negative values, and these become 0 as well.
          cursor = c < 1 ? 0 : static_cast<size_t>(c);
        }
        compositionCursor = std::min(cursor, composition.size());
        // A message with neither a result nor a composition string means the composition was
        // emptied, so the shown copy is dropped.
        composing = true;
      } else if (!(lParam & GCS_RESULTSTR)) {
        composition.clear();
        compositionCursor = 0;
      }
      ImmReleaseContext(h->hwnd, context);
      Refresh();
      return true;
    }
    case WM_IME_REQUEST: {
      if (wParam != IMR_QUERYCHARPOSITION || !lParam || !h) return false;
      auto* q = reinterpret_cast<IMECHARPOSITION*>(lParam);
      // The IME's offset may run past the text: answer for the end.
      const size_t shownLength = text.size() + (composing ? composition.size() : 0);
      // dwCharPos counts from the start of the composition, which sits at the caret. With 5 units
      // of text, caret 3, a composition of 2 and dwCharPos 9, the sum 12 is cut to 7.
      const size_t position = std::min<size_t>(std::min(caret, text.size()) + q->dwCharPos, shownLength);
      Point topLeft;
      float lineHeight = 0;
      CharPosition(position, topLeft, lineHeight);
      POINT pt{toDevice(topLeft.x, h->scale), toDevice(topLeft.y, h->scale)};
      ClientToScreen(h->hwnd, &pt);
      q->pt = pt;
      q->cLineHeight = static_cast<UINT>(std::max<LONG>(0, toDevice(lineHeight, h->scale)));
      const Rect r = AbsoluteRect();
      POINT tl{toDevice(r.left, h->scale), toDevice(r.top, h->scale)};
      POINT br{toDevice(r.right, h->scale), toDevice(r.bottom, h->scale)};
      ClientToScreen(h->hwnd, &tl);
      ClientToScreen(h->hwnd, &br);
      q->rcDocument = RECT{tl.x, tl.y, br.x, br.y};
      // A nonzero result tells the input method that the structure has been filled in.
      result = 1;
      return true;
    }
    default:
      return false;
  }
}

void TextEditor::EndComposition() {
  Host* h = FindHost();
  if (h) {
    if (HIMC context = ImmGetContext(h->hwnd)) {
      // Asks for the composition to be committed. If the commit gets through as a result message,
      // OnImeMessage inserts the text and clears the state; if text is still pending afterwards,
      // it is cancelled. The fields are then reset in either case, even without a host or context.
      ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_COMPLETE, 0);
      if (composing && !composition.empty()) ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_CANCEL, 0);
      ImmReleaseContext(h->hwnd, context);
    }
  }
  composing = false;
  composition.clear();
  compositionCursor = 0;
  Refresh();
}

void TextEditor::PlaceImeWindows() {
  Host* h = FindHost();
  if (!h) return;
  HIMC context = ImmGetContext(h->hwnd);
  if (!context) return;
  const Rect r = CaretRect();
  const LONG x = toDevice(r.left, h->scale);
  const LONG top = toDevice(r.top, h->scale);
  const LONG bottom = toDevice(r.bottom, h->scale);
  COMPOSITIONFORM cf{};
  cf.dwStyle = CFS_POINT;
  cf.ptCurrentPos = POINT{x, top};
  ImmSetCompositionWindow(context, &cf);
  CANDIDATEFORM cand{};
  cand.dwIndex = 0;
  // Keeps the candidate list off the caret: it is offered the point below, and the one-pixel
  // column from the caret's top to its bottom is excluded.
  cand.dwStyle = CFS_EXCLUDE;
  cand.ptCurrentPos = POINT{x, bottom};
  cand.rcArea = RECT{x, top, x + 1, bottom};
  ImmSetCandidateWindow(context, &cand);
  ImmReleaseContext(h->hwnd, context);
  MoveSystemCaret();
}

void TextEditor::MoveSystemCaret() {
  if (!systemCaret) return;
  Host* h = FindHost();
  if (!h) return;
  const Rect r = CaretRect();
  SetCaretPos(toDevice(r.left, h->scale), toDevice(r.top, h->scale));
}

// GetCaretBlinkTime returns INFINITE when blinking is turned off and 0 on failure. In both cases
// no timer is set and the caret stays shown.
void TextEditor::RestartCaretBlink() {
  caretVisible = true;
  blinkStart = nowMs();
  const UINT blink = GetCaretBlinkTime();
  if (hasActiveFocus(this) && blink != 0 && blink != INFINITE) ScheduleTimer(static_cast<int>(blink));
}

void TextEditor::OnTimer() {
  if (!hasActiveFocus(this)) {
    caretVisible = true;
    return;
  }
  const UINT blink = GetCaretBlinkTime();
  // Leaving without a new timer is what ends the blinking. With a 500 ms blink and exact ticks,
  // the tick at 15000 ms still toggles and the one at 15500 ms stops with the caret shown.
  if (nowMs() - blinkStart > kBlinkStopMs || blink == 0 || blink == INFINITE) {
    caretVisible = true;
    Invalidate();
    return;
  }
  caretVisible = !caretVisible;
  Invalidate();
  ScheduleTimer(static_cast<int>(blink));
}

void TextEditor::OnStateChanged() {
  const bool live = Host::Reachable(this);
  const bool active = hasActiveFocus(this);
  bool moved = hoverAnim.Retarget(hovered && live ? 1.0f : 0.0f, motionMs(kEditorFadeMs), EaseOut);
  // Retarget stands left of || so that it runs even when the hover animation has already moved.
  moved = focusAnim.Retarget(active && live ? 1.0f : 0.0f, motionMs(kEditorFadeMs), EaseOut) || moved;
  Host* h = FindHost();
  // Windows keeps one caret per message queue, so it is created on gaining active focus and
  // destroyed on losing it. systemCaret must be set before MoveSystemCaret, which returns at once
  // without it.
  if (active && !systemCaret && h) {
    const int height = static_cast<int>(std::ceil(LineHeight() * h->scale));
    if (CreateCaret(h->hwnd, nullptr, 1, height)) {
      systemCaret = true;
      RestartCaretBlink();
      MoveSystemCaret();
    }
  } else if (!active && systemCaret) {
    DestroyCaret();
    systemCaret = false;
  }
  Invalidate();
  if (moved) StartAnimation();
}

// The composition ends before onBlur so that the callback sees the final text. A waiting high
// surrogate is dropped, or it could join a low half typed after focus returns.
void TextEditor::OnFocusChanged(bool focused) {
  if (focused) return;
  if (composing) EndComposition();
  dragSelecting = false;
  pendingHigh_ = 0;
  if (onBlur) onBlur();
}

bool TextEditor::IsAnimating() const { return hoverAnim.Running() || focusAnim.Running(); }

// An error outranks focus for the border and glow colours, but not for the fill. The glow follows
// focusAnim, so an unfocused editor with an error shows the red border while its glow fades out.
// An editor that can't be reached gets flat colours and no glow.
void TextEditor::PaintFrame(Painter& p, bool error) {
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  const Rect r{0, 0, Width(), Height()};
  const Host* h = FindHost();
  const bool focused = h && h->focus == this;
  if (Host::Reachable(this)) {
    const Color fill = focused ? tn.controlFillFocused : theme::mix(tn.controlFill, tn.controlFillHover, hoverAnim.Value());
    const Color border = error     ? pal.danger
                         : focused ? pal.accent
                                   : theme::mix(tn.controlBorder, tn.controlBorderHover, hoverAnim.Value());
    p.DrawGlow(r, 8, error ? pal.danger : pal.accent, focusAnim.Value());
    p.FillRoundRect(r, 8, fill);
    p.StrokeRoundRect(r, 8, border, 1);
  } else {
    p.FillRoundRect(r, 8, pal.raisedSurface);
    p.StrokeRoundRect(r, 8, pal.border, 1);
  }
}

void TextEditor::PaintCaretBar(Painter& p, float x, float top, float height) {
  const float left = p.SnapX(x);
  p.FillRect({left, top, left + p.PixelWidth(1), top + height}, theme::palette.text);
}

}  // namespace ui

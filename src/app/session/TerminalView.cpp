/*
 * Connects the user's keyboard, clipboard and IME to a terminal screen model and a remote shell.
 * Input is turned into bytes and passes through send(), which drops it while the view is not
 * interactive; host output goes into the model, and afterModelChange() then brings the scroll
 * position in step. Lines are numbered absolutely: lineCounter is the number of the live screen's
 * top row and scrollOffset tells how many rows the view is scrolled back, so a selection keeps its
 * place while output arrives. Methods that change what is shown request the repaint themselves,
 * except toLiveScreen(), whose callers do it.
 */
#include "app/session/TerminalView.h"

#include <imm.h>

#include <algorithm>

#include "app/kit/Prompts.h"
#include "app/shell/AppClock.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UserText.h"
#include "core/term/TermKeys.h"
#include "ui/draw/Theme.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/Menu.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr wchar_t kPasteMessage[] = L"每一行都将作为命令立即执行";
constexpr wchar_t kPasteTooLong[] = L"内容过多，仅粘贴前 512 KB";

// The clipboard's Unicode text, empty when there is none or it cannot be opened.
std::wstring clipboard_unicode(HWND owner) {
  std::wstring text;
  if (!OpenClipboard(owner)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(data))) {
      // The block's size bounds the search for the terminator, so text without one is not read
      // past its end.
      const size_t cap = GlobalSize(data) / sizeof(wchar_t);
      text.assign(p, wcsnlen(p, cap));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

}  // namespace

std::wstring term_paste_title(int lines) { return L"粘贴 " + std::to_wstring(lines) + L" 行文字？"; }

// "a\r\nb" gives 2, "a\n" gives 1 and "ab" gives 0, which lets paste() send it without asking.
int term_paste_lines(const std::string& utf8) {
  int breaks = 0;
  bool textAfter = false;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
      ++breaks;
      textAfter = false;
    } else {
      textAfter = true;
    }
  }
  if (breaks == 0) return 0;
  return breaks + (textAfter ? 1 : 0);
}

std::string term_cut_utf8(const std::string& utf8, size_t limit) {
  if (utf8.size() <= limit) return utf8;
  // The byte at cut is the first one dropped. While it is a continuation byte the cut moves back
  // to the lead byte, so the whole character goes: with a limit of 4, "ab" followed by a
  // three-byte character is cut to 2 bytes.
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(utf8[cut]) & 0xC0) == 0x80) --cut;
  return utf8.substr(0, cut);
}

TerminalView::TerminalView() : screen(std::make_unique<TermScreen>(kTermViewCols, kTermViewRows)) {
  bar.owner = this;
}

TerminalView::~TerminalView() = default;

void TerminalView::send(const std::string& bytes) {
  if (!interactive || bytes.empty() || !onInput) return;
  // The copy keeps the function alive if the callee replaces onInput during the call.
  auto callback = onInput;
  callback(bytes);
}

void TerminalView::afterModelChange(uint64_t pushedBefore) {
  (void)pushedBefore;
  const int64_t advanced = static_cast<int64_t>(screen->pushed()) - lineCounter;
  // A view scrolled back stays on the same text: with lineCounter 100 and offset 10 the top line
  // is 90, and after 3 new lines it is 103 - 13 = 90. The history size caps the offset. At offset
  // 0 the view follows the output.
  if (scrollOffset > 0 && advanced > 0) {
    scrollOffset = static_cast<int>(std::min<int64_t>(scrollOffset + advanced, screen->history_size()));
  }
  lineCounter = static_cast<int64_t>(screen->pushed());
  Invalidate();
}

void TerminalView::feed(const std::string& bytes) {
  const uint64_t before = screen->pushed();
  screen->feed(bytes);
  // Replies are taken from the model even when send() will drop them because the view is not
  // interactive.
  std::string replies = screen->take_replies();
  if (replies.size() > kTermMaxReplyBytes) replies.resize(kTermMaxReplyBytes);
  send(replies);
  afterModelChange(before);
}

// Goes straight to the model instead of through feed(), so a notice never sends anything to the
// shell. It starts on a fresh line if the cursor is not in column 0, and resets the colour
// afterwards so that later output does not turn grey.
void TerminalView::writeNotice(const std::wstring& text) {
  if (screen->alternate()) return;
  std::string bytes;
  if (screen->x() != 0) bytes += "\r\n";
  bytes += "\x1b[0;90m";
  bytes += wide_to_utf8(text);
  bytes += "\x1b[0m\r\n";
  const uint64_t before = screen->pushed();
  screen->feed(bytes);
  afterModelChange(before);
}

void TerminalView::toLiveScreen() {
  scrollOffset = 0;
  selectionActive = false;
  selecting = false;
}

// The view's own shortcuts are tested before the key is translated for the shell. False means that
// the key gave no bytes here; its text, if any, arrives through onChar().
bool TerminalView::onKeyDown(int vk, bool shift, bool ctrl, bool alt) {
  // Cleared on each key press, so a shortcut that produced no character cannot swallow the one of
  // a later key.
  swallowNextChar = false;
  const int rows = screen->rows();
  if (shift && !ctrl && (vk == VK_PRIOR || vk == VK_NEXT)) {
    // One row less than a page, so a line of the previous page stays in sight.
    scrollLines(vk == VK_PRIOR ? rows - 1 : -(rows - 1));
    return true;
  }
  if (shift && !ctrl && vk == VK_INSERT) {
    paste();
    return true;
  }
  if (ctrl && shift && !alt && (vk == 'C' || vk == 'A' || vk == 'V')) {
    swallowNextChar = true;
    if (vk == 'C') {
      copySelection();
    } else if (vk == 'A') {
      selectAll();
    } else {
      paste();
    }
    return true;
  }
  // Shift is not tested, because on many layouts the plus sign needs it.
  if (ctrl && !alt && (vk == VK_OEM_PLUS || vk == VK_ADD)) {
    swallowNextChar = true;
    zoomFont(1);
    return true;
  }
  if (ctrl && !shift && !alt && (vk == VK_OEM_MINUS || vk == VK_SUBTRACT || vk == '0' || vk == VK_NUMPAD0)) {
    swallowNextChar = true;
    zoomFont(vk == '0' || vk == VK_NUMPAD0 ? 0 : -1);
    return true;
  }
  if (shift && !ctrl && vk == VK_TAB) {
    // The tab character that follows would otherwise reach the shell after the back-tab sequence.
    swallowNextChar = true;
    toLiveScreen();
    send("\x1b[Z");
    Invalidate();
    return true;
  }
  const std::string bytes =
      term_key_sequence(static_cast<uint32_t>(vk), shift, ctrl, alt, screen->app_cursor_keys());
  if (bytes.empty()) return false;
  toLiveScreen();
  send(bytes);
  Invalidate();
  return true;
}

void TerminalView::onChar(wchar_t unit, bool alt) {
  if (swallowNextChar) {
    swallowNextChar = false;
    return;
  }
  uint32_t code = unit;
  // A character beyond the 16-bit range arrives as two units. The high one waits for the next
  // call; a low one without it is dropped. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    pendingHigh = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (!pendingHigh) return;
    code = 0x10000 + ((static_cast<uint32_t>(pendingHigh) - 0xD800) << 10) + (unit - 0xDC00);
  }
  pendingHigh = 0;
  // Ctrl+C copies while a selection exists. Copying clears the selection, so pressing it again
  // sends the interrupt character.
  if (code == 3 && selectionActive) {
    copySelection();
    return;
  }
  if (code == 22) {
    paste();
    return;
  }
  toLiveScreen();
  // Windows delivers 8 for Backspace and 127 for Ctrl+Backspace, while terminals commonly expect
  // 127 for Backspace, so the two are swapped.
  if (code == 8) {
    code = 127;
  } else if (code == 127) {
    code = 8;
  }
  std::string bytes;
  // Alt is passed on in the usual terminal way, as an escape before the character.
  if (alt) bytes += '\x1b';
  append_utf8(bytes, code);
  send(bytes);
  Invalidate();
}

void TerminalView::paste() {
  if (!interactive || pastePromptOpen) return;
  const std::wstring text = clipboard_unicode(window);
  if (text.empty()) return;
  std::string utf8 = wide_to_utf8(text);
  const bool truncated = utf8.size() > kTermMaxPasteBytes;
  // Cut before counting, so the prompt names the lines that will really be sent.
  if (truncated) utf8 = term_cut_utf8(utf8, kTermMaxPasteBytes);
  const int lines = term_paste_lines(utf8);
  ui::Host* h = FindHost();
  // The question needs a line break, a host and a window; otherwise the text is sent at once.
  if (lines > 0 && h && window) {
    ui::DialogOptions o;
    o.title = term_paste_title(lines);
    o.message = kPasteMessage;
    o.okText = L"粘贴";
    o.cancelText = L"取消";
    // The closure holds its own copy, so the text that was asked about is pasted even if the
    // clipboard changes meanwhile.
    o.onClose = [this, utf8, truncated](bool accepted) {
      pastePromptOpen = false;
      if (accepted) sendPaste(utf8, truncated);
    };
    // Set before the dialog is shown and taken back if it is refused, as paste() does nothing
    // while the flag stands.
    pastePromptOpen = true;
    if (!h->ShowDialog(std::move(o))) pastePromptOpen = false;
    return;
  }
  sendPaste(utf8, truncated);
}

void TerminalView::sendPaste(const std::string& utf8, bool truncated) {
  scrollOffset = 0;
  send(term_paste_text(utf8, screen->bracketed_paste()));
  // Not shown when the view stopped being interactive while the prompt was open, since send()
  // dropped the text then.
  if (truncated && interactive && window) toast(this, theme::Warning, kPasteTooLong);
  Invalidate();
}

bool TerminalView::copySelection() {
  if (!selectionActive) return false;
  const int y1 = static_cast<int>(selAnchor.line - lineCounter);
  const int y2 = static_cast<int>(selEnd.line - lineCounter);
  const std::string text = screen->selection_text(selAnchor.col, y1, selEnd.col, y2);
  ui::setClipboardText(window, utf8_to_wide(text));
  selectionActive = false;
  Invalidate();
  return true;
}

void TerminalView::selectAll() {
  int last = 0;
  // Searches upwards for the lowest row holding something other than a space, so the blank rows
  // beneath the text stay out of the selection. An empty screen ends with row 0.
  for (int row = screen->rows() - 1; row >= 0 && last == 0; --row) {
    for (const TermCell& c : screen->line(row).cells) {
      if (c.ch != 32) {
        last = row;
        break;
      }
    }
  }
  selAnchor = {0, lineCounter - screen->history_size()};
  selEnd = {screen->cols() - 1, lineCounter + last};
  selectionActive = true;
  selecting = false;
  Invalidate();
}

bool TerminalView::isSelected(int col, int64_t line) const {
  if (!selectionActive) return false;
  Cell a = selAnchor;
  Cell b = selEnd;
  if (b.line < a.line || (b.line == a.line && b.col < a.col)) std::swap(a, b);
  if (line < a.line || line > b.line) return false;
  if (line == a.line && col < a.col) return false;
  if (line == b.line && col > b.col) return false;
  return true;
}

void TerminalView::zoomFont(int step) {
  const float size = step == 0 ? kTermFontSize : std::clamp(fontSize + step, kTermFontMin, kTermFontMax);
  if (size == fontSize) return;
  fontSize = size;
  // The format belongs to the old size, and a scale of 0 matches no real one.
  format.Reset();
  formatScale = 0;
  MarkLayoutDirty();
}

// Positive counts go back into the history, negative ones towards the live screen.
void TerminalView::scrollLines(int n) {
  const int next = std::clamp(scrollOffset + n, 0, screen->history_size());
  if (next == scrollOffset) return;
  scrollOffset = next;
  Invalidate();
}

void TerminalView::showMenu(ui::Point at, bool fromKeyboard) {
  ui::Host* h = FindHost();
  if (openMenu || !h || !window) return;
  std::vector<ui::MenuItem> items;
  auto add = [&items](const wchar_t* label, const wchar_t* keys, bool enabled, std::function<void()> run) {
    ui::MenuItem item(label, false, std::move(run));
    item.shortcut = keys;
    item.enabled = enabled;
    items.push_back(std::move(item));
  };
  add(L"复制", L"Ctrl+Shift+C", selectionActive, [this] { copySelection(); });
  add(L"粘贴", L"Ctrl+Shift+V", interactive, [this] { paste(); });
  add(L"全选", L"Ctrl+Shift+A", true, [this] { selectAll(); });
  items.push_back(ui::MenuItem::Separator());
  add(L"放大字号", L"Ctrl +", fontSize < kTermFontMax, [this] { zoomFont(1); });
  add(L"缩小字号", L"Ctrl -", fontSize > kTermFontMin, [this] { zoomFont(-1); });
  add(L"恢复默认字号", L"Ctrl+0", fontSize != kTermFontSize, [this] { zoomFont(0); });
  ui::ContextMenuEvent e;
  e.x = at.x;
  e.y = at.y;
  e.fromKeyboard = fromKeyboard;
  openMenu = h->ShowContextMenu(std::move(items), e, this);
  if (openMenu) {
    // openMenu is a borrowed pointer and also the guard against a second menu, so it must be
    // cleared on closing.
    openMenu->onClosed = [this] { openMenu = nullptr; };
  }
}

bool TerminalView::OnContextMenu(const ui::ContextMenuEvent& e) {
  // A right click copies an existing selection instead of opening the menu; the keyboard still
  // opens it.
  if (!e.fromKeyboard && selectionActive) {
    copySelection();
    return true;
  }
  showMenu({e.x, e.y}, e.fromKeyboard);
  return true;
}

ui::Point TerminalView::ContextMenuAnchor() const {
  const ui::Rect r = AbsoluteRect();
  // The row beneath the cursor, or the bottom edge when scrolling has pushed the cursor out of
  // view: with 30 rows, offset 40 and cursor row 10, 51 becomes 30.
  const int row = std::clamp(scrollOffset + screen->y() + 1, 0, screen->rows());
  return {r.left + cellLeft(screen->x()), r.top + rowTop(row)};
}

void TerminalView::resetTerminal() {
  screen = std::make_unique<TermScreen>(screen->cols(), screen->rows());
  // The new model counts its lines from zero, so the old scroll position and selection would point
  // at lines it does not have.
  lineCounter = 0;
  scrollOffset = 0;
  selecting = false;
  selectionActive = false;
  autoscrollSpeed = 0;
  bar.dragging = false;
  pendingHigh = 0;
  swallowNextChar = false;
  composition.clear();
  interactive = true;
  cursorPhase = true;
  if (focused) ScheduleTimer(kTermBlinkMs);
  Invalidate();
}

void TerminalView::setFocused(bool value) {
  if (value == focused) return;
  focused = value;
  cursorPhase = true;
  if (focused) ScheduleTimer(kTermBlinkMs);
  Invalidate();
}

void TerminalView::setInteractive(bool value) {
  if (interactive == value) return;
  interactive = value;
  cursorPhase = true;
  // WantsIme() returns the value just changed, so the host has to look at it again.
  if (ui::Host* h = FindHost()) h->UpdateImeContext();
  if (interactive && focused) ScheduleTimer(kTermBlinkMs);
  Invalidate();
}

void TerminalView::OnTimer() {
  // Returning without rearming ends the blinking; setFocused() and setInteractive() start it again
  // with the cursor shown.
  if (!focused || !interactive) return;
  cursorPhase = !cursorPhase;
  ScheduleTimer(kTermBlinkMs);
  invalidateCursor();
}

void TerminalView::invalidateCursor() {
  const int row = scrollOffset + screen->y();
  // Scrolling back moves the cursor down and possibly out of the view, and then there is nothing
  // to repaint.
  if (row < 0 || row >= screen->rows() || !composition.empty() || !screen->cursor_visible()) return;
  const float x = cellLeft(screen->x());
  const float y = rowTop(row);
  InvalidateRect({x - 1, y - 1, x + cellWidth + 1, y + lineHeight + 1});
}

// Returns false in every case: the composition is copied for drawing, but the message is not
// claimed.
bool TerminalView::OnImeMessage(UINT message, WPARAM, LPARAM lParam, LRESULT&) {
  if (message == WM_IME_REQUEST) return false;
  const std::wstring before = composition;
  if (message == WM_IME_ENDCOMPOSITION) {
    composition.clear();
  } else if (message == WM_IME_COMPOSITION && (lParam & GCS_COMPSTR)) {
    if (ui::Host* h = FindHost()) {
      if (HIMC context = ImmGetContext(h->hwnd)) {
        composition = ui::compositionString(context, GCS_COMPSTR);
        ImmReleaseContext(h->hwnd, context);
      }
    }
  } else if (message == WM_IME_COMPOSITION) {
    // A composition message without a composition string leaves nothing to show, for instance when
    // it brings just the result.
    composition.clear();
  } else {
    placeImeWindow();
  }
  if (composition != before) Invalidate();
  return false;
}

void TerminalView::placeImeWindow() {
  ui::Host* h = FindHost();
  if (!h) return;
  HIMC context = ImmGetContext(h->hwnd);
  if (!context) return;
  const ui::Rect r = AbsoluteRect();
  COMPOSITIONFORM form{};
  form.dwStyle = CFS_POINT;
  // The IME expects pixels, hence the scale. The point lies one row beneath the cursor, which
  // leaves the line being typed uncovered.
  form.ptCurrentPos.x = static_cast<LONG>((r.left + cellLeft(screen->x())) * h->scale);
  form.ptCurrentPos.y = static_cast<LONG>((r.top + rowTop(scrollOffset + screen->y() + 1)) * h->scale);
  ImmSetCompositionWindow(context, &form);
  ImmReleaseContext(h->hwnd, context);
}

void TerminalView::OnStateChanged() {
  // The bar stays highlighted while it is being dragged, even with the pointer outside the view.
  if (!hovered && !bar.dragging && barHovered) {
    barHovered = false;
    bar.hovered = false;
    Invalidate();
  }
}

}  // namespace kelvaron

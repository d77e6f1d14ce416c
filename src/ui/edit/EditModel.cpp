/*
 * Supplies the text rules an edit field needs: undo history, cleaning of incoming text, caret and
 * word movement, length limits, pasting and the context menu. Apart from the history, the
 * functions keep no state and take the text as UTF-16 units with positions counted in units.
 * Incoming clipboard text is cut and stripped of lone surrogates by readClipboardText, while line
 * breaks, tabs and control characters are left to the normalize functions. The movement functions
 * accept positions past the end and clamp them.
 */
#include "ui/edit/EditModel.h"

#include <cwctype>

#include "ui/draw/Animation.h"
#include "ui/widget/Host.h"
#include "ui/widget/MenuItem.h"

namespace ui {

// Takes the state before an edit. An edit of the same kind within kUndoGroupMs of the previous one
// adds no snapshot, so undo returns to the start of the run. lastTime moves with every edit, so
// steady typing stays one step however long it lasts.
void EditHistory::Push(int kind, const EditSnapshot& before) {
  const double now = nowMs();
  if (kind == EditNone || kind != lastKind || now - lastTime >= kUndoGroupMs || undoStack.empty()) {
    undoStack.push_back(before);
    // Drops the oldest step.
    if (undoStack.size() > kMaxUndoSteps) undoStack.erase(undoStack.begin());
  }
  // A new edit makes the undone states unreachable, even when it joins a group.
  redoStack.clear();
  lastTime = now;
  lastKind = kind;
}

// Swaps the caller's state with the top of the stack, parking the present one for Redo; on false,
// current is untouched.
bool EditHistory::Undo(EditSnapshot& current) {
  if (undoStack.empty()) return false;
  redoStack.push_back(std::move(current));
  current = std::move(undoStack.back());
  undoStack.pop_back();
  // Ends the group, so the next edit gets its own step even if it follows at once.
  lastKind = EditNone;
  return true;
}

bool EditHistory::Redo(EditSnapshot& current) {
  if (redoStack.empty()) return false;
  undoStack.push_back(std::move(current));
  current = std::move(redoStack.back());
  redoStack.pop_back();
  lastKind = EditNone;
  return true;
}

void EditHistory::Clear() {
  undoStack.clear();
  redoStack.clear();
  lastKind = EditNone;
}

// The order of tests matters: wide spaces count as space, and ideographs as wide before iswalnum
// sees them. Surrogates also fall in the wide range, so a run of one class does not split a pair.
CharClass charClass(wchar_t unit) {
  if (std::iswspace(unit)) return CharSpace;
  if (unit >= 0x2E80) return CharWide;
  if (std::iswalnum(unit) || unit == L'_') return CharWord;
  return CharOther;
}

namespace {

bool isDropped(wchar_t u) { return (u < 32 && u != L'\r' && u != L'\n' && u != L'\t') || u == 127; }

// CR, LF and CR LF each count as one break. With "a\r\n\tb", multiline gives a, a newline, four
// spaces and b; single-line gives a, two spaces and b.
std::wstring normalize(std::wstring_view in, bool multiline) {
  std::wstring out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const wchar_t u = in[i];
    if (u == L'\r') {
      if (i + 1 < in.size() && in[i + 1] == L'\n') ++i;
      out.push_back(multiline ? L'\n' : L' ');
    } else if (u == L'\n') {
      out.push_back(multiline ? L'\n' : L' ');
    } else if (u == L'\t') {
      out.append(multiline ? 4 : 1, L' ');
    } else if (!isDropped(u)) {
      out.push_back(u);
    }
  }
  return out;
}

}  // namespace

std::wstring normalizeMultiline(std::wstring_view text) { return normalize(text, true); }
std::wstring normalizeSingleLine(std::wstring_view text) { return normalize(text, false); }

size_t prevCharBoundary(std::wstring_view text, size_t p) {
  p = std::min(p, text.size());
  // Also keeps the p - 2 below from wrapping around.
  if (p <= 1) return 0;
  if (isLowSurrogate(text[p - 1]) && isHighSurrogate(text[p - 2])) return p - 2;
  return p - 1;
}

size_t nextCharBoundary(std::wstring_view text, size_t p) {
  const size_t n = text.size();
  if (p >= n) return n;
  if (isHighSurrogate(text[p]) && p + 1 < n && isLowSurrogate(text[p + 1])) return p + 2;
  return p + 1;
}

// Skips one run of a class, then the spaces after it: in "foo  bar", 0 goes to 5. In multiline
// text it stops before a line break, and from the break itself moves just past it.
size_t nextWordStop(std::wstring_view text, size_t p, bool multiline) {
  const size_t n = text.size();
  if (p >= n) return n;
  if (multiline && text[p] == L'\n') return p + 1;
  if (!std::iswspace(text[p])) {
    const CharClass c = charClass(text[p]);
    while (p < n && charClass(text[p]) == c) ++p;
  }
  while (p < n && std::iswspace(text[p]) && !(multiline && text[p] == L'\n')) ++p;
  return p;
}

// Mirror of nextWordStop, but spaces come first: in "foo  bar", 8 goes to 5 and 5 goes to 0.
size_t prevWordStop(std::wstring_view text, size_t p, bool multiline) {
  p = std::min(p, text.size());
  while (p > 0 && std::iswspace(text[p - 1]) && !(multiline && text[p - 1] == L'\n')) --p;
  if (p == 0) return 0;
  if (multiline && text[p - 1] == L'\n') return p - 1;
  const CharClass c = charClass(text[p - 1]);
  while (p > 0 && charClass(text[p - 1]) == c) --p;
  return p;
}

std::pair<size_t, size_t> wordAt(std::wstring_view text, size_t p, bool multiline) {
  const size_t n = text.size();
  if (n == 0) return {0, 0};
  // At the end of the text the last character is used: in "ab cd", 5 selects 3 to 5.
  const size_t q = std::min(p, n - 1);
  if (multiline && text[q] == L'\n') return {std::min(p, n), std::min(p, n)};
  const CharClass c = charClass(text[q]);
  size_t s = q;
  size_t e = q + 1;
  // A line break shares the class of spaces, so it needs its own test to keep the selection on one
  // line.
  auto joins = [&](wchar_t u) { return charClass(u) == c && !(multiline && u == L'\n'); };
  while (s > 0 && joins(text[s - 1])) --s;
  while (e < n && joins(text[e])) ++e;
  return {s, e};
}

// A maxLength of 0 means no limit. The selection is about to be replaced, so it counts as free:
// limit 10, length 8 and selection 3 leave room for 5.
std::wstring_view fitToRoom(std::wstring_view s, size_t maxLength, size_t textLength, size_t selectionLength) {
  if (maxLength == 0) return s;
  const size_t kept = textLength - std::min(selectionLength, textLength);
  // Text already over the limit leaves no room; the plain subtraction would wrap to a huge number.
  const size_t room = maxLength > kept ? maxLength - kept : 0;
  if (s.size() <= room) return s;
  size_t n = room;
  if (n > 0 && isHighSurrogate(s[n - 1])) --n;
  return s.substr(0, n);
}

std::wstring dropLoneSurrogates(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t u = text[i];
    if (isHighSurrogate(u)) {
      if (i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
        out.push_back(u);
        out.push_back(text[++i]);
      }
    } else if (!isLowSurrogate(u)) {
      out.push_back(u);
    }
  }
  return out;
}

std::wstring readClipboardText(HWND owner) {
  std::wstring out;
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenClipboard(owner)) return out;
  // The clipboard keeps ownership of the block, so it is copied and unlocked, not freed.
  if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
    // The block may come from any process: it need not hold a terminator,
    // and its size may be odd or huge. Read within its size, and only as far
    // as the paste limit (one unit more, to see whether a pair is cut).
    const size_t units = GlobalSize(block) / sizeof(wchar_t);
    if (const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(block))) {
      const size_t scan = std::min(units, kMaxPasteUnits + 1);
      size_t n = 0;
      while (n < scan && p[n] != L'\0') ++n;
      out.assign(p, n);
      GlobalUnlock(block);
    }
  }
  CloseClipboard();
  if (out.size() > kMaxPasteUnits) {
    size_t n = kMaxPasteUnits;
    // out holds one unit past the limit here, so out[n] is readable.
    if (isHighSurrogate(out[n - 1]) && isLowSurrogate(out[n])) --n;
    out.resize(n);
  }
  return dropLoneSurrogates(out);
}

// The widget must hold focus within its window, and the window must be focused too.
bool hasActiveFocus(const Widget* widget) {
  const Host* h = widget ? widget->FindHost() : nullptr;
  return h && h->focus == widget && h->windowFocused;
}

std::vector<MenuItem> buildEditMenu(const EditMenuSpec& spec) {
  const bool canPaste = IsClipboardFormatAvailable(CF_UNICODETEXT) != FALSE;
  std::vector<MenuItem> rows;
  auto row = [&](const wchar_t* label, const wchar_t* shortcut, bool flag, const std::function<void()>& action) {
    MenuItem m(label, false, action);
    m.shortcut = shortcut;
    // A row without an action stays in the menu but is disabled, so the row order is constant.
    m.enabled = flag && static_cast<bool>(action);
    rows.push_back(std::move(m));
  };
  row(L"撤销", L"Ctrl+Z", spec.canUndo, spec.undo);
  row(L"重做", L"Ctrl+Y", spec.canRedo, spec.redo);
  rows.push_back(MenuItem::Separator());
  row(L"剪切", L"Ctrl+X", spec.hasSelection, spec.cut);
  row(L"复制", L"Ctrl+C", spec.hasSelection, spec.copy);
  row(L"粘贴", L"Ctrl+V", canPaste, spec.paste);
  row(L"删除", L"Del", spec.hasSelection, spec.del);
  rows.push_back(MenuItem::Separator());
  row(L"全选", L"Ctrl+A", spec.hasText, spec.selectAll);
  return rows;
}

}  // namespace ui

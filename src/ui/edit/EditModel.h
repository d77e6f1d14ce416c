// The editing model both text editors run: how incoming text is cleaned,
// filtered and cut to the room left, where the caret may stop (characters
// and words), how edits are grouped for undo, how clipboard text is read, and
// the rows of the editors' context menu.
//
// Positions, lengths and limits count UTF-16 units; a surrogate pair is 2.
// Window thread only; the only time source is ui::nowMs.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

class Widget;
struct MenuItem;

struct EditSnapshot {
  std::wstring text;
  size_t caret = 0;
  size_t anchor = 0;
};

// The grouping kind given with each edit; kinds 1 to 3 join a running group.
enum EditKind : int { EditNone = 0, EditTyping = 1, EditBackspace = 2, EditDelete = 3 };

// Undo steps, at most this many after a push.
constexpr size_t kMaxUndoSteps = 100;
// Edits of one kind closer together than this join one step.
constexpr double kUndoGroupMs = 1500;
// Longest pasted text taken, in units (1 MiB). Clipboard text may come from
// the remote host, and every refresh lays the whole text out again.
constexpr size_t kMaxPasteUnits = 524288;

class EditHistory {
 public:
  void Push(int kind, const EditSnapshot& before);
  bool Undo(EditSnapshot& current);
  bool Redo(EditSnapshot& current);
  void Clear();
  // Ends the open group: the next edit starts a new step.
  void EndGroup() { lastKind = EditNone; }

  std::vector<EditSnapshot> undoStack;  // oldest first
  std::vector<EditSnapshot> redoStack;  // oldest first
  int lastKind = EditNone;
  double lastTime = 0;
};

enum CharClass : int { CharSpace = 0, CharWord = 1, CharWide = 2, CharOther = 3 };

CharClass charClass(wchar_t unit);

inline bool isHighSurrogate(wchar_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(wchar_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::wstring normalizeMultiline(std::wstring_view text);
std::wstring normalizeSingleLine(std::wstring_view text);

size_t prevCharBoundary(std::wstring_view text, size_t position);
size_t nextCharBoundary(std::wstring_view text, size_t position);

// Word stops. With `multiline` line feeds end words and runs of space: the
// backward stop crosses at most one line break, and so does the forward one
// when it starts right in front of a line feed (it would not move otherwise).
size_t prevWordStop(std::wstring_view text, size_t position, bool multiline);
size_t nextWordStop(std::wstring_view text, size_t position, bool multiline);
// The word under a position as (start, end); never across a line feed when
// `multiline`.
std::pair<size_t, size_t> wordAt(std::wstring_view text, size_t position, bool multiline);

// What an insertion may add: `text` cut to the room maxLength leaves after the
// selection is replaced, never splitting a surrogate pair. maxLength 0 means
// no limit.
std::wstring_view fitToRoom(std::wstring_view text, size_t maxLength, size_t textLength, size_t selectionLength);

// Drops surrogate halves without their partner.
std::wstring dropLoneSurrogates(std::wstring_view text);

// The clipboard's text, read within the size of its memory block, up to the
// first zero, cut to kMaxPasteUnits on a character boundary and without lone
// surrogates. Empty when there is no text or the clipboard cannot be opened.
std::wstring readClipboardText(HWND owner);

// The widget is attached, it has its Host's focus and the window has the
// keyboard focus.
bool hasActiveFocus(const Widget* widget);

struct EditMenuSpec {
  bool canUndo = false;
  bool canRedo = false;
  bool hasSelection = false;
  bool hasText = false;
  std::function<void()> undo, redo, cut, copy, paste, del, selectAll;
};

// The rows of an editor's context menu.
std::vector<MenuItem> buildEditMenu(const EditMenuSpec& spec);

}  // namespace ui

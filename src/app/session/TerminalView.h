// The widget that shows one remote terminal: the character grid of the
// controller's screen model drawn in a monospaced DirectWrite font, a
// scroll-back through the model's history, mouse selection with copy, paste
// (asking first for several lines), font zoom, a context menu and the IME.
// Key presses, characters, pastes and IME results become the bytes the
// remote shell expects; they leave through onInput. Host output comes in
// through feed.
//
// The terminal window delivers every keyboard message through onKeyDown and
// onChar; the widget's own keyboard slots are not used.
//
// UI thread only. The painting half lives in TerminalViewPaint.cpp, the
// mouse half in TerminalViewMouse.cpp.
#pragma once

#include <dwrite.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/term/TermScreen.h"
#include "ui/scroll/ScrollBar.h"
#include "ui/widget/Widget.h"

namespace ui {
class Menu;
}

namespace kelvaron {

constexpr int kTermViewCols = 100;
constexpr int kTermViewRows = 30;
constexpr float kTermPadding = 6;
constexpr float kTermBarWidth = 12;
constexpr float kTermFontSize = 14;
constexpr float kTermFontMin = 12;
constexpr float kTermFontMax = 24;
constexpr int kTermBlinkMs = 530;
constexpr size_t kTermMaxPasteBytes = 524288;
// Answers to the shell's status queries sent back per feed at most; a flood
// of queries beyond it is not answered.
constexpr size_t kTermMaxReplyBytes = 4096;
constexpr uint32_t kTermBackground = 0x0C0C0C;
constexpr uint32_t kTermSelection = 0x264F78;

// The text of a paste prompt: "粘贴 %1 行文字？".
std::wstring term_paste_title(int lines);
// Line breaks of a text: CR, LF and CR LF count once each, plus one when
// text follows the last break; 0 without any break.
int term_paste_lines(const std::string& utf8);
// The text cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string term_cut_utf8(const std::string& utf8, size_t limit);

#if defined(KELVARON_TEST_BUILD)
// Test builds: the view's font family when not empty (in place of the
// system's monospaced one), so that the measuring fallbacks can be reached.
void set_terminal_font_family_for_tests(const std::wstring& family);
#endif

class TerminalView : public ui::Widget {
 public:
  struct Cell {
    int col = 0;
    int64_t line = 0;  // absolute line
  };

  TerminalView();
  ~TerminalView() override;

  std::function<void(const std::string& bytes)> onInput;
  std::function<void(int cols, int rows)> onResize;

  // Host output.
  void feed(const std::string& bytes);
  // A grey status line, unless the shell shows its alternate screen.
  void writeNotice(const std::wstring& text);
  bool onKeyDown(int vk, bool shift, bool ctrl, bool alt);
  void onChar(wchar_t unit, bool alt);
  void paste();
  void sendPaste(const std::string& utf8, bool truncated);
  bool copySelection();
  void selectAll();
  void zoomFont(int step);
  void scrollLines(int n);
  void showMenu(ui::Point at, bool fromKeyboard);
  // A fresh screen model of the current size and a reset view (interactive,
  // cursor shown, blink restarted when focused).
  void resetTerminal();
  // The hosting window became active or inactive.
  void setFocused(bool value);
  void setInteractive(bool value);

  // Geometry helpers (local DIPs).
  float cellLeft(int col) const { return kTermPadding + col * cellWidth; }
  float rowTop(int row) const { return kTermPadding + row * lineHeight; }
  // The cell under a local point, clamped into the grid.
  Cell cellAt(ui::Point p) const;
  int64_t absoluteLine(int displayRow) const { return lineCounter + displayRow - scrollOffset; }
  bool isSelected(int col, int64_t line) const;
  bool hasMenu() const { return openMenu != nullptr; }
  const TermScreen& model() const { return *screen; }
  TermScreen& model() { return *screen; }

  // ui::Widget.
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  bool WantsIme() const override { return interactive; }
  int Cursor() const override;
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseMove(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnCaptureLost() override;
  bool OnWheel(float notches, ui::Point local) override;
  void OnStateChanged() override;
  void OnTimer() override;
  void OnAnimationFrame() override;
  bool IsAnimating() const override { return autoscrollSpeed != 0; }
  bool OnImeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  bool OnContextMenu(const ui::ContextMenuEvent& e) override;
  ui::Point ContextMenuAnchor() const override;

  std::unique_ptr<TermScreen> screen;
  HWND window = nullptr;
  bool interactive = true;
  bool focused = false;
  bool cursorPhase = true;
  bool swallowNextChar = false;
  wchar_t pendingHigh = 0;
  int scrollOffset = 0;
  int64_t lineCounter = 0;
  bool selecting = false;
  bool selectionActive = false;
  Cell selAnchor;
  Cell selEnd;
  int autoscrollSpeed = 0;
  int64_t lastAutoscrollMs = 0;
  ui::Point lastDrag;
  int64_t lastDoubleClickMs = 0;
  int64_t lastDoubleClickLine = 0;
  ui::ScrollBar bar;
  bool barHovered = false;
  ui::Menu* openMenu = nullptr;
  bool pastePromptOpen = false;
  std::wstring composition;
  Microsoft::WRL::ComPtr<IDWriteTextFormat> format;
  // Double-width characters and the composition: the interface's family,
  // whose fonts hold the CJK glyphs a monospaced font often lacks (Wine's
  // DirectWrite does not fall back to another font by itself).
  Microsoft::WRL::ComPtr<IDWriteTextFormat> wideFormat;
  float fontSize = kTermFontSize;
  float zoomRemainder = 0;
  float formatScale = 0;
  float cellWidth = 8;
  float lineHeight = 18;

 private:
  // Builds the text format and the cell metrics for the DPI scale; false
  // when no format can be had.
  bool ensureFormat(float scale);
  void afterModelChange(uint64_t pushedBefore);
  void send(const std::string& bytes);
  void toLiveScreen();
  void invalidateCursor();
  void placeImeWindow();
  void updateBar();
  void selectWordOrLine(const ui::MouseEvent& e, const Cell& at);
  void extendDrag(ui::Point p);
  void endDrags();
};

}  // namespace kelvaron

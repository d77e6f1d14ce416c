// The terminal view's text format, grid size and painting.
#include <algorithm>
#include <cmath>

#include "app/session/TerminalView.h"
#include "core/base/Log.h"
#include "core/base/UserText.h"
#include "ui/draw/Painter.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// When set, it replaces the family choice in ensureFormat. It is read only during a rebuild, so a
// format already built for the same scale keeps its family.
std::wstring g_family_for_tests;

// Created on the first call and kept for the process. A failure is kept too: later calls return
// null without trying or logging again, so callers test the result.
IDWriteFactory* terminal_dwrite() {
  static Microsoft::WRL::ComPtr<IDWriteFactory> factory = [] {
    Microsoft::WRL::ComPtr<IDWriteFactory> made;
    const HRESULT hr = DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                           reinterpret_cast<IUnknown**>(made.GetAddressOf()));
    if (FAILED(hr)) LOG_WARN("terminal: no DirectWrite factory (0x%08lx)", static_cast<unsigned long>(hr));
    return made;
  }();
  return factory.Get();
}

bool has_family(IDWriteFactory* factory, const wchar_t* family) {
  Microsoft::WRL::ComPtr<IDWriteFontCollection> fonts;
  if (FAILED(factory->GetSystemFontCollection(fonts.GetAddressOf(), FALSE)) || !fonts) return false;
  UINT32 index = 0;
  BOOL exists = FALSE;
  return SUCCEEDED(fonts->FindFamilyName(family, &index, &exists)) && exists;
}

ui::Color rgb(uint32_t value, float alpha = 1.0f) { return ui::Rgb(value & 0xFFFFFF, alpha); }

// The faint foreground: 55 % of the way towards the background per channel.
uint32_t faint(uint32_t fg, uint32_t bg) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const float c = static_cast<float>((fg >> shift) & 0xFF);
    const float b = static_cast<float>((bg >> shift) & 0xFF);
    // Adding 0.5 rounds to nearest: a channel of 200 over 0 becomes 90, and 255 over 0 becomes
    // 115.
    out |= static_cast<uint32_t>(c + (b - c) * 0.55f + 0.5f) << shift;
  }
  return out;
}

struct CellColours {
  uint32_t fg;
  uint32_t bg;
};

// The order matters. Inverse swaps first, so faint blends towards the background really used;
// selection comes last and replaces only the background, so the text colour is the same selected
// or not.
CellColours colours_of(const TermCell& c, bool selected) {
  uint32_t fg = term_color_rgb(c.fg, true);
  uint32_t bg = term_color_rgb(c.bg, false);
  if (c.flags & kCellInverse) std::swap(fg, bg);
  if (c.flags & kCellFaint) fg = faint(fg, bg);
  if (selected) bg = kTermSelection;
  return {fg, bg};
}

// Code points above 0xFFFF become a surrogate pair, as UTF-16 needs: U+1F600 leaves 0xF600 after
// the subtraction and gives D83D DE00.
void append_unit(std::wstring& out, uint32_t cp) {
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (cp >> 10));
    out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<wchar_t>(cp);
  }
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_terminal_font_family_for_tests(const std::wstring& family) { g_family_for_tests = family; }
#endif

// Rebuilds the formats and cell metrics when there is no format or the scale differs. Only the
// scale is compared, so a new fontSize takes effect once format has been reset. After a failure
// format stays null, and the next call tries again.
bool TerminalView::ensureFormat(float scale) {
  if (format && formatScale == (scale > 0 ? scale : 1.0f)) return true;
  formatScale = scale > 0 ? scale : 1.0f;
  format.Reset();
  wideFormat.Reset();
  IDWriteFactory* factory = terminal_dwrite();
  if (!factory) return false;
  std::wstring family = g_family_for_tests;
  if (family.empty()) family = has_family(factory, L"Cascadia Mono") ? L"Cascadia Mono" : L"Consolas";
  HRESULT hr = factory->CreateTextFormat(family.c_str(), nullptr, DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                         DWRITE_FONT_STRETCH_NORMAL, fontSize, L"zh-CN", format.GetAddressOf());
  if (FAILED(hr) || !format) {
    LOG_WARN("terminal: no text format (0x%08lx)", static_cast<unsigned long>(hr));
    format.Reset();
    return false;
  }
  format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
  float naturalHeight = 0;
  float baseline = 0;
  float width = 0;
  Microsoft::WRL::ComPtr<IDWriteTextLayout> probe;
  // One "0" is laid out to measure the column width, the natural line height and the baseline that
  // the whole grid is built on.
  if (SUCCEEDED(factory->CreateTextLayout(L"0", 1, format.Get(), 1000, 1000, probe.GetAddressOf())) && probe) {
    DWRITE_TEXT_METRICS m{};
    if (SUCCEEDED(probe->GetMetrics(&m))) width = m.widthIncludingTrailingWhitespace;
    DWRITE_LINE_METRICS line{};
    UINT32 count = 0;
    if (SUCCEEDED(probe->GetLineMetrics(&line, 1, &count)) && count >= 1) {
      naturalHeight = line.height;
      baseline = line.baseline;
    }
  }
  // Estimates from the font size stand in for failed measurements, so the divisions by cellWidth
  // and lineHeight stay meaningful. At size 20 they are 11 wide, 24 high and a baseline of 19.
  cellWidth = width > 1 ? width : 0.55f * fontSize;
  if (!(naturalHeight > 1)) {
    naturalHeight = 1.2f * fontSize;
    baseline = 0.95f * fontSize;
  }
  const float s = formatScale;
  // Two units of spacing are added and the height is rounded up to whole device pixels, so rows do
  // not drift to fractions of a pixel: a natural 16.3 at scale 1.5 becomes 28 pixels, about 18.67
  // units.
  lineHeight = std::ceil((naturalHeight + 2) * s) / s;
  const float base = std::round(((lineHeight - naturalHeight) / 2 + baseline) * s) / s;
  format->SetLineSpacing(DWRITE_LINE_SPACING_METHOD_UNIFORM, lineHeight, base);
  // Wide characters use the interface font if the host has a different one, otherwise the terminal
  // font. Both formats get the same line height and baseline, so mixed runs sit on one line.
  wideFormat = format;
  const ui::Host* h = FindHost();
  if (h && !h->textStyles.Family().empty() && h->textStyles.Family() != family) {
    Microsoft::WRL::ComPtr<IDWriteTextFormat> wide;
    if (SUCCEEDED(factory->CreateTextFormat(h->textStyles.Family().c_str(), nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                            DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, fontSize, L"zh-CN",
                                            wide.GetAddressOf()))) {
      wide->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
      wide->SetLineSpacing(DWRITE_LINE_SPACING_METHOD_UNIFORM, lineHeight, base);
      wideFormat = wide;
    }
  }
  return true;
}

ui::Size TerminalView::Measure(const ui::LayoutContext&, float availableWidth) { return {availableWidth, 120}; }

// Fits the grid to the view and tells the listener only when its size changed. Partial cells are
// dropped: a width of 820 with cells 8 wide gives 100 columns. The lower limits hold even if the
// view is too small to show them.
void TerminalView::Layout(const ui::LayoutContext& context) {
  if (!ensureFormat(context.scale)) return;
  const int cols = std::clamp(static_cast<int>((Width() - 20) / cellWidth), 20, 500);
  const int rows = std::clamp(static_cast<int>((Height() - 12) / lineHeight), 5, 200);
  if (cols != screen->cols() || rows != screen->rows()) {
    screen->resize(cols, rows);
    // The base of the absolute line numbers is taken afresh after the resize. Selection ends were
    // stored against the old grid, so the selection and a running drag are dropped.
    lineCounter = static_cast<int64_t>(screen->pushed());
    scrollOffset = std::min(scrollOffset, screen->history_size());
    selectionActive = false;
    selecting = false;
    if (onResize) {
      // The call goes through a copy, so the handler may replace onResize while it runs.
      auto callback = onResize;
      callback(cols, rows);
    }
  }
  updateBar();
}

// The track is in view coordinates, while viewSize and contentSize count lines, as do the
// positions passed to the bar.
void TerminalView::updateBar() {
  bar.track = {Width() - kTermBarWidth, 0, Width(), Height()};
  bar.viewSize = static_cast<float>(screen->rows());
  bar.contentSize = static_cast<float>(screen->rows() + screen->history_size());
}

// Paints from back to front: background, then row by row the coloured cells and their text, then
// the cursor or composition, and the scroll bar on top. Without a text format only the background
// appears.
void TerminalView::Paint(ui::Painter& p) {
  const ui::Rect local{0, 0, Width(), Height()};
  p.FillRect(local, rgb(kTermBackground));
  if (!ensureFormat(p.scale())) return;
  IDWriteFactory* factory = terminal_dwrite();
  p.PushClip(local);
  const ui::Rect clip = p.CurrentClip();
  const ui::Point origin = p.translation();
  // The clip is moved into the view's own coordinates so that rows wholly outside it can be
  // skipped.
  const float clipTop = clip.top - origin.y;
  const float clipBottom = clip.bottom - origin.y;
  const int rows = screen->rows();
  const int cols = screen->cols();
  std::wstring run;
  for (int i = 0; i < rows; ++i) {
    const float top = rowTop(i);
    if (top + lineHeight <= clipTop || top >= clipBottom) continue;
    const int64_t abs = absoluteLine(i);
    // Negative indices reach into the history: with scrollOffset 3 the top row shows line -3.
    const TermRow& row = screen->line(i - scrollOffset);
    const int n = std::min(cols, static_cast<int>(row.cells.size()));
    // Background runs.
    int start = 0;
    uint32_t runBg = 0;
    // Cells of equal background are filled as one rectangle. The loop goes one step past the last
    // cell, where ~0u differs from the cell colours and closes the last run. Runs in the default
    // background need no fill.
    for (int c = 0; c <= n; ++c) {
      const uint32_t bg = c < n ? colours_of(row.cells[c], isSelected(c, abs)).bg : ~0u;
      if (c == 0) {
        runBg = bg;
        continue;
      }
      if (bg != runBg) {
        if (runBg != kTermBackground) p.FillRect({cellLeft(start), top, cellLeft(c), top + lineHeight}, rgb(runBg));
        start = c;
        runBg = bg;
      }
    }
    // Text runs.
    for (int c = 0; c < n;) {
      const TermCell& first = row.cells[c];
      // The second half of a wide character is covered by its first half. Blanks are skipped
      // unless underlined, since the line still has to be drawn.
      if ((first.flags & kCellWideSecond) || (first.ch == 32 && !(first.flags & kCellUnderline))) {
        ++c;
        continue;
      }
      // Selection is left out because it does not alter the text colour; a selection edge
      // therefore does not split a run.
      const CellColours colours = colours_of(first, false);
      const uint8_t style = first.flags & (kCellBold | kCellUnderline);
      run.clear();
      append_unit(run, first.ch);
      int end = c + 1;
      // Only ASCII is joined into runs. Each other character gets its own layout at its own cell,
      // so a glyph of unexpected width cannot shift the text after it.
      if (first.ch < 128) {
        while (end < n) {
          const TermCell& next = row.cells[end];
          if (next.ch >= 128 || (next.flags & (kCellBold | kCellUnderline)) != style ||
              colours_of(next, false).fg != colours.fg || (next.flags & kCellWideSecond)) {
            break;
          }
          append_unit(run, next.ch);
          ++end;
        }
      }
      Microsoft::WRL::ComPtr<IDWriteTextLayout> layout;
      IDWriteTextFormat* runFormat = (first.flags & kCellWideFirst) ? wideFormat.Get() : format.Get();
      if (factory && SUCCEEDED(factory->CreateTextLayout(run.c_str(), static_cast<UINT32>(run.size()), runFormat,
                                                         4000, lineHeight, layout.GetAddressOf()))) {
        const DWRITE_TEXT_RANGE all{0, static_cast<UINT32>(run.size())};
        if (style & kCellBold) layout->SetFontWeight(DWRITE_FONT_WEIGHT_BOLD, all);
        if (style & kCellUnderline) layout->SetUnderline(TRUE, all);
        p.DrawTextLayout(layout.Get(), {cellLeft(c), top}, rgb(colours.fg));
      }
      c = end;
    }
  }
  // Cursor or composition.
  const int cursorRow = scrollOffset + screen->y();
  // Scrolling back moves the cursor down: at screen row 20 with offset 5 it falls on row 25,
  // outside a grid of 24, and neither cursor nor composition is drawn.
  if (cursorRow >= 0 && cursorRow < rows) {
    const float x = cellLeft(screen->x());
    const float y = rowTop(cursorRow);
    if (!composition.empty()) {
      Microsoft::WRL::ComPtr<IDWriteTextLayout> layout;
      if (factory && SUCCEEDED(factory->CreateTextLayout(composition.c_str(), static_cast<UINT32>(composition.size()),
                                                         wideFormat.Get(), 4000, lineHeight, layout.GetAddressOf()))) {
        DWRITE_TEXT_METRICS m{};
        layout->GetMetrics(&m);
        const float w = m.widthIncludingTrailingWhitespace;
        // Text being composed near the right edge is shifted left to fit, but not past the left
        // padding: in a view 800 wide, text 100 wide at x 750 starts at 686.
        const float left = std::max(kTermPadding, std::min(x, Width() - 14 - w));
        layout->SetUnderline(TRUE, {0, static_cast<UINT32>(composition.size())});
        p.FillRect({left, y, left + w, y + lineHeight}, rgb(kTermSelection));
        p.DrawTextLayout(layout.Get(), {left, y}, ui::Rgb(0xFFFFFF));
      }
    } else if (screen->cursor_visible()) {
      const ui::Rect cell{x, y, x + cellWidth, y + lineHeight};
      // A view without focus or input shows a steady outline; otherwise the filled block appears
      // only in the visible phase of the blink. The half-unit inset keeps the stroke inside the
      // cell.
      if (!focused || !interactive) {
        p.StrokeRoundRect({cell.left + 0.5f, cell.top + 0.5f, cell.right - 0.5f, cell.bottom - 0.5f}, 0,
                          ui::Color{0.8f, 0.8f, 0.8f, 0.7f}, 1);
      } else if (cursorPhase) {
        p.FillRect(cell, ui::Color{0.8f, 0.8f, 0.8f, 0.8f});
      }
    }
  }
  // Scroll bar.
  updateBar();
  // Without history the content equals the view and no bar is drawn.
  if (bar.contentSize > bar.viewSize + 0.5f) {
    const float pos = static_cast<float>(screen->history_size() - scrollOffset);
    ui::Rect thumb = bar.Thumb(pos);
    const bool wide = barHovered || bar.dragging;
    const float w = wide ? 8.0f : 4.0f;
    // The right edge is fixed, so the thumb widens to the left when hovered or dragged.
    thumb.right = Width() - 2;
    thumb.left = thumb.right - w;
    const float alpha = bar.dragging ? 0.6f : barHovered ? 0.45f : 0.28f;
    p.FillRoundRect(thumb, w / 2, ui::Color{1, 1, 1, alpha});
  }
  p.PopClip();
}

}  // namespace kelvaron

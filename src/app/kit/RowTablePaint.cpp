// Painting of the row table: the header with its sort arrow and select-all
// box, the visible rows only, the empty state and the overlay scroll bar.
#include <algorithm>
#include <cmath>

#include "app/kit/RowTable.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// Scales the alpha the colour already has, so a translucent palette colour stays proportionally
// translucent.
ui::Color withAlpha(ui::Color c, float a) {
  c.a *= a;
  return c;
}

}  // namespace

// Draws the header outside the clip, the rows or the empty state inside it, and the scroll bar
// last so that it lies on top of the rows.
void RowTable::Paint(ui::Painter& p) {
  theme::current();
  paintHeader(p);
  const float w = Width();
  const float h = Height();
  p.PushClip({0, kRowHeaderHeight, w, h});
  const float ty = p.translation().y;
  const float s = p.scale();
  // Snaps the offset to whole device pixels, which keeps text and edges from shimmering while
  // scrolling: at scale 1.5 without translation, 10.3 becomes 15 / 1.5 = 10. Hit tests use the
  // unsnapped offset, which differs by half a device pixel at most.
  const float scroll = std::round((ty + scrollAnim.Value()) * s) / s - ty;
  const int count = static_cast<int>(rows.size());
  if (count == 0) {
    paintEmpty(p, {0, kRowHeaderHeight, w, h});
  } else if (rowHeight > 0) {
    // With an offset of 40, rows of 32 and a 192 high view, rows 1 to 7 are painted. Rows cut by
    // either edge are included and the clip trims them.
    const int first = std::max(0, static_cast<int>(std::floor(scroll / rowHeight)));
    const int last = std::min(count - 1, static_cast<int>(std::floor((h - kRowHeaderHeight + scroll) / rowHeight)));
    for (int i = first; i <= last; ++i) paintRow(p, i, static_cast<float>(i) * rowHeight + kRowHeaderHeight - scroll);
  }
  p.PopClip();
  scrollBar.Paint(p, scrollAnim.Value());
}

// State 0 is an empty box, 1 a check mark and any other value a dash for a partly checked list.
// `on` chooses between the full and the muted accent and has no effect on an empty box.
void RowTable::drawCheckBox(ui::Painter& p, float c, int state, bool hover, bool on) {
  const theme::Palette& pal = theme::palette;
  const ui::Rect box{12, c - 8, 28, c + 8};
  if (state == 0) {
    p.StrokeRoundRect(box, 4, hover ? pal.textSecondary : pal.borderStrong, 1);
    return;
  }
  p.FillRoundRect(box, 4, on ? pal.accent : theme::muted(pal.accent));
  const ui::Color white{1, 1, 1, 1};
  if (state == 1) {
    p.DrawCheckMark({20, c}, 4.5f, white, 1.3f, 1);
  } else {
    p.DrawLine({16, c}, {24, c}, white, 1.3f);
  }
}

void RowTable::paintHeader(ui::Painter& p) {
  const theme::Palette& pal = theme::palette;
  const bool disabled = isDisabled(*this);
  if (checkColumn && selectAllBox) {
    const size_t on = static_cast<size_t>(std::count(checked.begin(), checked.end(), uint8_t{1}));
    // The zero test comes first, so a table without rows shows an empty box although 0 of 0 would
    // also match "all". The count looks for exactly 1, so entries of `checked` have to stay 0 or
    // 1.
    const int state = on == 0 ? 0 : (on == rows.size() ? 1 : 2);
    drawCheckBox(p, kRowHeaderHeight / 2, state, hoveredHeader == -2, !disabled && !rows.empty());
  }
  for (size_t i = 0; i < columns.size() && i < columnWidth.size(); ++i) {
    const float x = columnLeft[i];
    const float w = columnWidth[i];
    if (!(w > 0)) continue;
    const Column& col = columns[i];
    const int index = static_cast<int>(i);
    if (!disabled && hoveredHeader == index) {
      // A pressed header has a steady tint, while a hovered one follows headerHover, the single
      // fade shared by all headers.
      const float a = pressedHeader == index ? 0.09f : 0.05f * headerHover.Value();
      if (a > 0) p.FillRoundRect({x + 2, 4, x + w - 2, 26}, 6, withAlpha(pal.text, a));
    }
    const ui::Color colour = disabled ? disabledTextColor()
                             : (hoveredHeader == index || sortColumn == index) ? pal.textSecondary
                                                                                : pal.textTertiary;
    ui::Rect title{x + 8, 0, x + w - 8, kRowHeaderHeight};
    if (sortColumn == index) {
      const float measured =
          p.styles() ? std::ceil(p.styles()->Measure(col.title, ui::TextStyle::Caption, ui::kUnboundedText, false).width)
                     : 0;
      // The sort arrow needs 11: its centre lies 8 past the text and it reaches 3 further. For a
      // leading title box from 108 to 212, a text 40 wide puts the arrow at 156. A text of 200 is
      // capped at 93, which puts it at 209 and its tip on the edge at 212.
      const float tw = std::min(measured, std::max(0.0f, title.Width() - 11));
      float arrowX = 0;
      // A trailing title has its arrow on the left, so the text keeps its right edge in line with
      // the cells below.
      if (col.align == 2) {
        title.left += 11;
        arrowX = title.right - tw - 8;
      } else {
        title.right -= 11;
        arrowX = title.left + tw + 8;
      }
      p.DrawChevron({arrowX, kRowHeaderHeight / 2}, 3, sortDescending ? 0.0f : 180.0f, colour, 1.3f);
    }
    p.DrawText(col.title, ui::TextStyle::Caption, title, colour, col.align, 1);
  }
  // Dividing by the scale makes the rule one device pixel thick at any DPI.
  p.FillRect({0, kRowHeaderHeight - 1 / p.scale(), Width(), kRowHeaderHeight}, pal.border);
}

// Paints from back to front: background, focus ring, check box, cells, action buttons. Dimming
// spans the cells alone, so the check box and the buttons keep full strength.
void RowTable::paintRow(ui::Painter& p, int i, float y) {
  const theme::Palette& pal = theme::palette;
  const Row& row = rows[static_cast<size_t>(i)];
  const bool disabled = isDisabled(*this);
  const float usable = usableWidth();
  const ui::Rect back{4, y + 1, usable - 4, y + rowHeight - 1};
  // A selected row takes the accent tint in place of the hover tint; the two are not layered.
  if (selection.count(i)) {
    p.FillRoundRect(back, 6, withAlpha(pal.accent, 0.14f));
  } else if (!disabled) {
    // Two rows can be tinted at once, the hovered one rising and the previous one fading, each
    // with its own animation.
    const float level = i == hoveredRow ? hoverIn.Value() : (i == previousHoveredRow ? hoverOut.Value() : 0.0f);
    if (level > 0) p.FillRoundRect(back, 6, withAlpha(pal.text, 0.05f * level));
  }
  const ui::Host* h = FindHost();
  // The ring depends on the host's focusVisible as well, so having the focus is not enough to draw
  // it.
  if (i == focusRow && h && h->focus == this && h->focusVisible) {
    p.StrokeRoundRect(back, 6, withAlpha(pal.accent, 0.6f), 1);
  }
  const float centre = y + rowHeight / 2;
  if (checkColumn) drawCheckBox(p, centre, checked[static_cast<size_t>(i)], i == hoveredRow, !disabled);
  if (row.dimmed) p.PushOpacity(0.5f);
  const ui::TextStyles* styles = p.styles();
  for (size_t c = 0; c < columns.size() && c < columnWidth.size() && c < row.cells.size(); ++c) {
    const float x = columnLeft[c];
    const float w = columnWidth[c];
    if (!(w > 0)) continue;
    const Column& col = columns[c];
    const int index = static_cast<int>(c);
    ui::Rect cell{x + 8, y, x + w - 8, y + rowHeight};
    // Once any row has an icon, the first cell of every row moves in by 22, a 16 wide icon and a
    // gap of 6, so texts line up in rows without one too.
    if (c == 0 && hasIcons) {
      if (row.icon != kNoIcon) {
        drawIcon(p, row.icon, {cell.left + 8, centre}, 16, disabled ? disabledTextColor() : inkColor(row.iconInk));
      }
      cell.left += 22;
    }
    const ui::Color text = disabled                     ? disabledTextColor()
                           : index == row.accentColumn ? inkColor(row.accentInk)
                           : c == 0                    ? pal.text
                                                       : pal.textSecondary;
    const ui::TextStyle style = static_cast<ui::TextStyle>(col.style);
    if (index == progressColumn && row.progress >= 0 && cell.Width() > 4 && styles) {
      const float line = std::ceil(styles->LineHeight(style));
      // Centres the text line, a gap of 3 and a bar of 4 as one block. With rows of 32 and a line
      // of 16, the text takes 4 to 20 and the bar 23 to 27. The cell is then narrowed to the line,
      // so the common DrawText below places the text above the bar.
      const float top = std::floor((rowHeight - line - 3 - 4) / 2) + y;
      const float bottom = top + line;
      const ui::Rect trackRect{cell.left, bottom + 3, cell.right, bottom + 7};
      p.FillRoundRect(trackRect, 2, theme::mixOpaque(pal.surface, pal.text, 0.82f));
      // Progress above 1 fills the whole bar. In a cell 200 wide, 0.01 gives 2 and is widened to 4
      // so that the rounded ends keep their shape, while 0.001 gives 0.2 and draws no fill.
      const float filled = cell.Width() * std::min(row.progress, 1.0f);
      if (filled > 0.5f) {
        p.FillRoundRect({cell.left, bottom + 3, cell.left + std::max(4.0f, filled), bottom + 7}, 2,
                        disabled ? disabledTextColor() : inkColor(row.progressInk));
      }
      cell.top = top;
      cell.bottom = bottom;
    }
    if (c == 0 && !row.subtitle.empty() && styles) {
      const float line = std::ceil(styles->LineHeight(style));
      const float line2 = std::ceil(styles->LineHeight(ui::TextStyle::Caption));
      // The subtitle is drawn here and the cell shrinks to the upper line, where the main text
      // follows.
      const float top = std::floor((rowHeight - line - line2) / 2) + y;
      p.DrawText(row.subtitle, ui::TextStyle::Caption, {cell.left, top + line, cell.right, top + line + line2},
                 disabled ? disabledTextColor() : pal.textSecondary, col.align, 1);
      cell.top = top;
      cell.bottom = top + line;
    }
    // The reference may point into the fit cache, so it is drawn before the next cell asks for its
    // text. The width passed is what remains after the padding and the icon indent.
    const std::wstring& shown = col.fit ? Fitted(p, index, row.cells[c], cell.Width()) : row.cells[c];
    p.DrawText(shown, style, cell, text, col.align, 1);
  }
  if (row.dimmed) p.PopOpacity();
  for (size_t k = 0; k < row.actions.size(); ++k) {
    const RowAction& a = row.actions[k];
    const ui::Rect r = actionRect(i, static_cast<int>(k));
    const ui::Point mid{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    if (i == hoveredRow && static_cast<int>(k) == hoveredAction) {
      p.FillRoundRect(r, 6, withAlpha(pal.text, 0.08f));
      drawIcon(p, a.icon, mid, 14, a.danger ? pal.danger : pal.text);
    } else {
      drawIcon(p, a.icon, mid, 14, pal.textSecondary);
    }
  }
}

// Stacks icon tile, title and hint as one block centred in the area. When the height is short the
// icon goes first and then the title, provided a hint is there to remain.
void RowTable::paintEmpty(ui::Painter& p, const ui::Rect& r) {
  const theme::Palette& pal = theme::palette;
  const ui::TextStyles* styles = p.styles();
  const float rw = r.Width();
  const float rh = r.Height();
  const bool hintOnly = emptyIcon == kNoIcon && emptyTitle.empty();
  // A hint on its own may use the full width; otherwise the text keeps 24 free on each side and
  // stops growing at 340. The floor of 40 keeps the wrapping width positive in a very narrow
  // table.
  const float textWidth = std::max(40.0f, hintOnly ? rw : std::min(340.0f, rw - 48));
  const float x = std::floor((rw - textWidth) / 2) + r.left;
  const bool hasHint = !emptyHint.empty();
  const float hintHeight = hasHint && styles ? styles->Measure(emptyHint, ui::TextStyle::Caption, textWidth, true).height : 0;
  float titleHeight = !emptyTitle.empty() && styles ? std::ceil(styles->LineHeight(ui::TextStyle::Label)) : 0;
  bool showIcon = emptyIcon != kNoIcon;
  const float room = rh - 12;
  // Captures by reference, so each call reflects what has been dropped so far. The 50 is the tile
  // of 40 and a gap of 10. With a title of 20 and a hint of 32 the block needs 20 + 4 + 50 + 32 =
  // 106; an area of 100 leaves room for 88, so the icon goes and 56 fits.
  auto needed = [&] {
    return (titleHeight > 0 ? titleHeight + (hasHint ? 4 : 0) : 0) + (showIcon ? 50 : 0) + hintHeight;
  };
  if (needed() > room) showIcon = false;
  if (needed() > room && hasHint) titleHeight = 0;
  float y = std::floor((rh - needed()) / 2) + r.top;
  if (showIcon) {
    const float s = p.scale();
    // Rounds the tile's centre in device pixels with the translation included, then takes the
    // translation off again, so the tile stays sharp wherever the table sits.
    const float cx = std::round((r.left + rw / 2 + p.translation().x) * s) / s - p.translation().x;
    const ui::Rect tile{cx - 20, y, cx + 20, y + 40};
    p.FillRoundRect(tile, 10, theme::mixOpaque(pal.surface, pal.text, 0.96f));
    p.StrokeRoundRect(tile, 10, pal.border, 1);
    drawIcon(p, emptyIcon, {cx, y + 20}, 19.2f, pal.textSecondary);
    y += 50;
  }
  if (titleHeight > 0) {
    p.DrawText(emptyTitle, ui::TextStyle::Label, {x, y, x + textWidth, y + titleHeight}, pal.text, 1, 1);
    y += titleHeight + (hasHint ? 4 : 0);
  }
  if (hasHint && styles) {
    // The hint wraps at the same width that hintHeight was measured with, so it fills the space
    // reserved for it. The alignment is set on the layout itself because DrawTextLayout takes no
    // alignment argument.
    ui::ComPtr<IDWriteTextLayout> layout =
        styles->CreateLayout(emptyHint, ui::TextStyle::Caption, textWidth, ui::kUnboundedText, true);
    if (layout) {
      layout->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_CENTER);
      p.DrawTextLayout(layout.Get(), {x, y}, hintOnly ? pal.textTertiary : pal.textSecondary);
    }
  }
}

}  // namespace kelvaron

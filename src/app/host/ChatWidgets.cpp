/*
 * Measures and paints the parts of a chat conversation and turns mouse input into scroll reports,
 * menus and opened links. A bubble holds its links as offsets into its text and caches a text
 * layout for one width; measuring fills that cache, and painting, hit tests and link lookup then
 * read it, so a bubble must be measured before its rectangle means anything. Scroller and pill
 * only report through callbacks and leave the reaction to their owner. Sizes returned by Measure
 * and offsets used in Paint are paired constants that have to change together.
 */
#include "app/host/ChatWidgets.h"

#include <shellapi.h>

#include <algorithm>
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Icons.h"
#include "app/kit/Ink.h"
#include "app/kit/Prompts.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "core/shell/Launch.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/layers/Menu.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

using ui::TextStyle;

// Share of the row a bubble may fill, its padding included; sender captions use the same share, so
// they end where the widest bubble does.
constexpr float kBubbleShare = 0.76f;
std::function<void(const std::wstring&)> g_link_opener;

float caption_line(const ui::LayoutContext& c) {
  return c.styles ? std::ceil(c.styles->LineHeight(TextStyle::Caption)) : 16;
}

float wrapped_height(const ui::LayoutContext& c, const std::wstring& text, TextStyle style, float width) {
  if (!c.styles) return 16;
  // The floor of 40 keeps a very narrow row from asking for a zero or negative wrap width: callers
  // pass W - 32, which is below zero for a row under 32 wide.
  return std::ceil(c.styles->Measure(text, style, std::max(width, 40.0f), true).height);
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_chat_link_opener_for_tests(std::function<void(const std::wstring& link)> opener) {
  g_link_opener = std::move(opener);
}
#endif

void open_chat_link(const std::wstring& link) {
  if (link.empty() || is_system_agent.load()) return;
  // Comes after the check above, so a test opener is not called in the refused cases either.
  if (g_link_opener) {
    g_link_opener(link);
    return;
  }
  if (!launch_shell_open(nullptr, link, L"", "the browser for a chat link")) {
    LOG_WARN("chat: could not open a link (%lu)", GetLastError());
  }
}

// --- ChatScroll ---

void ChatScroll::report(bool byUser) {
  if (onScroll) {
    // The copy keeps the callable alive should the handler replace onScroll while it runs.
    auto callback = onScroll;
    callback(byUser);
  }
}

void ChatScroll::OnMouseDown(const ui::MouseEvent& e) {
  // The base class does not say whether a press scrolled, so target and drag state are compared
  // before and after. A press that changes neither is not reported and leaves the owner's follow
  // state alone.
  const float before = scroll.to;
  const bool wasDragging = bar.dragging;
  ui::ScrollView::OnMouseDown(e);
  if (scroll.to != before || bar.dragging != wasDragging) report(true);
}

void ChatScroll::OnMouseMove(const ui::MouseEvent& e) {
  ui::ScrollView::OnMouseMove(e);
  // Plain hovering is not a scroll; reporting it would end the owner's automatic glide as if the
  // user had stepped in.
  if (bar.dragging || pressed) report(true);
}

bool ChatScroll::OnWheel(float notches, ui::Point local) {
  const bool moved = ui::ScrollView::OnWheel(notches, local);
  if (moved) report(true);
  return moved;
}

void ChatScroll::OnAnimationFrame() {
  ui::ScrollView::OnAnimationFrame();
  // Reported after the base has handled the frame, so the listener reads the position and
  // animation state as they now are.
  report(false);
}

// --- ChatEmpty ---

ui::Size ChatEmpty::Measure(const ui::LayoutContext& c, float W) {
  const float style1 = c.styles ? c.styles->LineHeight(TextStyle::Label) : 18;
  // 62 is the label's top at 56 plus 6 below it, matching where Paint starts the caption; W - 32
  // matches its 16 margins.
  return {W, wrapped_height(c, L"聊天记录不会保存", TextStyle::Caption, W - 32) + style1 + 62};
}

void ChatEmpty::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const float W = Width();
  const ui::Rect tile{std::round(W / 2 - 22), 0, std::round(W / 2 - 22) + 44, 44};
  p.FillRoundRect(tile, 10, mixTo(pal.surface, pal.text, 0.04f));
  p.StrokeRoundRect(tile, 10, pal.border, 1);
  drawIcon(p, Icon::Message, {(tile.left + tile.right) / 2, 22}, 21.12f, pal.textSecondary);
  const float style1 = p.styles() ? p.styles()->LineHeight(TextStyle::Label) : 18;
  p.DrawText(L"暂无消息", TextStyle::Label, {0, 56, W, 56 + style1}, pal.text, 1);
  p.DrawText(L"聊天记录不会保存", TextStyle::Caption, {16, 62 + style1, std::max(W - 16, 56.0f), Height()},
             pal.textSecondary, 1);
}

// --- ChatJump ---

ui::Size ChatJump::Measure(const ui::LayoutContext& c, float W) {
  const float textWidth = c.styles ? c.styles->Measure(text, TextStyle::Caption, ui::kUnboundedText, false).width : 60;
  // Paint starts the text at 28, right of the icon, and ends it 9 before the edge; 39 covers both
  // and leaves 2 spare. A text 60 wide gives a pill of 99, capped at the stage's width.
  return {std::min(std::ceil(textWidth) + 39, W), 28};
}

void ChatJump::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const ui::Rect r{0, 0, Width(), Height()};
  // With both values at 1 the accent is mixed 16% towards white; hover alone gives 0.6 * 0.16, or
  // 9.6%.
  const float mixAmount = (0.6f * hoverAnim.Value() + 0.4f * pressAnim.Value()) * 0.16f;
  // A rim in the surface colour, 2 wide, sets the pill off from the bubbles it covers.
  p.FillRoundRect(r.Inflate(2), Height() / 2 + 2, pal.surface);
  p.FillRoundRect(r, Height() / 2, mixTo(pal.accent, ui::Rgb(0xFFFFFF), mixAmount));
  drawIcon(p, Icon::ChevronDown, {17, Height() / 2}, 14, ui::Rgb(0xFFFFFF));
  p.DrawText(text, TextStyle::Caption, {28, 0, Width() - 9, Height()}, ui::Rgb(0xFFFFFF), 0, 1);
}

void ChatJump::OnMouseUp(const ui::MouseEvent& e) {
  if (clickReleased(*this, e) && onClick) {
    auto callback = onClick;
    callback();
  }
}

void ChatJump::OnStateChanged() { animateButtonState(*this, hoverAnim, pressAnim, &keyPressed); }

bool ChatJump::IsAnimating() const { return hoverAnim.Running() || pressAnim.Running(); }

// --- ChatStage ---

ChatStage::ChatStage() {
  scroll = Add(std::make_unique<ChatScroll>());
  empty = Add(std::make_unique<ChatEmpty>());
  jump = Add(std::make_unique<ChatJump>());
  jump->visible = false;
}

ui::Size ChatStage::Measure(const ui::LayoutContext&, float W) { return {W, 96}; }

void ChatStage::Layout(const ui::LayoutContext& c) {
  const float s = c.scale > 0 ? c.scale : 1.0f;
  // Rounds to whole device pixels: at scale 1.5, 100.5 DIP is 150.75 pixels, becomes 151 and
  // returns as 100.67 DIP.
  auto snap = [s](float v) { return std::round(v * s) / s; };
  scroll->bounds = {0, 0, Width(), Height()};
  scroll->Layout(c);
  if (empty->visible) {
    const float w = std::max(Width() - 12, 0.0f);
    const float h = empty->Measure(c, w).height;
    const float top = snap((Height() - h) / 2);
    empty->bounds = {0, top, w, top + h};
    empty->Layout(c);
  }
  // Anchored by its right and bottom edges, so a longer count grows to the left. A hidden pill
  // keeps old bounds, hence the layout request whenever the unread state is refreshed.
  if (jump->visible) {
    const ui::Size size = jump->Measure(c, Width());
    const float right = snap(Width() - 16);
    const float bottom = snap(Height() - 10);
    jump->bounds = {right - size.width, bottom - size.height, right, bottom};
  }
}

// --- ChatBubble ---

ChatBubble::ChatBubble(std::wstring bubbleText, bool isMine)
    : mine(isMine), text(std::move(bubbleText)), links(find_chat_links(text)) {}

void ChatBubble::layOut(const ui::LayoutContext& c, float W) {
  // The cache is keyed by width alone, so the text must not change after construction. A missing
  // layout is tried again as soon as styles are there, even at the same width.
  if (W == laidOutWidth && (layout || !c.styles)) return;
  laidOutWidth = W;
  // A row of 510 gives floor(387.6) = 387, less 24 of side padding leaves 363 for the text; very
  // narrow rows still get 40.
  const float wrap = std::max(std::floor(kBubbleShare * W) - 24, 40.0f);
  layout.Reset();
  if (c.styles) layout = c.styles->CreateLayout(text, TextStyle::Caption, wrap, ui::kUnboundedText, true);
  // The geometry must follow each new layout, or link hits would be looked up in the old line
  // breaks; it is reset even when creation failed.
  geometry.Reset(layout.Get());
  if (!layout) {
    textWidth = 40;
    textHeight = c.styles ? c.styles->LineHeight(TextStyle::Caption) : 16;
    return;
  }
  // Links count in UTF-16 units, as DirectWrite ranges do, so they pass through unconverted.
  for (const ChatLink& l : links) layout->SetUnderline(TRUE, {l.start, l.length});
  DWRITE_TEXT_METRICS m{};
  layout->GetMetrics(&m);
  // Shrinks the bubble to its widest line, with one spare DIP: 100.3 becomes 102, while 362.6
  // would become 364 and is held at a wrap of 363.
  textWidth = std::min(std::ceil(m.width) + 1, wrap);
  textHeight = std::ceil(m.height);
}

ui::Size ChatBubble::Measure(const ui::LayoutContext& c, float W) {
  layOut(c, W);
  // Claims the full row, so bubbleRect can push one's own messages to the right; 16 is the padding
  // of 8 above and below.
  return {W, textHeight + topGap + 16};
}

ui::Rect ChatBubble::bubbleRect() const {
  const float w = textWidth + 24;
  // For a text 102 wide in a row of 510, an own bubble is 126 wide and starts at 384.
  const float left = mine ? Width() - w : 0;
  return {left, topGap, left + w, topGap + textHeight + 16};
}

// The blank part of the row is not hit, so hover, cursor and menus belong to the visible bubble
// only.
ui::Widget* ChatBubble::HitTest(ui::Point local) { return bubbleRect().Contains(local) ? this : nullptr; }

void ChatBubble::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const ui::Rect r = bubbleRect();
  ui::Color fill = mine ? pal.accent : pal.raisedSurface;
  if (hovered) fill = mine ? mixTo(fill, ui::Rgb(0xFFFFFF), 0.10f) : mixTo(fill, pal.text, 0.06f);
  p.FillRoundRect(r, 12, fill);
  const ui::Rect corner = mine ? ui::Rect{r.right - 16, r.top, r.right, r.top + 16}
                               : ui::Rect{r.left, r.top, r.left + 16, r.top + 16};
  // Painted over the large rounding, this square tightens the top corner on the sender's side from
  // radius 12 to 4.
  p.FillRoundRect(corner, 4, fill);
  const ui::Color ink = mine ? pal.onAccent : pal.text;
  if (layout) {
    p.DrawTextLayout(layout.Get(), {r.left + 12, r.top + 8}, ink);
  } else {
    p.DrawText(text, TextStyle::Caption, {r.left + 12, r.top + 8, r.right - 12, r.bottom - 8}, ink);
  }
}

int ChatBubble::linkAt(ui::Point local) {
  if (links.empty() || !layout) return -1;
  const ui::Rect r = bubbleRect();
  if (!r.Contains(local)) return -1;
  ui::TextHit hit;
  const float x = local.x - r.left - 12;
  const float y = local.y - r.top - 8;
  // Rules out the padding before asking the geometry, so a point beside the text does not count as
  // a link.
  if (x < 0 || y < 0 || x > textWidth || y > textHeight) return -1;
  if (!geometry.PointHit(x, y, hit)) return -1;
  for (size_t i = 0; i < links.size(); ++i) {
    // The end is exclusive: a link at 5 with length 20 covers positions 5 to 24.
    if (hit.position >= links[i].start && hit.position < links[i].start + links[i].length) return static_cast<int>(i);
  }
  return -1;
}

void ChatBubble::OnMouseMove(const ui::MouseEvent& e) {
  const int link = linkAt({e.x, e.y});
  if (link != hoveredLink) {
    hoveredLink = link;
    Invalidate();
  }
}

void ChatBubble::OnStateChanged() {
  if (!hovered) hoveredLink = -1;
  Invalidate();
}

std::wstring ChatBubble::linkText(int link) const {
  // The sign is tested before the cast, which would turn -1 into a huge index. The empty result is
  // one open_chat_link ignores.
  if (link < 0 || static_cast<size_t>(link) >= links.size()) return {};
  return text.substr(links[link].start, links[link].length);
}

void ChatBubble::OnMouseUp(const ui::MouseEvent& e) {
  if (e.button != 0 || !bubbleRect().Contains({e.x, e.y})) return;
  const int link = linkAt({e.x, e.y});
  if (link < 0) return;
  const ui::Rect abs = AbsoluteRect();
  // A click on a link does not open it; it offers a menu, and opening takes a second, deliberate
  // choice.
  showMenu({abs.left + e.x, abs.top + e.y}, false, link);
}

bool ChatBubble::OnContextMenu(const ui::ContextMenuEvent& e) {
  int link = -1;
  // A keyboard request has no pointer position to test, so it offers only the copy of the whole
  // text.
  if (!e.fromKeyboard) {
    const ui::Rect abs = AbsoluteRect();
    link = linkAt({e.x - abs.left, e.y - abs.top});
  }
  std::vector<ui::MenuItem> items;
  items.emplace_back(L"复制", false, [this] { copyText(text); });
  if (link >= 0) items.push_back(ui::MenuItem::Separator());
  ui::Host* h = FindHost();
  if (!h) return true;
  // Captured by value below, since the menu handlers run after this function has returned.
  const std::wstring target = linkText(link);
  if (link >= 0) {
    items.emplace_back(L"打开链接", false, [target] { open_chat_link(target); });
    items.emplace_back(L"复制链接", false, [this, target] { copyText(target); });
  }
  h->ShowContextMenu(std::move(items), e, this);
  return true;
}

void ChatBubble::showMenu(ui::Point at, bool fromKeyboard, int link) {
  ui::Host* h = FindHost();
  if (!h || link < 0) return;
  const std::wstring target = linkText(link);
  std::vector<ui::MenuItem> items;
  items.emplace_back(L"打开链接", false, [target] { open_chat_link(target); });
  items.emplace_back(L"复制链接", false, [this, target] { copyText(target); });
  h->ShowMenu(std::move(items), at.x, at.y, this, fromKeyboard);
}

void ChatBubble::copyText(const std::wstring& value) {
  if (clipboard_set_text(wide_to_utf8(value))) {
    toast(this, theme::Success, L"已复制");
  } else {
    toast(this, theme::Warning, L"复制失败，请重试");
  }
}

// --- ChatCaption ---

ui::Size ChatCaption::Measure(const ui::LayoutContext& c, float W) {
  float h = caption_line(c);
  // Only notes wrap; day and sender captions stay on one line.
  if (kind == Note) h = std::max(h, wrapped_height(c, text, TextStyle::Caption, W - 32));
  return {W, h + topMargin};
}

void ChatCaption::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const float W = Width();
  const float top = topMargin;
  const float line = p.styles() ? std::ceil(p.styles()->LineHeight(TextStyle::Caption)) : 16;
  if (kind == Note) {
    p.DrawText(text, TextStyle::Caption, {16, top, std::max(W - 16, 56.0f), Height()}, pal.textSecondary, 1);
    return;
  }
  if (kind == Day) {
    const float textWidth =
        p.styles() ? std::ceil(p.styles()->Measure(text, TextStyle::Caption, ui::kUnboundedText, false).width) : 40;
    // In a row of 400 a text 60 wide starts at 170, with hairlines from 132 to 160 and from 240 to
    // 268.
    const float left = std::round((W - textWidth) / 2);
    p.DrawText(text, TextStyle::Caption, {left, top, left + textWidth + 1, top + line}, pal.textTertiary);
    const float mid = p.SnapY(top + line / 2);
    const float hair = p.PixelWidth(1);
    p.FillRect({left - 10 - 28, mid, left - 10, mid + hair}, pal.border);
    p.FillRect({left + textWidth + 10, mid, left + textWidth + 10 + 28, mid + hair}, pal.border);
    return;
  }
  const float span = std::floor(kBubbleShare * W);
  const float from = mine ? W - span : 4;
  const float to = mine ? W - 4 : span;
  const auto* styles = p.styles();
  const float timeWidth =
      timeText.empty() || !styles
          ? 0
          : std::ceil(styles->Measure(timeText, TextStyle::Caption, ui::kUnboundedText, false).width) + 1;
  const float gap = timeText.empty() ? 0 : 6;
  const float nameNatural =
      styles ? std::ceil(styles->Measure(text, TextStyle::Caption, ui::kUnboundedText, false).width) + 1 : 40;
  // The time keeps its full width and the name gives way. In a row of 510 the span is 387, so a
  // peer's caption has 383; a time of 32 and the gap of 6 leave 345 for the name.
  const float nameWidth = std::max(0.0f, std::min(nameNatural, to - from - timeWidth - gap));
  float x = mine ? to - nameWidth - gap - timeWidth : from;
  // The name is drawn at its natural width and cut by the clip, so a long one neither wraps nor
  // runs into the time.
  p.PushClip({x, top, x + nameWidth, top + line});
  p.DrawText(text, TextStyle::Caption, {x, top, x + nameNatural, top + line}, pal.textSecondary);
  p.PopClip();
  x += nameWidth + gap;
  if (timeWidth > 0) p.DrawText(timeText, TextStyle::Caption, {x, top, x + timeWidth, top + line}, pal.textSecondary);
}

}  // namespace kelvaron

/*
 * Lays a caption out as one row: a stretching group with the icon, title, spinner and status text,
 * then a box for extra tools, then the requested window buttons. Colours are looked up during each
 * paint, so the caption follows its window's activation without storing it. A click reaches the
 * owner through a handler member that is read only when the click happens. The maximise tool's
 * pointer is kept so that its face can be switched later.
 */
#include "app/kit/TitleBar.h"

#include <cmath>

#include "app/kit/Ink.h"
#include "ui/controls/Status.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr float kMarkSize = 20;
constexpr float kCaptionToolWidth = 38;
constexpr float kCaptionToolHeight = 32;

// Inactive: in a window whose Host says it is not active.
bool caption_inactive(const ui::Widget& w) {
  // A widget that finds no host counts as active and gets the normal colours.
  ui::Host* h = w.FindHost();
  return h && !h->active;
}

// Guards the enum cast: -1 or ui::kTextStyleCount itself falls back to style 0.
ui::TextStyle caption_style(int style) {
  return static_cast<ui::TextStyle>(style >= 0 && style < ui::kTextStyleCount ? style : 0);
}

}  // namespace

ui::Size TitleBar::Mark::Measure(const ui::LayoutContext&, float A) { return {std::min(kMarkSize, A), kMarkSize}; }

void TitleBar::Mark::Paint(ui::Painter& p) {
  theme::current();
  const ui::Color color = caption_inactive(*this) ? theme::palette.textTertiary : inkColor(Ink::Accent);
  drawIcon(p, icon, {kMarkSize / 2, kMarkSize / 2}, kMarkSize, color);
}

ui::Size TitleBar::Label::Measure(const ui::LayoutContext& c, float A) {
  if (!c.styles) return {0, 0};
  const ui::TextStyle st = caption_style(style);
  // Empty text asks for no width but still returns a full line height below.
  const float w = text.empty() ? 0 : c.styles->Measure(text, st, 0, false).width + 1;
  return {std::min(w, A), c.styles->LineHeight(st)};
}

void TitleBar::Label::Paint(ui::Painter& p) {
  if (text.empty()) return;
  theme::current();
  const theme::Palette& pal = theme::palette;
  const ui::Color color = caption_inactive(*this) ? pal.textTertiary : dim ? pal.textSecondary : pal.text;
  p.DrawText(text, caption_style(style), {0, 0, Width(), Height()}, color, 0, 1);
}

TitleBar::TitleBar(Icon icon, std::wstring title, uint32_t buttons) : Box(Horizontal, 6, Center) {
  padding = {12, 0, 6, 0};
  minHeight = 40;
  Box* group = makeBox(this, Horizontal, 8, Center);
  // The group takes the spare width, which keeps the tools and buttons at the right end.
  group->flex = 1;
  mark = group->Add(std::make_unique<Mark>(icon));
  mark->visible = icon != kNoIcon;
  titleLabel = group->Add(std::make_unique<Label>(std::move(title), static_cast<int>(ui::TextStyle::Label), false));
  spinner = group->Add(std::make_unique<ui::Spinner>(0));
  spinner->spinning = false;
  spinner->visible = false;
  statusLabel = group->Add(std::make_unique<Label>(std::wstring(), static_cast<int>(ui::TextStyle::Caption), true));
  statusLabel->flex = 1;
  tools = makeBox(this, Horizontal, 6, Center);
  tools->visible = false;
  auto tool = [this](Icon glyph, int style, const wchar_t* tip, std::function<void()> TitleBar::*handler) {
    IconTool* t = Add(std::make_unique<IconTool>(glyph, style, kCaptionToolWidth));
    t->width = kCaptionToolWidth;
    t->height = kCaptionToolHeight;
    t->tooltip = tip;
    // Captures which member to call, not its value, so the owner may set the handler after
    // construction; an empty one makes the click do nothing.
    t->onClick = [this, handler] {
      if (this->*handler) (this->*handler)();
    };
    return t;
  };
  // Tools appear in the order they are added, whatever the bit values: a mask of 5 gives maximise,
  // then close.
  if (buttons & MinimizeButton) tool(Icon::Minus, IconTool::TitleBar, kMinimizeTooltip, &TitleBar::onMinimize);
  if (buttons & MaximizeButton) {
    maximizeTool = tool(Icon::Maximize, IconTool::TitleBar, kMaximizeTooltip, &TitleBar::onMaximize);
  }
  if (buttons & CloseButton) closeTool = tool(Icon::Close, IconTool::TitleClose, kCloseTooltip, &TitleBar::onClose);
}

TitleBar::~TitleBar() = default;

void TitleBar::setMaximized(bool maximized) {
  if (!maximizeTool) return;
  maximizeTool->icon = maximized ? Icon::Restore : Icon::Maximize;
  maximizeTool->tooltip = maximized ? kRestoreTooltip : kMaximizeTooltip;
  maximizeTool->Invalidate();
}

}  // namespace kelvaron

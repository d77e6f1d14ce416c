// The session window's title bar and its two layouts.
#include "app/session/SessionBar.h"

#include <algorithm>

#include "app/kit/AppIcon.h"
#include "app/kit/Buttons.h"
#include "app/session/BarTools.h"
#include "app/session/SessionTabs.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

// Each caption button is 38 wide on a step of 44, so 6 DIPs separate neighbours and the close
// button ends 6 short of the right edge. Paint repeats these sums as plain numbers, so a change
// here needs one there.
constexpr float kCaptionButtonWidth = 38;
constexpr float kCaptionButtonHeight = 32;
constexpr float kCaptionStep = 44;
constexpr float kLogoSize = 20;
constexpr float kTabsLeft = 38;

// The bounds are set before Layout because the widget arranges its own content inside them.
void place(ui::Widget* w, const ui::LayoutContext& c, float x, float centre, float width, float height) {
  w->bounds = {x, centre - height / 2, x + width, centre + height / 2};
  w->Layout(c);
}

}  // namespace

SessionBar::SessionBar(int tabPool) {
  logo = makeAppLogo(this, kLogoSize);
  tabs = Add(std::make_unique<TabStrip>(tabPool));
  tools = Add(std::make_unique<BarTools>(false));
  overflow = Add(std::make_unique<TabOverflow>());
  overflow->SetVisible(false);
  minimize = Add(std::make_unique<IconTool>(static_cast<Icon>(66), IconTool::TitleBar, kCaptionButtonWidth));
  maximize = Add(std::make_unique<IconTool>(static_cast<Icon>(61), IconTool::TitleBar, kCaptionButtonWidth));
  close = Add(std::make_unique<IconTool>(static_cast<Icon>(22), IconTool::TitleClose, kCaptionButtonWidth));
  for (IconTool* b : {minimize, maximize, close}) b->height = kCaptionButtonHeight;
}

ui::Size SessionBar::Measure(const ui::LayoutContext&, float available) { return {available, kSessionBarHeight}; }

// The chip's count is refreshed before the early return, so a changed count or unread mark gets
// through even when mode, chip and title stay as they were. With mini off the title is cleared and
// a new titleText alone causes no layout.
void SessionBar::setMiniTitle(bool on, const std::wstring& titleText, int others, bool othersUnread) {
  const bool chip = on && others >= 1;
  if (chip) overflow->setCount(others, othersUnread);
  if (on == mini && chip == overflow->visible && (!on || titleText == title)) return;
  mini = on;
  title = on ? titleText : L"";
  tabs->SetVisible(!on);
  minimize->SetVisible(!on);
  maximize->SetVisible(!on);
  overflow->SetVisible(chip);
  tools->setMini(on);
  MarkLayoutDirty();
  Invalidate();
}

void SessionBar::Layout(const ui::LayoutContext& context) {
  if (mini) {
    layoutMini(context);
  } else {
    layoutNormal(context);
  }
}

void SessionBar::layoutNormal(const ui::LayoutContext& c) {
  const float w = Width();
  const float h = Height();
  // The content is centred below a 4 DIP strip at the top: at the bar height of 40 the centre is
  // 22, not 20.
  const float centre = (h - 4) / 2 + 4;
  place(close, c, w - kCaptionStep, centre, kCaptionButtonWidth, kCaptionButtonHeight);
  place(maximize, c, w - 2 * kCaptionStep, centre, kCaptionButtonWidth, kCaptionButtonHeight);
  place(minimize, c, w - 3 * kCaptionStep, centre, kCaptionButtonWidth, kCaptionButtonHeight);
  const float a = w - 3 * kCaptionStep;
  const float trailing = tabs->trailingWidth(c) + 2;
  const int n = tabs->count;
  const float e = trailing + tabs->naturalTabsWidth(c);
  // The least room the tabs are promised: 104 for each of at most three tabs plus 8. Two tabs ask
  // for 216 and five for 320, with 46 more from the next line once there are over three.
  const float l = trailing + (n > 0 ? 104.0f * static_cast<float>(std::min(n, 3)) + 8 : 0);
  const float more = n > 3 ? 46.0f : 0.0f;
  // Caps turn compact first while the tabs at their natural widths do not
  // fit; then tools give way while three squeezed tabs do not.
  int k = 0;
  // The strip runs from 38 to 16 before the tools, which end at a - 17, so its width is a - 55 -
  // 16 - widthFor(k). Each loop raises k while that width is below what it wants: the natural tabs
  // first, then the squeezed ones.
  const int caps = tools->visibleCaps();
  while (k < caps && a - 55 < e + 16 + tools->widthFor(k)) ++k;
  while (k < tools->highestLevel() && a - 55 < tools->widthFor(k) + l + 16 + more) ++k;
  // The level is set before the tools are placed, so they lay themselves out for the same k that
  // widthFor measured.
  tools->setCollapse(k);
  const float tw = tools->widthFor(k);
  const float x = a - 17 - tw;
  place(tools, c, x, centre, tw, 28);
  logo->SetVisible(x >= kTabsLeft);
  place(logo, c, 12, centre, kLogoSize, kLogoSize);
  // In a very narrow window the right edge is held at the left one: tools starting at x = 40 would
  // put it at 24, and the strip gets zero width instead of a negative one.
  tabs->bounds = {kTabsLeft, 4, std::max(x - 16, kTabsLeft), h};
  tabs->Layout(c);
}

void SessionBar::layoutMini(const ui::LayoutContext& c) {
  const float w = Width();
  const float h = Height();
  const float centre = (h - 4) / 2 + 4;
  place(close, c, w - kCaptionStep, centre, kCaptionButtonWidth, kCaptionButtonHeight);
  const float a = w - kCaptionStep;
  const float e = overflow->visible ? overflow->Measure(c, 1e6f).width + 6 : 0;
  // The full tools stay only while at least 80 DIPs remain for the title. At a width of 400
  // without a chip, a is 356 and 285 is left before the tools, so they may take up to 205.
  const int level = a - 17 - tools->widthFor(0) - 16 - e - 38 >= 80 ? 0 : 1;
  tools->setCollapse(level);
  const float tw = tools->widthFor(level);
  place(tools, c, a - 17 - tw, centre, tw, 28);
  logo->SetVisible(a - 17 - tw - 6 >= 32);
  place(logo, c, 12, centre, kLogoSize, kLogoSize);
  const float room = a - 17 - tw - 16 - e - 38;
  // Emptied on each pass, because Paint takes an empty rectangle to mean that no title is drawn;
  // this happens when less than 28 is left or the title is empty.
  titleRect = {};
  float x = kTabsLeft;
  if (room >= 28 && !title.empty()) {
    const float textWidth = c.styles ? c.styles->Measure(title, ui::TextStyle::Body, 1e6f, false).width : 0;
    titleRect = {kTabsLeft, 4, kTabsLeft + std::min(textWidth + 1, room), h};
    x = titleRect.right + 6;
  }
  if (overflow->visible) {
    const float cw = overflow->Measure(c, 1e6f).width;
    if (x + cw <= a - 17 - tw) {
      place(overflow, c, x, centre, cw, 28);
    } else {
      // A chip that does not fit gets empty bounds but stays visible, since setMiniTitle compares
      // that flag with the wanted state and this layout reserves the chip's width by it.
      overflow->bounds = {};
    }
  }
}

void SessionBar::Paint(ui::Painter& painter) {
  theme::current();
  const float w = Width();
  const float centre = (Height() - 4) / 2 + 4;
  // The divider stands 9 left of the first caption button: three buttons and two gaps make 126, a
  // single close button 38. The tools end 8 before it.
  const float x = painter.SnapX(mini ? w - 6 - 38 - 9 : w - 6 - 126 - 9);
  painter.FillRect({x, centre - 8, x + painter.PixelWidth(1), centre + 8}, theme::palette.border);
  if (mini && !titleRect.Empty()) paintSessionTitle(painter, title, titleRect, theme::palette.text);
}

}  // namespace kelvaron

// The session tools group: its model, its collapse levels and its layout.
#include "app/session/BarTools.h"

#include <algorithm>

#include "app/kit/Buttons.h"
#include "app/session/StatsChip.h"
#include "app/shell/AppClock.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr float kRowHeight = 28;
constexpr float kToolWidth = 32;
constexpr float kMenuToolWidth = 40;
// Also the width capWidth falls back to while there is no layout context to measure text with.
constexpr float kCompactCap = 28;
constexpr int kRecordingTickMs = 1000;
// Indexed by BarTool; apply swaps the fullscreen entry, 41, for 42 while the window is full
// screen.
constexpr int kToolIcons[kBarToolCount] = {92, 105, 38, 63, 53, 41, 70};
// Indexed by BarCap: the icon number first, then the last argument of the cap's PillButton.
constexpr int kCapIcons[kBarCapCount][2] = {{64, 2}, {43, 1}, {33, 2}, {58, 4}, {34, 4}, {87, 5}};
// Tools hide in this order as room runs short.
constexpr int kHideOrder[5] = {4, 3, 2, 1, 0};
constexpr float kEndedOpacity = 0.45f;

Icon icon_of(int n) { return static_cast<Icon>(n); }

// Makes the measured text independent of the digits shown: "录屏 01:23" and "录屏 01:24" both become
// "录屏 88:88", so the cap does not change width every second.
std::wstring digits_as_eights(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'0' && c <= L'9') c = L'8';
  }
  return text;
}

}  // namespace

// Creates every widget once; later changes only show, hide or update them. The float variant
// shares the set but leaves out the fullscreen tool and has no mini mode.
BarTools::BarTools(bool floatBar) : floatVariant(floatBar) {
  pin = Add(std::make_unique<IconTool>(icon_of(79), IconTool::Toolbar, kToolWidth));
  pin->height = kRowHeight;
  pin->iconSize = 15;
  pin->SetVisible(false);
  pin->onClick = [this] {
    // Calls a copy of the callback, so a handler that replaces or clears onPin does not destroy
    // the function while it runs. The other handlers do the same.
    if (auto f = onPin) f();
  };
  exitMini = Add(std::make_unique<IconTool>(icon_of(81), IconTool::Toolbar, kToolWidth));
  exitMini->height = kRowHeight;
  exitMini->tooltip = utf8_to_wide("退出小窗");
  exitMini->SetVisible(false);
  exitMini->onClick = [this] {
    if (auto f = onExitMini) f();
  };
  for (size_t i = 0; i < kBarCapCount; ++i) {
    caps[i] = Add(std::make_unique<PillButton>(icon_of(kCapIcons[i][0]), L"", kCapIcons[i][1]));
    caps[i]->SetVisible(false);
    caps[i]->onClick = [this, i] {
      if (auto f = onCap) f(static_cast<BarCap>(i));
    };
  }
  security = Add(std::make_unique<IconTool>(icon_of(99), IconTool::Toolbar, kToolWidth));
  security->height = kRowHeight;
  security->onClick = [this] {
    if (auto f = onSecurity) f();
  };
  chip = Add(std::make_unique<StatsChip>());
  chip->onHover = [this](bool in) {
    if (auto f = onChipHover) f(in);
  };
  for (size_t i = 0; i < kBarToolCount; ++i) {
    const bool menu = i <= 1;
    tools[i] = Add(std::make_unique<IconTool>(icon_of(kToolIcons[i]), IconTool::Toolbar, menu ? kMenuToolWidth : kToolWidth));
    tools[i]->height = kRowHeight;
    tools[i]->dropDown = menu;
    tools[i]->onClick = [this, i] {
      if (auto f = onTool) f(static_cast<BarTool>(i));
    };
  }
  // Stays hidden and serves only capWidth, which can measure a cap's full width without touching
  // the cap itself.
  measurer_ = Add(std::make_unique<PillButton>(kNoIcon, L"", 0));
  measurer_->SetVisible(false);
  // Needs the pin, the tools and the chip to exist, so it comes last.
  setCollapse(0);
}

BarTools::~BarTools() = default;

std::wstring BarTools::recordingLabel() const { return recording_text(recordingStart, app_now_ms()); }

void BarTools::apply(const BarModel& m) {
  // Set before the loop because recordingLabel computes its text from it.
  recordingStart = m.recordingStart;
  bool relayout = false;
  for (size_t i = 0; i < kBarCapCount; ++i) {
    const std::wstring label = i == static_cast<size_t>(BarCap::Recording) ? recordingLabel() : m.caps[i].label;
    if (capActive[i] != m.caps[i].active) relayout = true;
    capActive[i] = m.caps[i].active;
    capLabels[i] = label;
    caps[i]->set(caps[i]->icon, label);
    caps[i]->tooltip = m.caps[i].tooltip;
    // capActive keeps the cap's state even in mini mode, where none is shown, so that setMini can
    // bring the right ones back.
    const bool show = capActive[i] && !mini;
    if (caps[i]->visible != show) caps[i]->SetVisible(show);
  }
  for (size_t i = 0; i < kBarToolCount; ++i) {
    IconTool* t = tools[i];
    if (t->enabled != m.tools[i].enabled) {
      t->enabled = m.tools[i].enabled;
      if (!t->enabled) t->Blur();
      t->Invalidate();
    }
    t->tooltip = m.tools[i].tooltip;
  }
  IconTool* full = tools[static_cast<size_t>(BarTool::Fullscreen)];
  const Icon fullIcon = icon_of(m.fullscreen ? 42 : 41);
  if (full->icon != fullIcon) {
    full->icon = fullIcon;
    full->Invalidate();
  }
  IconTool* chat = tools[static_cast<size_t>(BarTool::Chat)];
  if (chat->badge != m.chatBadge) {
    chat->badge = m.chatBadge;
    chat->Invalidate();
  }
  // Starts the one-second tick; OnTimer renews it until the recording ends or the cap is hidden.
  if (caps[static_cast<size_t>(BarCap::Recording)]->visible && recordingStart != 0) ScheduleTimer(kRecordingTickMs);
  if (relayout) {
    // The same level means something else once the number of caps changes: level 2 compacts two
    // caps when two are active, but hides two tools when none is.
    setCollapse(collapse);
    MarkLayoutDirty();
  }
  if (m.ended != ended) {
    ended = m.ended;
    Invalidate();
  }
}

void BarTools::refreshRecording() {
  const size_t r = static_cast<size_t>(BarCap::Recording);
  capLabels[r] = recordingLabel();
  caps[r]->set(caps[r]->icon, capLabels[r]);
}

void BarTools::OnTimer() {
  if (recordingStart == 0 || !caps[static_cast<size_t>(BarCap::Recording)]->visible) return;
  refreshRecording();
  ScheduleTimer(kRecordingTickMs);
}

void BarTools::setMini(bool on) {
  if (on == mini || floatVariant) return;
  mini = on;
  exitMini->SetVisible(mini);
  security->SetVisible(!mini);
  chip->SetVisible(!mini);
  for (size_t i = 0; i < kBarCapCount; ++i) caps[i]->SetVisible(capActive[i] && !mini);
  // Levels of normal and mini mode are not comparable, so the group starts again from the full
  // layout. mini must already be set, as setCollapse reads it.
  setCollapse(0);
  MarkLayoutDirty();
  // The tick stopped while the cap was hidden, so the label is out of date and the timer has to be
  // started again.
  if (!mini && capActive[static_cast<size_t>(BarCap::Recording)] && recordingStart != 0) {
    refreshRecording();
    ScheduleTimer(kRecordingTickMs);
  }
}

int BarTools::visibleCaps() const {
  if (mini) return 0;
  return static_cast<int>(std::count(capActive.begin(), capActive.end(), true));
}

// Level 0 shows everything in full. Each further level compacts one more cap, then hides one more
// of five tools, and the last narrows the chip. With two caps, levels 1 and 2 compact them, 3 to 7
// hide tools and 8 narrows the chip. Mini has a single step, which drops the pin.
int BarTools::highestLevel() const { return mini ? 1 : 6 + visibleCaps(); }

void BarTools::setCollapse(int level) {
  // Bars call this from their own layout: only a change may ask for another
  // layout, or each layout would ask for the next and the window would
  // repaint without end.
  const int wanted = std::clamp(level, 0, highestLevel());
  const bool changed = wanted != collapse;
  collapse = wanted;
  const int shownCaps = visibleCaps();
  pin->SetVisible(pinAvailable && !(mini && collapse > 0));
  // The number of caps still to be compacted; the loop uses it up from the first active cap
  // onwards.
  int compact = mini ? 0 : std::min(collapse, shownCaps);
  for (size_t i = 0; i < kBarCapCount; ++i) {
    if (!capActive[i] || mini) continue;
    const bool c = compact > 0;
    if (c) --compact;
    if (caps[i]->iconOnly != c) {
      caps[i]->iconOnly = c;
      caps[i]->MarkLayoutDirty();
    }
  }
  // Only levels beyond the caps hide tools: level 4 with two caps gives 2, so Ctrl+Alt+Del and
  // Chat go.
  const int hidden = std::clamp(collapse - shownCaps, 0, 5);
  for (size_t i = 0; i < kBarToolCount; ++i) {
    bool show = true;
    if (mini) {
      show = i == 5 || i == 6;
    } else {
      for (int k = 0; k < hidden; ++k) {
        if (kHideOrder[k] == static_cast<int>(i)) show = false;
      }
      if (floatVariant && i == 5) show = false;
    }
    if (tools[i]->visible != show) {
      tools[i]->SetVisible(show);
      // A hidden tool must not keep the keyboard focus.
      if (!show) tools[i]->ReleaseFocusWithin();
    }
  }
  const bool narrow = !mini && collapse - shownCaps > 5;
  if (chip->narrow != narrow) {
    chip->narrow = narrow;
    chip->Invalidate();
  }
  if (changed) MarkLayoutDirty();
}

float BarTools::capWidth(size_t cap, bool compact) {
  if (compact) return kCompactCap;
  const std::wstring digits = digits_as_eights(capLabels[cap]);
  CapWidth& c = capCache_[cap];
  // The cached width holds while the digit-neutral text and the scale stay the same. The icon is
  // not part of the key, so a cap whose icon changes at run time would need it added.
  if (c.width > 0 && c.digits == digits && c.scale == context_.scale) return c.width;
  // Before the first Measure or Layout there is no context yet, so the host's is borrowed. Without
  // a host the compact width is returned but not cached, and a later call measures properly.
  if (!context_.styles) {
    if (ui::Host* h = FindHost()) context_ = h->layoutContext;
  }
  if (!context_.styles) return kCompactCap;
  measurer_->icon = caps[cap]->icon;
  measurer_->text = digits;
  measurer_->iconOnly = false;
  // The huge limit leaves the text unconstrained, so this is its natural width.
  c.width = measurer_->Measure(context_, 1e6f).width;
  c.digits = digits;
  c.scale = context_.scale;
  return c.width;
}

// Walks the row once for both measuring and placing, so the two cannot drift apart, and returns
// the right edge. Its rules for what is shown repeat those in setCollapse; a change to one has to
// be made in the other, or widgets get room while hidden or show without a place.
float BarTools::run(int level, float x, float h, bool place) {
  const int shownCaps = visibleCaps();
  const bool pinShown = pinAvailable && !(mini && level > 0);
  const int hidden = std::clamp(level - shownCaps, 0, 5);
  const bool narrow = !mini && level - shownCaps > 5;
  const float top = (h - kRowHeight) / 2;
  const auto put = [&](ui::Widget* w, float width) {
    if (place) {
      w->bounds = {x, top, x + width, top + kRowHeight};
      w->Layout(context_);
    }
    x += width;
  };
  const auto toolShown = [&](size_t i) {
    if (mini) return i == 5 || i == 6;
    if (floatVariant && i == 5) return false;
    for (int k = 0; k < hidden; ++k) {
      if (kHideOrder[k] == static_cast<int>(i)) return false;
    }
    return true;
  };
  const auto putTools = [&] {
    bool firstTool = true;
    for (size_t i = 0; i < kBarToolCount; ++i) {
      if (!toolShown(i)) continue;
      // The gap goes before each tool but the first, so hidden ones leave none behind. All seven
      // take 2 × 40 + 5 × 32 + 6 × 2 = 252; at five hidden, the last two take 66.
      if (!firstTool) x += 2;
      firstTool = false;
      put(tools[i], i <= 1 ? kMenuToolWidth : kToolWidth);
    }
  };
  const auto putCaps = [&] {
    int compact = std::min(level, shownCaps);
    bool firstCap = true;
    for (size_t i = 0; i < kBarCapCount; ++i) {
      if (!capActive[i]) continue;
      const bool c = compact > 0;
      if (c) --compact;
      if (!firstCap) x += 4;
      firstCap = false;
      put(caps[i], capWidth(i, c));
    }
  };
  // -1 tells Paint to draw no separator, which is how mini mode leaves it.
  if (place) separatorX = -1;
  if (mini) {
    // Mini mode takes 138 with the pin and 100 at level 1 without it.
    if (pinShown) {
      put(pin, kToolWidth);
      x += 6;
    }
    put(exitMini, kToolWidth);
    x += 2;
    put(tools[5], kToolWidth);
    x += 2;
    put(tools[6], kToolWidth);
    return x;
  }
  const float chipWidth = narrow ? kStatsChipNarrowWidth : kStatsChipWidth;
  if (floatVariant) {
    put(chip, chipWidth);
    x += 2;
    put(security, kToolWidth);
    if (shownCaps > 0) {
      x += 6;
      putCaps();
    }
  } else {
    if (pinShown) {
      put(pin, kToolWidth);
      x += 6;
    }
    if (shownCaps > 0) {
      putCaps();
      x += 6;
    }
    put(security, kToolWidth);
    x += 2;
    put(chip, chipWidth);
  }
  // The separator stands 4 into the 9-wide gap before the tools.
  if (place) separatorX = x + 4;
  x += 9;
  putTools();
  return x;
}

// Moves and hides nothing, so a bar can compare the widths of several levels before choosing one
// with setCollapse.
float BarTools::widthFor(int level) { return run(std::clamp(level, 0, highestLevel()), 0, kRowHeight, false); }

ui::Size BarTools::Measure(const ui::LayoutContext& context, float available) {
  context_ = context;
  return {std::min(widthFor(collapse), available), kRowHeight};
}

void BarTools::Layout(const ui::LayoutContext& context) {
  context_ = context;
  const float need = widthFor(collapse);
  // Starting at the spare width aligns the group to the right edge of its box.
  run(collapse, Width() - need, Height(), true);
}

void BarTools::Paint(ui::Painter& painter) {
  theme::current();
  if (separatorX >= 0) {
    const float mid = Height() / 2;
    const float x = painter.SnapX(separatorX);
    painter.FillRect({x, mid - 8, x + painter.PixelWidth(1), mid + 8}, theme::palette.border);
  }
  // Kept in a member so that PaintOver pops exactly what was pushed here, even if ended or mini
  // changes in between. The separator is drawn before the push and does not fade.
  opacityPushed_ = ended && !mini;
  if (opacityPushed_) painter.PushOpacity(kEndedOpacity);
}

void BarTools::PaintOver(ui::Painter& painter) {
  if (opacityPushed_) painter.PopOpacity();
  opacityPushed_ = false;
}

}  // namespace kelvaron

// The session window's title bar: building it and wiring its buttons, the
// tabs and the tools following the sessions, the one refresh of every bar
// (syncControls) with its state line, the quick menus, the statistics card
// opened from the chip, and the tooltips in their own window.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/kit/Buttons.h"
#include "app/kit/TipPopup.h"
#include "app/session/BarModel.h"
#include "app/session/BarTools.h"
#include "app/session/CcState.h"
#include "app/session/ControlCenter.h"
#include "app/session/FloatBar.h"
#include "app/session/QuickPanel.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SecurityCard.h"
#include "app/session/SessionBar.h"
#include "app/session/SessionLabels.h"
#include "app/session/SessionPane.h"
#include "app/session/SessionTabs.h"
#include "app/session/StatsCard.h"
#include "app/session/StatsChip.h"
#include "app/shell/AppClock.h"
#include "core/base/DisplaySafeText.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "engine/session/SessionEngine.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// How long, in milliseconds, the pointer must rest on the statistics chip before the card opens.
// showStatsCardAtChip checks the hover again when the time is up.
constexpr uint32_t kChipRestMs = 200;
constexpr Icon kMaximizeIcon = static_cast<Icon>(61);
constexpr Icon kRestoreIcon = static_cast<Icon>(90);
constexpr Icon kExitFullIcon = static_cast<Icon>(42);
// The kind number travels through showQuickMenu to the panel, which keeps it so that a second
// click on the same tool can be told from a click on another. Quality has no constant: wireTools
// passes 2, and anything other than these two values lands in the quality branch.
constexpr int kQuickDisplays = 1;
constexpr int kQuickSessions = 3;

// True for every closed pane, including one that still offers a reconnect; fillTab combines it
// with reconnectable to tell the two apart.
bool ended_page(const SessionPane* p) { return p && p->stage == kStageClosed; }

// The answer is read from the actions the stage text itself lists, so tab and bar agree with what
// that text offers. A null or unclosed pane gives false.
bool reconnectable(const SessionPane* p) {
  if (!p || p->stage != kStageClosed) return false;
  const StageView v = p->stageText();
  return std::find(std::begin(v.actions), std::end(v.actions), kActionReconnect) != std::end(v.actions);
}

// Lets a stage title, written as a sentence, end a tooltip line. "abc。 " loses the space first and
// then the stop, giving "abc"; a stop in the middle stays, and text made only of these characters
// comes back empty.
std::wstring trim_end(std::wstring text) {
  const std::wstring stop = utf8_to_wide("。");
  while (!text.empty() && (text.back() == L' ' || text.back() == stop[0])) text.pop_back();
  return text;
}

// Only a changed icon causes a redraw; the tooltip text is replaced on each call without one.
void set_tool(IconTool* tool, Icon icon, const std::wstring& tip) {
  if (!tool) return;
  if (tool->icon != icon) {
    tool->icon = icon;
    tool->Invalidate();
  }
  tool->tooltip = tip;
}

}  // namespace

// The raw pointers stored here point into the bar being returned, so they are valid only while the
// caller keeps that widget alive. They must be set before the sync calls at the end, which skip
// the bar when sessionBar is null.
std::unique_ptr<ui::Widget> RemoteWindow::buildTitleBar() {
  auto bar = std::make_unique<SessionBar>(kTabPoolSize);
  sessionBar = bar.get();
  tabStrip = bar->tabs;
  barTools = bar->tools;
  // Each handler captures its slot number, not a pane: the pool of tab widgets is fixed while the
  // list of sessions changes, so the pane is looked up at the moment of the click. The bounds
  // check covers a slot with no session behind it.
  for (size_t i = 0; i < tabStrip->tabs.size(); ++i) {
    tabStrip->tabs[i]->onSelect = [this, i] {
      if (i < tabs.size()) showPane(tabs[i]);
    };
    tabStrip->tabs[i]->onClose = [this, i] {
      if (i < tabs.size()) requestClose(tabs[i]);
    };
  }
  tabStrip->newButton->onClick = [this] { fire_callback(onNewSession); };
  tabStrip->mergeButton->onClick = [this] {
    if (active && onSplitOrMerge) fire_callback(onSplitOrMerge, active);
  };
  tabStrip->overflow->onClick = [this] { showQuickMenu(kQuickSessions, tabStrip->overflow); };
  sessionBar->overflow->onClick = [this] { showQuickMenu(kQuickSessions, sessionBar->overflow); };
  wireTools(*barTools);
  sessionBar->minimize->tooltip = utf8_to_wide("最小化");
  sessionBar->minimize->onClick = [this] { ShowWindow(hwnd, SW_MINIMIZE); };
  // In full screen this button leaves full screen and does not touch the zoom state;
  // syncMaximizeTool picks icon and tooltip by the same order of tests.
  sessionBar->maximize->onClick = [this] {
    if (fullscreen) {
      setFullscreen(false);
    } else {
      ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE);
    }
  };
  // Posted, not sent, so the click handler has returned before the window deals with the close.
  sessionBar->close->onClick = [this] { PostMessageW(hwnd, WM_CLOSE, 0, 0); };
  syncCloseTool();
  syncMaximizeTool();
  captionWidgets.push_back(sessionBar);
  return bar;
}

// The handlers read the active pane when they run, so a set of tools is wired once and follows
// every later change of tab.
void RemoteWindow::wireTools(BarTools& t) {
  t.onTool = [this](BarTool tool) {
    // Menus hang from the set of tools in use now, which need not be the set wired here. A null
    // anchor is allowed: showQuickMenu then takes its fallback position.
    BarTools* at = activeTools();
    switch (tool) {
      case BarTool::SwitchDisplay: showQuickMenu(kQuickDisplays, at ? at->tools[0] : nullptr); break;
      case BarTool::Quality: showQuickMenu(2, at ? at->tools[1] : nullptr); break;
      case BarTool::Files:
        if (active && onFileTransfer) fire_callback(onFileTransfer, active);
        break;
      case BarTool::Chat:
        if (active) active->openChat();
        break;
      case BarTool::CtrlAltDel:
        if (active) active->sendCtrlAltDel();
        break;
      case BarTool::Fullscreen: setFullscreen(!fullscreen); break;
      case BarTool::More: toggleControlCenter(); break;
    }
  };
  t.onCap = [this](BarCap cap) {
    SessionPane* p = active;
    if (!p) return;
    switch (cap) {
      case BarCap::Voice: p->setVoice(!p->voiceWanted); break;
      case BarCap::RelativeMouse:
        // This changes the view directly, so the bars are refreshed by hand on the next line.
        if (p->view) p->view->setRelativeMouse(!p->view->relative);
        syncControls();
        break;
      case BarCap::ViewOnly: p->setViewOnly(!p->viewOnly, true); break;
      case BarCap::InputLock: p->setInputLock(!p->inputLock); break;
      case BarCap::Privacy: p->setPrivacyScreen(!p->privacyScreen); break;
      // Unlike the other caps this one is no toggle: it can only stop a recording.
      case BarCap::Recording: p->setRecording(false); break;
    }
  };
  t.onSecurity = [this] { toggleSecurityCard(); };
  t.onPin = [this] { setPinBar(!pinned); };
  t.onExitMini = [this] { setMini(false); };
  t.onChipHover = [this](bool entered) { onChipHover(entered); };
}

// ---- Tabs

std::wstring RemoteWindow::fillTab(size_t i) {
  // The caller keeps i below both the number of sessions and the pool size; nothing is checked
  // here.
  SessionPane* p = tabs[i];
  const std::wstring title = session_labels(p, tabs);
  std::wstring tip = p->tabTooltip();
  // Engine states 1 to 3 serve directly as tab states and any other becomes idle: 2 stays 2, while
  // 0 or 4 turns into kTabIdle.
  int state = p->engineState >= 1 && p->engineState <= 3 ? p->engineState : kTabIdle;
  int icon = 125;
  // A closed pane goes one of two ways. Without a reconnect it is marked ended, with the icon and
  // title of its stage; with one it shows as connecting, whatever the engine state says.
  if (ended_page(p) && !reconnectable(p)) {
    const StageView v = p->stageText();
    state = kTabEnded;
    icon = static_cast<int>(v.icon);
    // An empty tooltip falls back to the tab's title, so the ended line always has a name above
    // it.
    tip = (tip.empty() ? title : tip) + utf8_to_wide("\n已结束：") + trim_end(v.title);
  } else if (p->stage == kStageClosed) {
    state = kTabConnecting;
  }
  tabStrip->tabs[i]->set(title, tip, state, icon, p == active, p != active && p->unreadCount > 0);
  return title;
}

void RemoteWindow::syncTabs() {
  if (!tabStrip) return;
  trackRecordings();
  // Sessions beyond the pool get no tab widget, but the sessions menu still lists them all.
  const size_t n = std::min(tabs.size(), static_cast<size_t>(kTabPoolSize));
  std::string joined;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) joined += " | ";
    joined += wide_to_utf8(fillTab(i));
  }
  // With no active pane in the list the index is -1, meaning that no tab is current.
  const auto it = std::find(tabs.begin(), tabs.end(), active);
  const int activeIndex = it == tabs.end() ? -1 : static_cast<int>(it - tabs.begin());
  tabStrip->setCount(static_cast<int>(n), activeIndex);
  // Logged only when the labels change. An empty list is remembered but not logged, so the same
  // labels are logged again when they return.
  if (joined != lastTabLabels) {
    lastTabLabels = joined;
    if (n > 0) LOG_INFO("session tab labels: %s", joined.c_str());
  }
  syncTabButtons();
  syncSessionTitles();
  syncCloseTool();
  char summary[64];
  std::snprintf(summary, sizeof summary, "%zu open, current %d", n, activeIndex);
  if (summary != lastTabSummary) {
    lastTabSummary = summary;
    LOG_INFO("session tabs: %s", summary);
  }
}

void RemoteWindow::syncSessionTitles() {
  if (!sessionBar) return;
  bool othersUnread = false;
  for (const SessionPane* p : tabs) {
    if (p != active && p->unreadCount > 0) othersUnread = true;
  }
  const std::wstring label = active ? session_labels(active, tabs) : L"";
  // Clamped so that an empty list gives 0 others, not -1.
  const int others = std::max(0, static_cast<int>(tabs.size()) - 1);
  sessionBar->setMiniTitle(mini, label, others, othersUnread);
  if (!floatBar || !floatBar->row) return;
  const auto it = std::find(tabs.begin(), tabs.end(), active);
  floatBar->row->switcher->set(label, it == tabs.end() ? 0 : static_cast<int>(it - tabs.begin()),
                               static_cast<int>(tabs.size()), othersUnread);
  if (floatBar->shown()) floatBar->place(floatBar->expanded);
}

void RemoteWindow::syncTabButtons() {
  if (!tabStrip) return;
  // Visibility and layout are touched only when the window changes between detached and not; the
  // enabled state and tooltip below are renewed every time.
  if (tabStrip->detached != detached) {
    tabStrip->detached = detached;
    tabStrip->newButton->SetVisible(!detached);
    tabStrip->mergeButton->SetVisible(detached);
    tabStrip->MarkLayoutDirty();
  }
  if (detached) {
    const bool live = active && active->engineState != SessionEngine::Idle;
    tabStrip->mergeButton->enabled = live;
    tabStrip->mergeButton->tooltip = utf8_to_wide(live ? "并回主窗口" : "没有进行中的会话");
    tabStrip->mergeButton->Invalidate();
  } else {
    const bool room = tabs.size() < static_cast<size_t>(kTabPoolSize);
    tabStrip->newButton->enabled = room;
    tabStrip->newButton->tooltip = utf8_to_wide(room ? "新建会话" : "会话数已达上限");
    tabStrip->newButton->Invalidate();
  }
}

void RemoteWindow::syncCloseTool() {
  // Counts every session whose engine is not idle, so one still connecting counts too. One
  // connected and one idle session give 1, and the tooltip speaks of a single session.
  const size_t live = static_cast<size_t>(std::count_if(
      tabs.begin(), tabs.end(), [](const SessionPane* p) { return p->engineState != SessionEngine::Idle; }));
  const std::wstring tip = utf8_to_wide(live >= 2 ? "断开全部会话并关闭" : live == 1 ? "断开会话并关闭" : "关闭");
  if (sessionBar) sessionBar->close->tooltip = tip;
  if (floatBar && floatBar->row) floatBar->row->close->tooltip = tip;
}

void RemoteWindow::syncMaximizeTool() {
  if (!sessionBar) return;
  // Full screen is tested before zoom and wins when both hold.
  if (fullscreen) {
    HotkeyTexts keys;
    keys[kActionFullscreen] = hotkeyText(kActionFullscreen);
    set_tool(sessionBar->maximize, kExitFullIcon, utf8_to_wide("退出全屏") + hotkey_suffix(keys, kActionFullscreen));
  } else if (hwnd && IsZoomed(hwnd)) {
    set_tool(sessionBar->maximize, kRestoreIcon, utf8_to_wide("还原"));
  } else {
    set_tool(sessionBar->maximize, kMaximizeIcon, utf8_to_wide("最大化"));
  }
}

void RemoteWindow::trackRecordings() {
  // hasTab must come first in the test: a pane that has left the window may be gone, and its
  // pointer must not be followed to read the recording flag.
  recordings.erase(std::remove_if(recordings.begin(), recordings.end(),
                                  [this](const std::pair<SessionPane*, int64_t>& r) {
                                    return !hasTab(r.first) || !r.first->recording;
                                  }),
                   recordings.end());
  for (SessionPane* p : tabs) {
    if (!p->recording) continue;
    // A pane already listed keeps its first time, so repeated refreshes do not restart its clock.
    // That time is when a refresh first noticed the recording.
    const bool known = std::any_of(recordings.begin(), recordings.end(),
                                   [p](const std::pair<SessionPane*, int64_t>& r) { return r.first == p; });
    if (!known) recordings.emplace_back(p, app_now_ms());
  }
}

// ---- The one refresh of the bars

void RemoteWindow::syncControls() {
  // One snapshot becomes one model, which is applied to the title bar and the floating bar alike,
  // so the two cannot disagree. trackRecordings has to run before the recording's start is looked
  // up below.
  if (!sessionBar) return;
  if (active) active->saveMemo();
  const bool live = active && active->engineState != SessionEngine::Idle;
  // A detached window can merge back with a single live session, while splitting needs a second
  // tab to stay behind: one tab gives false, two give true.
  if (controlCenter) controlCenter->setSplitState(detached, live && (detached || tabs.size() > 1));
  trackRecordings();
  syncSessionTitles();
  const CcState state = snapshot();
  BarSession session;
  if (active) {
    session.present = true;
    session.stage = active->stage;
    session.reconnectable = reconnectable(active);
    for (const auto& r : recordings) {
      if (r.first == active) session.recordingStart = r.second;
    }
  }
  HotkeyTexts keys;
  // Slots are numbered from 1 to 8 and used directly as indexes, so entry 0 stays empty.
  for (int slot = 1; slot <= 8; ++slot) keys[static_cast<size_t>(slot)] = hotkeyText(slot);
  const BarModel model = build_bar_model(state, session, keys);
  barTools->apply(model);
  const std::wstring pinTip = utf8_to_wide(pinned ? "标题栏已固定，点击取消" : "固定标题栏");
  // The current collapse level is applied again after the flag changes, so the flag has to be set
  // first.
  if (barTools->pinAvailable != mini) {
    barTools->pinAvailable = mini;
    barTools->setCollapse(barTools->collapse);
    barTools->MarkLayoutDirty();
  }
  barTools->pin->active = pinned;
  barTools->pin->tooltip = pinTip;
  barTools->pin->Invalidate();
  if (floatBar && floatBar->row) {
    FloatBar::Row& row = *floatBar->row;
    row.tools->apply(model);
    row.pin->active = pinned;
    row.pin->tooltip = pinTip;
    row.pin->Invalidate();
    row.exitFullscreen->tooltip = utf8_to_wide("退出全屏") + hotkey_suffix(keys, kActionFullscreen);
  }
  syncMaximizeTool();
  syncTabButtons();
  syncKeyGrab();
  syncPopups();
  if (floatBar && floatBar->shown()) floatBar->place(floatBar->expanded);
  // A line longer than the buffer is cut, not overrun.
  char line[400];
  std::snprintf(line, sizeof line,
                "live=%d privacy=%d lock=%d audio=%d voice=%d grab=%d relative=%d viewonly=%d fullscreen=%d "
                "zoom=%.2f quality=%d fps=%d displays=%zu clip=%d follow=%d ops=%d confine=%d pin=%d chat=%d "
                "unread=%d color=%d bitrate=%d lockafter=%d hostmute=%d pmode=%d cscale=%d print=%d",
                state.connected, state.privacy, state.inputLock, state.peerAudio, state.voice, state.keyGrab,
                state.relativeMouse, state.viewOnly, state.fullscreen, static_cast<double>(state.zoom), state.quality,
                state.frameRate, state.displays.size(), state.clipboardMode, state.followDisplay, state.permissions,
                state.confine, state.pinBar, state.canChat, state.chatUnread, state.colour, state.bitrate,
                state.lockAfter, state.hostMute, state.pointerMode, state.scaleCursor, state.remotePrint);
  // The printed text decides whether anything changed: a zoom going from 1.001 to 1.004 prints as
  // 1.00 both times and logs nothing.
  if (lastControls != line) {
    lastControls = line;
    LOG_INFO("session controls: %s", line);
  }
}

// ---- Quick menus

void RemoteWindow::showQuickMenu(int kind, ui::Widget* anchor) {
  if (!quickPanel) return;
  QuickPanel& panel = *quickPanel;
  // Choosing the kind already shown closes the menu; another kind falls through and replaces it.
  if (window_shown(&panel)) {
    const bool same = panel.kind == kind;
    panel.hideIfOwnerHidden();
    if (same) return;
  } else if (panel.kind == kind && !popup_may_reopen(panel)) {
    // The click that closed the menu by taking the activation does not open it again.
    return;
  }
  std::vector<QuickItem> rows;
  std::wstring title;
  std::function<void(int32_t)> choose;
  SessionPane* p = active;
  if (kind == kQuickDisplays) {
    if (!p) return;
    title = utf8_to_wide("切换显示器");
    // With a single display "all" never holds, so that display can still carry the check mark.
    const bool all = p->engine->all_displays() && p->displays.size() > 1;
    for (size_t i = 0; i < p->displays.size(); ++i) {
      const DisplayItem& d = p->displays[i];
      QuickItem row;
      row.value = static_cast<int32_t>(i);
      // Unnamed displays are numbered from 1, so index 0 reads "显示器 1". A given name is made safe
      // to show first.
      row.label = d.name.empty() ? format_text(utf8_to_wide("显示器 %1"), {std::to_wstring(i + 1)})
                                 : display_safe_text(d.name);
      if (d.width > 0 && d.height > 0) row.detail = std::to_wstring(d.width) + L"\u00D7" + std::to_wstring(d.height);
      row.checked = d.shown && !all;
      rows.push_back(row);
    }
    if (((p->engine->host_caps() >> 28) & 1u) && p->displays.size() >= 2) {
      QuickItem row;
      row.value = -1;
      row.label = utf8_to_wide("全部显示器");
      row.checked = all;
      rows.push_back(row);
    }
    // The pane may close while the menu is open, so hasTab guards the captured pointer. The row
    // for all displays carries -1 here, but selectDisplay is given -2 for it.
    choose = [this, p](int32_t v) {
      if (hasTab(p)) p->selectDisplay(v == -1 ? -2 : v);
    };
  } else if (kind == kQuickSessions) {
    title = utf8_to_wide("全部会话");
    for (size_t i = 0; i < tabs.size(); ++i) {
      QuickItem row;
      row.value = static_cast<int32_t>(i);
      row.label = session_labels(tabs[i], tabs);
      row.icon = 24;
      if (ended_page(tabs[i])) row.detail = utf8_to_wide("已结束");
      row.checked = tabs[i] == active;
      row.badge = tabs[i] != active && tabs[i]->unreadCount > 0;
      rows.push_back(row);
    }
    // The list is copied because row values are positions at the time of opening. If A, B, C are
    // listed and A closes meanwhile, value 2 still means C; hasTab then rejects a choice that has
    // itself gone.
    choose = [this, list = tabs](int32_t v) {
      if (v >= 0 && static_cast<size_t>(v) < list.size() && hasTab(list[static_cast<size_t>(v)])) {
        showPane(list[static_cast<size_t>(v)]);
      }
    };
  } else {
    // Quality, also for any kind this window does not know.
    if (!p) return;
    title = utf8_to_wide("画质");
    for (int preset = 0; preset < kQualityPresetCount; ++preset) {
      QuickItem row;
      row.value = preset;
      row.label = quality_preset_name(preset);
      row.checked = p->quality == preset;
      if (preset == 4 && p->bitrate >= 1) row.detail = std::to_wstring(p->bitrate) + L" Mbps";
      rows.push_back(row);
    }
    choose = [this, p](int32_t v) {
      if (hasTab(p)) p->setQuality(v);
    };
  }
  // Returning here leaves the other popups as they are; they are closed only once there is a menu
  // to show.
  if (rows.empty()) return;
  if (controlCenter) controlCenter->hideIfOwnerHidden();
  if (securityCard) securityCard->hideIfOwnerHidden();
  if (statsCard) statsCard->hideIfOwnerHidden();
  // The timer polls the statistics card, which has just been hidden.
  statsTimer.stop();
  // A missing or off-screen anchor gives an empty rectangle, and the fallback position replaces
  // it.
  RECT at = anchor ? screenRectOf(anchor) : RECT{};
  if (IsRectEmpty(&at)) at = popupFallback();
  panel.showMenu(hwnd, at, kind, title, std::move(rows), std::move(choose));
}

// ---- The statistics card from the chip

void RemoteWindow::onChipHover(bool entered) {
  // Leaving the chip does not stop the timer; the hover test in showStatsCardAtChip discards the
  // late call.
  if (!entered || !statsCard || window_shown(statsCard.get())) return;
  chipHoverTimer.start(kChipRestMs, [this] { showStatsCardAtChip(); });
}

void RemoteWindow::showStatsCardAtChip() {
  BarTools* at = activeTools();
  // All of this can have changed during the rest time: the pointer may have left, or another popup
  // opened.
  if (!at || !at->chip->hovered || anyPopupVisible() || !statsCard) return;
  if (!statsCard->create(hwnd)) return;
  const bool live = active && active->hudSeen && active->engineState == SessionEngine::Connected;
  // Filled before it is shown, so the card does not appear with old figures; the timer then keeps
  // it current.
  fillStatsCard(active, live);
  statsCard->showAt(screenRectOf(at->chip));
  statsTimer.start(120, [this] { pollStatsCard(); });
}

// The statistics card is not counted, as it gives way to these three.
bool RemoteWindow::anyPopupVisible() const {
  return window_shown(controlCenter.get()) || window_shown(securityCard.get()) || window_shown(quickPanel.get());
}

// An empty rectangle means there is no place on screen; showQuickMenu tests for it.
RECT RemoteWindow::screenRectOf(const ui::Widget* widget) const {
  const ui::Host* h = widget ? widget->FindHost() : nullptr;
  if (!h || !h->hwnd || !widget->IsOnScreen()) return RECT{};
  const ui::Rect r = widget->VisibleRect();
  // Layout units times the host's scale give client pixels, rounded: 10.4 at 1.5 is 15.6, so 16.
  // Only then can they be turned into screen coordinates.
  const float s = h->layoutContext.scale;
  POINT a{std::lround(r.left * s), std::lround(r.top * s)};
  POINT b{std::lround(r.right * s), std::lround(r.bottom * s)};
  ClientToScreen(h->hwnd, &a);
  ClientToScreen(h->hwnd, &b);
  return RECT{a.x, a.y, b.x, b.y};
}

// ---- Tooltips

bool RemoteWindow::showTip(HWND owner, float ownerScale, const std::wstring& text, const ui::Rect& rect) {
  if (!visible() || !owner) return false;
  // Created with the first tip and reused afterwards.
  if (!tipWindow) tipWindow = std::make_unique<TipPopup>();
  // The scale belongs to the owner passed in, since the rectangle is in that window's units: 20 at
  // 1.25 becomes 25 pixels.
  POINT a{std::lround(rect.left * ownerScale), std::lround(rect.top * ownerScale)};
  POINT b{std::lround(rect.right * ownerScale), std::lround(rect.bottom * ownerScale)};
  ClientToScreen(owner, &a);
  ClientToScreen(owner, &b);
  return tipWindow->showAt(owner, text, RECT{a.x, a.y, b.x, b.y});
}

}  // namespace kelvaron

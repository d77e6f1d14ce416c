/*
 * Shows the sessions in progress as a card of reusable lines, each with a status, a clock and two
 * buttons. The owner fills `sessions` and calls apply(), which makes lines as needed, copies one
 * session into each shown line, hides the spare lines and finally calls arm(). While a visible
 * line has a start time, tick() renews the clock texts every second from the copies in the lines,
 * not from `sessions`. Clicks travel from the line through the card to the owner, carrying the
 * session id. A change to `sessions` therefore shows only after the next apply().
 */
#include "app/pages/SessionsCard.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/TextView.h"
#include "app/shell/AppClock.h"
#include "core/base/Text.h"
#include "ui/draw/TextStyles.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr uint32_t kTickMs = 1000;
// Up to three sessions are shown without a toggle; from the fourth on, the folded card shows the
// first three.
constexpr size_t kFoldedLines = 3;

// State 1 and values not listed take the secondary ink.
int statusInk(int32_t state) {
  switch (state) {
    case 0: return Ink::Success;
    case 2: return Ink::Warning;
    case 3: return Ink::Danger;
    case 4: return Ink::Accent;
    default: return Ink::Secondary;
  }
}

}  // namespace

// With started 1000 and now 3726000 the difference is 3725 seconds, which gives "01:02:05" after
// the status. The separator is added only when some text stands before the detail.
std::wstring sessionElapsedText(const SessionInfo& info, int64_t now) {
  std::wstring text = info.status;
  if (info.started >= 1) {
    // Clamped at zero, so a start time later than `now` shows 00:00:00 and not negative parts.
    const long long seconds = std::max<long long>(0, (now - info.started) / 1000);
    char clock[48];
    // Minutes and seconds wrap at 60 but hours do not: 360000 seconds print as 100:00:00.
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    text += L" " + utf8_to_wide(clock);
  }
  if (!info.detail.empty()) {
    if (!text.empty()) text += utf8_to_wide("  ·  ");
    text += info.detail;
  }
  return text;
}

SessionLine::SessionLine() : Box(Horizontal, 10, Center) {
  makeIconTile(this, Icon::Monitor, 34);
  Box* column = makeBox(this, Vertical, 1, Stretch);
  column->flex = 1;
  title = column->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Label), Ink::Text));
  status = column->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  switchButton = makeActionButton(this, utf8_to_wide("切换"), ActionButton::Tinted);
  switchButton->height = 30;
  switchButton->tooltip = utf8_to_wide("切换到该会话");
  // The id is read from `info` at click time, so a reused line reports the session it shows now.
  switchButton->onClick = [this] {
    if (onSwitch) onSwitch(info.id);
  };
  disconnectButton = makeActionButton(this, L"", ActionButton::Outline);
  disconnectButton->height = 30;
  // The wait is the system's double-click time. At 500 ms, a line with shownSince 10000 drops
  // clicks up to 10499 and acts from 10500 on.
  disconnectButton->onClick = [this] {
    // A line that has just begun to show another session ignores a click
    // meant for the one it showed before.
    if (app_now_ms() - shownSince < static_cast<int64_t>(GetDoubleClickTime())) return;
    if (onDisconnect) onDisconnect(info.id);
  };
}

SessionLine::~SessionLine() = default;

// The session is copied into `info` first, because the texts below, the button handlers and the
// card's tick() all read that copy. Only a fresh line restarts shownSince; otherwise each refresh
// of the same session would block the disconnect button again.
void SessionLine::set(const SessionInfo& session, int64_t now, bool fresh) {
  if (fresh) shownSince = now;
  info = session;
  title->setText(info.name);
  title->tooltip = info.detail.empty() ? info.name : info.name + L"\n" + info.detail;
  status->ink = statusInk(info.state);
  status->setText(sessionElapsedText(info, now));
  // The ink is a plain field write, so a repaint is requested even if the text stayed the same.
  status->Invalidate();
  if (switchButton->visible != info.switchable) switchButton->SetVisible(info.switchable);
  // A reconnecting session counts as one to disconnect; only one that has never got that far
  // offers "取消". In the tooltip below, connected takes precedence over reconnecting.
  const std::wstring label = utf8_to_wide(info.connected || info.reconnecting ? "断开" : "取消");
  if (disconnectButton->text != label) {
    disconnectButton->text = label;
    disconnectButton->MarkLayoutDirty();
    disconnectButton->Invalidate();
  }
  disconnectButton->tooltip = utf8_to_wide(info.connected      ? "断开会话"
                                           : info.reconnecting ? "停止重连并断开"
                                                               : "取消连接");
}

// The card starts hidden and appears when apply() first finds a session.
SessionsCard::SessionsCard() : Panel(20, 16, 10) {
  visible = false;
  Box* header = addSection(this, utf8_to_wide("进行中的会话"), &title);
  toggle = makeActionButton(header, L"", ActionButton::Ghost);
  toggle->height = 28;
  toggle->visible = false;
  toggle->onClick = [this] {
    showAll = !showAll;
    apply();
  };
  lineBox = makeBox(this, Vertical, 10, Stretch);
  lineBox->flex = 1;
}

SessionsCard::~SessionsCard() { timer.stop(); }

// With 5 sessions the folded card shows 3 lines and the toggle "显示全部（5）"; unfolded it shows all 5.
// If the number then drops to 2, the spare lines and the toggle are hidden, but showAll keeps its
// value, so a later rise above three is shown unfolded.
void SessionsCard::apply() {
  const size_t n = sessions.size();
  const size_t shown = showAll ? n : std::min(n, kFoldedLines);
  while (lines.size() < shown) {
    SessionLine* line = lineBox->Add(std::make_unique<SessionLine>());
    // Starting hidden makes the loop below treat the new line as fresh and show it through
    // SetVisible().
    line->visible = false;
    line->onSwitch = [this](uint32_t id) {
      if (onSwitch) onSwitch(id);
    };
    line->onDisconnect = [this](uint32_t id) {
      if (onDisconnect) onDisconnect(id);
    };
    lines.push_back(line);
  }
  const int64_t now = app_now_ms();
  for (size_t i = 0; i < lines.size(); ++i) {
    SessionLine* line = lines[i];
    const bool show = i < shown;
    if (show) {
      // Must be worked out before set() overwrites the line's info. If sessions 7 and 8 are shown
      // and 7 ends, the first line changes from 7 to 8 and counts as fresh, which restarts its
      // disconnect guard.
      const bool fresh = !(line->visible && line->info.id == sessions[i].id);
      line->set(sessions[i], now, fresh);
    }
    if (line->visible != show) line->SetVisible(show);
  }
  title->setText(n > 0 ? format_text(utf8_to_wide("进行中的会话（%1）"), {std::to_wstring(n)})
                       : utf8_to_wide("进行中的会话"));
  // Judged by the total, not by the lines shown, so the toggle stays available for folding the
  // card again.
  const bool folds = n > kFoldedLines;
  const std::wstring toggleText =
      showAll ? utf8_to_wide("收起") : format_text(utf8_to_wide("显示全部（%1）"), {std::to_wstring(n)});
  if (toggle->text != toggleText) {
    toggle->text = toggleText;
    toggle->MarkLayoutDirty();
    toggle->Invalidate();
  }
  if (toggle->visible != folds) toggle->SetVisible(folds);
  if (visible != (n > 0)) SetVisible(n > 0);
  MarkLayoutDirty();
  Invalidate();
  // Comes last because arm() reads the visibility and start times set above.
  arm();
}

// Hidden lines are left out: they keep the info of the session they last showed, which would
// otherwise keep the clock running.
void SessionsCard::arm() {
  bool running = false;
  for (const SessionLine* line : lines) {
    if (line->visible && line->info.started > 0) running = true;
  }
  ticking = running;
  if (!running) {
    timer.stop();
    return;
  }
  timer.start(kTickMs, [this] { tick(); });
}

// Each text is computed from the start time and not by counting ticks, so skipped or late ticks
// add no error.
void SessionsCard::tick() {
  const ui::Host* host = FindHost();
  // A hidden or minimised window is not redrawn; the first tick after it is
  // shown again sets every clock right.
  if (host && host->hwnd && IsWindowVisible(host->hwnd) && !IsIconic(host->hwnd)) {
    const int64_t now = app_now_ms();
    for (SessionLine* line : lines) {
      if (!line->visible || line->info.started <= 0) continue;
      line->status->setText(sessionElapsedText(line->info, now));
      line->status->Invalidate();
    }
  }
  // Started again outside the visibility check; otherwise the clock would stay stopped after the
  // window comes back.
  timer.start(kTickMs, [this] { tick(); });
}

}  // namespace kelvaron

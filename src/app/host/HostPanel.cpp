// The host panel's window: creation, the layout skeleton, placement in the
// corner and on its monitor, collapsing, the note line, the one-second tick
// and the messages it answers.
#include "app/host/HostPanel.h"
#include "app/host/HostPanelKit.h"

#include <algorithm>
#include <cmath>

#include "app/host/HostPanelWidgets.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextView.h"
#include "app/shell/AppClock.h"
#include "app/shell/Monitors.h"
#include "app/shell/ProgramIcon.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr int kIconCollapse = 16;  // chevron down
constexpr int kIconExpand = 19;    // chevron up

}  // namespace

HostPanel::HostPanel() = default;

// create may have failed or never run, so hwnd can be null here.
HostPanel::~HostPanel() {
  if (hwnd) DestroyWindow(hwnd);
}

// Calling it again with a live window changes nothing and reports success. The height passed in is
// only a starting value: relayout replaces it with the measured height of the content.
bool HostPanel::create() {
  if (hwnd) return true;
  ui::WindowOptions o;
  o.className = kHostPanelClass;
  o.title = L"被控会话";
  o.width = static_cast<int>(kHostPanelWidthDip);
  o.height = static_cast<int>(kHostPanelInitialHeightDip);
  o.resizable = false;
  o.maximizable = false;
  o.minimizable = false;
  o.toolWindow = true;
  o.topmost = true;
  o.noActivate = true;
  o.icon = load_app_icon(GetSystemMetrics(SM_CXICON));
  return Create(o);
}

// The root is a vertical box, so the order of the Add calls is the order on screen: header,
// sections, people list, note line, detail. Ownership moves into the tree; the raw pointers are
// kept in locals and reach the members at the end, so the code that checks built() never meets a
// half-filled set.
std::unique_ptr<ui::Widget> HostPanel::CreateContent(ui::Host&) {
  auto root = std::make_unique<Box>(Box::Vertical, 0, Box::Stretch);

  auto header = std::make_unique<Box>(Box::Horizontal, 8, Box::Center);
  header->padding = {14, 9, 8, 9};
  PanelDot* dot = header->Add(std::make_unique<PanelDot>());
  TextView* status = addPanelText(header.get(), L"正在被控制", kPanelStyleLabel, Ink::Text);
  WhoRow* who = header->Add(std::make_unique<WhoRow>());
  who->flex = 1;
  TextView* clock = addPanelText(header.get(), L"00:00", kPanelStyleCaption, Ink::Secondary);
  clock->tooltip = L"连接时长";
  ActionButton* disconnect =
      header->Add(std::make_unique<ActionButton>(L"断开", ActionButton::Danger, kNoIcon, kNoIcon));
  disconnect->height = 26;
  disconnect->tooltip = L"断开对方的连接";
  disconnect->visible = false;
  disconnect->onClick = [this] {
    if (guardedClick() || !onDisconnect) return;
    // The callback is copied before the call because the handler may replace or clear the member
    // while it runs. The other callbacks of the panel are called the same way.
    auto callback = onDisconnect;
    callback(fromController);
  };
  IconTool* collapse =
      header->Add(std::make_unique<IconTool>(static_cast<Icon>(kIconCollapse), IconTool::Toolbar, 28.0f));
  collapse->tooltip = L"收起";
  collapse->onClick = [this] {
    setCollapsed(!collapsed);
    if (onCollapsed) {
      auto callback = onCollapsed;
      // setCollapsed has already flipped the flag, so the owner receives the new state.
      callback(collapsed);
    }
  };
  Box* headerRaw = root->Add(std::move(header));
  captionWidgets.push_back(headerRaw);

  buildSections(root.get());

  auto peopleBox = std::make_unique<Box>(Box::Vertical, 4, Box::Stretch);
  peopleBox->padding = {6, 0, 0, 8};
  peopleBox->visible = false;
  Box* titleRow = makeBox(peopleBox.get(), Box::Horizontal, 0, Box::Center);
  titleRow->padding = {8, 0, 14, 0};
  TextView* title = addPanelText(titleRow, L"连接列表", kPanelStyleCaption, Ink::Secondary);
  title->flex = 1;
  PeopleList* list = peopleBox->Add(std::make_unique<PeopleList>());
  auto content = std::make_unique<Box>(Box::Vertical, 2, Box::Stretch);
  content->padding = {0, 0, 6, 0};
  Box* contentRaw = list->SetContent(std::move(content));
  Box* peopleRaw = root->Add(std::move(peopleBox));

  auto note = std::make_unique<Box>(Box::Vertical, 0, Box::Stretch);
  note->padding = {14, 0, 14, 10};
  note->visible = false;
  TextView* noteLine = addPanelText(note.get(), L"", kPanelStyleCaption, Ink::Warning);
  noteLine->wrap = true;
  Box* noteRaw = root->Add(std::move(note));

  buildDetail(root.get());

  stateDot = dot;
  statusText = status;
  whoRow = who;
  clockText = clock;
  headerDisconnect = disconnect;
  collapseButton = collapse;
  peopleSection = peopleRaw;
  peopleTitle = title;
  peopleList = list;
  peopleContent = contentRaw;
  noteBox = noteRaw;
  noteText = noteLine;
  headerRow = headerRaw;  // last: the content counts as built from here on
  return root;
}

// An automated press has no mouse-down of its own, so recentChange would still describe some
// earlier real click; automation therefore bypasses it.
bool HostPanel::guardedClick() const { return recentChange && !automation; }

void HostPanel::stopTimer(UINT_PTR id) {
  if (hwnd) KillTimer(hwnd, id);
}

void HostPanel::startTimer(UINT_PTR id, UINT ms) {
  if (hwnd) SetTimer(hwnd, id, ms, nullptr);
}

ui::Color HostPanel::BackgroundColor() const {
  theme::current();
  return theme::palette.surface;
}

void HostPanel::OnCloseRequested() {
  // The person at this computer cannot close the panel while it serves; it
  // goes only through dismiss.
}

void HostPanel::OnDpiChanged() { relayout(); }

// Only the first call picks a position; later ones keep the place the user dragged the panel to.
// Size and clock are brought up to date before the window is shown, so it does not appear with
// stale content.
void HostPanel::present() {
  if (!hwnd) return;
  if (!placed) {
    if (built() && host) {
      const ui::Size measured = host->root->Measure(host->layoutContext, kHostPanelWidthDip);
      RECT work{};
      const HMONITOR primary = monitors().from_point(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
      if (monitor_work_area(primary, &work)) {
        // Positions are in pixels while SetBounds takes the size in DIPs. At scale 1.5 the margin
        // is 24 px and the width 510 px, so a work area ending at x = 1920 puts the left edge at
        // 1386.
        const int margin = static_cast<int>(std::lround(kHostPanelMarginDip * scale));
        const int width = static_cast<int>(std::lround(kHostPanelWidthDip * scale));
        const int height = static_cast<int>(std::lround(measured.height * scale));
        SetBounds(work.right - margin - width, work.bottom - margin - height, kHostPanelWidthDip, measured.height);
      }
    }
    placed = true;
  }
  relayout();
  tickClock();
  // Read before ShowWindow, since onMoved is due only when the panel goes from hidden to visible.
  // The relayout above stays silent for a hidden window, so the owner hears once.
  const bool wasHidden = !IsWindowVisible(hwnd);
  if (wasHidden) ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // SetTimer with an id already in use replaces that timer, so repeated calls do not add up to
  // faster ticks.
  startTimer(kPanelTickTimer, 1000);
  if (wasHidden && onMoved) {
    auto callback = onMoved;
    callback();
  }
}

// Fits the window to its content and keeps it inside the work area of the monitor it lies on. Call
// it after any change that can alter the height. The bottom edge is held, so a panel in the lower
// corner grows upward.
void HostPanel::relayout() {
  if (!hwnd || !built() || !host) return;
  RECT wr{};
  GetWindowRect(hwnd, &wr);
  RECT work{};
  if (!monitor_work_area(monitors().from_rect(wr, MONITOR_DEFAULTTOPRIMARY), &work)) return;
  // The most people rows shown before the list scrolls. The loop can lower it, but not below 2.
  int32_t limit = collapsed ? 3 : 5;
  ui::Size measured{};
  // The limit has to be applied before each measurement because it decides the height. With four
  // people, expanded, on a low screen: 5 and 4 both show all rows without scrolling; 3 turns
  // scrolling on, widens the right padding to 12 and gives a lower panel.
  for (;;) {
    const size_t rows = peopleContent ? peopleContent->children.size() : 0;
    const bool scrolls = static_cast<int64_t>(rows) > limit;
    if (peopleList->maxRows != limit || peopleList->scrolling != scrolls) {
      peopleList->maxRows = limit;
      peopleList->scrolling = scrolls;
      peopleContent->setPadding(0, 0, scrolls ? 12.0f : 6.0f, 0);
    }
    measured = host->root->Measure(host->layoutContext, kHostPanelWidthDip);
    // Compares pixels with pixels: 700 DIPs at scale 1.5 are 1050 px, too many for a work area of
    // 1040, so the limit drops by one and the content is measured again.
    if (limit > 2 && (work.bottom - work.top) < measured.height * scale) {
      --limit;
      continue;
    }
    break;
  }
  const int width = static_cast<int>(std::lround(kHostPanelWidthDip * scale));
  const int height = static_cast<int>(std::lround(measured.height * scale));
  // std::clamp needs its upper bound to be no less than the lower one. The max keeps that true
  // when the panel is larger than the work area, and the left or top edge is then the one kept in
  // view.
  const int left = std::clamp(static_cast<int>(wr.left), static_cast<int>(work.left),
                              std::max(static_cast<int>(work.left), static_cast<int>(work.right) - width));
  const int top = std::clamp(static_cast<int>(wr.bottom) - height, static_cast<int>(work.top),
                             std::max(static_cast<int>(work.top), static_cast<int>(work.bottom) - height));
  // Leaving here keeps a relayout that changes nothing from restarting the click guard or calling
  // onMoved.
  if (left == wr.left && top == wr.top && width == wr.right - wr.left && height == wr.bottom - wr.top) return;
  SetBounds(left, top, kHostPanelWidthDip, measured.height);
  layoutChangedAt = app_now_ms();
  if (IsWindowVisible(hwnd) && onMoved) {
    auto callback = onMoved;
    callback();
  }
}

// Before the content is built only the flag is stored. relayout comes last because it has to
// measure the refreshed content, with the row limit of the new state.
void HostPanel::setCollapsed(bool value) {
  collapsed = value;
  if (!built()) return;
  refresh();
  collapseButton->icon = static_cast<Icon>(collapsed ? kIconExpand : kIconCollapse);
  collapseButton->Invalidate();
  syncCollapseButton();
  relayout();
}

// The badge and the unread count in the tooltip appear only while collapsed. Anything that changes
// unreadChat or collapsed needs this call to bring the button up to date.
void HostPanel::syncCollapseButton() {
  if (!built()) return;
  collapseButton->badge = collapsed ? unreadChat : 0;
  if (!collapsed) {
    collapseButton->tooltip = L"收起";
  } else if (unreadChat > 0) {
    collapseButton->tooltip = format_text(L"展开（%1 条未读消息）", {std::to_wstring(unreadChat)});
  } else {
    collapseButton->tooltip = L"展开";
  }
  collapseButton->Invalidate();
}

void HostPanel::setNote(const std::wstring& text) {
  if (!built()) return;
  noteText->setText(text);
  noteBox->SetVisible(true);
  // The tick timer is not restarted, so the first tick can come at once or after a full second:
  // six ticks keep the note for five to six seconds. A new note starts the count again.
  noteTicks = kPanelNoteTicks;
  relayout();
}

// Runs once a second while the panel is presented, so the countdowns are in seconds. A question
// that runs out is answered with a refusal that is not marked as coming from the controller.
void HostPanel::tick() {
  if (voiceRinging) {
    --voiceCountdown;
    if (voiceCountdown < 1) {
      if (onVoiceAnswer) {
        auto callback = onVoiceAnswer;
        callback(false, false);
      }
      // The callback may already have ended the ringing, so the flag is tested again before
      // cleaning up.
      if (voiceRinging) {
        voiceRinging = false;
        // Otherwise the pending timer would still enable the accept button after the call has
        // gone.
        stopTimer(kPanelVoiceArmTimer);
        syncVoice();
        relayout();
      }
    }
  }
  if (reverseAsking) {
    --reverseCountdown;
    if (reverseCountdown < 1) {
      if (onReverseAnswer) {
        auto callback = onReverseAnswer;
        callback(false, false);
      }
      clearReverseRequest();
    }
  }
  if (cameraAsking) {
    --cameraCountdown;
    if (cameraCountdown > 0) {
      if (cameraCountdownText) cameraCountdownText->setText(format_text(L"%1 秒", {std::to_wstring(cameraCountdown)}));
    } else if (onCameraAnswer) {
      auto callback = onCameraAnswer;
      callback(false, false);
    }
  }
  if (noteTicks > 0) {
    --noteTicks;
    if (noteTicks == 0 && noteBox) {
      noteBox->SetVisible(false);
      relayout();
    }
  }
  // Last, so that the texts show the countdowns already lowered above.
  tickClock();
}

void HostPanel::tickClock() {
  if (!built()) return;
  const int64_t start = clockStart();
  if (start != 0) {
    // Elapsed time is held at zero in case the start lies ahead of the current clock. 65,400 ms
    // give 65 seconds, shown as "01:05". A start of 0 means there is none, and the old text stays.
    const int64_t elapsed = std::max<int64_t>(0, (app_now_ms() - start) / 1000);
    clockText->setText(panelClockText(elapsed));
  }
  if (voiceRinging) voiceCountdownText->setText(format_text(L"%1 秒", {std::to_wstring(voiceCountdown)}));
  if (reverseAsking) reverseCountdownText->setText(format_text(L"%1 秒", {std::to_wstring(reverseCountdown)}));
}

int64_t HostPanel::clockStart() const {
  const Person* person = selectedPerson();
  return person ? person->joinedAt : mainStartedAt;
}

// Drops the voice call and the reverse-control question; the voice flags are cleared without
// calling onVoiceAnswer. With hide false the window stays and only shrinks around what is left.
void HostPanel::dismiss(bool hide) {
  if (!hwnd) return;
  stopTimer(kPanelVoiceArmTimer);
  clearReverseRequest();
  voiceRinging = false;
  voiceLive = false;
  syncVoice();
  if (!hide) {
    relayout();
    return;
  }
  stopTimer(kPanelTickTimer);
  // With the tick timer stopped nothing would count the note down, so it is removed by hand.
  noteTicks = 0;
  if (noteBox) noteBox->SetVisible(false);
  const bool wasVisible = IsWindowVisible(hwnd);
  ShowWindow(hwnd, SW_HIDE);
  if (wasVisible && onMoved) {
    auto callback = onMoved;
    callback();
  }
}

// Mouse and keyboard messages are only observed here; returning false leaves them to further
// handling. Timers of the panel are consumed.
bool HostPanel::HandleMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  result = 0;
  // The range starts after WM_MOUSEMOVE, so merely moving the pointer does not change who counts
  // as the source of the last input.
  if ((message >= WM_LBUTTONDOWN && message <= WM_MOUSEHWHEEL) || message == WM_KEYDOWN || message == WM_KEYUP ||
      message == WM_SYSKEYDOWN || message == WM_SYSKEYUP) {
    fromController = is_controller_input(inputState, message);
  }
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      // Decided at the press, for guardedClick to read when the click handler runs. With a layout
      // change at 10,000 ms, a press at 10,200 is held back and one at 10,300 goes through.
      recentChange = app_now_ms() - layoutChangedAt < kPanelClickGuardMs;
      return false;
    case WM_KEYDOWN:
      // A key press is not aimed at a place on screen, so moved rows do not matter to it.
      recentChange = false;
      return false;
    case WM_TIMER:
      switch (wParam) {
        case kPanelTickTimer:
          tick();
          return true;
        case kPanelVoiceArmTimer:
          // Window timers repeat until killed; stopping it first makes this a single shot, as with
          // the other arm timers and the rebuild timer.
          stopTimer(kPanelVoiceArmTimer);
          if (voiceAcceptButton) setWidgetEnabled(voiceAcceptButton, true);
          return true;
        case kPanelReverseArmTimer:
          stopTimer(kPanelReverseArmTimer);
          if (reverseAcceptButton) setWidgetEnabled(reverseAcceptButton, true);
          return true;
        case kPanelCameraArmTimer:
          stopTimer(kPanelCameraArmTimer);
          if (cameraAllowButton) setWidgetEnabled(cameraAllowButton, true);
          return true;
        case kPanelRebuildTimer:
          stopTimer(kPanelRebuildTimer);
          refresh();
          relayout();
          return true;
        default:
          return false;
      }
    case WM_EXITSIZEMOVE:
      // A drag can end partly outside the work area, and this pulls the panel back. relayout
      // reports only moves it makes itself, so the drag needs the onMoved call below.
      relayout();
      if (onMoved) {
        auto callback = onMoved;
        callback();
      }
      return false;
    case WM_DISPLAYCHANGE:
      relayout();
      return false;
    case WM_SETTINGCHANGE:
      if (wParam == SPI_SETWORKAREA) relayout();
      return false;
    default:
      return false;
  }
}

}  // namespace kelvaron

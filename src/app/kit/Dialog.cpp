/*
 * Runs one question window from creation to its single answer. Open creates the window, sizes and
 * places it, shows it and starts its timers; HandleMessage then filters input and reacts to the
 * timers and Escape. Every answer goes through finish, which collects the widget values and calls
 * at most one result callback, while close ends the dialog without calling one. Both test and set
 * `finished`, so whichever completes first wins. When modalDone is set they raise that flag and
 * leave destroying the window to runDialog.
 */
#include "app/kit/Dialog.h"

#include <algorithm>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/shell/AppClock.h"
#include "app/shell/Monitors.h"
#include "app/shell/ProgramIcon.h"
#include "core/base/Text.h"
#include "host/input/InputInjector.h"
#include "ui/controls/Toggles.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr float kDialogWidthDip = 420;
constexpr float kDialogInitialHeightDip = 200;
constexpr float kCornerMarginDip = 16;
constexpr float kAnchorGapDip = 8;

bool is_mouse_message(UINT message) { return message >= WM_MOUSEFIRST && message <= WM_MOUSELAST; }

bool is_character_message(UINT message) {
  return message == WM_CHAR || message == WM_DEADCHAR || message == WM_SYSCHAR || message == WM_SYSDEADCHAR ||
         message == WM_UNICHAR;
}

// Keeps std::clamp's precondition that low does not exceed high. A window larger than the work
// area sticks to its top or left edge: low 0, work bottom 700 and height 900 give max(0, -200) =
// 0, so the result is 0.
int clamp_into(int value, int low, int high_minus_size) { return std::clamp(value, low, std::max(low, high_minus_size)); }

}  // namespace

DialogWindow::DialogWindow(DialogSpec dialogSpec) : spec(std::move(dialogSpec)) {}

DialogWindow::~DialogWindow() {
  // The base's destructor would destroy the window after this part is gone,
  // and OnDestroyed would no longer reach it.
  if (hwnd) DestroyWindow(hwnd);
}

bool DialogWindow::Open() {
  ui::WindowOptions o;
  o.className = kDialogClass;
  o.title = spec.title;
  o.width = static_cast<int>(kDialogWidthDip);
  o.height = static_cast<int>(kDialogInitialHeightDip);
  o.resizable = false;
  o.maximizable = false;
  o.minimizable = false;
  o.toolWindow = spec.placement == 1;
  o.topmost = spec.placement == 1;
  o.noActivate = spec.noActivate;
  o.owner = spec.owner;
  o.icon = load_app_icon(GetSystemMetrics(SM_CXICON));
  if (!Create(o)) return false;

  // Must precede place, which ends by writing the remaining seconds into the countdown label.
  countdownLeftMs = spec.countdownMs;
  // The height passed to Create is provisional; measuring and moving before ShowWindow keeps the
  // window from appearing at the wrong size or position.
  place(false);
  if (spec.noActivate) {
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  } else {
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
  }
  if (spec.okDelayMs > 0) SetTimer(hwnd, kDialogDelayTimer, static_cast<UINT>(spec.okDelayMs), nullptr);
  if (spec.countdownMs > 0) SetTimer(hwnd, kDialogCountdownTimer, 1000, nullptr);

  // The first matching case wins. When okDelayMs holds the primary button and no earlier case
  // applies, nothing is focused here.
  if (!spec.noActivate && host) {
    if (spec.focusCancel && secondaryButton) {
      host->SetFocus(secondaryButton, ui::FocusByProgram);
    } else if (!fields.empty()) {
      host->SetFocus(fields.front()->textBox, ui::FocusByKeyboard);
    } else if (spec.requireCheck && checkBox) {
      host->SetFocus(checkBox, ui::FocusByProgram);
    } else if (spec.okDelayMs <= 0) {
      host->SetFocus(primaryButton, ui::FocusByProgram);
    }
  }
  return true;
}

// Measures the content at the fixed dialog width, resizes, then positions in pixels using the real
// window rectangle. keepMonitor matters only for corner placement without a usable anchor: the
// dialog then stays on its own monitor instead of following the cursor.
void DialogWindow::place(bool keepMonitor) {
  if (!hwnd || !host || !host->root) return;
  const ui::Size measured = host->root->Measure(host->layoutContext, kDialogWidthDip);
  SetSize(kDialogWidthDip, measured.height);
  RECT wr{};
  GetWindowRect(hwnd, &wr);
  const int width = wr.right - wr.left;
  const int height = wr.bottom - wr.top;
  MonitorProvider& screens = monitors();

  if (spec.placement == 1) {
    const int margin = static_cast<int>(std::lround(kCornerMarginDip * scale));
    const int gap = static_cast<int>(std::lround(kAnchorGapDip * scale));
    RECT anchor{};
    const bool useAnchor = spec.anchor && IsWindowVisible(spec.anchor) && GetWindowRect(spec.anchor, &anchor);
    HMONITOR monitor = nullptr;
    if (useAnchor) {
      monitor = screens.from_window(spec.anchor, MONITOR_DEFAULTTOPRIMARY);
    } else if (keepMonitor) {
      monitor = screens.from_window(hwnd, MONITOR_DEFAULTTOPRIMARY);
    } else {
      POINT cursor{};
      GetCursorPos(&cursor);
      monitor = screens.from_point(cursor, MONITOR_DEFAULTTOPRIMARY);
    }
    RECT work{};
    if (!monitor_work_area(monitor, &work)) return;
    // Default is the bottom right corner. With a work area of 1920 by 1040, a 420 by 200 window
    // and margin 16, this gives x = 1484 and y = 824.
    int x = work.right - margin - width;
    int y = work.bottom - margin - height;
    if (useAnchor) {
      // Prefers the space above the anchor with right edges aligned, then the space to its left
      // with bottoms aligned. If neither fits, the corner position stands.
      if (anchor.top - gap - height >= work.top) {
        x = anchor.right - width;
        y = anchor.top - gap - height;
      } else if (anchor.left - gap - width >= work.left) {
        x = anchor.left - gap - width;
        y = anchor.bottom - height;
      }
      x = clamp_into(x, work.left, work.right - width);
      y = clamp_into(y, work.top, work.bottom - height);
    }
    SetWindowPos(hwnd, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  } else {
    RECT owner{};
    // A minimised owner is passed over because its window rectangle lies off screen; the dialog is
    // then centred on the monitor under the cursor.
    if (spec.owner && IsWindowVisible(spec.owner) && !IsIconic(spec.owner) && GetWindowRect(spec.owner, &owner)) {
      RECT work{};
      if (monitor_work_area(screens.from_window(spec.owner, MONITOR_DEFAULTTONEAREST), &work)) {
        const int x = clamp_into((owner.left + owner.right - width) / 2, work.left, work.right - width);
        const int y = clamp_into((owner.top + owner.bottom - height) / 2, work.top, work.bottom - height);
        SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
    } else {
      POINT cursor{};
      GetCursorPos(&cursor);
      RECT work{};
      if (monitor_work_area(screens.from_point(cursor, MONITOR_DEFAULTTONEAREST), &work)) {
        const int x = work.left + ((work.right - work.left) - width) / 2;
        const int y = work.top + ((work.bottom - work.top) - height) / 2;
        SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
    }
  }
  updateCountdown();
}

void DialogWindow::updateCountdown() {
  if (!countdownLabel || spec.countdownMs <= 0) return;
  // Rounds up so a started second still shows: 2500 ms reads 3, then 2 and 1 after the next ticks,
  // and 0 once the remainder is -500.
  const int seconds = (countdownLeftMs + 999) / 1000;
  countdownLabel->setText(format_text(spec.countdownFormat, {std::to_wstring(seconds)}));
}

void DialogWindow::reposition() {
  if (finished || !hwnd) return;
  RECT before{};
  GetWindowRect(hwnd, &before);
  place(true);
  RECT after{};
  GetWindowRect(hwnd, &after);
  // Only a real change of position or size arms the click guard in HandleMessage; an unchanged
  // rectangle must not swallow clicks.
  if (!EqualRect(&before, &after)) lastMoveMs = app_now_ms();
}

bool DialogWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  result = 0;
  // Runs ahead of the filters below, which may return early, so inputState sees each press and
  // key. Plain mouse moves are outside these ranges and leave the recorded origin alone.
  if ((message >= WM_LBUTTONDOWN && message <= WM_MOUSEHWHEEL) ||
      (message >= WM_KEYDOWN && message <= WM_SYSDEADCHAR) || message == WM_UNICHAR) {
    lastInputFromController = is_controller_input(inputState, message);
  }
  if (spec.localOnly) {
    const bool marked = static_cast<ULONG_PTR>(GetMessageExtraInfo()) == kInputMarker;
    // Recorded before the tagged key press is dropped, because the characters that follow it are
    // untagged and are judged by this flag alone.
    if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) lastKeyFromController = marked;
    if (marked && (is_mouse_message(message) || message == WM_KEYDOWN || message == WM_KEYUP ||
                   message == WM_SYSKEYDOWN || message == WM_SYSKEYUP)) {
      return true;
    }
    if (is_character_message(message) && lastKeyFromController) return true;
  }
  // Double clicks count too, since a quick second press arrives as one. After a move at 10000, a
  // press at 10250 is swallowed and one at 10300 passes.
  if (lastMoveMs != 0 && (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK) &&
      app_now_ms() - lastMoveMs < kDialogClickGuardMs) {
    return true;
  }
  if (message == WM_TIMER && wParam == kDialogDelayTimer) {
    // SetTimer repeats until killed, and this delay must run out only once.
    KillTimer(hwnd, kDialogDelayTimer);
    delayElapsed = true;
    // The end of the delay does not override an unticked required box; updatePrimaryForCheck
    // enables the button when it is ticked.
    if (primaryButton) setWidgetEnabled(primaryButton, !(spec.requireCheck && checkBox && !checkBox->checked));
    if (secondaryButton && !ui::Host::Reachable(secondaryButton)) {
      setWidgetEnabled(secondaryButton, true);
      // Cancel may have been held during the delay, so it gets focus now, but only if no other
      // widget has it.
      if (spec.focusCancel && !spec.noActivate && host && !host->focus) {
        host->SetFocus(secondaryButton, ui::FocusByProgram);
      }
    }
    return true;
  }
  if (message == WM_TIMER && wParam == kDialogCountdownTimer) {
    countdownLeftMs -= 1000;
    updateCountdown();
    if (countdownLeftMs <= 0) {
      KillTimer(hwnd, kDialogCountdownTimer);
      // Running out of time counts as a refusal: the result callback still runs, with accepted
      // false.
      finish(false);
    }
    return true;
  }
  if (message == WM_KEYDOWN && wParam == VK_ESCAPE) {
    finish(false);
    return true;
  }
  return false;
}

void DialogWindow::OnCloseRequested() { finish(false); }

// Must run before the dialog is hidden. A modal owner is still disabled and could not take
// activation, so it is enabled first; otherwise Windows might activate an unrelated window.
// Nothing happens if the dialog is not the active window, so focus is not pulled from elsewhere.
void DialogWindow::returnActivation() {
  HWND owner = GetWindow(hwnd, GW_OWNER);
  if (owner && IsWindowVisible(owner) && GetActiveWindow() == hwnd) {
    if (modalDone) EnableWindow(owner, TRUE);
    SetActiveWindow(owner);
  }
}

// Ends the dialog with an answer. An accept counts only while the primary button is reachable;
// otherwise it is recorded as a refusal and validate is not consulted.
void DialogWindow::finish(bool accept) {
  if (finished) return;
  std::vector<std::wstring> values;
  values.reserve(fields.size());
  for (TextField* field : fields) values.push_back(field->textBox->text);
  const bool primaryEnabled = primaryButton && ui::Host::Reachable(primaryButton);
  if (accept && spec.validate && primaryEnabled) {
    std::wstring error = spec.validate(values);
    if (!error.empty()) {
      if (errorLabel) {
        errorLabel->setText(error);
        errorLabel->SetVisible(true);
      }
      // The error text changes the content height, so the window is measured again. `finished` is
      // still false here, so the user can correct the values and try again.
      place(false);
      for (std::wstring& value : values) std::fill(value.begin(), value.end(), L'\0');
      return;
    }
  }
  finished = true;
  accepted = accept && primaryEnabled;
  const bool isChecked = checkBox && checkBox->checked;
  uint32_t optionBits = 0;
  for (size_t i = 0; i < optionBoxes.size(); ++i) {
    // Bit i belongs to spec.options[i]: ticking options 0 and 2 gives 1 + 4 = 5. A slot without a
    // check box leaves its bit clear.
    if (optionBoxes[i] && optionBoxes[i]->checked) optionBits |= 1u << i;
  }
  // Moved into locals so the callback being run does not depend on `spec`. The members are then
  // cleared explicitly because a moved-from std::function has an unspecified state.
  auto onResult = std::move(spec.onResult);
  auto onOptions = std::move(spec.onOptions);
  auto onInputs = std::move(spec.onInputs);
  auto onInputsChecked = std::move(spec.onInputsChecked);
  spec.onResult = nullptr;
  spec.onOptions = nullptr;
  spec.onInputs = nullptr;
  spec.onInputsChecked = nullptr;
  if (modalDone) *modalDone = true;
  returnActivation();
  ShowWindow(hwnd, SW_HIDE);
  // Only the first callback set is called, in this order, so a spec that sets several hears from
  // just one.
  if (onInputsChecked) {
    onInputsChecked(accepted, isChecked, values);
  } else if (onInputs) {
    onInputs(accepted, values);
  } else if (onOptions) {
    onOptions(accepted, isChecked, optionBits);
  } else if (onResult) {
    onResult(accepted, isChecked);
  }
  // The values may hold passwords.
  for (std::wstring& value : values) std::fill(value.begin(), value.end(), L'\0');
  if (!modalDone && hwnd) DestroyWindow(hwnd);
}

// `accepted` keeps its false value, so a modal caller reads a refusal. Clearing the callbacks also
// releases whatever they captured.
void DialogWindow::close() {
  if (finished) return;
  finished = true;
  spec.onResult = nullptr;
  spec.onOptions = nullptr;
  spec.onInputs = nullptr;
  spec.onInputsChecked = nullptr;
  if (modalDone) *modalDone = true;
  if (!hwnd) return;
  returnActivation();
  ShowWindow(hwnd, SW_HIDE);
  if (!modalDone) DestroyWindow(hwnd);
}

}  // namespace kelvaron

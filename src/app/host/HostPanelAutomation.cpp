// The host panel without a mouse: runAction presses the control an action
// names as a click would, describe renders the panel's visible state as one
// line for the log.
#include <cstdio>
#include <cwchar>

#include "app/host/HostPanel.h"
#include "app/host/HostPanelWidgets.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextView.h"
#include "core/base/Text.h"
#include "ui/controls/Toggles.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// The widget and every ancestor are visible and enabled.
bool pressable(const ui::Widget* w) {
  // A button inside a hidden section counts as not pressable even if its own flags are set. For
  // null the loop does not run and the result is false.
  for (const ui::Widget* a = w; a; a = a->parent) {
    if (!a->visible || !a->enabled) return false;
  }
  return w != nullptr;
}

// A disabled button is left alone, so automation cannot press an accept button before its arm
// timer has enabled it. The handler is copied because a click may rebuild the widgets and destroy
// the button that holds it.
void press(ActionButton* button) {
  if (!pressable(button) || !button->onClick) return;
  auto click = button->onClick;
  click();
}

// Decimal digits right after the prefix; anything else reads as 0.
long long numberAfter(const std::wstring& action, size_t prefix) {
  long long value = 0;
  for (size_t i = prefix; i < action.size() && action[i] >= L'0' && action[i] <= L'9'; ++i) {
    // Once the value reaches 2^40 further digits are ignored, so a long number cannot overflow.
    // "kick:37x" read from position 5 gives 37.
    if (value < (1LL << 40)) value = value * 10 + (action[i] - L'0');
  }
  return value;
}

bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// "asking" means the question is open but its accept button cannot be used yet; "armed" means it
// can.
std::string requestState(bool asking, const ui::Widget* accept) {
  if (!asking) return "off";
  return ui::Host::Reachable(accept) ? "armed" : "asking";
}

std::string u8(const std::wstring& text) { return wide_to_utf8(text); }

}  // namespace

// The result tells whether the action was recognised, not whether anything was pressed: a known
// action on a hidden or disabled control still returns true. A panel that is not showing accepts
// every action and does nothing. For the duration of the press fromController holds fc, so
// callbacks see the source the caller names.
bool HostPanel::runAction(const std::wstring& action, bool fc) {
  if (!hwnd || !IsWindowVisible(hwnd) || !built()) return true;
  const bool savedFrom = fromController;
  fromController = fc;
  automation = true;
  bool answer = true;
  if (action == L"collapse" || action == L"expand") {
    const bool wanted = action == L"collapse";
    // The button toggles, so it is clicked only when the state differs; "collapse" on a collapsed
    // panel would otherwise expand it.
    if (collapsed != wanted && ui::Host::Reachable(collapseButton) && collapseButton->onClick) {
      auto click = collapseButton->onClick;
      click();
    }
  } else if (action == L"files") {
    press(transferViewButton);
  } else if (action == L"chat") {
    press(chatButton);
  } else if (action == L"disconnect") {
    // Each state has its own disconnect button: the one in the header while collapsed, the one in
    // the detail otherwise.
    press(collapsed ? headerDisconnect : detailDisconnect);
  } else if (action == L"hangup") {
    press(hangUpButton);
  } else if (action == L"voice-accept") {
    press(voiceAcceptButton);
  } else if (action == L"voice-decline") {
    press(voiceDeclineButton);
  } else if (action == L"unmute") {
    press(unmuteButton);
  } else if (action == L"close-terminals") {
    press(closeTerminalsButton);
  } else if (action == L"camera-allow") {
    press(cameraAllowButton);
  } else if (action == L"camera-refuse") {
    press(cameraRefuseButton);
  } else if (action == L"camera-stop") {
    press(cameraStopButton);
  } else if (action == L"reverse-accept") {
    press(reverseAcceptButton);
  } else if (action == L"reverse-decline") {
    press(reverseDeclineButton);
  } else if (startsWith(action, L"perm-on:") || startsWith(action, L"perm-off:")) {
    const bool on = startsWith(action, L"perm-on:");
    // 8 and 9 are the lengths of the two prefixes, so "perm-off:4" yields bit 4. The value is the
    // bit itself, not its index.
    const long long bit = numberAfter(action, on ? 8 : 9);
    // Stays false if no box carries the bit, which reports an unknown permission to the caller. A
    // box that exists but cannot be pressed still counts as found.
    answer = false;
    for (const auto& [boxBit, box] : permissionBoxes) {
      if (static_cast<long long>(boxBit) != bit) continue;
      answer = true;
      if (pressable(box)) box->SetChecked(on, true);
    }
  } else if (startsWith(action, L"select:")) {
    // Without digits the id is 0, which stands for the first controller.
    select(static_cast<int32_t>(numberAfter(action, 7)));
  } else if (startsWith(action, L"kick:")) {
    const long long id = numberAfter(action, 5);
    if (peopleSection->visible) {
      for (auto& child : peopleContent->children) {
        // The cast relies on peopleContent holding nothing but PersonRow widgets.
        auto* row = static_cast<PersonRow*>(child.get());
        if (row->id != id || !row->button || !ui::Host::Reachable(row->button) || !row->button->onClick) continue;
        auto click = row->button->onClick;
        click();
        // The click may rebuild the list being walked, so the loop must not go on after it.
        break;
      }
    }
  } else {
    answer = false;
  }
  // Both flags go back before returning, so the next real click is judged by its own input and by
  // the click guard.
  fromController = savedFrom;
  automation = false;
  return answer;
}

// Reads the widgets rather than the data behind them, so the line reports what the panel displays.
// The chat and note texts are left empty while their blocks are hidden; the how, where and files
// texts are printed either way.
std::string HostPanel::describe() const {
  if (!built()) return "shown=0 (no window)";
  std::string line = "shown=";
  line += hwnd && IsWindowVisible(hwnd) ? "1" : "0";
  line += " collapsed=";
  line += collapsed ? "1" : "0";
  line += " title=[" + u8(statusText->text) + " " + u8(whoRow->nameText->text);
  if (whoRow->countText->visible) line += " " + u8(whoRow->countText->text);
  line += "] how=[" + u8(howText->text);
  line += "] where=[" + u8(whereText->text);
  line += "] clock=" + u8(clockText->text);
  line += " files=[" + u8(transferSummary->text);
  line += "] chat=[" + (chatBlock->visible ? u8(chatPreview->text) : std::string());
  line += "] hint=[" + (noteBox->visible ? u8(noteText->text) : std::string());
  line += "] reverse=" + requestState(reverseAsking, reverseAcceptButton);
  line += " muted=";
  line += mutedRow->visible ? "1" : "0";
  line += " term=";
  line += terminalRow->visible ? "1" : "0";
  line += " camera=";
  // An open camera request takes precedence over a live camera in the log.
  if (cameraAsking) {
    line += requestState(true, cameraAllowButton);
  } else {
    line += cameraLiveRow->visible ? "live" : "off";
  }
  // Collected from the boxes as they stand: if only those for bits 1 and 4 are checked, perms is
  // 5.
  uint32_t perms = 0;
  for (const auto& [bit, box] : permissionBoxes) {
    if (box->checked) perms |= bit;
  }
  RECT wr{};
  if (hwnd) GetWindowRect(hwnd, &wr);
  char buffer[192];
  // The countdown is printed as 0 unless a call is ringing, since the member may hold an old
  // value. The size is in pixels and reads 0x0 without a window.
  snprintf(buffer, sizeof buffer, " perms=%u voice=%s armed=%d countdown=%d list=%d rows=%zu size=%ldx%ld",
           perms, voiceRinging ? "ringing" : voiceLive ? "live" : "off",
           ui::Host::Reachable(voiceAcceptButton) ? 1 : 0, voiceRinging ? voiceCountdown : 0,
           transfersExpanded ? 1 : 0, transferRows->children.size(), static_cast<long>(wr.right - wr.left),
           static_cast<long>(wr.bottom - wr.top));
  line += buffer;
  line += describePeople();
  return line;
}

std::string HostPanel::describePeople() const {
  size_t waiting = 0;
  size_t admitted = 0;
  for (const Person& p : people) {
    if (p.admitted) {
      ++admitted;
    } else {
      ++waiting;
    }
  }
  // The pending name is not an entry of people, so it is added here, and only in a guests-only
  // session. Two admitted guests, one not yet admitted and a pending name then give waiting=2
  // guests=2.
  if (guestsOnly && !pendingName.empty()) ++waiting;
  const Person* chosen = selectedPerson();
  char buffer[160];
  // sel is 0 when the detail shows the first controller, and badge is the unread count only while
  // collapsed, matching syncCollapseButton.
  snprintf(buffer, sizeof buffer, " people=%d waiting=%zu sel=%u badge=%d guests=%zu guests-only=%d", peopleCount,
           waiting, chosen ? chosen->id : 0u, collapsed ? unreadChat : 0, admitted, guestsOnly ? 1 : 0);
  return buffer;
}

}  // namespace kelvaron

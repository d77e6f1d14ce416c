// The session window's keyboard grab, its hot keys and cursor confinement.
// While the window is in front the grab's low-level hook takes every
// physical key (the Windows key and Alt+Tab included) and sends it to the
// active session; its hot keys run the window's actions instead. The grab is
// suspended while the active session shows a page rather than its picture,
// so that the page's fields take the typing.
//
// The grab's callbacks run on its own thread: they read only the current key
// rules and activeEngine, and post hot keys to the UI thread.
#include <algorithm>
#include <array>
#include <memory>

#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/Monitors.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

constexpr uint32_t kConfinePollMs = 500;

// The first bound slot whose combination is `pressed`, else 0.
int hotkey_slot(const KeyRules& rules, const KeyCombo& pressed) {
  for (int slot = 1; slot <= kHotkeyActionCount; ++slot) {
    const KeyCombo& combo = rules.hotkeys[static_cast<size_t>(slot)];
    if (combo.vk != 0 && combo == pressed) return slot;
  }
  return 0;
}

bool key_down(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

}  // namespace

void RemoteWindow::startKeyGrab() {
  if (keyGrab.running()) {
    if (keyGrab.current()) {
      syncKeyGrab();
      return;
    }
    // Another window's grab started after this one's and the hook serves
    // that one: starting again makes this window's the current grab.
    LOG_INFO("key grab: started again, another session window's grab had taken the hook");
  }
  for (SessionPane* pane : panes) pane->view->keyForwarding = false;
  keyGrab.is_local_shortcut = [](uint32_t vk, uint32_t modifiers) {
    const std::shared_ptr<const KeyRules> rules = current_key_rules();
    const KeyCombo pressed{modifiers, vk};
    return std::find(rules->ignore.begin(), rules->ignore.end(), pressed) != rules->ignore.end();
  };
  const bool started = keyGrab.start(
      hwnd,
      [this](uint32_t vk, bool down, bool extended, uint32_t scan) {
        if (SessionEngine* engine = activeEngine.load()) send_mapped_key(engine, vk, down, extended, scan);
      },
      [this, held = std::make_shared<std::array<bool, 256>>()](uint32_t vk, bool down, uint32_t modifiers,
                                                                bool repeat) {
        // A hot key's auto-repeats and release stay here even when its
        // modifiers were let go first: the host never saw its press.
        bool* pressed = vk < held->size() ? &(*held)[vk] : nullptr;
        if (pressed && *pressed) {
          if (!down || repeat) {
            *pressed = down;
            return true;
          }
          *pressed = false;
        }
        const int slot = hotkey_slot(*current_key_rules(), KeyCombo{modifiers, vk});
        if (slot == 0) return false;
        // The auto-repeats of a hot key stay here too.
        if (down && !repeat) poster.post([this, slot] { runHotkey(slot); });
        if (down && pressed) *pressed = true;
        return true;
      });
  if (!started) {
    grabWanted = false;
    for (SessionPane* pane : panes) pane->view->keyForwarding = true;
    LOG_WARN("key grab: the keyboard hook could not be installed, falling back to window key forwarding");
    if (active) active->showNote(0, utf8_to_wide("键盘捕获开启失败"), kNoteWarning, 0, L"");
    syncControls();
    return;
  }
  syncKeyGrab();
}

void RemoteWindow::syncKeyGrab() {
  const bool ready = active && active->engineState == SessionEngine::Connected && active->sizeKnown &&
                     active->stage == kStagePicture && !active->viewOnly;
  const bool suspend = keyGrab.running() && !ready;
  keyGrab.set_suspended(suspend);
  if (suspend == grabSuspendedLogged) return;
  grabSuspendedLogged = suspend;
  LOG_INFO("key grab: %s", suspend ? "suspended (session not ready)" : "resumed");
}

void RemoteWindow::stopKeyGrab() {
  keyGrab.stop();
  keyGrab.set_suspended(false);
  grabSuspendedLogged = false;
  for (SessionPane* pane : panes) pane->view->keyForwarding = true;
  // No key the grab sent may stay held on the host.
  if (active) active->engine->release_keys();
}

void RemoteWindow::toggleKeyGrab() {
  const bool wasWanted = grabWanted;
  grabWanted = !wasWanted;
  if (wasWanted) {
    stopKeyGrab();
  } else {
    startKeyGrab();
  }
  if (active) {
    if (wasWanted) {
      active->showNote(0, utf8_to_wide("键盘捕获已关闭"), kNoteInfo, 0, L"");
    } else if (keyGrab.running()) {
      const std::wstring keys = hotkeyText(kActionKeyGrab);
      active->showNote(0,
                       keys.empty() ? utf8_to_wide("键盘捕获已开启")
                                    : format_text(utf8_to_wide("键盘捕获已开启，按 %1 关闭"), {keys}),
                       kNoteInfo, 0, L"");
    }
  }
  syncControls();
}

void RemoteWindow::runHotkey(int slot) {
  switch (slot) {
    case kActionFullscreen:
      setFullscreen(!fullscreen);
      break;
    case kActionCtrlAltDel:
      if (active) active->sendCtrlAltDel();
      break;
    case kActionKeyGrab:
      toggleKeyGrab();
      break;
    case kActionRelativeMouse:
      if (active) {
        active->view->setRelativeMouse(!active->view->relative);
        syncControls();
      }
      break;
    case kActionNextDisplay:
      if (active) active->nextDisplay();
      break;
    case kActionPrevTab:
    case kActionNextTab: {
      const auto it = std::find(tabs.begin(), tabs.end(), active);
      if (tabs.size() < 2 || it == tabs.end()) break;
      const int n = static_cast<int>(tabs.size());
      const int i = static_cast<int>(it - tabs.begin());
      const int step = slot == kActionPrevTab ? -1 : 1;
      showPane(tabs[static_cast<size_t>((n + (i + step) % n) % n)]);
      break;
    }
    case kActionConfine:
      toggleConfine(!confineWanted, true);
      break;
    default:
      break;
  }
}

bool RemoteWindow::handleWindowKey(WPARAM virtualKey, LPARAM flags) {
  if (!active || active->stage == kStageNone || active->stage == kStagePicture) return false;
  if (key_down(VK_RMENU)) return false;  // AltGr types characters
  uint32_t modifiers = 0;
  if (key_down(VK_CONTROL)) modifiers |= kModCtrl;
  if (key_down(VK_MENU)) modifiers |= kModAlt;
  if (key_down(VK_SHIFT)) modifiers |= kModShift;
  if (key_down(VK_LWIN) || key_down(VK_RWIN)) modifiers |= kModWin;
  const int slot = hotkey_slot(*current_key_rules(), KeyCombo{modifiers, static_cast<uint32_t>(virtualKey) & 0xFF});
  const bool taken = slot == kActionPrevTab || slot == kActionNextTab || (slot == kActionFullscreen && fullscreen);
  if (!taken) return false;
  const bool autoRepeat = (flags & (LPARAM{1} << 30)) != 0;
  if (!autoRepeat) runHotkey(slot);
  return true;
}

void RemoteWindow::toggleConfine(bool on, bool note) {
  if (on == confineWanted) return;
  confineWanted = on;
  syncConfine();
  if (note && active) {
    std::wstring text;
    if (!on) {
      text = utf8_to_wide("已取消鼠标限制");
    } else {
      const std::wstring keys = hotkeyText(kActionConfine);
      text = keys.empty() ? utf8_to_wide("鼠标已限制在窗口内")
                          : format_text(utf8_to_wide("鼠标已限制在窗口内，按 %1 解除"), {keys});
    }
    active->showNote(0, text, kNoteInfo, 0, L"");
  }
  syncControls();
}

void RemoteWindow::syncConfine() {
  const bool shown = visible() && !IsIconic(hwnd);
  const bool wanted = confineWanted && shown && windowActive && !sizing && GetForegroundWindow() == hwnd &&
                      active && active->engineState != SessionEngine::Idle && active->stage == kStagePicture &&
                      !active->viewOnly;
  RECT rect{};
  if (wanted) {
    GetWindowRect(hwnd, &rect);
    // A maximized window reaches past its monitor by its hidden frame.
    RECT screen{};
    if (IsZoomed(hwnd) &&
        monitors().monitor_rect(monitors().from_window(hwnd, MONITOR_DEFAULTTONEAREST), &screen)) {
      IntersectRect(&rect, &rect, &screen);
    }
  }
  if (confine.apply(wanted, rect) && !confine.applied() && active && active->view->relative) {
    // The view's own clip of relative mode goes back on.
    active->view->reclip();
    if (active->view->zoom > 0) active->view->updateTransform();
  }
  if (confineWanted && visible() && !tabs.empty()) {
    confineTimer.start(kConfinePollMs, [this] { syncConfine(); });
  } else {
    confineTimer.stop();
  }
}

std::wstring RemoteWindow::hotkeyText(int slot) const {
  if (slot < 1 || slot > kHotkeyActionCount) return L"";
  const KeyCombo& combo = current_key_rules()->hotkeys[static_cast<size_t>(slot)];
  return combo.vk == 0 ? std::wstring() : key_combo_label(combo);
}

}  // namespace kelvaron

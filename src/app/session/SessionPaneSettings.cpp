// The pane's start of each session and the wishes it keeps twice: in the
// pane (what the window shows) and in the engine's atomics (what the engine
// sends at every admission). A wish changed while the host has admitted the
// session also goes out at once as its control kind.
#include <algorithm>
#include <cstdlib>

#include "app/session/SessionMemo.h"
#include "app/session/SessionPane.h"
#include "app/shell/AppClock.h"
#include "app/shell/Prefs.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {


// KELVARON_VIEW_ZOOM, read once per process: the zoom every session opens
// at (0 or not a number: none).
float view_zoom_switch() {
  // The lambda runs on the first call only, so a change to the environment variable after that has
  // no effect until the process restarts.
  static const float zoom = [] {
    const wchar_t* text = _wgetenv(L"KELVARON_VIEW_ZOOM");
    if (!text || !*text) return 0.0f;
    wchar_t* end = nullptr;
    const double value = wcstod(text, &end);
    // The whole text must be a positive number: "1.5" gives 1.5, while "1.5x" leaves end at the x
    // and gives 0. Writing the test as !(value > 0) also turns NaN away.
    if (end == text || *end != L'\0' || !(value > 0)) return 0.0f;
    return static_cast<float>(value);
  }();
  return zoom;
}

// The labels of the permission bits, in bit order.
const char* const kPermissionNames[] = {"键盘鼠标", "文件传输", "剪贴板", "隐私屏", "声音和通话", "端口转发", "远程终端"};

}  // namespace

// Clears what the previous session left in the pane, then copies the options into the pane's
// fields and on to the engine and the view. The callbacks come last, so a listener that reads the
// pane finds the new session's state complete.
void SessionPane::applySettings(const SessionOptions& opened, const std::wstring& code) {
  deviceCode = code;
  const SessionOptions options = restoreMemo(opened);
  peerName.clear();
  tabLabelMode = options.tabLabel == 1 || options.tabLabel == 2 ? options.tabLabel : 0;
  refreshCustomName();
  closeQuestions();
  closeDisplayWindows();
  displays.clear();
  virtualDisplay = virtualSwitchPending = onVirtualDisplay = false;
  resetChat();

  hud = SessionHud{};
  hudSeen = sizeKnown = streamPushed = false;
  connectedSince = 0;
  voiceWanted = voiceLive = false;
  // Assigned directly and not through setHostSwitch, so the reset neither calls the engine's
  // setters for these two switches nor fires a callback for each.
  privacyScreen = inputLock = false;
  lockAfter = hostMute = false;
  colour = -1;
  colourRequestedAt = 0;
  engine->forget_host_switches();
  voiceTimer.stop();

  quality = options.quality;
  frameRate = static_cast<int32_t>(options.frameRate);
  bitrate = options.customMbps;
  audio = options.sound;
  viewOnly = options.viewOnly;
  viewOnlyForced = false;
  // 127 has all seven permission bits set. Until onPermissions brings the host's own bits nothing
  // counts as withheld, so setViewOnly(false) is not refused.
  permissions = 127;
  // The range is tested before the cast: 0 to 3 are kept, and a larger value becomes 1, which
  // syncClipboardDirections treats as both directions.
  clipboardMode = options.clipboardMode < 4 ? static_cast<int32_t>(options.clipboardMode) : 1;
  followDisplay = options.followDisplay;
  engine->set_display_follow(followDisplay);
  adaptResolution = options.adaptResolution;
  engine->adapt_resolution(adaptResolution ? localScreenSize() : 0);
  // Percent in the pane, a factor in the engine: 150 is passed on as 1.5, and 900 is first cut to
  // 400 and passed on as 4.0.
  sharpen = std::clamp(options.sharpen, 0, 400);
  engine->set_sharpening(static_cast<float>(sharpen) / 100.0f);
  applyStreamLimits(options);
  engine->sync_lock_keys();

  view->setRelativeMouse(false);
  view->setCursorShapes(false);
  view->pictureShown = false;
  applyViewOnly();
  const float zoom = view_zoom_switch();
  view->setZoom(zoom > 0 ? zoom : zoom_from_percent(memoZoom));

  sizeWaitTimer.stop();
  stageTimer.stop();
  clearBusy();
  refreshNotedAt = 0;
  otherControllers = -1;
  joinedLater = othersNoted = false;

  resetBanners();
  resetStage();
  // Has to follow resetStage, which clears this flag. While it is set, updateStage shows an idle
  // engine as connecting, and onEngineState can tell a late end of the previous session from an
  // end of this one.
  awaitingFirstState = true;

  updateStage();
  syncAudio();
  syncVoice();
  syncClipboardDirections();

  fire_callback(onTitleChanged);
  fire_callback(onChanged);
  fire_callback(onHudChanged);
  fire_callback(onBannerChanged);
  fire_callback(onStageChanged);
}

// Shared path of the host switches: value points at the pane's field and apply names the engine's
// setter. An unchanged value returns early, so a repeated call reaches neither the engine nor the
// listeners.
void SessionPane::setHostSwitch(bool* value, bool (SessionEngine::*apply)(bool), bool on) {
  // Nothing on the host is switched on from view-only; off always goes.
  if (on == *value || (on && viewOnly)) return;
  *value = on;
  (engine->*apply)(on);
  fire_callback(onChanged);
}

void SessionPane::setPrivacyScreen(bool on) {
  setHostSwitch(&privacyScreen, &SessionEngine::set_privacy_screen, on);
}

void SessionPane::setInputLock(bool on) { setHostSwitch(&inputLock, &SessionEngine::set_input_lock, on); }

void SessionPane::setVoice(bool on) {
  if (on == voiceWanted) return;
  voiceWanted = on;
  // The calling text is taken down here, without waiting for the engine's answer. As voiceWanted
  // is already false, a later onVoiceState(3) shows no note about a call this side ended.
  if (!on) {
    voiceTimer.stop();
    voiceLive = false;
    setSlot(kSlotCalling, kNoteInfo, L"");
  }
  syncVoice();
  fire_callback(onChanged);
}

void SessionPane::setViewOnly(bool on, bool announce) {
  if (on == viewOnly) return;
  // Control can't be taken back while the host withholds input; the request is refused and
  // view-only stays on.
  if (!on && !(permissions & kPermissionInput)) {
    if (announce) showNote(0, utf8_to_wide("对方未授予键鼠权限，仅可观看"), kNoteWarning, 0, L"");
    return;
  }
  viewOnly = on;
  applyViewOnly();
  if (announce) showNote(3, utf8_to_wide(on ? "已切换为仅观看" : "已恢复控制"), kNoteInfo, 0, L"");
  fire_callback(onChanged);
}

void SessionPane::setSharpen(int percent) {
  sharpen = std::clamp(percent, 0, 400);
  engine->set_sharpening(static_cast<float>(sharpen) / 100.0f);
  pref_set_int("session/sharpen", sharpen);
  fire_callback(onChanged);
}

// Selects one listed display, or all of them with -2. The shown flags are updated before the
// engine is told and the listeners run.
void SessionPane::selectDisplay(int index) {
  // Only all displays or a display the host listed: any other value would
  // reach the host as a display it never offered.
  const bool listed = std::any_of(displays.begin(), displays.end(),
                                  [index](const DisplayItem& d) { return index >= 0 && d.id == index; });
  if (index != -2 && !listed) {
    LOG_WARN("session: display %d is not one the host listed, not selected", index);
    return;
  }
  for (DisplayItem& d : displays) d.shown = d.id == index;
  engine->choose_display(index);
  fire_callback(onChanged);
}

void SessionPane::nextDisplay() {
  if (displays.size() < 2) return;
  size_t current = 0;
  for (size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].shown) current = i;
  }
  // The modulo wraps around: with three displays and the last one shown, (2 + 1) % 3 gives 0, the
  // first.
  selectDisplay(displays[(current + 1) % displays.size()].id);
}

// The new value is stored first because the three sync methods below read it. Keys are released on
// leaving, since their key-up may no longer arrive at this pane.
void SessionPane::setActive(bool isActive) {
  active = isActive;
  if (!active) {
    engine->release_keys();
    view->setRelativeMouse(false);
  }
  syncAudio();
  syncVoice();
  syncClipboardDirections();
}

// Mode 1 opens both directions, 2 only the first argument's, 3 only the second's, and 0 neither.
// An inactive pane closes both, whatever the mode.
void SessionPane::syncClipboardDirections() {
  engine->set_clipboard_directions(active && (clipboardMode == 1 || clipboardMode == 2),
                                   active && (clipboardMode == 1 || clipboardMode == 3));
}

void SessionPane::syncAudio() {
  const bool on = audio && active;
  engine->set_host_sound(on);
}

// The wish is passed on even from an inactive pane, which only pauses the voice; switching panes
// therefore doesn't withdraw the call.
void SessionPane::syncVoice() {
  engine->set_voice_wanted(voiceWanted);
  engine->set_voice_paused(!active);
}

// Brings the engine, the main view and the extra views in line with viewOnly, which the caller
// must have set already. The pointer comes last because its rule reads both viewOnly and the
// view's relative mode.
void SessionPane::applyViewOnly() {
  engine->set_view_only(viewOnly);
  view->viewOnly = viewOnly;
  if (viewOnly && view->relative) view->setRelativeMouse(false);
  forEachExtraView([this](RemoteView& v) {
    v.viewOnly = viewOnly;
    if (viewOnly && v.relative) v.setRelativeMouse(false);
  });
  updateDrawPointer();
}

void SessionPane::updateDrawPointer() {
  engine->set_draw_remote_pointer(
      viewOnly || view->relative || pointerMode == 2 || (pointerMode == 0 && !view->tracking));
}

// Takes the host's permission bits and withdraws whatever they no longer allow. viewOnlyForced
// records that view-only came from here and not from the user, so that a returning input
// permission lifts only the forced kind.
void SessionPane::onPermissions(uint32_t bits) {
  // Only the seven known bits count.
  const uint32_t next = bits & kPermissionBits;
  const uint32_t old = permissions;
  permissions = next;
  if (!(next & kPermissionInput)) {
    if (!viewOnly) {
      viewOnlyForced = true;
      viewOnly = true;
      applyViewOnly();
      fire_callback(onChanged);
    }
  } else if (viewOnlyForced) {
    viewOnlyForced = false;
    if (viewOnly) {
      viewOnly = false;
      applyViewOnly();
      fire_callback(onChanged);
    }
  }
  if (!(next & kPermissionInput)) setLockAfter(false);
  // Off passes setHostSwitch even in view-only, so both switches can still be withdrawn after the
  // input permission went in the same call.
  if (!(next & 0x08)) {
    setPrivacyScreen(false);
    setInputLock(false);
  }
  if (!(next & 0x10) && voiceWanted) {
    voiceWanted = false;
    voiceTimer.stop();
    voiceLive = false;
    setSlot(kSlotCalling, kNoteInfo, L"");
    syncVoice();
    fire_callback(onChanged);
  }
  // Notes appear only when the mask changed; as it starts at 127, a host that allows everything
  // from the outset causes none. For 0x7D only bit 1 is clear, so the note lists just "文件传输".
  if (next != old) {
    std::wstring missing;
    for (uint32_t bit = 0; bit < 7; ++bit) {
      if (next & (1u << bit)) continue;
      if (!missing.empty()) missing += utf8_to_wide("、");
      missing += utf8_to_wide(kPermissionNames[bit]);
    }
    if (!missing.empty()) {
      showNote(0, utf8_to_wide("对方未开放：") + missing, kNoteWarning, 0, L"");
    } else {
      showNote(0, utf8_to_wide("对方已开放全部权限"), kNoteInfo, 0, L"");
    }
  }
  fire_callback(onChanged);
}

void SessionPane::onVoiceState(int value) {
  switch (value) {
    case 1: {
      voiceLive = false;
      std::weak_ptr<bool> token = alive;
      // The calling text waits for the delay, and states 2 and 3 stop the timer, so a quick answer
      // never shows it. The token keeps a late timer from touching a destroyed pane.
      voiceTimer.start(kVoiceRingDelayMs, [this, token] {
        if (token.expired()) return;
        if (voiceWanted && !voiceLive && active) setSlot(kSlotCalling, kNoteInfo, utf8_to_wide("正在呼叫…"));
      });
      break;
    }
    case 2: {
      voiceTimer.stop();
      // Read before the slot is emptied: the connected note is shown only if the calling text had
      // been on screen.
      const bool ringing = !slots[kSlotCalling].text.empty();
      if (ringing) setSlot(kSlotCalling, kNoteInfo, L"");
      if (!voiceLive && ringing) showNote(0, utf8_to_wide("语音通话已接通"), kNoteInfo, 0, L"");
      voiceLive = true;
      fire_callback(onChanged);
      break;
    }
    case 3: {
      voiceTimer.stop();
      // Kept before voiceLive is cleared, as it decides between "ended by the other side" and "not
      // answered".
      const bool wasLive = voiceLive;
      voiceLive = false;
      setSlot(kSlotCalling, kNoteInfo, L"");
      if (voiceWanted) {
        voiceWanted = false;
        showNote(0, utf8_to_wide(wasLive ? "对方已结束语音通话" : "对方未接听"), kNoteInfo, 0, L"");
        fire_callback(onChanged);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace kelvaron

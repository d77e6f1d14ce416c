// The session window's popups: the control center (its callbacks, the
// actions it raises, opening and closing it), the snapshot every popup
// reads, and the statistics card with its poll. They open under their tool
// of the bar, or at the window's top-right corner when it does not show.
#include <algorithm>
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/session/BarTools.h"
#include "app/session/CcState.h"
#include "app/session/ControlCenter.h"
#include "app/session/FloatBar.h"
#include "app/session/QuickPanel.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SecurityCard.h"
#include "app/session/SessionPane.h"
#include "app/session/StatsCard.h"
#include "app/session/StatsChip.h"
#include "app/shell/Prefs.h"
#include "core/base/Log.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// Milliseconds between two looks at the pointer while the statistics card is up; pollStatsCard
// starts the timer again itself for each next look.
constexpr uint32_t kStatsPollMs = 120;
// In dips, so popupFallback multiplies it by the window's scale: at a scale of 1.5 the inset is 12
// pixels.
constexpr float kFallbackInsetDip = 8;

// Null and a popup without a native window both count as not shown, so callers pass a raw get()
// without checking it first.
bool shown(const ui::Window* w) { return w && w->hwnd && IsWindowVisible(w->hwnd); }

// n must lie between 0 and 31, since a shift by the full width of the word is undefined. For the
// word 0x50, bit 6 is set and bit 5 is not.
bool bit(uint32_t word, int n) { return (word >> n) & 1u; }

}  // namespace

// Each pane callback looks up active when it fires, not when it is wired, so one control center
// serves whichever tab is in front and does nothing without one. The callbacks capture this, so
// the popups must not outlive the window. The control center gets its native window later, from
// create() in toggleControlCenter.
void RemoteWindow::setupPopups() {
  controlCenter = std::make_unique<ControlCenter>();
  ControlCenter& cc = *controlCenter;
  cc.onAction = [this](CcAction action) { runAction(action); };
  cc.onDisplay = [this](uint32_t id) {
    // The all-displays id is passed on as -2; every other id goes through as it is, so display 1
    // stays 1.
    if (active) active->selectDisplay(id == kAllDisplays ? -2 : static_cast<int>(id));
  };
  cc.onQuality = [this](int v) {
    if (active) active->setQuality(v);
  };
  cc.onBitrate = [this](int v) {
    if (active) active->setCustomBitrate(v);
  };
  cc.onColour = [this](int v) {
    if (active) active->setTrueColour(v != 0);
  };
  cc.onSharpen = [this](int v) {
    if (active) active->setSharpen(v);
  };
  // Opacity belongs to the window and not to a pane, so this one works without a session.
  cc.onOpacity = [this](int v) { setOpacity(v); };
  cc.onFrameRate = [this](int v) {
    if (active) active->setFrameRate(v);
  };
  cc.onZoom = [this](float zoom) {
    if (active && active->view) active->view->setZoom(zoom);
  };
  cc.onClipboard = [this](int v) {
    if (active) active->setClipboardMode(static_cast<uint32_t>(v), true);
  };
  cc.onPointer = [this](int v) {
    if (active) active->selectPointerMode(v);
  };
  statsCard = std::make_unique<StatsCard>();
  quickPanel = std::make_unique<QuickPanel>();
  setupSecurityCard();
}

// The timer stops first, because its callback reads the cards released below. The pointers are
// null afterwards, which is why the toggles and the sync methods test them.
void RemoteWindow::dropPopups() {
  statsTimer.stop();
  controlCenter.reset();
  statsCard.reset();
  securityCard.reset();
  quickPanel.reset();
}

// keep is compared by address and may be null, which spares none of the existing popups. A toggle
// passes the popup it is about to show.
void RemoteWindow::closePopups(const ui::Window* keep) {
  PopupPanel* all[] = {controlCenter.get(), statsCard.get(), securityCard.get(), quickPanel.get()};
  for (PopupPanel* panel : all) {
    if (panel && panel != keep) panel->hideIfOwnerHidden();
  }
  // The poll serves the statistics card alone, so it goes on only when that card is the one kept.
  if (keep != statsCard.get()) statsTimer.stop();
}

// An empty rectangle means there is nothing to hang the popup under. A null widget yields one
// directly, and a widget whose screen rectangle is empty is treated the same way.
RECT RemoteWindow::anchorOr(const ui::Widget* widget) const {
  RECT r = widget ? screenRectOf(widget) : RECT{};
  return IsRectEmpty(&r) ? popupFallback() : r;
}

RECT RemoteWindow::popupFallback() const {
  RECT w{};
  if (hwnd) GetWindowRect(hwnd, &w);
  const long s = std::lround(kFallbackInsetDip * scale);
  // An anchor one pixel wide and of no height. With right 1000, top 200 and scale 1.5, s is 12 and
  // the result is {987, 212, 988, 212}. It counts as empty itself, so it must not be put through
  // the IsRectEmpty test of anchorOr.
  return RECT{w.right - s - 1, w.top + s, w.right - s, w.top + s};
}

void RemoteWindow::toggleControlCenter() {
  if (!controlCenter) return;
  if (shown(controlCenter.get())) {
    controlCenter->hideIfOwnerHidden();
    return;
  }
  // This comes before closePopups, so a refused reopening or a failed create leaves the other
  // popups as they were.
  if (!popup_may_reopen(*controlCenter) || !controlCenter->create(hwnd)) return;
  closePopups(controlCenter.get());
  // The state goes in before showAt, so the popup does not appear with the values of its previous
  // opening.
  controlCenter->setState(snapshot());
  const bool live = active && active->engineState != SessionEngine::Idle;
  // Splitting needs a session that is not idle and, in a window that is not detached, a second
  // tab: one tab passes false, two pass true. In a detached window a live session is enough.
  // syncPopups repeats this rule, so change both together.
  controlCenter->setSplitState(detached, live && (detached || tabs.size() > 1));
  BarTools* at = activeTools();
  // Without a bar the widget is null, and anchorOr turns that into the window's corner.
  controlCenter->showAt(anchorOr(at ? static_cast<const ui::Widget*>(at->tools[static_cast<size_t>(BarTool::More)]) : nullptr));
}

// The popups get a copy of values and no pointer to the pane, so a snapshot stays readable after
// the pane is gone. The window's own fields are filled first; without an active pane the remaining
// ones keep the defaults of CcState.
CcState RemoteWindow::snapshot() const {
  CcState s;
  s.opacity = opacity;
  s.pinBar = pinned;
  s.keyGrab = grabWanted;
  s.confine = confineWanted;
  s.fullscreen = fullscreen;
  s.mini = mini;
  SessionPane* p = active;
  if (!p) return s;
  const SessionEngine& e = *p->engine;
  // Two separate words with their own numbering: bit 6 of caps is the virtual display, while bit 6
  // of features is locking after the session.
  const uint32_t caps = e.host_caps();
  const uint32_t features = e.host_features();
  s.title = p->peerLabel();
  s.displays = p->displays;
  s.quality = p->quality;
  s.bitrate = p->bitrate;
  // A colour of zero or more is passed on as it stands. A negative one follows the picture: it
  // becomes 1 when a HUD has been seen and reports 4:4:4, otherwise 0.
  s.colour = p->colour >= 0 ? p->colour : (p->hudSeen && p->hud.is_444 ? 1 : 0);
  s.sharpen = p->sharpen;
  s.frameRate = p->frameRate;
  s.zoom = p->view ? p->view->zoom : 0;
  s.clipboardMode = p->clipboardMode;
  s.privacy = p->privacyScreen;
  s.inputLock = p->inputLock;
  s.peerAudio = p->audio;
  s.voice = p->voiceWanted;
  s.relativeMouse = p->view && p->view->relative;
  s.viewOnly = p->viewOnly;
  s.followDisplay = p->followDisplay;
  s.matchResolution = p->adaptResolution;
  s.canMatchResolution = bit(caps, 29);
  s.allowsVirtualDisplay = bit(caps, 6);
  s.remotePrint = p->remotePrinting;
  // The flag has to be set in both words; the host offering it is not enough while
  // feature_switches() leaves it out.
  s.remotePrintAvailable = (features & kFeaturePrint) && (feature_switches() & kFeaturePrint);
  s.pointerMode = p->pointerMode;
  s.scaleCursor = p->scaleCursor;
  s.connected = p->engineState != SessionEngine::Idle;  // the engine's state as the pane heard it
  s.picture = p->view && p->view->pictureShown;
  s.canFollowAndLock = bit(caps, 22);
  s.canTunnel = bit(caps, 27);
  s.canChat = bit(features, 0);
  s.canTerminal = bit(features, 8);
  s.canCamera = bit(features, 9);
  s.canRestart = bit(features, 1);
  s.canReverse = bit(features, 5);
  s.differsFromDefaults = !p->memoText.empty();
  s.canTypeLogon = bit(features, 2);
  s.recording = p->recording;
  s.localCursor = e.point_at_shown();
  s.canLocalCursor = bit(features, 4);
  s.lockAfter = p->lockAfter;
  s.canLockAfter = bit(features, 6);
  s.hostMute = p->hostMute;
  s.canHostMute = bit(features, 7);
  s.chatUnread = p->unreadCount > 0;
  s.canAllDisplays = bit(caps, 28);
  // With a single display this reads false even if the engine reports the all-displays mode.
  s.allDisplays = e.all_displays() && p->displays.size() > 1;
  s.permissions = static_cast<int32_t>(p->permissions);
  s.voiceConnected = p->voiceLive;
  s.terminalOpen = p->terminalId != 0;
  s.virtualDisplayBusy = p->virtualDisplayBusy > 0;
  s.remotePrintBusy = p->printingBusy > 0;
  s.virtualDisplay = p->virtualDisplay;
  // cameraLive splits cameraOn into two states, so viewing and waiting are never both true, and
  // both are false while the camera is off.
  s.cameraViewing = p->cameraOn && p->cameraLive;
  s.cameraWaiting = p->cameraOn && !p->cameraLive;
  s.matchResolutionBusy = p->resolutionBusy > 0;
  // The request time doubles as a flag: anything above zero counts as a change still under way.
  s.colourBusy = p->colourRequestedAt > 0;
  s.unreadCount = p->unreadCount;
  s.sharedHost = p->otherControllers > 0;
  return s;
}

void RemoteWindow::setPinBar(bool on) {
  // An unchanged value returns here, so it neither writes the preference nor refreshes the
  // controls.
  if (on == pinned) return;
  pinned = on;
  pref_set_bool("session/pin_bar", pinned);
  if (fullscreen || mini) revealBar();
  syncControls();
}

// The actions are split over two switches with the null test of the pane between them. The first
// holds those that can be tried without a session; an action that uses p unchecked belongs in the
// second.
void RemoteWindow::runAction(CcAction action) {
  SessionPane* p = active;
  switch (action) {
    case CcAction::PinBar:
      setPinBar(!pinned);
      return;
    case CcAction::KeyGrab:
      toggleKeyGrab();
      return;
    case CcAction::ConfineMouse:
      toggleConfine(!confineWanted, true);
      return;
    case CcAction::MiniMode:
      setMini(!mini);
      return;
    case CcAction::NewSession:
      fire_callback(onNewSession);
      return;
    case CcAction::OpenMainWindow:
      fire_callback(onShowMain);
      return;
    case CcAction::RelativeMouse:
      // This case runs before the common null test, so it checks the pane and its view itself.
      if (p && p->view) {
        p->view->setRelativeMouse(!p->view->relative);
        syncControls();
      }
      return;
    default:
      break;
  }
  if (!p) return;
  switch (action) {
    case CcAction::SwitchDisplay: p->nextDisplay(); break;
    case CcAction::PrivacyScreen: p->setPrivacyScreen(!p->privacyScreen); break;
    case CcAction::LockInput: p->setInputLock(!p->inputLock); break;
    case CcAction::PeerAudio:
      // The flag is flipped before syncAudio, which takes no argument and so cannot be told the
      // new value. onChanged then reaches the handler set in wirePane, which refreshes the tabs
      // and the controls.
      p->audio = !p->audio;
      p->syncAudio();
      fire_callback(p->onChanged);
      break;
    case CcAction::VoiceCall: p->setVoice(!p->voiceWanted); break;
    case CcAction::ViewOnly: p->setViewOnly(!p->viewOnly, true); break;
    case CcAction::FollowDisplay: p->setFollowDisplay(!p->followDisplay); break;
    case CcAction::MatchResolution: p->setAdaptResolution(!p->adaptResolution); break;
    case CcAction::RemotePrint: p->setRemotePrinting(!p->remotePrinting); break;
    case CcAction::Chat: p->openChat(); break;
    case CcAction::Terminal: p->openTerminal(0); break;
    case CcAction::RestartPeer: p->confirmReboot(); break;
    case CcAction::TypeLogonPassword: p->typeLogonPassword(); break;
    case CcAction::ReverseControl: p->askReverse(true); break;
    case CcAction::ResetDefaults: p->resetMemo(); break;
    case CcAction::SplitWindow: fire_callback(onSplitOrMerge, p); break;
    case CcAction::Record: p->setRecording(!p->recording); break;
    case CcAction::ShowLocalCursor:
      // The engine is set directly, past the pane, so onChanged is fired by hand to let the window
      // catch up.
      p->engine->set_point_at_shown(!p->engine->point_at_shown());
      fire_callback(p->onChanged);
      break;
    case CcAction::ScaleCursor: p->setScaleCursor(!p->scaleCursor); break;
    case CcAction::SendCtrlAltDel: p->sendCtrlAltDel(); break;
    case CcAction::LockPeer: p->lockHostScreen(); break;
    case CcAction::RefreshPicture: p->refreshPicture(); break;
    case CcAction::TypeClipboard: p->typeClipboard(); break;
    case CcAction::SaveScreenshot: p->takeSnapshot(0); break;
    case CcAction::CopyScreenshot: p->takeSnapshot(1); break;
    case CcAction::FileTransfer: fire_callback(onFileTransfer, p); break;
    case CcAction::Disconnect: requestClose(p); break;
    case CcAction::VirtualDisplay: p->setVirtualDisplay(!p->virtualDisplay); break;
    case CcAction::Camera: p->openCamera(); break;
    case CcAction::SystemRdp: p->openRdp(); break;
    case CcAction::PortForward: p->showPortForwards(); break;
    case CcAction::HostMute: p->setHostMute(!p->hostMute); break;
    case CcAction::LockAfterSession: p->setLockAfter(!p->lockAfter); break;
    // Being in the second switch, this needs an active pane: without a tab the action does
    // nothing.
    case CcAction::Fullscreen: setFullscreen(!fullscreen); break;
    default:
      LOG_INFO("session window: action %u is not available in this window", static_cast<uint32_t>(action));
      break;
  }
}

// The security part runs even while its card is closed, because the shield on the bar is drawn
// from the same state. Both popups get the one snapshot, so they cannot disagree within a pass.
void RemoteWindow::syncPopups() {
  if (!controlCenter && !securityCard) return;
  const CcState state = snapshot();
  if (shown(controlCenter.get())) {
    controlCenter->setState(state);
    const bool live = active && active->engineState != SessionEngine::Idle;
    controlCenter->setSplitState(detached, live && (detached || tabs.size() > 1));
  }
  syncSecurity(state);
  syncStatsChips();
}

// live says whether the figures count. Without it the card gets a null HUD and the status text
// says why there are none; the text is passed in either case.
void RemoteWindow::fillStatsCard(SessionPane* pane, bool live) {
  if (!statsCard) return;
  if (!pane) {
    statsCard->update(nullptr, L"", 0, L"未连接");
    return;
  }
  const int state = pane->engineState;
  const bool picture = pane->view && pane->view->pictureShown;
  std::wstring status = L"未连接";
  if (state == SessionEngine::Connected) {
    status = picture ? L"正在统计…" : L"等待对方的画面…";
  } else if (state == SessionEngine::Connecting) {
    status = L"正在连接…";
  } else if (state == SessionEngine::Reconnecting) {
    status = L"连接中断，正在重连…";
  }
  // The engine counts the loss in whole percents, the card in tenths.
  SessionHud hud = pane->hud;
  // Only the local copy is scaled, so repeated calls do not multiply the pane's own value again: a
  // loss of 3 percent becomes 30 each time.
  hud.loss *= 10;
  statsCard->update(live ? &hud : nullptr, pane->deviceCode,
                    state == SessionEngine::Connected ? pane->connectedSince : 0, status);
}

void RemoteWindow::syncStatsChips() {
  // Both tests are needed: hudSeen alone would keep showing the last figures of a link that has
  // dropped, and a connected session may not have sent any yet.
  const bool live = active && active->hudSeen && active->engineState == SessionEngine::Connected;
  // The engine counts the loss in whole percents, the chips in tenths.
  const int rtt = live ? static_cast<int>(active->hud.rtt) : 0;
  const int loss = live ? static_cast<int>(active->hud.loss) * 10 : 0;
  if (barTools) barTools->chip->set(live, rtt, loss);
  if (floatBar && floatBar->row) floatBar->row->tools->chip->set(live, rtt, loss);
  if (shown(statsCard.get())) fillStatsCard(active, live);
}

// Each look either starts the timer for the next one or hides the card. A card that is already
// hidden returns without starting it again.
void RemoteWindow::pollStatsCard() {
  if (!shown(statsCard.get())) return;
  POINT cursor{};
  GetCursorPos(&cursor);
  RECT card{};
  GetWindowRect(statsCard->hwnd, &card);
  // Another open popup ends the card even while the pointer is over it.
  const bool popupOpen = shown(controlCenter.get()) || shown(securityCard.get()) || shown(quickPanel.get());
  // The pointer on its way from the chip down into the card keeps it.
  BarTools* at = activeTools();
  RECT column = at ? screenRectOf(at->chip) : RECT{};
  // The chip's rectangle is stretched to overlap the card, closing the gap between them. PtInRect
  // leaves out the bottom edge, hence the extra pixel: a chip ending at 40 and a card starting at
  // 48 give a bottom of 49, so rows up to 48 count.
  if (!IsRectEmpty(&column)) column.bottom = std::max(column.bottom, card.top + 1);
  if ((PtInRect(&card, cursor) || PtInRect(&column, cursor)) && !popupOpen) {
    statsTimer.start(kStatsPollMs, [this] { pollStatsCard(); });
    return;
  }
  // Activation goes back to the session window before the card hides, so Windows is not left to
  // choose the next active window.
  if (GetActiveWindow() == statsCard->hwnd && IsWindowVisible(hwnd)) SetActiveWindow(hwnd);
  statsCard->hideIfOwnerHidden();
}

}  // namespace kelvaron

/*
 * Ties a session engine to its remote view and to the callbacks through which the surrounding
 * window follows the session. The constructor creates the view and its slot, then connects the
 * engine's signals; handlers store what arrives in the pane's fields, pass it to the main and
 * extra views where needed, and only then fire a callback. Admission and the first picture size
 * move the session's stage on, with a timer covering the wait between them. The view is a native
 * window, so its position and visibility are copied from the widget tree by hand. Teardown drops
 * the connections before the objects their handlers use.
 */
#include "app/session/SessionPane.h"

#include <algorithm>
#include <cmath>

#include "app/kit/Dialog.h"
#include "app/host/ChatWindow.h"
#include "app/host/CameraWindow.h"
#include "app/session/DisplayWindow.h"
#include "app/session/TerminalWindow.h"
#include "app/session/VideoSlot.h"
#include "app/transfer/SystemProgress.h"
#include "app/shell/AppClock.h"
#include "app/shell/Prefs.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "ui/widget/Host.h"

namespace kelvaron {

// The view and the slot come before the wire calls, since wireView sets callbacks on the view. The
// owner window is the view's parent at first and can be exchanged later through setOwner.
SessionPane::SessionPane(SessionEngine* sessionEngine, HWND ownerWindow)
    : Box(Vertical, 0, Stretch), engine(sessionEngine), owner(ownerWindow) {
  flex = 1;
  // Delayed callbacks hold a weak reference to this token and give up once it has expired, instead
  // of using a pane that is gone.
  alive = std::make_shared<bool>(true);
  view = std::make_unique<RemoteView>();
  view->create(engine, owner, false);
  slot_ = Add(std::make_unique<VideoSlot>());
  slot_->flex = 1;
  // Whenever the slot is placed, the native window has to be moved to match it, as it takes no
  // part in the widget layout.
  slot_->onPlace = [this](const ui::Rect&) { syncViewShown(); };
  wireView();
  wireEngine();
  wireBanners();
  wireStage();
  wireVoice();
  // A stored value outside 0..2 is pulled to the nearest limit, so 7 acts as 2. Both pointer
  // settings are then copied to the view, which keeps its own.
  pointerMode = std::clamp(pref_get_int("session/pointer_mode", 0), 0, 2);
  scaleCursor = pref_get_bool("session/scale_cursor", false);
  view->pointerMode = pointerMode;
  view->scaleCursor = scaleCursor;
  wirePermissions();
  wireTransfers();
  wireActions();
  wireChat();
  wirePrint();
}

SessionPane::~SessionPane() {
  closeQuestions();
  connections.clear();
  // Their callbacks reach into the pane.
  terminalWindow.reset();
  chatWindow.reset();
  cameraWindow.reset();
  closeDisplayWindows();
  uploadProgress.reset();
  downloadProgress.reset();
  noteQueue.clear();
  note = PaneNote{};
  for (PaneNote& s : slots) s = PaneNote{};
  // The timers are stopped while the view still exists; the size wait, for one, captures the pane
  // itself.
  noteTimer.stop();
  idleTimer.stop();
  clipFilesTimer.stop();
  inputResumeTimer.stop();
  stageTimer.stop();
  sizeWaitTimer.stop();
  voiceTimer.stop();
  // The engine may be gone already (the main window destroys its engines
  // first); a stopped engine has let go of the view's window.
  view->destroy();
  view.reset();
  alive.reset();
}

void SessionPane::wireView() {
  view->onTopEdge = [this] { fire_callback(onTopEdge); };
  view->onHotKey = [this](int command) { fire_callback(onShortcut, command); };
  view->onZoomChanged = [this](float zoom) { fire_callback(onZoomChanged, zoom); };
  view->onWheelZoom = [this](float zoom) {
    // No zoom note appears while the view is in its full or mini state. Otherwise 0 or less reads
    // as fitting the window, and 1.5 as 150%.
    if (view->fullOrMini) return;
    const std::wstring text =
        zoom <= 0 ? utf8_to_wide("显示比例：适应窗口")
                  : format_text(utf8_to_wide("显示比例：%1%"), {std::to_wstring(std::lround(zoom * 100))});
    showNote(1, text, kNoteInfo, 0, L"");
  };
}

void SessionPane::wireEngine() {
  connections.push_back(engine->host_name.connect([this](const std::wstring& name) {
    // The name is stored before the callback because titles are built from this field. A custom
    // label, if there is one, still takes precedence in peerLabel.
    peerName = name;
    fire_callback(onTitleChanged);
  }));
  connections.push_back(engine->picture_size.connect([this](int w, int h) { onPictureSize(w, h); }));
  connections.push_back(engine->displays.connect([this](const std::vector<DisplayItem>& list) {
    // The new list has to be in place first: syncDisplayWindows gets no argument, and the titles
    // read the same field.
    displays = list;
    syncDisplayWindows();
    fire_callback(onChanged);
  }));
  connections.push_back(engine->virtual_display_answer.connect([this](uint32_t code) { onVirtualDisplayAnswer(code); }));
  connections.push_back(engine->forward_notice.connect(
      [this](uint32_t reason, const std::wstring& target) { onForwardFailed(reason, target); }));
  connections.push_back(engine->host_recording.connect([this](bool on) {
    showNote(0, utf8_to_wide(on ? "对方正在录屏" : "对方已停止录屏"), kNoteInfo, 0, L"");
  }));
  connections.push_back(engine->features_received.connect([this] { fire_callback(onChanged); }));
  connections.push_back(engine->hud.connect([this](const SessionHud& record) {
    // The record and the flag are stored first, because checkTrueColour and the callback are not
    // handed the record.
    hud = record;
    hudSeen = true;
    checkTrueColour();
    fire_callback(onHudChanged);
  }));
  // Pointer visibility and, below, the pointer image go to the extra views as well, so that all
  // windows of the session show the same pointer.
  connections.push_back(engine->pointer_shown.connect([this](bool shown) {
    view->setCursorShapes(shown);
    forEachExtraView([shown](RemoteView& v) { v.setCursorShapes(shown); });
  }));
  connections.push_back(engine->cursor_image.connect([this](const CursorImage& image) {
    view->setCursorImage(image);
    forEachExtraView([&image](RemoteView& v) { v.setCursorImage(image); });
  }));
}

void SessionPane::wireBanners() {
  connections.push_back(engine->capture_state.connect([this](int reason) { onPictureUnavailable(reason); }));
  connections.push_back(engine->idle_warning.connect([this](int seconds) { onIdleWarning(seconds); }));
}

void SessionPane::wireStage() {
  connections.push_back(engine->state_changed.connect([this](int state) { onEngineState(state); }));
  connections.push_back(engine->status_text.connect([this](const std::wstring& text) {
    // Progress is counted and stored in every stage, but the stage is updated and reported only
    // while connecting; a late text does not disturb a running session.
    ++progressCount;
    progressText = text;
    if (stage != kStageConnecting) return;
    updateStage();
    fire_callback(onStageChanged);
  }));
  connections.push_back(engine->admitted.connect([this] { onAdmitted(); }));
  // Both questions share one handler: kind 1 is the two-factor code, kind 2 the system password.
  // onAdmitted sets the kind back to 0.
  connections.push_back(
      engine->two_factor_asked.connect([this](int tries, bool wrong) { onVerify(1, tries, wrong); }));
  connections.push_back(
      engine->os_password_asked.connect([this](int tries, bool wrong) { onVerify(2, tries, wrong); }));
  // Only the kind of event is kept, 1 for an identity seen for the first time and 2 for a changed
  // one; the two texts are ignored here.
  connections.push_back(
      engine->identity_first_seen.connect([this](const std::wstring&, const std::wstring&) { fingerprintKind = 1; }));
  connections.push_back(
      engine->identity_changed.connect([this](const std::wstring&, const std::wstring&) { fingerprintKind = 2; }));
  connections.push_back(engine->ended.connect([this](const std::wstring& text) { onEndText(text); }));
  connections.push_back(engine->session_summary.connect(
      [this](uint32_t durationMs, uint64_t bytes, int, int) { onSummary(durationMs, bytes); }));
}

void SessionPane::wireVoice() {
  connections.push_back(engine->voice_state.connect([this](int value) { onVoiceState(value); }));
}

void SessionPane::wirePermissions() {
  connections.push_back(engine->permissions.connect([this](uint32_t bits) { onPermissions(bits); }));
}

// Both progress objects are created before the row signal is connected, because its handler uses
// them unchecked. Each receives the complete row list, and their pause and cancel requests go to
// the engine one transfer at a time.
void SessionPane::wireTransfers() {
  uploadProgress = std::make_unique<SystemProgress>(true);
  downloadProgress = std::make_unique<SystemProgress>(false);
  for (SystemProgress* progress : {uploadProgress.get(), downloadProgress.get()}) {
    progress->onPause = [this](const std::vector<uint64_t>& ids, bool paused) {
      for (uint64_t id : ids) engine->pause_transfer(id, paused);
    };
    progress->onCancel = [this](const std::vector<uint64_t>& ids) {
      for (uint64_t id : ids) engine->cancel_transfer(id);
    };
  }
  connections.push_back(engine->transfer_rows_changed.connect([this](const std::vector<TransferRow>& rows) {
    uploadProgress->open(rows, owner, peerLabel());
    downloadProgress->open(rows, owner, peerLabel());
  }));
  connections.push_back(engine->transfer_status.connect([this](const std::wstring& text, int level) {
    // Only level 3 with a text becomes a warning note; other status messages are ignored here.
    if (level == 3 && !text.empty()) showNote(0, text, kNoteWarning, 0, L"");
  }));
  connections.push_back(
      engine->clipboard_files_ready.connect([this](int count, uint64_t bytes) { onClipboardFiles(count, bytes); }));
}

// Runs for the first picture size and for each later change. Frame sizes are set before
// updateTransform, which works from the view's current state.
void SessionPane::onPictureSize(int width, int height) {
  sizeKnown = true;
  view->pictureShown = true;
  setFrameSizes(width, height);
  forEachExtraView([](RemoteView& v) { v.pictureShown = true; });
  view->updateTransform();
  // The stream settings are sent with the first size only; while the flag stays set, a resolution
  // change does not send them again.
  if (!streamPushed) {
    streamPushed = true;
    engine->set_quality(quality);
    engine->set_frame_rate(frameRate);
    engine->set_custom_bitrate(bitrate);
  }
  // A size has arrived, so the wait started in onAdmitted must not report the session as unsized.
  sizeWaitTimer.stop();
  if (updateStage()) fire_callback(onStageChanged);
  fire_callback(onFrameSize, width, height);
}

void SessionPane::onAdmitted() {
  // The timer starts even if the pane has not yet recorded the connected state. When it fires, it
  // asks the engine afresh and reports only a session that is still connected and admitted but has
  // no picture size.
  std::weak_ptr<bool> token = alive;
  sizeWaitTimer.start(kSizeWaitMs, [this, token] {
    if (token.expired()) return;
    if (engine->state() == SessionEngine::Connected && engine->host_admitted() && !sizeKnown) {
      fire_callback(onOpenUnsized);
    }
  });
  if (engineState != SessionEngine::Connected) return;
  // Admission also ends a lost-link state and an open verification, so these are cleared before
  // updateStage works out the new stage.
  admitted = everAdmitted = true;
  linkLost = linkLostShown = false;
  verifyKind = 0;
  stageTimer.stop();
  if (updateStage()) fire_callback(onStageChanged);
}

// The native window is given a new parent only if that differs from the present one, but its place
// is always synced, since coordinates are relative to the parent.
void SessionPane::setOwner(HWND ownerWindow) {
  owner = ownerWindow;
  if (view->window && owner && GetParent(view->window) != owner) SetParent(view->window, owner);
  syncViewShown();
}

void SessionPane::syncViewShown() {
  if (!view->window) return;
  ui::Host* h = FindHost();
  bool shown = h && visible && slot_->visible;
  // A native window does not follow the visibility of widgets, so one hidden ancestor is enough to
  // hide it.
  for (const ui::Widget* w = parent; shown && w; w = w->parent) shown = w->visible;
  if (shown) {
    const ui::Rect r = slot_->AbsoluteRect();
    const float s = h->scale;
    // Edges are rounded, not sizes, so the window meets its neighbours. At scale 1.5 a slot from 3
    // to 10 covers pixels 5 to 15; rounding its width of 10.5 to 11 would end at 16.
    const int left = static_cast<int>(std::lround(r.left * s));
    const int top = static_cast<int>(std::lround(r.top * s));
    const int width = std::max(0, static_cast<int>(std::lround(r.right * s)) - left);
    const int height = std::max(0, static_cast<int>(std::lround(r.bottom * s)) - top);
    // The presenter draws the view from the engine's thread and redraws it
    // after a move, so the old bits are not worth copying. Copying them
    // also hung the UI thread under Wine while the presenter was drawing:
    // the view's move when a banner came never returned, the X11 driver's
    // bit copy waiting in XWindowEvent for an exposure event that never came.
    SetWindowPos(view->window, nullptr, left, top, width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW | SWP_NOCOPYBITS);
  } else if (IsWindowVisible(view->window)) {
    ShowWindow(view->window, SW_HIDE);
  }
}

}  // namespace kelvaron

// Viewing the host's camera: the pane asks the host, follows its answer and
// the session's state, and drives the camera window, which it keeps hidden
// between requests.
#include "app/host/CameraWindow.h"
#include "app/kit/Buttons.h"
#include "app/session/SessionPane.h"
#include "app/shell/AppClock.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// Ends the window when the session itself goes, and is the one answer code for which
// onCameraAnswer shows no note.
constexpr uint32_t kCameraSessionLost = 5;

bool engine_running(const SessionEngine& engine) { return engine.state() == SessionEngine::Connected; }

}  // namespace

// Also serves as the window's retry action, so it must cope with a window left over from an ended
// request. cameraOn covers the whole request, from asking until it ends; cameraLive is set only
// once the host answers 1.
void SessionPane::openCamera() {
  if (cameraOn && cameraWindow) {
    cameraWindow->present();
    return;
  }
  if (!engine_running(*engine)) {
    if (cameraWindow && cameraWindow->hwnd && IsWindowVisible(cameraWindow->hwnd)) {
      cameraWindow->showEnded(kCameraSessionLost, 0);
    }
    return;
  }
  if (!(engine->host_features() & kHostFeatureCamera)) {
    showNote(0, utf8_to_wide("对方版本过低，不支持查看摄像头"), kNoteWarning, 0, L"");
    return;
  }
  // The answer handler must be connected before ask_camera below, or the reply to the first
  // request would have no receiver.
  wireCamera();
  if (!cameraWindow) {
    cameraWindow = std::make_unique<CameraWindow>();
    if (!cameraWindow->createPicture(owner, format_text(utf8_to_wide("%1 的摄像头"), {peerLabel()}))) {
      // Dropping the failed window lets the next call build a new one. The host has not been asked
      // yet, so nothing has to be undone.
      cameraWindow.reset();
      return;
    }
    cameraWindow->onClose = [this] { closeCamera(); };
    cameraWindow->onRetry = [this] { openCamera(); };
  }
  cameraWindow->showAsking();
  cameraWindow->present();
  // Set before the request goes out, because onCameraAnswer ignores answers while cameraOn is
  // false.
  cameraOn = true;
  cameraLive = false;
  engine->ask_camera(true);
  fire_callback(onChanged);
}

void SessionPane::closeCamera() {
  if (cameraOn) {
    // Clearing the flag first makes late answers and frames of this request fall through their
    // cameraOn checks.
    cameraOn = false;
    cameraLive = false;
    engine->ask_camera(false);
    fire_callback(onChanged);
  }
  // Runs even when no request is on, so an ended window that still shows its reason can be closed
  // too.
  if (cameraWindow && cameraWindow->hwnd) ShowWindow(cameraWindow->hwnd, SW_HIDE);
}

void SessionPane::describeCamera() {
  const CameraWindow* w = cameraWindow.get();
  LOG_INFO("camera: window=%d shown=%d on=%d live=%d frames=%u size=%ux%u", w ? 1 : 0,
           w && w->hwnd && IsWindowVisible(w->hwnd) ? 1 : 0, cameraOn ? 1 : 0, cameraLive ? 1 : 0, w ? w->frames : 0u,
           w ? w->width : 0u, w ? w->height : 0u);
}

void SessionPane::wireCamera() {
  // The handlers stay in connections across requests. A second wiring would run each of them twice
  // per signal.
  if (cameraWired) return;
  cameraWired = true;
  connections.push_back(engine->camera_answer.connect([this](uint32_t code) { onCameraAnswer(code); }));
  connections.push_back(engine->camera_frame.connect([this](const std::string& bytes) {
    if (cameraOn && cameraWindow) cameraWindow->setFrame(bytes);
  }));
  connections.push_back(engine->state_changed.connect([this](int state) {
    // Only a window whose request is over is handled here: it shows the loss of the session, and
    // offers the retry button once the session is back.
    if (!cameraWindow || cameraOn) return;
    if (state != SessionEngine::Connected) {
      cameraWindow->showEnded(kCameraSessionLost, 0);
    } else if (cameraWindow->state == kCameraEnded) {
      cameraWindow->stage->retryButton->SetVisible(true);
    }
  }));
}

void SessionPane::onCameraAnswer(uint32_t code) {
  if (!cameraOn) return;
  LOG_INFO("camera: the host answered %u", code);
  if (code == 1) {
    cameraLive = true;
    if (cameraWindow) cameraWindow->showLive();
    fire_callback(onChanged);
    return;
  }
  // Kept before the flags are cleared, since the note below depends on it.
  const bool wasLive = cameraLive;
  cameraOn = false;
  cameraLive = false;
  if (cameraWindow) {
    // The time spent asking counts only if the window was still asking; a picture that was already
    // live passes 0.
    const int64_t waited = cameraWindow->state == kCameraAsking && cameraWindow->stage->asking
                               ? app_now_ms() - cameraWindow->stage->askedAt
                               : 0;
    cameraWindow->showEnded(code, waited);
  }
  // A refusal needs a note, the end of a live picture does not. Code 2 as the first answer gives a
  // note; code 2 after code 1 changes only the window.
  if (!wasLive && code != kCameraSessionLost) {
    const char* reason = code == 2 ? "对方已拒绝" : code == 3 ? "对方电脑无摄像头" : code == 4 ? "对方摄像头无法打开" : "对方已关闭摄像头";
    showNote(0, utf8_to_wide("无法查看对方摄像头：") + utf8_to_wide(reason), kNoteWarning, 0, L"");
  }
  fire_callback(onChanged);
}

}  // namespace kelvaron

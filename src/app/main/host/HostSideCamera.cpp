// This computer's camera for the controller being served: the controller's
// ask shows a request on the host panel, and only the person here can allow
// it; the camera share then sends its pictures until one side stops. Every
// step answers the controller with control kind 48.
#include "app/host/HostPanel.h"
#include "app/main/host/HostSide.h"
#include "core/base/Log.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"
#include "host/camera/CameraCapture.h"
#include "host/camera/CameraShare.h"
#include "media/mf/MfRuntime.h"

namespace kelvaron {

namespace {

// Carries one camera request from the controller's ask to the last picture. An ask passes the
// device and panel checks and waits on the panel; the local answer either refuses it or starts the
// share, and the share's live signal then decides between on and failed. Endings go through
// stopCamera, which clears the panel and the share together. cameraRunning_ is true from the
// moment opening begins, not from the first picture, and everything here runs on the UI thread.
constexpr int32_t kCameraAskSeconds = 30;
constexpr size_t kCameraQueueLimit = 6;
constexpr uint32_t kCameraStopped = 0;
constexpr uint32_t kCameraOn = 1;
constexpr uint32_t kCameraRefused = 2;
constexpr uint32_t kCameraNone = 3;
constexpr uint32_t kCameraFailed = 4;

// Whether Media Foundation lists a video capture device.
bool camera_present() {
  // A failed start of Media Foundation counts as having no camera. The device reference is
  // released before mf_release, while the runtime it came from is still held.
  if (!mf_acquire()) return false;
  IMFActivate* device = first_camera();
  const bool found = device != nullptr;
  if (device) device->Release();
  mf_release();
  return found;
}

}  // namespace

void HostSide::wireCamera() {
  assert_ui_thread();
  if (!hostEngine_ || !hostPanel_) return;
  cameraShare_ = std::make_unique<CameraShare>();
  cameraRunning_ = false;
  connections_.push_back(hostEngine_->camera_wanted.connect([this](bool on) { onCameraAsk(on); }));
  connections_.push_back(cameraShare_->live.connect([this](bool started) { onCameraStarted(started); }));
  hostPanel_->onCameraAnswer = [this](bool allow, bool fromController) { answerCamera(allow, fromController); };
  hostPanel_->onCameraStop = [this] {
    LOG_INFO("host panel: stop the camera");
    // The controller did not ask for this stop, so it has to be told; a stop it asked for itself
    // passes false.
    stopCamera(kCameraStopped, true);
  };
}

void HostSide::sendCameraAnswer(uint32_t value) {
  assert_ui_thread();
  if (!hostEngine_) return;
  hostEngine_->answer_camera(value);
  LOG_INFO("camera: answered %u", value);
}

void HostSide::onCameraAsk(bool on) {
  assert_ui_thread();
  if (!on) {
    stopCamera(kCameraStopped, false);
    return;
  }
  // A repeated ask neither reopens a running camera nor calls askCamera a second time.
  if (cameraRunning_ || (hostPanel_ && hostPanel_->cameraAsking)) return;
  if (!is_fake_camera() && !camera_present()) {
    LOG_INFO("camera: the controller asks to see it, but this computer has none");
    sendCameraAnswer(kCameraNone);
    return;
  }
  // Without a built panel nobody could ever allow the request, so the controller gets a failure at
  // once instead of waiting.
  if (!hostPanel_ || !hostPanel_->hwnd || !hostPanel_->built()) {
    sendCameraAnswer(kCameraFailed);
    return;
  }
  hostPanel_->askCamera(kCameraAskSeconds);
  LOG_INFO("camera: the controller asks to see it, waiting for the person at this computer");
}

void HostSide::answerCamera(bool allow, bool fromController) {
  assert_ui_thread();
  // Only allowing is barred to the controller's clicks. The return comes before
  // clearCameraRequest, so the request stays open for the person here.
  if (allow && fromController) {
    LOG_WARN("host panel: refused to allow the camera: the click came from the controller");
    if (hostPanel_) hostPanel_->setNote(L"允许查看摄像头需由本机用户操作");
    return;
  }
  if (hostPanel_) hostPanel_->clearCameraRequest();
  if (!allow) {
    LOG_INFO("camera: not allowed");
    sendCameraAnswer(kCameraRefused);
    return;
  }
  if (!cameraShare_ || !hostEngine_) return;
  LOG_INFO("camera: allowed, opening");
  cameraShare_->stop();
  // Set before start, because onCameraStarted drops any report that arrives while this is false.
  cameraRunning_ = true;
  // The share's sender keeps this bare pointer, so the share must be stopped before hostEngine_ is
  // destroyed.
  HostEngine* engine = hostEngine_.get();
  cameraShare_->start([engine](Packet&& packet) { return engine->send_camera_packet(std::move(packet), kCameraQueueLimit); });
}

void HostSide::onCameraStarted(bool started) {
  assert_ui_thread();
  // A report that arrives after stopCamera belongs to a share already given up.
  if (!cameraRunning_) return;
  if (!started) {
    stopCamera(kCameraFailed, true);
    return;
  }
  if (hostPanel_) hostPanel_->setCameraLive(true);
  sendCameraAnswer(kCameraOn);
}

void HostSide::stopCamera(uint32_t answer, bool send) {
  assert_ui_thread();
  // Read before the lines below clear both halves. An unanswered request counts as active, so
  // ending it still sends an answer when send is set.
  const bool active = (hostPanel_ && hostPanel_->cameraAsking) || cameraRunning_;
  if (hostPanel_) {
    hostPanel_->clearCameraRequest();
    hostPanel_->setCameraLive(false);
  }
  if (cameraShare_) cameraShare_->stop();
  cameraRunning_ = false;
  if (!active) return;
  LOG_INFO("camera: off, %u frame(s) sent", cameraShare_ ? cameraShare_->pictures_sent() : 0u);
  if (send) sendCameraAnswer(answer);
}

}  // namespace kelvaron

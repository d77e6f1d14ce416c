// This computer's camera for the controller being served: the controller's
// ask shows a request on the host panel, and only the person here can allow
// it; the camera share then sends its pictures until one side stops. Every
// step answers the controller with control kind 48.
#include "app/host/HostPanel.h"
#include "app/main/host/HostSide.h"
#include "core/base/Log.h"
#include "engine/host/HostEngine.h"
#include "host/camera/CameraCapture.h"
#include "host/camera/CameraShare.h"
#include "media/mf/MfRuntime.h"

namespace kelvaron {

namespace {

constexpr int32_t kCameraAskSeconds = 30;
constexpr size_t kCameraQueueLimit = 6;
constexpr uint32_t kCameraStopped = 0;
constexpr uint32_t kCameraOn = 1;
constexpr uint32_t kCameraRefused = 2;
constexpr uint32_t kCameraNone = 3;
constexpr uint32_t kCameraFailed = 4;

// Whether Media Foundation lists a video capture device.
bool camera_present() {
  if (!mf_acquire()) return false;
  IMFActivate* device = first_camera();
  const bool found = device != nullptr;
  if (device) device->Release();
  mf_release();
  return found;
}

}  // namespace

void HostSide::wireCamera() {
  if (!hostEngine || !hostPanel) return;
  cameraShare = std::make_unique<CameraShare>();
  cameraRunning = false;
  connections.push_back(hostEngine->camera_wanted.connect([this](bool on) { onCameraAsk(on); }));
  connections.push_back(cameraShare->live.connect([this](bool started) { onCameraStarted(started); }));
  hostPanel->onCameraAnswer = [this](bool allow, bool fromController) { answerCamera(allow, fromController); };
  hostPanel->onCameraStop = [this] {
    LOG_INFO("host panel: stop the camera");
    stopCamera(kCameraStopped, true);
  };
}

void HostSide::sendCameraAnswer(uint32_t value) {
  if (!hostEngine) return;
  hostEngine->answer_camera(value);
  LOG_INFO("camera: answered %u", value);
}

void HostSide::onCameraAsk(bool on) {
  if (!on) {
    stopCamera(kCameraStopped, false);
    return;
  }
  if (cameraRunning || (hostPanel && hostPanel->cameraAsking)) return;
  if (!is_fake_camera() && !camera_present()) {
    LOG_INFO("camera: the controller asks to see it, but this computer has none");
    sendCameraAnswer(kCameraNone);
    return;
  }
  if (!hostPanel || !hostPanel->hwnd || !hostPanel->built()) {
    sendCameraAnswer(kCameraFailed);
    return;
  }
  hostPanel->askCamera(kCameraAskSeconds);
  LOG_INFO("camera: the controller asks to see it, waiting for the person at this computer");
}

void HostSide::answerCamera(bool allow, bool fromController) {
  if (allow && fromController) {
    LOG_WARN("host panel: refused to allow the camera: the click came from the controller");
    if (hostPanel) hostPanel->setNote(L"允许查看摄像头需由本机用户操作");
    return;
  }
  if (hostPanel) hostPanel->clearCameraRequest();
  if (!allow) {
    LOG_INFO("camera: not allowed");
    sendCameraAnswer(kCameraRefused);
    return;
  }
  if (!cameraShare || !hostEngine) return;
  LOG_INFO("camera: allowed, opening");
  cameraShare->stop();
  cameraRunning = true;
  HostEngine* engine = hostEngine.get();
  cameraShare->start([engine](Packet&& packet) { return engine->send_camera_packet(std::move(packet), kCameraQueueLimit); });
}

void HostSide::onCameraStarted(bool started) {
  if (!cameraRunning) return;
  if (!started) {
    stopCamera(kCameraFailed, true);
    return;
  }
  if (hostPanel) hostPanel->setCameraLive(true);
  sendCameraAnswer(kCameraOn);
}

void HostSide::stopCamera(uint32_t answer, bool send) {
  const bool active = (hostPanel && hostPanel->cameraAsking) || cameraRunning;
  if (hostPanel) {
    hostPanel->clearCameraRequest();
    hostPanel->setCameraLive(false);
  }
  if (cameraShare) cameraShare->stop();
  cameraRunning = false;
  if (!active) return;
  LOG_INFO("camera: off, %u frame(s) sent", cameraShare ? cameraShare->pictures_sent() : 0u);
  if (send) sendCameraAnswer(answer);
}

}  // namespace kelvaron

// Duties that span a whole session: the automatic recording of its video,
// the recording notice for the controller, the camera pictures it asked for,
// and what the session's features leave behind when it ends. Everything here
// runs on the engine's worker thread, except record_frame (the encoder's
// thread too) and send_camera_packet (any thread).
#include <atomic>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "media/encode/KeyFrame.h"

namespace kelvaron {

namespace {

constexpr int64_t kNoticeOffAfterMs = 2000;
constexpr int kRecordUndecided = 0;
constexpr int kRecordAuto = 1;
constexpr int kRecordOff = 2;

// One engine of the process records at a time; changed only by
// compare-and-swap.
std::atomic<HostEngine*> g_record_owner{nullptr};
// An automatic recording failed: no engine tries again until one of them
// starts a new session.
std::atomic<bool> g_record_failed{false};

bool release_owner(HostEngine* engine) {
  HostEngine* expected = engine;
  return g_record_owner.compare_exchange_strong(expected, nullptr);
}

}  // namespace

void HostEngine::record_frame(FrameCodec codec, uint32_t width, uint32_t height, const uint8_t* bytes,
                              uint64_t length) {
  if (!recorder_.is_recording()) return;
  const bool key = is_key_frame(codec, bytes, static_cast<size_t>(length));
  if (recorder_.write_frame(static_cast<uint32_t>(codec), width, height, bytes, static_cast<size_t>(length), key,
                            now_ms()))
    record_key_wanted_ = true;
}

void HostEngine::recording_step() {
  if (recording_mode_ == kRecordUndecided) {
    const Settings settings = load_settings();
    recording_mode_ = settings.auto_record ? kRecordAuto : kRecordOff;
    recording_folder_ = !settings.record_dir.empty() ? utf8_to_wide(settings.record_dir) : default_recording_folder();
    g_record_failed = false;
  }
  IEncoderBackend* backend = pipeline_.holder ? pipeline_.holder->backend.get() : nullptr;
  if (recording_mode_ == kRecordAuto) {
    if (!recorder_.is_recording() && g_record_owner.load() == this) {
      // The recorder stopped by itself: writing failed.
      g_record_failed = true;
      release_owner(this);
      recording_mode_ = kRecordOff;
      LOG_WARN("recording: the automatic recording stopped because writing failed");
      status_text.notify(L"自动录屏已停止：写入失败");
      auto_recording.notify(false, recorder_.status().path);
    }
    HostEngine* none = nullptr;
    if (recording_mode_ == kRecordAuto && !recorder_.is_recording() && !g_record_failed.load() &&
        g_record_owner.compare_exchange_strong(none, this)) {
      std::string error;
      const bool started = !recording_folder_.empty() &&
                           recorder_.start(recording_folder_, recording_file_name(utf8_to_wide(peer_name_)), &error);
      if (started) {
        // The recording begins with a key frame, asked for as soon as an
        // encoder is open (a still screen sends nothing new by itself).
        record_key_wanted_ = true;
        auto_recording.notify(true, std::wstring());
      } else {
        g_record_failed = true;
        release_owner(this);
        recording_mode_ = kRecordOff;
        LOG_WARN("recording: the automatic recording could not start");
        status_text.notify(!error.empty() ? utf8_to_wide(error) : std::wstring(L"自动录屏失败：找不到保存位置"));
      }
    }
  }
  if (backend && record_key_wanted_.exchange(false)) backend->request_key_frame();

  if (!recording_notice_.load()) return;
  const int64_t now = now_ms();
  if (g_record_owner.load() != nullptr) {
    notice_off_at_ = 0;
    if (!notice_on_) {
      notice_on_ = true;
      link_->send(make_control(ControlKind::Recording, 1));
    }
  } else if (notice_on_) {
    // A hand-over between two engines is quick: only a longer gap counts.
    if (notice_off_at_ == 0) {
      notice_off_at_ = now;
    } else if (now - notice_off_at_ > kNoticeOffAfterMs) {
      notice_on_ = false;
      notice_off_at_ = 0;
      link_->send(make_control(ControlKind::Recording, 0));
    }
  }
}

void HostEngine::end_features() {
  recording_mode_ = kRecordUndecided;
  recording_notice_ = false;
  notice_on_ = false;
  notice_off_at_ = 0;
  if (recorder_.is_recording()) {
    recorder_.stop();
    auto_recording.notify(false, recorder_.status().path);
  }
  release_owner(this);
  record_key_wanted_ = false;

  {
    std::lock_guard<std::mutex> lock(camera_mutex_);
    camera_asked_ = false;
  }
  camera_wanted.notify(false);

  terms_.close_all(0, false);
  update_terminal_count();

  speaker_mute.notify(false);

  print_asked_ = false;
  print_.end_session();
  remote_printing.notify(false);
}

bool HostEngine::send_camera_packet(Packet message, size_t limit) {
  std::lock_guard<std::mutex> lock(camera_mutex_);
  if (!camera_asked_ || state_.load() != kHostServing) return false;
  if (!link_->connected() || link_->queued() > limit) return false;
  return link_->send(std::move(message));
}

}  // namespace kelvaron

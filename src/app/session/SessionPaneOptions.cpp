// The options of a running session that the pane hands to the host, and its
// answers: quality, frame rate, custom bitrate, true colour with its check,
// how the pointer shows, the relative-mouse notices, local recording, reverse
// control, locking after the session, muting the host and the notes about
// other controllers. Each updates the pane and the engine's stored value and
// goes out at once while the host has admitted the session; the engine sends
// the stored values again at the next admission.
#include <algorithm>
#include <string>

#include "app/kit/Dialog.h"
#include "app/session/SessionPane.h"
#include "app/shell/AppClock.h"
#include "app/shell/Prefs.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "core/store/Settings.h"
#include "engine/record/StreamRecorder.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

constexpr int32_t kMaxQuality = 4;
constexpr int32_t kMaxFrameRate = 360;
// How long checkTrueColour lets a colour change stay unconfirmed before it settles the matter.
constexpr int64_t kColourWaitMs = 6000;
// Notes with the same non-zero key replace each other in showNote, so quick toggling leaves one
// note rather than a queue.
constexpr uint32_t kPointerNoteKey = 2;
constexpr uint32_t kRelativeNoteKey = 4;
constexpr uint32_t kRelativeNoteMs = 6000;
constexpr uint32_t kRecordingSavedMs = 12000;
constexpr uint32_t kReverseAcceptedMs = 15000;
constexpr uint32_t kOthersNoteMs = 9000;

bool path_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The folder recordings go to: the record_dir setting, else the Videos
// folder's "Kelvaron".
std::wstring recording_folder() {
  const Settings settings = load_settings();
  if (!settings.record_dir.empty()) return utf8_to_wide(settings.record_dir);
  return default_recording_folder();
}

// One host switch that needs a feature bit and a permission to turn on.
struct HostSwitch {
  // Bit tested in the engine's host_features(); without it the switch cannot be turned on.
  uint32_t feature;
  uint32_t permission;
  // Engine setter called with the new value, for turning off as well as on.
  void (SessionEngine::*apply)(bool);
  const char* logSubject;
  // This and the next two texts are the refusals, one for each check that can fail in
  // set_host_switch.
  const char* oldHost;
  const char* viewOnly;
  const char* noPermission;
};

constexpr HostSwitch kLockAfter{kHostFeatureLockAfter, kPermissionInput, &SessionEngine::set_lock_after_end,
                                "lock the host after this session", "对方版本过低，不支持结束后锁定",
                                "仅观看时无法开启结束后锁定", "对方未授予键鼠权限"};
constexpr HostSwitch kHostMute{kHostFeatureMute, 0x10, &SessionEngine::set_host_mute, "host mute",
                               "对方版本过低，不支持被控静音", "仅观看时无法静音对方电脑", "对方未授予声音权限"};

}  // namespace

// Stops at three characters so that a drive root such as "C:\" keeps its separator; "D:\Video\"
// becomes "D:\Video".
std::wstring trim_path_separators(const std::wstring& path) {
  std::wstring out = path;
  while (out.size() > 3 && path_separator(out.back())) out.pop_back();
  return out;
}

// Keeps the last folder and the name: "C:\Videos\Kelvaron\a.mp4" becomes an ellipsis followed by
// "\Kelvaron\a.mp4". With fewer than two separators, as in "C:\a.mp4", the path comes back whole,
// unless its one separator is the first character.
std::wstring short_path(const std::wstring& path) {
  const std::wstring p = trim_path_separators(path);
  size_t last = std::wstring::npos;
  for (size_t i = p.size(); i-- > 0;) {
    if (path_separator(p[i])) {
      last = i;
      break;
    }
  }
  if (last == std::wstring::npos) return p;
  size_t before = std::wstring::npos;
  if (last > 0) {
    for (size_t i = last; i-- > 0;) {
      if (path_separator(p[i])) {
        before = i;
        break;
      }
    }
    if (before == std::wstring::npos) return p;
  } else {
    // The only separator leads the path, so it serves as the cut and the name alone follows the
    // ellipsis.
    before = 0;
  }
  return std::wstring(L"\u2026\\") + p.substr(before + 1);
}

void SessionPane::setQuality(int32_t preset) {
  // The host takes a preset of 0..4; a command may carry any number.
  quality = std::clamp(preset, 0, kMaxQuality);
  engine->set_quality(quality);
  fire_callback(onChanged);
}

// Clamped to 0..360 before it is stored, so the pane and the engine hold the same number.
void SessionPane::setFrameRate(int32_t fps) {
  frameRate = std::clamp(fps, 0, kMaxFrameRate);
  engine->set_frame_rate(frameRate);
  fire_callback(onChanged);
}

void SessionPane::setCustomBitrate(int32_t mbps) {
  // Unlike the frame rate, 0 is not accepted here: it becomes 1.
  bitrate = std::clamp(mbps, 1, 500);
  engine->set_custom_bitrate(bitrate);
  LOG_INFO("session: custom bitrate set to %d Mbps for this session", bitrate);
  fire_callback(onChanged);
}

void SessionPane::setTrueColour(bool on) {
  colour = on ? 1 : 0;
  // A non-zero time means a change is awaiting confirmation by the HUD. Turning on always waits;
  // turning off waits only if the HUD last showed 4:4:4, as otherwise there is nothing to see
  // change.
  colourRequestedAt = on || (hudSeen && hud.is_444) ? app_now_ms() : 0;
  engine->set_colour(colour);
  LOG_INFO("session: colour set to %s for this session", on ? "true colour (4:4:4)" : "normal (4:2:0)");
  fire_callback(onChanged);
}

// Settles a pending setTrueColour by comparing the wish with what the HUD reports. It does nothing
// when no change is pending, so it can be called repeatedly. For a request made at 10000 ms, a
// check at 15999 still waits and one at 16000 gives up.
void SessionPane::checkTrueColour() {
  if (colour == -1 || colourRequestedAt == 0) return;
  const bool waited = app_now_ms() - colourRequestedAt >= kColourWaitMs;
  if (colour == 0) {
    // Turning off stays pending while 4:4:4 is still on screen; after the wait it is closed
    // without a note.
    if (hud.is_444 && !waited) return;
    colourRequestedAt = 0;
  } else if (hud.is_444) {
    colourRequestedAt = 0;
    LOG_INFO("session: true colour (4:4:4) is on screen");
  } else {
    if (!waited) return;
    // Clearing the time first makes the fallback run once: the next check returns at the top.
    colourRequestedAt = 0;
    colour = 0;
    // The engine's stored value must drop too, since it is sent again at the next admission and
    // would renew the request.
    engine->set_colour(0);
    LOG_INFO("session: true colour did not arrive, back to normal colour");
    showNote(0, utf8_to_wide("当前不支持真彩，已使用常规色彩"), kNoteWarning, 0, L"");
  }
  fire_callback(onChanged);
}

void SessionPane::selectPointerMode(int32_t mode) {
  // The clamp must come before the value is used, because it also indexes the three-entry text
  // tables below.
  const int32_t next = std::clamp(mode, 0, 2);
  if (next == pointerMode) return;
  pointerMode = next;
  pref_set_int("session/pointer_mode", next);
  view->pointerMode = next;
  // Extra views hold their own copy of the mode, so each has to be updated along with the main
  // one.
  forEachExtraView([next](RemoteView& v) { v.pointerMode = next; });
  updateDrawPointer();
  static const char* const kLogNames[] = {"smart", "my pointer only", "the host's pointer only"};
  static const char* const kNotes[] = {"指针：智能", "指针：本机指针", "指针：对方指针"};
  LOG_INFO("session: pointer mode %d (%s)", next, kLogNames[next]);
  showNote(kPointerNoteKey, utf8_to_wide(kNotes[next]), kNoteInfo, 0, L"");
  fire_callback(onChanged);
}

void SessionPane::setScaleCursor(bool on) {
  if (on == scaleCursor) return;
  scaleCursor = on;
  pref_set_bool("session/scale_cursor", on);
  // The main view may already have this value; then its cursor need not be applied again.
  if (view->scaleCursor != on) {
    view->scaleCursor = on;
    view->applyOsCursor();
  }
  forEachExtraView([on](RemoteView& v) {
    v.scaleCursor = on;
    v.applyOsCursor();
  });
  LOG_INFO("session: the pointer %s with the picture", on ? "scales" : "no longer scales");
  // Shares its key with selectPointerMode, so either note replaces the other.
  showNote(kPointerNoteKey, utf8_to_wide(on ? "指针随画面缩放" : "指针不随画面缩放"), kNoteInfo, 0, L"");
  fire_callback(onChanged);
}

void SessionPane::relativeMouseNote(bool entered) {
  updateDrawPointer();
  if (entered) {
    // Holding the shared pointer keeps the rules alive while combo refers into them.
    const std::shared_ptr<const KeyRules> rules = current_key_rules();
    const KeyCombo& combo = rules->hotkeys[static_cast<size_t>(kActionRelativeMouse)];
    // An unset hotkey or one without a printable name gives an empty string, and the note then
    // tells the user to switch windows instead.
    const std::string keys = combo.vk ? key_combo_text(combo) : std::string();
    const std::wstring text = keys.empty()
                                  ? utf8_to_wide("相对鼠标已开启，切换窗口可退出")
                                  : format_text(utf8_to_wide("相对鼠标已开启，按 %1 退出"), {utf8_to_wide(keys)});
    showNote(kRelativeNoteKey, text, kNoteInfo, kRelativeNoteMs, L"");
  } else {
    showNote(kRelativeNoteKey, utf8_to_wide("相对鼠标已关闭"), kNoteInfo, 0, L"");
  }
  fire_callback(onRelativeMouse, entered);
}

void SessionPane::relativeMouseRefused(int reason) {
  static const char* const kTexts[] = {"仅观看时无法使用相对鼠标", "请先点击画面，再开启相对鼠标", "相对鼠标开启失败"};
  // The reason indexes kTexts, so anything outside 0..2 is dropped silently.
  if (reason < 0 || reason > 2) return;
  showNote(kRelativeNoteKey, utf8_to_wide(kTexts[reason]), kNoteWarning, 0, L"");
}

void SessionPane::setRecording(bool on) {
  // Taken before the recording is stopped, because its path is still needed for the notification
  // at the end.
  const RecordingStatus status = engine->recording_status();
  if (status.recording == on) return;
  if (on) {
    const std::wstring folder = recording_folder();
    std::string error;
    // An empty folder skips the start and leaves error empty, which selects the "folder not found"
    // text below. The recording field is not touched here; onRecording sets it.
    if (!folder.empty() && engine->start_recording(folder, recording_file_name(peerLabel()), &error)) {
      engine->announce_recording(true);
      engine->recording_changed.notify(true, engine->recording_status().path);
      return;
    }
    showNote(0, error.empty() ? utf8_to_wide("录屏失败：找不到录像文件夹") : utf8_to_wide(error), kNoteWarning, 0, L"");
    return;
  }
  engine->stop_recording();
  engine->announce_recording(false);
  engine->recording_changed.notify(false, status.path);
}

// A stop with an empty path updates the state but shows no note, as there is no file to name.
void SessionPane::onRecording(bool on, const std::wstring& path) {
  recording = on;
  if (on) {
    const std::wstring folder = trim_path_separators(recording_folder());
    showNote(0, utf8_to_wide("开始录屏"), kNoteInfo, 0, folder);
  } else if (!path.empty()) {
    const size_t cut = path.find_last_of(L"\\/");
    // The text shows the shortened path while the action carries the full folder. The requested 12
    // seconds is still subject to the clamp in note_duration_ms.
    showNote(0, format_text(utf8_to_wide("录像已保存：%1"), {short_path(path)}), kNoteInfo, kRecordingSavedMs,
             cut == std::wstring::npos ? std::wstring() : path.substr(0, cut));
  }
  fire_callback(onChanged);
}

void SessionPane::askReverse(bool askFirst) {
  if (!(engine->host_features() & kHostFeatureReverse)) {
    showNote(0, utf8_to_wide("对方版本过低，不支持反向控制"), kNoteWarning, 0, L"");
    return;
  }
  // Skipping the question does not skip the feature check above.
  if (!askFirst) {
    fire_callback(onReverse);
    return;
  }
  DialogSpec spec;
  spec.title = utf8_to_wide("让对方控制本机？");
  spec.message = utf8_to_wide("对方接受后将控制本机，当前会话随即结束");
  spec.okText = utf8_to_wide("让对方控制");
  spec.cancelText = utf8_to_wide("取消");
  spec.icon = Icon::Swap;
  std::weak_ptr<bool> token = alive;
  spec.onResult = [this, token](bool accepted, bool) {
    if (accepted && !token.expired()) fire_callback(onReverse);
  };
  // Going through showAsk registers the dialog, so closeQuestions can dismiss it when the session
  // ends.
  showAsk(std::move(spec));
}

// Codes other than 1, 2 and 3 show nothing.
void SessionPane::onReverseAnswer(uint32_t code) {
  if (code == 1) showNote(0, utf8_to_wide("对方已接受，正在连接…"), kNoteInfo, kReverseAcceptedMs, L"");
  if (code == 2) showNote(0, utf8_to_wide("对方已拒绝反向控制"), kNoteInfo, 0, L"");
  if (code == 3) showNote(0, utf8_to_wide("对方暂时无法接受，反向控制失败"), kNoteWarning, 0, L"");
}

namespace {

// Turning off always goes; on needs the feature, control and the permission.
void set_host_switch(SessionPane& pane, const HostSwitch& s, bool* value, bool on) {
  // No change means no engine call and no callback. The value pointer refers to the pane's own
  // field for this switch.
  if (on == *value) return;
  const uint32_t features = pane.engine->host_features();
  const bool hasFeature = (features & s.feature) != 0;
  const bool hasPermission = (pane.permissions & s.permission) != 0;
  if (on && (!hasFeature || pane.viewOnly || !hasPermission)) {
    // The reasons are ranked: a missing feature first, then a missing permission, and view only
    // when the permission is there.
    const char* text = !hasFeature ? s.oldHost : hasPermission ? s.viewOnly : s.noPermission;
    pane.showNote(0, utf8_to_wide(text), kNoteWarning, 0, L"");
    return;
  }
  *value = on;
  (pane.engine->*s.apply)(on);
  LOG_INFO("session: %s %s", s.logSubject, on ? "on" : "off");
  fire_callback(pane.onChanged);
}

}  // namespace

void SessionPane::setLockAfter(bool on) { set_host_switch(*this, kLockAfter, &lockAfter, on); }

// The field changes before the host has replied; onHostMuteAnswer then sets it to what the host
// reports.
void SessionPane::setHostMute(bool on) { set_host_switch(*this, kHostMute, &hostMute, on); }

void SessionPane::onHostMuteAnswer(uint32_t code) {
  const bool was = hostMute;
  // Only code 1 leaves the mute on, so a refusal or failure takes back what setHostMute had
  // assumed.
  hostMute = code == 1;
  // After setHostMute(false) the field is already false, so the host's 0 adds no note. The note
  // appears when the mute was still on here.
  if (code == 0 && was) showNote(0, utf8_to_wide("对方电脑已取消静音"), kNoteInfo, 0, L"");
  if (code == 1) showNote(0, utf8_to_wide("对方电脑已静音"), kNoteInfo, 0, L"");
  if (code == 2) showNote(0, utf8_to_wide("对方未授予声音权限"), kNoteWarning, 0, L"");
  if (code == 3) showNote(0, utf8_to_wide("对方电脑静音失败"), kNoteWarning, 0, L"");
  fire_callback(onChanged);
}

void SessionPane::onOtherControllers(int count, bool later) {
  // A negative count means none has been reported yet and is treated as 0, so a first report of 0
  // shows no note, while a first report of 2 does.
  const int previous = otherControllers < 0 ? 0 : otherControllers;
  otherControllers = count;
  if (later != joinedLater) {
    joinedLater = later;
    fire_callback(onChanged);
  }
  LOG_INFO("session: %d other controller(s) on the host%s", count, later ? ", this one joined later (limited)" : "");
  // Shown once until othersNoted is reset, and in place of the count note for this report. Later
  // reports fall through to the count comparison.
  if (later && !othersNoted) {
    othersNoted = true;
    showNote(0, utf8_to_wide("对方已有其他连接，部分功能不可用"), kNoteInfo, kOthersNoteMs, L"");
    return;
  }
  if (count == previous) return;
  if (count > 0) {
    showNote(0, format_text(utf8_to_wide("另有 %1 人同时连接对方"), {std::to_wstring(count)}), kNoteInfo, 0, L"");
  } else {
    showNote(0, utf8_to_wide("其他连接已断开"), kNoteInfo, 0, L"");
  }
}

}  // namespace kelvaron

// The actions a pane asks of the host or of the running session: the
// clipboard direction, display follow, resolution adaptation, locking the
// host, Ctrl+Alt+Del, a fresh picture, dropped files and typing the local
// clipboard; the busy markers of requests that wait for the host's answer,
// and the stream limits taken from the settings. A refused action says why
// in a warning note and leaves the pane as it was; a note that something
// happened shows only when its message was queued.
#include <windows.h>

#include <cstdio>
#include <string>

#include "app/session/SessionPane.h"
#include "app/shell/AppClock.h"
#include "app/shell/Prefs.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// A little over a minute. When it runs out the pane only announces a change, so the markers
// themselves stay set until an answer or clearBusy resets them.
constexpr uint32_t kBusyTimerMs = 60050;
constexpr int64_t kRefreshNoteSpacingMs = 500;
constexpr uint32_t kDropNoteMs = 9000;
// The typing tool's notes replace each other.
constexpr int kTypingNoteKey = 6;
// The three limits belong together: 20 head units, one ellipsis and 39 tail units make exactly 60,
// so a clipped name is never longer than the longest name left whole.
constexpr size_t kClipWhole = 60;
constexpr size_t kClipHead = 20;
constexpr size_t kClipTail = 39;


// KELVARON_LOCAL_RES, read once per process: "WIDTHxHEIGHT" stands in for
// the local screen (0 when unset or either side is 0).
uint32_t local_res_switch() {
  // A static initialised by a lambda, so the environment is read on the first call and later
  // changes to the variable have no effect in this process.
  static const uint32_t size = [] {
    const std::string text = get_env("KELVARON_LOCAL_RES");
    unsigned width = 0;
    unsigned height = 0;
    char tail = 0;
    // The trailing %c catches leftovers: "1920x1080" yields 2 conversions and is taken,
    // "1920x1080p" yields 3 and is refused.
    if (sscanf(text.c_str(), "%ux%u%c", &width, &height, &tail) != 2 || width == 0 || height == 0) return 0u;
    // Width goes in the high 16 bits and height in the low 16, so 1920x1080 becomes 0x07800438.
    return (width << 16) | (height & 0xFFFF);
  }();
  return size;
}

bool clip_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool clip_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::wstring clip_middle(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) {
    // Each unit is replaced one for one, so the length tested below is unchanged. Line separators
    // and bidirectional controls count too, since they could break or reorder the note text around
    // the name.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) c = L' ';
  }
  if (out.size() <= kClipWhole) return out;
  size_t head = kClipHead;
  // A cut after a high surrogate would leave half a character, so the head gives up that unit and
  // keeps 19. The tail does the same below when it would begin with a low surrogate, and keeps 38.
  if (clip_high_surrogate(out[head - 1])) --head;
  size_t tail = kClipTail;
  if (clip_low_surrogate(out[out.size() - tail])) --tail;
  return out.substr(0, head) + L"\u2026" + out.substr(out.size() - tail);
}

// The text is a bare reason that callers join to their own sentence. A Connected engine is not
// enough: until the link is up and the host has admitted the session, the reason is that the
// host's confirmation is awaited.
std::wstring SessionPane::linkProblem() const {
  const int state = engine->state();
  if (state == SessionEngine::Reconnecting) return utf8_to_wide("正在重连");
  if (state == SessionEngine::Connected) {
    return engine->link_connected() && engine->host_admitted() ? std::wstring() : utf8_to_wide("等待对方确认");
  }
  return utf8_to_wide("未连接");
}

// Stamps the marker with the current time, where 0 means nothing is pending. The three markers
// share one timer, and its callback holds only a weak token, so it does not touch the pane once
// `alive` is gone.
void SessionPane::markBusy(int64_t* marker) {
  *marker = app_now_ms();
  std::weak_ptr<bool> token = alive;
  busyTimer.start(kBusyTimerMs, [this, token] {
    if (!token.expired()) fire_callback(onChanged);
  });
}

void SessionPane::clearBusy() {
  // Read before the markers are zeroed, so that onChanged fires only when a request was really
  // pending.
  const bool any = virtualDisplayBusy || printingBusy || resolutionBusy;
  virtualDisplayBusy = printingBusy = resolutionBusy = 0;
  busyTimer.stop();
  if (any) fire_callback(onChanged);
}

void SessionPane::applyStreamLimits(const SessionOptions& options) {
  // Only the offered caps reach the host; anything else means none.
  const uint32_t offered = options.rateCapMbps;
  const int cap = offered == 2 || offered == 5 || offered == 10 || offered == 20 || offered == 50 || offered == 100
                      ? static_cast<int>(offered)
                      : 0;
  engine->set_bitrate_cap(cap);
  engine->set_fixed_fps(options.fixedFps);
  engine->set_render_options(options.vsync, options.lagGuard, options.hwDecode, options.altRenderer);
}

// Choosing the mode already in force returns early, without a note or a change signal.
void SessionPane::setClipboardMode(uint32_t mode, bool announce) {
  const int32_t next = mode > 3 ? 1 : static_cast<int32_t>(mode);
  if (next == clipboardMode) return;
  const bool sent = clipboardMode == 1 || clipboardMode == 2;
  const bool sends = next == 1 || next == 2;
  // Only a step from not sending (0 or 3) to sending (1 or 2) marks the clipboard as seen, and it
  // must come before the directions are opened below. Going from 2 to 1 does not, because sending
  // was already on.
  if (!sent && sends) engine->mark_clipboard_seen();
  clipboardMode = next;
  LOG_INFO("session clipboard: mode %d (send=%d recv=%d)", next, sends ? 1 : 0, next == 1 || next == 3 ? 1 : 0);
  // An inactive pane stores the mode but has both directions switched off in the engine, so the
  // choice takes effect only while the pane is active.
  engine->set_clipboard_directions(active && sends, active && (next == 1 || next == 3));
  if (announce) {
    // Indexed by the mode, so the order must match 0 to 3; the clamp above keeps the index in
    // range.
    static const char* const kTexts[] = {"剪贴板：不同步", "剪贴板：双向", "剪贴板：仅发送", "剪贴板：仅接收"};
    showNote(0, utf8_to_wide(kTexts[next]), kNoteInfo, 0, L"");
  }
  fire_callback(onChanged);
}

// The wish is kept in the pane, handed to the engine and stored as a preference whatever state the
// link is in.
void SessionPane::setFollowDisplay(bool on) {
  if (on == followDisplay) return;
  followDisplay = on;
  engine->set_display_follow(on);
  pref_set_bool("session/follow_display", on);
  showNote(0, utf8_to_wide(on ? "多屏跟随已开启" : "多屏跟随已关闭"), kNoteInfo, 0, L"");
  fire_callback(onChanged);
}

uint32_t SessionPane::localScreenSize() const {
  // The environment size wins over the real monitor, whatever window owns the pane.
  if (const uint32_t size = local_res_switch()) return size;
  HMONITOR monitor = MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!monitor || !GetMonitorInfoW(monitor, &info)) return 0;
  // Monitors left of or above the primary one have negative coordinates, so sizes come from
  // differences: left -1920 and right 0 give 1920.
  const LONG width = info.rcMonitor.right - info.rcMonitor.left;
  const LONG height = info.rcMonitor.bottom - info.rcMonitor.top;
  if (width <= 0 || height <= 0) return 0;
  return (static_cast<uint32_t>(width) << 16) | (static_cast<uint32_t>(height) & 0xFFFF);
}

void SessionPane::setAdaptResolution(bool on) {
  if (on == adaptResolution) return;
  adaptResolution = on;
  // Zero stands for both switching off and a screen that could not be read. The condition further
  // down tells them apart through `on`.
  const uint32_t size = on ? localScreenSize() : 0;
  LOG_INFO("adapt resolution %s (local screen %ux%u)", on ? "on" : "off", size >> 16, size & 0xFFFF);
  engine->adapt_resolution(size);
  pref_set_bool("session/adapt_resolution", on);
  if (!on) showNote(0, utf8_to_wide("已恢复对方分辨率"), kNoteInfo, 0, L"");
  // Waiting is marked only when an answer can be expected: the host has admitted the session and
  // offers the feature, and the request is either a switch-off or carries a real size.
  // onResolutionAnswer ends the wait.
  if (engine->state() == SessionEngine::Connected && engine->host_admitted() &&
      (engine->host_caps() & kHostCapAdaptResolution) && (!on || size != 0)) {
    markBusy(&resolutionBusy);
  } else {
    fire_callback(onChanged);
  }
}

void SessionPane::onResolutionAnswer(uint32_t value) {
  LOG_INFO("adapt resolution: the host replied %ux%u (code %u)", value >> 16, value & 0xFFFF,
           value < 0x10000 ? value : 0u);
  std::wstring text;
  // One number carries two kinds of answer. From 0x10000 up it is a packed size, so 0x07800438
  // reads as 1920×1080; below that it is a result code, and codes other than 1 to 3 show no note.
  if (value >= 0x10000) {
    text = format_text(utf8_to_wide("对方分辨率已临时改为 %1×%2"),
                       {std::to_wstring(value >> 16), std::to_wstring(value & 0xFFFF)});
  } else if (value == 2) {
    text = utf8_to_wide("对方分辨率无需调整");
  } else if (value == 1) {
    text = utf8_to_wide("无法调整对方分辨率");
  } else if (value == 3) {
    text = utf8_to_wide("对方分辨率调整失败");
  }
  if (!text.empty()) showNote(0, text, kNoteInfo, 0, L"");
  // Any answer ends the wait, even one without a text, but the change is announced only if a
  // request was still marked.
  if (resolutionBusy) {
    resolutionBusy = 0;
    fire_callback(onChanged);
  }
}

void SessionPane::lockHostScreen() {
  // These cases return without a note. The lock request depends on the same host capability as
  // typing text.
  if (viewOnly || !(permissions & kPermissionInput) || !(engine->host_caps() & kHostCapTypeText)) return;
  if (engine->lock_host_screen()) {
    LOG_INFO("asking the host to lock its screen");
    showNote(0, utf8_to_wide("已锁定对方电脑"), kNoteInfo, 0, L"");
    return;
  }
  // Nothing went out: say so rather than claim the host is locked.
  const std::wstring problem = linkProblem();
  LOG_WARN("lock screen: not sent (%s)", problem.empty() ? "view-only or no input permission" : "no usable link");
  showNote(0, utf8_to_wide(problem.empty() ? "锁定对方电脑失败" : "锁定对方电脑失败：") + problem, kNoteWarning, 0,
           L"");
}

// The checks run from the link to view-only to held input, and the first obstacle found is the one
// the user reads.
void SessionPane::sendCtrlAltDel() {
  const std::wstring problem = linkProblem();
  if (!problem.empty()) {
    showNote(0, utf8_to_wide("Ctrl+Alt+Del 发送失败：") + problem, kNoteWarning, 0, L"");
    return;
  }
  if (viewOnly) {
    // View-only can coincide with a missing input permission, so the permission bit decides
    // whether the note speaks of watching only or of the host not granting keyboard and mouse.
    showNote(0, utf8_to_wide(permissions & kPermissionInput ? "仅观看时无法发送 Ctrl+Alt+Del" : "对方未授予键鼠权限"),
             kNoteWarning, 0, L"");
    return;
  }
  if (engine->input_held()) {
    showNote(0, utf8_to_wide("网络延迟过高，请稍后重试"), kNoteWarning, 0, L"");
    return;
  }
  if (engine->send_secure_attention()) {
    showNote(0, utf8_to_wide("已发送 Ctrl+Alt+Del"), kNoteInfo, 0, L"");
  } else {
    showNote(0, utf8_to_wide("Ctrl+Alt+Del 发送失败"), kNoteWarning, 0, L"");
  }
}

void SessionPane::refreshPicture() {
  const std::wstring problem = linkProblem();
  if (!problem.empty()) {
    showNote(0, utf8_to_wide("画面刷新失败：") + problem, kNoteWarning, 0, L"");
    return;
  }
  engine->request_refresh();
  const int64_t now = app_now_ms();
  // Only the note is spaced out; the request above goes out on every call. After a note at 1000
  // ms, a call at 1300 refreshes silently and one at 1500 notes again.
  if (refreshNotedAt == 0 || now - refreshNotedAt >= kRefreshNoteSpacingMs) {
    refreshNotedAt = now;
    showNote(0, utf8_to_wide("正在刷新画面"), kNoteInfo, 0, L"");
  }
}

void SessionPane::dropFiles(const std::vector<std::wstring>& paths, float x, float y) {
  if (paths.empty()) return;
  std::wstring reason = linkProblem();
  const char* word = "no usable link";
  if (reason.empty()) {
    if (permissions & kPermissionFiles) {
      // No note is shown here. The files_queued signal brings the count and target to
      // onDropSending, which reports the sending.
      engine->drop_files(paths, x, y);
      return;
    }
    reason = utf8_to_wide("对方未授予文件传输权限");
    word = "no file permission";
  }
  LOG_INFO("drop: %zu item(s) not sent (%s)", paths.size(), word);
  showNote(0, reason + utf8_to_wide("，发送失败"), kNoteWarning, 0, L"");
}

void SessionPane::onDropSending(int count, const std::wstring& target) {
  // The session may have dropped or lost admission by the time the signal is handled, and a
  // sending note would then be misleading.
  if (count <= 0 || engine->state() != SessionEngine::Connected || !engine->host_admitted()) return;
  if (!target.empty()) {
    showNote(0, format_text(utf8_to_wide("正在发送 %1 项到对方「%2」"), {std::to_wstring(count), clip_middle(target)}),
             kNoteInfo, kDropNoteMs, L"");
  } else {
    showNote(0, format_text(utf8_to_wide("正在发送 %1 项到对方桌面"), {std::to_wstring(count)}), kNoteInfo, 0, L"");
  }
}

void SessionPane::typeClipboard() {
  if (viewOnly || !(permissions & kPermissionInput) || !(engine->host_caps() & kHostCapTypeText)) return;
  if (engine->input_held()) {
    LOG_INFO("type text: not sent, input is held while the lag is high");
    showNote(0, utf8_to_wide("网络延迟过高，请稍后重试"), kNoteWarning, 0, L"");
    return;
  }
  std::string utf8;
  if (!clipboard_get_text(&utf8)) {
    showNote(0, utf8_to_wide("剪贴板中无文字"), kNoteWarning, 0, L"");
    return;
  }
  std::wstring text = utf8_to_wide(utf8);
  // Clipboard text can carry its terminating null, which must not be typed as a character; one is
  // removed.
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  size_t folded = 0;
  const size_t sent = engine->type_text(text, &folded);
  if (sent == 0) {
    showNote(0, utf8_to_wide("剪贴板中无可输入的文字"), kNoteWarning, 0, L"");
    return;
  }
  // The count is compared with the length the engine reports in `folded`, not with text.size().
  // With 500 sent of 800 folded, the note warns that only the first 500 characters are typed.
  const bool cut = sent < folded;
  const std::wstring head = format_text(utf8_to_wide(cut ? "文字过长，仅输入前 %1 个字符" : "正在输入 %1 个字符"),
                                        {std::to_wstring(sent)});
  showNote(kTypingNoteKey, head + utf8_to_wide("，按任意键中止"), cut ? kNoteWarning : kNoteInfo, kDropNoteMs, L"");
}

// The host says typed text was not typed: the note that said it was being
// typed is replaced.
void SessionPane::onTypeTextAnswer(uint32_t code) {
  // Other codes leave the typing note as it stands.
  if (code != 1 && code != 2) return;
  showNote(kTypingNoteKey,
           utf8_to_wide(code == 1 ? "对方电脑未接受按键，剪贴板文字未输入完" : "对方仍在输入之前的文字，本次文字未输入"),
           kNoteWarning, kDropNoteMs, L"");
}

// Needs the view to exist already and must run once per pane: connections are appended, so a
// second call would make each engine signal run its handler twice. The view callbacks are plain
// assignments and would merely be replaced.
void SessionPane::wireActions() {
  connections.push_back(engine->input_hold_changed.connect([this](bool held, int latency) { onInputHeld(held, latency); }));
  connections.push_back(engine->link_unstable.connect([this](bool on) {
    // An empty text clears the slot, which takes the banner away once the link is stable again.
    setSlot(kSlotUnstable, kNoteWarning, on ? utf8_to_wide("网络不稳定") : std::wstring());
  }));
  connections.push_back(engine->snapshot.connect([this](const FrameShot& shot) { onSnapshot(shot); }));
  connections.push_back(
      engine->files_queued.connect([this](int count, const std::wstring& target) { onDropSending(count, target); }));
  connections.push_back(engine->resolution_answer.connect([this](uint32_t value) { onResolutionAnswer(value); }));
  connections.push_back(engine->reverse_answer.connect([this](uint32_t code) { onReverseAnswer(code); }));
  connections.push_back(engine->host_mute_answer.connect([this](uint32_t code) { onHostMuteAnswer(code); }));
  connections.push_back(engine->guest_state.connect([this](int count, bool later) { onOtherControllers(count, later); }));
  connections.push_back(
      engine->recording_changed.connect([this](bool on, const std::wstring& path) { onRecording(on, path); }));
  connections.push_back(engine->logon_answer.connect([this](uint32_t code) { onLogonAnswer(code); }));
  connections.push_back(engine->type_text_answer.connect([this](uint32_t code) { onTypeTextAnswer(code); }));
  connections.push_back(engine->reboot_answer.connect([this](uint32_t code) { onRebootAnswer(code); }));
  view->onFilesDropped = [this](const std::vector<std::wstring>& paths, float x, float y) { dropFiles(paths, x, y); };
  view->onRelativeChanged = [this](bool on) { relativeMouseNote(on); };
  view->onRelativeRefused = [this](int reason) { relativeMouseRefused(reason); };
  view->onHover = [this](bool) { updateDrawPointer(); };
}

}  // namespace kelvaron

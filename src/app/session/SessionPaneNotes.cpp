// The banner line over the picture: six standing slots, each owned by one
// condition, and the transient notes with their timing and short queue.
#include <algorithm>

#include "app/session/SessionPane.h"
#include "app/shell/AppClock.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// How long a note stays up before a waiting one may take its place; warnings have their own floor.
int64_t minimum_time(const PaneNote& n) { return n.kind == kNoteWarning ? kWarningNoteFloorMs : kInfoNoteFloorMs; }

// Duration and key are left out, so renewing a note with the same text causes no banner callback.
bool same_banner(const PaneNote& a, const PaneNote& b) {
  return a.kind == b.kind && a.text == b.text && a.action == b.action;
}

}  // namespace

// Characters from 0x2E80 up count double, and each unit of weight adds 70 ms to a base of 1500.
// Ten such characters weigh 20 and give 2900 ms before clamping. A requested time can only
// lengthen the result, and kNoteMaxMs still caps it.
uint32_t note_duration_ms(const std::wstring& text, uint32_t requested) {
  uint32_t weight = 0;
  for (wchar_t c : text) weight += c >= 0x2E80 ? 2 : 1;
  const uint32_t base = weight * 140 / 2 + 1500;
  return std::clamp(std::max(base, requested), kNoteMinMs, kNoteMaxMs);
}

void SessionPane::showNote(int key, const std::wstring& text, int kind, uint32_t requestedMs,
                           const std::wstring& action) {
  if (text.empty()) return;
  PaneNote next{kind == kNoteWarning ? kNoteWarning : kNoteInfo, text, note_duration_ms(text, requestedMs), key,
                action};
  const int64_t now = app_now_ms();
  // Equal text matches whatever the key. Key 0 never matches by key, so unrelated notes sent with
  // 0 stay apart.
  const auto matches = [&next](const PaneNote& n) { return n.text == next.text || (next.key != 0 && n.key == next.key); };
  if (!note.text.empty() && matches(note)) {
    note = std::move(next);
    noteShownAt = now;
    armNoteTimer();
    refreshBanner();
    return;
  }
  // A waiting match is replaced where it stands and keeps its turn.
  for (PaneNote& waiting : noteQueue) {
    if (matches(waiting)) {
      waiting = std::move(next);
      return;
    }
  }
  // A note past its floor gives way at once, but only when nothing is queued, or the newcomer
  // would overtake the waiting notes.
  const bool hadItsTime = noteQueue.empty() && now - noteShownAt >= minimum_time(note);
  if (note.text.empty() || noteHidden || hadItsTime) {
    note = std::move(next);
    noteShownAt = now;
    armNoteTimer();
    refreshBanner();
    return;
  }
  // A full queue loses its oldest waiting note, not the newcomer.
  if (noteQueue.size() >= kMaxWaitingNotes) noteQueue.erase(noteQueue.begin());
  noteQueue.push_back(std::move(next));
  // The queue is no longer empty, so re-arming can cut the current note's remaining time down to
  // its floor.
  armNoteTimer();
}

// Counts from noteShownAt rather than from the call, so re-arming midway does not prolong a note.
// Whoever swaps the note must set noteShownAt first.
void SessionPane::armNoteTimer() {
  if (note.text.empty()) return;
  const int64_t wait =
      noteQueue.empty() ? note.durationMs : std::min<int64_t>(minimum_time(note), note.durationMs);
  // At least 1 ms: an overdue note would give a negative delay, which the unsigned cast would turn
  // into a huge one.
  const int64_t delay = std::max<int64_t>(1, noteShownAt + wait - app_now_ms());
  std::weak_ptr<bool> token = alive;
  noteTimer.start(static_cast<uint32_t>(delay), [this, token] {
    if (token.expired()) return;
    endNoteTimer();
  });
}

// The timer also runs while a slot covers the note, so a note can end here without having been
// seen.
void SessionPane::endNoteTimer() {
  if (noteQueue.empty()) {
    note = PaneNote{};
    refreshBanner();
    return;
  }
  note = std::move(noteQueue.front());
  noteQueue.erase(noteQueue.begin());
  noteShownAt = app_now_ms();
  armNoteTimer();
  refreshBanner();
}

void SessionPane::refreshBanner() {
  const PaneNote* winner = nullptr;
  // The first non-empty slot in index order wins. After this range come the note, then
  // kSlotCalling, then kSlotClipFiles.
  for (size_t i = stage == kStageLoading ? kSlotInputHeld : kSlotPicture; i <= kSlotIdle && !winner; ++i) {
    if (!slots[i].text.empty()) winner = &slots[i];
  }
  const bool hidden = winner && !note.text.empty();
  if (!winner) {
    if (!note.text.empty()) {
      winner = &note;
    } else if (!slots[kSlotCalling].text.empty()) {
      winner = &slots[kSlotCalling];
    } else if (!slots[kSlotClipFiles].text.empty()) {
      winner = &slots[kSlotClipFiles];
    }
  }
  const bool wasHidden = noteHidden;
  noteHidden = hidden;
  if (!note.text.empty() && wasHidden && !hidden) {
    // A note that waited behind a slot gets its full time from now.
    noteShownAt = app_now_ms();
    armNoteTimer();
  }
  const PaneNote next = winner ? *winner : PaneNote{};
  if (same_banner(next, banner)) return;
  banner = next;
  fire_callback(onBannerChanged);
}

void SessionPane::setSlot(size_t slot, uint32_t kind, const std::wstring& text) {
  PaneNote& s = slots[slot];
  if (s.text == text && (text.empty() || s.kind == kind)) return;
  s = text.empty() ? PaneNote{} : PaneNote{kind, text, 0, 0, L""};
  refreshBanner();
}

// Slots are cleared directly rather than through setSlot, so the single refresh at the end fires
// at most one callback.
void SessionPane::resetBanners() {
  noteTimer.stop();
  idleTimer.stop();
  clipFilesTimer.stop();
  inputResumeTimer.stop();
  for (PaneNote& s : slots) s = PaneNote{};
  note = PaneNote{};
  noteQueue.clear();
  noteHidden = false;
  pictureUnavailable = 0;
  idleDeadline = 0;
  refreshBanner();
}

void SessionPane::onIdleWarning(int seconds) {
  idleTimer.stop();
  if (seconds > 0) {
    idleDeadline = app_now_ms() + int64_t{seconds} * 1000;
    idleTick();
    return;
  }
  idleDeadline = 0;
  setSlot(kSlotIdle, kNoteWarning, L"");
}

void SessionPane::idleTick() {
  if (idleDeadline == 0) return;
  const int64_t left_ms = idleDeadline - app_now_ms();
  // Rounds up: 4200 ms left reads as 5 seconds, and 0 is reached only once the deadline has come.
  const int64_t left = left_ms <= 0 ? 0 : (left_ms + 999) / 1000;
  setSlot(kSlotIdle, kNoteWarning,
          left > 0 ? format_text(utf8_to_wide("长时间无操作，%1 秒后断开"), {std::to_wstring(left)}) : utf8_to_wide("长时间无操作，即将断开"));
  if (left <= 0) return;
  std::weak_ptr<bool> token = alive;
  // Wakes 20 ms after the displayed second should change. With 4200 ms left the delay is 4200 -
  // 5000 + 1020 = 220 ms, which leaves 3980 ms, shown as 4.
  idleTimer.start(static_cast<uint32_t>(left_ms - left * 1000 + 1020), [this, token] {
    if (!token.expired()) idleTick();
  });
}

void SessionPane::onInputHeld(bool held, int latencyMs) {
  // A new hold must cancel a pending resume, or the timer would clear the fresh warning.
  inputResumeTimer.stop();
  if (held) {
    setSlot(kSlotInputHeld, kNoteWarning,
            format_text(utf8_to_wide("网络延迟过高（%1 ms），已暂停键鼠输入"), {std::to_wstring(latencyMs)}));
    return;
  }
  if (slots[kSlotInputHeld].text.empty()) return;
  if (latencyMs <= 0) {
    std::weak_ptr<bool> token = alive;
    inputResumeTimer.start(kInputResumeMs, [this, token] {
      if (!token.expired()) resumeInput();
    });
  } else {
    resumeInput();
  }
}

void SessionPane::resumeInput() {
  if (slots[kSlotInputHeld].text.empty()) return;
  // Cleared before the note is shown, since a filled slot would hide it.
  setSlot(kSlotInputHeld, kNoteWarning, L"");
  if (engine->state() == SessionEngine::Connected && engine->host_admitted() &&
      !engine->input_held() && !viewOnly) {
    showNote(0, utf8_to_wide("网络已恢复"), kNoteInfo, 0, L"");
  }
}

void SessionPane::onPictureUnavailable(int reason) {
  pictureUnavailable = reason;
  if (reason == 3) {
    setSlot(kSlotPicture, kNoteWarning, utf8_to_wide("对方未以管理员身份运行，无法操作此窗口"));
  } else if (reason == 1) {
    setSlot(kSlotPicture, kNoteWarning, utf8_to_wide("对方处于 UAC 或锁屏界面"));
  } else if (reason != 0) {
    setSlot(kSlotPicture, kNoteWarning, utf8_to_wide("对方画面暂不可用，正在恢复…"));
  } else {
    setSlot(kSlotPicture, kNoteWarning, L"");
  }
  if (stage == kStageLoading) fire_callback(onStageChanged);
}

void SessionPane::onClipboardFiles(int count, uint64_t bytes) {
  const std::wstring what = count > 0
                                ? format_text(utf8_to_wide("收到 %1 个文件（%2）"), {std::to_wstring(count), format_bytes(bytes)})
                                : utf8_to_wide("收到一个文件夹");
  // Written without setSlot, and ranked last in refreshBanner, so this text may run out its time
  // behind others.
  slots[kSlotClipFiles] = PaneNote{kNoteInfo, what + utf8_to_wide("，已放入剪贴板"), 0, 0, L""};
  refreshBanner();
  std::weak_ptr<bool> token = alive;
  clipFilesTimer.start(kClipFilesBannerMs, [this, token] {
    if (token.expired() || slots[kSlotClipFiles].text.empty()) return;
    setSlot(kSlotClipFiles, kNoteInfo, L"");
  });
}

}  // namespace kelvaron

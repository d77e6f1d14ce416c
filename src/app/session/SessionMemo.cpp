// The per-device session memo: its text form, and the pane's restoring,
// saving and resetting of it. Only values that differ from what the session
// opened with are kept, so a session left at its defaults leaves no memo.
#include "app/session/SessionMemo.h"

#include <algorithm>
#include <cmath>

#include "app/session/SessionPane.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/DevicePrefs.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// The member pointer lets encoding, decoding and the emptiness test run over one table, so a new
// setting needs a PaneMemo field and a row here. Both limits are inclusive.
struct MemoKey {
  char key;
  int32_t PaneMemo::*field;
  int32_t min;
  int32_t max;
};

// The row order is the order in the text. Each minimum is 0 or more, so the -1 of a field that is
// not remembered fails the range test and is left out. Narrowing a range makes stored values
// outside it be skipped on reading.
constexpr MemoKey kMemoKeys[] = {
    {'q', &PaneMemo::quality, 0, 4},     {'f', &PaneMemo::frameRate, 0, 360}, {'b', &PaneMemo::bitrate, 1, 500},
    {'a', &PaneMemo::audio, 0, 1},       {'c', &PaneMemo::clipboard, 0, 3},   {'z', &PaneMemo::zoom, 25, 800},
};
constexpr size_t kMinItemBytes = 3;
// Key, equals sign and at most six digits: the largest number is 999999, which std::stoi can
// convert without overflow.
constexpr size_t kMaxItemBytes = 8;
constexpr char kMemoName[] = "session";

// KELVARON_NO_SESSION_MEMO=1, read once per process: nothing is read or kept.
bool memo_off_switch() {
  static const bool off = get_env("KELVARON_NO_SESSION_MEMO") == "1";
  return off;
}

bool empty_memo(const PaneMemo& m) {
  return std::all_of(std::begin(kMemoKeys), std::end(kMemoKeys), [&m](const MemoKey& k) { return m.*k.field == -1; });
}

}  // namespace

std::string encode_pane_memo(const PaneMemo& memo) {
  std::string text;
  for (const MemoKey& k : kMemoKeys) {
    const int32_t value = memo.*k.field;
    if (value < k.min || value > k.max) continue;
    if (!text.empty()) text += ';';
    text += k.key;
    text += '=';
    text += std::to_string(value);
  }
  return text;
}

PaneMemo decode_pane_memo(const std::string& text) {
  PaneMemo memo;
  size_t start = 0;
  // After the last item start is size + 1, which ends the loop. A trailing semicolon leaves one
  // empty item, which the length check drops.
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.size() < kMinItemBytes || item.size() > kMaxItemBytes || item[1] != '=') continue;
    // Digits only, so a sign or a space rejects the item and std::stoi has nothing to throw on.
    if (!std::all_of(item.begin() + 2, item.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int32_t value = std::stoi(item.substr(2));
    for (const MemoKey& k : kMemoKeys) {
      // An unknown key or a value out of range changes nothing, so an earlier usable item for that
      // key stays in force.
      if (k.key == item[0] && value >= k.min && value <= k.max) memo.*k.field = value;
    }
  }
  return memo;
}

float zoom_from_percent(int32_t percent) {
  if (percent <= 0) return 0;
  return std::clamp(static_cast<float>(percent) / 100.0f, 0.25f, 8.0f);
}

// Modes other than 1 and 2 take the last line, and so does mode 2 when a part is missing or both
// are equal, which avoids showing the same text twice.
std::wstring session_display_name(uint32_t mode, const std::wstring& label, const std::wstring& deviceName,
                                  const std::wstring& code) {
  const std::wstring name = label.empty() ? deviceName : label;
  if (mode == 1) return code.empty() ? name : code;
  if (mode == 2 && !name.empty() && !code.empty() && name != code) return name + L" \u00B7 " + code;
  return name.empty() ? code : name;
}

SessionOptions SessionPane::restoreMemo(const SessionOptions& options) {
  // The baseline is taken before the memo is applied. If it held the remembered values, saveMemo
  // would see no difference from them and drop them at the next save.
  baseline = options;
  memoText.clear();
  memoZoom = 0;
  SessionOptions result = options;
  const std::string key = device_prefs_key(wide_to_utf8(deviceCode));
  if (memo_off_switch() || key.empty()) return result;
  const PaneMemo memo = decode_pane_memo(DevicePrefs::instance().get(key, kMemoName));
  if (empty_memo(memo)) return result;
  if (memo.quality >= 0) result.quality = memo.quality;
  if (memo.frameRate >= 0) result.frameRate = static_cast<uint32_t>(memo.frameRate);
  if (memo.bitrate >= 0) result.customMbps = memo.bitrate;
  if (memo.audio >= 0) result.sound = memo.audio != 0;
  if (memo.clipboard >= 0) result.clipboardMode = static_cast<uint32_t>(memo.clipboard);
  // Zoom has no place in the session options, so it is kept apart as a percentage; 0 means none
  // was remembered.
  if (memo.zoom >= 0) memoZoom = memo.zoom;
  // Encoded anew rather than copied from the store, so that saveMemo compares like with like even
  // if the stored text had unusable items or another order.
  memoText = encode_pane_memo(memo);
  LOG_INFO("session: using what was remembered for this device: %s", memoText.c_str());
  return result;
}

// Nothing is saved for an idle engine. When all settings are back at the baseline the text is
// empty and, if a memo was in use, replaces it in the store.
void SessionPane::saveMemo() {
  if (memo_off_switch() || engine->state() == SessionEngine::Idle) return;
  const std::string key = device_prefs_key(wide_to_utf8(deviceCode));
  if (key.empty()) return;
  PaneMemo memo;
  if (quality != baseline.quality) memo.quality = quality;
  if (frameRate != static_cast<int32_t>(baseline.frameRate)) memo.frameRate = frameRate;
  if (bitrate != baseline.customMbps) memo.bitrate = bitrate;
  if (audio != baseline.sound) memo.audio = audio ? 1 : 0;
  // An opening mode above 3 counts as 1, so a session opened that way and still at 1 does not look
  // changed by the user.
  const int32_t openedClipboard = baseline.clipboardMode > 3 ? 1 : static_cast<int32_t>(baseline.clipboardMode);
  if (clipboardMode != openedClipboard) memo.clipboard = clipboardMode;
  // Only a positive zoom is kept, as 0 stands for fitting the window. Adding 0.5 rounds to the
  // nearest percent: 1.496 becomes 150.
  if (view->zoom > 0) memo.zoom = static_cast<int32_t>(view->zoom * 100.0f + 0.5f);
  const std::string text = encode_pane_memo(memo);
  if (text == memoText) return;
  // Kept even when the store refuses it: the same text is not written again
  // in this session.
  memoText = text;
  DevicePrefs::instance().set(key, kMemoName, text);
  LOG_INFO("session: remembered for this device: %s", text.empty() ? "(nothing, all defaults)" : text.c_str());
}

// Puts the opening values back without touching the store itself; a later saveMemo then finds no
// differences and writes the empty memo. It has no effect while the engine is idle.
void SessionPane::resetMemo() {
  if (engine->state() == SessionEngine::Idle) return;
  setQuality(baseline.quality);
  setFrameRate(static_cast<int32_t>(baseline.frameRate));
  setCustomBitrate(baseline.customMbps);
  // Sound is set on the field directly, so the engine sync and the change callback have to follow
  // here.
  if (audio != baseline.sound) {
    audio = baseline.sound;
    syncAudio();
    fire_callback(onChanged);
  }
  setClipboardMode(baseline.clipboardMode, false);
  view->setZoom(0);
  LOG_INFO("session: back to the default settings");
  showNote(0, utf8_to_wide("已恢复默认设置"), kNoteInfo, 0, L"");
  fire_callback(onChanged);
}

}  // namespace kelvaron

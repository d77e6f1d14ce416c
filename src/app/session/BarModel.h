// What the session bars show: the seven session tools and six status caps
// with their availability and tooltips, built from a snapshot of the active
// session and the window's modes. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kelvaron {

struct CcState;

enum class BarTool : int { SwitchDisplay = 0, Quality = 1, Files = 2, Chat = 3, CtrlAltDel = 4, Fullscreen = 5, More = 6 };
enum class BarCap : int { Voice = 0, RelativeMouse = 1, ViewOnly = 2, InputLock = 3, Privacy = 4, Recording = 5 };
constexpr size_t kBarToolCount = 7;
constexpr size_t kBarCapCount = 6;
constexpr int kQualityPresetCount = 5;

struct BarToolState {
  bool enabled = false;
  std::wstring tooltip;
};

struct BarCapState {
  bool active = false;
  std::wstring label;
  std::wstring tooltip;
};

struct BarModel {
  std::array<BarToolState, kBarToolCount> tools;
  std::array<BarCapState, kBarCapCount> caps;
  bool fullscreen = false;
  int32_t chatBadge = 0;
  int64_t recordingStart = 0;  // monotonic ms; 0 when not recording
  bool ended = false;
};

// The active pane's part of the model: whether there is one, its stage
// (SessionPane's kStage values), whether its ended page offers a reconnect,
// and when the window first saw it record.
struct BarSession {
  bool present = false;
  int32_t stage = 0;
  bool reconnectable = false;
  int64_t recordingStart = 0;
};

// The hot-key texts of slots 1..8 (index 0 unused); empty when unbound.
using HotkeyTexts = std::array<std::wstring, 9>;

// The name of a quality preset 0..4; any other value names the first.
std::wstring quality_preset_name(int32_t preset);
// "（Ctrl+Alt+F）" for a bound slot, else empty.
std::wstring hotkey_suffix(const HotkeyTexts& keys, int slot);
BarModel build_bar_model(const CcState& state, const BarSession& session, const HotkeyTexts& keys);
// "录屏 mm:ss", from an hour "录屏 h:mm:ss"; a start of 0 or in the future counts 0.
std::wstring recording_text(int64_t startMs, int64_t nowMs);

}  // namespace kelvaron

// Temporary display modes for a controller whose screen is smaller than the
// captured display: the choice of mode (`pick_display_mode`, pure) and the
// one display whose mode this engine changed (`DisplayMode`), put back when
// the controller asks, when the session ends and when the object goes.
//
// Threads: a DisplayMode belongs to the engine's thread (and to the engine's
// destructor once its threads are joined); the free functions run anywhere.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kMaxDisplayModes = 4096;

// A display mode as Windows reports it.
struct DisplayModeInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hz = 0;
  uint32_t bits = 0;
};

// The index in `modes` of the mode closest to a width x height screen that
// does not exceed the display's own mode: among the modes that fit the
// largest, else the smallest of the others; -1 when nothing fits the rules
// or the choice is the own size anyway.
int pick_display_mode(const std::vector<DisplayModeInfo>& modes, const DisplayModeInfo& own, uint32_t width,
                      uint32_t height);

// The display's own (registry) mode, else its current one; false when
// neither can be read.
bool own_display_mode(const std::wstring& device, DisplayModeInfo* out);
// The display's modes without the interlaced ones, at most kMaxDisplayModes.
std::vector<DisplayModeInfo> list_display_modes(const std::wstring& device);

#if defined(KELVARON_TEST_BUILD)
// Stands in for what every display reports (Wine's displays offer one size
// only): its own mode and its modes. nullptr restores the system's.
using DisplayModeTable = std::function<void(const std::wstring& device, DisplayModeInfo* own,
                                            std::vector<DisplayModeInfo>* modes)>;
void set_display_modes_for_tests(DisplayModeTable table);
#endif

class DisplayMode {
 public:
  enum Result { kChanged = 0, kNoBetterMode = 1, kFailed = 2 };

  // Reads the dry-run switch KELVARON_RES_DRY ("1": every step runs, no mode
  // is ever set).
  DisplayMode();
  ~DisplayMode();  // restores first
  DisplayMode(const DisplayMode&) = delete;
  DisplayMode& operator=(const DisplayMode&) = delete;

  // Sets `device` to the mode closest to a width x height screen. `own` gets
  // the display's own mode, `set` the mode set, `reason` why nothing changed.
  Result adapt(const std::wstring& device, uint32_t width, uint32_t height, DisplayModeInfo* own,
               DisplayModeInfo* set, std::string* reason);
  // Gives the remembered display its own mode back; nothing when none.
  void restore();

  bool changed() const { return !device_.empty(); }
  bool dry_run() const { return dry_run_; }

 private:
  std::wstring device_;  // the display whose mode was changed, empty when none
  bool dry_run_ = false;
};

}  // namespace kelvaron

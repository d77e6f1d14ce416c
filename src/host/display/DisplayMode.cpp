/*
 * Picks a smaller display mode suited to a controller's screen, sets it temporarily and puts the
 * display's own mode back. adapt reads the own mode and the list of modes, lets pick_display_mode
 * score them and applies the winner; restore undoes that. A DisplayMode remembers a single display
 * in device_, and an empty name means there is nothing to restore. In test builds a table can
 * stand in for what the system reports.
 */
#include "host/display/DisplayMode.h"

#include <cmath>
#include <mutex>

#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

constexpr uint32_t kMinShortSide = 480;
constexpr uint32_t kMinLongSide = 640;
constexpr uint32_t kMinBits = 32;

#if defined(KELVARON_TEST_BUILD)
std::mutex table_mutex;
DisplayModeTable test_table;

bool from_test_table(const std::wstring& device, DisplayModeInfo* own, std::vector<DisplayModeInfo>* modes) {
  std::lock_guard<std::mutex> lock(table_mutex);
  if (!test_table) return false;
  DisplayModeInfo own_mode;
  std::vector<DisplayModeInfo> list;
  // Called with table_mutex held, so the table must not call set_display_modes_for_tests.
  test_table(device, &own_mode, &list);
  if (own) *own = own_mode;
  if (modes) *modes = std::move(list);
  return true;
}
#else
bool from_test_table(const std::wstring&, DisplayModeInfo*, std::vector<DisplayModeInfo>*) { return false; }
#endif

DisplayModeInfo mode_of(const DEVMODEW& dm) {
  return DisplayModeInfo{dm.dmPelsWidth, dm.dmPelsHeight, dm.dmDisplayFrequency, dm.dmBitsPerPel};
}

bool read_mode(const std::wstring& device, DWORD number, DEVMODEW* dm) {
  *dm = DEVMODEW{};
  // Windows requires dmSize to be set before the call. `number` is a mode index or one of the
  // ENUM_ constants.
  dm->dmSize = sizeof *dm;
  return EnumDisplaySettingsExW(device.c_str(), number, dm, 0) != 0;
}

struct Score {
  bool fits = false;
  int64_t area = 0;
  double distance = 0;
  bool own_rate = false;
  uint32_t hz = 0;
};

// Whether `c` is a better choice than `best`.
bool better(const Score& c, const Score& best) {
  // Criteria in falling priority: fits, area, nearness to the wanted aspect ratio, the display's
  // own refresh rate, higher refresh rate. A full tie returns false, so the earlier mode in the
  // list stays.
  if (c.fits != best.fits) return c.fits;
  if (c.area != best.area) return c.area > best.area;
  if (c.distance != best.distance) return c.distance < best.distance;
  if (c.own_rate == best.own_rate) return c.hz > best.hz;
  return c.own_rate;
}

}  // namespace

int pick_display_mode(const std::vector<DisplayModeInfo>& modes, const DisplayModeInfo& own, uint32_t width,
                      uint32_t height) {
  if (width == 0 || height == 0 || own.width == 0 || own.height == 0 || modes.empty()) return -1;
  const bool own_portrait = own.width < own.height;
  // The wanted box is turned to the display's orientation. A 720 x 1280 controller and a 1920 x
  // 1080 display give a box of 1280 x 720.
  const bool same = (width < height) == own_portrait;
  const uint32_t box_w = same ? width : height;
  const uint32_t box_h = same ? height : width;
  const double target = static_cast<double>(box_w) / box_h;
  int best = -1;
  Score best_score;
  for (size_t i = 0; i < modes.size(); ++i) {
    const DisplayModeInfo& m = modes[i];
    if (m.width == 0 || m.height == 0) continue;
    // A depth of 0 counts as unknown and is let through.
    if (m.bits != 0 && m.bits < kMinBits) continue;
    if ((m.width < m.height) != own_portrait) continue;
    if (std::min(m.width, m.height) < kMinShortSide || std::max(m.width, m.height) < kMinLongSide) continue;
    // Both sides are checked against the own mode, so the choice never enlarges either of them.
    if (m.width > own.width || m.height > own.height) continue;
    Score s;
    s.fits = m.width <= box_w && m.height <= box_h;
    // The negative sign lets one "larger is better" test serve both groups. For a 1280 x 720 box,
    // 1280 x 720 fits with 921600; among modes that don't fit, 1600 x 900 at -1440000 beats 1920 x
    // 1080 at -2073600.
    s.area = static_cast<int64_t>(m.width) * m.height * (s.fits ? 1 : -1);
    s.distance = std::fabs(static_cast<double>(m.width) / m.height - target);
    s.own_rate = m.hz == own.hz;
    s.hz = m.hz;
    if (best < 0 || better(s, best_score)) {
      best = static_cast<int>(i);
      best_score = s;
    }
  }
  if (best < 0) return -1;
  // Winning with the own size means there is nothing to gain, even if the refresh rate differs.
  if (modes[best].width == own.width && modes[best].height == own.height) return -1;
  return best;
}

#if defined(KELVARON_TEST_BUILD)
void set_display_modes_for_tests(DisplayModeTable table) {
  std::lock_guard<std::mutex> lock(table_mutex);
  test_table = std::move(table);
}
#endif

bool own_display_mode(const std::wstring& device, DisplayModeInfo* out) {
  if (from_test_table(device, out, nullptr)) return out->width != 0;
  DEVMODEW dm;
  // The registry comes first because, after an earlier adapt, the current mode is the reduced one
  // and would wrongly limit the next choice.
  if (!read_mode(device, ENUM_REGISTRY_SETTINGS, &dm) || dm.dmPelsWidth == 0) {
    if (!read_mode(device, ENUM_CURRENT_SETTINGS, &dm)) return false;
  }
  *out = mode_of(dm);
  return true;
}

std::vector<DisplayModeInfo> list_display_modes(const std::wstring& device) {
  std::vector<DisplayModeInfo> modes;
  if (from_test_table(device, nullptr, &modes)) {
    if (modes.size() > kMaxDisplayModes) modes.resize(kMaxDisplayModes);
    return modes;
  }
  DEVMODEW dm;
  // n also counts the skipped interlaced modes, so it is the system's index and not a position in
  // `modes`. The first failed read ends the list.
  for (DWORD n = 0; modes.size() < kMaxDisplayModes && read_mode(device, n, &dm); ++n) {
    if (dm.dmDisplayFlags & DM_INTERLACED) continue;
    modes.push_back(mode_of(dm));
  }
  return modes;
}

DisplayMode::DisplayMode() : dry_run_(get_env("KELVARON_RES_DRY") == "1") {}

DisplayMode::~DisplayMode() { restore(); }

DisplayMode::Result DisplayMode::adapt(const std::wstring& device, uint32_t width, uint32_t height,
                                       DisplayModeInfo* own, DisplayModeInfo* set, std::string* reason) {
  // Only one display is remembered, so moving to another has to restore the first before its name
  // is overwritten.
  if (!device_.empty() && device_ != device) restore();
  DisplayModeInfo own_mode;
  if (!own_display_mode(device, &own_mode)) {
    *reason = "cannot read its display mode";
    return kFailed;
  }
  *own = own_mode;
  const std::vector<DisplayModeInfo> modes = list_display_modes(device);
  const int chosen = pick_display_mode(modes, own_mode, width, height);
  if (chosen < 0) {
    // An earlier change may still be in force for a different controller size; it is undone so
    // that the display returns to its own mode.
    restore();
    *reason = "no smaller mode is closer to the controller's screen";
    return kNoBetterMode;
  }
  const DisplayModeInfo& mode = modes[static_cast<size_t>(chosen)];
  if (!dry_run_) {
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    dm.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
    dm.dmBitsPerPel = mode.bits;
    dm.dmPelsWidth = mode.width;
    dm.dmPelsHeight = mode.height;
    dm.dmDisplayFrequency = mode.hz;
    // CDS_FULLSCREEN: a temporary mode, never written to the registry, so the
    // registry mode stays the display's own.
    const LONG code = ChangeDisplaySettingsExW(device.c_str(), &dm, nullptr, CDS_FULLSCREEN, nullptr);
    if (code != DISP_CHANGE_SUCCESSFUL) {
      *reason = "ChangeDisplaySettingsEx returned " + std::to_string(code);
      return kFailed;
    }
  }
  // Recorded in a dry run too, so changed and restore follow the same path. A failed change
  // returns before this line and leaves an earlier record of the same display in place for
  // restore.
  device_ = device;
  *set = mode;
  return kChanged;
}

void DisplayMode::restore() {
  if (device_.empty()) return;
  // A null mode with flags 0 tells Windows to return to the mode stored in the registry.
  if (!dry_run_) ChangeDisplaySettingsExW(device_.c_str(), nullptr, nullptr, 0, nullptr);
  LOG_INFO("resolution: %s back to its own mode%s", wide_to_utf8(device_).c_str(), dry_run_ ? " (dry run)" : "");
  device_.clear();
}

}  // namespace kelvaron

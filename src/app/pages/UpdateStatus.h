// The state of the program's self-update as the main window's updater hands
// it to the settings page.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

constexpr int32_t kUpdateIdle = 0;
constexpr int32_t kUpdateChecking = 1;
constexpr int32_t kUpdateUpToDate = 2;
constexpr int32_t kUpdateDownloading = 3;
constexpr int32_t kUpdateReady = 4;
constexpr int32_t kUpdateFailed = 5;
constexpr int32_t kUpdateUnavailable = 6;

struct UpdateStatus {
  int32_t state = kUpdateIdle;
  std::wstring version;   // the new release's number
  std::wstring notes;     // its release notes as shown
  int32_t progress = -1;  // download progress in percent; negative when unknown
  std::wstring detail;    // the text of states 5 and 6
};

}  // namespace kelvaron

// The values behind the settings page's combo boxes, index-aligned with their
// items, and the helpers that turn a stored value into an item and back.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace kelvaron {

inline const std::vector<int> kQualityValues{0, 1, 2, 3, 4};
inline const std::vector<int> kFpsValues{0, 30, 60, 90, 144, 240, 360};
inline const std::vector<int> kRateCapValues{0, 2, 5, 10, 20, 50, 100};
inline const std::vector<int> kClipboardValues{1, 2, 3, 0};
inline const std::vector<int> kHostFpsValues{0, 30, 60, 120};
inline const std::vector<int> kIdleValues{1, 5, 15, 30, 60, 0};
constexpr int kQualityCustom = 4;
constexpr int kMinCustomMbps = 1;
constexpr int kMaxCustomMbps = 500;
constexpr size_t kMaxMicIdBytes = 128;
constexpr size_t kMaxFixedPasswordChars = 32;

// The item whose value equals, else `fallback`.
int itemOfValue(const std::vector<int>& values, int value, int fallback);
// The value of the item, else `fallback` for no item or one out of range.
int valueOfItem(const std::vector<int>& values, int item, int fallback);
// The number when the text has 1 to `maxDigits` characters that read whole as
// a decimal number from `low` to `high`; -1 otherwise.
int parseBoundedNumber(const std::wstring& text, size_t maxDigits, int low, int high);
// 1 to 128 bytes of characters 33 to 126.
bool isUsableMicId(const std::string& id);
// Every character from 32 to 126.
bool isPrintableAscii(const std::wstring& text);

}  // namespace kelvaron

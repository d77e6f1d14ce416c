/*
 * Translates between combo box items and stored numbers, reads typed numbers and checks
 * characters, keeping no state of its own.
 */
#include "app/pages/SettingsValues.h"

namespace kelvaron {

int itemOfValue(const std::vector<int>& values, int value, int fallback) {
  // The first match wins if a value is listed twice.
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == value) return static_cast<int>(i);
  }
  return fallback;
}

int valueOfItem(const std::vector<int>& values, int item, int fallback) {
  return item >= 0 && item < static_cast<int>(values.size()) ? values[static_cast<size_t>(item)] : fallback;
}

int parseBoundedNumber(const std::wstring& text, size_t maxDigits, int low, int high) {
  if (text.empty() || text.size() > maxDigits) return -1;
  // Wider than int, so the few digits callers allow cannot overflow before the range check.
  long long number = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return -1;
    number = number * 10 + (c - L'0');
  }
  return number >= low && number <= high ? static_cast<int>(number) : -1;
}

bool isUsableMicId(const std::string& id) {
  if (id.empty() || id.size() > kMaxMicIdBytes) return false;
  for (char c : id) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Unlike isPrintableAscii(), this refuses spaces, and empty text fails above but passes there.
    if (u < 33 || u > 126) return false;
  }
  return true;
}

bool isPrintableAscii(const std::wstring& text) {
  for (wchar_t c : text) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

}  // namespace kelvaron

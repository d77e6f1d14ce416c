/*
 * Words the answer to a refused unlock from the attempt's result and the time left until retry_at,
 * and decides whether a lock record counts as on; no state is kept between calls.
 */
#include "app/pages/LockTexts.h"

#include <algorithm>

#include "core/base/Text.h"

namespace kelvaron {

std::wstring waitText(int32_t seconds) {
  // Adding 59 rounds up: 61 seconds give 2 minutes, 120 also give 2. The sum is 64-bit, so it
  // cannot overflow.
  if (seconds >= 60) return format_text(L"%1 分钟", {std::to_wstring((static_cast<int64_t>(seconds) + 59) / 60)});
  return format_text(L"%1 秒", {std::to_wstring(seconds)});
}

std::wstring lockFailText(const AppLock& record, int tryResult, int64_t nowSeconds) {
  // The cap keeps a distant retry_at, as after the clock was set back, from showing an endless
  // wait.
  const int64_t wait =
      nowSeconds < record.retry_at ? std::min<int64_t>(record.retry_at - nowSeconds, kLockMaxWaitSeconds) : 0;
  const std::wstring waiting = waitText(static_cast<int32_t>(wait));
  if (tryResult == kUnlockWaiting) return format_text(L"错误次数过多，请 %1后重试", {waiting});
  if (tryResult == kUnlockWrongPassword) {
    return wait == 0 ? std::wstring(L"密码错误") : format_text(L"密码错误，请 %1后重试", {waiting});
  }
  return {};
}

bool lockIsOn(const AppLock& record) { return record.enabled && (!record.verifier.empty() || record.stand_in); }

}  // namespace kelvaron

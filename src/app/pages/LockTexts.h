// What the app lock says after a refused password, and whether a lock record
// counts as on; shared by the settings page and the main window's lock.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/store/AppLock.h"

namespace kelvaron {

// "%1 分钟" (whole minutes, rounded up) from 60 seconds, else "%1 秒".
std::wstring waitText(int32_t seconds);
// The text of a refused attempt (AppLock::try_unlock's answer `tryResult`)
// at `nowSeconds`: "密码错误" or with the wait still to run; empty for an
// unlock.
std::wstring lockFailText(const AppLock& record, int tryResult, int64_t nowSeconds);
// On with a lock password, and for the locked record that stands in for a
// lock.json that could not be used.
bool lockIsOn(const AppLock& record);

}  // namespace kelvaron

// Real-time tuning of a media thread for its lifetime: COM (multithreaded), a
// 1 ms timer period and an MMCSS task ("Pro Audio" for audio threads, "Games"
// for the engines' session threads), undone in reverse order at the end.
// Constructed and destroyed on the thread it tunes.
#pragma once

#include <windows.h>

namespace kelvaron {

class MmcssScope {
 public:
  explicit MmcssScope(const wchar_t* task);
  ~MmcssScope();
  MmcssScope(const MmcssScope&) = delete;
  MmcssScope& operator=(const MmcssScope&) = delete;

 private:
  HRESULT com_ = E_FAIL;
  HANDLE task_ = nullptr;
  DWORD task_index_ = 0;
};

}  // namespace kelvaron

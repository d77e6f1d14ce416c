/*
 * Sets up COM, timer period and scheduling task in the constructor and unwinds them in the
 * destructor.
 */
#include "engine/audio/MmcssScope.h"

#include <avrt.h>
#include <mmsystem.h>
#include <objbase.h>

namespace kelvaron {

MmcssScope::MmcssScope(const wchar_t* task) {
  com_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  timeBeginPeriod(1);
  task_ = AvSetMmThreadCharacteristicsW(task, &task_index_);
}

MmcssScope::~MmcssScope() {
  if (task_) AvRevertMmThreadCharacteristics(task_);
  timeEndPeriod(1);
  // S_FALSE is a success too and needs its CoUninitialize; a failed call must have none.
  if (SUCCEEDED(com_)) CoUninitialize();
}

}  // namespace kelvaron

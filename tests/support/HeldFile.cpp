#include "support/HeldFile.h"

#include "support/TestSupport.h"

namespace kvtest {

HeldFile::HeldFile(const std::wstring& path) {
  const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
  const std::wstring ready_name = L"kvtest-ready-" + tag;
  const std::wstring release_name = L"kvtest-release-" + tag;
  ready_.reset(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  release_.reset(CreateEventW(nullptr, TRUE, FALSE, release_name.c_str()));
  const std::wstring cmd =
      L"\"" + exe_dir() + L"\\hold_file.exe\" \"" + path + L"\" " + ready_name + L" " + release_name;
  held_ = ready_ && release_ && child_.start(cmd) && WaitForSingleObject(ready_.get(), 30000) == WAIT_OBJECT_0;
}

HeldFile::~HeldFile() {
  SetEvent(release_.get());
  child_.wait(30000);
}

}  // namespace kvtest

/*
 * Starts a child process that holds the file, and steers it with two named events: the child
 * signals the first once it is ready, and release() sets the second.
 */
#include "support/HeldFile.h"

#include <atomic>

#include "support/TestSupport.h"

namespace kvtest {

HeldFile::HeldFile(const std::wstring& path) {
  static std::atomic<unsigned> counter{0};
  // Process id, counter and tick count keep the event names apart between objects and between test
  // programs running side by side.
  const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1)) +
                           L"-" + std::to_wstring(GetTickCount64());
  const std::wstring ready_name = L"kvtest-held-" + tag;
  const std::wstring release_name = L"kvtest-let-go-" + tag;
  ready_.reset(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  release_.reset(CreateEventW(nullptr, TRUE, FALSE, release_name.c_str()));
  const std::wstring cmd =
      L"\"" + exe_dir() + L"\\hold_file.exe\" \"" + path + L"\" " + ready_name + L" " + release_name;
  held_ = ready_ && release_ && child_.start(cmd) && WaitForSingleObject(ready_.get(), 30000) == WAIT_OBJECT_0;
}

HeldFile::~HeldFile() { release(); }

bool HeldFile::release() {
  if (!held_) return false;
  // Cleared first, so the destructor does nothing after an explicit release().
  held_ = false;
  SetEvent(release_.get());
  const auto code = child_.wait(30000);
  return code && *code == 0;
}

}  // namespace kvtest

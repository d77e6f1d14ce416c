/*
 * Gives a test its own data folder by switching the process-wide profile name for the scope's
 * life.
 */
#include "support/ProfileScope.h"

#include <windows.h>

#include <atomic>

#include "core/base/DataDir.h"
#include "support/TestSupport.h"

namespace kvtest {

ProfileScope::ProfileScope() {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"test" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                            std::to_wstring(counter.fetch_add(1)) + L"_" + std::to_wstring(GetTickCount64());
  kelvaron::set_profile_name(name);
  // Asked only after the switch, since the folder follows the profile; the destructor removes this
  // remembered path.
  dir_ = kelvaron::data_dir();
  kelvaron::note_settings_text("");
}

ProfileScope::~ProfileScope() {
  kelvaron::note_settings_text("");
  remove_tree(dir_);
  kelvaron::set_profile_name(L"");
}

}  // namespace kvtest

/*
 * Swaps the global pref_root for a key of its own and puts the saved one back, so scopes must
 * nest.
 */
#include "support/PrefRootScope.h"

#include <windows.h>

#include <atomic>

#include "app/shell/Prefs.h"

namespace kvtest {

PrefRootScope::PrefRootScope() : previous_(kelvaron::pref_root) {
  static std::atomic<unsigned> counter{0};
  // The process id separates concurrent test programs, the counter separates scopes within one.
  profile_ = L"test" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(counter.fetch_add(1)) + L"_" +
             std::to_wstring(GetTickCount64());
  root_ = kelvaron::pref_root_for(profile_);
  RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
  kelvaron::pref_root = root_;
}

PrefRootScope::~PrefRootScope() {
  RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
  kelvaron::pref_root = previous_;
}

}  // namespace kvtest

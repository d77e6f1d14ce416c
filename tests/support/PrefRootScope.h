// A registry preference root of its own for one test: pref_root points at a
// fresh "Software\Kelvaron\Kelvaron-<unique profile>" under HKEY_CURRENT_USER,
// which is deleted with everything below it on destruction, after which the
// previous root is back. The Wine prefix's registry is shared by every test
// executable of a run, so tests never write under a fixed profile.
#pragma once

#include <string>

namespace kvtest {

class PrefRootScope {
 public:
  PrefRootScope();
  ~PrefRootScope();
  PrefRootScope(const PrefRootScope&) = delete;
  PrefRootScope& operator=(const PrefRootScope&) = delete;

  const std::wstring& profile() const { return profile_; }
  const std::wstring& root() const { return root_; }

 private:
  std::wstring profile_;
  std::wstring root_;
  std::wstring previous_;
};

}  // namespace kvtest

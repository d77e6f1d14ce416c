// A fresh, empty data folder for one test: a profile of its own (so data_dir()
// points into it), removed with everything in it on destruction, after which
// the default profile is back. The remembered settings text starts empty.
#pragma once

#include <string>

namespace kvtest {

class ProfileScope {
 public:
  ProfileScope();
  ~ProfileScope();
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

  const std::wstring& dir() const { return dir_; }
  std::wstring operator/(const std::wstring& name) const { return dir_ + L"\\" + name; }

 private:
  std::wstring dir_;
};

}  // namespace kvtest

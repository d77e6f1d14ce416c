// Another Windows process (the hold_file fixture) holding a file open with no
// sharing for the lifetime of the object: Wine enforces sharing only between
// Windows processes of one wineserver, so a lock a test relies on lives there.
#pragma once

#include <string>

#include "core/UniqueHandle.h"
#include "support/ChildProcess.h"

namespace kvtest {

class HeldFile {
 public:
  explicit HeldFile(const std::wstring& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return held_; }

 private:
  kelvaron::UniqueHandle ready_;
  kelvaron::UniqueHandle release_;
  ChildProcess child_;
  bool held_ = false;
};

}  // namespace kvtest

// A file held open by another Windows process with no sharing, for as long as
// the object lives (or until release()): what a store sees when another
// program has its file locked. Wine enforces sharing only between Windows
// processes of one wineserver, so the holder is the hold_file fixture.
#pragma once

#include <string>

#include "core/base/UniqueHandle.h"
#include "support/ChildProcess.h"

namespace kvtest {

class HeldFile {
 public:
  // Holds `path`, creating an empty file when it does not exist.
  explicit HeldFile(const std::wstring& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return held_; }
  // Lets go of the file and waits for the holder to end; true when it ended
  // normally.
  bool release();

 private:
  kelvaron::UniqueHandle ready_;
  kelvaron::UniqueHandle release_;
  ChildProcess child_;
  bool held_ = false;
};

}  // namespace kvtest

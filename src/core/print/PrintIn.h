// The controller's slot for one incoming print job: writes the chunks into a
// file in the print-in folder while hashing them (on a worker beside the
// engine thread, see HashedWriter), and reports the job complete (the file
// stays) or broken (the file is deleted). At most one job at a time; a new
// begin abandons the one in progress.
//
// Used on the controller's session engine thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/Hash.h"
#include "core/base/HashedWriter.h"
#include "core/base/UniqueHandle.h"
#include "core/link/Packet.h"

namespace kelvaron {

enum class PrintInState : uint32_t { Nothing = 0, Complete = 1, Broken = 2 };

struct PrintInResult {
  PrintInState state = PrintInState::Nothing;
  uint32_t job_id = 0;
  std::wstring path;  // the complete job's file
  std::string name;   // the document name as the host sent it (not cleaned)
};

class PrintIn {
 public:
  // `folder` is created when the first job begins.
  explicit PrintIn(std::wstring folder);
  ~PrintIn();  // reset
  PrintIn(const PrintIn&) = delete;
  PrintIn& operator=(const PrintIn&) = delete;

  // One Print message of subtype 1, 2 or 3.
  PrintInResult feed(const Packet& packet);
  // Closes the file, drops the hash and deletes a partial file.
  void reset();
  bool is_open() const { return open_; }
  const std::wstring& folder() const { return folder_; }

 private:
  PrintInResult begin(const Packet& packet);
  PrintInResult broken(uint32_t job_id);

  std::wstring folder_;
  std::wstring path_;
  std::string name_;
  UniqueHandle file_;
  UniqueHash hash_;
  // The job's chunks under tag 0; settled before file_ or hash_ is touched.
  // Declared after them, so it ends first.
  HashedWriter writer_;
  uint32_t job_id_ = 0;
  uint64_t total_ = 0;
  uint64_t received_ = 0;
  bool open_ = false;
};

}  // namespace kelvaron

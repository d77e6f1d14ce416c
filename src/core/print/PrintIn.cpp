/*
 * Receives a print job packet by packet into a file on disk. A begin opens the file and a hash,
 * chunks go to both through the writer, and the end checks size and digest before the path is
 * passed out. Failures wipe the slot, delete the partial file and report the job broken. Chunks
 * and ends that don't match the open job are ignored.
 */
#include "core/print/PrintIn.h"

#include <windows.h>

#include <cstring>

#include "core/print/PrintProtocol.h"

namespace kelvaron {

PrintIn::PrintIn(std::wstring folder) : folder_(std::move(folder)) {}

PrintIn::~PrintIn() { reset(); }

// The writer is settled first because it may still be using the file and the hash. The file is
// closed before the delete, which would fail while this unshared handle is open.
void PrintIn::reset() {
  writer_.settle(0);
  file_.reset();
  hash_.reset();
  if (!path_.empty()) DeleteFileW(path_.c_str());
  path_.clear();
  name_.clear();
  job_id_ = 0;
  total_ = 0;
  received_ = 0;
  open_ = false;
}

// The id comes by value, so broken(job_id_) still reports it after reset has zeroed the member.
PrintInResult PrintIn::broken(uint32_t job_id) {
  reset();
  PrintInResult r;
  r.state = PrintInState::Broken;
  r.job_id = job_id;
  return r;
}

PrintInResult PrintIn::begin(const Packet& packet) {
  reset();
  uint64_t total = 0;
  std::string name;
  if (!parse_print_begin(packet, &total, &name)) return broken(packet.a);
  CreateDirectoryW(folder_.c_str(), nullptr);  // an existing folder is fine
  wchar_t leaf[64];
  swprintf(leaf, 64, L"\\print-%lu-%u-%lu.oxps", GetCurrentProcessId(), packet.a,
           static_cast<unsigned long>(GetTickCount64()));
  const std::wstring path = folder_ + leaf;
  file_.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_) return broken(packet.a);
  // Set only once the file is open, so reset never deletes a file this job did not create.
  path_ = path;
  hash_ = sha256_begin();
  if (!hash_) return broken(packet.a);
  job_id_ = packet.a;
  name_ = std::move(name);
  total_ = total;
  open_ = true;
  return {};
}

PrintInResult PrintIn::feed(const Packet& packet) {
  switch (static_cast<PrintSub>(packet.sub)) {
    case PrintSub::Begin: return begin(packet);
    case PrintSub::Chunk: {
      if (!open_ || packet.a != job_id_) return {};
      const size_t n = packet.payload.size();
      // With a total of 300000, chunks of 262144 and 37856 bytes fit exactly; one more byte breaks
      // the job.
      if (n == 0 || received_ + n > total_) return broken(job_id_);
      // Written and hashed beside this thread; a failed write shows at the
      // next chunk or at the end.
      if (!writer_.write(0, file_.get(), hash_.get(), nullptr, packet.payload.data(), n)) return broken(job_id_);
      received_ += n;
      return {};
    }
    case PrintSub::End: {
      if (!open_ || packet.a != job_id_) return {};
      if (!writer_.settle(0)) return broken(job_id_);
      uint8_t digest[kSha256Bytes];
      const bool hashed = BCryptFinishHash(hash_.get(), digest, sizeof(digest), 0) == 0;
      hash_.reset();
      if (packet.payload.size() != kSha256Bytes || received_ != total_ || !hashed ||
          std::memcmp(digest, packet.payload.data(), kSha256Bytes) != 0) {
        return broken(job_id_);
      }
      file_.reset();
      PrintInResult r;
      r.state = PrintInState::Complete;
      r.job_id = job_id_;
      r.path = path_;
      r.name = name_;
      path_.clear();  // the file now belongs to the caller
      name_.clear();
      open_ = false;
      job_id_ = 0;
      total_ = 0;
      received_ = 0;
      return r;
    }
    default: return {};
  }
}

}  // namespace kelvaron

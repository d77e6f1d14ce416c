#include "engine/print/HostPrint.h"

#include <windows.h>

#include <chrono>

#include "core/base/Hash.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/print/PrintProtocol.h"

namespace kelvaron {

HostPrint::~HostPrint() { stop(); }

void HostPrint::queue_job(const std::wstring& spool_file, const std::wstring& document) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
      DeleteFileW(spool_file.c_str());
      return;
    }
    queue_.push_back(Job{spool_file, document});
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

void HostPrint::set_enabled(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = on;
  }
  wake_.notify_all();
}

bool HostPrint::can_send() const {
  Link* link = link_.load();
  return enabled_ && link && link->connected();
}

void HostPrint::run() {
  for (;;) {
    Job job;
    uint32_t id = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A job leaves the queue only for a connected link with printing on;
      // otherwise it waits there for the session's end, which drops it. The
      // link says nothing when it comes up or goes down, so that is polled.
      for (;;) {
        if (stop_) return;
        if (queue_.empty()) {
          wake_.wait(lock);
        } else if (!can_send()) {
          wake_.wait_for(lock, std::chrono::milliseconds(kPrintLinkPollMs));
        } else {
          break;
        }
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      id = ++job_counter_;
      // Busy from the moment the job leaves the queue: the session's end
      // either finds it queued or waits for it.
      busy_ = true;
    }
    const uint32_t session = session_.load();
    Link* link = link_.load();
    bool sent = false;
    if (enabled_ && link && link->connected()) sent = send_job(job, id, session, *link);
    // The spool file goes before the job stops counting as busy: whoever waits
    // for the end of the job (the session's end) may rely on it being gone.
    DeleteFileW(job.path.c_str());
    busy_ = false;
    if (!sent) LOG_INFO("print: job %u was not sent (no session with remote printing on, or it ended half-way)", id);
  }
}

bool HostPrint::send_job(const Job& job, uint32_t id, uint32_t session, Link& link) {
  const uint64_t epoch = link.epoch();
  auto stopped = [&] { return stop_ || session_.load() != session || !link.connected(); };
  // The program that wrote the spool file, or one looking at it, may hold it
  // a moment longer.
  UniqueHandle file;
  DWORD error = ERROR_SHARING_VIOLATION;
  for (int attempt = 0; attempt < kPrintOpenTries && !stopped(); ++attempt) {
    file.reset(CreateFileW(job.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file) break;
    error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPrintOpenRetryMs));
  }
  if (!file) {
    LOG_WARN("print: cannot open the spool file of job %u (%lu)", id, error);
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 1 ||
      static_cast<uint64_t>(size.QuadPart) > kPrintMaxJobBytes) {
    return false;
  }
  const uint64_t total = static_cast<uint64_t>(size.QuadPart);
  if (!link.send(print_job_begin(id, total, wide_to_utf8(job.document)), epoch)) return false;
  UniqueHash hash = sha256_begin();
  if (!hash) return false;
  std::vector<uint8_t> buffer(kPrintChunkBytes);
  for (uint64_t done = 0; done < total;) {
    while (link.queued() > kPrintMaxLinkQueue && !stopped()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPrintQueuePollMs));
    }
    if (stopped()) return false;
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) || got == 0) {
      return false;
    }
    got = static_cast<DWORD>(std::min<uint64_t>(got, total - done));
    BCryptHashData(hash.get(), buffer.data(), got, 0);
    if (!link.send(print_job_chunk(id, buffer.data(), got), epoch)) return false;
    done += got;
  }
  file.reset();
  if (stopped()) return false;
  uint8_t digest[kSha256Bytes];
  if (BCryptFinishHash(hash.get(), digest, sizeof(digest), 0) != 0) return false;
  if (!link.send(print_job_end(id, digest), epoch)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sent_.size() >= kPrintMaxSentJobs) sent_.erase(sent_.begin());
    sent_.push_back(SentJob{id, job.document});
  }
  LOG_INFO("print: job %u sent to the controller, %llu bytes", id, static_cast<unsigned long long>(total));
  return true;
}

void HostPrint::on_answer(const Packet& packet) {
  if (packet.sub != static_cast<uint32_t>(PrintSub::Answer)) return;
  std::wstring document;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(sent_.begin(), sent_.end(), [&](const SentJob& s) { return s.id == packet.a; });
    if (it == sent_.end()) return;
    document = std::move(it->document);
    sent_.erase(it);
  }
  LOG_INFO("print: the controller answered %u for job %u", packet.b, packet.a);
  answered.notify(packet.b, document);
}

void HostPrint::end_session() {
  enabled_ = false;
  ++session_;
  // The waiting jobs go first, before the sender could take them one by one.
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
    sent_.clear();
  }
  if (!dropped.empty()) LOG_INFO("print: %zu job(s) dropped, the session ended", dropped.size());
  for (const Job& job : dropped) DeleteFileW(job.path.c_str());
  // The job being sent stops at its next chunk.
  for (int i = 0; i < kPrintEndPolls && busy_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPrintEndPollMs));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.clear();
}

void HostPrint::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Job& job : queue_) DeleteFileW(job.path.c_str());
  queue_.clear();
}

}  // namespace kelvaron

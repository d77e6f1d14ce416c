// The offering side of clipboard file lists: turns copied paths into a flat
// item list, keeps the last 4 offered batches and serves the peer's read
// requests from the local files on a thread of its own.
//
// Threads: collect runs on the caller's thread and touches only its outputs.
// enqueue and stop run on the owner's link thread; add_batch and
// take_file_events on any thread. All four take mutex_, which guards everything up to thread_. The serving thread
// takes mutex_ to wait, to take a request and to look up its item, and reads
// and sends without it; the cached file is its alone. A request holds its link
// weakly: whatever order the owner tears things down in, a queued request
// never reaches a link that is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/LocalFs.h"
#include "core/base/UniqueHandle.h"
#include "core/clip/ClipTypes.h"
#include "core/link/Link.h"

namespace kelvaron {

constexpr size_t kMaxClipBatches = 4;
constexpr size_t kMaxClipPendingReads = 1024;
constexpr int kMaxClipDepth = 32;
constexpr size_t kClipSourcePauseQueued = 16;  // sending pauses while more messages wait in the link
constexpr int kClipSourcePauseMs = 4;

class ClipSource {
 public:
  ClipSource() = default;
  ~ClipSource();  // stop()
  ClipSource(const ClipSource&) = delete;
  ClipSource& operator=(const ClipSource&) = delete;

  // The items below the paths, in order, with their long-form absolute paths.
  // Unreadable paths and items whose names the peer would refuse are left out
  // (the latter with a warning); false when nothing is left or when more than
  // 4096 items would be listed.
  static bool collect(const std::vector<std::wstring>& paths, std::vector<ClipItem>* items,
                      std::vector<std::wstring>* absolute);

  uint32_t add_batch(std::vector<std::wstring> absolute, std::vector<ClipItem> items);
  void enqueue(const std::shared_ptr<Link>& link, uint32_t stream_id, uint32_t batch_id, uint32_t index,
               uint64_t offset, uint32_t length);
  // Drops requests, batches and events and joins the serving thread; the
  // source serves again after the next offer.
  void stop();
  void take_file_events(std::vector<ClipFileEvent>* out);

 private:
  struct Batch {
    uint32_t id = 0;
    std::vector<std::wstring> paths;
    std::vector<ClipItem> items;
    std::vector<bool> noted;
  };
  struct Request {
    std::weak_ptr<Link> link;
    uint32_t stream_id = 0;
    uint32_t batch_id = 0;
    uint32_t index = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
  };

  void run();
  bool serve(const Request& request);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch> batches_;
  std::deque<Request> pending_;
  std::vector<ClipFileEvent> events_;
  uint32_t batch_counter_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // Serving thread only.
  UniqueHandle cached_file_;
  uint32_t cached_batch_ = 0;
  uint32_t cached_index_ = 0;
};

}  // namespace kelvaron

/*
 * Turns the blocking reads of a pasting application into bounded range requests to the peer and
 * hands the answers back in order. A read empties the stream's queued chunks, asks for more
 * through the sender, then sleeps on a condition variable until the link side queues data, fails
 * the stream or closes the feed. All streams share one mutex and one sender, and closing is
 * permanent.
 */
#include "core/clip/ClipFeed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "core/base/Log.h"
#include "core/clip/ClipWire.h"

namespace kelvaron {
namespace {

std::atomic<uint32_t> g_stream_counter{0};
std::atomic<int64_t> g_stall_ms{kClipStallMs};

}  // namespace

uint32_t next_clip_stream_id() {
  for (;;) {
    // After 4294967295 the sum wraps to 0, which open_stream returns for failure, so that value is
    // skipped.
    const uint32_t id = g_stream_counter.fetch_add(1) + 1;
    if (id != 0) return id;
  }
}

std::wstring clip_leaf_name(const std::wstring& name) {
  const size_t cut = name.find_last_of(L"\\/");
  return cut == std::wstring::npos ? name : name.substr(cut + 1);
}

#if defined(KELVARON_TEST_BUILD)
void ClipFeed::set_stall_ms_for_tests(int64_t ms) { g_stall_ms = ms > 0 ? ms : kClipStallMs; }
#endif

// noted_ is sized from the member items_, which is declared before it and so already filled; the
// parameter of that name has been moved from by then.
ClipFeed::ClipFeed(uint32_t batch_id, uint32_t flags, std::vector<ClipItem> items, ClipSender sender)
    : batch_id_(batch_id), flags_(flags), items_(std::move(items)), noted_(items_.size(), false),
      sender_(std::move(sender)) {}

uint32_t ClipFeed::open_stream(uint32_t index) {
  if (index >= items_.size() || (items_[index].attributes & kClipAttributeDirectory)) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return 0;
  const uint32_t id = next_clip_stream_id();
  Stream& s = streams_[id];
  s.index = index;
  s.size = items_[index].size;
  return id;
}

void ClipFeed::request_ahead(uint32_t stream_id, Stream& s, uint64_t wanted_end) {
  // With the reader at 0 and a 5 MiB file the target is 5 MiB, asked for as 2, 2 and 1 MiB. A
  // single read longer than 8 MiB raises the target to its own end.
  const uint64_t target = std::min(std::max(s.position + kClipReadAhead, wanted_end), s.size);
  while (s.requested < target) {
    if (!sender_) {
      s.failed = true;
      return;
    }
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(s.size - s.requested, kMaxClipReadAsk));
    if (!sender_(make_clip_read(stream_id, batch_id_, s.index, s.requested, length))) {
      s.failed = true;
      return;
    }
    s.requested += length;
  }
}

bool ClipFeed::read(uint32_t stream_id, uint8_t* buffer, size_t length, size_t* count) {
  size_t copied = 0;
  if (count) *count = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = streams_.find(stream_id);
  if (found == streams_.end()) return false;
  Stream& s = found->second;
  bool ok = true;
  while (copied < length && s.position < s.size) {
    // Tested before the queue, so chunks still held are not handed out once the stream has failed
    // or the feed has closed.
    if (closed_ || s.failed) {
      ok = false;
      break;
    }
    if (!s.chunks.empty()) {
      std::vector<uint8_t>& first = s.chunks.front();
      const size_t take = std::min(first.size() - s.consumed, length - copied);
      memcpy(buffer + copied, first.data() + s.consumed, take);
      s.consumed += take;
      s.position += take;
      copied += take;
      if (s.consumed == first.size()) {
        s.chunks.pop_front();
        s.consumed = 0;
      }
      continue;
    }
    request_ahead(stream_id, s, s.position + (length - copied));
    if (s.failed) continue;
    // Set anew for each wait, so the limit counts time without data and not the length of the
    // whole read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_stall_ms.load());
    const bool woke = wake_.wait_until(lock, deadline, [&] { return closed_ || s.failed || !s.chunks.empty(); });
    if (!woke) {
      LOG_WARN("clip: no data for %lld ms, giving up stream %u", static_cast<long long>(g_stall_ms.load()), stream_id);
      s.failed = true;
    }
  }
  // Refills the window the copy has just used up, so a sequential reader tends to find data
  // waiting. A refused send here fails later reads, not this one.
  if (ok && !closed_ && !s.failed) request_ahead(stream_id, s, s.position);
  if (count) *count = copied;
  return ok;
}

void ClipFeed::note_pasted(uint32_t index) {
  if (index >= noted_.size() || noted_[index]) return;
  noted_[index] = true;
  const ClipItem& item = items_[index];
  events_.push_back(ClipFileEvent{0, clip_leaf_name(item.name), {}, item.size});
}

void ClipFeed::on_data(uint32_t stream_id, uint64_t offset, const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = streams_.find(stream_id);
  if (found == streams_.end() || found->second.failed) return;
  Stream& s = found->second;
  // offset equals received when the last test runs, and received never passes requested, so the
  // subtraction cannot wrap. With 2 MiB asked for and received, one more byte gives 1 > 0 and
  // fails the stream.
  if (length == 0 || !data || offset != s.received || length > s.requested - offset) {
    s.failed = true;
  } else {
    s.chunks.emplace_back(data, data + length);
    s.received += length;
    note_pasted(s.index);
  }
  wake_.notify_all();
}

void ClipFeed::on_read_failed(uint32_t stream_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = streams_.find(stream_id);
  if (found == streams_.end()) return;
  found->second.failed = true;
  wake_.notify_all();
}

void ClipFeed::close() {
  // Declared outside the lock's scope, so whatever the sender captured is destroyed with mutex_
  // free.
  ClipSender dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped = std::move(sender_);
    sender_ = nullptr;
    wake_.notify_all();
  }
}

void ClipFeed::erase_stream(uint32_t stream_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(stream_id);
}

void ClipFeed::take_file_events(std::vector<ClipFileEvent>* out) {
  if (!out) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (ClipFileEvent& e : events_) out->push_back(std::move(e));
  events_.clear();
}

}  // namespace kelvaron

/*
 * Lists what was copied, remembers recent offers and sends file contents to the peer in chunks.
 * collect builds two parallel lists, add_batch files them under a new id, and enqueue queues a
 * read against such an id, starting the serving thread when none is running. That thread takes one
 * request at a time, finds the item by batch and index, and sends the range or, when it cannot, a
 * failure message. Stopping forgets the batches but not the batch counter, so ids do not start
 * over.
 */
#include "core/clip/ClipSource.h"

#include "core/base/Log.h"
#include "core/base/Paths.h"
#include "core/base/Text.h"
#include "core/clip/ClipFeed.h"
#include "core/clip/ClipWire.h"

namespace kelvaron {
namespace {

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";

struct Collector {
  std::vector<ClipItem>* items;
  std::vector<std::wstring>* absolute;
  size_t left_out = 0;
};

uint64_t filetime_value(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// False only when the item count would pass the limit: the whole offer fails.
bool enumerate_item(Collector& c, const std::wstring& path, const std::wstring& name, int depth) {
  if (c.items->size() >= kMaxClipListItems) return false;
  // What the peer refuses is left out here instead, with all it holds: one
  // bad name must not cost the whole list.
  if (depth > kMaxClipDepth || !clip_name_acceptable(name)) {
    ++c.left_out;
    LOG_WARN("clipboard: %ls left out, its name is too long or too deep for the peer (%zu characters)",
             path.c_str(), name.size());
    return true;
  }
  const std::wstring long_form = long_path(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(long_form.c_str(), GetFileExInfoStandard, &data)) return true;
  // A link or junction inside a copied folder is not followed; one that was
  // copied itself is listed and walked.
  if (depth > 0 && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  ClipItem item;
  item.name = name;
  item.size = folder ? 0 : (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  item.mtime = filetime_value(data.ftLastWriteTime);
  item.attributes = data.dwFileAttributes & kClipAttributeMask;
  // Both lists grow together, so one index names an item and its local path; serve relies on that.
  // A folder goes in before its contents.
  c.items->push_back(std::move(item));
  c.absolute->push_back(long_form);
  if (!folder) return true;

  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((long_form + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return true;
  bool ok = true;
  do {
    const std::wstring entry = found.cFileName;
    if (entry == L"." || entry == L"..") continue;
    ok = enumerate_item(c, path + L"\\" + entry, name + L"\\" + entry, depth + 1);
  } while (ok && FindNextFileW(search, &found));
  FindClose(search);
  return ok;
}

}  // namespace

ClipSource::~ClipSource() { stop(); }

bool ClipSource::collect(const std::vector<std::wstring>& paths, std::vector<ClipItem>* items,
                         std::vector<std::wstring>* absolute) {
  if (!items || !absolute) return false;
  items->clear();
  absolute->clear();
  Collector c{items, absolute};
  for (const std::wstring& path : paths) {
    const std::wstring name = path_file_name(path);
    if (name.empty()) continue;  // a drive root
    if (!enumerate_item(c, path, name, 0)) {
      items->clear();
      absolute->clear();
      return false;
    }
  }
  return !items->empty();
}

uint32_t ClipSource::add_batch(std::vector<std::wstring> absolute, std::vector<ClipItem> items) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t id = batch_counter_ + 1;
  // The counter wraps from 4294967295 to 0, and 0 is not given out as an id.
  if (id == 0) id = 1;
  batch_counter_ = id;
  Batch batch;
  batch.id = id;
  batch.noted.assign(items.size(), false);
  batch.paths = std::move(absolute);
  batch.items = std::move(items);
  // A fifth batch pushes out the oldest; later reads that name it find no batch in serve and are
  // answered as failed.
  batches_.push_back(std::move(batch));
  while (batches_.size() > kMaxClipBatches) batches_.pop_front();
  return id;
}

void ClipSource::enqueue(const std::shared_ptr<Link>& link, uint32_t stream_id, uint32_t batch_id, uint32_t index,
                         uint64_t offset, uint32_t length) {
  if (!link) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() >= kMaxClipPendingReads) return;
    // Request declares length before offset, the reverse of the parameters, so the braces follow
    // the struct. The length is capped at 16 MiB whatever the peer asked for.
    pending_.push_back(Request{link, stream_id, batch_id, index, std::min(length, kMaxClipServeLength), offset});
    // Started under mutex_, so two callers cannot both start one. stop moves thread_ out, which
    // leaves it not joinable, so the next request starts a new thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

void ClipSource::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    pending_.clear();
    batches_.clear();
    events_.clear();
    // Moved out so that the join runs without mutex_, which the serving thread needs in order to
    // wake and see stop_.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      LOG_ERROR("clip: source stopped from its own serving thread");
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared only after the join; any sooner, the old thread could miss the stop and go on waiting.
  stop_ = false;
}

void ClipSource::take_file_events(std::vector<ClipFileEvent>* out) {
  if (!out) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (ClipFileEvent& e : events_) out->push_back(std::move(e));
  events_.clear();
}

void ClipSource::run() {
  for (;;) {
    Request request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_.load() || !pending_.empty(); });
      if (stop_) break;
      request = std::move(pending_.front());
      pending_.pop_front();
    }
    if (serve(request) || stop_) continue;
    if (std::shared_ptr<Link> link = request.link.lock(); link && link->connected()) {
      link->send(make_clip_read_failed(request.stream_id));
    }
  }
  cached_file_.reset();
}

bool ClipSource::serve(const Request& request) {
  std::wstring path;
  uint64_t size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Batch* batch = nullptr;
    for (Batch& b : batches_) {
      if (b.id == request.batch_id) batch = &b;
    }
    if (!batch || request.index >= batch->items.size()) return false;
    const ClipItem& item = batch->items[request.index];
    if (item.attributes & kClipAttributeDirectory) return false;
    // Copied under the lock, as add_batch may drop this batch as soon as the lock is released.
    path = batch->paths[request.index];
    size = item.size;
    if (!batch->noted[request.index]) {
      batch->noted[request.index] = true;
      const std::wstring shown = path.rfind(kLongPrefix, 0) == 0 ? path.substr(4) : path;
      events_.push_back(ClipFileEvent{1, clip_leaf_name(item.name), shown, size});
    }
  }
  // Keeps size - offset below from wrapping. size is the listed one, so a file that has grown
  // since is served only up to its listed length.
  if (size < request.offset) return false;
  if (!cached_file_ || cached_batch_ != request.batch_id || cached_index_ != request.index) {
    cached_file_.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!cached_file_) {
      LOG_WARN("clip: open for read failed (error %lu)", GetLastError());
      return false;
    }
    cached_batch_ = request.batch_id;
    cached_index_ = request.index;
  }
  // The handle may be left from an earlier request with its pointer elsewhere, so each request
  // seeks first.
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(request.offset);
  if (!SetFilePointerEx(cached_file_.get(), to, nullptr, FILE_BEGIN)) {
    cached_file_.reset();
    return false;
  }
  uint64_t offset = request.offset;
  uint64_t left = std::min<uint64_t>(size - offset, request.length);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(left, kClipChunkBytes)));
  while (left > 0 && !stop_) {
    // Waits while more than 16 messages are queued, about 4 MiB of full 256 KiB chunks, so that a
    // slow link does not pile up file data in memory. The strong reference is dropped before the
    // sleep, so a waiting request does not keep the link alive.
    for (;;) {
      std::shared_ptr<Link> link = request.link.lock();
      if (stop_ || !link || !link->connected() || link->queued() <= kClipSourcePauseQueued) break;
      link.reset();
      Sleep(kClipSourcePauseMs);
    }
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(left, buffer.size()));
    DWORD got = 0;
    // got is 0 when the file has become shorter than listed; the missing rest is then reported as
    // a failed read.
    if (!ReadFile(cached_file_.get(), buffer.data(), want, &got, nullptr) || got == 0) {
      cached_file_.reset();
      return false;
    }
    std::shared_ptr<Link> link = request.link.lock();
    // Returns true although data is missing: with the link gone or refusing messages, a failure
    // message has no way to the peer.
    if (!link || !link->send(make_clip_chunk(request.stream_id, offset, buffer.data(), got))) return true;
    offset += got;
    left -= got;
  }
  return true;
}

}  // namespace kelvaron

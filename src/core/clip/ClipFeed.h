// The taking side of one clipboard file list the peer offered: the items, and
// for every FileContents stream an application opened, the bytes requested
// from the peer and received so far.
//
// Nothing is requested until something reads. A read asks for what it needs,
// and up to 8 MiB beyond the reader's position, in requests of at most 2 MiB;
// data must arrive in order and within what was asked, else the stream fails.
//
// Threads: on_data, on_read_failed and close run on the engine's link thread;
// read, open_stream and erase_stream on the COM threads that serve the pasting
// application. Everything below the mutex is guarded by it, and requests are
// handed to the sender while it is held. Created and held as a shared object
// by the engine, its clipboard object and every open stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/clip/ClipTypes.h"
#include "core/link/Packet.h"

namespace kelvaron {

// Passes one message to the session's link; false when it was not sent.
using ClipSender = std::function<bool(Packet&&)>;

constexpr int64_t kClipStallMs = 30000;  // a reader waiting this long for data gives up

class ClipFeed {
 public:
  ClipFeed(uint32_t batch_id, uint32_t flags, std::vector<ClipItem> items, ClipSender sender);
  ClipFeed(const ClipFeed&) = delete;
  ClipFeed& operator=(const ClipFeed&) = delete;

  uint32_t batch_id() const { return batch_id_; }
  uint32_t flags() const { return flags_; }
  const std::vector<ClipItem>& items() const { return items_; }

  // A new stream over the item; 0 for a bad index, a folder or a closed feed.
  uint32_t open_stream(uint32_t index);
  // Copies up to `length` bytes; false when the stream is unknown, or when it
  // failed or the feed closed before the bytes or the end of the file came.
  // `count` tells the bytes copied either way.
  bool read(uint32_t stream_id, uint8_t* buffer, size_t length, size_t* count);
  void on_data(uint32_t stream_id, uint64_t offset, const uint8_t* data, size_t length);
  void on_read_failed(uint32_t stream_id);
  // For good: open streams fail, nothing more is requested.
  void close();
  void erase_stream(uint32_t stream_id);
  void take_file_events(std::vector<ClipFileEvent>* out);

#if defined(KELVARON_TEST_BUILD)
  static void set_stall_ms_for_tests(int64_t ms);  // 0 restores the default
#endif

 private:
  struct Stream {
    uint32_t index = 0;
    uint64_t size = 0;
    uint64_t position = 0;   // handed to the reader
    uint64_t received = 0;   // end of the last data taken
    uint64_t requested = 0;  // end of the range asked for
    std::deque<std::vector<uint8_t>> chunks;
    size_t consumed = 0;     // of the first chunk
    bool failed = false;
  };

  void request_ahead(uint32_t stream_id, Stream& s, uint64_t wanted_end);
  void note_pasted(uint32_t index);

  const uint32_t batch_id_;
  const uint32_t flags_;
  const std::vector<ClipItem> items_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<uint32_t, Stream> streams_;
  std::vector<bool> noted_;
  std::vector<ClipFileEvent> events_;
  ClipSender sender_;
  bool closed_ = false;
};

// The next stream id of the process: unique over all feeds, never 0.
uint32_t next_clip_stream_id();

// The last name component of a relative item name.
std::wstring clip_leaf_name(const std::wstring& name);

}  // namespace kelvaron

// The receive side of a link's TCP connection: gathers the bytes of sealed
// records from the socket into one buffer that is kept between records, and
// opens each record once all of it is there. A record that arrives in pieces
// never blocks the reader: it takes what the socket has and comes back for the
// rest, so its thread can look at its stop flag in between.
//
// Threads: owned by the link's TCP receive thread.
#pragma once

#include <winsock2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/link/AeadSession.h"
#include "core/link/PayloadPool.h"

namespace kelvaron {

// Room taken in at once while records are small; a larger record gets room
// for itself.
constexpr size_t kRecordReadAheadBytes = 1u << 20;
// A buffer grown beyond this for a large record is given back once it is empty.
constexpr size_t kRecordReaderKeptBytes = 4u << 20;

class RecordReader {
 public:
  enum class Step {
    Record,    // a record was opened into the plaintext buffer
    NeedMore,  // the buffer holds no whole record: receive first
    Bad,       // a record that does not open (logged): the connection is done
  };

  // Opens the next whole record in the buffer into `plain`, which takes a
  // buffer from `pool` (may be null) when its own is too small.
  Step next(AeadSession& session, std::vector<uint8_t>* plain, PayloadPool* pool = nullptr);

  // One recv into the buffer's free room: the byte count; 0 when the peer
  // closed; -1 for an error; kWouldBlock on a non-blocking socket that has
  // nothing now.
  static constexpr int kWouldBlock = -2;
  int receive(SOCKET s);
  // The last receive took less than the room it had: the socket was most
  // likely emptied, so waiting for it comes before the next receive.
  bool drained() const { return drained_; }

  // Bytes received and not yet opened.
  size_t buffered() const { return end_ - begin_; }

 private:
  // Makes room for `need` bytes from the start of the unopened ones.
  void make_room(size_t need);

  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // first unopened byte
  size_t end_ = 0;    // end of the received bytes
  bool drained_ = true;
};

}  // namespace kelvaron

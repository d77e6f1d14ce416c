/*
 * Cuts a TCP byte stream into sealed records. receive() appends at end_, next() opens the record
 * at begin_ and moves past it. The caller runs next() until it returns NeedMore, by which time
 * room for the rest is made, and then calls receive().
 */
#include "core/link/RecordReader.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kelvaron {

RecordReader::Step RecordReader::next(AeadSession& session, std::vector<uint8_t>* plain, PayloadPool* pool) {
  const size_t have = end_ - begin_;
  if (have < kRecordHeadBytes) {
    make_room(kRecordHeadBytes);
    return Step::NeedMore;
  }
  const size_t length = session.record_length(buffer_.data() + begin_);
  if (length == 0) return Step::Bad;
  if (have < length) {
    make_room(length);
    return Step::NeedMore;
  }
  const size_t plain_length = length - kSealOverhead;
  if (pool && plain->capacity() < plain_length) {
    std::vector<uint8_t> kept = pool->take(plain_length);
    // take() returns an empty vector when nothing fits; that must not replace the buffer plain
    // already has.
    if (kept.capacity() >= plain_length) *plain = std::move(kept);
  }
  const bool opened = session.open_record_bytes(buffer_.data() + begin_, length, plain);
  begin_ += length;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buffer_.size() > kRecordReaderKeptBytes) std::vector<uint8_t>().swap(buffer_);
  }
  return opened ? Step::Record : Step::Bad;
}

int RecordReader::receive(SOCKET s) {
  // Asking for one byte more than is unopened forces a move or a growth. With no room, recv would
  // be given length 0 and its result of 0 would look like a closed connection.
  if (end_ == buffer_.size()) make_room(end_ - begin_ + 1);
  const size_t room = std::min<size_t>(buffer_.size() - end_, INT_MAX);
  const int n = recv(s, reinterpret_cast<char*>(buffer_.data() + end_), static_cast<int>(room), 0);
  if (n > 0) {
    end_ += static_cast<size_t>(n);
    drained_ = static_cast<size_t>(n) < room;
    return n;
  }
  drained_ = true;
  if (n == 0) return 0;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

void RecordReader::make_room(size_t need) {
  if (buffer_.size() - begin_ >= need && !buffer_.empty()) return;
  if (begin_ > 0) {
    // Only the start of one record moves: what came before it was opened.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < need || buffer_.size() < kRecordReadAheadBytes) {
    buffer_.resize(std::max(need, kRecordReadAheadBytes));
  }
}

}  // namespace kelvaron

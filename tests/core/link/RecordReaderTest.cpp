// The receive side of a link's TCP connection over a real socket pair: records
// that arrive several at once, cut in pieces, larger than the read-ahead, and
// received payload buffers that the owner hands back.
#include <gtest/gtest.h>

#include <cstring>

#include "core/link/LinkKeySchedule.h"
#include "core/link/Packet.h"
#include "core/link/PayloadPool.h"
#include "core/link/RecordReader.h"
#include "core/net/SocketIo.h"
#include "support/LinkTestSupport.h"
#include "support/Loopback.h"

using namespace kelvaron;

namespace {

const uint8_t kClientRandom[32] = {0x21, 0x22, 0x23, 0x24};
const uint8_t kHostRandom[32] = {0x65, 0x66, 0x67, 0x68};

struct Sessions {
  Sessions() {
    LinkKeys keys;
    for (size_t i = 0; i < kLinkKeyBytes; ++i) {
      keys.tcp_c2h[i] = static_cast<uint8_t>(3 * i);
      keys.tcp_h2c[i] = static_cast<uint8_t>(5 * i);
      keys.udp_c2h[i] = static_cast<uint8_t>(7 * i);
      keys.udp_h2c[i] = static_cast<uint8_t>(11 * i);
    }
    EXPECT_TRUE(client.start(keys, false, kClientRandom, kHostRandom));
    EXPECT_TRUE(host.start(keys, true, kHostRandom, kClientRandom));
  }
  AeadSession client;
  AeadSession host;
};

std::vector<uint8_t> plain_of(size_t payload, uint8_t seed) {
  Packet p;
  p.type = 99;
  p.payload.resize(payload);
  for (size_t i = 0; i < payload; ++i) p.payload[i] = static_cast<uint8_t>(seed + i * 31);
  return serialize_packet(p);
}

// Reads from the socket until a record opens (or the reader fails).
RecordReader::Step read_one(RecordReader& reader, AeadSession& session, SOCKET s, std::vector<uint8_t>* plain) {
  for (;;) {
    const RecordReader::Step step = reader.next(session, plain);
    if (step != RecordReader::Step::NeedMore) return step;
    if (wait_readable(s, 10000) <= 0 || reader.receive(s) <= 0) return RecordReader::Step::Bad;
  }
}

TEST(RecordReader, RecordsArriveWholeInPiecesAndLargerThanTheReadAhead) {
  Sessions x;
  kvtest::SocketPair pair;
  u_long non_blocking = 1;
  ASSERT_EQ(ioctlsocket(pair.host, FIONBIO, &non_blocking), 0);
  const std::vector<std::vector<uint8_t>> plains = {
      plain_of(10, 1), plain_of(70000, 2), plain_of(0, 3), plain_of(kRecordReadAheadBytes + 300000, 4),
      plain_of(5000, 5)};
  std::vector<uint8_t> wire;
  for (const auto& p : plains) {
    std::vector<uint8_t> record;
    ASSERT_TRUE(x.client.seal_record_bytes(p.data(), p.size(), &record));
    wire.insert(wire.end(), record.begin(), record.end());
  }
  // The first three records and half of the large one in one send, the rest
  // in three-byte steps at first, so that even a head arrives in pieces.
  const size_t first = (36 + 10) + (36 + 70000 + 24) + (36 + 24) + 500000;
  ASSERT_TRUE(send_all(pair.client, wire.data(), first));
  RecordReader reader;
  std::vector<uint8_t> plain;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(read_one(reader, x.host, pair.host, &plain), RecordReader::Step::Record) << i;
    EXPECT_EQ(plain, plains[i]) << i;
  }
  EXPECT_EQ(reader.next(x.host, &plain), RecordReader::Step::NeedMore) << "half a record opens nothing";
  size_t at = first;
  for (int i = 0; i < 4; ++i, at += 3) ASSERT_TRUE(send_all(pair.client, wire.data() + at, 3));
  ASSERT_TRUE(send_all(pair.client, wire.data() + at, wire.size() - at));
  for (size_t i = 3; i < plains.size(); ++i) {
    ASSERT_EQ(read_one(reader, x.host, pair.host, &plain), RecordReader::Step::Record) << i;
    EXPECT_EQ(plain, plains[i]) << i;
  }
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(RecordReader, ABadHeadOrATamperedRecordEndsTheReading) {
  for (const bool tamper_head : {true, false}) {
    Sessions x;
    kvtest::SocketPair pair;
    std::vector<uint8_t> record;
    const std::vector<uint8_t> plain = plain_of(100, 9);
    ASSERT_TRUE(x.client.seal_record_bytes(plain.data(), plain.size(), &record));
    if (tamper_head) {
      record.resize(8);
      record[7] = 0x7F;  // a size no record may have: the body is not waited for
    } else {
      record[40] ^= 1;
    }
    ASSERT_TRUE(send_all(pair.client, record.data(), record.size()));
    RecordReader reader;
    std::vector<uint8_t> out;
    EXPECT_EQ(read_one(reader, x.host, pair.host, &out), RecordReader::Step::Bad) << tamper_head;
  }
}

// Payload buffers handed back with a drained batch carry the next messages;
// a shorter message in a buffer that held a longer one carries no stale tail.
TEST(PayloadRecycling, DrainedBuffersCarryTheNextMessagesExactly) {
  kvtest::LinkPair p;
  ASSERT_TRUE(p.ok);
  auto chunk = [](size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed ^ (i * 7));
    return make_file_chunk(5, seed, data.data(), data.size());
  };
  const Packet big = chunk(200000, 1);
  ASSERT_TRUE(p.controller.send(Packet(big)));
  std::vector<Packet> batch;
  ASSERT_TRUE(kvtest::wait_until([&] { return p.host.link.drain(&batch) == 1; }));
  EXPECT_EQ(batch[0].payload, big.payload);
  const uint8_t* kept = batch[0].payload.data();
  EXPECT_EQ(p.host.link.drain(&batch), 0u);  // hands the batch back

  const Packet smaller = chunk(150000, 2);
  ASSERT_TRUE(p.controller.send(Packet(smaller)));
  ASSERT_TRUE(kvtest::wait_until([&] { return p.host.link.drain(&batch) == 1; }));
  EXPECT_EQ(batch[0].payload, smaller.payload);
  EXPECT_EQ(batch[0].payload.data(), kept) << "the buffer handed back was not used again";

  // Closing drops whatever was kept.
  p.host.link.close();
  PayloadPool pool;
  std::vector<Packet> handed;
  handed.push_back(chunk(64000, 3));
  pool.give(&handed);
  EXPECT_TRUE(handed.empty());
  EXPECT_GE(pool.bytes(), 64000u);
  pool.clear();
  EXPECT_EQ(pool.bytes(), 0u);
}

TEST(PayloadRecycling, ThePoolKeepsBuffersWithinItsLimits) {
  struct Case {
    size_t payload;
    size_t asked;
    bool reused;
  } cases[] = {
      {64000, 64000, true},
      {64000, 40000, true},     // up to twice the size asked
      {64000, 20000, false},    // a small message does not tie up a large buffer
      {64000, 70000, false},    // too small
      {1000, 1000, false},      // small buffers are not worth keeping
      {5u << 20, 5u << 20, false},  // nor very large ones
  };
  for (const Case& c : cases) {
    PayloadPool pool;
    std::vector<Packet> handed(1);
    handed[0].payload.resize(c.payload);
    pool.give(&handed);
    EXPECT_EQ(pool.take(c.asked).capacity() >= c.asked, c.reused) << c.payload << " for " << c.asked;
  }
  // The pool holds at most kPayloadPoolBytes.
  PayloadPool pool;
  std::vector<Packet> many((kPayloadPoolBytes >> 20) + 4);
  for (Packet& m : many) m.payload.resize(1u << 20);
  pool.give(&many);
  EXPECT_LE(pool.bytes(), kPayloadPoolBytes);
  EXPECT_GE(pool.bytes(), kPayloadPoolBytes - (1u << 20));
}

// Batches also hand back what came over UDP, which the receive thread never
// takes: such buffers leave within a few batches instead of filling the pool
// to its limit over a session, while one the receive thread takes in time is
// there for it.
TEST(PayloadRecycling, BuffersNoOneTakesLeaveWithinAFewBatches) {
  PayloadPool pool;
  auto give_one = [&](size_t size) {
    std::vector<Packet> batch(1);
    batch[0].payload.resize(size);
    pool.give(&batch);
  };
  constexpr size_t kPicture = 125000;
  for (int i = 0; i < 200; ++i) give_one(kPicture + static_cast<size_t>(i));
  EXPECT_LE(pool.bytes(), kPoolKeptBatches * (kPicture + 200));

  pool.clear();
  give_one(300000);
  for (uint64_t i = 1; i < kPoolKeptBatches; ++i) give_one(kPicture);
  EXPECT_GE(pool.take(300000).capacity(), 300000u) << "taken within its batches";
  give_one(300000);
  for (uint64_t i = 0; i < kPoolKeptBatches; ++i) give_one(kPicture);
  EXPECT_EQ(pool.take(300000).capacity(), 0u) << "kept past its batches";
  // Batches with nothing to keep (small messages, or none) age nothing.
  give_one(300000);
  for (int i = 0; i < 10; ++i) give_one(100);
  EXPECT_GE(pool.take(300000).capacity(), 300000u);
}

}  // namespace

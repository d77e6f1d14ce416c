/*
 * Tests how a ClipFeed fetches file contents from the other side. A reader thread calls read,
 * which sends requests through the feed's sender and blocks; the test thread waits until the
 * Recorder has seen them and then answers with on_data or a failure. A stream keeps its place in
 * the file, so chunks must arrive in order and within what was asked for, and a breach fails that
 * stream for good. In each test the Recorder is declared before its feed, because the sender keeps
 * a pointer to it.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/clip/ClipFeed.h"
#include "core/clip/ClipWire.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"

using namespace kelvaron;

namespace {

constexpr uint64_t kMiB = 1u << 20;

// Records the read requests a feed sends.
struct Recorder {
  // Guards the lists, since requests are sent from the reader thread while the test thread polls
  // count.
  std::mutex mutex;
  std::vector<ClipReadRequest> requests;
  std::vector<uint32_t> streams;
  bool refuse = false;
  ClipSender sender() {
    return [this](Packet&& p) {
      std::lock_guard<std::mutex> lock(mutex);
      // A refused request is not recorded, so count shows only accepted ones.
      if (refuse) return false;
      ClipReadRequest r;
      EXPECT_EQ(p.type, static_cast<uint32_t>(PacketType::File));
      EXPECT_EQ(p.sub, kClipSubRead);
      EXPECT_TRUE(parse_clip_read(p, &r));
      requests.push_back(r);
      streams.push_back(p.a);
      return true;
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
  uint64_t asked_end() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.empty() ? 0 : requests.back().offset + requests.back().length;
  }
};

std::vector<ClipItem> items_20mib() {
  return {{L"folder", 0, 0, kClipAttributeDirectory}, {L"folder\\big.bin", 20 * kMiB, 0, 0x20}, {L"small.txt", 5, 0, 0}};
}

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

}  // namespace

TEST(ClipFeed, ReadsAheadInTwoMebibyteRequests) {
  Recorder rec;
  ClipFeed feed(77, 0, items_20mib(), rec.sender());
  const uint32_t id = feed.open_stream(1);
  ASSERT_NE(id, 0u);

  uint8_t first = 0;
  size_t got = 0;
  auto reader = std::async(std::launch::async, [&] { return feed.read(id, &first, 1, &got); });
  ASSERT_TRUE(kvtest::wait_until([&] { return rec.count() >= 4; }));
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    ASSERT_EQ(rec.requests.size(), 4u) << "the first read asks for 8 MiB in four requests";
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rec.streams[i], id);
      EXPECT_EQ(rec.requests[i].batch_id, 77u);
      EXPECT_EQ(rec.requests[i].index, 1u);
      EXPECT_EQ(rec.requests[i].offset, i * 2 * kMiB);
      EXPECT_EQ(rec.requests[i].length, 2 * kMiB);
    }
  }
  const std::vector<uint8_t> chunk = bytes(256 << 10, 1);
  feed.on_data(id, 0, chunk.data(), chunk.size());
  ASSERT_TRUE(reader.get());
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(first, chunk[0]);
  // With one byte read, 1 byte + 8 MiB must have been asked for. Requests come in steps of 2 MiB,
  // so a fifth one carries the end from 8 to 10 MiB.
  EXPECT_GE(rec.asked_end(), 1 + 8 * kMiB) << "the window stays 8 MiB ahead of the reader";
  EXPECT_LE(rec.asked_end(), 10 * kMiB);

  // The rest of the chunk comes from what is queued, in order.
  std::vector<uint8_t> rest(chunk.size() - 1);
  ASSERT_TRUE(feed.read(id, rest.data(), rest.size(), &got));
  EXPECT_EQ(got, rest.size());
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), chunk.begin() + 1));

  std::vector<ClipFileEvent> events;
  feed.take_file_events(&events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].taken, 0);
  // The event gives the name without its folder.
  EXPECT_EQ(events[0].name, L"big.bin");
  EXPECT_EQ(events[0].bytes, 20 * kMiB);
  feed.on_data(id, chunk.size(), chunk.data(), chunk.size());
  feed.take_file_events(&events);
  EXPECT_EQ(events.size(), 1u) << "one event per item and feed";
}

TEST(ClipFeed, BadDataFailsTheStream) {
  const std::vector<uint8_t> data = bytes(1000, 3);
  const struct {
    const char* what;
    std::function<void(ClipFeed&, uint32_t)> deliver;
  } cases[] = {
      {"offset below received", [&](ClipFeed& f, uint32_t id) {
         f.on_data(id, 0, data.data(), 10);
         f.on_data(id, 5, data.data(), 10);
       }},
      {"offset above received", [&](ClipFeed& f, uint32_t id) { f.on_data(id, 1, data.data(), 10); }},
      {"empty data", [&](ClipFeed& f, uint32_t id) { f.on_data(id, 0, data.data(), 0); }},
      {"beyond what was asked", [&](ClipFeed& f, uint32_t id) {
         // One byte more than the 2 MiB requested.
         std::vector<uint8_t> big((2u << 20) + 1);
         f.on_data(id, 0, big.data(), big.size());
       }},
      {"read failed", [&](ClipFeed& f, uint32_t id) { f.on_read_failed(id); }},
      {"feed closed", [&](ClipFeed& f, uint32_t) { f.close(); }},
  };
  for (const auto& c : cases) {
    Recorder rec;
    // A 2 MiB file: the first read asks for all of it in one request.
    ClipFeed feed(1, 0, {{L"f.bin", 2 * kMiB, 0, 0}}, rec.sender());
    const uint32_t id = feed.open_stream(0);
    std::vector<uint8_t> buffer(100);
    size_t got = 0;
    // The future from std::async waits for its thread when destroyed, and it is declared after the
    // feed and the buffer, so they outlive the read even if an ASSERT leaves early.
    auto reader = std::async(std::launch::async, [&] { return feed.read(id, buffer.data(), 100, &got); });
    ASSERT_TRUE(kvtest::wait_until([&] { return rec.count() == 1; })) << c.what;
    c.deliver(feed, id);
    // In the first case, whether read returns the good ten bytes or already meets the bad chunk
    // behind them depends on timing, so either result is accepted here.
    bool ok = reader.get();
    // A good first chunk is handed out; the next read meets the failure.
    if (ok) ok = feed.read(id, buffer.data(), 100, &got);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_FALSE(feed.read(id, buffer.data(), 100, &got)) << c.what << ": a failed stream stays failed";
  }
}

TEST(ClipFeed, EndOfFileReleasedStreamsAndRefusals) {
  Recorder rec;
  ClipFeed feed(1, 0, items_20mib(), rec.sender());
  EXPECT_EQ(feed.open_stream(0), 0u) << "a folder has no contents";
  // The list has items 0 to 2, so index 3 names nothing; 0 is the id for no stream.
  EXPECT_EQ(feed.open_stream(3), 0u);

  const uint32_t id = feed.open_stream(2);
  std::vector<uint8_t> buffer(64);
  size_t got = 0;
  auto reader = std::async(std::launch::async, [&] { return feed.read(id, buffer.data(), 64, &got); });
  ASSERT_TRUE(kvtest::wait_until([&] { return rec.count() == 1; }));
  // The file is 5 bytes long, so a read of 64 returns what there is instead of waiting for more.
  feed.on_data(id, 0, reinterpret_cast<const uint8_t*>("hello"), 5);
  ASSERT_TRUE(reader.get());
  EXPECT_EQ(got, 5u);
  // Reaching the end is a success with a count of 0, which keeps it apart from a failed stream,
  // where read returns false.
  ASSERT_TRUE(feed.read(id, buffer.data(), 64, &got));
  EXPECT_EQ(got, 0u) << "at the end a read gives nothing";
  EXPECT_EQ(rec.count(), 1u) << "and asks for nothing";

  // Data for a released stream is ignored.
  feed.erase_stream(id);
  feed.on_data(id, 5, reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_FALSE(feed.read(id, buffer.data(), 1, &got));

  rec.refuse = true;
  const uint32_t refused = feed.open_stream(1);
  EXPECT_FALSE(feed.read(refused, buffer.data(), 1, &got)) << "a request the sender refuses fails the stream";

  feed.close();
  EXPECT_EQ(feed.open_stream(2), 0u);
}

TEST(ClipFeed, WaitingReaderGivesUpWithoutData) {
  kvtest::LogCapture log;
  ClipFeed::set_stall_ms_for_tests(200);
  Recorder rec;
  ClipFeed feed(1, 0, {{L"f.bin", 10, 0, 0}}, rec.sender());
  const uint32_t id = feed.open_stream(0);
  uint8_t buffer[10];
  size_t got = 0;
  // No second thread is needed, as nothing will deliver data and read must return by itself.
  // EXPECT rather than ASSERT lets the line below run after a failure; the time limit is static
  // and would otherwise stay in force for later tests.
  EXPECT_FALSE(feed.read(id, buffer, 10, &got));
  ClipFeed::set_stall_ms_for_tests(0);
  EXPECT_EQ(log.count("clip: no data for 200 ms, giving up stream " + std::to_string(id)), 1u);
}

TEST(ClipFeed, StreamIdsAreUniqueAcrossFeeds) {
  Recorder rec;
  ClipFeed a(1, 0, {{L"a", 1, 0, 0}}, rec.sender());
  ClipFeed b(2, 0, {{L"b", 1, 0, 0}}, rec.sender());
  const uint32_t first = a.open_stream(0);
  const uint32_t second = b.open_stream(0);
  EXPECT_NE(first, second);
  // Data with the other feed's id does not reach this one.
  a.on_data(second, 0, reinterpret_cast<const uint8_t*>("x"), 1);
  b.on_read_failed(first);
  uint8_t c = 0;
  size_t got = 0;
  auto reader = std::async(std::launch::async, [&] { return a.read(first, &c, 1, &got); });
  ASSERT_TRUE(kvtest::wait_until([&] { return rec.count() >= 1; }));
  // Had the stray x been taken, this chunk at offset 0 would lie below what was received and fail
  // the stream; the y shows that neither stray call touched it.
  a.on_data(first, 0, reinterpret_cast<const uint8_t*>("y"), 1);
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(c, 'y');
}

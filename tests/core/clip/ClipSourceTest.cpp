/*
 * Tests ClipSource in two halves. The collect tests build folder trees on disk and check which
 * items and paths come out; the serve tests put a 5 MiB file into a batch, queue read requests on
 * the controller end of a link pair and read the replies at the host end. The batch number joins
 * the halves: collect fills two parallel lists, add_batch turns them into a number, and enqueue
 * names that number, an item index and a byte range. Replies arrive asynchronously, so a test
 * waits for messages before it looks at contents or events.
 */
#include <gtest/gtest.h>

#include "core/base/ByteOrder.h"
#include "core/clip/ClipSource.h"
#include "core/clip/ClipWire.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/SharedLinkPair.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

constexpr uint64_t kMiB = 1u << 20;

// Byte i is the low byte of (i * 131) >> 3: i = 1 gives 16, i = 8 gives 131, and i = 16 gives 262,
// kept as 6. The sequence starts over after 2048 bytes, so chunks 256 KiB apart hold the same
// bytes and the offset in front of a chunk is what tells them apart.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131) >> 3);
  return out;
}

// File messages the host link received, until `enough`.
std::vector<Packet> file_messages(kvtest::SharedLinkPair& pair, const std::function<bool(const std::vector<Packet>&)>& enough,
                                  int timeout_ms = 20000) {
  // The wait can also end by timeout, so callers that use the messages assert their count before
  // indexing.
  return kvtest::drain_until(*pair.host, enough, timeout_ms);
}

}  // namespace

TEST(ClipSourceCollect, WalksFoldersAndLeavesOutWhatItCannotOffer) {
  kvtest::TempDir dir;
  CreateDirectoryW((dir / L"docs").c_str(), nullptr);
  CreateDirectoryW((dir / L"docs\\sub").c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(dir / L"docs\\a.txt", "aaa"));
  ASSERT_TRUE(kvtest::write_file(dir / L"docs\\sub\\b.txt", "bb"));
  ASSERT_TRUE(kvtest::write_file(dir / L"top.bin", "t"));
  // A name the peer would refuse (over 512 bytes of UTF-8) is left out alone
  // (each component stays within the 255 bytes of a Linux file name).
  const std::wstring wide_folder = L"docs\\sub\\" + std::wstring(85, L'中');
  ASSERT_TRUE(CreateDirectoryW((dir / wide_folder).c_str(), nullptr));
  // With its parents the folder name takes 9 + 255 = 264 bytes and is offered; this file takes 264
  // + 1 + 255 = 520 and is not. It has only 180 characters, so the byte limit alone rules it out.
  ASSERT_TRUE(kvtest::write_file(dir / (wide_folder + L"\\" + std::wstring(85, L'中')), "x"));

  kvtest::LogCapture log;
  std::vector<ClipItem> items;
  std::vector<std::wstring> paths;
  // A missing path and a drive root do not fail the call as long as other sources remain to be
  // offered.
  ASSERT_TRUE(ClipSource::collect({dir / L"docs", dir / L"missing.txt", dir / L"top.bin", L"C:\\"}, &items, &paths));
  std::vector<std::wstring> names;
  for (const ClipItem& item : items) names.push_back(item.name);
  // Only this copy is sorted, as a folder listing has no order to rely on; items keeps its own
  // order, in which it matches paths index by index.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"docs", L"docs\\a.txt", L"docs\\sub", L"docs\\sub\\b.txt",
                                               L"docs\\sub\\" + std::wstring(85, L'中'), L"top.bin"}));
  // A folder comes before its contents, so the first source is item 0.
  EXPECT_EQ(items[0].attributes & kClipAttributeDirectory, kClipAttributeDirectory);
  EXPECT_EQ(items[0].size, 0u);
  EXPECT_EQ(paths.size(), items.size());
  // `/` binds tighter than `+`, so the prefix goes in front of the finished path. It lets Windows
  // file calls take paths longer than MAX_PATH.
  EXPECT_EQ(paths[0], L"\\\\?\\" + dir / L"docs");
  EXPECT_EQ(log.count("left out"), 1u);
  // What is offered is what the peer takes.
  const std::vector<uint8_t> wire = file_list_build(items);
  std::vector<ClipItem> taken;
  EXPECT_TRUE(file_list_parse(wire.data(), wire.size(), &taken));
}

TEST(ClipSourceCollect, LinksAreFollowedOnlyAtTheTop) {
  kvtest::TempDir dir;
  CreateDirectoryW((dir / L"target").c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(dir / L"target\\inside.txt", "i"));
  CreateDirectoryW((dir / L"copied").c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(dir / L"copied\\own.txt", "o"));
  std::vector<ClipItem> items;
  std::vector<std::wstring> paths;
  {
    // Both links lead to the same folder, so only their position can explain a different result.
    kvtest::Symlink inner(dir / L"copied\\link", dir / L"target", true);
    kvtest::Symlink top(dir / L"toplink", dir / L"target", true);
    ASSERT_TRUE(inner.ok() && top.ok());
    ASSERT_TRUE(ClipSource::collect({dir / L"copied", dir / L"toplink"}, &items, &paths));
  }
  std::vector<std::wstring> names;
  for (const ClipItem& item : items) names.push_back(item.name);
  // The inner link is absent altogether, not offered as an empty folder, while the followed one
  // keeps its own name instead of its target's. The list is compared unsorted: sources in the
  // order given, each folder before its contents.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"copied", L"copied\\own.txt", L"toplink", L"toplink\\inside.txt"}));
}

TEST(ClipSourceCollect, TooManyItemsFailTheWholeOffer) {
  kvtest::TempDir dir;
  CreateDirectoryW((dir / L"many").c_str(), nullptr);
  // With the folder itself this makes 5001 items, and file_list_parse already refuses 4097.
  ASSERT_TRUE(kvtest::make_empty_files(dir / L"many", L"f", 5000));
  // The stale entry shows that a failed call empties the list instead of leaving old items in it.
  std::vector<ClipItem> items{{L"stale"}};
  std::vector<std::wstring> paths;
  EXPECT_FALSE(ClipSource::collect({dir / L"many"}, &items, &paths));
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(ClipSource::collect({L"C:\\"}, &items, &paths)) << "a drive root offers nothing";
}

// Gives each test a batch ready to be served: item 0 of batch_ is five.bin, and content_ holds its
// bytes for comparison. A failed ASSERT in SetUp keeps the test body from running. Members are
// destroyed in reverse order, so source_ goes before the links and the folder it reads from.
class ClipSourceServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok);
    content_ = pattern(5 * kMiB);
    ASSERT_TRUE(kvtest::write_file(dir_ / L"five.bin", content_));
    std::vector<ClipItem> items;
    std::vector<std::wstring> paths;
    ASSERT_TRUE(ClipSource::collect({dir_ / L"five.bin"}, &items, &paths));
    // The argument order is the reverse of collect's: paths first, then items.
    batch_ = source_.add_batch(paths, items);
  }

  kvtest::TempDir dir_;
  kvtest::SharedLinkPair pair_;
  ClipSource source_;
  std::string content_;
  uint32_t batch_ = 0;
};

TEST_F(ClipSourceServe, AnswersInQuarterMebibyteChunks) {
  // The range reaches to 6 MiB but the file ends at 5 MiB, so only the 1 MiB that exists is sent.
  // The request number, 41, comes back in `a`.
  source_.enqueue(pair_.controller, 41, batch_, 0, 4 * kMiB, 2 * kMiB);
  const std::vector<Packet> got = file_messages(pair_, [](const std::vector<Packet>& m) { return m.size() >= 4; });
  ASSERT_EQ(got.size(), 4u) << "1 MiB remains after 4 MiB: four messages of 256 KiB";
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].sub, kClipSubData);
    EXPECT_EQ(got[i].a, 41u);
    const uint64_t offset = get_u64(got[i].payload.data());
    // A payload is the 8-byte file offset followed by the data. For i = 3 the offset is 4194304 +
    // 3 * 262144 = 4980736, and that chunk ends exactly at 5 MiB.
    EXPECT_EQ(offset, 4 * kMiB + i * (256u << 10));
    ASSERT_EQ(got[i].payload.size(), 8u + (256u << 10));
    EXPECT_EQ(0, memcmp(got[i].payload.data() + 8, content_.data() + offset, 256u << 10));
  }
  std::vector<ClipFileEvent> events;
  source_.take_file_events(&events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].taken, 1);
  EXPECT_EQ(events[0].name, L"five.bin");
  EXPECT_EQ(events[0].path, dir_ / L"five.bin");
  // The event carries the size of the whole file, not the 1 MiB this request sent.
  EXPECT_EQ(events[0].bytes, 5 * kMiB);
  source_.enqueue(pair_.controller, 42, batch_, 0, 0, 16);
  // Waiting for an answer makes sure the source has got to the second request before the events
  // are taken again.
  file_messages(pair_, [](const std::vector<Packet>& m) { return !m.empty(); });
  source_.take_file_events(&events);
  EXPECT_EQ(events.size(), 1u) << "one event per item and batch";
}

TEST_F(ClipSourceServe, OffsetsAtAndPastTheEnd) {
  source_.enqueue(pair_.controller, 7, batch_, 0, 5 * kMiB, kMiB);  // nothing to send, no failure
  source_.enqueue(pair_.controller, 8, batch_, 0, 5 * kMiB + 1, kMiB);
  source_.enqueue(pair_.controller, 9, batch_, 1, 0, kMiB);  // no such item
  const std::vector<Packet> got = file_messages(pair_, [](const std::vector<Packet>& m) { return m.size() >= 2; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sub, kClipSubReadFailed);
  // Request 7 was queued first, so finding 8 at the front shows that a read exactly at the end
  // sent nothing.
  EXPECT_EQ(got[0].a, 8u);
  EXPECT_TRUE(got[0].payload.empty());
  EXPECT_EQ(got[1].a, 9u);
}

TEST_F(ClipSourceServe, DisplacedBatchesFail) {
  // Four newer batches push out the one from SetUp. The file still exists and the requested range
  // is valid, so the failure comes from the batch number.
  for (int i = 0; i < 4; ++i) source_.add_batch({dir_ / L"five.bin"}, {{L"five.bin", 5 * kMiB, 0, 0}});
  source_.enqueue(pair_.controller, 3, batch_, 0, 0, 100);
  const std::vector<Packet> got = file_messages(pair_, [](const std::vector<Packet>& m) { return !m.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sub, kClipSubReadFailed);
}

TEST_F(ClipSourceServe, QueuedRequestsNeverReachALinkThatIsGone) {
  // The test does not read the host's side, so the server soon waits on the
  // link's queue with many requests behind it; then the owner drops its link,
  // still open. The source holds it only while it looks at the queue or sends
  // a chunk, so the link goes with its last look, and none of the requests
  // left behind reaches it.
  for (int i = 0; i < 64; ++i) source_.enqueue(pair_.controller, 100 + i, batch_, 0, 0, 2 * kMiB);
  ASSERT_TRUE(kvtest::wait_until([&] { return pair_.controller->queued() > kClipSourcePauseQueued; }, 30000));
  // Taken before the reset, the weak pointer shows when the link is destroyed without keeping it
  // alive.
  std::weak_ptr<Link> weak = pair_.controller;
  pair_.controller.reset();
  EXPECT_TRUE(kvtest::wait_until([&] { return weak.expired(); }, 30000))
      << "the source kept the link its owner dropped";
  source_.stop();
  // The source serves again after a stop, on a new link.
  kvtest::SharedLinkPair fresh;
  ASSERT_TRUE(fresh.ok);
  const uint32_t again = source_.add_batch({dir_ / L"five.bin"}, {{L"five.bin", 5 * kMiB, 0, 0}});
  source_.enqueue(fresh.controller, 1, again, 0, 0, 10);
  const std::vector<Packet> got = kvtest::drain_until(*fresh.host, [](const std::vector<Packet>& m) { return !m.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sub, kClipSubData);
}

/*
 * Follows a picture trace through its whole life: marks are written to a text file per process,
 * and the files of two processes are joined into a table of stage times. The fixture tests open a
 * trace in a temporary folder, note stages for the current picture or under an explicit key, and
 * read the file back with a small parser. The key tests check what tells two byte buffers apart,
 * since the key links one picture's marks across files. The table tests write trace files by hand,
 * with times chosen so that the percentiles can be worked out on paper.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/PictureTrace.h"
#include "core/base/PictureTraceTable.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using kvtest::TempDir;

namespace {

using Mark = std::tuple<unsigned long long, unsigned, long long>;  // key, stage, time

struct TraceFile {
  long long frequency = 0;
  unsigned long pid = 0;
  std::vector<Mark> marks;
};

// Reads the header line and then the mark lines. A mark counts only when its three fields all
// convert, so a half-written line is dropped. A header that does not match leaves the frequency
// and pid at 0, which the checks on them would catch.
TraceFile parse(const std::string& text) {
  TraceFile f;
  std::istringstream in(text);
  std::string line;
  if (std::getline(in, line)) sscanf(line.c_str(), "picture-trace %lld %lu", &f.frequency, &f.pid);
  while (std::getline(in, line)) {
    Mark m;
    if (sscanf(line.c_str(), "m %llx %u %lld", &std::get<0>(m), &std::get<1>(m), &std::get<2>(m)) == 3)
      f.marks.push_back(m);
  }
  return f;
}

unsigned stage(PictureStage s) { return static_cast<unsigned>(s); }

// Each test leaves the trace off, as the rest of the process expects it.
class PictureTraceTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, and before dir is destroyed, so the trace is closed while the
  // owner of its folder still exists.
  void TearDown() override { picture_trace_close(); }
  TempDir dir;
};

TEST_F(PictureTraceTest, KeptMarksTakeTheKeyTheyAreBoundToAndLonePicturesGetKeysOfTheirOwn) {
  ASSERT_TRUE(picture_trace_open(dir.path()));
  ASSERT_TRUE(picture_trace_on());
  const std::wstring file = picture_trace_file();
  EXPECT_EQ(file, dir / (L"picture-trace-" + std::to_wstring(GetCurrentProcessId()) + L".txt"));

  // The host's road: marks before the bytes exist, then the bytes name them.
  picture_note_at(PictureStage::Captured, 100);
  picture_note_at(PictureStage::Converted, 110);
  // Binding gives the key to the two notes made above, which is why the file shows 0x1234 on the
  // marks at 100 and 110 as well as on the one at 120.
  picture_bind(0x1234);
  picture_note_at(PictureStage::Encoded, 120);  // named now: written at once
  picture_end();
  // A picture that never got bytes.
  picture_note_at(PictureStage::Captured, 200);
  picture_end();
  // The controller's road: named first, marked by the layers below.
  picture_begin(0x5678);
  picture_note_at(PictureStage::Decoded, 300);
  picture_begin(0x9abc);  // the next picture ends the one before
  picture_note_at(PictureStage::Presented, 400);
  picture_end();
  picture_note_at(PictureStage::Uploaded, 0);  // no time: nothing
  picture_mark(0x42, PictureStage::Written, 500);
  // The trace is still open when the file is read below, so the marks have to be flushed first.
  picture_trace_flush();

  const TraceFile f = parse(kvtest::read_file(file));
  EXPECT_GT(f.frequency, 0);
  EXPECT_EQ(f.pid, GetCurrentProcessId());
  // Three marks for 0x1234, one for the lone picture, one each for 0x5678 and 0x9abc, and the
  // direct one for 0x42; the note with time 0 adds none.
  ASSERT_EQ(f.marks.size(), 7u);
  const std::vector<Mark> named = {Mark{0x1234, stage(PictureStage::Captured), 100},
                                   Mark{0x1234, stage(PictureStage::Converted), 110},
                                   Mark{0x1234, stage(PictureStage::Encoded), 120}};
  EXPECT_EQ(std::vector<Mark>(f.marks.begin(), f.marks.begin() + 3), named);
  const auto [lone, lone_stage, lone_at] = f.marks[3];
  EXPECT_NE(lone & (1ull << 63), 0u) << "a lone picture's key can never be a picture's bytes' key";
  EXPECT_EQ(lone_stage, stage(PictureStage::Captured));
  EXPECT_EQ(lone_at, 200);
  EXPECT_EQ(f.marks[4], (Mark{0x5678, stage(PictureStage::Decoded), 300}));
  EXPECT_EQ(f.marks[5], (Mark{0x9abc, stage(PictureStage::Presented), 400}));
  EXPECT_EQ(f.marks[6], (Mark{0x42, stage(PictureStage::Written), 500}));
  EXPECT_NE(picture_lone_key(), picture_lone_key());
}

TEST_F(PictureTraceTest, OffWritesNothingAndTheEnvironmentSwitchesIt) {
  ASSERT_TRUE(picture_trace_open(dir.path()));
  const std::wstring file = picture_trace_file();
  picture_trace_close();
  EXPECT_FALSE(picture_trace_on());
  EXPECT_TRUE(picture_trace_file().empty());
  // The baseline is read after closing, so whatever closing itself writes is not mistaken for
  // output of the calls below.
  const std::string before = kvtest::read_file(file);
  picture_note_at(PictureStage::Captured, 100);
  picture_bind(7);
  picture_mark(7, PictureStage::Queued, 110);
  picture_end();
  picture_trace_flush();
  EXPECT_EQ(kvtest::read_file(file), before);

  struct Case {
    const char* name;
    std::optional<std::wstring> value;
    bool on;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"empty", L"", false},
      {"a folder", dir.path(), true},
      {"a missing folder", dir / L"missing", false},
  };
  // The order matters: the missing folder comes right after the case that turned the trace on, so
  // it passes only if picture_trace_from_env also ends a trace that is already running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::EnvOverride env(L"KELVARON_PICTURE_TRACE", c.value);
    picture_trace_from_env();
    EXPECT_EQ(picture_trace_on(), c.on);
    EXPECT_EQ(!picture_trace_file().empty(), c.on);
  }
}

TEST(PictureKeyTest, TheSameBytesGiveTheSameKeyAndAnyOtherEndOrLengthAnother) {
  std::vector<uint8_t> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const uint64_t key = picture_key(big.data(), big.size());
  EXPECT_EQ(key & (1ull << 63), 0u);
  EXPECT_EQ(picture_key(std::vector<uint8_t>(big).data(), big.size()), key);
  std::set<uint64_t> keys{key};
  std::vector<uint8_t> tail = big;
  tail.back() ^= 1;
  keys.insert(picture_key(tail.data(), tail.size()));
  std::vector<uint8_t> head = big;
  head.front() ^= 1;
  keys.insert(picture_key(head.data(), head.size()));
  keys.insert(picture_key(big.data(), big.size() - 1));
  const uint8_t small[3] = {1, 2, 3};
  keys.insert(picture_key(small, 3));
  keys.insert(picture_key(small, 2));
  keys.insert(picture_key(nullptr, 0));
  // Seven different inputs: the big buffer, its last byte changed, its first byte changed, one
  // byte shorter, {1, 2, 3}, {1, 2} and the empty input. One collision would leave the set at six.
  EXPECT_EQ(keys.size(), 7u);
}

// A host's file and a controller's, at 1000 counts a second (1 count = 1 ms).
TEST(PictureTraceTableTest, JoinsBothSidesIntoStagesAndTheStagesDroppedPicturesReached) {
  TempDir dir;
  std::string host = "picture-trace 1000 11\n";
  std::string controller = "picture-trace 1000 22\n";
  auto mark = [](std::string* file, unsigned long long key, PictureStage s, long long at) {
    char line[64];
    snprintf(line, sizeof line, "m %016llx %u %lld\n", key, stage(s), at);
    *file += line;
  };
  // Ten whole roads, the i-th 2i ms longer from reception to decoding.
  for (unsigned long long i = 0; i < 10; ++i) {
    // Captures run from 1000 to 1900, all inside the window 1000 to 2000 used below, and the first
    // sits exactly on its lower edge.
    const long long t = 1000 + 100 * static_cast<long long>(i);
    mark(&host, i + 1, PictureStage::Captured, t);
    mark(&host, i + 1, PictureStage::Converted, t + 2);
    mark(&host, i + 1, PictureStage::Encoded, t + 10);
    mark(&host, i + 1, PictureStage::Queued, t + 11);
    mark(&host, i + 1, PictureStage::Written, t + 12);
    mark(&controller, i + 1, PictureStage::Received, t + 13);
    mark(&controller, i + 1, PictureStage::Reassembled, t + 14);
    mark(&controller, i + 1, PictureStage::Decoded, t + 20 + 2 * static_cast<long long>(i));
    mark(&controller, i + 1, PictureStage::Presented, t + 30 + 2 * static_cast<long long>(i));
  }
  // Left at the source, lost after reassembly, and one captured outside the window.
  mark(&host, 1ull << 63 | 1, PictureStage::Captured, 1500);
  // Picture 50 has no Encoded, Written or Received marks, so the stages it did reach are joined
  // directly: Captured to Queued takes 10 ms and Queued to Reassembled another 10.
  mark(&host, 50, PictureStage::Captured, 1600);
  mark(&host, 50, PictureStage::Queued, 1610);
  mark(&controller, 50, PictureStage::Reassembled, 1620);
  mark(&host, 60, PictureStage::Captured, 9000);
  mark(&host, 1, PictureStage::Captured, 1001);  // the same bytes again keep the first marks
  controller += "m 00000000000000";               // half a line, as a killed process leaves it
  ASSERT_TRUE(kvtest::write_file(dir / L"host.txt", host));
  ASSERT_TRUE(kvtest::write_file(dir / L"controller.txt", controller));

  PictureTraceTable t;
  std::string error;
  ASSERT_TRUE(build_picture_table({dir / L"host.txt", dir / L"controller.txt"}, 1000, 2000, &t, &error)) << error;
  EXPECT_EQ(t.captured, 12u);
  EXPECT_EQ(t.presented, 10u);
  EXPECT_EQ(t.dropped_at[stage(PictureStage::Captured)], 1u);
  EXPECT_EQ(t.dropped_at[stage(PictureStage::Reassembled)], 1u);

  struct Row {
    PictureStage from, to;
    size_t pictures;
    double p50, p95;
  };
  // A row joins two marks that follow each other in one picture, and rows are listed by the later
  // stage first and the earlier one second. The percentiles are measured values, not interpolated
  // ones: of the ten times 6, 8, ... 24 the fifth, 14, is p50 and the tenth, 24, is p95.
  const Row expected[] = {
      {PictureStage::Captured, PictureStage::Converted, 10, 2, 2},
      {PictureStage::Converted, PictureStage::Encoded, 10, 8, 8},
      {PictureStage::Captured, PictureStage::Queued, 1, 10, 10},
      {PictureStage::Encoded, PictureStage::Queued, 10, 1, 1},
      {PictureStage::Queued, PictureStage::Written, 10, 1, 1},
      {PictureStage::Written, PictureStage::Received, 10, 1, 1},
      {PictureStage::Queued, PictureStage::Reassembled, 1, 10, 10},
      {PictureStage::Received, PictureStage::Reassembled, 10, 1, 1},
      {PictureStage::Reassembled, PictureStage::Decoded, 10, 14, 24},  // 6, 8, ... 24
      {PictureStage::Decoded, PictureStage::Presented, 10, 10, 10},
  };
  ASSERT_EQ(t.rows.size(), std::size(expected));
  for (size_t i = 0; i < t.rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.rows[i].from, expected[i].from);
    EXPECT_EQ(t.rows[i].to, expected[i].to);
    EXPECT_EQ(t.rows[i].pictures, expected[i].pictures);
    EXPECT_DOUBLE_EQ(t.rows[i].p50_ms, expected[i].p50);
    EXPECT_DOUBLE_EQ(t.rows[i].p95_ms, expected[i].p95);
  }
  // From capture to presentation the i-th road takes 30 + 2i ms, so the times run from 30 to 48,
  // with 38 in fifth place. The two dropped pictures have no such time.
  EXPECT_EQ(t.whole.pictures, 10u);
  EXPECT_DOUBLE_EQ(t.whole.p50_ms, 38);
  EXPECT_DOUBLE_EQ(t.whole.p95_ms, 48);

  const std::string text = format_picture_table(t, "x| ");
  EXPECT_NE(text.find("x| reassembled -> decoded"), std::string::npos) << text;
  EXPECT_NE(text.find("never presented: 2 of 12 captured (16.7%); last seen captured 1, reassembled 1"),
            std::string::npos)
      << text;

  // Without a window every picture counts.
  ASSERT_TRUE(build_picture_table({dir / L"host.txt", dir / L"controller.txt"}, 0, 0, &t, &error)) << error;
  EXPECT_EQ(t.captured, 13u);
}

// a.txt is valid in itself, so each refusal comes from the second file. The b.txt case differs in
// the header's count rate, 1000 against 10000000; its other pid is no obstacle, as the joining
// test above uses 11 and 22.
TEST(PictureTraceTableTest, RefusesFilesItCannotJoin) {
  TempDir dir;
  ASSERT_TRUE(kvtest::write_file(dir / L"a.txt", "picture-trace 1000 1\n"));
  ASSERT_TRUE(kvtest::write_file(dir / L"b.txt", "picture-trace 10000000 2\n"));
  ASSERT_TRUE(kvtest::write_file(dir / L"c.txt", "something else\n"));
  struct Case {
    const wchar_t* second;
    const char* error;
  } cases[] = {
      {L"b.txt", "different clocks"},
      {L"c.txt", "not a picture trace"},
      {L"missing.txt", "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.error);
    PictureTraceTable t;
    std::string error;
    EXPECT_FALSE(build_picture_table({dir / L"a.txt", dir / c.second}, 0, 0, &t, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace

/*
 * Feeds encoded frames with made-up sizes and times to a StreamRecorder and checks the files, the
 * status, the log and the return value of write_frame, which is true when the recorder wants a key
 * frame from the sender. A part can open only at a key frame, so what happens between a lost or
 * refused part and the next key frame is the core of most cases. Times are milliseconds passed in
 * by the test, so nothing waits on a clock. The last test covers the naming of recordings and
 * needs no recorder.
 */
#include <gtest/gtest.h>

#include "engine/record/StreamRecorder.h"
#include "media/decode/HevcParser.h"
#include "support/DecodeTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using namespace kvtest;

namespace {

// Holds the frames of a VP9 clip and a folder for the parts. Without at least a key frame and one
// other frame the tests are skipped.
class StreamRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frames_ = read_ivf_frames(decode_file("vp9_420.ivf"));
    if (frames_.size() < 2) GTEST_SKIP() << "decode fixtures missing";
  }
  // VP9: frame 0 is a key frame, the others are not.
  bool feed(StreamRecorder& r, size_t frame, uint32_t w, uint32_t h, int64_t t) {
    // The index wraps around at the end of the clip. The size passed on is only what the recorder
    // is told; the frame's data stays the same, so any size change can be played.
    const auto& f = frames_[frame % frames_.size()];
    return r.write_frame(3, w, h, f.data(), f.size(), frame % frames_.size() == 0, t);
  }
  std::vector<std::vector<uint8_t>> frames_;
  TempDir dir_;
};

}  // namespace

TEST_F(StreamRecorderTest, SizeChangeStartsANewPartAtTheNextKeyFrame) {
  LogCapture log;
  StreamRecorder r;
  ASSERT_TRUE(r.start(dir_.path(), L"base"));
  EXPECT_EQ(log.count("recording: started"), 1u);
  EXPECT_FALSE(feed(r, 0, 1920, 1080, 1000));
  EXPECT_FALSE(feed(r, 1, 1920, 1080, 1033));
  EXPECT_EQ(log.count("recording: part 1, 1920x1080 VP9"), 1u);
  const RecordingStatus during = r.status();
  EXPECT_EQ(during.frames, 2u);
  // From the first frame's time to the last one's: 1033 - 1000.
  EXPECT_EQ(during.duration_ms, 33);
  EXPECT_GT(during.bytes, 0u);
  EXPECT_EQ(during.path, dir_ / L"base.mkv");

  EXPECT_FALSE(feed(r, 1, 1280, 720, 1066)) << "the last key frame is less than 500 ms old";
  EXPECT_EQ(log.count("recording: the picture changed to 1280x720 VP9, starting a new part"), 1u);
  // 600 ms after the key frame at 1000, so the 500 ms limit no longer holds the request back.
  EXPECT_TRUE(feed(r, 2, 1280, 720, 1600)) << "no part open: a key frame is asked for";
  EXPECT_FALSE(feed(r, 0, 1280, 720, 1700));
  EXPECT_EQ(log.count("recording: part 2, 1280x720 VP9"), 1u);
  EXPECT_EQ(r.status().path, dir_ / L"base-2.mkv");
  r.stop();
  EXPECT_FALSE(r.is_recording());
  const RecordingStatus after = r.status();
  EXPECT_EQ(after.parts, 2u);
  // Two frames in part 1 and the key frame at 1700 in part 2. Those at 1066 and 1600 came while no
  // part was open and were not written.
  EXPECT_EQ(after.frames, 3u);
  EXPECT_EQ(log.count("recording: stopped, 2 part(s), 3 frame(s)"), 1u);
  EXPECT_TRUE(file_exists(dir_ / L"base.mkv"));
  EXPECT_TRUE(file_exists(dir_ / L"base-2.mkv"));
}

TEST_F(StreamRecorderTest, ExistingPartsAreNeverOverwritten) {
  ASSERT_TRUE(write_file(dir_ / L"base.mkv", "one"));
  ASSERT_TRUE(write_file(dir_ / L"base-2.mkv", "two"));
  LogCapture log;
  StreamRecorder r;
  ASSERT_TRUE(r.start(dir_.path(), L"base"));
  EXPECT_FALSE(feed(r, 0, 320, 240, 10));
  // The first free name is taken, while the part number in the log counts the parts of this
  // recording and so is still 1.
  EXPECT_EQ(r.status().path, dir_ / L"base-3.mkv");
  EXPECT_EQ(log.count("recording: part 1, 320x240 VP9"), 1u);
  r.stop();
  EXPECT_EQ(read_file(dir_ / L"base.mkv"), "one");
  EXPECT_EQ(read_file(dir_ / L"base-2.mkv"), "two");

  // Every one of the hundred names taken: the part is refused.
  for (int n = 3; n <= 100; ++n) ASSERT_TRUE(write_file(dir_ / (L"full-" + std::to_wstring(n) + L".mkv"), "x"));
  ASSERT_TRUE(write_file(dir_ / L"full.mkv", "x"));
  ASSERT_TRUE(write_file(dir_ / L"full-2.mkv", "x"));
  StreamRecorder full;
  ASSERT_TRUE(full.start(dir_.path(), L"full"));
  EXPECT_TRUE(feed(full, 0, 320, 240, 10)) << "no part: the next key frame retries";
  // Fails as well, but only 10 ms after the last request, so no new one is made.
  EXPECT_FALSE(feed(full, 0, 320, 240, 20));
  EXPECT_EQ(log.count("recording: cannot start a part"), 1u) << "one warning per run of failures";
  EXPECT_EQ(full.status().parts, 0u);
  EXPECT_EQ(read_file(dir_ / L"full.mkv"), "x");
  EXPECT_FALSE(file_exists(dir_ / L"full-101.mkv"));
}

TEST_F(StreamRecorderTest, KeyFramesAreAskedForEveryFiveSeconds) {
  StreamRecorder r;
  ASSERT_TRUE(r.start(dir_.path(), L"keys"));
  std::vector<int64_t> asked;
  EXPECT_FALSE(feed(r, 0, 320, 240, 1000));
  for (int64_t t = 1100; t <= 7000; t += 100)
    if (feed(r, 1, 320, 240, t)) asked.push_back(t);
  // Five seconds after the key frame at 1000. The frames up to 7000 bring no second request,
  // though no key frame has come yet.
  EXPECT_EQ(asked, (std::vector<int64_t>{6000}));

  // Starting in the middle of a group of pictures: asked at most every 500 ms.
  StreamRecorder late;
  ASSERT_TRUE(late.start(dir_.path(), L"late"));
  asked.clear();
  for (int64_t t = 100; t <= 1500; t += 100)
    if (feed(late, 1, 320, 240, t)) asked.push_back(t);
  // The first frame asks at once, then 500 ms must pass each time; the next request would be due
  // at 1600, after the loop.
  EXPECT_EQ(asked, (std::vector<int64_t>{100, 600, 1100}));
  EXPECT_EQ(late.status().parts, 0u);
}

// A first key frame whose parameter sets are broken starts no part: warned
// once for the run of failures, retried at each key frame.
TEST_F(StreamRecorderTest, BrokenFirstKeyFrameIsRetriedAtTheNext) {
  const auto units = split_access_units(decode_file("hevc420.hevc"), true);
  ASSERT_FALSE(units.empty()) << "decode fixtures missing";
  const std::vector<uint8_t>& good = units[0];
  std::vector<uint8_t> broken;  // the key frame without its VPS
  for (const NalUnit& u : split_annexb(good.data(), good.size())) {
    if (u.nal_unit_type == kHevcNalVps) continue;
    // The units come without their start codes, so each one kept gets one again to form a valid
    // stream.
    broken.insert(broken.end(), {0, 0, 0, 1});
    broken.insert(broken.end(), u.data, u.data + u.size);
  }
  LogCapture log;
  StreamRecorder r;
  ASSERT_TRUE(r.start(dir_.path(), L"hevc"));
  EXPECT_TRUE(r.write_frame(2, 320, 240, broken.data(), broken.size(), true, 100));
  // 600 ms after the first failure: a key frame is asked for again, but the warning isn't
  // repeated.
  EXPECT_TRUE(r.write_frame(2, 320, 240, broken.data(), broken.size(), true, 700));
  EXPECT_EQ(log.count("recording: cannot start a part (the first key frame carries no parameter sets)"), 1u);
  // The good key frame opens part 1: failed attempts use up no part number, and their frames
  // aren't counted.
  EXPECT_FALSE(r.write_frame(2, 320, 240, good.data(), good.size(), true, 1300));
  EXPECT_EQ(log.count("recording: part 1, 320x240 H265"), 1u);
  EXPECT_EQ(r.status().frames, 1u);
}

TEST_F(StreamRecorderTest, FolderThatCannotBeMade) {
  // A plain file stands where the parent folder would have to be, so the folder can't be made.
  ASSERT_TRUE(write_file(dir_ / L"file", "x"));
  StreamRecorder r;
  std::string error;
  EXPECT_FALSE(r.start(dir_ / L"file\\sub", L"x", &error));
  EXPECT_EQ(error.rfind("无法创建录像文件夹：", 0), 0u) << error;
  EXPECT_FALSE(r.is_recording());
  // A recorder that didn't start ignores frames and asks for no key frame.
  EXPECT_FALSE(feed(r, 0, 320, 240, 10));
}

TEST(RecordingFileName, CleansCutsAndStamps) {
  SYSTEMTIME t{};
  t.wYear = 2026, t.wMonth = 3, t.wDay = 9, t.wHour = 7, t.wMinute = 5, t.wSecond = 4;
  // Forbidden characters and tabs become underscores, and dots and spaces at the end are cut; if
  // nothing is left, the program's name is used. The name is held to 40 UTF-16 units without
  // splitting a pair: 39 letters and an emoji make 41, so the emoji goes whole, while 38 and the
  // emoji make exactly 40 and only the z is dropped.
  struct Case {
    std::wstring peer, want;
  } cases[] = {
      {L"a/b:c. ", L"a_b_c_20260309_070504"},
      {L". . .", L"Kelvaron_20260309_070504"},
      {L"", L"Kelvaron_20260309_070504"},
      {L"x\ty*?\"<>|", L"x_y_______20260309_070504"},
      {std::wstring(39, L'n') + L"\xD83D\xDE00", std::wstring(39, L'n') + L"_20260309_070504"},
      {std::wstring(38, L'n') + L"\xD83D\xDE00z", std::wstring(38, L'n') + L"\xD83D\xDE00_20260309_070504"},
  };
  for (const Case& c : cases) EXPECT_EQ(recording_file_name_at(c.peer, t), c.want);
  const std::wstring now = recording_file_name(L"a/b:c. ");
  EXPECT_EQ(now.rfind(L"a_b_c_", 0), 0u);
  // "a_b_c_" is 6 characters, the stamp 15: eight for the date, an underscore and six for the
  // time.
  EXPECT_EQ(now.size(), 6u + 15u);
  const std::wstring folder = default_recording_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.substr(folder.size() - 9), L"\\Kelvaron");
}

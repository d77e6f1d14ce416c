// Recording parts written here are read afterwards by ffprobe, ffmpeg,
// mkvmerge and mkvinfo (tests/fixtures/media/check_streams.py) against the
// expectations written beside them.
#include <gtest/gtest.h>

#include <cstring>

#include "media/decode/HevcParser.h"
#include "media/decode/HevcUnits.h"
#include "media/encode/KeyFrame.h"
#include "media/record/MatroskaWriter.h"
#include "support/ChildProcess.h"
#include "support/DecodeTestSupport.h"
#include "support/MediaTestSupport.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using namespace kvtest;

namespace {

// Goes through uint8_t because plain char may be signed: a byte such as 0xA3 would then compare as
// a negative number against the tables below.
std::vector<uint8_t> file_bytes(const std::wstring& path) {
  const std::string s = read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The fixed beginning of every part up to the Tracks element.
std::vector<uint8_t> expected_head(bool finished) {
  // The EBML header is 5 bytes of ID and size plus a 35-byte body (0xA3 is 0x80 | 35), so it ends
  // at offset 40. The four-byte Segment ID follows, which puts the Segment size at 44 and the
  // Segment's content at 52.
  std::vector<uint8_t> h = {0x1A, 0x45, 0xDF, 0xA3, 0xA3, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81, 0x01,
                            0x42, 0xF2, 0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x88};
  for (char c : std::string("matroska")) h.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : {0x42, 0x87, 0x81, 0x04, 0x42, 0x85, 0x81, 0x02, 0x18, 0x53, 0x80, 0x67}) h.push_back(b);
  // A finished part stops at 44 bytes here, since its Segment size and SeekHead are checked
  // separately by the caller. An unfinished part has fixed bytes up to 180: a size with all value
  // bits set, which EBML reads as unknown, then a Void element of 1 + 8 + 0x77 (119) = 128 bytes,
  // and 52 + 128 = 180.
  if (!finished) {
    for (uint8_t b : {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) h.push_back(b);
    for (uint8_t b : {0xEC, 0x01, 0, 0, 0, 0, 0, 0, 0x77}) h.push_back(b);
    h.resize(180, 0);
  }
  return h;
}

// Info's size byte 0xA8 stands for 40 bytes: 7 for the timestamp scale of 1000000 and 11 each for
// the two strings and the duration. With the 5 bytes before them and the Tracks ID after them this
// makes 49 bytes. A changed string length needs its own size byte and 0xA8 changed too, and moves
// the 229-byte minimum used by the tests.
std::vector<uint8_t> expected_info(double duration) {
  std::vector<uint8_t> h = {0x15, 0x49, 0xA9, 0x66, 0xA8, 0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40, 0x4D, 0x80, 0x88};
  for (char c : std::string("Kelvaron")) h.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : {0x57, 0x41, 0x88}) h.push_back(b);
  for (char c : std::string("Kelvaron")) h.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : {0x44, 0x89, 0x88}) h.push_back(b);
  uint64_t bits;
  // Copies the bit pattern of the double, which the loop then emits highest byte first as EBML
  // floats require; 5000.0 becomes 40 B3 88 followed by five zero bytes.
  std::memcpy(&bits, &duration, 8);
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (uint8_t b : {0x16, 0x54, 0xAE, 0x6B}) h.push_back(b);
  return h;  // bytes 180..228
}

// The first `n` bytes after the first occurrence of `id` in `bytes`.
std::vector<size_t> find_all(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& id) {
  // Returns the offset of each match, not the bytes after it, and overlapping matches count. The
  // whole range is scanned without parsing, so an ID that happened to occur inside frame data
  // would be reported as well.
  std::vector<size_t> at;
  // Adding to i rather than subtracting from bytes.size() keeps the unsigned arithmetic from
  // wrapping when bytes is shorter than id; the result is then empty.
  for (size_t i = 0; i + id.size() <= bytes.size(); ++i)
    if (std::equal(id.begin(), id.end(), bytes.begin() + static_cast<long>(i))) at.push_back(i);
  return at;
}

// One input of the codec test. The first entry of frames goes to open and the rest to write_frame,
// so at least two are needed to exercise both.
struct Part {
  const char* file;
  const char* codec_name;
  FrameCodec codec;
  std::vector<std::vector<uint8_t>> frames;
};

// The times and keys run in parallel, one entry per frame in file order. The strings are put into
// the JSON unescaped, so they must hold no quote or backslash. A failed ASSERT inside returns from
// this helper only; the calling test carries on, marked as failed.
void write_expectation(const std::wstring& path, const std::string& file, const std::string& codec, int w, int h,
                       const std::vector<int64_t>& times, const std::vector<int>& keys, bool killed) {
  std::string json = "{\"kind\":\"mkv\",\"file\":\"" + file + "\",\"codec_name\":\"" + codec +
                     "\",\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + ",\"times\":[";
  for (size_t i = 0; i < times.size(); ++i) json += (i ? "," : "") + std::to_string(times[i]);
  json += "],\"keys\":[";
  for (size_t i = 0; i < keys.size(); ++i) json += (i ? "," : "") + std::to_string(keys[i]);
  json += std::string("],\"killed\":") + (killed ? "true" : "false") + "}";
  ASSERT_TRUE(write_file(path, json));
}

}  // namespace

// A size of 126 fits one byte as 0x80 | 126 = 0xFE. 127 would give 0xFF, the pattern reserved for
// an unknown size, so it takes two bytes, 40 7F. The integer 0 still occupies one byte, and
// 1000000 uses only the three bytes 0F 42 40.
TEST(Matroska, EbmlEncodingRules) {
  std::vector<uint8_t> out;
  put_ebml_size(&out, 126);
  put_ebml_size(&out, 127);
  put_ebml_uint(&out, 0xD7, 0);
  put_ebml_uint(&out, 0x2AD7B1, 1000000);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xFE, 0x40, 0x7F, 0xD7, 0x81, 0x00, 0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40}));
}

// Every codec's part passes every reader, with the frames, key flags and
// times written.
TEST(Matroska, PartsOfEveryCodecPassTheReaders) {
  const std::wstring dir = media_out_dir();
  ASSERT_FALSE(dir.empty()) << "KELVARON_TEST_MEDIA_DIR unset";
  CreateDirectoryW(dir.c_str(), nullptr);
  std::vector<Part> parts = {
      {"record_vp9.mkv", "vp9", FrameCodec::Vp9, read_ivf_frames(decode_file("vp9_420.ivf"))},
      {"record_h264.mkv", "h264", FrameCodec::H264, split_access_units(decode_file("h264.h264"), false)},
      {"record_hevc.mkv", "hevc", FrameCodec::Hevc, split_access_units(decode_file("hevc420.hevc"), true)},
      {"record_hevc10.mkv", "hevc", FrameCodec::Hevc, split_access_units(decode_file("hevc10.hevc"), true)},
  };
  for (const Part& part : parts) {
    SCOPED_TRACE(part.file);
    ASSERT_GE(part.frames.size(), 2u) << "decode fixtures missing";
    // Widens the name one char at a time, which is correct only while the file names are plain
    // ASCII.
    const std::wstring path = dir + L"\\" + std::wstring(part.file, part.file + strlen(part.file));
    MatroskaWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, part.codec, 320, 240, part.frames[0].data(), part.frames[0].size(), &error)) << error;
    // open already writes frame 0 as a key frame at time 0, so both lists start with it and the
    // loop starts at 1. Passing frame 0 to write_frame again would record it twice.
    std::vector<int64_t> times = {0};
    std::vector<int> keys = {1};
    for (size_t i = 1; i < part.frames.size(); ++i) {
      const bool key = is_key_frame(part.codec, part.frames[i].data(), part.frames[i].size());
      ASSERT_TRUE(writer.write_frame(part.frames[i].data(), part.frames[i].size(), key, static_cast<int64_t>(i) * 33));
      times.push_back(static_cast<int64_t>(i) * 33);
      keys.push_back(key ? 1 : 0);
    }
    EXPECT_EQ(writer.frames_written(), part.frames.size());
    ASSERT_TRUE(writer.finish());
    const std::vector<uint8_t> bytes = file_bytes(path);
    const std::vector<uint8_t> head = expected_head(true);
    // Covers the fixed offsets and ranges read below, the last being the 49 bytes of Info and
    // Tracks ID from 180 to 228.
    ASSERT_GE(bytes.size(), 229u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    // A leading 0x01 marks an eight-byte EBML size, whose value is the seven bytes from 45 to 51,
    // highest first.
    EXPECT_EQ(bytes[44], 0x01);
    uint64_t segment = 0;
    for (int i = 45; i < 52; ++i) segment = segment << 8 | bytes[i];
    EXPECT_EQ(segment, bytes.size() - 52) << "the Segment size is patched";
    // SeekID holding Info's ID, then a one-byte SeekPosition of 0x80, which is 128. Seek positions
    // count from the start of the Segment's content at 52, so Info lies at 52 + 128 = 180.
    const std::vector<uint8_t> seek_info = {0x53, 0xAB, 0x84, 0x15, 0x49, 0xA9, 0x66, 0x53, 0xAC, 0x81, 0x80};
    EXPECT_EQ(find_all(std::vector<uint8_t>(bytes.begin() + 52, bytes.begin() + 180), seek_info).size(), 1u)
        << "the SeekHead puts Info at 128";
    // First byte of the SeekHead ID; an unfinished part has the Void ID 0xEC at this place.
    EXPECT_EQ(bytes[52], 0x11);
    // The duration is one millisecond past the last timestamp, so three frames at 0, 33 and 66
    // would give 67.
    const std::vector<uint8_t> info = expected_info(static_cast<double>(times.back() + 1));
    EXPECT_TRUE(std::equal(info.begin(), info.end(), bytes.begin() + 180));
    if (std::string(part.file) == "record_hevc10.mkv") {
      // 63 A2 is the ID of CodecPrivate, which holds the HEVC decoder configuration record. Bytes
      // 17 and 18 of the record carry the luma and chroma depths in their low three bits below
      // five set bits: 11111 010 is 0xFA, depth 8 + 2.
      const auto at = find_all(bytes, {0x63, 0xA2});
      ASSERT_FALSE(at.empty());
      const size_t record = at[0] + 3;  // ID and a one-byte size
      EXPECT_EQ(bytes[record + 17], 0xFA) << "bit_depth_luma_minus8 2";
      EXPECT_EQ(bytes[record + 18], 0xFA);
    }
    write_expectation(path + L".expect.json", part.file, part.codec_name, 320, 240, times, keys, false);
  }
}

TEST(Matroska, ClustersSpanThirtySecondsAndDurationFollowsTheLastFrame) {
  const auto frames = read_ivf_frames(decode_file("vp9_420.ivf"));
  ASSERT_GE(frames.size(), 5u) << "decode fixtures missing";
  const std::wstring dir = media_out_dir();
  ASSERT_FALSE(dir.empty());
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring path = dir + L"\\record_clusters.mkv";
  MatroskaWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path, FrameCodec::Vp9, 320, 240, frames[0].data(), frames[0].size(), &error));
  // 30000 still belongs to the cluster that began at 0 and 30001 opens the next, hence two
  // clusters. None of these frames is flagged as a key frame, so the split does not wait for one.
  // Block times are signed 16-bit offsets from their cluster, at most 32767, which is why a
  // cluster's span must stay bounded.
  const int64_t times[] = {10000, 20000, 30000, 30001};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.write_frame(frames[1 + i].data(), frames[1 + i].size(), false, times[i]));
  ASSERT_TRUE(writer.finish());
  const std::vector<uint8_t> bytes = file_bytes(path);
  const auto clusters = find_all(bytes, {0x1F, 0x43, 0xB6, 0x75});
  ASSERT_EQ(clusters.size(), 2u);
  // ID, 8-byte size, then Timecode E7 82 75 31 (30001).
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(clusters[1]) + 12,
                                 bytes.begin() + static_cast<long>(clusters[1]) + 16),
            (std::vector<uint8_t>{0xE7, 0x82, 0x75, 0x31}));
  write_expectation(path + L".expect.json", "record_clusters.mkv", "vp9", 320, 240, {0, 10000, 20000, 30000, 30001},
                    {1, 0, 0, 0, 0}, false);

  TempDir temp;
  MatroskaWriter short_part;
  ASSERT_TRUE(short_part.open(temp / L"short.mkv", FrameCodec::Vp9, 320, 240, frames[0].data(), frames[0].size(), &error));
  ASSERT_TRUE(short_part.write_frame(frames[1].data(), frames[1].size(), false, 100));
  // 95 is behind the 100 already written; the call succeeds and the frame takes 100, so timestamps
  // in a part never decrease. The last frame at 4999 then gives the duration 5000.
  ASSERT_TRUE(short_part.write_frame(frames[2].data(), frames[2].size(), false, 95));
  EXPECT_EQ(short_part.last_timestamp(), 100) << "a timestamp going back is raised";
  ASSERT_TRUE(short_part.write_frame(frames[3].data(), frames[3].size(), false, 4999));
  ASSERT_TRUE(short_part.finish());
  const std::vector<uint8_t> small = file_bytes(temp / L"short.mkv");
  const std::vector<uint8_t> info = expected_info(5000.0);
  ASSERT_GE(small.size(), 229u);
  EXPECT_TRUE(std::equal(info.begin(), info.end(), small.begin() + 180));
  EXPECT_TRUE(short_part.finish()) << "nothing open";
}

TEST(Matroska, FirstFramesThatCannotStartAPart) {
  TempDir temp;
  std::string error;
  MatroskaWriter writer;
  const auto hevc = split_access_units(decode_file("hevc420.hevc"), true);
  ASSERT_FALSE(hevc.empty()) << "decode fixtures missing";
  // The first access unit without its VPS.
  std::vector<uint8_t> no_vps;
  // The units are joined again with four-byte start codes, leaving SPS, PPS and slices in place,
  // so the missing VPS is the one difference from a frame that can open a part.
  for (const NalUnit& u : split_annexb(hevc[0].data(), hevc[0].size())) {
    if (u.nal_unit_type == kHevcNalVps) continue;
    no_vps.insert(no_vps.end(), {0, 0, 0, 1});
    no_vps.insert(no_vps.end(), u.data, u.data + u.size);
  }
  EXPECT_FALSE(writer.open(temp / L"a.mkv", FrameCodec::Hevc, 320, 240, no_vps.data(), no_vps.size(), &error));
  EXPECT_EQ(error, "the first key frame carries no parameter sets");

  SpsSpec nine_bits;
  // HEVC allows 0 to 8 here, so 9 describes a 17-bit depth. The frame does contain a VPS, SPS and
  // PPS, yet an SPS that is not accepted is reported with the same message as a missing one.
  nine_bits.luma_depth_minus8 = 9;
  const std::vector<uint8_t> deep = join({{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01}, build_sps(nine_bits), build_pps({}),
                                          build_slice({}, nine_bits)});
  EXPECT_FALSE(writer.open(temp / L"b.mkv", FrameCodec::Hevc, 320, 240, deep.data(), deep.size(), &error));
  EXPECT_EQ(error, "the first key frame carries no parameter sets");

  const uint8_t vp9[] = {0x82, 0x49, 0x83};
  // The enum value is forced by a cast to reach the branch for a codec with no recording support.
  EXPECT_FALSE(writer.open(temp / L"c.mkv", static_cast<FrameCodec>(7), 320, 240, vp9, 3, &error));
  EXPECT_EQ(error, "this codec cannot be recorded");
  // The directory "missing" was never made, and open does not create it. The same writer opens
  // e.mkv right afterwards, so failed opens leave it usable.
  EXPECT_FALSE(writer.open(temp / L"missing\\d.mkv", FrameCodec::Vp9, 320, 240, vp9, 3, &error));
  EXPECT_EQ(error, "cannot create the file");
  ASSERT_TRUE(writer.open(temp / L"e.mkv", FrameCodec::Vp9, 320, 240, vp9, 3, &error)) << "VP9 needs no parameter sets";
  EXPECT_EQ(writer.frames_written(), 1u);

  const auto h264 = split_access_units(decode_file("h264.h264"), false);
  // Called while e.mkv is still open, with no finish between: open on a writer in use must succeed
  // and start the new part.
  ASSERT_TRUE(writer.open(temp / L"f.mkv", FrameCodec::H264, 320, 240, h264[0].data(), h264[0].size(), &error));
  const uint64_t before = writer.bytes_written();
  // Without a start code no unit is found in these bytes. The frame is dropped, but the call still
  // returns true, so a true result does not prove that a block was added.
  const uint8_t no_start_code[] = {0x41, 0x9A, 0x22, 0x33};
  EXPECT_TRUE(writer.write_frame(no_start_code, sizeof no_start_code, false, 40));
  EXPECT_EQ(writer.bytes_written(), before) << "nothing written";
  const uint8_t delimiter[] = {0, 0, 0, 1, 0x09, 0xF0};
  EXPECT_TRUE(writer.write_frame(delimiter, sizeof delimiter, false, 80));
  // The start code is replaced by a length. Of the 12 bytes, 2 are the block's ID and size, 4 its
  // track number, time and flags, 4 the length of the unit and 2 the unit itself.
  EXPECT_EQ(writer.bytes_written(), before + 4 + 4 + 2 + 2) << "block header, a 4-byte length and the unit";
  EXPECT_TRUE(writer.finish());
}

// A recorder killed mid-part leaves a file that reads up to the frame that
// opened its last cluster: the recording of a session, in a child process,
// with a 30-second gap before its last frame.
TEST(Matroska, KilledRecorderLeavesAReadableFile) {
  const std::wstring dir = media_out_dir();
  const std::wstring ivf = decode_dir() + L"\\vp9_420.ivf";
  ASSERT_FALSE(dir.empty() || decode_dir().empty());
  CreateDirectoryW(dir.c_str(), nullptr);
  // The child reads the same IVF file by its path; these frames are only for comparing with what
  // it wrote.
  const std::vector<std::vector<uint8_t>> frames = read_ivf_frames(decode_file("vp9_420.ivf"));
  ASSERT_GE(frames.size(), 4u);
  TempDir temp;
  const std::wstring path = dir + L"\\record_killed.mkv";
  DeleteFileW(path.c_str());  // an earlier run's part would push this one to another name
  const std::wstring report = temp / L"report.txt";
  {
    ChildProcess child;
    ASSERT_TRUE(child.start(L"\"" + exe_dir() + L"\\mkv_child.exe\" \"" + dir + L"\" record_killed \"" + ivf +
                                L"\" 4 30001",
                            report));
    // The report is polled for up to 60 seconds. The loop also ends on timeout, so the assertion
    // after it tells the two cases apart.
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (read_file(report).find("written 4") == std::string::npos && GetTickCount64() < deadline) Sleep(50);
    ASSERT_NE(read_file(report).find("written 4"), std::string::npos);
  }  // killed here, before the recording stopped
  const std::vector<uint8_t> bytes = file_bytes(path);
  const std::vector<uint8_t> head = expected_head(false);
  ASSERT_GE(bytes.size(), 229u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin())) << "unknown sizes and an unfilled seek space";
  const std::vector<uint8_t> info = expected_info(0.0);
  EXPECT_TRUE(std::equal(info.begin(), info.end(), bytes.begin() + 180)) << "Duration still 0";
  // Keeps the subtraction from the end iterator below within the buffer. VP9 frames are stored
  // byte for byte, so the input can be compared directly with the tail of the file.
  ASSERT_GE(bytes.size(), frames[3].size());
  EXPECT_TRUE(std::equal(frames[3].begin(), frames[3].end(), bytes.end() - frames[3].size()))
      << "the file ends with the last frame";
  // The last time is 66 + 30001 = 30067. That is past 30000, so the fourth frame opens the second
  // cluster and must still be readable, which is why all four frames are listed.
  write_expectation(path + L".expect.json", "record_killed.mkv", "vp9", 320, 240, {0, 33, 66, 30067}, {1, 0, 0, 0},
                    true);
}

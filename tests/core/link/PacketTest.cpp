/*
 * Checks the packet wire format, the validity limits per packet type, the builders that fill
 * packets, and the text cleaning and feature switches that go with them. A builder returns a
 * packet without magic or size; serialize_packet adds both to the 24-byte header, and parse_packet
 * reads them back from raw bytes. packet_valid judges the packet in memory, so builders and
 * validator have to agree on the same limits, and the tests compare them at the exact boundary.
 * The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/link/Packet.h"
#include "core/base/SanitizeText.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

// Builds raw header bytes by hand so that parse_packet is not tested against its own serializer.
// The length field is separate from the real payload size, which lets a test make the two
// disagree. Offsets: magic at 0, type at 4, length at 20, payload from 24; the remaining header
// bytes stay zero.
std::vector<uint8_t> record(uint32_t magic, uint32_t length_field, size_t payload) {
  std::vector<uint8_t> r(24 + payload, 0);
  memcpy(&r[0], &magic, 4);
  const uint32_t type = 6;
  memcpy(&r[4], &type, 4);
  memcpy(&r[20], &length_field, 4);
  return r;
}

// Leaves magic and size alone, so the verdicts in the table below depend on type, sub, a, b and
// the payload's real length. The payload is all zeros.
Packet msg(uint32_t type, uint32_t sub, size_t n, uint32_t a = 0, uint32_t b = 0) {
  Packet p;
  p.type = type;
  p.sub = sub;
  p.a = a;
  p.b = b;
  p.payload.assign(n, 0);
  return p;
}

// Writes width and height as little-endian 16-bit values at payload offsets 12 to 15; 257 becomes
// the bytes 1, 1. n must be at least 16 or these writes run past the payload, which is why the
// 15-byte table row uses msg directly.
Packet cursor(uint32_t sub, uint16_t w, uint16_t h, size_t n) {
  Packet p = msg(10, sub, n);
  p.payload[12] = static_cast<uint8_t>(w);
  p.payload[13] = static_cast<uint8_t>(w >> 8);
  p.payload[14] = static_cast<uint8_t>(h);
  p.payload[15] = static_cast<uint8_t>(h >> 8);
  return p;
}

// Stored low byte first, the value gives the bytes 4B 56 30 31.
const uint32_t kMagic = 0x3130564B;  // "KV01"

TEST(PacketWire, ParsesWellFormedRecordsOnly) {
  Packet p;
  const std::vector<uint8_t> empty = record(kMagic, 0, 0);
  ASSERT_TRUE(parse_packet(empty.data(), empty.size(), &p));
  EXPECT_EQ(p.magic, kMagic);
  EXPECT_EQ(p.type, 6u);
  EXPECT_EQ(p.size, 0u);
  EXPECT_TRUE(p.payload.empty());

  // One packet serves all the failing parses. The odd type 77 and the empty payload are checked at
  // the end, proving that a refused record leaves the output untouched.
  Packet untouched;
  untouched.type = 77;
  // One byte short of the 24-byte header.
  EXPECT_FALSE(parse_packet(empty.data(), 23, &untouched));
  // Differs from kMagic only in its last stored byte, so a comparison of fewer than four bytes
  // would let it through.
  const std::vector<uint8_t> wrong_magic = record(0x3230564B, 0, 0);
  EXPECT_FALSE(parse_packet(wrong_magic.data(), wrong_magic.size(), &untouched));
  // The header claims 5 payload bytes but 4 follow.
  const std::vector<uint8_t> mismatch = record(kMagic, 5, 4);
  EXPECT_FALSE(parse_packet(mismatch.data(), mismatch.size(), &untouched));
  // Length field and payload agree here, so only the 16 MiB cap can refuse the record.
  const std::vector<uint8_t> huge = record(kMagic, (16u << 20) + 1, (16u << 20) + 1);
  EXPECT_FALSE(parse_packet(huge.data(), huge.size(), &untouched));
  // The size is large enough for a header, so the null pointer itself must cause the refusal.
  EXPECT_FALSE(parse_packet(nullptr, 24, &untouched));
  EXPECT_EQ(untouched.type, 77u);
  EXPECT_TRUE(untouched.payload.empty());
}

TEST(PacketWire, SerializeWritesActualPayloadLengthAndRoundTrips) {
  Packet p = make_chat("hello");
  p.size = 999;  // ignored: the header carries the payload's real length
  const std::vector<uint8_t> wire = serialize_packet(p);
  // 24 header bytes plus the 5 of "hello".
  ASSERT_EQ(wire.size(), 29u);
  EXPECT_EQ(std::string(wire.begin(), wire.begin() + 4), "KV01");
  // Low byte of the little-endian type; chat is type 20.
  EXPECT_EQ(wire[4], 20);
  EXPECT_EQ(wire[20], 5);
  Packet back;
  ASSERT_TRUE(parse_packet(wire.data(), wire.size(), &back));
  EXPECT_EQ(back.type, p.type);
  // The parsed size comes from the wire, not from the 999 set on the source packet.
  EXPECT_EQ(back.size, 5u);
  EXPECT_EQ(std::string(back.payload.begin(), back.payload.end()), "hello");
}

// Most rows sit on a limit or one step past it, so changing a limit in packet_valid should break a
// row here. Types 19 and 23 need a nonzero a. Types without a rule of their own, such as 0, 26 and
// 99, are accepted up to 16 MiB. For cursors, bit 0x02 of sub announces an image: the payload must
// then be 16 + w * h * 4 bytes with sides up to 256, and otherwise exactly 16. 0x0D and 0x200 both
// have that bit clear, so 16 bytes pass.
TEST(PacketValid, Table) {
  struct Case {
    const char* what;
    Packet packet;
    bool valid;
  } cases[] = {
      {"hello 1024", msg(1, 0, 1024), true},
      {"hello 1025", msg(1, 0, 1025), false},
      {"video", msg(2, 0, 1, 1920, 1080), true},
      {"video empty", msg(2, 0, 0, 1920, 1080), false},
      {"video width 0", msg(2, 0, 10, 0, 1080), false},
      {"video height 16385", msg(2, 0, 10, 16, 16385), false},
      {"pointer 16", msg(3, 0, 16), true},
      {"pointer 15", msg(3, 0, 15), false},
      {"key 12", msg(4, 0, 12), true},
      {"key 13", msg(4, 0, 13), false},
      {"clip text 256K", msg(5, 0, 256 << 10), true},
      {"clip text 256K+1", msg(5, 0, (256 << 10) + 1), false},
      {"clip kind 1 8M", msg(5, 1, 8 << 20), true},
      {"clip kind 3 4M+1", msg(5, 3, (4 << 20) + 1), false},
      {"clip kind 4 empty", msg(5, 4, 0), false},
      {"clip kind 4 12M", msg(5, 4, 12 << 20), true},
      {"control 8", msg(6, 0, 8), true},
      {"control 9", msg(6, 0, 9), false},
      {"file sub 0", msg(7, 0, 0), false},
      {"file sub 13", msg(7, 13, 0), false},
      {"file offer 10", msg(7, 1, 10), true},
      {"file offer 9", msg(7, 1, 9), false},
      {"file offer 8733", msg(7, 1, 8733), false},
      {"file chunk 1M+8", msg(7, 2, (1 << 20) + 8), true},
      {"file chunk 1M+9", msg(7, 9, (1 << 20) + 9), false},
      {"file chunk 7", msg(7, 2, 7), false},
      {"file done 32", msg(7, 3, 32), true},
      {"file error 512", msg(7, 4, 512), true},
      {"file error 513", msg(7, 4, 513), false},
      {"file 8 20", msg(7, 8, 20), true},
      {"file answer 44", msg(7, 11, 44), true},
      {"file 12 empty", msg(7, 12, 0), true},
      {"file 5 one byte", msg(7, 5, 1), false},
      {"audio", msg(8, 0, 100, 48000, 2), true},
      {"audio rate 7999", msg(8, 0, 100, 7999, 2), false},
      {"audio 9 channels", msg(8, 0, 100, 48000, 9), false},
      {"audio 64K+1", msg(8, 0, 65537, 48000, 2), false},
      {"host state 4672", msg(9, 0, 4672), true},
      {"host state 4673", msg(9, 0, 4673), false},
      {"cursor 256x256 with image", cursor(2, 256, 256, 16 + 256 * 256 * 4), true},
      {"cursor w 257", cursor(2, 257, 1, 16 + 257 * 4), false},
      {"cursor no image 16", cursor(0, 256, 256, 16), true},
      {"cursor no image, other flags", cursor(0x0D, 3, 3, 16), true},
      {"cursor no image 20", cursor(0, 1, 1, 20), false},
      {"cursor image bit only in low byte", cursor(0x200, 1, 1, 16), true},
      {"cursor 15", msg(10, 0, 15), false},
      {"p2p 512", msg(11, 0, 512), true},
      {"p2p 513", msg(11, 0, 513), false},
      {"fs sub 0", msg(12, 0, 0), false},
      {"fs sub 12", msg(12, 12, 0), false},
      {"fs list 8192", msg(12, 1, 8192), true},
      {"fs list 8193", msg(12, 1, 8193), false},
      {"fs reply 2M", msg(12, 2, 2 << 20), true},
      {"fs 4 empty", msg(12, 4, 0), true},
      {"fs 11 one byte", msg(12, 11, 1), false},
      {"fs 5 min", msg(12, 5, 8), true},
      {"fs 5 max+1", msg(12, 5, 16393), false},
      {"fs 6 four", msg(12, 6, 4), true},
      {"fs 6 two", msg(12, 6, 2), false},
      {"fs 7 eight", msg(12, 7, 8), true},
      {"fs 7 nine", msg(12, 7, 9), false},
      {"fs 9 three", msg(12, 9, 3), false},
      {"fs 10 empty", msg(12, 10, 0), false},
      {"udp switch empty", msg(13, 0, 0), true},
      {"udp switch 1", msg(13, 0, 1), false},
      {"type text empty", msg(14, 0, 0), false},
      {"type text 16384", msg(14, 0, 16384), true},
      {"host facts 1025", msg(15, 0, 1025), false},
      {"os password 256", msg(16, 0, 256), true},
      {"os password empty", msg(16, 0, 0), false},
      {"tcp punch 513", msg(17, 0, 513), false},
      {"relay ticket 18", msg(18, 0, 18), true},
      {"relay ticket 17", msg(18, 0, 17), false},
      {"tunnel a 0", msg(19, 0, 10, 0), false},
      {"tunnel open 300", msg(19, 0, 300, 1), true},
      {"tunnel open 301", msg(19, 0, 301, 1), false},
      {"tunnel 3 empty", msg(19, 3, 0, 1), true},
      {"tunnel data 32768", msg(19, 2, 32768, 1), true},
      {"tunnel sub 5", msg(19, 5, 0, 1), false},
      {"chat 4096", msg(20, 0, 4096), true},
      {"chat 4097", msg(20, 0, 4097), false},
      {"logon 257", msg(21, 0, 257), false},
      {"invite 160", msg(22, 0, 160), true},
      {"invite 161", msg(22, 0, 161), false},
      {"terminal a 0", msg(23, 2, 5, 0), false},
      {"terminal 0 one", msg(23, 0, 1, 1), true},
      {"terminal 2 16384", msg(23, 2, 16384, 1), true},
      {"terminal 2 16385", msg(23, 2, 16385, 1), false},
      {"terminal 5 four", msg(23, 5, 4, 1), true},
      {"terminal sub 6", msg(23, 6, 0, 1), false},
      {"camera", msg(24, 0, 100, 1920, 1080), true},
      {"camera width 1921", msg(24, 0, 100, 1921, 1080), false},
      {"print 1 min", msg(25, 1, 10), true},
      {"print 1 251", msg(25, 1, 251), false},
      {"print 3 32", msg(25, 3, 32), true},
      {"print 7 empty", msg(25, 7, 0), true},
      {"print 7 one", msg(25, 7, 1), false},
      {"type 0", msg(0, 0, 10), true},
      {"type 26 16M", msg(26, 0, 16 << 20), true},
      {"type 99 16M+1", msg(99, 0, (16 << 20) + 1), false},
  };
  // EXPECT keeps the loop going after a failure, and the streamed label tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(packet_valid(c.packet), c.valid) << c.what;
}

// Oversized input is normally cut to the limit, not refused. The two "too long" rows are the
// exception: a shortened offer or folder path would be a different value, so the payload is left
// empty.
TEST(PacketBuilders, CutToWhatTheReceiverAccepts) {
  // Longer than the largest single text limit in the table, 8192 bytes.
  const std::string big(20000, 'x');
  // 13 MiB exceeds the largest blob limit, the 12 MiB of clip kind 4. Kind 9 has no limit of its
  // own and falls back to 256 KiB.
  const std::vector<uint8_t> blob(13 << 20, 1);
  struct Case {
    const char* what;
    Packet packet;
    // Expected payload size after cutting. Composite sizes include fixed fields: fs status is 8 +
    // 2 * 8192 = 16392, fs rename is 4 + 2 * 8192 = 16388, and the file offer has 28 fixed bytes,
    // leaving 8704 for its two texts.
    size_t payload;
  } cases[] = {
      {"hello", make_hello(7, 1, big), 1024},
      {"chat", make_chat(big), 4096},
      {"os password", make_os_password(big), 256},
      {"logon", make_logon(big), 256},
      {"clip text", make_clip_text(std::string(300 << 10, 'c')), 256 << 10},
      {"clip kind 4", make_clip_data(4, blob.data(), blob.size()), 12 << 20},
      {"clip kind 9", make_clip_data(9, blob.data(), blob.size()), 256 << 10},
      {"file chunk", make_file_chunk(5, 0, blob.data(), 2 << 20), 8 + (1 << 20)},
      {"file error", make_file_error(5, 2, big), 512},
      {"file offer", make_file_offer(5, 1, big, big, 0, {true, 1, 2}), 8732},
      {"audio", make_audio(1, 1, 48000, 2, blob.data(), 70000), 65536},
      {"fs list", make_fs_list(1, big), 8192},
      {"fs op", make_fs_op(1, big), 8192},
      {"fs sub10", make_fs_sub10(1, big), 8192},
      {"fs status", make_fs_status(1, 7, big, big), 16392},
      {"fs rename", make_fs_sub9(1, big, big), 16388},
      {"fs reply", make_fs_reply(1, true, blob.data(), 3 << 20), 2 << 20},
      {"p2p offer too long", make_p2p_offer(std::string(513, 'o')), 0},
      {"drop folder too long", make_fs_drop_folder(1, std::wstring(8193, L'f')), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.packet.payload.size(), c.payload) << c.what;
    // The cut result must also pass the validator; if one side's limit changes alone, this line or
    // the one above fails.
    EXPECT_TRUE(packet_valid(c.packet)) << c.what;
    // Magic and size stay zero in builders because serialize_packet writes them.
    EXPECT_EQ(c.packet.magic, 0u) << c.what;
    EXPECT_EQ(c.packet.size, 0u) << c.what;
  }
}

TEST(PacketBuilders, TextsAreCutOnCharacterBoundaries) {
  std::string han;
  for (int i = 0; i < 400; ++i) han += "\xE6\xBE\x84";  // 1200 bytes of three-byte characters
  const Packet hello = make_hello(0, 0, han);
  // The limit is 1024, but 341 characters take 1023 bytes and one more byte would split the next
  // character.
  EXPECT_EQ(hello.payload.size(), 1023u);
  // sanitize_text turns a broken byte into a three-byte replacement character, so an unchanged
  // length shows that no partial character was left. The limit of 2000 keeps its own cut out of
  // play.
  EXPECT_EQ(sanitize_text(std::string(hello.payload.begin(), hello.payload.end()), 2000).size(), 1023u);
  // Four bytes would hold "ab" and two thirds of the character, so the cut goes back to 2; five
  // bytes fit exactly.
  EXPECT_EQ(cut_utf8("ab\xE6\xBE\x84", 4), "ab");
  EXPECT_EQ(cut_utf8("ab\xE6\xBE\x84", 5), "ab\xE6\xBE\x84");
}

TEST(PacketBuilders, HeaderFieldsAndLayouts) {
  const Packet hello = make_hello(0x55, 9, "PC-1");
  EXPECT_EQ(hello.type, 1u);
  // a is a fixed 3 that no argument supplies; the first argument goes to sub and the second to b.
  EXPECT_EQ(hello.a, 3u);
  EXPECT_EQ(hello.b, 9u);
  EXPECT_EQ(hello.sub, 0x55u);

  const uint8_t frame[3] = {1, 2, 3};
  const Packet video = make_video(2, true, true, 1280, 720, frame, 3);
  // The first argument is the low byte and the two flags are bits 8 and 9: 2 + 0x100 + 0x200. Both
  // flags are true here, so this line does not tell which is which.
  EXPECT_EQ(video.sub, 0x302u);
  EXPECT_EQ(video.a, 1280u);
  EXPECT_EQ(video.b, 720u);
  EXPECT_TRUE(packet_valid(video));

  const Packet control = make_control(ControlKind::Features, 0x1FFF);
  // Kind and value are two little-endian 32-bit numbers: 37, then 0x1FFF as FF 1F 00 00.
  EXPECT_EQ(control.payload, (std::vector<uint8_t>{37, 0, 0, 0, 0xFF, 0x1F, 0, 0}));

  const Packet audio = make_audio(3, 1, 48000, 2, nullptr, 0);
  // Same packing as video: 3 in the low byte, 1 in the next. A null buffer with length 0 gives an
  // empty but valid packet.
  EXPECT_EQ(audio.sub, 0x103u);
  EXPECT_TRUE(packet_valid(audio));

  const Packet done = make_file_done(4, nullptr);
  // A null pointer is written as 32 zero bytes, so the payload keeps its fixed length.
  EXPECT_EQ(done.payload, std::vector<uint8_t>(32, 0));
  const Packet answer = make_file_answer(4, 0x0102030405060708ull, 9, nullptr);
  // 8 bytes for the 64-bit value and 4 for the next number leave 32 for the null argument. The
  // checks on bytes 0 and 8 pin the little-endian order and the offset.
  ASSERT_EQ(answer.payload.size(), 44u);
  EXPECT_EQ(answer.payload[0], 8);
  EXPECT_EQ(answer.payload[8], 9);
  EXPECT_TRUE(packet_valid(answer));

  // Name only: the folder part is written when a folder, flags or the extra is given.
  const Packet offer = make_file_offer(5, 100, "a.txt", "", 0);
  EXPECT_EQ(offer.payload.size(), 8u + 2 + 5);
  const Packet with_flags = make_file_offer(5, 100, "a.txt", "", 1);
  // A nonzero flags value brings in the empty folder's 2-byte length and the 4-byte flags, 21
  // bytes in all.
  EXPECT_EQ(with_flags.payload.size(), 8u + 2 + 5 + 2 + 4);
  const Packet extended = make_file_offer(5, 100, "a.txt", "d", 0, {true, 3, 4});
  // With the extra present, flags are written even though they are 0, because the fields are
  // positional; the extra adds 4 + 8 bytes, giving 34.
  EXPECT_EQ(extended.payload.size(), 8u + 2 + 5 + 2 + 1 + 4 + 4 + 8);

  const Packet drop = make_fs_drop_point(3, 0.5f, 1.0f);
  // Little-endian IEEE floats: 0.5 is 0x3F000000 and 1.0 is 0x3F800000.
  EXPECT_EQ(drop.payload, (std::vector<uint8_t>{0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F}));
  EXPECT_TRUE(packet_valid(drop));
  // A failed reply drops its data even when 8 bytes are passed, and reports the failure as 1 in b.
  EXPECT_EQ(make_fs_reply(3, false, drop.payload.data(), 8).payload.size(), 0u);
  EXPECT_EQ(make_fs_reply(3, false, nullptr, 0).b, 1u);
  EXPECT_TRUE(packet_valid(make_fs_sub6(3, true, 5)));
}

TEST(PacketBuilders, CursorImageMustMatchItsSize) {
  const std::vector<uint8_t> image(4 * 4 * 4, 0xAB);
  const CursorSample sample{1, 2, 3, 4};
  // The caller passes only 0x01; the builder adds the image bit 0x02 itself because 4 * 4 * 4
  // matches the 64 bytes given.
  const Packet good = make_cursor(0x01, sample, 4, 4, image.data(), image.size());
  EXPECT_EQ(good.sub, 0x03u);
  EXPECT_EQ(good.payload.size(), 16u + 64);
  EXPECT_TRUE(packet_valid(good));

  // 4 by 5 needs 80 bytes but 64 are given. The image is dropped, the caller's 0x02 is cleared and
  // the size becomes 0 by 0, so sub and payload still agree.
  const Packet wrong_size = make_cursor(0x03, sample, 4, 5, image.data(), image.size());
  EXPECT_EQ(wrong_size.sub, 0x01u);
  EXPECT_EQ(wrong_size.payload.size(), 16u);
  EXPECT_EQ(wrong_size.payload[12], 0);
  EXPECT_EQ(wrong_size.payload[14], 0);
  EXPECT_TRUE(packet_valid(wrong_size));

  // The byte count matches, but a width of 257 is over the limit, so the packet can only be valid
  // if the builder leaves the image out.
  const std::vector<uint8_t> large(257 * 1 * 4, 0);
  EXPECT_TRUE(packet_valid(make_cursor(0, sample, 257, 1, large.data(), large.size())));
}

TEST(HostState, BuildsAtMost32EntriesAndReadsThemBack) {
  std::vector<DisplayEntry> displays(40);
  for (uint32_t i = 0; i < 40; ++i) {
    DisplayEntry& d = displays[i];
    d.id = i;
    d.x = -1920 * static_cast<int32_t>(i);
    d.width = 1920;
    d.height = 1080;
    d.flags = i == 0 ? kDisplayPrimary : 0;
    // 150 characters exceed the 120-byte name limit, and the letter varies by index so that a
    // mixed-up entry would show.
    d.name.assign(150, static_cast<char>('A' + i % 26));
  }
  const Packet p = make_host_state(displays, 1);
  EXPECT_EQ(p.a, 32u);
  EXPECT_EQ(p.sub, 1u);
  // 26 fixed bytes plus a 120-byte name, times 32, is 4672, the exact maximum packet_valid allows
  // for this type. Raising the entry or name limit means raising that one too.
  EXPECT_EQ(p.payload.size(), 32u * (26 + 120));
  EXPECT_TRUE(packet_valid(p));

  std::vector<DisplayEntry> back;
  ASSERT_TRUE(parse_host_state(p, &back));
  ASSERT_EQ(back.size(), 32u);
  EXPECT_EQ(back[0].flags, kDisplayPrimary);
  // The second argument of make_host_state picks the shown display by index: entry 1 gains the
  // flag although its source had none, and entry 0 keeps only its primary flag.
  EXPECT_EQ(back[1].flags, kDisplayShown);
  EXPECT_EQ(back[1].x, -1920);
  EXPECT_EQ(back[1].name, std::string(120, 'B'));

  // The constant is stored in the unsigned sub and must come back unchanged through the signed
  // cast.
  const Packet all = make_host_state({displays[0]}, static_cast<uint32_t>(kAllDisplaysShown));
  EXPECT_EQ(static_cast<int32_t>(all.sub), kAllDisplaysShown);
}

TEST(HostState, DropsTruncatedEntryAndCleansNames) {
  Packet p = make_host_state({{0, 0, 0, 800, 600, 0, "Dell\tU2720Q\x01"}, {1, 800, 0, 800, 600, 0, "second"}}, 0);
  p.payload.resize(p.payload.size() - 1);  // the second name now runs past the end
  // Three stale entries show that parsing replaces the vector's contents instead of appending.
  std::vector<DisplayEntry> back{{}, {}, {}};
  ASSERT_TRUE(parse_host_state(p, &back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].name, "DellU2720Q");
  // A packet of the wrong type fails and also empties the output, unlike parse_packet, which
  // leaves it as it was.
  EXPECT_FALSE(parse_host_state(make_chat("x"), &back));
  EXPECT_TRUE(back.empty());
}

TEST(RemoteFsTexts, ValueAndTwoTexts) {
  const Packet status = make_fs_status(2, 0xABCD, "old", "new");
  uint32_t value = 0;
  std::string a, b;
  ASSERT_TRUE(fs_parse_value_two_texts(status, &value, &a, &b));
  EXPECT_EQ(value, 0xABCDu);
  EXPECT_EQ(a, "old");
  EXPECT_EQ(b, "new");

  // The parser with a value accepts extra bytes after the second text, while fs_parse_two_texts
  // below refuses them. A missing byte fails here because the last text's length then reaches past
  // the end.
  Packet trailing = status;
  trailing.payload.push_back(0);
  EXPECT_TRUE(fs_parse_value_two_texts(trailing, &value, &a, &b));
  Packet cut = status;
  cut.payload.pop_back();
  EXPECT_FALSE(fs_parse_value_two_texts(cut, &value, &a, &b));

  Packet rename = make_fs_sub9(2, "a", "bb");
  ASSERT_TRUE(fs_parse_two_texts(rename, &a, &b));
  EXPECT_EQ(b, "bb");
  rename.payload.push_back(0);
  EXPECT_FALSE(fs_parse_two_texts(rename, &a, &b));
}

// Limits count bytes, not characters. In "abc def" with limit 4 the cut leaves a trailing space,
// which is trimmed too. Runs of Unicode spaces become one space, at most two combining marks stay
// on a letter, and a joiner survives only between letters of a script that uses it, not at the
// end. Some literals are split, as in "a\xFF" "b", because a hex escape would otherwise swallow
// the b.
TEST(SanitizeText, CleansAsSpecifiedForNames) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"  a\tb  c ", 48, "ab c"},
      {std::string(60, 'n'), 48, std::string(48, 'n')},
      {"abc def", 4, "abc"},
      {"a\xFF" "b", 48, "a\xEF\xBF\xBD" "b"},
      {"e\xCC\x81\xCC\x81\xCC\x81\xCC\x81", 48, "e\xCC\x81\xCC\x81"},
      {"a\xC2\xA0\xE3\x80\x80" "b", 48, "a b"},
      {"a\xE2\x80\x8B" "b\xEF\xBB\xBF", 48, "ab"},             // zero-width space and BOM vanish
      {"x\xEE\x80\x80y\xF3\xA0\x80\x81", 48, "xy"},           // private use and a tag character
      {"\xE0\x80\xAF", 48, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: three bad bytes
      {"\xED\xA0\x80", 48, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE6\xBE\x84\xE9\x9A\xBC", 5, "\xE6\xBE\x84"},
      {"a\xE2\x80\x8D" "b", 48, "ab"},                          // a joiner between ASCII letters
      {"\xE0\xA4\x95\xE2\x80\x8D\xE0\xA4\xB7", 48, "\xE0\xA4\x95\xE2\x80\x8D\xE0\xA4\xB7"},
      {"\xE0\xA4\x95\xE2\x80\x8D", 48, "\xE0\xA4\x95"},
      {"", 48, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_text(c.in, c.limit), c.out) << c.in;
}

// Zero means no well-formed sequence starts here, while a position past the end gives 1. C1 can
// only begin an overlong form, and a lone C2 is truncated. F0 8F encodes less than U+10000 and is
// overlong; F0 90 80 80 is U+10000 itself; F4 90 would pass U+10FFFF.
TEST(SanitizeText, SequenceLengths) {
  EXPECT_EQ(utf8_sequence_length("a", 0), 1u);
  EXPECT_EQ(utf8_sequence_length("a", 5), 1u);
  EXPECT_EQ(utf8_sequence_length("\xC1\x80", 0), 0u);
  EXPECT_EQ(utf8_sequence_length("\xC2", 0), 0u);
  EXPECT_EQ(utf8_sequence_length("\xF0\x8F\xBF\xBF", 0), 0u);
  EXPECT_EQ(utf8_sequence_length("\xF0\x90\x80\x80", 0), 4u);
  EXPECT_EQ(utf8_sequence_length("\xF4\x90\x80\x80", 0), 0u);
  // The payload bits combine as 0x1F << 12 plus 0x18 << 6, which is 0x1F600.
  EXPECT_EQ(utf8_decode_at("\xF0\x9F\x98\x80", 0, 4), 0x1F600u);
}

// The word is read from a separate process started while the overrides are in place. With all 13
// bits set it is 0x1FFF. NO_PRINT set to 1 clears 0x1000, giving 0x0FFF; "true" leaves that bit
// set, and the other two switches together clear 0x0C00, giving 0x13FF.
TEST(FeatureSwitches, EnvironmentClearsBitsOnlyWithExactlyOne) {
  // Quoted so that a space in the directory does not split the command line.
  const std::wstring exe = L"\"" + kvtest::exe_dir() + L"\\feature_word.exe\"";
  {
    kvtest::EnvOverride print(L"KELVARON_NO_PRINT", L"1");
    EXPECT_EQ(kvtest::run_process(exe), 0x0FFFu);
  }
  {
    kvtest::EnvOverride print(L"KELVARON_NO_PRINT", L"true");
    kvtest::EnvOverride files(L"KELVARON_NO_FILES2", L"1");
    kvtest::EnvOverride rich(L"KELVARON_NO_CLIPRICH", L"1");
    EXPECT_EQ(kvtest::run_process(exe), 0x13FFu);
  }
}

}  // namespace

// The queue rules of a link without sockets: send-side placement and merging,
// the one waiting Pong, the caps, the receive queue's limits and the input
// queue's trimming.
#include <gtest/gtest.h>

#include <cstring>

#include "core/link/LinkQueues.h"
#include "core/link/PongArrivals.h"
#include "support/PacketFields.h"

using namespace kelvaron;

namespace {

Packet pointer(float x, float y, uint32_t buttons, uint32_t wheel = 0, bool relative = false) {
  Packet m;
  m.type = static_cast<uint32_t>(PacketType::Pointer);
  m.a = relative ? kPointerRelative : 0;
  m.payload.resize(16);
  std::memcpy(m.payload.data(), &x, 4);
  std::memcpy(m.payload.data() + 4, &y, 4);
  std::memcpy(m.payload.data() + 8, &buttons, 4);
  std::memcpy(m.payload.data() + 12, &wheel, 4);
  return m;
}

float px(const Packet& m) {
  float v;
  std::memcpy(&v, m.payload.data(), 4);
  return v;
}
float py(const Packet& m) {
  float v;
  std::memcpy(&v, m.payload.data() + 4, 4);
  return v;
}
using kvtest::u32_at;

Packet key(uint32_t vk, bool down) {
  std::array<uint8_t, 12> e{};
  const uint32_t d = down ? 1 : 0;
  std::memcpy(e.data(), &vk, 4);
  std::memcpy(e.data() + 4, &d, 4);
  return make_key(e);
}

Packet typed(PacketType type, size_t length = 4) {
  Packet m;
  m.type = static_cast<uint32_t>(type);
  m.a = 1280;
  m.b = 720;
  m.payload.assign(length, 0x5A);
  return m;
}

Packet cursor(bool image, uint32_t tag) {
  Packet m = typed(PacketType::Cursor, 16);
  m.sub = image ? 2 : 0;
  m.a = tag;
  return m;
}

Packet file_chunk(uint64_t offset) {
  const uint8_t data[16] = {};
  return make_file_chunk(3, offset, data, sizeof data);
}

std::vector<Packet> pop_all(ControlQueue& q) {
  std::vector<Packet> out;
  Packet m;
  while (q.pop(&m)) out.push_back(std::move(m));
  return out;
}

}  // namespace

TEST(ControlQueue, ControlOvertakesQueuedFileChunks) {
  ControlQueue q;
  for (uint64_t i = 0; i < 50; ++i) ASSERT_EQ(q.push(file_chunk(i)), ControlQueue::Placed::Queued);
  q.push(make_control(37u, 1));
  q.push(make_chat("hi"));
  q.push(file_chunk(50));
  const auto out = pop_all(q);
  ASSERT_EQ(out.size(), 53u);
  EXPECT_TRUE(is_control_kind(out[0], 37));
  EXPECT_EQ(out[1].type, static_cast<uint32_t>(PacketType::Chat));
  for (size_t i = 2; i < out.size(); ++i) {
    EXPECT_EQ(out[i].type, static_cast<uint32_t>(PacketType::File));
    uint64_t offset;
    std::memcpy(&offset, out[i].payload.data(), 8);
    EXPECT_EQ(offset, i - 2);  // file chunks keep their order
  }
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(ControlQueue, MergesPlainPointerMoves) {
  ControlQueue q;
  q.push(pointer(10, 10, 1));
  q.push(pointer(20, 30, 1));  // absolute: replaces
  q.push(pointer(1, 2, 0, 0, true));
  q.push(pointer(3, 4, 0, 0, true));  // relative: adds up
  q.push(pointer(5, 5, 0, 120));      // a wheel turn never merges
  q.push(pointer(6, 6, 0, 120));
  q.push(pointer(7, 7, 0));
  q.push(pointer(8, 8, 2));  // other buttons: not merged
  const auto out = pop_all(q);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(px(out[0]), 20.f);
  EXPECT_EQ(py(out[0]), 30.f);
  EXPECT_EQ(px(out[1]), 4.f);
  EXPECT_EQ(py(out[1]), 6.f);
  EXPECT_EQ(u32_at(out[2], 12), 120u);
  EXPECT_EQ(u32_at(out[3], 12), 120u);
  EXPECT_EQ(px(out[4]), 7.f);
  EXPECT_EQ(u32_at(out[5], 8), 2u);

  ControlQueue behind_files;  // the last message is a file chunk: nothing to merge with
  behind_files.push(pointer(1, 1, 0));
  behind_files.push(file_chunk(0));
  behind_files.push(pointer(2, 2, 0));
  EXPECT_EQ(behind_files.size(), 3u);
}

TEST(ControlQueue, AtMostOnePongWaitsAndItAnswersTheNewestPing) {
  ControlQueue q;
  q.push(make_chat("first"));
  for (uint32_t v = 1; v <= 10000; ++v) q.push(make_control(kControlPong, v));
  EXPECT_EQ(q.size(), 2u);
  const auto out = pop_all(q);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(is_control_kind(out[0], kControlPong));
  EXPECT_EQ(u32_at(out[0], 4), 10000u);
  q.push(make_control(kControlPong, 7));  // once sent, the next one queues again
  EXPECT_EQ(q.size(), 1u);
}

TEST(ControlQueue, RefusesBeyondItsCaps) {
  ControlQueue q;
  size_t queued = 0;
  while (q.push(make_chat("x")) == ControlQueue::Placed::Queued) ++queued;
  EXPECT_EQ(queued, kMaxControlMessages);
  EXPECT_EQ(q.push(make_control(kControlPong, 1)), ControlQueue::Placed::Full);

  ControlQueue bytes;
  const std::vector<uint8_t> mib(1u << 20, 1);
  size_t chunks = 0;
  while (bytes.push(make_file_chunk(1, chunks, mib.data(), mib.size())) == ControlQueue::Placed::Queued) ++chunks;
  EXPECT_EQ(chunks, 255u);  // 255 x (1 MiB + 8) fit in 256 MiB
}

TEST(MediaQueue, VideoCapAudioTrimAndCursorRules) {
  MediaQueue q;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.push(typed(PacketType::Video)));
  EXPECT_FALSE(q.push(typed(PacketType::Video)));  // a fifth is refused
  EXPECT_EQ(q.video_count(), 4u);

  for (uint32_t i = 0; i < 12; ++i) {
    Packet a = typed(PacketType::Audio);
    a.sub = i;
    q.push(std::move(a));
  }
  q.push(cursor(false, 1));
  q.push(cursor(false, 2));  // replaces the first in place
  const auto& items = q.items();
  ASSERT_EQ(items.size(), 4u + 9u + 1u);
  // Audio and cursor are in front of the video, the oldest audio gave way.
  EXPECT_EQ(items[0].sub, 3u);
  EXPECT_EQ(items[8].sub, 11u);
  EXPECT_EQ(items[9].type, static_cast<uint32_t>(PacketType::Cursor));
  EXPECT_EQ(items[9].a, 2u);
  EXPECT_EQ(items[10].type, static_cast<uint32_t>(PacketType::Video));

  q.push(cursor(true, 3));  // an image removes every cursor before it
  q.push(cursor(false, 4));
  size_t cursors = 0;
  for (const auto& m : q.items()) cursors += m.type == static_cast<uint32_t>(PacketType::Cursor);
  EXPECT_EQ(cursors, 2u);

  Packet first;
  ASSERT_TRUE(q.pop_audio(&first));
  EXPECT_EQ(first.sub, 3u);
}

TEST(ReceiveQueue, KeepsFewVideosAndAudiosAndCapsBytes) {
  ReceiveQueue q;
  int dropped = 0;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.push(typed(PacketType::Video), &dropped));
  EXPECT_EQ(dropped, 8);  // at most 12 queued
  for (int i = 0; i < 20; ++i) q.push(typed(PacketType::Audio), &dropped);
  EXPECT_EQ(q.size(), 12u + 11u);

  ReceiveQueue big;
  dropped = 0;
  ASSERT_TRUE(big.push(typed(PacketType::Video, 30u << 20), &dropped));
  ASSERT_TRUE(big.push(typed(PacketType::Clipboard, 30u << 20), &dropped));
  // Old video gives way for a message that would not fit.
  ASSERT_TRUE(big.push(typed(PacketType::Clipboard, 30u << 20), &dropped));
  EXPECT_EQ(dropped, 1);
  // Nothing left to drop: refused, never a non-media message.
  Packet more = typed(PacketType::Clipboard, 8u << 20);
  EXPECT_FALSE(big.push(std::move(more), &dropped));
  EXPECT_EQ(more.payload.size(), 8u << 20);  // still the caller's, to try again
  std::vector<Packet> out(3);
  EXPECT_EQ(big.take(&out), 2u);
  EXPECT_EQ(big.bytes(), 0u);
  EXPECT_TRUE(big.push(std::move(more), &dropped));

  ReceiveQueue many;
  size_t n = 0;
  while (many.push(make_control(1u, 0), &dropped)) ++n;
  EXPECT_EQ(n, kMaxReceiveMessages);
}

TEST(InputQueue, MergesMovesAndNeverDropsKeyUpsOrTheLastButtonState) {
  std::vector<Packet> q;
  queue_input(q, pointer(1, 1, 0));
  queue_input(q, pointer(2, 2, 0));
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(px(q[0]), 2.f);

  // A flood: a held Ctrl, then thousands of moves and key-downs, the release
  // of the left button and of Ctrl somewhere in the middle.
  q.clear();
  queue_input(q, key(0x11, true));
  queue_input(q, pointer(0, 0, 1));
  for (int i = 0; i < 2000; ++i) {
    queue_input(q, pointer(static_cast<float>(i), 0, 1, 0, i % 2 == 0));  // alternate: nothing merges
    queue_input(q, key(0x41, true));
  }
  queue_input(q, pointer(5, 5, 0));  // left button up
  queue_input(q, key(0x11, false));  // Ctrl up
  for (int i = 0; i < 3000; ++i) queue_input(q, key(0x42 + i % 20, true));
  EXPECT_LE(q.size(), kMaxInputMessages);

  size_t ctrl_ups = 0;
  uint32_t last_buttons = 99;
  for (const Packet& m : q) {
    if (is_key_up(m) && u32_at(m, 0) == 0x11) ++ctrl_ups;
    if (m.type == static_cast<uint32_t>(PacketType::Pointer)) last_buttons = u32_at(m, 8);
  }
  EXPECT_EQ(ctrl_ups, 1u);
  EXPECT_EQ(last_buttons, 0u);  // the release survived
}

TEST(InputQueue, TrimDropsMovesFirstThenOthersThenRepeatedKeyUps) {
  struct Case {
    const char* name;
    std::vector<Packet> queue;
    size_t cap;
    size_t keep;
    std::vector<uint32_t> expect_types_or_keys;  // Pointer 3 / TypeText 14 by type, keys as 0x100 + vk (up) or 0x200 + vk (down)
  };
  auto code = [](const Packet& m) -> uint32_t {
    if (m.type == static_cast<uint32_t>(PacketType::Key)) return (is_key_up(m) ? 0x100 : 0x200) + u32_at(m, 0);
    return m.type;
  };
  Packet text = typed(PacketType::TypeText);
  const Case cases[] = {
      {"moves go first", {pointer(1, 1, 1), text, pointer(2, 2, 1), key(5, true), pointer(3, 3, 1)}, 4, 3,
       {14, 0x205, 3}},
      {"then the oldest others", {key(5, true), text, key(5, false), pointer(1, 1, 0)}, 3, 2, {0x105, 3}},
      {"a press is not a move", {pointer(1, 1, 1), pointer(1, 1, 0), key(6, true)}, 2, 2, {3, 0x206}},
      {"repeated key-ups last", {key(7, false), key(8, false), key(7, false), pointer(0, 0, 0)}, 2, 2,
       {0x108, 0x107, 3}},
  };
  for (const Case& c : cases) {
    std::vector<Packet> q = c.queue;
    trim_input(q, c.cap, c.keep);
    std::vector<uint32_t> got;
    for (const Packet& m : q) got.push_back(code(m));
    EXPECT_EQ(got, c.expect_types_or_keys) << c.name;
  }
}

namespace {

// Each Pong's wait is counted from its own arrival; the same value twice is
// answered oldest first; a flood forgets the oldest arrivals.
TEST(PongArrivals, AgesCountFromEachArrival) {
  PongArrivals arrivals;
  arrivals.note(10, 1000);
  arrivals.note(20, 1300);
  arrivals.note(10, 1500);
  EXPECT_EQ(arrivals.take_age(20, 2000), 700);
  EXPECT_EQ(arrivals.take_age(20, 2000), 0) << "used up";
  EXPECT_EQ(arrivals.take_age(10, 2000), 1000);
  EXPECT_EQ(arrivals.take_age(10, 2000), 500);
  EXPECT_EQ(arrivals.take_age(99, 2000), 0) << "never arrived";
  arrivals.note(5, 3000);
  EXPECT_EQ(arrivals.take_age(5, 2000), 0) << "never negative";

  for (uint32_t v = 0; v < kMaxPongArrivals + 5; ++v) arrivals.note(v, static_cast<int64_t>(v));
  EXPECT_EQ(arrivals.size(), kMaxPongArrivals);
  EXPECT_EQ(arrivals.take_age(0, 100), 0) << "the oldest was forgotten";
  EXPECT_EQ(arrivals.take_age(kMaxPongArrivals + 4, 100), 100 - static_cast<int64_t>(kMaxPongArrivals + 4));
}

}  // namespace


// The reliable stream's state machine with the clock in the test's hand:
// segmenting, acknowledgement pacing, selective acknowledgements, loss and
// recovery, the time-out back-off, stale acknowledgements, and delivery in
// order through a simulated path that loses, reorders and duplicates.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/link/StreamState.h"

using namespace kelvaron;

namespace {

using Segments = std::vector<std::vector<uint8_t>>;

// The header carries its data as a pointer, as h.data = chunk.data() shows further down, so
// callers keep the vector alive while they use the result. A bad segment is reported with EXPECT
// because ASSERT cannot be used in a function that returns a value.
StreamSegmentHeader parsed(const std::vector<uint8_t>& bytes) {
  StreamSegmentHeader h;
  EXPECT_TRUE(parse_stream_segment(bytes.data(), bytes.size(), &h));
  return h;
}

// Values step by 7 modulo 256, so the pattern repeats after 256 bytes. A segment's 1100 bytes are
// no multiple of that: the second segment of a message starts 20 higher than the first, so swapped
// or shifted segments show up when contents are compared.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// An acknowledgement as the peer would send it.
StreamSegmentHeader ack_of(uint32_t ack, uint64_t sack = 0, uint32_t window = kStreamSlots, uint32_t echo = 0) {
  StreamSegmentHeader h;
  h.ack = ack;
  h.sack = sack;
  h.window = window;
  h.echo = echo;
  return h;
}

// Sends `count` one-byte messages as `count` segments and has them all acknowledged.
void advance_to(StreamState& s, uint32_t count, int64_t now) {
  // Pumping after each append keeps two messages from sharing a segment. snd_nxt and snd_una both
  // move on by `count`, and the congestion window grows too, so callers read cwnd() after this
  // rather than assume the initial 16.
  for (uint32_t i = 0; i < count; ++i) {
    s.append(bytes_of(1));
    Segments out;
    s.pump(now, &out);
    s.on_ack(ack_of(s.snd_nxt()), now);
  }
}

}  // namespace

// The refused cases are built from one segment the sender really made, changed so that the named
// rule is the one broken.
TEST(StreamSegment, ParseAcceptsOnlyWellFormedSegments) {
  StreamState s;
  s.append(bytes_of(10));
  Segments out;
  s.pump(1000, &out);
  ASSERT_EQ(out.size(), 1u);
  const std::vector<uint8_t> good = out[0];
  StreamSegmentHeader h;
  ASSERT_TRUE(parse_stream_segment(good.data(), good.size(), &h));
  EXPECT_EQ(h.length, 10);
  EXPECT_EQ(h.flags, kSegmentData | kSegmentPush);
  EXPECT_EQ(h.timestamp, 1000u);
  EXPECT_EQ(h.window, kStreamSlots);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // The header takes 36 bytes, so 35 is the longest input that cannot hold one.
  cases.push_back({"too short", std::vector<uint8_t>(good.begin(), good.begin() + 35)});
  {
    auto b = good;
    b[0] = 'X';
    cases.push_back({"bad magic", b});
  }
  {
    auto b = good;
    // The length field still says 10 while 11 bytes now follow the header.
    b.push_back(0);
    cases.push_back({"length field short of the data", b});
  }
  {
    auto b = good;
    b[4] = 0;  // data without flag bit 0
    cases.push_back({"data without the data flag", b});
  }
  {
    // Cutting to the bare header and clearing the length in bytes 6 and 7 makes size and length
    // agree again, which leaves the data flag as the contradiction.
    std::vector<uint8_t> b(good.begin(), good.begin() + 36);
    b[6] = b[7] = 0;
    b[4] = 1;  // data flag without data
    cases.push_back({"data flag without data", b});
  }
  {
    // Size and length field agree here, so the limit itself has to refuse it. 1101 is 0x044D: byte
    // 6 gets 0x4D and byte 7 gets 0x04, low byte first.
    std::vector<uint8_t> b(36 + 1101, 0);
    std::copy(good.begin(), good.begin() + 36, b.begin());
    b[6] = static_cast<uint8_t>(1101 & 0xFF);
    b[7] = static_cast<uint8_t>(1101 >> 8);
    cases.push_back({"more than 1100 data bytes", b});
  }
  for (const Case& c : cases) EXPECT_FALSE(parse_stream_segment(c.bytes.data(), c.bytes.size(), &h)) << c.what;
}

// The clock is 64 bits wide and the timestamp on the wire 32, so 2^32 is the smallest non-zero
// time that would be cut down to 0.
TEST(StreamSegment, TimestampZeroIsSentAsOne) {
  StreamState s;
  s.append(bytes_of(1));
  Segments out;
  s.pump(int64_t{1} << 32, &out);  // low 32 bits are 0
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parsed(out[0]).timestamp, 1u);
}

TEST(StreamSender, CutsAMessageIntoSegmentsAndPushesOnlyTheLast) {
  StreamState s;
  s.append(bytes_of(3000));
  Segments out;
  s.pump(5, &out);
  ASSERT_EQ(out.size(), 3u);
  const size_t sizes[] = {1100, 1100, 800};
  for (size_t i = 0; i < 3; ++i) {
    const StreamSegmentHeader h = parsed(out[i]);
    EXPECT_EQ(h.length, sizes[i]);
    EXPECT_EQ(h.seq, i);
    EXPECT_EQ((h.flags & kSegmentPush) != 0, i == 2) << i;
  }
  EXPECT_EQ(s.snd_nxt(), 3u);
  EXPECT_EQ(s.inflight_bytes(), 3000u);
  EXPECT_EQ(s.queued_bytes(), 0u);
  // The deadline is a point in time, not a duration: sent at 5, plus the 500 ms that hold before
  // any round trip has been measured.
  EXPECT_EQ(s.rto_deadline(), 5 + 500);
}

TEST(StreamSender, ASegmentMayHoldTheEndOfOneMessageAndTheStartOfTheNext) {
  StreamState s;
  s.append(bytes_of(700, 1));
  s.append(bytes_of(700, 2));
  Segments out;
  s.pump(1, &out);
  // The sender cuts a stream of bytes, not messages: 1400 queued bytes leave as 1100 + 300, and
  // the second message starts at offset 700 of the first segment.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(parsed(out[0]).length, 1100);
  EXPECT_EQ(parsed(out[1]).length, 300);
  std::vector<uint8_t> joined(out[0].begin() + 36, out[0].end());
  joined.insert(joined.end(), out[1].begin() + 36, out[1].end());
  auto expected = bytes_of(700, 1);
  const auto second = bytes_of(700, 2);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(joined, expected);
}

TEST(StreamSender, CongestionWindowAndBurstLimitWhatLeaves) {
  StreamState s;
  s.append(bytes_of(100 * 1100));
  Segments out;
  s.pump(0, &out);
  EXPECT_EQ(out.size(), 16u);  // the initial window
  EXPECT_EQ(s.outstanding(), 16u);
  out.clear();
  s.pump(1, &out);
  // All 16 segments the window allows are still unacknowledged, so time passing alone releases
  // nothing.
  EXPECT_TRUE(out.empty());

  // Slow start: each acknowledged segment opens the window by one.
  s.on_ack(ack_of(16), 2);
  // 16 segments acknowledged by one call add 16 to the initial window of 16.
  EXPECT_DOUBLE_EQ(s.cwnd(), 32.0);
  s.pump(3, &out);
  EXPECT_EQ(out.size(), 32u);

  // Congestion avoidance above ssthresh: n / cwnd per acknowledgement.
  StreamState t;
  t.append(bytes_of(3000 * 1100));
  t.pump(0, &out);
  // Everything in flight is acknowledged before each pump, and `out` is cleared so that its size
  // is the count of a single pump. The loop checks the burst limit, the line after it the cap on
  // the window.
  for (int round = 0; round < 8; ++round) {
    t.on_ack(ack_of(t.snd_nxt()), 1);
    out.clear();
    t.pump(1, &out);
    EXPECT_LE(out.size(), kStreamBurst);
  }
  EXPECT_LE(t.cwnd(), kStreamMaxCwnd);
}

TEST(StreamSender, PeerWindowHoldsNewDataWhileSegmentsAreInFlight) {
  StreamState s;
  s.append(bytes_of(10 * 1100));
  Segments out;
  s.pump(0, &out);
  ASSERT_EQ(out.size(), 10u);
  // The peer acknowledges 2 and has room for 3 more: segments up to 5.
  s.on_ack(ack_of(2, 0, 3), 1);
  // The congestion window is not what holds this data back: 8 segments are outstanding and it
  // started at 16. The peer's limit is ack + window = 2 + 3 = 5.
  s.append(bytes_of(10 * 1100));
  out.clear();
  s.pump(2, &out);
  EXPECT_TRUE(out.empty()) << "snd_nxt 10 is past the window end 5";
  // A window of more than 1024 is ignored.
  s.on_ack(ack_of(2, 0, 5000), 3);
  out.clear();
  s.pump(4, &out);
  // Had the 5000 been taken, the window end would have moved to 5002 and the queued data would
  // have left.
  EXPECT_TRUE(out.empty());
  s.on_ack(ack_of(10, 0, 1000), 5);
  s.pump(6, &out);
  EXPECT_FALSE(out.empty());
}

TEST(StreamReceiver, AcknowledgesEachBurstOnceAndALoneOneAfter10Ms) {
  StreamState sender, receiver;
  // The segments are used in four groups: number 0 alone, 1 and 2 as a short burst, the next
  // kStreamAckEvery as a long run, and the last one, which ends the message and so carries the
  // push flag.
  const uint32_t count = 3 + kStreamAckEvery + 1;
  sender.append(bytes_of(count * 1100));
  Segments out;
  // The initial window of 16 does not let everything leave at once, so each round acknowledges
  // what went out. pump adds to `out` without clearing it; the ASSERT_GT keeps a stalled sender
  // from looping forever.
  while (out.size() < count) {
    const size_t before = out.size();
    sender.pump(0, &out);
    sender.on_ack(ack_of(sender.snd_nxt()), 0);
    ASSERT_GT(out.size(), before);
  }
  ASSERT_EQ(out.size(), count);

  // Left alone (no burst end), a segment waits 10 ms for company.
  receiver.on_data(parsed(out[0]), 100);
  EXPECT_FALSE(receiver.ack_pending());
  // The wait counts from the arrival: 100 + 10.
  EXPECT_EQ(receiver.delayed_ack_deadline(), 110);
  Segments acks;
  receiver.pump(109, &acks);
  EXPECT_TRUE(acks.empty());
  receiver.pump(110, &acks);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(parsed(acks[0]).ack, 1u);
  EXPECT_EQ(parsed(acks[0]).flags, 0);
  EXPECT_EQ(parsed(acks[0]).seq, 0u) << "a segment without data carries the sender's next number";

  // A burst of two is acknowledged once, when it ends.
  receiver.on_data(parsed(out[1]), 120);
  receiver.on_data(parsed(out[2]), 120);
  acks.clear();
  receiver.pump(120, &acks);
  EXPECT_TRUE(acks.empty()) << "nothing before the burst ends";
  // Ending the burst makes the acknowledgement due at time 120 itself, without the 10 ms wait.
  receiver.end_burst();
  receiver.pump(120, &acks);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(parsed(acks[0]).ack, 3u);
  receiver.end_burst();
  acks.clear();
  receiver.pump(121, &acks);
  EXPECT_TRUE(acks.empty()) << "an empty burst asks for nothing";

  // Within a long burst every 32nd segment is acknowledged at once.
  for (uint32_t i = 0; i < kStreamAckEvery; ++i) {
    // Checked before each segment, so the run must stay quiet until its last one is in. The count
    // starts afresh with each acknowledgement sent: if segments 1 and 2 still counted, this would
    // fail two segments before the end of the run.
    EXPECT_FALSE(receiver.ack_pending()) << i;
    receiver.on_data(parsed(out[3 + i]), 130);
  }
  EXPECT_TRUE(receiver.ack_pending());
  acks.clear();
  receiver.pump(130, &acks);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(parsed(acks[0]).ack, 3u + kStreamAckEvery);

  receiver.on_data(parsed(out[count - 1]), 140);  // carries the push flag
  // The push flag makes the acknowledgement due without end_burst, the 10 ms wait or a full count.
  EXPECT_TRUE(receiver.ack_pending());
}

TEST(StreamReceiver, HoldsSegmentsOutOfOrderAndReportsThemSelectively) {
  StreamState sender, receiver;
  sender.append(bytes_of(5 * 1100));
  Segments out;
  sender.pump(0, &out);
  ASSERT_EQ(out.size(), 5u);
  receiver.on_data(parsed(out[0]), 1);
  receiver.on_data(parsed(out[2]), 1);
  receiver.on_data(parsed(out[4]), 1);
  EXPECT_EQ(receiver.out_of_order(), 2u);
  Segments acks;
  // The gap at segment 1 makes an acknowledgement due at once: no burst was ended and no 10 ms
  // have passed.
  receiver.pump(1, &acks);
  ASSERT_EQ(acks.size(), 1u);
  StreamSegmentHeader a = parsed(acks[0]);
  EXPECT_EQ(a.ack, 1u);
  // Bit i stands for segment ack + 1 + i. With ack 1, bit 0 is segment 2 and bit 2 is segment 4;
  // segment 1 needs no bit, since ack itself names it as missing.
  EXPECT_EQ(a.sack, 0b101u);  // segments 2 and 4
  // Both kinds of segment take up slots: one is in order but unread, two are held out of order.
  EXPECT_EQ(a.window, kStreamSlots - 1 - 2);

  // A duplicate is only acknowledged again.
  receiver.on_data(parsed(out[2]), 2);
  EXPECT_EQ(receiver.out_of_order(), 2u);
  EXPECT_TRUE(receiver.ack_pending());

  // Segment 1 closes the first gap and releases the held 2, then segment 3 releases 4, which
  // brings rcv_nxt from 1 to 5.
  receiver.on_data(parsed(out[1]), 3);
  receiver.on_data(parsed(out[3]), 3);
  EXPECT_EQ(receiver.rcv_nxt(), 5u);
  EXPECT_EQ(receiver.out_of_order(), 0u);
  std::vector<uint8_t> got;
  EXPECT_EQ(receiver.read(&got, 1u << 20), 5u * 1100);
  EXPECT_EQ(got, bytes_of(5 * 1100));
}

TEST(StreamReceiver, RefusesDataBeyondItsWindowAndReopensIt) {
  StreamState receiver;
  StreamSegmentHeader h;
  const std::vector<uint8_t> chunk = bytes_of(1100);
  h.flags = kSegmentData;
  h.length = 1100;
  h.data = chunk.data();
  h.timestamp = 9;
  // Fill every slot with unread in-order data.
  for (uint32_t s = 0; s < kStreamSlots; ++s) {
    h.seq = s;
    receiver.on_data(h, 1);
  }
  EXPECT_EQ(receiver.rcv_nxt(), kStreamSlots);
  Segments acks;
  receiver.pump(1, &acks);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(parsed(acks[0]).window, 0u);
  // This is the very number the receiver expects next, so the lack of a slot is what refuses it.
  // An acknowledgement is still due, which tells the sender again that the window is 0.
  h.seq = kStreamSlots;
  receiver.on_data(h, 2);
  EXPECT_EQ(receiver.rcv_nxt(), kStreamSlots) << "no slot free";
  EXPECT_TRUE(receiver.ack_pending());
  acks.clear();
  // Sends the acknowledgement owed for the refused segment. Without this pump the check after the
  // read would pass whether or not reading asks for one.
  receiver.pump(2, &acks);

  // Reading most of it opens the window and asks for an acknowledgement at once.
  std::vector<uint8_t> got;
  // Reading 600 * 1100 bytes empties exactly 600 slots, so the window goes from 0 to 600.
  receiver.read(&got, 600 * 1100);
  EXPECT_TRUE(receiver.ack_pending());
  acks.clear();
  receiver.pump(3, &acks);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(parsed(acks[0]).window, 600u);
  // The echo returns the timestamp the data carried, from which the sender measures its round
  // trip.
  EXPECT_EQ(parsed(acks[0]).echo, 9u);
}

TEST(StreamSender, ThreeLaterAcknowledgementsMarkALossAndHalveTheWindowOnce) {
  StreamState s;
  advance_to(s, 5, 0);  // segments 0..4 acknowledged
  // 21 at this point: the initial 16 plus one for each of the five segments acknowledged.
  const double before = s.cwnd();
  s.append(bytes_of(6 * 1100));
  Segments out;
  s.pump(10, &out);
  ASSERT_EQ(out.size(), 6u);  // segments 5..10
  EXPECT_EQ(parsed(out[0]).seq, 5u);

  // Ack 5 with bits 1, 2, 3: segments 7, 8 and 9 are held.
  s.on_ack(ack_of(5, 0b1110), 20);
  // Segments 5 and 6 each have three later segments held by the peer (7, 8, 9), which is what
  // marks a loss. Segment 10 has none after it and stays merely outstanding.
  EXPECT_TRUE(s.segment_lost(5));
  EXPECT_TRUE(s.segment_lost(6));
  EXPECT_TRUE(s.segment_sacked(7) && s.segment_sacked(8) && s.segment_sacked(9));
  EXPECT_FALSE(s.segment_lost(10));
  EXPECT_TRUE(s.in_recovery());
  // Recovery lasts until everything sent before the loss was noticed is acknowledged, so its end
  // is snd_nxt at that moment.
  EXPECT_EQ(s.recovery_end(), 11u);
  // The three selectively acknowledged segments count as growth before the halving: (21 + 3) / 2 =
  // 12, and the result may not fall below 4.
  const double halved = std::max(4.0, (before + 3) / 2);
  EXPECT_DOUBLE_EQ(s.cwnd(), halved);
  EXPECT_DOUBLE_EQ(s.ssthresh(), halved);

  out.clear();
  s.pump(21, &out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(parsed(out[0]).seq, 5u);
  EXPECT_EQ(parsed(out[1]).seq, 6u);
  EXPECT_EQ(parsed(out[0]).flags & kSegmentPush, 0) << "a resend never pushes";
  EXPECT_EQ(s.retransmits(), 2u);

  // Still in recovery: a further acknowledgement below 11 neither grows nor halves.
  s.on_ack(ack_of(7, 0b11), 30);
  // Ack 7 covers both resends, but 7 is still below the recovery end of 11.
  EXPECT_TRUE(s.in_recovery());
  EXPECT_DOUBLE_EQ(s.cwnd(), halved);
  // The cumulative acknowledgement reaches the old snd_nxt: recovery ends and growth resumes.
  s.on_ack(ack_of(11), 40);
  EXPECT_FALSE(s.in_recovery());
  EXPECT_GT(s.cwnd(), halved);
}

TEST(StreamSender, TimeOutsBackOffToFourSecondsAndHoldTheWindowAtFour) {
  StreamState s;
  s.append(bytes_of(1100));
  Segments out;
  int64_t now = 1000;
  s.pump(now, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(s.retransmit_timeout(), 500u);
  // The base of 500 ms doubles with each time-out and is capped at 4000: 500 * 8 reaches the cap,
  // and later gaps stay there.
  const int64_t expected_gaps[] = {500, 1000, 2000, 4000, 4000, 4000};
  for (int64_t gap : expected_gaps) {
    ASSERT_EQ(s.rto_deadline() - now, gap);
    now = s.rto_deadline();
    out.clear();
    // One millisecond early must send nothing; the pump at the deadline itself must resend.
    s.pump(now - 1, &out);
    EXPECT_TRUE(out.empty());
    s.pump(now, &out);
    ASSERT_EQ(out.size(), 1u) << "resent at the deadline";
    EXPECT_EQ(parsed(out[0]).seq, 0u);
    EXPECT_DOUBLE_EQ(s.cwnd(), 4.0);
  }
  // The factor keeps doubling past the point where the delay is capped: six time-outs give 2^6 =
  // 64, though the last gaps were all 4000.
  EXPECT_EQ(s.backoff(), 64);
  EXPECT_DOUBLE_EQ(s.ssthresh(), 4.0);

  // An acknowledgement resets the back-off and stops the timer.
  s.on_ack(ack_of(1), now + 5);
  EXPECT_EQ(s.backoff(), 1);
  // A deadline of 0 means the timer is not running, as nothing is in flight any more.
  EXPECT_EQ(s.rto_deadline(), 0);
}

TEST(StreamSender, WhatTheSocketRefusedGoesOutWithTheNextPumpNotAfterTheTimeOut) {
  StreamState s;
  advance_to(s, 3, 1000);
  const double cwnd = s.cwnd();
  // A lone segment (a Ping's answer, say) with nothing behind it that a
  // later acknowledgement could show missing.
  s.append(bytes_of(32));
  Segments out;
  s.pump(2000, &out);
  ASSERT_EQ(out.size(), 1u);
  const int64_t deadline = s.rto_deadline();
  // refused takes the segment's bytes as pump produced them and makes it due again without
  // treating it as lost.
  s.refused(out[0]);
  Segments again;
  s.pump(2001, &again);
  ASSERT_EQ(again.size(), 1u) << "sent again at once";
  EXPECT_EQ(parsed(again[0]).seq, 3u);
  EXPECT_EQ(parsed(again[0]).length, 32u);
  EXPECT_EQ(s.timeouts(), 0u);
  EXPECT_EQ(s.refusals(), 1u);
  // The resend at 2001 does not restart the timer; the deadline still counts from the first
  // attempt at 2000.
  EXPECT_EQ(s.rto_deadline(), deadline) << "the timer runs on";
  EXPECT_DOUBLE_EQ(s.cwnd(), cwnd) << "nothing was lost on the path";
  EXPECT_FALSE(s.in_recovery());
  again.clear();
  s.pump(2002, &again);
  EXPECT_TRUE(again.empty()) << "once";

  // A refused bare acknowledgement is owed again.
  StreamState r;
  // Turns the sender's segment 3 into the first one a fresh receiver expects. The push flag makes
  // its acknowledgement due at once, so the pump at the same time sends it.
  StreamSegmentHeader data = parsed(out[0]);
  data.seq = 0;
  data.flags = kSegmentData | kSegmentPush;
  r.on_data(data, 3000);
  Segments ack;
  r.pump(3000, &ack);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(parsed(ack[0]).ack, 1u);
  r.refused(ack[0]);
  ack.clear();
  r.pump(3001, &ack);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(parsed(ack[0]).length, 0u);
  EXPECT_EQ(parsed(ack[0]).ack, 1u);
}

TEST(StreamSender, RoundTripSamplesSetTheTimeOut) {
  StreamState s;
  s.append(bytes_of(3 * 1100));
  Segments out;
  s.pump(1000, &out);
  s.on_ack(ack_of(1, 0, kStreamSlots, 1000), 1080);  // r = 80
  EXPECT_TRUE(s.has_rtt());
  EXPECT_DOUBLE_EQ(s.srtt(), 80);
  EXPECT_DOUBLE_EQ(s.rttvar(), 40);
  // The first sample sets srtt to r and rttvar to r / 2, and the time-out is srtt + 4 * rttvar =
  // 80 + 160.
  EXPECT_EQ(s.retransmit_timeout(), 240u);
  EXPECT_EQ(s.rto_deadline(), 1080 + 240);
  s.on_ack(ack_of(2, 0, kStreamSlots, 1000), 1040);  // r = 40
  // The deviation is taken against the old srtt: |80 - 40| = 40. Updating srtt to 75 first would
  // give 35 and a different rttvar, so the order of the two updates matters.
  EXPECT_DOUBLE_EQ(s.rttvar(), 0.75 * 40 + 0.25 * 40);
  EXPECT_DOUBLE_EQ(s.srtt(), 0.875 * 80 + 0.125 * 40);
  // A sample above 60 s (a wrapped or forged echo) is not taken.
  s.on_ack(ack_of(3, 0, kStreamSlots, 2000), 1040);
  // The echo of 2000 lies after the clock's 1040, so the 32-bit difference wraps to 4294966336 ms.
  EXPECT_DOUBLE_EQ(s.srtt(), 0.875 * 80 + 0.125 * 40);
  // Small samples keep the floor of 150 ms.
  StreamState t;
  t.append(bytes_of(1));
  t.pump(10, &out);
  t.on_ack(ack_of(1, 0, kStreamSlots, 10), 11);
  // With r = 1 the formula gives 1 + 4 * 0.5 = 3 ms, far under the floor.
  EXPECT_EQ(t.retransmit_timeout(), 150u);
}

TEST(StreamSender, LateAndForgedAcknowledgementsChangeNothing) {
  StreamState s;
  advance_to(s, 20, 0);
  s.append(bytes_of(8 * 1100));
  Segments out;
  s.pump(1, &out);  // 20..27 in flight
  s.on_ack(ack_of(24, 0, 100), 2);
  ASSERT_EQ(s.snd_una(), 24u);
  const uint32_t outstanding = s.outstanding();
  const double cwnd = s.cwnd();

  // Older than snd_una, with selective bits reaching into the flight and a
  // window that would pull the window end back.
  s.on_ack(ack_of(21, ~uint64_t{0}, 1), 3);
  // Taken at face value, the 64 selective bits after ack 21 would cover segments 22 to 85,
  // including 25 to 27, which are in flight.
  EXPECT_EQ(s.snd_una(), 24u);
  EXPECT_EQ(s.outstanding(), outstanding);
  EXPECT_DOUBLE_EQ(s.cwnd(), cwnd);
  EXPECT_FALSE(s.segment_sacked(25));
  // Beyond snd_nxt: ignored entirely.
  s.on_ack(ack_of(1000, ~uint64_t{0}), 4);
  EXPECT_EQ(s.snd_una(), 24u);
  // Far in the past (wrapping): ignored too.
  s.on_ack(ack_of(24u + 0x80000000u), 5);
  EXPECT_EQ(s.snd_una(), 24u);
  // Selective bits beyond snd_nxt stop at the first segment not sent.
  s.on_ack(ack_of(24, ~uint64_t{0}), 6);
  EXPECT_TRUE(s.segment_sacked(25) && s.segment_sacked(26) && s.segment_sacked(27));
  EXPECT_TRUE(s.segment_lost(24)) << "three later segments are held";
  // outstanding counts what is still believed to be on the path: of the four segments in flight,
  // three are held by the peer and one is marked lost.
  EXPECT_EQ(s.outstanding(), 0u);
}

TEST(StreamSender, RandomAcknowledgementsKeepTheCountersSound) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(12345);
  StreamState s;
  int64_t now = 0;
  for (int step = 0; step < 20000; ++step) {
    now += rng() % 20;
    if (rng() % 3 == 0) s.append(bytes_of(1 + rng() % 5000));
    Segments out;
    s.pump(now, &out);
    ASSERT_LE(out.size(), kStreamBurst);
    // Acknowledgements near the sender's numbers, late, early, forged.
    const uint32_t base = s.snd_una();
    // Falls between 20 below snd_una and 59 above it. The sum is unsigned, so near the start it
    // wraps: base 0 with -20 gives 4294967276, which the sender must see as stale or out of range.
    const uint32_t ack = base + static_cast<uint32_t>(static_cast<int32_t>(rng() % 80) - 20);
    s.on_ack(ack_of(ack, (uint64_t{rng()} << 32) | rng(), rng() % 1500, static_cast<uint32_t>(now - rng() % 300)),
             now);
    ASSERT_LE(s.outstanding(), s.in_flight());
    ASSERT_EQ(s.in_flight(), s.snd_nxt() - s.snd_una());
    ASSERT_LE(s.in_flight(), kStreamSlots);
    ASSERT_GE(s.cwnd(), 1.0);
    ASSERT_LE(s.cwnd(), kStreamMaxCwnd);
    // The byte count is unsigned, so subtracting a segment twice would wrap it to nearly 2^64,
    // while a real flight is at most kStreamSlots segments of 1100 bytes.
    ASSERT_LT(s.inflight_bytes(), uint64_t{1} << 40) << "no underflow";
  }
}

TEST(StreamSender, FarewellBytesGoAheadOfQueuedFileData) {
  StreamState s;
  s.append(bytes_of(2500, 1));        // partly sent below
  Segments out;
  s.pump(0, &out);                    // 1100 + 1100 + 300
  s.on_ack(ack_of(3), 1);
  s.append(bytes_of(2000, 2));
  s.append(bytes_of(2u << 20, 3));    // file data
  // The return value is the stream offset just past the urgent bytes, counted from the first byte
  // ever sent. The first 2500 bytes have left and both queued messages are untouched, so the
  // farewell goes directly behind them.
  const uint64_t end = s.append_urgent(bytes_of(30, 9));
  EXPECT_EQ(end, 2500u + 30);
  const uint64_t end2 = s.append_urgent(bytes_of(10, 8));
  EXPECT_EQ(end2, 2500u + 40) << "farewells keep their order";
  out.clear();
  s.pump(2, &out);
  ASSERT_FALSE(out.empty());
  const StreamSegmentHeader first = parsed(out[0]);
  std::vector<uint8_t> data(out[0].begin() + 36, out[0].end());
  auto expected = bytes_of(30, 9);
  const auto second = bytes_of(10, 8);
  expected.insert(expected.end(), second.begin(), second.end());
  // Just the first 40 bytes are compared, since the rest of the segment is filled with the start
  // of the 2000-byte message.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
  // 2500 bytes are acknowledged so far, short of 2530. The full segment of 1100 brings that to
  // 3600, past both farewells.
  EXPECT_FALSE(s.acked_through(end));
  s.on_ack(ack_of(first.seq + 1), 3);
  EXPECT_TRUE(s.acked_through(end2));
}

TEST(StreamSender, FarewellAfterAPartlySentMessageWaitsForItsEnd) {
  StreamState s;
  s.append(bytes_of(3000, 1));
  s.append(bytes_of(3000, 2));
  Segments out;
  s.on_ack(ack_of(0, 0, 1), 0);  // the peer's window allows one segment
  s.pump(0, &out);
  ASSERT_EQ(out.size(), 1u);
  // 1100 of the first message's 3000 bytes have left. Inserting here would put the farewell inside
  // that message, where the reader would take it for payload; so it goes in at 3000, still ahead
  // of the second message.
  const uint64_t end = s.append_urgent(bytes_of(5, 7));
  EXPECT_EQ(end, 3000u + 5) << "after the rest of the message already leaving";
}

namespace {

// Two streams joined by a simulated path that loses, duplicates and delays
// datagrams by random amounts (which reorders them). Time is simulated.
struct SimPath {
  // run_transfer fills this struct by position, so the order of the fields matters.
  std::mt19937 rng;
  int loss_permille = 0;
  int dup_permille = 0;
  int max_delay_ms = 0;
  // Datagrams due at the same time keep the order they were sent in, so a path without random
  // delay does not reorder.
  std::multimap<int64_t, std::pair<int, std::vector<uint8_t>>> in_transit;  // due -> (to, bytes)

  void send(int to, std::vector<uint8_t> bytes, int64_t now) {
    const int copies = static_cast<int>(rng() % 1000) < dup_permille ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      // Each copy draws its own loss and delay, so one may arrive without the other or long after
      // it.
      if (static_cast<int>(rng() % 1000) < loss_permille) continue;
      // At least 5 ms, plus up to max_delay_ms - 1 more: with 30, between 5 and 34. The test for
      // zero avoids a remainder by 0.
      const int64_t due = now + 5 + (max_delay_ms ? rng() % max_delay_ms : 0);
      in_transit.emplace(due, std::make_pair(to, bytes));
    }
  }
};

void run_transfer(int loss, int dup, int delay, uint32_t seed) {
  SimPath path{std::mt19937(seed), loss, dup, delay, {}};
  StreamState side[2];
  std::vector<uint8_t> sent;
  // A generator of its own keeps the message sizes independent of how many numbers the path draws.
  std::mt19937 sizes(seed + 1);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> m = bytes_of(1 + sizes() % 4000, static_cast<uint8_t>(i));
    sent.insert(sent.end(), m.begin(), m.end());
    side[0].append(std::move(m));
  }
  std::vector<uint8_t> got;
  int64_t now = 0;
  // Each pass is one simulated millisecond. The bound of ten simulated minutes turns a stalled
  // stream into a failed size check instead of a hang.
  for (; now < 600000 && got.size() < sent.size(); ++now) {
    while (!path.in_transit.empty() && path.in_transit.begin()->first <= now) {
      // The extracted node owns the bytes that the parsed header points into, so it has to live
      // until on_data has returned.
      auto node = path.in_transit.extract(path.in_transit.begin());
      const int to = node.mapped().first;
      StreamSegmentHeader h;
      ASSERT_TRUE(parse_stream_segment(node.mapped().second.data(), node.mapped().second.size(), &h));
      // Every segment carries acknowledgement fields, with or without data, so on_ack sees them
      // all.
      side[to].on_ack(h, now);
      if (h.length) side[to].on_data(h, now);
    }
    // Reading on every pass frees the slots, so the receiver's window does not stay closed and
    // stall the transfer.
    side[1].read(&got, 1u << 20);
    for (int i = 0; i < 2; ++i) {
      Segments out;
      side[i].pump(now, &out);
      for (auto& seg : out) path.send(1 - i, std::move(seg), now);
    }
  }
  ASSERT_EQ(got.size(), sent.size()) << "loss " << loss << " after " << now << " ms";
  EXPECT_EQ(got, sent);
  if (loss > 0) {
    EXPECT_GT(side[0].retransmits(), 0u);
  }
}

}  // namespace

TEST(StreamTransfer, DeliversInOrderThroughLossReorderingAndDuplicates) {
  // Arguments are loss and duplication per thousand, the extra delay in ms and the seed. It begins
  // with a path that loses nothing and ends with a quarter of the copies lost and delays of 5 to
  // 64 ms.
  run_transfer(0, 0, 0, 1);
  run_transfer(10, 0, 0, 2);
  run_transfer(100, 50, 30, 3);
  run_transfer(250, 100, 60, 4);
}

TEST(StreamMessages, ReaderRebuildsMessagesFedInPieces) {
  Packet a = make_control(ControlKind::Features, 5);
  Packet b = make_chat("hello over the stream");
  std::vector<uint8_t> wire = serialize_packet(a);
  const std::vector<uint8_t> wb = serialize_packet(b);
  wire.insert(wire.end(), wb.begin(), wb.end());
  StreamMessageReader reader;
  Packet out;
  uint32_t type = 0;
  // One byte short of the 24-byte packet header.
  reader.feed(wire.data(), 23);
  EXPECT_EQ(reader.next(&out, &type), StreamMessageReader::Result::NeedMore);
  reader.feed(wire.data() + 23, 5);
  EXPECT_EQ(reader.next(&out, &type), StreamMessageReader::Result::NeedMore) << "header without all of the payload";
  // Pieces of 7 bytes ignore the border between the messages; min trims the last one to what is
  // left.
  for (size_t i = 28; i < wire.size(); i += 7) reader.feed(wire.data() + i, std::min<size_t>(7, wire.size() - i));
  ASSERT_EQ(reader.next(&out, &type), StreamMessageReader::Result::Message);
  EXPECT_EQ(out.type, a.type);
  EXPECT_EQ(out.payload, a.payload);
  // The second message comes from bytes already buffered, without another feed, so a caller has to
  // call next until it says NeedMore.
  ASSERT_EQ(reader.next(&out, &type), StreamMessageReader::Result::Message);
  EXPECT_EQ(out.payload, b.payload);
  EXPECT_EQ(reader.next(&out, &type), StreamMessageReader::Result::NeedMore);
  EXPECT_EQ(reader.pending(), 0u);
}

TEST(StreamMessages, ReaderRefusesBadMagicHugeLengthAndInvalidMessages) {
  StreamMessageReader reader;
  Packet out;
  uint32_t type = 0;
  std::vector<uint8_t> bad = serialize_packet(make_chat("x"));
  bad[0] = 'Z';
  reader.feed(bad.data(), bad.size());
  EXPECT_EQ(reader.next(&out, &type), StreamMessageReader::Result::Violation);
  // The type is reported even for a refused message, so the caller can tell which kind it was.
  EXPECT_EQ(type, static_cast<uint32_t>(PacketType::Chat));

  StreamMessageReader huge;
  std::vector<uint8_t> h = serialize_packet(make_chat("x"));
  const uint32_t too_long = kMaxPacketPayload + 1;
  memcpy(&h[20], &too_long, 4);
  // Feeds just the header. An oversized length must be refused from that alone; answering NeedMore
  // would have the reader gather a payload it can never accept.
  huge.feed(h.data(), 24);
  EXPECT_EQ(huge.next(&out, &type), StreamMessageReader::Result::Violation);

  // A Video message with zero width fails packet_valid.
  StreamMessageReader invalid;
  Packet video = make_video(1, false, false, 0, 100, nullptr, 0);
  std::vector<uint8_t> v = serialize_packet(video);
  // Magic and length are in order here, so the refusal comes from checking the complete message.
  invalid.feed(v.data(), v.size());
  EXPECT_EQ(invalid.next(&out, &type), StreamMessageReader::Result::Violation);
  EXPECT_EQ(type, static_cast<uint32_t>(PacketType::Video));
}

// Sealed TCP records and UDP datagrams between two sessions that share keys,
// with the bytes on the wire chosen by the test: tampered, replayed, out of
// order and out of the replay window.
#include <gtest/gtest.h>

#include "core/link/AeadSession.h"
#include "core/link/LinkKeySchedule.h"
#include "core/link/Packet.h"
#include "core/net/SocketIo.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"

using namespace kelvaron;

namespace {

LinkKeys test_keys() {
  LinkKeys k;
  for (size_t i = 0; i < kLinkKeyBytes; ++i) {
    k.tcp_c2h[i] = static_cast<uint8_t>(i);
    k.tcp_h2c[i] = static_cast<uint8_t>(i + 40);
    k.udp_c2h[i] = static_cast<uint8_t>(i + 80);
    k.udp_h2c[i] = static_cast<uint8_t>(i + 120);
  }
  return k;
}

const uint8_t kClientRandom[32] = {0x11, 0x22, 0x33, 0x44};
const uint8_t kHostRandom[32] = {0x55, 0x66, 0x77, 0x88};

// A client session and a host session started with the same keys, as a
// handshake would leave them.
struct Sessions {
  Sessions() {
    const LinkKeys keys = test_keys();
    EXPECT_TRUE(client.start(keys, false, kClientRandom, kHostRandom));
    EXPECT_TRUE(host.start(keys, true, kHostRandom, kClientRandom));
  }
  AeadSession client;
  AeadSession host;
};

std::vector<uint8_t> message(size_t payload) {
  Packet p;
  p.type = 99;
  p.payload.assign(payload, 0x5A);
  return serialize_packet(p);
}

uint64_t seq_of(const std::vector<uint8_t>& sealed) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | sealed[12 + i];
  return v;
}

// The host opens whatever bytes the test puts on its socket.
struct Wire {
  kvtest::SocketPair s;
  bool put(const std::vector<uint8_t>& bytes) { return send_all(s.client, bytes.data(), bytes.size()); }
};

// A message sealed from its header and payload apart (copied into the record,
// then encrypted in place) is byte for byte the record of the joined
// plaintext, wherever the split falls; the size limits hold for the sum.
TEST(SealedRecord, PartsSealInPlaceToTheSameRecord) {
  const std::vector<uint8_t> plain = message(300000);
  for (const size_t split : {size_t{0}, kPacketHeaderBytes, plain.size() / 2, plain.size()}) {
    SCOPED_TRACE(split);
    Sessions joined, parts;
    std::vector<uint8_t> expected, sealed;
    ASSERT_TRUE(joined.client.seal_record_bytes(plain.data(), plain.size(), &expected));
    ASSERT_TRUE(parts.client.seal_record_parts(plain.data(), split, plain.data() + split, plain.size() - split, &sealed));
    EXPECT_EQ(sealed, expected);
    std::vector<uint8_t> out;
    ASSERT_TRUE(parts.host.open_record_bytes(sealed.data(), sealed.size(), &out));
    EXPECT_EQ(out, plain);
  }
  Sessions x;
  std::vector<uint8_t> big((16u << 20) + 25), sealed;
  EXPECT_FALSE(x.client.seal_record_parts(big.data(), 20, big.data(), 3, &sealed));
  EXPECT_TRUE(x.client.seal_record_parts(big.data(), 24, big.data() + 24, 16u << 20, &sealed));
  EXPECT_FALSE(x.client.seal_record_parts(big.data(), 24, big.data() + 24, (16u << 20) + 1, &sealed));
  EXPECT_FALSE(x.client.seal_record_parts(nullptr, 24, big.data(), 100, &sealed));
}

TEST(SealedRecord, RoundTripAndLayout) {
  Sessions x;
  Wire wire;
  const std::vector<uint8_t> plain = message(100);
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(x.client.seal_record_bytes(plain.data(), plain.size(), &sealed));
  ASSERT_EQ(sealed.size(), plain.size() + 36);
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "KV02");
  EXPECT_EQ(sealed[4] | sealed[5] << 8, static_cast<int>(plain.size() + 28));
  EXPECT_EQ(memcmp(&sealed[8], kClientRandom, 4), 0);
  EXPECT_EQ(seq_of(sealed), 0u);
  EXPECT_NE(memcmp(&sealed[20], plain.data(), plain.size()), 0);

  ASSERT_TRUE(wire.put(sealed));
  ASSERT_TRUE(x.client.seal_record(wire.s.client, plain.data(), plain.size()));  // seq 1
  std::vector<uint8_t> out;
  ASSERT_TRUE(x.host.open_record(wire.s.host, &out));
  EXPECT_EQ(out, plain);
  ASSERT_TRUE(x.host.open_record(wire.s.host, &out));
  EXPECT_EQ(out, plain);
}

TEST(SealedRecord, SealRefusesWhatNoReceiverAccepts) {
  Sessions x;
  std::vector<uint8_t> sealed;
  const std::vector<uint8_t> big((16u << 20) + 25, 0);
  EXPECT_FALSE(x.client.seal_record_bytes(big.data(), 23, &sealed));
  EXPECT_TRUE(x.client.seal_record_bytes(big.data(), 24, &sealed));
  EXPECT_TRUE(x.client.seal_record_bytes(big.data(), (16u << 20) + 24, &sealed));
  EXPECT_FALSE(x.client.seal_record_bytes(big.data(), (16u << 20) + 25, &sealed));
  AeadSession not_ready;
  EXPECT_FALSE(not_ready.seal_record_bytes(big.data(), 100, &sealed));
  x.client.reset();
  EXPECT_FALSE(x.client.ready());
  EXPECT_FALSE(x.client.seal_record_bytes(big.data(), 100, &sealed));
}

// A nonce is never used twice with one key: a send that fails still spends
// its sequence number.
TEST(SealedRecord, FailedSendStillAdvancesTheSequence) {
  Sessions x;
  kvtest::SocketPair s;
  const std::vector<uint8_t> plain = message(10);
  kvtest::close_and_clear(s.host);
  shutdown(s.client, SD_SEND);
  EXPECT_FALSE(x.client.seal_record(s.client, plain.data(), plain.size()));
  std::vector<uint8_t> next;
  ASSERT_TRUE(x.client.seal_record_bytes(plain.data(), plain.size(), &next));
  EXPECT_EQ(seq_of(next), 1u);
}

TEST(SealedRecord, SizeLimitsAreCheckedBeforeTheBody) {
  for (const uint32_t size : {51u, 16777269u}) {
    Sessions x;
    Wire wire;
    std::vector<uint8_t> head = {'K', 'V', '0', '2', 0, 0, 0, 0};
    memcpy(&head[4], &size, 4);
    ASSERT_TRUE(wire.put(head));  // no body follows: the call must not wait for one
    kvtest::LogCapture log;
    std::vector<uint8_t> out;
    EXPECT_FALSE(x.host.open_record(wire.s.host, &out));
    EXPECT_NE(log.text().find("bad record size " + std::to_string(size)), std::string::npos);
  }
  Sessions x;
  Wire wire;
  const std::vector<uint8_t> header_only = message(0);  // 24 bytes: size 52
  ASSERT_TRUE(x.client.seal_record(wire.s.client, header_only.data(), header_only.size()));
  std::vector<uint8_t> out;
  EXPECT_TRUE(x.host.open_record(wire.s.host, &out));
  EXPECT_EQ(out, header_only);
}

TEST(SealedRecord, RejectsTamperedReplayedAndReorderedRecords) {
  Sessions x;
  Wire wire;
  std::vector<uint8_t> r0, r1;
  const std::vector<uint8_t> plain = message(40);
  ASSERT_TRUE(x.client.seal_record_bytes(plain.data(), plain.size(), &r0));
  ASSERT_TRUE(x.client.seal_record_bytes(plain.data(), plain.size(), &r1));
  std::vector<uint8_t> out;
  kvtest::LogCapture log;

  // Out of order: seq 1 while 0 is expected.
  ASSERT_TRUE(wire.put(r1));
  EXPECT_FALSE(x.host.open_record(wire.s.host, &out));
  EXPECT_NE(log.text().find("record seq 1 expected 0"), std::string::npos);

  // Tampered ciphertext or tag: authentication fails and the
  // receive sequence stays where it was.
  for (const size_t at : {size_t{30}, r0.size() - 1}) {
    std::vector<uint8_t> bad = r0;
    bad[at] ^= 0x01;
    ASSERT_TRUE(wire.put(bad));
    EXPECT_FALSE(x.host.open_record(wire.s.host, &out));
  }
  EXPECT_NE(log.text().find("record auth failed (seq 0)"), std::string::npos);

  std::vector<uint8_t> other_salt = r0;
  other_salt[8] ^= 0xFF;
  ASSERT_TRUE(wire.put(other_salt));
  EXPECT_FALSE(x.host.open_record(wire.s.host, &out));
  EXPECT_NE(log.text().find("record salt mismatch"), std::string::npos);

  ASSERT_TRUE(wire.put(r0));
  ASSERT_TRUE(x.host.open_record(wire.s.host, &out));
  EXPECT_EQ(out, plain);

  // Replayed: the same record again.
  ASSERT_TRUE(wire.put(r0));
  EXPECT_FALSE(x.host.open_record(wire.s.host, &out));
  EXPECT_NE(log.text().find("record seq 0 expected 1"), std::string::npos);

  ASSERT_TRUE(wire.put(r1));
  EXPECT_TRUE(x.host.open_record(wire.s.host, &out));

  // A record of the other direction, or with another magic.
  std::vector<uint8_t> reverse;
  ASSERT_TRUE(x.host.seal_record_bytes(plain.data(), plain.size(), &reverse));
  ASSERT_TRUE(wire.put(reverse));
  EXPECT_FALSE(x.host.open_record(wire.s.host, &out));
  std::vector<uint8_t> magic = r1;
  magic[3] = '3';
  ASSERT_TRUE(wire.put(magic));
  EXPECT_FALSE(x.host.open_record(wire.s.host, &out));
  EXPECT_NE(log.text().find("bad record magic 0x3330564b"), std::string::npos);
}

// ---- UDP --------------------------------------------------------------------

// Seals a datagram with any sequence number, as a sender with that counter
// would (the session's own counter only counts up from 0).
std::vector<uint8_t> datagram_at(uint64_t seq, size_t length, bool c2h = true) {
  const LinkKeys keys = test_keys();
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0);
  BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM, sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  const auto& k = c2h ? keys.udp_c2h : keys.udp_h2c;
  BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, const_cast<PUCHAR>(k.data()), 32, 0);
  std::vector<uint8_t> out(36 + length);
  const uint32_t magic = kDatagramMagic, size = static_cast<uint32_t>(length + 28);
  memcpy(&out[0], &magic, 4);
  memcpy(&out[4], &size, 4);
  memcpy(&out[8], c2h ? kClientRandom : kHostRandom, 4);
  out[8] ^= kUdpSaltXor;
  memcpy(&out[12], &seq, 8);
  uint8_t nonce[12], aad[12];
  memcpy(nonce, &out[8], 12);
  memcpy(aad, &out[0], 4);
  memcpy(aad + 4, &seq, 8);
  const std::vector<uint8_t> plain(length, static_cast<uint8_t>(seq));
  EXPECT_TRUE(gcm_seal(key, nonce, aad, plain.data(), length, &out[20], &out[20 + length]));
  BCryptDestroyKey(key);
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

bool opens(AeadSession& s, const std::vector<uint8_t>& d) {
  std::vector<uint8_t> out;
  return s.open_datagram(d.data(), d.size(), &out);
}

TEST(SealedDatagram, RoundTripLayoutAndLimits) {
  Sessions x;
  const std::vector<uint8_t> plain(200, 0);  // what datagram_at(0, ...) seals
  std::vector<uint8_t> d0, d1;
  ASSERT_TRUE(x.client.seal_datagram(&d0, plain.data(), plain.size()));
  ASSERT_TRUE(x.client.seal_datagram(&d1, plain.data(), plain.size()));
  EXPECT_EQ(d0.size(), 236u);
  EXPECT_EQ(std::string(d0.begin(), d0.begin() + 4), "KV03");
  EXPECT_EQ(d0[8], kClientRandom[0] ^ kUdpSaltXor);  // not the TCP salt
  EXPECT_EQ(seq_of(d1), 1u);
  EXPECT_EQ(d0, datagram_at(0, 200));  // the test's sealer agrees with the session's
  std::vector<uint8_t> out;
  ASSERT_TRUE(x.host.open_datagram(d1.data(), d1.size(), &out));
  EXPECT_EQ(out, plain);
  EXPECT_TRUE(opens(x.host, d0));

  std::vector<uint8_t> sealed;
  const std::vector<uint8_t> big(1801, 1);
  EXPECT_FALSE(x.client.seal_datagram(&sealed, big.data(), 1801));
  EXPECT_TRUE(x.client.seal_datagram(&sealed, big.data(), 1800));
  EXPECT_FALSE(x.client.seal_datagram(&sealed, big.data(), 35));  // the receiver's minimum is 36
  EXPECT_TRUE(x.client.seal_datagram(&sealed, big.data(), 36));
  EXPECT_FALSE(opens(x.host, datagram_at(100, 35)));
  EXPECT_TRUE(opens(x.host, datagram_at(101, 36)));

  std::vector<uint8_t> trailing = datagram_at(102, 50);
  trailing.push_back(0);
  EXPECT_FALSE(opens(x.host, trailing));
  EXPECT_FALSE(opens(x.host, datagram_at(103, 50, false)));  // the other direction's key and salt
}

TEST(SealedDatagram, ReplayWindow) {
  Sessions x;
  struct Step {
    uint64_t seq;
    bool passes;
  } steps[] = {{5, true}, {3, true}, {3, false}, {70, true}, {5, false}, {6, false}, {7, true}, {7, false}, {69, true}};
  for (const Step& s : steps) EXPECT_EQ(opens(x.host, datagram_at(s.seq, 40)), s.passes) << s.seq;
}

TEST(SealedDatagram, FirstDatagramMayCarryAnySequence) {
  for (const uint64_t first : {uint64_t{0}, uint64_t{1} << 40, ~uint64_t{0}}) {
    Sessions x;
    EXPECT_TRUE(opens(x.host, datagram_at(first, 40))) << first;
    EXPECT_FALSE(opens(x.host, datagram_at(first, 40))) << first;
  }
}

// Near the top of the range a sum like s + 64 wraps; distances are taken by
// subtraction instead.
TEST(SealedDatagram, WindowNearTheTopOfTheRange) {
  Sessions x;
  const uint64_t top = ~uint64_t{0};
  EXPECT_TRUE(opens(x.host, datagram_at(top - 1, 40)));
  EXPECT_TRUE(opens(x.host, datagram_at(top, 40)));
  EXPECT_TRUE(opens(x.host, datagram_at(top - 2, 40)));
  EXPECT_FALSE(opens(x.host, datagram_at(top - 1, 40)));
  EXPECT_TRUE(opens(x.host, datagram_at(top - 63, 40)));
  EXPECT_FALSE(opens(x.host, datagram_at(top - 64, 40)));
  EXPECT_FALSE(opens(x.host, datagram_at(5, 40)));
}

TEST(SealedDatagram, FailedAuthenticationLeavesTheWindowAlone) {
  Sessions x;
  EXPECT_TRUE(opens(x.host, datagram_at(10, 40)));
  std::vector<uint8_t> forged = datagram_at(500, 40);
  forged[30] ^= 1;
  EXPECT_FALSE(opens(x.host, forged));
  EXPECT_TRUE(opens(x.host, datagram_at(9, 40)));  // still inside the window of 10
  std::vector<uint8_t> forged_old = datagram_at(8, 40);
  forged_old.back() ^= 1;
  EXPECT_FALSE(opens(x.host, forged_old));
  EXPECT_TRUE(opens(x.host, datagram_at(8, 40)));
}

TEST(SealedDatagram, SessionCanBeMovedAndReset) {
  Sessions x;
  AeadSession moved(std::move(x.host));
  EXPECT_FALSE(x.host.ready());
  EXPECT_TRUE(moved.ready());
  EXPECT_TRUE(opens(moved, datagram_at(1, 40)));
  EXPECT_FALSE(opens(x.host, datagram_at(2, 40)));
  moved.reset();
  EXPECT_FALSE(opens(moved, datagram_at(3, 40)));
}

}  // namespace

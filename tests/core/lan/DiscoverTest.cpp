/*
 * Checks how a device is found on the local network by its nine-digit code. Beacons are first
 * tested as plain bytes: their layout, the class of identity in their tail, and the rule for which
 * queries deserve an answer. Then lookups and raw queries go over sockets to a responder or a fake
 * host, whose beacons come back the same way. The trust store and the identity key belong to the
 * whole process, so a pin is held only for the life of a Pin object and each responder signs with
 * the same key. Log lines show why a reply was refused where the result alone would not.
 */
#include "core/lan/Discover.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/lan/LanTestSupport.h"
#include "core/link/Identity.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "core/store/Settings.h"
#include "core/base/Text.h"
#include "core/store/TrustStore.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

using kvtest::raw_beacon;

// The kind byte at offset 5 of a beacon. These are separate from BeaconKind, so a changed number
// in that enum fails a test instead of changing both sides at once.
constexpr uint8_t kAnnounce = 1, kQuery = 2, kReply = 3, kSweep = 4;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The tail can only be judged with the parsed header at hand. A datagram that does not parse marks
// the test as failed but does not stop it, so pass only datagrams with a valid header.
BeaconIdentity classify(const std::vector<uint8_t>& datagram, std::string* fingerprint = nullptr) {
  Beacon b;
  EXPECT_TRUE(parse_beacon(datagram.data(), datagram.size(), &b));
  return classify_beacon_tail(datagram.data(), datagram.size(), b, fingerprint);
}

// Pins a code in the process's trust store for the lifetime of the object.
class Pin {
 public:
  // An entry left from before is dropped first, because the expectation below needs the code to be
  // unknown. Do not nest two pins for one code: the first destructor to run removes the entry for
  // both.
  Pin(const std::string& code, const std::string& fingerprint) : code_(code) {
    TrustStore::instance().forget_host(code);
    EXPECT_EQ(TrustStore::instance().note_host(code, fingerprint, "pinned"), kPinFirstContact);
  }
  ~Pin() { TrustStore::instance().forget_host(code_); }

 private:
  std::string code_;
};

// ---------------------------------------------------------------------------
// Beacons

TEST(Beacon, LayoutWithAndWithoutIdentity) {
  const auto key = IdentityKey::generate();
  ASSERT_TRUE(key && key->has_key());
  std::vector<uint8_t> b;
  ASSERT_TRUE(make_beacon(BeaconKind::Reply, "123456789", 0x4A3B, "Desk", key.get(), &b));
  // An 18-byte header, the four bytes of "Desk", and a tail of 64 key bytes and 64 signature
  // bytes: 150 in all.
  ASSERT_EQ(b.size(), 18u + 4 + 128);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "KV03");
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], kReply);
  EXPECT_EQ(std::string(b.begin() + 6, b.begin() + 15), "123456789");
  EXPECT_EQ(b[15], 0x3B);  // little-endian port
  EXPECT_EQ(b[16], 0x4A);
  EXPECT_EQ(b[17], 4);
  // The key starts right after the name, at 18 + 4 = 22.
  EXPECT_TRUE(std::equal(key->public_key().begin(), key->public_key().end(), b.begin() + 22));
  std::string fingerprint;
  EXPECT_EQ(classify(b, &fingerprint), BeaconIdentity::Signed);
  EXPECT_EQ(fingerprint, key->fingerprint());

  // The largest beacon: a name cut to 64 bytes, key and signature.
  ASSERT_TRUE(make_beacon(BeaconKind::Announce, "123456789", 1, std::string(70, 'n'), key.get(), &b));
  // 18 + 64 + 128 = 210. The length byte holds the 64 bytes that were kept, not the 70 that were
  // given.
  EXPECT_EQ(b.size(), 210u);
  EXPECT_EQ(b[17], 64);

  // A key object without a key is no error: the beacon simply ends after the name and carries no
  // identity.
  IdentityKey no_key;
  ASSERT_TRUE(make_beacon(BeaconKind::Reply, "123456789", 7, "Desk", &no_key, &b));
  EXPECT_EQ(b, raw_beacon(kReply, "123456789", 7, "Desk"));
  EXPECT_EQ(classify(b), BeaconIdentity::None);

  // Eight digits are one too few. The failure also empties the vector, which still held the beacon
  // from before, so a caller cannot send old bytes by mistake.
  EXPECT_FALSE(make_beacon(BeaconKind::Query, "12345678", 0, "", nullptr, &b));
  EXPECT_TRUE(b.empty());
}

TEST(Beacon, TailClasses) {
  const auto key = IdentityKey::generate();
  ASSERT_TRUE(key && key->has_key());
  std::vector<uint8_t> signed_beacon;
  ASSERT_TRUE(make_beacon(BeaconKind::Reply, "123456789", 7, "Desk", key.get(), &signed_beacon));
  std::vector<uint8_t> tampered = signed_beacon;
  // Offset 18 is the first byte of the name: 'D' (0x44) becomes 'd' (0x64). The header still
  // parses, so only the signature can reveal the change.
  tampered[18] ^= 0x20;  // the name changed after signing
  // A tail of full length whose last 64 bytes are then replaced by a real signature, so that the
  // key part alone is wrong.
  std::vector<uint8_t> zero_key = raw_beacon(kReply, "123456789", 7, "Desk", std::vector<uint8_t>(128, 0));
  std::copy(signed_beacon.end() - 64, signed_beacon.end(), zero_key.end() - 64);
  const std::string hex64(64, 'a');

  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    BeaconIdentity expected;
  };
  // Length and content of the tail decide the class. From 64 hex digits on it is a fingerprint in
  // text form, also with 16 more digits behind it, while 63 digits or 64 other bytes are no
  // identity. At 128 bytes it is taken as key and signature, so even 128 hex digits have to verify
  // and come out as Forged.
  const Case cases[] = {
      {"no tail", raw_beacon(kReply, "123456789", 7, "Desk"), BeaconIdentity::None},
      {"63 hex digits", raw_beacon(kReply, "123456789", 7, "Desk", bytes_of(hex64.substr(1))), BeaconIdentity::None},
      {"64 hex digits", raw_beacon(kReply, "123456789", 7, "Desk", bytes_of(hex64)), BeaconIdentity::FingerprintText},
      {"64 hex digits and more", raw_beacon(kReply, "123456789", 7, "Desk", bytes_of(hex64 + "0123456789abcdef")),
       BeaconIdentity::FingerprintText},
      {"64 other bytes", raw_beacon(kReply, "123456789", 7, "Desk", std::vector<uint8_t>(64, 'z')),
       BeaconIdentity::None},
      {"signed", signed_beacon, BeaconIdentity::Signed},
      {"tampered", tampered, BeaconIdentity::Forged},
      {"all-zero key", zero_key, BeaconIdentity::Forged},
      {"128 hex digits", raw_beacon(kReply, "123456789", 7, "Desk", bytes_of(hex64 + hex64)), BeaconIdentity::Forged},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.datagram), c.expected) << c.what;
}

TEST(Beacon, HeaderRules) {
  Beacon b;
  std::vector<uint8_t> short_name = raw_beacon(kReply, "123456789", 7, std::string(40, 'x'));
  short_name[17] = 70;  // announces 70 name bytes, holds 40
  EXPECT_FALSE(parse_beacon(short_name.data(), short_name.size(), &b));
  std::vector<uint8_t> v2 = raw_beacon(kReply, "123456789", 7, "");
  // Byte 4 is 1 in a valid beacon; any beacon with a 2 there is refused, though the rest of it is
  // well formed.
  v2[4] = 2;
  EXPECT_FALSE(parse_beacon(v2.data(), v2.size(), &b));
  std::vector<uint8_t> magic = raw_beacon(kReply, "123456789", 7, "");
  magic[3] = '2';
  EXPECT_FALSE(parse_beacon(magic.data(), magic.size(), &b));
  EXPECT_FALSE(parse_beacon(magic.data(), 17, &b));
  // Parsing checks the frame, not the characters of the code: a trailing letter gets through and
  // is_code_digits turns it down afterwards. Whoever acts on a parsed code has to make that second
  // check.
  const std::vector<uint8_t> ok = raw_beacon(kAnnounce, "12345678x", 0xFFFF, "Desk");
  ASSERT_TRUE(parse_beacon(ok.data(), ok.size(), &b));
  EXPECT_EQ(b.code, "12345678x");
  EXPECT_FALSE(is_code_digits(b.code));
  EXPECT_EQ(b.port, 0xFFFF);
  EXPECT_EQ(b.name, "Desk");
}

TEST(Responder, AnswersOnlyWhatItShouldToWhomItShould) {
  const std::vector<std::string> broadcasts{"10.77.0.255"};
  auto query = [](uint8_t kind, const std::string& code) {
    const std::vector<uint8_t> d = raw_beacon(kind, code, 0, "");
    Beacon b;
    EXPECT_TRUE(parse_beacon(d.data(), d.size(), &b));
    return b;
  };
  // The last field says whether the source counts as being on the LAN; the port is where an answer
  // would go.
  const QuerySource lan{"10.77.0.2", 5000, true};
  struct Case {
    const char* what;
    Beacon query;
    bool announce;
    bool any_source;
    QuerySource source;
    bool answered;
  };
  // Two switches are at work. Announcing decides whether a sweep, which names no device, gets an
  // answer; a query for the own code needs no such permission. The any-source switch lifts the LAN
  // restriction and nothing else: from "limited broadcast source" on it is set in each case, and
  // an address that is no single host, or port 0, is still refused. Answering those would send
  // replies to a whole network or to nowhere.
  const Case cases[] = {
      {"own code from the LAN", query(kQuery, "123456789"), false, false, lan, true},
      {"another code", query(kQuery, "123456788"), false, false, lan, false},
      {"a letter in the code", query(kQuery, "12345678x"), false, false, lan, false},
      {"sweep while silent", query(kSweep, "000000000"), false, false, lan, false},
      {"sweep while announcing", query(kSweep, "000000000"), true, false, lan, true},
      {"a reply is no query", query(kReply, "123456789"), true, true, lan, false},
      {"public source", query(kQuery, "123456789"), false, false, {"198.51.100.7", 5000, false}, false},
      {"public source, any source on", query(kQuery, "123456789"), false, true, {"198.51.100.7", 5000, false}, true},
      {"limited broadcast source", query(kQuery, "123456789"), false, true, {"255.255.255.255", 5000, false}, false},
      {"subnet broadcast source", query(kQuery, "123456789"), false, true, {"10.77.0.255", 5000, true}, false},
      {"group source", query(kQuery, "123456789"), false, true, {"239.26.68.1", 5000, false}, false},
      {"reserved source", query(kQuery, "123456789"), false, true, {"240.0.0.1", 5000, false}, false},
      {"unspecified source", query(kQuery, "123456789"), false, true, {"0.0.0.0", 5000, false}, false},
      {"port 0", query(kQuery, "123456789"), false, true, {"10.77.0.2", 0, true}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lan_query_answerable(c.query, "123456789", c.announce, c.any_source, c.source, broadcasts), c.answered)
        << c.what;
}

// ---------------------------------------------------------------------------
// The responder and the lookup on the namespace's network

class LanDiscovery : public ::testing::Test {
 protected:
  // code_ has to differ from own_, because a lookup of the process's own code is settled without
  // the network and would never reach a responder or fake host.
  void SetUp() override {
    own_ = device_code().code;
    ASSERT_TRUE(is_code_digits(own_));
    code_ = kvtest::other_code("123456789");
  }
  std::string own_;
  std::string code_;
};

TEST_F(LanDiscovery, LookupByCodeIsAnsweredFromTheHostsAddress) {
  kvtest::LogCapture log;
  LanResponder responder;
  ASSERT_TRUE(responder.start(code_, 4321, "Desk"));
  EXPECT_EQ(log.count("lan announce " + code_ + " tcp=4321"), 1u);
  // Pinned to this process's key, which the responder signs with.
  Pin pin(code_, identity_key().fingerprint());

  Endpoint found;
  ResolveError error = ResolveError::None;
  ASSERT_TRUE(lan_lookup(code_, &found, &error, nullptr, nullptr));
  // Asked by broadcast, answered by the host from its own unicast address.
  EXPECT_TRUE(found.host == kvtest::kNsAddress || found.host == kvtest::kNsPeerAddress) << found.host;
  EXPECT_EQ(found.port, 4321);
  EXPECT_EQ(log.count("discovered " + code_ + " -> " + found.host + ":4321"), 1u) << log.text();
}

TEST_F(LanDiscovery, SignedReplyWithTheWrongKeyIsSkipped) {
  kvtest::LogCapture log;
  LanResponder responder;
  ASSERT_TRUE(responder.start(code_, 4321, "Desk"));
  const auto other = IdentityKey::generate();
  ASSERT_TRUE(other && other->has_key());
  // The responder signs with this process's key while the pin names another one. The signature is
  // therefore valid, and only the comparison with the pin can turn the reply down.
  Pin pin(code_, other->fingerprint());

  Endpoint found;
  ResolveError error = ResolveError::None;
  EXPECT_FALSE(lan_lookup(code_, &found, &error, nullptr, nullptr));
  EXPECT_EQ(error, ResolveError::NotFound);
  // A lower bound, since a repeated query would bring another reply and another line.
  EXPECT_GE(log.count("discover skip " + code_ + ": signed beacon identity mismatch"), 1u);
  EXPECT_EQ(log.count("discovered " + code_), 0u);
}

TEST_F(LanDiscovery, UnsignedReplyDoesNotRedirectAPinnedDevice) {
  // The handler receives a parsed query and returns the datagrams to send back. This host knows
  // the right code and the right name but has no key to prove itself with.
  kvtest::FakeLanHost impostor([this](const Beacon& q) {
    std::vector<std::vector<uint8_t>> out;
    if (q.kind == kQuery && q.code == code_) out.push_back(raw_beacon(kReply, code_, 5555, "Desk"));
    return out;
  });
  ASSERT_TRUE(impostor.ok());
  Endpoint found;
  ResolveError error = ResolveError::None;
  {
    kvtest::LogCapture log;
    // The key is discarded at once and only its fingerprint is pinned, so nobody can sign for it.
    // The pin ends with this block; if it lasted longer, the second lookup would fail as well.
    Pin pin(code_, IdentityKey::generate()->fingerprint());
    EXPECT_FALSE(lan_lookup(code_, &found, &error, nullptr, nullptr));
    EXPECT_EQ(error, ResolveError::NotFound);
    EXPECT_GE(log.count("discover skip " + code_ + ": unsigned beacon for a pinned device ignored"), 1u);
  }
  // Not pinned: a host without an identity key is found all the same.
  ASSERT_TRUE(lan_lookup(code_, &found, &error, nullptr, nullptr));
  EXPECT_EQ(found.port, 5555);
}

TEST_F(LanDiscovery, MalformedAndUnprovenRepliesAreIgnored) {
  const auto key = IdentityKey::generate();
  std::vector<uint8_t> tampered;
  ASSERT_TRUE(make_beacon(BeaconKind::Reply, code_, 2222, "Desk", key.get(), &tampered));
  // Offset 20 lies within the name, at 18 to 21, so the beacon still parses and fails only at its
  // signature.
  tampered[20] ^= 1;
  // Each unacceptable reply has its own port and is queued ahead of the good one. If one of them
  // were accepted, found.port would tell which: 1001 for the short name, 1002 for the letter in
  // the code, 1003 for the wrong kind, 1004 for another device's code, 1111 for the bare
  // fingerprint and 2222 for the broken signature.
  kvtest::FakeLanHost host([&](const Beacon& q) {
    std::vector<std::vector<uint8_t>> out;
    if (q.kind != kQuery || q.code != code_) return out;
    std::vector<uint8_t> short_name = raw_beacon(kReply, code_, 1001, std::string(40, 'x'));
    short_name[17] = 70;
    out.push_back(short_name);
    out.push_back(raw_beacon(kReply, code_.substr(0, 8) + "x", 1002, ""));
    out.push_back(raw_beacon(kQuery, code_, 1003, ""));
    out.push_back(raw_beacon(kReply, code_, 0, ""));
    out.push_back(raw_beacon(kReply, kvtest::other_code("111111111"), 1004, ""));
    // A fingerprint sent as text is a claim without a signature, so it ranks below a reply with no
    // identity at all: this one is ignored, the one on port 3333 is taken.
    out.push_back(raw_beacon(kReply, code_, 1111, "Desk", bytes_of(std::string(64, 'F'))));
    out.push_back(tampered);
    // Announcements count as answers; 64 bytes that are no fingerprint are no identity.
    out.push_back(raw_beacon(kAnnounce, code_, 3333, "Desk", std::vector<uint8_t>(64, 'z')));
    return out;
  });
  ASSERT_TRUE(host.ok());
  kvtest::LogCapture log;
  Endpoint found;
  ResolveError error = ResolveError::None;
  ASSERT_TRUE(lan_lookup(code_, &found, &error, nullptr, nullptr));
  EXPECT_EQ(found.port, 3333);
  EXPECT_GE(log.count("discover skip " + code_ + ": unsigned or forged beacon ignored"), 2u);
}

TEST_F(LanDiscovery, OwnCodeIsFoundWithoutADatagram) {
  kvtest::FakeLanHost listener([](const Beacon&) { return std::vector<std::vector<uint8_t>>{}; });
  ASSERT_TRUE(listener.ok());
  kvtest::LogCapture log;
  Endpoint found;
  // The error pointer is optional, as the null here shows.
  ASSERT_TRUE(lan_lookup(own_, &found, nullptr, nullptr, nullptr));
  // The own code resolves to loopback and the port from the settings; no responder has to be
  // running for it.
  EXPECT_EQ(found.host, "127.0.0.1");
  EXPECT_EQ(found.port, load_settings().port);
  EXPECT_EQ(log.count("discovered self " + own_ + " -> 127.0.0.1:" + std::to_string(found.port)), 1u);

  // A marker sent after the lookup arrives after anything the lookup sent.
  const SOCKET marker = kvtest::open_lan_socket(0);
  ASSERT_NE(marker, 0u);
  const std::vector<uint8_t> q = raw_beacon(kQuery, "000000001", 0, "");
  udp_send_to(marker, q.data(), static_cast<int>(q.size()), "127.0.0.1", kDiscoveryPort);
  // Waits at most 200 times 10 ms, two seconds, for the marker. The count must then be exactly 1,
  // the marker itself; a higher one would mean that the lookup had sent a query too.
  for (int i = 0; i < 200 && listener.queries_seen() == 0; ++i) Sleep(10);
  EXPECT_EQ(listener.queries_seen(), 1);
  close_socket(marker);
}

TEST_F(LanDiscovery, HintsOnlyAsksTheServersAddressesAlone) {
  kvtest::FakeLanHost host([&](const Beacon& q) {
    std::vector<std::vector<uint8_t>> out;
    if (q.kind != kQuery || q.code != code_) return out;
    out.push_back(raw_beacon(kAnnounce, code_, 1111, ""));  // not a reply: ignored in this mode
    out.push_back(raw_beacon(kReply, code_, 2222, ""));
    return out;
  });
  ASSERT_TRUE(host.ok());
  Endpoint found;
  ResolveError error = ResolveError::None;
  // The final true selects the mode that asks the given addresses and nothing else, so an empty
  // list can only end in NotFound.
  EXPECT_FALSE(lan_lookup_with_hints_in_mode(code_, {}, &found, &error, nullptr, true));
  EXPECT_EQ(error, ResolveError::NotFound);
  EXPECT_EQ(host.queries_seen(), 0);  // no hints, no broadcast: nothing sent

  kvtest::LogCapture log;
  // The entry that is no address is passed over and does not end the lookup. Port 2222 also shows
  // that the announcement on 1111, queued first, was not taken, whereas a lookup by broadcast
  // accepts announcements.
  ASSERT_TRUE(lan_lookup_with_hints_in_mode(code_, {"not-an-address", kvtest::kNsPeerAddress}, &found, &error, nullptr,
                                            true));
  EXPECT_EQ(found.host, kvtest::kNsPeerAddress);
  EXPECT_EQ(found.port, 2222);
  EXPECT_EQ(log.count("discovered " + code_ + " -> " + std::string(kvtest::kNsPeerAddress) +
                      ":2222 (address from the server)"),
            1u);
}

TEST_F(LanDiscovery, ErrorsAndCancel) {
  Endpoint found;
  ResolveError error = ResolveError::None;
  // A missing result pointer is reported as BadCode, like the eight-digit code after it.
  EXPECT_FALSE(lan_lookup(code_, nullptr, &error, nullptr, nullptr));
  EXPECT_EQ(error, ResolveError::BadCode);
  EXPECT_FALSE(lan_lookup("12345678", &found, &error, nullptr, nullptr));
  EXPECT_EQ(error, ResolveError::BadCode);

  // Set before the call, so the lookup has to look at the flag and report Cancelled instead of
  // NotFound.
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(lan_lookup(code_, &found, &error, &cancel, nullptr));
  EXPECT_EQ(error, ResolveError::Cancelled);

  cancel = false;
  // Raises the flag 300 ms into a lookup that nobody answers. The test needs the lookup to last
  // longer than that; one that gave up earlier would report NotFound. The thread uses cancel by
  // reference and is joined before that goes out of scope.
  std::thread canceller([&] {
    Sleep(300);
    cancel = true;
  });
  EXPECT_FALSE(lan_lookup(code_, &found, &error, &cancel, nullptr));
  canceller.join();
  EXPECT_EQ(error, ResolveError::Cancelled);
}

// ---------------------------------------------------------------------------
// The responder seen from the wire

class ResponderWire : public LanDiscovery {
 protected:
  // The base part supplies code_, which the tests here ask for. Port 0 leaves the choice of the
  // asker's port to the system, so replies to it stay apart from traffic on the discovery port.
  void SetUp() override {
    LanDiscovery::SetUp();
    asker_ = kvtest::open_lan_socket(0);
    ASSERT_NE(asker_, 0u);
  }
  void TearDown() override { close_socket(asker_); }
  // Sends and returns at once; answers collect on asker_ until replies() reads them. The port
  // field inside the query is 0, which does no harm, as the answer goes to the port the datagram
  // came from.
  void ask(uint8_t kind, const std::string& code, const char* to = "127.0.0.1") {
    const std::vector<uint8_t> q = raw_beacon(kind, code, 0, "");
    udp_send_to(asker_, q.data(), static_cast<int>(q.size()), to, kDiscoveryPort);
  }
  // The replies that reach the asking socket: waits until `expected` came,
  // then takes any further ones until none came for 400 ms.
  std::vector<kvtest::Datagram> replies(size_t expected) {
    // Byte 5 is the kind, and the size test keeps that access within the datagram. Announcements
    // and other traffic are not counted. With `expected` at 0, an empty result means that no reply
    // came during the quiet time.
    return kvtest::receive_expected(asker_, expected, 400,
                                    [](const kvtest::Datagram& d) { return d.bytes.size() > 5 && d.bytes[5] == kReply; });
  }
  SOCKET asker_ = 0;
};

TEST_F(ResponderWire, RepliesToTheQueryersPortAndOnlyForItsCode) {
  LanResponder responder;
  // Set before start, so that no announcement goes out and the sweep further down meets a silent
  // device.
  responder.set_announce(false);
  ASSERT_TRUE(responder.start(code_, 4321, "Desk"));
  ask(kQuery, code_);
  auto got = replies(1);
  ASSERT_EQ(got.size(), 1u);
  Beacon b;
  ASSERT_TRUE(parse_beacon(got[0].bytes.data(), got[0].bytes.size(), &b));
  EXPECT_EQ(b.code, code_);
  EXPECT_EQ(b.port, 4321);
  EXPECT_EQ(b.name, "Desk");
  EXPECT_EQ(got[0].source_port, kDiscoveryPort);
  std::string fingerprint;
  EXPECT_EQ(classify_beacon_tail(got[0].bytes.data(), got[0].bytes.size(), b, &fingerprint), BeaconIdentity::Signed);
  EXPECT_EQ(fingerprint, identity_key().fingerprint());

  // Three queries that must all stay unanswered, covered by a single wait: another device's code,
  // a code with a letter, and a sweep.
  ask(kQuery, kvtest::other_code("111111111"));
  ask(kQuery, code_.substr(0, 8) + "x");
  ask(kSweep, kSweepCode);  // announce switch off: no answer
  EXPECT_TRUE(replies(0).empty());

  // The switch acts on a running responder; the sweep that was ignored a moment ago now gets its
  // one reply.
  responder.set_announce(true);
  ask(kSweep, kSweepCode);
  EXPECT_EQ(replies(1).size(), 1u);
}

TEST_F(ResponderWire, AnnouncesWhileTheSwitchIsOn) {
  // Opened before the responder starts, so the first burst is not missed. Both use the discovery
  // port, which the helper's socket and the responder share.
  const SOCKET listener = kvtest::open_lan_socket(kDiscoveryPort);
  ASSERT_NE(listener, 0u);
  const std::string code = code_;
  auto announcement = [code](const kvtest::Datagram& d) {
    Beacon b;
    return parse_beacon(d.bytes.data(), d.bytes.size(), &b) && b.kind == kAnnounce && b.code == code;
  };
  LanResponder responder;
  ASSERT_TRUE(responder.start(code_, 4321, "Desk"));
  // A burst goes to the broadcast address, the group and the subnet at once;
  // the first is taken whole, then another must come a second later. (A
  // burst split by a busy machine could only make this pass early, never fail.)
  ASSERT_GE(kvtest::receive_expected(listener, 1, 300, announcement).size(), 1u);
  EXPECT_GE(kvtest::receive_expected(listener, 1, 300, announcement).size(), 1u) << "no burst after the first";

  // Switched off: after anything already on its way, nothing for two periods.
  responder.set_announce(false);
  kvtest::receive_until_quiet(listener, 500);
  EXPECT_TRUE(kvtest::receive_expected(listener, 0, 2000, announcement).empty());
  responder.stop();
  close_socket(listener);
}

TEST_F(ResponderWire, IgnoresSourcesOutsideTheLanUnlessToldOtherwise) {
  const SOCKET outsider = kvtest::open_outsider_socket();
  ASSERT_NE(outsider, 0u);
  LanResponder responder;
  responder.set_announce(false);
  ASSERT_TRUE(responder.start(code_, 4321, "Desk"));
  // The query is well formed and names the right code, so the silence can only be due to where it
  // comes from. The same bytes are sent again once the switch is on.
  const std::vector<uint8_t> q = raw_beacon(kQuery, code_, 0, "");
  udp_send_to(outsider, q.data(), static_cast<int>(q.size()), "198.51.100.7", kDiscoveryPort);
  EXPECT_TRUE(kvtest::receive_until_quiet(outsider, 400).empty());
  responder.set_answer_any_source(true);
  udp_send_to(outsider, q.data(), static_cast<int>(q.size()), "198.51.100.7", kDiscoveryPort);
  EXPECT_EQ(kvtest::receive_expected(outsider, 1, 400).size(), 1u);
  closesocket(outsider);
}

TEST_F(ResponderWire, CapsRepliesPerSecond) {
  kvtest::LogCapture log;
  LanResponder responder;
  responder.set_announce(false);
  ASSERT_TRUE(responder.start(code_, 4321, "Desk"));
  const int64_t start = now_ms();
  for (int i = 0; i < 100; ++i) ask(kQuery, code_);
  const size_t answered = replies(kMaxLanRepliesPerSecond).size();
  // However slowly the responder worked through the burst, each of the
  // one-second windows it spanned answered at most the limit.
  const int64_t windows = (now_ms() - start) / 1000 + 2;
  // If reading the replies took 1500 ms, windows is 1 + 2 = 3: that span can touch three
  // one-second windows, a full one and a part at either end, and each may add up to the limit.
  EXPECT_GE(answered, static_cast<size_t>(kMaxLanRepliesPerSecond));
  EXPECT_LE(answered, static_cast<size_t>(windows * kMaxLanRepliesPerSecond));
  // At least one query must have gone unanswered, or there would be no dropped ones for the log to
  // report.
  EXPECT_LT(answered, 100u);
  ask(kQuery, code_);  // opens a later window, which reports the dropped ones
  // Longer than one window, so the second query falls into a later one than the first, and the
  // report is due even if the first still met the burst's last window.
  Sleep(1100);
  ask(kQuery, code_);
  EXPECT_TRUE(log.wait_for("queries left unanswered in one second")) << log.text();
}

TEST_F(ResponderWire, StartRulesAndRestart) {
  kvtest::LogCapture log;
  LanResponder responder;
  // A bad code and port 0 are both refused, and the responder is left not running, ready for a
  // valid start.
  EXPECT_FALSE(responder.start("12345678", 4321, "Desk"));
  EXPECT_FALSE(responder.start(code_, 0, "Desk"));
  EXPECT_FALSE(responder.running());
  responder.set_announce(false);
  ASSERT_TRUE(responder.start(code_, 4321, "Desk"));
  // A restart answers for the new code only.
  const std::string second = kvtest::other_code("222222222");
  // Starting a running responder again needs no stop in between: code, port and name are all
  // replaced.
  ASSERT_TRUE(responder.start(second, 4322, "Other"));
  ask(kQuery, code_);
  EXPECT_TRUE(replies(0).empty());
  ask(kQuery, second);
  const auto got = replies(1);
  ASSERT_EQ(got.size(), 1u);
  Beacon b;
  ASSERT_TRUE(parse_beacon(got[0].bytes.data(), got[0].bytes.size(), &b));
  EXPECT_EQ(b.port, 4322);
  responder.stop();
  // Stopping twice is allowed.
  responder.stop();
  EXPECT_FALSE(responder.running());

  // The port held exclusively by another program.
  const SOCKET holder = udp_bind_v4(kDiscoveryPort);
  ASSERT_NE(holder, 0u);
  // The responder is stopped by now, so the port is held by the other socket alone. Code and port
  // are valid, which leaves the bind as the step that fails.
  EXPECT_FALSE(responder.start(code_, 4321, "Desk"));
  EXPECT_FALSE(responder.running());
  // The capture covers the whole test, so exactly one line also shows that none of the earlier
  // starts failed at the bind.
  EXPECT_EQ(log.count("discover bind 19001 failed"), 1u);
  close_socket(holder);
}

// The switch is read once per process, so the silent responder runs in a
// second instance of this executable.
TEST(ResponderSwitch, StaysSilentWhenTheEnvironmentSaysSo) {
  // This is the child's half. The parent half below sets the variable and runs this same test in a
  // new process; the return at the end of the block keeps that child from starting another one.
  if (get_env("KELVARON_LAN_SILENT") == "1") {
    kvtest::LogCapture log;
    LanResponder responder;
    EXPECT_FALSE(responder.start("123456789", 4321, "Desk"));
    EXPECT_FALSE(responder.running());
    EXPECT_EQ(log.count("discover: staying silent on the LAN (KELVARON_LAN_SILENT)"), 1u);
    EXPECT_EQ(log.count("lan announce"), 0u);
    return;
  }
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // Has to be in place before the child starts, which gets the variable from this process's
  // environment.
  kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
  // The path is quoted because it may contain spaces. The filter limits the child to this one
  // test, so its exit code 0 says that the expectations in the first half held.
  const auto code = kvtest::run_process(std::wstring(L"\"") + self +
                                        L"\" --gtest_filter=ResponderSwitch.StaysSilentWhenTheEnvironmentSaysSo");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
}

}  // namespace
}  // namespace kelvaron

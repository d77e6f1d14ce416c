/*
 * Checks how the answers to a LAN sweep become a sorted list of devices. The merge tests hand
 * single datagrams to a SweepState and look at its devices, without a socket; the state asks for
 * pins through a callback into the fixture's map, so a test changes the rules by editing that map
 * between two replies. The later tests run whole sweeps against responders and fake hosts, where
 * the filter on the source address, the limit on the list and the cancel flag come into play.
 */
#include "core/lan/LanSweep.h"

#include <atomic>
#include <map>

#include "core/lan/LanTestSupport.h"
#include "core/lan/Discover.h"
#include "core/link/Identity.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

using kvtest::raw_beacon;

constexpr uint8_t kAnnounce = 1, kQuery = 2, kReply = 3, kSweep = 4;

// Signs with the key it is given and not with the process's own, so one test can play several
// devices, or two that claim the same code.
std::vector<uint8_t> signed_reply(const IdentityKey& key, const std::string& code, uint16_t port,
                                  const std::string& name) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(make_beacon(BeaconKind::Reply, code, port, name, &key, &b));
  return b;
}

// True means that the reply changed the list, as a new device or as a better answer for a known
// one; false means that the list stayed as it was. The default source is an ordinary LAN address.
bool add(SweepState& state, const std::vector<uint8_t>& datagram, const std::string& source = "10.77.0.9") {
  return sweep_add_reply(state, datagram.data(), datagram.size(), source);
}

std::vector<std::string> codes_of(const std::vector<LanDevice>& devices) {
  std::vector<std::string> codes;
  for (const LanDevice& d : devices) codes.push_back(d.code);
  return codes;
}

class SweepMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = IdentityKey::generate();
    second_ = IdentityKey::generate();
    ASSERT_TRUE(first_ && first_->has_key() && second_ && second_->has_key());
    state_.own_code = "999999999";
    // Reads pins_ anew for each reply, so a pin added in mid-test governs the next add(). The
    // fingerprint is written only when there is an entry; false leaves it untouched.
    state_.pinned = [this](const std::string& code, std::string* fingerprint) {
      auto it = pins_.find(code);
      if (it == pins_.end()) return false;
      *fingerprint = it->second;
      return true;
    };
  }
  std::unique_ptr<IdentityKey> first_, second_;
  std::map<std::string, std::string> pins_;
  SweepState state_;
};

TEST_F(SweepMerge, KeepsTheBestProvenAnswerOfADevice) {
  const auto unsigned_reply = raw_beacon(kReply, "111111111", 1000, "Desk");
  EXPECT_TRUE(add(state_, unsigned_reply));
  // A signed answer replaces an unsigned one for the same code, and port and address come from the
  // new datagram with it.
  EXPECT_TRUE(add(state_, signed_reply(*first_, "111111111", 1001, "Desk"), "10.77.0.8"));
  ASSERT_EQ(state_.devices.size(), 1u);
  EXPECT_EQ(state_.devices[0].fingerprint, first_->fingerprint());
  EXPECT_EQ(state_.devices[0].port, 1001);
  EXPECT_EQ(state_.devices[0].address, "10.77.0.8");
  EXPECT_FALSE(add(state_, unsigned_reply));                                  // a signed one stays
  EXPECT_FALSE(add(state_, signed_reply(*second_, "111111111", 1002, "Desk")));  // no pin: the first stays
  EXPECT_EQ(state_.devices[0].fingerprint, first_->fingerprint());

  // Pinned to the second key: only its answers stand for the device.
  pins_["111111111"] = second_->fingerprint();
  // The same reply was refused a few lines earlier. With the pin it displaces the listed one: the
  // pin outranks the order of arrival, and the entry is replaced, not added.
  EXPECT_TRUE(add(state_, signed_reply(*second_, "111111111", 1002, "Desk")));
  EXPECT_EQ(state_.devices[0].fingerprint, second_->fingerprint());
  EXPECT_FALSE(add(state_, signed_reply(*first_, "111111111", 1001, "Desk")));
  ASSERT_EQ(state_.devices.size(), 1u);
  EXPECT_EQ(state_.devices[0].port, 1002);
}

TEST_F(SweepMerge, PinnedDevicesAreListedOnlyOnProof) {
  pins_["111111111"] = first_->fingerprint();
  pins_["222222222"] = "";  // an entry without a fingerprint pins nothing
  // Neither an unsigned reply nor a valid signature by another key is enough for a pinned code;
  // the last of the four replies, signed by the pinned key, is what lists the device.
  EXPECT_FALSE(add(state_, raw_beacon(kReply, "111111111", 1000, "Desk")));
  EXPECT_FALSE(add(state_, signed_reply(*second_, "111111111", 1000, "Desk")));
  EXPECT_TRUE(add(state_, raw_beacon(kReply, "222222222", 1000, "Desk")));
  EXPECT_TRUE(add(state_, signed_reply(*first_, "111111111", 1000, "Desk")));
  // Both are named "Desk", so the code decides the order, although 222222222 was added first.
  EXPECT_EQ(codes_of(sweep_sorted_devices(state_)), (std::vector<std::string>{"111111111", "222222222"}));
}

TEST_F(SweepMerge, IgnoresWhatIsNoAnswerOfAnotherDevice) {
  auto tampered = signed_reply(*first_, "111111111", 1000, "Desk");
  // Offset 19 is the second byte of the name: the frame stays valid and only the signature breaks.
  tampered[19] ^= 1;
  std::vector<uint8_t> short_name = raw_beacon(kReply, "111111111", 1000, std::string(40, 'x'));
  short_name[17] = 70;
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    std::string source;
  };
  // The list starts empty and nothing is pinned, so each refusal is due to the datagram or its
  // source alone. The 64 hex digits are refused although a reply with no tail would be listed: a
  // fingerprint without a signature is a claim nobody has proven.
  const Case cases[] = {
      {"own code", raw_beacon(kReply, "999999999", 1000, "Me"), "10.77.0.9"},
      {"a query", raw_beacon(kQuery, "111111111", 1000, ""), "10.77.0.9"},
      {"a sweep query", raw_beacon(kSweep, "000000000", 1000, ""), "10.77.0.9"},
      {"port 0", raw_beacon(kReply, "111111111", 0, ""), "10.77.0.9"},
      {"letter in code", raw_beacon(kReply, "11111111a", 1000, ""), "10.77.0.9"},
      {"no source", raw_beacon(kReply, "111111111", 1000, ""), ""},
      {"unspecified source", raw_beacon(kReply, "111111111", 1000, ""), "0.0.0.0"},
      {"fingerprint text", raw_beacon(kReply, "111111111", 1000, "", std::vector<uint8_t>(64, 'a')), "10.77.0.9"},
      {"forged", tampered, "10.77.0.9"},
      {"short name", short_name, "10.77.0.9"},
  };
  for (const Case& c : cases) EXPECT_FALSE(add(state_, c.datagram, c.source)) << c.what;
  EXPECT_TRUE(state_.devices.empty());
}

TEST_F(SweepMerge, ListsAtMost64Devices) {
  // The codes 100000000 to 100000063 all differ, so no two merge and the list is exactly full.
  // Announcements count as answers here too.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(add(state_, raw_beacon(kAnnounce, std::to_string(100000000 + i), 1, "")));
  // The 65th device is turned away; none of those already listed makes room for it.
  EXPECT_FALSE(add(state_, raw_beacon(kAnnounce, "100000064", 1, "")));
  EXPECT_EQ(state_.devices.size(), kMaxSweepDevices);
}

TEST_F(SweepMerge, OrdersNamedFirstThenBytewiseThenByCode) {
  add(state_, raw_beacon(kReply, "500000000", 1, ""));
  add(state_, raw_beacon(kReply, "400000000", 1, ""));
  add(state_, raw_beacon(kReply, "300000000", 1, "alpha"));
  add(state_, raw_beacon(kReply, "200000000", 1, "\xC3\xA9t\xC3\xA9"));  // "été": above every ASCII letter
  add(state_, raw_beacon(kReply, "100000000", 1, "Beta"));
  add(state_, raw_beacon(kReply, "110000000", 1, "Bet"));
  add(state_, raw_beacon(kReply, "120000000", 1, "Beta"));
  // "Bet" comes before the longer "Beta", and the two Betas are ordered by code. Capitals precede
  // small letters, so "alpha" follows them. The byte 0xC3 must be compared as unsigned: as a
  // signed char it would be negative and sort first. The two nameless devices close the list,
  // again by code.
  EXPECT_EQ(codes_of(sweep_sorted_devices(state_)),
            (std::vector<std::string>{"110000000", "100000000", "120000000", "300000000", "200000000", "400000000",
                                      "500000000"}));
}

TEST_F(SweepMerge, CleansNames) {
  // The name is 10 + 60 = 70 bytes long and contains two control bytes. The list keeps at most 48
  // bytes and drops the controls; without its \x1b, the "[31m" is plain text and no longer a
  // terminal sequence.
  add(state_, raw_beacon(kReply, "111111111", 1, "Desk\x01\x1b[31m" + std::string(60, 'x')));
  ASSERT_EQ(state_.devices.size(), 1u);
  EXPECT_LE(state_.devices[0].name.size(), 48u);
  EXPECT_EQ(state_.devices[0].name.find('\x1b'), std::string::npos);
  EXPECT_EQ(state_.devices[0].name.find('\x01'), std::string::npos);
  EXPECT_EQ(state_.devices[0].name.compare(0, 4, "Desk"), 0);
}

// ---------------------------------------------------------------------------
// Sweeps on the namespace's network

std::vector<LanDevice> sweep() { return discover_sweep(0, nullptr); }

TEST(LanSweep, ListsAnsweringDevicesInOrderButNeverItselfOrSilentHosts) {
  const std::string own = device_code().code;
  const std::string gamma = kvtest::other_code("111111111");
  const std::string quiet = kvtest::other_code("333333333");
  LanResponder self, announcing, silent;
  ASSERT_TRUE(self.start(own, 19000, "Self"));  // this device's own responder, announcing
  ASSERT_TRUE(announcing.start(gamma, 4001, "Gamma"));
  // With announcing off a responder ignores sweeps, so this one must be missing from the result.
  silent.set_announce(false);  // as the host engine runs it
  ASSERT_TRUE(silent.start(quiet, 4003, "Quiet"));
  // The replies are sent out of order, the two nameless ones even reversed, so the expected list
  // cannot come from the order of arrival.
  kvtest::FakeLanHost unsigned_hosts([](const Beacon& q) {
    std::vector<std::vector<uint8_t>> out;
    if (q.kind != kSweep) return out;
    out.push_back(raw_beacon(kReply, "400000001", 5001, "Beta"));
    out.push_back(raw_beacon(kReply, "400000002", 5002, "alpha"));
    out.push_back(raw_beacon(kReply, "400000004", 5004, ""));
    out.push_back(raw_beacon(kReply, "400000003", 5003, ""));
    return out;
  });
  ASSERT_TRUE(unsigned_hosts.ok());

  kvtest::LogCapture log;
  const std::vector<LanDevice> found = sweep();
  ASSERT_EQ(codes_of(found),
            (std::vector<std::string>{"400000001", gamma, "400000002", "400000003", "400000004"}));
  const LanDevice& g = found[1];
  EXPECT_EQ(g.name, "Gamma");
  EXPECT_EQ(g.port, 4001);
  // All responders here sign with this process's key, and gamma is listed all the same. What keeps
  // a device out of its own list is therefore the code, not the key.
  EXPECT_EQ(g.fingerprint, identity_key().fingerprint());
  EXPECT_TRUE(g.address == kvtest::kNsAddress || g.address == kvtest::kNsPeerAddress) << g.address;
  EXPECT_TRUE(found[0].fingerprint.empty());
  EXPECT_EQ(log.count("lan sweep: 5 device(s)"), 1u);
  EXPECT_EQ(log.count("lan sweep: 400000001 " + found[0].address + ":5001 unsigned"), 1u);
  // The newline right after the port shows that a signed device's line does not end in "unsigned".
  EXPECT_EQ(log.count("lan sweep: " + gamma + " " + g.address + ":4001\n"), 1u) << log.text();
}

TEST(LanSweep, KeepsSixtyFourDevices) {
  kvtest::FakeLanHost crowd([](const Beacon& q) {
    std::vector<std::vector<uint8_t>> out;
    if (q.kind != kSweep) return out;
    // One device more than the list holds. The last to be sent, 600000064, is the one left out,
    // which relies on the replies arriving in the order they were sent.
    for (int i = 0; i < 65; ++i) out.push_back(raw_beacon(kReply, std::to_string(600000000 + i), 7000, ""));
    return out;
  });
  ASSERT_TRUE(crowd.ok());
  const std::vector<LanDevice> found = sweep();
  ASSERT_EQ(found.size(), kMaxSweepDevices);
  EXPECT_EQ(found.front().code, "600000000");
  EXPECT_EQ(found.back().code, "600000063");
}

TEST(LanSweep, DropsAnswersFromOutsideTheLan) {
  const SOCKET outsider = kvtest::open_outsider_socket();
  ASSERT_NE(outsider, 0u);
  // This host answers through the outsider's socket, the neighbour through one of its own. Their
  // replies are of the same form, so only the source address separates them.
  kvtest::FakeLanHost stranger(
      [](const Beacon& q) {
        std::vector<std::vector<uint8_t>> out;
        if (q.kind == kSweep) out.push_back(raw_beacon(kReply, "500000000", 7000, "Stranger"));
        return out;
      },
      outsider);
  kvtest::FakeLanHost neighbour([](const Beacon& q) {
    std::vector<std::vector<uint8_t>> out;
    if (q.kind == kSweep) out.push_back(raw_beacon(kReply, "500000001", 7001, "Neighbour"));
    return out;
  });
  ASSERT_TRUE(stranger.ok() && neighbour.ok());
  EXPECT_EQ(codes_of(sweep()), std::vector<std::string>{"500000001"});
  // Without this check the test would also pass if the stranger had never been asked.
  EXPECT_GT(stranger.queries_seen(), 0);  // it did answer, from 198.51.100.7
  closesocket(outsider);
}

TEST(LanSweep, CancelReturnsWhatWasFound) {
  std::atomic<bool> cancel{true};
  // A flag that is already set ends the sweep with an empty list.
  EXPECT_TRUE(discover_sweep(0, &cancel).empty());

  // A device answers every sweep query. The cancel comes with the second
  // query it sees, when its answer to the first is already on its way.
  cancel = false;
  std::atomic<int> seen{0};
  kvtest::FakeLanHost device([&](const Beacon& q) {
    std::vector<std::vector<uint8_t>> out;
    if (q.kind != kSweep) return out;
    // Relies on the sweep sending at least two queries; with a single one the flag would never be
    // set and the check of cancel below would fail.
    if (++seen >= 2) cancel = true;
    out.push_back(raw_beacon(kReply, "700000001", 7100, "Found"));
    return out;
  });
  ASSERT_TRUE(device.ok());
  const std::vector<LanDevice> found = discover_sweep(0, &cancel);
  EXPECT_TRUE(cancel.load());
  // Cancelling does not discard the answers already taken in: the device is still returned, with
  // its name.
  ASSERT_EQ(codes_of(found), std::vector<std::string>{"700000001"});
  EXPECT_EQ(found[0].name, "Found");
}

}  // namespace
}  // namespace kelvaron

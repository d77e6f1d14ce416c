// Relay work that its owner may drop at any moment, and requests that must
// not go out at all: a UDP relay job dropped during a slow name lookup, and
// relay requests when no unguessable request id can be drawn.
#include <gtest/gtest.h>

#include <future>

#include "core/base/Random.h"
#include "core/relay/RelayClient.h"
#include "core/relay/RelayDial.h"
#include "core/relay/UdpRelay.h"
#include "support/FakeRelay.h"
#include "support/LogCapture.h"
#include "support/SlowNames.h"

using namespace kelvaron;
using kvtest::FakeRelay;
using Opts = nlohmann::json;

namespace {

const std::string kTicketA = "00112233445566778899aabbccddeeff";
const std::string kTicketB = "ffeeddccbbaa99887766554433221100";

TEST(AbandonedLookups, AUdpRelayJobDroppedDuringTheRelaysNameLookupEndsAtOnce) {
  kvtest::EnvOverride no_tunnel(L"KELVARON_RELAY_WS", L"off");
  set_relay_443_first_until(0);
  FakeRelay relay(Opts{{"answers", {{"UDPRELAY", "UDP 40000 " + kTicketA + " " + kTicketB}}}});
  ASSERT_TRUE(relay.ok());
  // The dial finds the relay; the job's own lookup of the same name hangs.
  kvtest::SlowNames names("relay.kelvaron.test", "127.0.0.1", 1);
  auto job = start_udp_relay_job("relay.kelvaron.test:" + std::to_string(relay.port()), "tok");
  ASSERT_TRUE(kvtest::eventually([&] { return names.held() == 1; })) << "the job never looked the relay up again";
  EXPECT_EQ(relay.count_received("UDPRELAY"), 1u);
  auto dropped = std::async(std::launch::async, [&] { job.reset(); });
  EXPECT_EQ(dropped.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "dropping the job waits for the name server";
  names.release();
  dropped.wait();
}

bool failing_source(void*, size_t) { return false; }

TEST(AbandonedLookups, NoRelayRequestGoesOutWithoutAnUnguessableId) {
  kvtest::EnvOverride no_tunnel(L"KELVARON_RELAY_WS", L"off");
  set_relay_443_first_until(0);
  FakeRelay relay;
  ASSERT_TRUE(relay.ok());
  kvtest::LogCapture log;
  set_random_source_for_tests(&failing_source);
  ResolveError error = ResolveError::None;
  const SOCKET paired = relay_pair_one(relay.text(), "123456789", &error, nullptr, nullptr);
  const std::string vouched = relay_whois({relay.text()}, "123456789", nullptr);
  set_random_source_for_tests(nullptr);
  EXPECT_EQ(paired, 0u);
  EXPECT_EQ(error, ResolveError::RelaySendFailed);
  EXPECT_EQ(vouched, "");
  EXPECT_EQ(relay.count_received("CONNECT"), 0u);
  EXPECT_EQ(relay.count_received("WHOIS"), 0u);
  EXPECT_GE(log.count("relay: no unguessable request id"), 2u) << log.text();
}

}  // namespace

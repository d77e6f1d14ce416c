// Dropping a hole punch while it still looks up the relay's name: the owner's
// thread, which joins the punch's workers, is not held by the name server.
#include <gtest/gtest.h>

#include <future>

#include "core/lan/TcpPunch.h"
#include "support/SlowNames.h"

namespace kelvaron {
namespace {

TEST(TcpPunchTeardown, DroppingThePunchDuringTheRelaysNameLookupEndsAtOnce) {
  kvtest::SlowNames names("relay.kelvaron.test", "127.0.0.1", 0);
  std::unique_ptr<TcpPunch> punch = TcpPunch::create();
  punch->start("relay.kelvaron.test:7443");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (names.held() == 0 && std::chrono::steady_clock::now() < deadline) Sleep(5);
  ASSERT_EQ(names.held(), 1) << "the punch never looked the relay up";
  auto dropped = std::async(std::launch::async, [&] { punch.reset(); });
  EXPECT_EQ(dropped.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "dropping the punch waits for the name server";
  names.release();
  dropped.wait();
}

}  // namespace
}  // namespace kelvaron

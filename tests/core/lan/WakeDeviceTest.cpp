// Waking a remembered device from its recorded adapter addresses (the desktop
// helper behind the device list and --wake). It sends magic packets, so it
// lives with the tests that run only in the private network namespace.
#include "app/shell/DeviceTools.h"

#include <algorithm>

#include "core/lan/LanTestSupport.h"
#include "core/lan/WakeOnLan.h"
#include "core/net/Net.h"
#include "core/store/DevicePrefs.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

TEST(WakeDevice, SendsMagicPacketsToTheRecordedAddresses) {
  kvtest::EnvOverride no_echo(L"KELVARON_WAKE_ECHO", std::nullopt);
  kvtest::TempDir dir;
  DevicePrefs prefs(dir / L"device_prefs.json");
  prefs.set("123456789", "mac", "02:AA:BB:CC:DD:03");
  const SOCKET port9 = kvtest::open_lan_socket(9);
  ASSERT_NE(port9, 0u);
  kvtest::LogCapture log;

  EXPECT_EQ(wake_device("123 456 789", prefs), kWakeSent);
  EXPECT_EQ(log.count("magic packet(s) sent for 123 456 789 (1 adapter(s))"), 1u);

  const auto magic = magic_packet(parse_mac_list("02:AA:BB:CC:DD:03")[0]);
  const auto got = kvtest::receive_until_quiet(port9, 300);
  ASSERT_FALSE(got.empty());
  for (const auto& d : got) EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), magic.begin(), magic.end()));
  close_socket(port9);
}

}  // namespace
}  // namespace kelvaron

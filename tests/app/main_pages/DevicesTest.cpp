// The device actions of the lists, the "devices" commands and the host
// adapters recorded for waking, on the real main window.
#include <gtest/gtest.h>

#include "app/install/InstallTesting.h"
#include "app/main_pages/PagesTesting.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/RemotePage.h"
#include "app/pages/TransferPage.h"
#include "core/base/Text.h"
#include "core/base/WorkerThread.h"
#include "core/store/DevicePrefs.h"
#include "engine/session/LanScan.h"
#include "engine/session/SessionEngine.h"
#include "ui/controls/Tabs.h"

namespace {

// Runs device actions and "devices" pipe commands on an open main window and checks what they
// leave behind. Connects are looked up in the window's session records, shortcuts as files in a
// temporary folder, and refusals in the captured log and the toasts. Adapter addresses go in
// through an engine's host_facts and are read back from DevicePrefs under the code held in that
// engine's record.
class DevicesTest : public kvtest::PagesTest {
 protected:
  // The name set here comes back as --profile "p" in the arguments of the shortcut written below.
  void beforeOpen() override { main.launch.profile = L"p"; }

  // The window's record of the connect to the device, however its code was written.
  const kelvaron::ConnectRecord* recordOf(const std::string& digits) {
    // Records are keyed by engine, so the device is found by its target. Each target is normalized
    // before the comparison, and one that is no device code is skipped. The result points into the
    // window's own records and is valid only while that entry exists.
    for (const auto& [engine, record] : w().sessions().records()) {
      std::string code;
      if (kelvaron::normalize_device_code(record.target, &code) && code == digits) return &record;
    }
    return nullptr;
  }

  // Must stay above shortcutDir, whose initializer reads this folder's path; members are
  // initialized in the order they are declared.
  kvtest::TempDir shortcuts;
  kvtest::EnvOverride shortcutDir{L"KELVARON_SHORTCUT_DIR", shortcuts.path()};
};

TEST_F(DevicesTest, EveryListCarriesTheSameActions) {
  for (const kelvaron::DeviceActions* a : {&w().widgets().devicesPage->deviceActions, &w().widgets().remotePage->deviceActions,
                                           &w().widgets().historyPage->deviceActions, &w().widgets().transferPage->deviceActions}) {
    EXPECT_TRUE(a->connect && a->createShortcut && a->wake);
  }
}

TEST_F(DevicesTest, FileTransferFromADeviceMenuConnectsInItsOwnMode) {
  w().widgets().remotePage->modeTabs->Select(0, false);  // the remote page shows control
  // With the page's tabs on another mode, a connect that took its mode from the page would fail
  // the mode check below.
  w().widgets().devicesPage->deviceActions.connect("123456789", kelvaron::kConnectFileTransfer);
  const kelvaron::ConnectRecord* record = recordOf("123456789");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->mode, kelvaron::kConnectFileTransfer);
  EXPECT_TRUE(record->files);
  EXPECT_EQ(w().widgets().contentStack->selected, kelvaron::kPageRemote);
}

TEST_F(DevicesTest, ShortcutCommandTakesSpacedCodesUnderTheProfile) {
  // The mixed separators show both forms of the code: "123 456-789" names the file "123 456
  // 789.lnk", while the link's argument carries the bare digits 123456789.
  ASSERT_TRUE(w().onPipeCommand("devices\tshortcut:123 456-789", true));
  const std::wstring path = shortcuts / L"123 456 789.lnk";
  ASSERT_TRUE(kvtest::file_exists(path));
  const std::optional<kvtest::Shortcut> link = kvtest::load_shortcut(path);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->arguments, L"--profile \"p\" --connect 123456789");
  EXPECT_TRUE(toasted(L"已创建桌面快捷方式"));
}

TEST_F(DevicesTest, CommandsThatAreNoDeviceCodeAreLoggedWithoutTheirSecrets) {
  const size_t engines = w().sessions().engines().size();
  // A bare code is no connect; a shortcut for a text that is not a code is none either.
  ASSERT_TRUE(w().onPipeCommand("devices\t123456789", true));
  EXPECT_EQ(log.count("devices command: unknown '123456789' (9 characters)"), 1u);
  ASSERT_TRUE(w().onPipeCommand("devices\tunlock:hunter2", true));
  // Only the part before the colon is logged, with the length of the whole text: "unlock:hunter2"
  // is 6 + 1 + 7 = 14 characters. In the shortcut case below, "12345:secret" gives 12 the same
  // way.
  EXPECT_EQ(log.count("devices command: unknown 'unlock' (14 characters)"), 1u);
  ASSERT_TRUE(w().onPipeCommand("devices\tshortcut:12345:secret", true));
  EXPECT_EQ(log.count("devices command: '12345' is not a device code (12 characters)"), 1u);
  EXPECT_EQ(log.count("hunter2") + log.count(":secret"), 0u);
  EXPECT_EQ(w().sessions().engines().size(), engines);
  EXPECT_TRUE(w().sessions().records().empty());
}

TEST_F(DevicesTest, ShortcutsAreWrittenOnlyForCodesAndAddresses) {
  w().createDesktopShortcut("10.0.0.5:8080");
  // A file name cannot hold a colon, so it is dropped and the port follows the address directly.
  EXPECT_TRUE(kvtest::file_exists(shortcuts / L"10.0.0.58080.lnk"));
  // A quote that would end the link's argument early, an empty text and a name with a space: each
  // must add one "nothing written" line, hence the count of 3.
  for (const char* text : {"a\" --x \"b", "", "host name"}) {
    w().createDesktopShortcut(text);
  }
  EXPECT_EQ(log.count("nothing written"), 3u);
  EXPECT_TRUE(toasted(L"创建桌面快捷方式失败"));
  // This is the name the first text would get if its quotes were merely dropped, as the colon was
  // above.
  EXPECT_FALSE(kvtest::file_exists(shortcuts / L"a --x b.lnk"));
}

TEST_F(DevicesTest, WakeWithoutAnAdapterAddressSaysToConnectFirst) {
  w().widgets().devicesPage->deviceActions.wake("123456789");
  EXPECT_TRUE(toasted(L"无法唤醒：需先成功连接一次"));
}

TEST_F(DevicesTest, AdaptersReportedTwiceAreRecordedOnce) {
  kelvaron::SessionEngine* engine = w().sessions().claimSessionEngine();
  ASSERT_NE(engine, nullptr);
  // The record is filled in by hand, without a connect, because its target decides which device
  // the reported addresses are stored under.
  w().sessions().records()[engine].target = "123456789";
  const std::string macs = "02:00:00:AA:BB:CC,02:00:00:AA:BB:CD";
  engine->host_facts.notify(macs);
  engine->host_facts.notify(macs);
  EXPECT_EQ(kelvaron::DevicePrefs::instance().get("123456789", "mac"), macs);
  EXPECT_EQ(log.count("wake: network adapter address recorded for 123456789"), 1u);
  // Without the window's record of the engine nothing is written.
  w().sessions().records().erase(engine);
  // A different address, so that a write would show as a change in the stored value.
  engine->host_facts.notify("02:00:00:00:00:01");
  EXPECT_EQ(kelvaron::DevicePrefs::instance().get("123456789", "mac"), macs);
}

TEST_F(DevicesTest, AScanWhoseThreadCannotStartLeavesNothingRunning) {
  kelvaron::set_worker_start_failure_for_tests(true);
  w().scanLan();
  // Switched back before the first check, so that a failing assertion cannot leave the simulated
  // failure on for later tests.
  kelvaron::set_worker_start_failure_for_tests(false);
  EXPECT_EQ(log.count("lan scan: the worker thread could not be started"), 1u);
  ASSERT_NE(w().lanScan(), nullptr);
  EXPECT_FALSE(w().lanScan()->scanning());
}

}  // namespace

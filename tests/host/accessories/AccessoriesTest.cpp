// HostAccessories: the privacy screen brings the input lock with it, the texts
// follow the lock, the virtual display switch answers with its status codes
// (one switch at a time), and the host mute reports its outcome.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/accessories/HostAccessories.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace kvtest {
namespace {

using kelvaron::AccessoryParts;
using kelvaron::HostAccessories;
using kelvaron::VddSystem;
using kelvaron::VirtualDisplay;

// Keeps what the accessories' signals reported, in the order it came, so tests can check both how
// often something was said and what was said last.
struct Heard {
  std::vector<std::pair<std::wstring, std::wstring>> notices;
  std::vector<std::pair<bool, unsigned>> states;
  int switched = 0;
  std::vector<std::pair<bool, bool>> mutes;
};

// Members outlive the HostAccessories that a test body creates, so the recording lambdas, which
// capture this, stay valid until that object is gone.
class Accessories : public ::testing::Test {
 protected:
  void SetUp() override { use_ui_dispatcher(); }

  // The connections are kept in the fixture because a test may have to stop listening before the
  // accessories go; clearing connections_ does that.
  void listen(HostAccessories& a) {
    connections_.push_back(a.notice.connect([this](std::wstring k, std::wstring t) { heard_.notices.emplace_back(k, t); }));
    connections_.push_back(a.virtualState.connect([this](bool on, unsigned s) { heard_.states.emplace_back(on, s); }));
    connections_.push_back(a.virtualSwitched.connect([this] { ++heard_.switched; }));
    connections_.push_back(a.muteState.connect([this](bool m, bool ok) { heard_.mutes.emplace_back(m, ok); }));
  }

  // A virtual display whose driver step waits until the gate is released.
  // The gate is shared, so a detached worker may outlive the test.
  struct Gate {
    // The worker sets entered and left, the test sets release. They are atomic because the two
    // sides run on different threads.
    std::atomic<bool> entered{false}, release{false}, left{false};
    std::vector<kelvaron::DisplayAdapter> adapters;
    // The default makes a switch that gets as far as the driver step fail with status 5.
    int driver_code = kelvaron::kVddPackageMissing;
  };
  VddSystem gated_vdd() {
    VddSystem s;
    s.supported = [] { return true; };
    s.dry_run = [] { return false; };
    // The lambdas copy the shared pointer instead of capturing this: a worker still inside the
    // driver step keeps the gate alive even when the fixture is already destroyed.
    s.adapters = [gate = gate_] { return gate->adapters; };
    s.ensure_driver = [gate = gate_] {
      gate->entered = true;
      while (!gate->release.load()) Sleep(5);
      gate->left = true;
      return gate->driver_code;
    };
    return s;
  }

  // Parts that need no real hardware: one 1920 x 1080 monitor, a speaker that opens to null (no
  // playback device), and a mute marker inside the temporary directory. covers_work decides
  // whether excluding the privacy window from capture succeeds.
  AccessoryParts parts(bool covers_work) {
    AccessoryParts p;
    p.privacy.monitors = [] { return std::vector<RECT>{{0, 0, 1920, 1080}}; };
    p.privacy.exclude_from_capture = [covers_work](HWND) { return covers_work; };
    p.speaker.marker_path = dir_ / L"speaker_muted";
    p.speaker.open = [](const std::wstring&) { return std::unique_ptr<kelvaron::EndpointVolume>(); };
    return p;
  }

  TempDir dir_;
  Heard heard_;
  std::vector<kelvaron::Connection> connections_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(Accessories, ThePrivacyScreenBringsTheLockAndTheTextFollowsIt) {
  HostAccessories a(parts(true));
  listen(a);
  a.setPrivacy(true);
  ASSERT_TRUE(a.privacy().isOpen());
  EXPECT_TRUE(a.lockEngaged());
  EXPECT_EQ(a.privacy().text(),
            L"隐私屏已开启 · 澄隼 Kelvaron\n本机正在被远程控制\n按 Ctrl+Alt+Shift+U 解除（解除后锁定电脑）");
  a.setLockAfterUnlock(false);
  // Only the last line of the text depends on this setting, and an open privacy screen takes the
  // change over at once.
  EXPECT_EQ(a.privacy().text(), L"隐私屏已开启 · 澄隼 Kelvaron\n本机正在被远程控制\n按 Ctrl+Alt+Shift+U 恢复键鼠");
  a.onUnlockHotkey();  // the local user's hotkey: input back, plain text
  EXPECT_FALSE(a.lockEngaged());
  EXPECT_EQ(a.privacy().text(), L"隐私屏已开启 · 澄隼 Kelvaron\n本机正在被远程控制");
  a.setPrivacy(false);
  EXPECT_FALSE(a.privacy().isOpen());

  // With the input lock asked for separately, the privacy screen's end keeps it.
  a.setInputLock(true);
  a.setPrivacy(true);
  a.setPrivacy(false);
  EXPECT_TRUE(a.lockEngaged());
  a.setInputLock(false);
  // The lock has two independent reasons, the privacy screen and the separate request. It opens
  // only here, when the second of them is gone.
  EXPECT_FALSE(a.lockEngaged());
  EXPECT_TRUE(heard_.notices.empty());
}

TEST_F(Accessories, WithoutCaptureExclusionWarnsAndReleasesTheLock) {
  HostAccessories a(parts(false));
  listen(a);
  a.setPrivacy(true);
  EXPECT_FALSE(a.privacyOn());
  EXPECT_FALSE(a.lockEngaged());
  // Looking the window up by class shows that it was really destroyed, not merely that the flag
  // went back to off.
  EXPECT_EQ(FindWindowW(kelvaron::kPrivacyClassName, nullptr), nullptr);
  ASSERT_EQ(heard_.notices.size(), 1u);
  EXPECT_EQ(heard_.notices[0].first, L"warning");
  EXPECT_EQ(heard_.notices[0].second, L"本机系统不支持隐私屏（需要 Windows 10 2004 及以上）");
}

TEST_F(Accessories, UnderWineTheVirtualDisplayNeedsANewerWindows) {
  if (!running_under_wine()) GTEST_SKIP() << "a real system may support it";
  AccessoryParts p = parts(true);
  HostAccessories a(p);
  listen(a);
  a.switchVirtual(1);
  ASSERT_TRUE(pump_ui_until([&] { return heard_.switched == 1; }, 60000));
  ASSERT_EQ(heard_.states.size(), 1u);
  // The bool repeats what was asked for, not what was reached: a failed "on" is reported as true
  // together with a failure status, here 4.
  EXPECT_EQ(heard_.states[0], std::make_pair(true, 4u));
  ASSERT_EQ(heard_.notices.size(), 1u);
  EXPECT_EQ(heard_.notices[0].second, L"虚拟屏添加失败：需要 Windows 10 2004 及以上");
}

TEST_F(Accessories, ARequestDuringASwitchIsAnsweredAtOnce) {
  AccessoryParts p = parts(true);
  p.make_display = [this] { return std::make_shared<VirtualDisplay>(gated_vdd()); };
  HostAccessories a(p);
  listen(a);
  a.switchVirtual(1);
  ASSERT_TRUE(pump_ui_until([&] { return gate_->entered.load(); }, 30000));
  // The width is in the upper 16 bits and the height in the lower: 0x0780 is 1920, 0x0438 is 1080.
  a.switchVirtual(0x07800438);  // 1920 x 1080, still switching
  // Checked without pumping, so the refusal must come from inside the call. It is also the only
  // state so far, since the first switch is still held at the gate.
  ASSERT_EQ(heard_.states.size(), 1u);
  EXPECT_EQ(heard_.states[0], std::make_pair(true, 3u));
  EXPECT_EQ(heard_.notices[0], std::make_pair(std::wstring(L"info"), std::wstring(L"虚拟屏正在切换，请稍候")));
  gate_->release = true;
  ASSERT_TRUE(pump_ui_until([&] { return heard_.switched == 1; }, 30000));
  EXPECT_EQ(heard_.states.back(), std::make_pair(true, 5u));  // the driver is missing
  EXPECT_EQ(heard_.notices.back().second, L"虚拟屏添加失败：缺少虚拟屏驱动");
  // Off while off: answered at once without a worker.
  a.switchVirtual(0);
  // Again read without pumping. The switched count below stays at 1 because only the first request
  // ran through a worker.
  EXPECT_EQ(heard_.states.back(), std::make_pair(false, 0u));
  EXPECT_EQ(heard_.switched, 1);
}

TEST_F(Accessories, AnotherProgramsDisplayIsNamed) {
  kelvaron::DisplayAdapter other;
  other.instance_id = L"ROOT\\DISPLAY\\0000";
  other.name = L"Parsec Virtual Display Adapter";
  other.indirect = true;
  other.monitors = 1;
  gate_->adapters = {other};
  // Opened in advance: should the switch wrongly reach the driver step, the test fails on entered
  // below instead of hanging at the gate.
  gate_->release = true;
  AccessoryParts p = parts(true);
  p.make_display = [this] { return std::make_shared<VirtualDisplay>(gated_vdd()); };
  HostAccessories a(p);
  listen(a);
  a.switchVirtual(1);
  ASSERT_TRUE(pump_ui_until([&] { return heard_.switched == 1; }, 30000));
  // One indirect adapter with a connected monitor is enough for status 9, and the notice quotes
  // that adapter's name.
  EXPECT_EQ(heard_.states.back(), std::make_pair(true, 9u));
  EXPECT_EQ(heard_.notices.back().second, L"虚拟屏添加失败：本机正在使用「Parsec Virtual Display Adapter」的虚拟屏");
  EXPECT_FALSE(gate_->entered.load());  // stopped before the driver
}

TEST_F(Accessories, ClosingDuringALongSwitchWaitsBrieflyAndDropsItsResult) {
  AccessoryParts p = parts(true);
  p.make_display = [this] { return std::make_shared<VirtualDisplay>(gated_vdd()); };
  auto a = std::make_unique<HostAccessories>(p);
  listen(*a);
  a->switchVirtual(1);
  ASSERT_TRUE(pump_ui_until([&] { return gate_->entered.load(); }, 30000));
  connections_.clear();
  // The gate is still closed here, so a destructor that waited for the worker without a limit
  // would never return.
  a.reset();  // returns after about 1.5 s, the worker detached
  gate_->release = true;
  drain_ui();
  // Waiting for left puts the worker past the driver step before the second drain, which then
  // handles what it may have posted to the UI thread in the meantime.
  ASSERT_TRUE(pump_ui_until([&] { return gate_->left.load(); }, 30000));
  drain_ui();
  EXPECT_EQ(heard_.switched, 0);
}

TEST_F(Accessories, HostMuteReportsItsOutcome) {
  HostAccessories a(parts(true));  // no playback device
  listen(a);
  a.setHostMute(true);
  ASSERT_EQ(heard_.mutes.size(), 1u);
  // Requested but not achieved, because opening the speaker gave null.
  EXPECT_EQ(heard_.mutes[0], std::make_pair(true, false));
  a.setHostMute(false);  // nothing requested: nothing to answer
  EXPECT_EQ(heard_.mutes.size(), 1u);
}

}  // namespace
}  // namespace kvtest

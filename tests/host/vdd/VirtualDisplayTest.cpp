// The virtual display: the guard against other programs' indirect displays,
// the software device and the wait for the monitor behind seams (Wine has no
// SwDeviceCreate), the mode choice, the dry run through the real display list,
// and the real "not supported" answer under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/vdd/VirtualDisplay.h"
#include "media/capture/Displays.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using kelvaron::DisplayAdapter;
using kelvaron::DisplayDeviceEntry;
using kelvaron::VddMode;
using kelvaron::VddSystem;
using kelvaron::VirtualDisplay;

// pick_mode() returns an index into the list, or -1 when there is nothing to choose. For
// 1920x1080, entry 0 is too large, entries 1 and 2 tie on area, and their rates lie 84 and 0 away
// from 60, so the answer is 2.
TEST(PickMode, ChoosesTheLargestThatFitsElseTheSmallest) {
  const std::vector<VddMode> modes = {{2560, 1440, 60}, {1920, 1080, 144}, {1920, 1080, 60}, {1280, 720, 60}};
  struct Case {
    uint32_t w, h;
    int expected;
  };
  const Case cases[] = {
      {1920, 1080, 2},  // equal areas: the rate nearest 60
      {1000, 700, 3},   // none fits: the smallest
      {4000, 3000, 0},
      {1280, 720, 3},
      {0, 1080, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(kelvaron::pick_mode(modes, c.w, c.h), c.expected) << c.w << "x" << c.h;
  EXPECT_EQ(kelvaron::pick_mode({}, 1920, 1080), -1);
  // The entry with zero width is passed over although it has the smallest area. The other two tie
  // on area; 75 is 15 away from 60 and 50 only 10, so index 2 wins.
  EXPECT_EQ(kelvaron::pick_mode({{0, 1080, 60}, {800, 600, 75}, {800, 600, 50}}, 1024, 768), 2);
}

// A scripted system: a clock that moves only when the code sleeps, a device
// that is created at once, and monitors as the script says.
struct Script {
  std::vector<DisplayAdapter> adapters;
  // What ensure_driver returns: 0 lets add() go on, and the tests expect any other value back from
  // error().
  int driver = 0;
  // A failure here is returned by the create call itself, before a handle exists; callback_result
  // below fails later, when there is already a handle to close.
  HRESULT create_result = S_OK;
  // When false, the callback is parked in `pending` for the test to call later.
  bool callback_comes = true;
  HRESULT callback_result = S_OK;
  int64_t now = 0;
  int64_t attach_at = -1;    // the monitor is attached from then on (-1 never)
  int64_t appear_at = 0;     // the monitor shows up (detached) from then on
  // Models a desktop that attaches the new monitor only after it has been told to extend.
  bool attach_on_extend = false;
  int extends = 0;
  int closes = 0;
  int creates = 0;
  std::vector<VddMode> modes;
  std::vector<VddMode> set_modes;

  // The lambdas hold `this`, so the script must stay where it is and outlive the display that uses
  // it. The tests declare it first, which also lets closes be read after the display is gone.
  VddSystem system() {
    VddSystem s;
    s.supported = [] { return true; };
    s.dry_run = [] { return false; };
    s.adapters = [this] { return adapters; };
    s.ensure_driver = [this] { return driver; };
    s.create_device = [this](kelvaron::DeviceCreated done, kelvaron::SoftwareDevice* device) {
      // Counted before the failure check, so creates holds attempts, not successes.
      ++creates;
      if (FAILED(create_result)) return create_result;
      *device = reinterpret_cast<kelvaron::SoftwareDevice>(0x1234);
      // Runs the callback inside the create call, so its result is in place before the caller
      // starts to wait. The handle is stored first, as a caller whose callback fails still has to
      // close it.
      if (callback_comes) done(callback_result);
      else pending = std::move(done);
      return S_OK;
    };
    s.close_device = [this](kelvaron::SoftwareDevice) { ++closes; };
    s.display_devices = [this] {
      std::vector<DisplayDeviceEntry> list = {{L"\\\\.\\DISPLAY1", L"MONITOR\\Default_Monitor\\0000", true}};
      if (now >= appear_at) {
        // The test for >= 0 is needed because now >= -1 would hold at once and turn "never" into
        // "already attached".
        const bool attached = attach_at >= 0 && now >= attach_at;
        list.push_back({L"\\\\.\\DISPLAY2", L"MONITOR\\MTT1337\\{4d36e96e}\\0001", attached});
      }
      return list;
    };
    s.extend_desktop = [this] {
      ++extends;
      // Attached from the current script time on, so the next listing shows it.
      if (attach_on_extend) attach_at = now;
      return 0L;
    };
    s.modes = [this](const std::wstring&) { return modes; };
    s.set_mode = [this](const std::wstring&, const VddMode& m) {
      set_modes.push_back(m);
      return 0L;
    };
    s.now_ms = [this] { return now; };
    // Time passes only here, so the 15 s wait costs no real time. A loop that waited without
    // sleeping would never reach its deadline.
    s.sleep_ms = [this](uint32_t ms) { now += ms; };
    // Looks at the event once and ignores the timeout. The callback has either run already or will
    // not come by itself, so real waiting would gain nothing.
    s.wait_event = [](HANDLE event, uint32_t) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; };
    return s;
  }
  // Must be able to outlast the add() that gave it, since one test calls it after that add() has
  // failed.
  kelvaron::DeviceCreated pending;
};

// Sends the adapter through the product's own classify_adapter(), so the guard tests cover the
// classification as well. same_driver decides whether the hardware ID list names our driver or is
// empty.
DisplayAdapter adapter(const std::wstring& id, const std::wstring& name, bool indirect, uint32_t monitors,
                       bool same_driver = false) {
  DisplayAdapter a;
  a.instance_id = id;
  a.name = name;
  a.indirect = indirect;
  a.monitors = monitors;
  kelvaron::classify_adapter(&a, same_driver ? std::vector<std::wstring>{L"Root\\MttVDD"} : std::vector<std::wstring>{});
  return a;
}

// Error 7 means the guard stopped add(), and 2 means it let add() through to the scripted driver
// failure. A foreign display on another driver counts only with a monitor, one on the same driver
// counts even without, and our own instance never blocks. The detail is the adapter's name, or its
// instance ID when the name is empty.
TEST(VirtualDisplayGuard, StopsOnlyForAnotherProgramsDisplay) {
  struct Case {
    const char* name;
    std::vector<DisplayAdapter> adapters;
    int error;
    std::wstring detail;
  };
  const std::vector<Case> cases = {
      {"other with a monitor", {adapter(L"ROOT\\DISPLAY\\0001", L"Other Virtual Display", true, 1)}, 7,
       L"Other Virtual Display"},
      {"nameless other", {adapter(L"ROOT\\DISPLAY\\0002", L"", true, 2)}, 7, L"ROOT\\DISPLAY\\0002"},
      {"same driver, no monitor", {adapter(L"ROOT\\DISPLAY\\0003", L"Copy", true, 0, true)}, 7, L"Copy"},
      {"indirect without monitor", {adapter(L"ROOT\\DISPLAY\\0004", L"Idle", true, 0)}, 2, L""},
      {"ours", {adapter(L"SWD\\KELVARONVDD\\KelvaronVdd", L"Kelvaron Virtual Display", true, 1, true)}, 2, L""},
      {"a plain adapter", {adapter(L"PCI\\VEN_0000&DEV_0000", L"Wine Adapter", false, 1)}, 2, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.adapters = c.adapters;
    script.driver = 2;  // stops right after the guard
    VirtualDisplay display(script.system());
    EXPECT_FALSE(display.add(0));
    EXPECT_EQ(display.error(), c.error);
    EXPECT_EQ(display.detail(), c.detail);
    EXPECT_EQ(script.creates, 0);
  }
}

TEST(VirtualDisplayDevice, AddsWaitsExtendsOnceAndPicksTheMode) {
  Script script;
  script.attach_on_extend = true;
  script.modes = {{2560, 1440, 60}, {1920, 1080, 144}, {1920, 1080, 60}, {1280, 720, 60}};
  LogCapture log;
  {
    VirtualDisplay display(script.system());
    // The wanted size travels in one number: width in the upper 16 bits, height in the lower 16.
    ASSERT_TRUE(display.add((1920u << 16) | 1080u));
    EXPECT_TRUE(display.on());
    EXPECT_EQ(script.extends, 1);
    EXPECT_GE(script.now, 3000);  // extended only after 3 s
    ASSERT_EQ(script.set_modes.size(), 1u);
    // Two modes have the wanted size; 60 shows that the entry at 144 Hz was not taken.
    EXPECT_EQ(script.set_modes[0].hz, 60u);
    EXPECT_TRUE(display.add(0));  // already on
    // The second add() returned true without creating another device.
    EXPECT_EQ(script.creates, 1);
  }
  EXPECT_EQ(script.closes, 1);  // going away removes it
  EXPECT_EQ(log.count("virtual display: enabled"), 1u);
  EXPECT_EQ(log.count("virtual display: device closed"), 1u);
}

// attach_at stays at -1, so extending the desktop does not help. The extension is tried once and
// not repeated, and the device that was already created must be closed when the wait ends.
TEST(VirtualDisplayDevice, NoDisplayAfterFifteenSecondsClosesTheDevice) {
  Script script;  // the monitor stays detached
  LogCapture log;
  VirtualDisplay display(script.system());
  EXPECT_FALSE(display.add(0));
  EXPECT_EQ(display.error(), 6);
  EXPECT_FALSE(display.on());
  EXPECT_EQ(script.closes, 1);
  EXPECT_EQ(script.extends, 1);
  // Measured on the script's clock, which moves with sleep_ms alone.
  EXPECT_GE(script.now, 15000);
  EXPECT_EQ(log.count("virtual display: the display did not appear within 15000 ms"), 1u);
}

TEST(VirtualDisplayDevice, CreationFailuresGiveCodeFive) {
  {
    Script script;
    script.create_result = E_ACCESSDENIED;
    VirtualDisplay display(script.system());
    EXPECT_FALSE(display.add(0));
    EXPECT_EQ(display.error(), 5);
    // The create call gave no handle, so there is nothing to close. In the two cases below a
    // handle exists, and it must be closed exactly once.
    EXPECT_EQ(script.closes, 0);
  }
  {
    Script script;
    script.callback_result = E_FAIL;
    VirtualDisplay display(script.system());
    EXPECT_FALSE(display.add(0));
    EXPECT_EQ(display.error(), 5);
    EXPECT_EQ(script.closes, 1);
  }
  {
    // The callback comes only after the wait gave up: the record it writes
    // into must still be there.
    Script script;
    script.callback_comes = false;
    LogCapture log;
    VirtualDisplay display(script.system());
    EXPECT_FALSE(display.add(0));
    EXPECT_EQ(display.error(), 5);
    EXPECT_EQ(script.closes, 1);
    EXPECT_EQ(log.count("(callback timed out)"), 1u);
    // Guards the call below: an empty std::function would throw instead of testing the late
    // callback.
    ASSERT_TRUE(script.pending);
    script.pending(S_OK);
  }
}

// The driver step's code reaches error() unchanged, and no device is created after a failure.
TEST(VirtualDisplayDevice, DriverFailuresPassTheirCode) {
  for (int code : {2, 3, 4}) {
    Script script;
    script.driver = code;
    VirtualDisplay display(script.system());
    EXPECT_FALSE(display.add(0));
    EXPECT_EQ(display.error(), code);
    EXPECT_EQ(script.creates, 0);
  }
}

TEST(VirtualDisplayDryRun, ShowsTheSimulatedDisplayUntilRemoved) {
  Script script;
  VddSystem system = script.system();
  // Replaces one seam after the script has filled in the rest; creates then shows that the dry run
  // never came to the device.
  system.dry_run = [] { return true; };
  // enum_displays() is the real, process-wide list, so the test compares with its size at the
  // start instead of assuming a fixed number of displays.
  const size_t before = kelvaron::enum_displays().size();
  ASSERT_GE(before, 1u);
  VirtualDisplay display(system);
  ASSERT_TRUE(display.add(0));
  std::vector<kelvaron::DisplayRecord> list = kelvaron::enum_displays();
  int virtual_count = 0;
  for (const auto& d : list) virtual_count += (d.flags & kelvaron::kDisplayFlagVirtual) ? 1 : 0;
  EXPECT_EQ(virtual_count, 1);
  EXPECT_EQ(script.creates, 0);
  display.remove();
  list = kelvaron::enum_displays();
  virtual_count = 0;
  for (const auto& d : list) virtual_count += (d.flags & kelvaron::kDisplayFlagVirtual) ? 1 : 0;
  EXPECT_EQ(virtual_count, 0);
  // The list is back to its first size, so removal took the simulated entry and no real one.
  EXPECT_EQ(list.size(), before);
}

TEST(VirtualDisplayReal, UnderWineItIsNotSupported) {
  if (!running_under_wine()) GTEST_SKIP() << "a real system may support it";
  EXPECT_FALSE(kelvaron::vdd_supported());
  // Built without a script, so it runs on the real system functions.
  VirtualDisplay display;
  EXPECT_FALSE(display.add(0));
  EXPECT_EQ(display.error(), 1);
  // The SetupAPI walk is real: Wine's adapter is no other program's display.
  const std::vector<DisplayAdapter> adapters = kelvaron::list_display_adapters();
  ASSERT_FALSE(adapters.empty());
  EXPECT_FALSE(adapters[0].name.empty());
  // Null means that no adapter in the list belongs to another program's virtual display.
  EXPECT_EQ(kelvaron::foreign_virtual_display(adapters), nullptr);
}

}  // namespace
}  // namespace kvtest

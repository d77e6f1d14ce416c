// The probe for real: the built kelvaron.exe as the probe child under Wine,
// a misbehaving stand-in child (tests/fixtures/caps_child.cpp), the cache in a
// data folder of the test's own. The probe starts once per process, so each
// test starts it afresh after a reset; the once-read wait switch is set in a
// child run of this executable.
#include <windows.h>
#include <tlhelp32.h>

#include "core/base/DataDir.h"
#include "core/base/Text.h"
#include "media/caps/GpuCaps.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

constexpr int64_t kProbeDeadlineMs = 120000;  // a child under Wine on a loaded machine

std::wstring program() { return kvtest::exe_dir() + L"\\kelvaron.exe"; }
std::wstring stand_in() { return kvtest::exe_dir() + L"\\caps_child.exe"; }

#define REQUIRE_PROGRAM() \
  if (!kvtest::file_exists(program())) GTEST_SKIP() << "kelvaron.exe is not built here"

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Probe children this process started that still run.
int children_alive() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    const std::wstring name = entry.szExeFile;
    if (entry.th32ParentProcessID == GetCurrentProcessId() && (name == L"kelvaron.exe" || name == L"caps_child.exe"))
      ++n;
  }
  CloseHandle(snapshot);
  return n;
}

struct FreshProbe {
  FreshProbe() { CapsProbe::reset_for_tests(false); }
  ~FreshProbe() { CapsProbe::reset_for_tests(false); }
};

GpuCaps wait_for_record() {
  GpuCaps caps;
  EXPECT_TRUE(CapsProbe::wait(&caps, kProbeDeadlineMs));
  return caps;
}

const GpuCaps kWineCaps{false, false, -1, -1, -1, false};
const char kWineAnswer[] =
    "{\"failed\":false,\"gpu\":\"10de:06cd:00000000:00:8.21.13.9135\",\"hevc\":false,\"hevc444\":false,"
    "\"mfgpu_h264\":-1,\"mfgpu_hevc\":-1,\"mfhw_h264\":-1}";

TEST(CapsProbe, ProbesInAChildOnceThenReadsTheCache) {
  REQUIRE_PROGRAM();
  kvtest::ProfileScope profile;
  kvtest::LogCapture log;
  {
    FreshProbe fresh;
    CapsProbe::start(program());
    CapsProbe::start(program());  // a second start does nothing
    EXPECT_TRUE(CapsProbe::started());
    EXPECT_EQ(wait_for_record(), kWineCaps);
    CapsProbe::stop();
  }
  EXPECT_EQ(log.count("gpu caps probed in a child process: hevc=0 hevc444=0 mfgpu h264=-1 hevc=-1 mfhw=-1\n"), 1u)
      << log.text();
  const std::string cache = kvtest::read_file(profile / L"gpu-caps.json");
  EXPECT_EQ(cache, caps_to_json(kWineCaps, adapter_key()));
  if (under_wine()) {
    EXPECT_EQ(cache, kWineAnswer);
  }
  EXPECT_FALSE(kvtest::file_exists(profile / L"gpu-caps.probe.json"));  // the answer is deleted once read

  // The next start reads the cache: a program that does not exist would fail it otherwise.
  {
    FreshProbe fresh;
    CapsProbe::start(L"C:\\nowhere\\kelvaron.exe");
    EXPECT_EQ(wait_for_record(), kWineCaps);
  }
  EXPECT_EQ(log.count("gpu caps from the cache: hevc=0 hevc444=0 mfgpu h264=-1 hevc=-1 mfhw=-1\n"), 1u) << log.text();
  EXPECT_EQ(log.count("gpu caps unknown"), 0u);
  EXPECT_EQ(children_alive(), 0);
}

TEST(CapsProbe, ACacheOfAnotherDriverIsIgnoredAndReplaced) {
  kvtest::ProfileScope profile;
  GpuCaps other{true, true, 1, 1, 1, false};
  ASSERT_TRUE(kvtest::write_file(profile / L"gpu-caps.json", caps_to_json(other, "10de:06cd:00000000:00:8.21.13.9000")));
  kvtest::EnvOverride mode(L"KVTEST_CAPS_CHILD", std::wstring(L"good"));
  FreshProbe fresh;
  CapsProbe::start(stand_in());
  const GpuCaps answer{true, false, 1, -1, 1, false};
  EXPECT_EQ(wait_for_record(), answer);
  EXPECT_EQ(kvtest::read_file(profile / L"gpu-caps.json"), caps_to_json(answer, adapter_key()));
}

TEST(CapsProbe, AChildThatFailsInAnyWayGivesTheFailedRecord) {
  struct Case {
    const wchar_t* mode;
    GpuCaps expected;
  };
  const Case cases[] = {
      {L"crash", failed_gpu_caps()},
      {L"exit1", failed_gpu_caps()},
      {L"garbage", failed_gpu_caps()},
      {L"otherkey", failed_gpu_caps()},
      {L"wrongtype", GpuCaps{}},  // this adapter's answer, its members unreadable: nothing works
  };
  for (const Case& c : cases) {
    kvtest::ProfileScope profile;
    kvtest::LogCapture log;
    kvtest::EnvOverride mode(L"KVTEST_CAPS_CHILD", std::wstring(c.mode));
    {
      FreshProbe fresh;
      CapsProbe::start(stand_in());
      EXPECT_EQ(wait_for_record(), c.expected) << wide_to_utf8(c.mode);
    }
    EXPECT_EQ(kvtest::read_file(profile / L"gpu-caps.json"), caps_to_json(c.expected, adapter_key()))
        << wide_to_utf8(c.mode);
    EXPECT_FALSE(kvtest::file_exists(profile / L"gpu-caps.probe.json")) << wide_to_utf8(c.mode);
    if (c.expected.failed) {
      EXPECT_EQ(log.count(" (the probe did not finish: nothing announced)\n"), 1u) << log.text();
    }
  }
}

TEST(CapsProbe, StoppingEndsARunningChildAndPublishesNothing) {
  kvtest::ProfileScope profile;
  kvtest::LogCapture log;
  kvtest::EnvOverride mode(L"KVTEST_CAPS_CHILD", std::wstring(L"hang"));
  FreshProbe fresh;
  CapsProbe::start(stand_in());
  const int64_t deadline = now_ms() + 60000;
  while (children_alive() < 1 && now_ms() < deadline) Sleep(20);
  ASSERT_EQ(children_alive(), 1);
  CapsProbe::stop();
  EXPECT_EQ(children_alive(), 0);
  EXPECT_FALSE(CapsProbe::peek());
  GpuCaps caps;
  EXPECT_FALSE(CapsProbe::wait(&caps, 0));
  EXPECT_FALSE(kvtest::file_exists(profile / L"gpu-caps.json"));
  EXPECT_EQ(log.count("gpu caps"), 0u) << log.text();
}

TEST(CapsProbe, SwitchedOffItNeverCountsAsStarted) {
  kvtest::EnvOverride off(L"KELVARON_NO_CAPS_PROBE", std::wstring(L"1"));
  FreshProbe fresh;
  CapsProbe::start(program());
  EXPECT_FALSE(CapsProbe::started());
  GpuCaps caps;
  EXPECT_FALSE(CapsProbe::wait(&caps, 60000));
  EXPECT_EQ(children_alive(), 0);
}

// KELVARON_PROBE_WAIT_MS is read once per process: the hang runs in a child run
// of this executable, which shares the parent's data folder by its profile name.
TEST(CapsProbe, AHungChildIsEndedAfterTheWaitAndItsFailureIsCached) {
  REQUIRE_PROGRAM();
  const std::string shared_profile = get_env("KVTEST_CAPS_PROFILE");
  if (shared_profile.empty()) {
    kvtest::ProfileScope profile;
    kvtest::EnvOverride share(L"KVTEST_CAPS_PROFILE", std::wstring(profile_name()));
    kvtest::EnvOverride hang(L"KELVARON_PROBE_HANG", std::wstring(L"1"));
    kvtest::EnvOverride wait(L"KELVARON_PROBE_WAIT_MS", std::wstring(L"500"));
    const auto code = kvtest::run_process(L"\"" + kvtest::exe_dir() +
                                          L"\\media_caps_tests.exe\" --gtest_filter=CapsProbe.AHungChild*", 180000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    EXPECT_EQ(kvtest::read_file(profile / L"gpu-caps.json"), caps_to_json(failed_gpu_caps(), adapter_key()));
    return;
  }
  set_profile_name(utf8_to_wide(shared_profile));
  ASSERT_EQ(probe_wait_ms(), 500);
  kvtest::LogCapture log;
  {
    FreshProbe fresh;
    CapsProbe::start(program());
    EXPECT_EQ(wait_for_record(), failed_gpu_caps());
  }
  EXPECT_EQ(log.count("gpu caps: the probe process hung for 500 ms, ending it"), 1u) << log.text();
  EXPECT_EQ(log.count("gpu caps unknown: hevc=0 hevc444=0 mfgpu h264=-1 hevc=-1 mfhw=-1 "
                      "(the probe did not finish: nothing announced)\n"),
            1u);
  EXPECT_EQ(children_alive(), 0);
  // The next start takes the failure from the cache and starts no child.
  {
    FreshProbe fresh;
    CapsProbe::start(L"C:\\nowhere\\kelvaron.exe");
    EXPECT_EQ(wait_for_record(), failed_gpu_caps());
  }
  EXPECT_EQ(log.count("gpu caps from the cache: hevc=0 hevc444=0 mfgpu h264=-1 hevc=-1 mfhw=-1 "
                      "(the probe did not finish: nothing announced)\n"),
            1u)
      << log.text();
}

}  // namespace
}  // namespace kelvaron

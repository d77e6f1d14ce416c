// The controller's memory over a long session: the host test program serves
// this display over loopback to a session engine in this process, which
// decodes and presents into a window beside the screen, as the session
// window does. The picture changes (the time-code window painting over the
// whole screen) and stands still (that window gone, the bare desktop) by
// turns, a phase each. Every sample prints this process's private bytes and
// working set and the share of a core it used since the sample before, so a
// still picture's cost shows beside a changing one's.
//
// Fails (exit 1) when the memory grows: above 300 MB at any sample, or more
// than 8 MB above the figure after the first minute (the decoder's and the
// presenter's buffers are all there by then; a changing picture holds about
// 2.5 MB more than a still one). A slow creep shows only in a long run: a
// pool that kept every picture handed back grew 9.7 MB in 30 minutes.
//
//   bench_controller_memory.exe [seconds, default 240] [seconds per phase, default 60] [seconds per sample, default 20]
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "HostSessionBench.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "support/ProfileScope.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

namespace {

constexpr double kMaxBytes = 300.0 * 1024 * 1024;
constexpr double kMaxGrowthBytes = 8.0 * 1024 * 1024;
constexpr int kSettledSeconds = 60;

struct Sample {
  double private_bytes = 0;
  double working_set = 0;
  double cpu_seconds = 0;  // user and kernel, this process
};

Sample sample_now() {
  Sample s;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters)) {
    // Wine leaves the private bytes at 0 and counts the process's own
    // committed memory (its data, not the mapped libraries) as page-file use.
    s.private_bytes = static_cast<double>(counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage);
    s.working_set = static_cast<double>(counters.WorkingSetSize);
  }
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    const auto value = [](const FILETIME& t) {
      return static_cast<double>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) / 1e7;
    };
    s.cpu_seconds = value(kernel) + value(user);
  }
  return s;
}

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 240;
  const int phase = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
  const int step = argc > 3 ? std::max(1, atoi(argv[3])) : 20;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  printf("controller_memory: %d s, the picture changing and still by turns of %d s, a sample every %d s\n", seconds,
         phase, step);
  fflush(stdout);

  kvtest::use_ui_dispatcher();
  kvtest::HostProgram host;
  kvtest::ProfileScope controller_profile;
  kvtest::EnvOverride api(L"KELVARON_API", kelvaron::utf8_to_wide(host.server->base()));
  kvtest::EnvOverride token(L"KELVARON_TEST_ACCOUNT_TOKEN", L"bench-token");
  {
    kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
    if (!host.start("allow")) {
      printf("controller_memory: the host program did not start\n");
      return 1;
    }
  }
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  // Beside the screen, so that the host's capture never sees it.
  kvtest::SessionWindow session_window(width, 0, width, height);
  kelvaron::SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.set_session_window(session_window.hwnd());
  engine.start(L"127.0.0.1:" + std::to_wstring(host.port), L"", false, false);
  if (!log.wait_connected(kvtest::kSlowMs)) {
    printf("controller_memory: the session did not connect\n");
    return 1;
  }

  std::unique_ptr<bench::TimeCodeWindow> screen = std::make_unique<bench::TimeCodeWindow>();
  bool changing = screen->ok();
  int phase_left = phase;
  Sample before = sample_now();
  Sample settled;
  double peak = before.private_bytes;
  double growth = 0;
  bool have_settled = false;
  printf("controller_memory  time | picture  | private MB | working set MB | %% of a core\n");
  for (int at = 0; at < seconds;) {
    const int wait = std::min({step, phase_left, seconds - at});
    kvtest::pump_ui_until([] { return false; }, static_cast<DWORD>(wait) * 1000);
    at += wait;
    phase_left -= wait;
    const Sample now = sample_now();
    printf("controller_memory %5d | %-8s | %10.1f | %14.1f | %5.1f\n", at, changing ? "changing" : "still",
           mb(now.private_bytes), mb(now.working_set), 100.0 * (now.cpu_seconds - before.cpu_seconds) / wait);
    fflush(stdout);
    before = now;
    peak = std::max(peak, now.private_bytes);
    if (!have_settled && at >= kSettledSeconds) {
      settled = now;
      have_settled = true;
    } else if (have_settled) {
      growth = std::max(growth, now.private_bytes - settled.private_bytes);
    }
    if (phase_left == 0) {
      phase_left = phase;
      if (changing) {
        screen.reset();
        changing = false;
      } else {
        screen = std::make_unique<bench::TimeCodeWindow>();
        changing = screen->ok();
      }
    }
  }
  screen.reset();
  engine.stop();
  log.wait_finished();
  const bool ok = peak <= kMaxBytes && growth <= kMaxGrowthBytes;
  printf("controller_memory: private bytes %.1f MB after the first minute, %.1f MB at most; grew %.1f MB after the "
         "first minute (%s)\n",
         mb(settled.private_bytes), mb(peak), mb(growth),
         ok ? "flat: at most 8 MB of growth and under 300 MB" : "GROWS");
  return ok ? 0 : 1;
}

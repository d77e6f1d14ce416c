// The host session carried on to the presented picture (scripts/bench.sh runs
// it on an Xvfb screen of 1280x720 and one of 1920x1080, on two cores): the
// host test program serves the time-code window over loopback to the
// controller's own session engine in this process, which decodes the VP9
// pictures and presents them in a session window; a test-build hook reads
// the time code out of each presented picture. Prints presented frames/s,
// the age of the pictures when presented (p50/p95/p99) and the path the
// session took, beside the decode-only figures of the host session benchmark
// (link_peer.exe decoding the same stream), measured in the same run, and the
// ratios.
//
//   bench_session_loopback.exe [seconds, default 10]
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "HostSessionBench.h"
#include "core/base/Text.h"
#include "engine/session/PresentHook.h"
#include "engine/session/SessionEngine.h"
#include "support/ProfileScope.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

namespace {

// Ages of the presented pictures while counting is on.
struct Presented {
  std::mutex mutex;
  bool counting = false;
  std::vector<double> ages;
  size_t unreadable = 0;
  size_t seen = 0;  // every picture presented, counting or not
  uint32_t width = 0, height = 0;

  void take(const uint8_t* bgra, uint32_t w, uint32_t h) {
    const uint32_t presented_at = timecode::now_units();
    uint32_t painted = 0;
    const bool read = timecode::read(bgra, size_t{w} * 4, w, h, &painted);
    std::lock_guard<std::mutex> lock(mutex);
    ++seen;
    width = w;
    height = h;
    if (!counting) return;
    if (read) ages.push_back(timecode::age_ms(painted, presented_at));
    else ++unreadable;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  kvtest::use_ui_dispatcher();
  bench::TimeCodeWindow window;
  if (!window.ok() || !window.wait_readable()) {
    printf("session_loopback: the time code window does not show (needs a display)\n");
    return 1;
  }
  printf("session_loopback: screen %dx%d, %d s per measurement\n", window.width(), window.height(), seconds);
  fflush(stdout);

  // The reference of this run: the same host session decoded by link_peer.exe.
  bench::Figures decoded;
  {
    bench::HostSessionRun run;
    std::string error;
    if (!run.start(&error)) {
      printf("session_loopback: decode-only session: %s\n", error.c_str());
      return 1;
    }
    decoded = run.measure(seconds);
  }
  bench::print_figures("session_loopback", "decode only (host_session), capture to decoded", decoded);

  Presented presented;
  kelvaron::set_present_hook_for_tests(
      [&presented](const uint8_t* bgra, uint32_t w, uint32_t h) { presented.take(bgra, w, h); });
  bench::Figures figures;
  std::string path;
  {
    kvtest::HostProgram host;
    kvtest::ProfileScope controller_profile;  // the controller's data folder, apart from the host's
    kvtest::EnvOverride api(L"KELVARON_API", kelvaron::utf8_to_wide(host.server->base()));
    kvtest::EnvOverride token(L"KELVARON_TEST_ACCOUNT_TOKEN", L"bench-token");
    {
      kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
      if (!host.start("allow")) {
        printf("session_loopback: the host program did not start\n");
        return 1;
      }
    }
    // The session window lies under the time-code window: it presents all
    // the same, and the host's capture sees only the code.
    kvtest::SessionWindow session_window(0, 0, window.width(), window.height());
    kelvaron::SessionEngine engine;
    kvtest::EngineLog log(engine);
    engine.set_session_window(session_window.hwnd());
    engine.start(L"127.0.0.1:" + std::to_wstring(host.port), L"", false, false);
    const bool flowing = log.wait_connected(kvtest::kSlowMs) && kvtest::pump_ui_until(
        [&] {
          std::lock_guard<std::mutex> lock(presented.mutex);
          return presented.seen > 0;
        },
        kvtest::kSlowMs);
    if (flowing) {
      kvtest::pump_ui_until([] { return false; }, 2000);  // warm-up
      const bench::Clock::time_point start = bench::Clock::now();
      {
        std::lock_guard<std::mutex> lock(presented.mutex);
        presented.counting = true;
      }
      kvtest::pump_ui_until([] { return false; }, static_cast<DWORD>(seconds * 1000));
      std::lock_guard<std::mutex> lock(presented.mutex);
      presented.counting = false;
      figures = bench::Figures::of(presented.ages, presented.unreadable, bench::ms_since(start) / 1000.0);
      figures.width = presented.width;
      figures.height = presented.height;
      path = engine.link->peer_label() + (engine.link->udp_up() ? ", media over UDP" : ", media over TCP") +
             (engine.via_relay.load() ? ", relayed" : ", direct");
    }
    engine.stop();
    log.wait_finished();
    if (!flowing) {
      printf("session_loopback: no picture was presented\n");
      return 1;
    }
  }
  kelvaron::set_present_hook_for_tests(nullptr);
  bench::print_figures("session_loopback", "session engine, capture to presented", figures);
  printf("session_loopback path: %s\n", path.c_str());
  bench::print_ratio("session_loopback", "presented", figures, decoded);
  return 0;
}

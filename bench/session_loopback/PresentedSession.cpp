// The presented half of the session loopback benchmark (see
// bench/session_loopback.cpp): the host test program serves this display over
// loopback to the controller's own session engine in this process, which
// presents into a window under the time-code window; a test-build hook reads
// the time code out of each presented picture.
#include "session_loopback/PresentedSession.h"

#include <winsock2.h>

#include <mutex>

#include "core/base/Text.h"
#include "engine/session/PresentHook.h"
#include "engine/session/SessionEngine.h"
#include "fixtures/peer/TimeCode.h"
#include "support/HostHarness.h"
#include "support/ProfileScope.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

namespace bench {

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

bool run_presented_session(int seconds, int width, int height, PresentedRun* out, std::string* error) {
  kvtest::use_ui_dispatcher();
  Presented presented;
  kelvaron::set_present_hook_for_tests(
      [&presented](const uint8_t* bgra, uint32_t w, uint32_t h) { presented.take(bgra, w, h); });
  bool flowing = false;
  {
    kvtest::HostProgram host;
    kvtest::ProfileScope controller_profile;  // the controller's data folder, apart from the host's
    kvtest::EnvOverride api(L"KELVARON_API", kelvaron::utf8_to_wide(host.server->base()));
    kvtest::EnvOverride token(L"KELVARON_TEST_ACCOUNT_TOKEN", L"bench-token");
    {
      kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
      if (!host.start("allow")) {
        *error = "the host program did not start";
        kelvaron::set_present_hook_for_tests(nullptr);
        return false;
      }
    }
    // The session window lies under the time-code window: it presents all
    // the same, and the host's capture sees only the code.
    kvtest::SessionWindow session_window(0, 0, width, height);
    kelvaron::SessionEngine engine;
    kvtest::EngineLog log(engine);
    engine.set_session_window(session_window.hwnd());
    engine.start(L"127.0.0.1:" + std::to_wstring(host.port), L"", false, false);
    flowing = log.wait_connected(kvtest::kSlowMs) && kvtest::pump_ui_until(
        [&] {
          std::lock_guard<std::mutex> lock(presented.mutex);
          return presented.seen > 0;
        },
        kvtest::kSlowMs);
    if (flowing) {
      kvtest::pump_ui_until([] { return false; }, 2000);  // warm-up
      const DWORD start = GetTickCount();
      {
        std::lock_guard<std::mutex> lock(presented.mutex);
        presented.counting = true;
      }
      kvtest::pump_ui_until([] { return false; }, static_cast<DWORD>(seconds * 1000));
      std::lock_guard<std::mutex> lock(presented.mutex);
      presented.counting = false;
      out->seconds = (GetTickCount() - start) / 1000.0;
      out->ages = presented.ages;
      out->unreadable = presented.unreadable;
      out->width = presented.width;
      out->height = presented.height;
      out->path = engine.link->peer_label() + (engine.link->udp_up() ? ", media over UDP" : ", media over TCP") +
                  (engine.via_relay.load() ? ", relayed" : ", direct");
    }
    engine.stop();
    log.wait_finished();
  }
  kelvaron::set_present_hook_for_tests(nullptr);
  if (!flowing) *error = "no picture was presented";
  return flowing;
}

}  // namespace bench

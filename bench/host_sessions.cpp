// One host serving one, two and three controllers at once (scripts/bench.sh
// runs it on an Xvfb screen of 1280x720, on two cores). The host test program
// plays the main window with up to two guest sessions; each controller is a
// link_peer.exe of its own identity that decodes VP9 and reads the time code
// of every decoded picture. The controllers join one by one; after each join
// all sessions are measured together. Prints every session's frames/s and
// picture age (p50/p95) and, as ratios, each against the single session of
// the same run.
//
//   bench_host_sessions.exe [seconds per measurement, default 10]
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "HostSessionBench.h"

namespace {

using nlohmann::json;

constexpr int kMaxControllers = 3;

// Waits until a controller's decoded pictures show a readable time code.
bool start_timecodes(kvtest::Controller& c) {
  if (c.process.wait_for("video", kvtest::kSlowMs).empty()) return false;
  const size_t from = c.process.event_count();
  c.process.send({{"cmd", "timecodes"}, {"on", true}});
  return !c.process
              .wait_event([](const json& e) { return e.value("event", std::string()) == "frame" && e.contains("age_ms"); },
                          kvtest::kSlowMs, from)
              .empty();
}

// Every controller's figures over the same `seconds`, after `warmup_ms`.
std::vector<bench::Figures> measure_all(std::vector<std::unique_ptr<kvtest::Controller>>& controllers, int seconds,
                                        int warmup_ms = 2000) {
  Sleep(static_cast<DWORD>(warmup_ms));
  std::vector<size_t> from;
  for (auto& c : controllers) from.push_back(c->process.event_count());
  const bench::Clock::time_point start = bench::Clock::now();
  Sleep(static_cast<DWORD>(seconds * 1000));
  std::vector<size_t> to;
  for (auto& c : controllers) to.push_back(c->process.event_count());
  const double elapsed = bench::ms_since(start) / 1000.0;
  std::vector<bench::Figures> out;
  for (size_t i = 0; i < controllers.size(); ++i)
    out.push_back(bench::figures_between(controllers[i]->process, from[i], to[i], elapsed));
  return out;
}

double ratio(double value, double reference) { return reference > 0 ? value / reference : 0.0; }

int fail(kvtest::HostProgram& host, const std::string& why) {
  printf("host_sessions: %s\n", why.c_str());
  for (const std::string& line : host.process.logs()) printf("host| %s\n", line.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = bench::seconds_argument(argc, argv);
  std::unique_ptr<bench::TimeCodeWindow> window = bench::open_screen("host_sessions");
  if (!window) return 1;
  printf("host_sessions: screen %dx%d, %d s per measurement, up to %d controllers\n", window->width(),
         window->height(), seconds, kMaxControllers);
  fflush(stdout);

  kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
  kvtest::HostProgram host;
  if (!host.start("allow")) return fail(host, "the host program did not start");
  host.command({{"cmd", "guests"}, {"max", kMaxControllers - 1}});

  std::vector<std::unique_ptr<kvtest::Controller>> controllers;
  bench::Figures single;
  int status = 0;
  for (int n = 1; n <= kMaxControllers && status == 0; ++n) {
    auto c = std::make_unique<kvtest::Controller>();
    const std::wstring key = host.profile_dir() + L"\\bench_controller" + std::to_wstring(n) + L".key";
    if (!c->connect(host.port, "", host.password(), key)) {
      status = fail(host, "controller " + std::to_string(n) + " could not connect");
      break;
    }
    if (!c->hello(0x8, "bench" + std::to_string(n)) || !start_timecodes(*c)) {
      status = fail(host, "controller " + std::to_string(n) + " got no picture with a readable time code");
      break;
    }
    controllers.push_back(std::move(c));

    const std::vector<bench::Figures> figures = measure_all(controllers, seconds);
    if (n == 1) single = figures[0];
    double total_fps = 0;
    for (size_t i = 0; i < figures.size(); ++i) {
      const std::string what = std::to_string(n) + " controller(s), session " + std::to_string(i + 1);
      bench::print_figures("host_sessions", what.c_str(), figures[i]);
      printf("host_sessions ratio %s / single session: frames/s %.2f, p50 age %.2f, p95 age %.2f\n", what.c_str(),
             ratio(figures[i].fps, single.fps), ratio(figures[i].p50, single.p50),
             ratio(figures[i].p95, single.p95));
      total_fps += figures[i].fps;
    }
    printf("host_sessions %d controller(s): all sessions together %.1f frames/s (%.2f of the single session)\n", n,
           total_fps, ratio(total_fps, single.fps));
    fflush(stdout);
  }

  for (auto& c : controllers)
    if (c->process.running()) c->process.send({{"cmd", "close"}});
  if (host.process.running()) {
    host.command({{"cmd", "quit"}});
    if (host.process.wait_exit(10000) < 0) host.process.kill();
  }
  for (auto& c : controllers)
    if (c->process.wait_exit(10000) < 0) c->process.kill();
  // The controllers and the host have been ended above. Joining the reader
  // threads of the children's pipes in the destructors has been seen to hang
  // here under Wine, so the bench leaves without them; the time code window
  // has no command pending and ends with the Wine session.
  fflush(stdout);
  ExitProcess(static_cast<UINT>(status));
}

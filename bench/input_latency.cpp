// Controller input to the host's screen: link_peer.exe sends absolute clicks
// at distinct points over a session with the host test program, which injects
// them into the recording window that covers the screen
// (tests/fixtures/input_recorder.cpp). Times each from the command to the
// controller until the window's button-down line arrives here. The reference,
// interleaved with the clicks: one line on a raw loopback TCP connection
// between the same two processes (link_peer.exe to the recorder), timed the
// same way, so both include the same standard-stream hops. Prints p50/p95/p99
// of both and the ratios.
//
//   bench_input_latency.exe [clicks, default 1000]
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HostSessionBench.h"
#include "core/base/Hex.h"

namespace {

using nlohmann::json;

constexpr int kWaitMs = 10000;
constexpr int kColumns = 40;

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A pointer message at (x, y) of the screen, 0..1, with `buttons` held.
json pointer(float x, float y, uint32_t buttons) {
  std::vector<uint8_t> p;
  uint32_t bits = 0;
  std::memcpy(&bits, &x, 4);
  put32(&p, bits);
  std::memcpy(&bits, &y, 4);
  put32(&p, bits);
  put32(&p, buttons);
  put32(&p, 0);
  return {{"cmd", "send"}, {"type", 3}, {"hex", kelvaron::to_hex(p.data(), p.size())}};
}

struct Stats {
  double p50 = 0, p95 = 0, p99 = 0;
  static Stats of(const std::vector<double>& v) {
    return {bench::percentile(v, 0.50), bench::percentile(v, 0.95), bench::percentile(v, 0.99)};
  }
};

double ratio(double value, double reference) { return reference > 0 ? value / reference : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  const int clicks = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);

  kvtest::ScriptedProcess recorder;
  if (!recorder.start(L"\"" + kvtest::exe_dir() + L"\\input_recorder.exe\"")) {
    printf("input_latency: the input recorder did not start\n");
    return 1;
  }
  const json ready = recorder.wait_for("ready", kvtest::kSlowMs);
  const int width = ready.value("w", 0), height = ready.value("h", 0);
  if (width <= 0 || height <= 0) {
    printf("input_latency: the recording window does not show (needs a display)\n");
    return 1;
  }
  recorder.send({{"cmd", "listen"}});
  const uint16_t raw_port = recorder.wait_for("listening", kvtest::kSlowMs).value("port", uint16_t{0});
  if (raw_port == 0) {
    printf("input_latency: the recorder opened no loopback port\n");
    return 1;
  }

  kvtest::EnvOverride silent(L"KELVARON_LAN_SILENT", L"1");
  kvtest::HostProgram host;
  kvtest::Controller controller;
  if (!host.start("allow") || !controller.connect(host.port) || !controller.hello(0x8, "bench")) {
    printf("input_latency: the session did not start\n");
    for (const std::string& line : host.process.logs()) printf("host| %s\n", line.c_str());
    return 1;
  }
  if (host.signal(0, [](const json& a) { return a.is_array() && !a.empty() && a[0] == 3; }, kvtest::kSlowMs).empty()) {
    printf("input_latency: the controller was not admitted\n");
    return 1;
  }
  printf("input_latency: screen %dx%d, %d clicks, each beside one raw TCP line\n", width, height, clicks);
  fflush(stdout);

  const int rows = (clicks + kColumns - 1) / kColumns;
  std::vector<double> input_ms, raw_ms;
  size_t lost_clicks = 0, lost_lines = 0, misplaced = 0;
  // The first round trips open what the later ones reuse: not counted.
  const int warmup = 20;
  for (int i = -warmup; i < clicks; ++i) {
    const int n = i < 0 ? i + warmup : i;
    const float x = 0.05f + 0.9f * (static_cast<float>(n % kColumns) + 0.5f) / kColumns;
    const float y = 0.05f + 0.9f * (static_cast<float>(n / kColumns) + 0.5f) / static_cast<float>(rows);

    size_t from = recorder.event_count();
    bench::Clock::time_point start = bench::Clock::now();
    controller.process.send(pointer(x, y, 1));
    const json down = recorder.wait_event(
        [](const json& e) { return e.value("msg", std::string()) == "lbuttondown"; }, kWaitMs, from);
    const double click_ms = bench::ms_since(start);
    controller.process.send(pointer(x, y, 0));
    if (!recorder.wait_event([](const json& e) { return e.value("msg", std::string()) == "lbuttonup"; }, kWaitMs,
                             from)
             .empty() &&
        !down.empty()) {
      const int want_x = static_cast<int>(x * static_cast<float>(width - 1) + 0.5f);
      const int want_y = static_cast<int>(y * static_cast<float>(height - 1) + 0.5f);
      if (std::abs(down.value("x", -100) - want_x) > 2 || std::abs(down.value("y", -100) - want_y) > 2) ++misplaced;
    }

    from = recorder.event_count();
    const std::string text = std::to_string(i);
    start = bench::Clock::now();
    controller.process.send({{"cmd", "raw_send"}, {"port", raw_port}, {"text", text}});
    const json line = recorder.wait_event(
        [&](const json& e) { return e.value("msg", std::string()) == "tcp" && e.value("text", std::string()) == text; },
        kWaitMs, from);
    const double line_ms = bench::ms_since(start);
    if (i < 0) continue;
    if (down.empty()) ++lost_clicks;
    else input_ms.push_back(click_ms);
    if (line.empty()) ++lost_lines;
    else raw_ms.push_back(line_ms);
  }

  const Stats input = Stats::of(input_ms), raw = Stats::of(raw_ms);
  printf("input_latency click, send to the window's button-down: p50 %.2f / p95 %.2f / p99 %.2f ms (%zu timed, %zu "
         "lost, %zu off their point)\n",
         input.p50, input.p95, input.p99, input_ms.size(), lost_clicks, misplaced);
  printf("input_latency reference, raw loopback TCP line between the same processes: p50 %.2f / p95 %.2f / p99 %.2f "
         "ms (%zu timed, %zu lost)\n",
         raw.p50, raw.p95, raw.p99, raw_ms.size(), lost_lines);
  printf("input_latency ratio click / reference: p50 %.2f, p95 %.2f, p99 %.2f\n", ratio(input.p50, raw.p50),
         ratio(input.p95, raw.p95), ratio(input.p99, raw.p99));
  fflush(stdout);

  controller.process.send({{"cmd", "close"}});
  host.command({{"cmd", "quit"}});
  if (host.process.wait_exit(10000) < 0) host.process.kill();
  recorder.send({{"cmd", "quit"}});
  if (recorder.wait_exit(10000) < 0) recorder.kill();
  // Everything started here has been ended above; the reader threads' joins
  // in the destructors have been seen to hang at this point under Wine.
  fflush(stdout);
  ExitProcess(input_ms.empty() ? 1 : 0);
}

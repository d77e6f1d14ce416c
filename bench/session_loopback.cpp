// The host session carried on to the presented picture (scripts/bench.sh runs
// it on an Xvfb screen of 1280x720 and one of 1920x1080, on two cores): the
// host test program serves the time-code window over loopback to the
// controller's own session engine in this process, which decodes the VP9
// pictures and presents them; the time code is read out of each presented
// picture (session_loopback/PresentedSession.cpp). Prints presented frames/s,
// the age of the pictures when presented (p50/p95/p99) and the path the
// session took, beside the decode-only figures of the host session benchmark
// (link_peer.exe decoding the same stream) measured in the same run, and the
// ratios.
//
//   bench_session_loopback.exe [seconds, default 10]
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HostSessionBench.h"
#include "session_loopback/PresentedSession.h"

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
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

  bench::PresentedRun presented;
  std::string error;
  if (!bench::run_presented_session(seconds, window.width(), window.height(), &presented, &error)) {
    printf("session_loopback: %s\n", error.c_str());
    return 1;
  }
  bench::Figures figures = bench::Figures::of(presented.ages, presented.unreadable, presented.seconds);
  figures.width = presented.width;
  figures.height = presented.height;
  bench::print_figures("session_loopback", "session engine, capture to presented", figures);
  printf("session_loopback path: %s\n", presented.path.c_str());
  bench::print_ratio("session_loopback", "presented", figures, decoded);
  return 0;
}

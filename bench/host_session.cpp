// A whole host session at the screen size this run has (scripts/bench.sh runs
// it on an Xvfb screen of 1280x720 and one of 1920x1080, on two cores): the
// host test program serves the screen, link_peer.exe decodes VP9 and reads
// the time code of every decoded picture. Prints frames/s and the age of the
// pictures when decoded (p50/p95/p99), beside GDI capture plus VP9 encoding
// alone in this process, measured in the same run, and the ratios.
//
//   bench_host_session.exe [seconds, default 10]
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HostSessionBench.h"

int main(int argc, char** argv) {
  const int seconds = bench::seconds_argument(argc, argv);
  const std::unique_ptr<bench::TimeCodeWindow> window = bench::open_screen("host_session");
  if (!window) return 1;
  printf("host_session: screen %dx%d, %d s per measurement\n", window->width(), window->height(), seconds);
  fflush(stdout);

  // The reference first, while nothing else of the session runs.
  const bench::Figures reference = bench::capture_encode_reference(seconds);
  bench::Figures session;
  {
    bench::HostSessionRun run;
    std::string error;
    if (!run.start(&error)) {
      printf("host_session: %s\n", error.c_str());
      for (const std::string& line : run.host.process.logs()) printf("host| %s\n", line.c_str());
      return 1;
    }
    session = run.measure(seconds);
  }
  bench::print_figures("host_session", "session, capture to decoded", session);
  bench::print_figures("host_session", "reference, GDI capture + VP9 encode alone, capture to encoded", reference);
  bench::print_ratio("host_session", "session", session, reference);
  return 0;
}

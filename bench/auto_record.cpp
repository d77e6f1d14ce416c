// A whole host session with automatic recording on, against the same session
// with it off, measured in the same run (scripts/bench.sh runs it on an Xvfb
// screen of 1280x720): frames/s and the age of the pictures when decoded,
// and the ratios of "on" to "off". With recording on, the host also writes
// every encoded picture into a Matroska file in a temporary folder.
//
//   bench_auto_record.exe [seconds, default 10]
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HostSessionBench.h"
#include "core/base/Text.h"
#include "support/TestSupport.h"

namespace {

bool run_session(const nlohmann::json& settings, int seconds, bench::Figures* out, uint64_t* recorded) {
  bench::HostSessionRun run(settings);
  std::string error;
  if (!run.start(&error)) {
    printf("auto_record: %s\n", error.c_str());
    for (const std::string& line : run.host.process.logs()) printf("host| %s\n", line.c_str());
    return false;
  }
  *out = run.measure(seconds);
  *recorded = 0;
  if (settings.value("auto_record", 0) != 0) {
    const std::wstring folder = kelvaron::utf8_to_wide(settings.value("record_dir", std::string()));
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*.mkv").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        *recorded += (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = bench::seconds_argument(argc, argv);
  const std::unique_ptr<bench::TimeCodeWindow> window = bench::open_screen("auto_record");
  if (!window) return 1;
  printf("auto_record: screen %dx%d, %d s per measurement\n", window->width(), window->height(), seconds);
  fflush(stdout);

  kvtest::TempDir records;
  bench::Figures off, on;
  uint64_t unused = 0, recorded = 0;
  if (!run_session(nlohmann::json{{"auto_record", 0}}, seconds, &off, &unused)) return 1;
  if (!run_session(nlohmann::json{{"auto_record", 1}, {"record_dir", kelvaron::wide_to_utf8(records.path())}}, seconds,
                   &on, &recorded))
    return 1;
  bench::print_figures("auto_record", "auto_record off, capture to decoded", off);
  bench::print_figures("auto_record", "auto_record on, capture to decoded", on);
  printf("auto_record: %llu bytes recorded\n", static_cast<unsigned long long>(recorded));
  bench::print_ratio("auto_record", "auto_record on", on, off);
  return recorded > 0 ? 0 : 1;
}

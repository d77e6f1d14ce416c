// Real-time factors of the audio path's heavy work under Wine: the resampler
// (44100 <-> 48000 stereo, 192000 -> 48000) and Opus encode and decode with
// the desktop-sound and voice settings. When scripts/bench.sh ran the native
// build of the same workloads first (KELVARON_BENCH_NATIVE names its
// figures), each line also gets the native figure and the Wine/native ratio.
//
//   bench_audio_rtf.exe
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "audio_rtf_work.h"

int main() {
  std::map<std::string, double> native;
  if (const char* path = std::getenv("KELVARON_BENCH_NATIVE")) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      double rtf = 0;
      std::string name;
      if (fields >> rtf && std::getline(fields >> std::ws, name)) native[name] = rtf;
    }
  }
  std::printf("%-28s %12s %12s %10s\n", "work", "rtf wine", "rtf native", "wine/nat");
  for (const audio_bench::Figure& f : audio_bench::all()) {
    const auto it = native.find(f.name);
    if (it == native.end() || it->second <= 0) {
      std::printf("%-28s %12.5f %12s %10s\n", f.name.c_str(), f.rtf, "-", "-");
    } else {
      std::printf("%-28s %12.5f %12.5f %10.2f\n", f.name.c_str(), f.rtf, it->second, f.rtf / it->second);
    }
  }
  return 0;
}

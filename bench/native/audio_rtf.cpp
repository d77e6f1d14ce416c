// The audio benchmark's workloads built natively on Linux (Debian's libopus
// and the program's own resampler source), for the Wine/native ratio that
// bench_audio_rtf.exe prints. Prints one line per figure: rtf, tab, name.
#include <cstdio>

#include "../audio_rtf_work.h"

int main() {
  for (const audio_bench::Figure& f : audio_bench::all()) std::printf("%.6f\t%s\n", f.rtf, f.name.c_str());
  return 0;
}

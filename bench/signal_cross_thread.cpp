// How many emissions per second worker threads get through to the UI thread:
// each worker notifies a Signal of (u32, wide string) as fast as it can while
// the UI thread runs its message loop and delivers them through the dispatcher
// window. Prints one line per worker count.
//
// Usage: bench_signal_cross_thread.exe [emissions per worker, default 200000]
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/UiDispatcher.h"
#include "core/signal/Signal.h"

using namespace kelvaron;

namespace {

double seconds_since(const LARGE_INTEGER& start) {
  LARGE_INTEGER now;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void run(unsigned workers, uint32_t per_worker) {
  Signal<uint32_t, std::wstring> signal;
  const uint64_t expected = static_cast<uint64_t>(workers) * per_worker;
  uint64_t delivered = 0;
  Connection connection = signal.connect([&](uint32_t, std::wstring) { ++delivered; });

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < workers; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (uint32_t i = 0; i < per_worker; ++i) signal.notify(i, L"status");
    });
  }
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  go = true;
  MSG msg;
  while (delivered < expected && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  const double seconds = seconds_since(start);
  for (std::thread& t : threads) t.join();
  std::printf("workers %2u: %10llu emissions in %7.3f s = %12.0f per second reach the UI thread\n", workers,
              static_cast<unsigned long long>(delivered), seconds, static_cast<double>(delivered) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t per_worker = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 200000;
  if (per_worker == 0 || !ui_dispatcher_start()) {
    std::fprintf(stderr, "usage: bench_signal_cross_thread.exe [emissions per worker]\n");
    return 1;
  }
  for (unsigned workers : {1u, 2u, 4u, 8u}) run(workers, per_worker);
  return 0;
}

// How fast download_update takes in an update: a 64 MiB payload served by the
// loopback API test server (tests/fixtures/net, started by scripts/bench.sh),
// downloaded and verified into a scratch profile's update folder, against
// http_get_stream draining the same payload in the same run. Prints the MB/s
// of each (best of the rounds) and their ratio.
//
// Usage: bench_update_download.exe [rounds, default 3]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api/UpdateClient.h"
#include "core/base/DataDir.h"
#include "core/base/Text.h"
#include "core/net/DeviceCodeClient.h"
#include "support/ApiServer.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

// Times two ways of receiving the same bytes, alternating them within each round so that both meet
// similar conditions, and keeps the shortest time of each. The order of setup matters: the shared
// servers come up first, then the API instance, then the payload, whose reported SHA-256 is handed
// to download_update. The profile name is set before the paths are asked for, and the scratch tree
// is removed on success and when a round fails.
constexpr int64_t kPayloadBytes = 64ll << 20;

// Counts in units of 1,048,576 bytes: 64 MiB in 500 ms gives 128. A time of zero, possible with a
// millisecond clock, yields 0 instead of a division by zero.
double mb_per_s(int64_t bytes, int64_t ms) { return ms <= 0 ? 0.0 : bytes / 1048576.0 / (ms / 1000.0); }

}  // namespace

int main(int argc, char** argv) {
  // At least one round must run, or the best times would stay at INT64_MAX.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const kvtest::NetServers& servers = kvtest::net_servers();
  if (!servers.ok) {
    std::fprintf(stderr, "update_download: %s\n", servers.error.c_str());
    return 1;
  }
  kvtest::ApiServer server(nlohmann::json::object(), false);
  if (!server.ok()) {
    std::fprintf(stderr, "update_download: no API instance: %s\n", server.error().c_str());
    return 1;
  }
  const nlohmann::json payload = server.payload({{"name", "bench"}, {"size", kPayloadBytes}});
  const std::string url = server.base() + "/download/bench";
  const std::string sha256 = payload.value("sha256", "");

  // The process id keeps runs that overlap in separate profiles.
  set_profile_name(L"bench-update-" + std::to_wstring(GetCurrentProcessId()));
  const std::wstring scratch = data_dir();
  const std::wstring destination = update_download_path("2.0");

  int64_t best_download = INT64_MAX;
  int64_t best_stream = INT64_MAX;
  for (int round = 0; round < rounds; ++round) {
    int64_t start = now_ms();
    if (!download_update(url, destination, sha256, nullptr, nullptr)) {
      std::fprintf(stderr, "update_download: the download failed\n");
      kvtest::remove_tree(scratch);
      return 1;
    }
    best_download = std::min(best_download, now_ms() - start);

    uint64_t drained = 0;
    start = now_ms();
    const uint32_t status = http_get_stream(url, nullptr, [&drained](const char*, size_t size, uint64_t) {
      drained += size;
      return true;
    });
    // The byte count is tested along with the status, so a body cut short cannot pass as a fast
    // round.
    if (status != 200 || drained != static_cast<uint64_t>(kPayloadBytes)) {
      std::fprintf(stderr, "update_download: the stream failed (%u, %llu bytes)\n", status,
                   static_cast<unsigned long long>(drained));
      kvtest::remove_tree(scratch);
      return 1;
    }
    best_stream = std::min(best_stream, now_ms() - start);
  }
  kvtest::remove_tree(scratch);

  const double download = mb_per_s(kPayloadBytes, best_download);
  const double stream = mb_per_s(kPayloadBytes, best_stream);
  std::printf("update_download: 64 MiB, best of %d rounds\n", rounds);
  std::printf("  download_update (fetch, SHA-256, write, move): %8.1f MB/s\n", download);
  std::printf("  http_get_stream (drain only):                  %8.1f MB/s\n", stream);
  // These are rates, not times, so a value below 1 means download_update is the slower one.
  std::printf("  ratio download_update / http_get_stream:       %8.2f\n", stream > 0 ? download / stream : 0.0);
  return 0;
}

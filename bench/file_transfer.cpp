// File transfer between two bridges over a loopback link pair: a 1 GiB file
// from the controller's bridge into the host's, against raw loopback TCP moving
// the same bytes and the platform's SHA-256 on one thread (each side must hash
// every byte once, so it sets the ceiling), both in the same run. Prints MB/s
// for all three and the ratio to the lower reference (goal: 0.8).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchHash.h"
#include "BenchNet.h"
#include "core/link/Link.h"
#include "core/net/Net.h"
#include "core/transfer/FileBridge.h"

using namespace kelvaron;

namespace {

using bench::Clock;
using bench::raw_tcp_mbps;
using bench::seconds_since;
constexpr uint64_t kFileBytes = 1ull << 30;


bool make_file(const std::wstring& path, uint64_t size) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> block(4 << 20);
  bool ok = true;
  for (uint64_t at = 0; at < size && ok; at += block.size()) {
    for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<uint8_t>((at + i) >> 12);
    DWORD wrote = 0;
    ok = WriteFile(f, block.data(), static_cast<DWORD>(block.size()), &wrote, nullptr) && wrote == block.size();
  }
  CloseHandle(f);
  return ok;
}

}  // namespace

int main() {
  net_startup();
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring root = std::wstring(temp) + L"kelvaron-xfer-bench";
  const std::wstring inbox = root + L"\\inbox";
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW(inbox.c_str(), nullptr);
  const std::wstring source = root + L"\\source.bin";
  if (!make_file(source, kFileBytes)) {
    std::printf("file_transfer: cannot write 1 GiB to the temporary folder\n");
    return 1;
  }
  const double raw = raw_tcp_mbps(kFileBytes);
  const double sha = bench::sha256_mbps(256u << 20);

  double bridged = 0;
  {
    bench::LinkPair pair;
    if (!pair.ok) {
      std::printf("file_transfer: link pair did not connect\n");
      return 1;
    }
    const std::shared_ptr<Link>& host = pair.host;
    const std::shared_ptr<Link>& controller = pair.controller;
    FileBridgeEnv env = default_file_bridge_env();
    env.desktop = [&] { return inbox; };
    env.console_user_may_write = [](const std::wstring&) { return true; };
    // Both bridges are an ordinary user's program (under Wine every process
    // looks elevated, and no console user's token can be had).
    env.privileged = [] { return false; };
    FileBridge receiving(true, env);
    FileBridge sending(false, env);
    receiving.peer_v2 = true;
    sending.peer_v2 = true;
    std::atomic<bool> stop{false};
    std::thread engine([&] {
      // One batch per link, as each side's session engine drains its own:
      // a link's payload buffers go back to that link's pool.
      std::vector<Packet> batch, replies;
      FileStatus a, b;
      while (!stop) {
        bool any = false;
        host->drain(&batch);
        for (Packet& p : batch) {
          any = true;
          receiving.on_packet(host, p);
        }
        controller->drain(&replies);
        for (Packet& p : replies) {
          any = true;
          sending.on_packet(controller, p);
        }
        receiving.poll_status(host, &a, nullptr, nullptr);
        sending.poll_status(controller, &b, nullptr, nullptr);
        // As the session engine waits: woken by the receiving link (the
        // sending side's few messages wait at most the millisecond).
        if (!any) host->wait_received(1);
      }
    });
    const Clock::time_point start = Clock::now();
    sending.send_paths(controller, {source}, inbox, 0, kOfferOverwrite);
    bool done = false;
    while (!done && seconds_since(start) < 600) {
      for (const TransferTask& t : receiving.tasks()) done = done || (t.state == kTransferDone && t.total == kFileBytes);
      if (!done) Sleep(5);
    }
    const double elapsed = seconds_since(start);
    stop = true;
    engine.join();
    if (done) bridged = kFileBytes / elapsed / 1e6;
    sending.reset();
    receiving.reset();
  }
  DeleteFileW(source.c_str());
  DeleteFileW((inbox + L"\\source.bin").c_str());
  RemoveDirectoryW(inbox.c_str());
  RemoveDirectoryW(root.c_str());
  std::printf("file transfer of 1 GiB between two bridges over a loopback link pair\n");
  const double ceiling = bench::lower_reference(raw, sha);
  std::printf("raw TCP %8.1f MB/s   SHA-256 %8.1f MB/s   bridges %8.1f MB/s   ratio %.2f to raw TCP\n", raw, sha,
              bridged, raw > 0 ? bridged / raw : 0.0);
  std::printf("file_transfer ratio to the lower reference (%s): %.2f (%s)\n", ceiling == sha ? "SHA-256" : "raw TCP",
              ceiling > 0 ? bridged / ceiling : 0.0, ceiling > 0 && bridged >= 0.8 * ceiling ? "goal 0.8 met" : "below the goal of 0.8");
  return bridged > 0 ? 0 : 1;
}

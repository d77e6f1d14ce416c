// A 64 MiB print job from the host's spool file to the verified print-in file
// at the controller over a link pair on loopback, against the same bytes
// over raw loopback TCP into a file and the platform's SHA-256 on one thread
// (each side hashes every byte once: the ceiling), in the same run. Prints
// MB/s and the ratio job / raw and to the lower reference (goal: 0.8).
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
#include "core/base/DataDir.h"
#include "core/link/Link.h"
#include "core/net/Net.h"
#include "engine/print/HostPrint.h"
#include "engine/session/SessionEngine.h"
#include "core/signal/UiThread.h"

using namespace kelvaron;

namespace {

using bench::Clock;
using bench::LinkPair;
using bench::seconds_since;

constexpr size_t kJobBytes = 64u << 20;

std::wstring temp_path(const wchar_t* name) {
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  return std::wstring(dir, n) + name;
}

bool write_job(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
  bool ok = true;
  for (size_t at = 0; at < kJobBytes && ok; at += block.size()) {
    DWORD wrote = 0;
    ok = WriteFile(f, block.data(), static_cast<DWORD>(block.size()), &wrote, nullptr) && wrote == block.size();
  }
  CloseHandle(f);
  return ok;
}

// The same bytes from the file over a bare loopback socket into a file.
double raw_mbps(const std::wstring& source) {
  SOCKET client, server;
  if (!bench::loopback_sockets(&client, &server)) return 0;
  const std::wstring target = temp_path(L"kelvaron-bench-raw.oxps");
  const Clock::time_point start = Clock::now();
  std::thread sender([&] {
    HANDLE f = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::vector<char> block(262144);
    DWORD got = 0;
    while (ReadFile(f, block.data(), static_cast<DWORD>(block.size()), &got, nullptr) && got > 0) {
      for (DWORD at = 0; at < got;) {
        const int n = send(client, block.data() + at, static_cast<int>(got - at), 0);
        if (n <= 0) break;
        at += static_cast<DWORD>(n);
      }
    }
    CloseHandle(f);
    shutdown(client, SD_SEND);
  });
  HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  std::vector<char> block(262144);
  size_t total = 0;
  for (;;) {
    const int n = recv(server, block.data(), static_cast<int>(block.size()), 0);
    if (n <= 0) break;
    DWORD wrote = 0;
    WriteFile(out, block.data(), static_cast<DWORD>(n), &wrote, nullptr);
    total += static_cast<size_t>(n);
  }
  CloseHandle(out);
  const double elapsed = seconds_since(start);
  sender.join();
  closesocket(client);
  closesocket(server);
  DeleteFileW(target.c_str());
  return total == kJobBytes ? kJobBytes / elapsed / 1e6 : 0;
}

double job_mbps(const std::wstring& source) {
  LinkPair p;
  if (!p.ok) return 0;
  // Without a UI thread the engine's signal is dropped; the job's end shows
  // in the print-in folder instead, as a complete file.
  set_ui_dispatcher([](UiTask) {});
  SessionEngine engine;
  engine.set_link(p.controller.get());
  engine.set_established(true);
  engine.set_print_enabled(true);
  HostPrint sender;
  sender.set_link(p.host.get());
  sender.set_enabled(true);
  const std::wstring spool = temp_path(L"kelvaron-bench-spool.oxps");
  CopyFileW(source.c_str(), spool.c_str(), FALSE);
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};
  std::thread engine_thread([&] {
    std::vector<Packet> batch;
    while (!stop) {
      p.controller->drain(&batch);
      for (const Packet& m : batch) {
        if (m.type != static_cast<uint32_t>(PacketType::Print)) continue;
        engine.on_print(*p.controller, m);
        if (m.sub == 3) done = true;
      }
      // As the session engine waits: woken by its link.
      if (batch.empty()) p.controller->wait_received(1);
      batch.clear();
    }
  });
  const Clock::time_point start = Clock::now();
  sender.queue_job(spool, L"bench");
  while (!done && seconds_since(start) < 300) Sleep(1);
  const double elapsed = seconds_since(start);
  stop = true;
  engine_thread.join();
  sender.stop();
  // The verified file is in print-in; count it and clean up.
  WIN32_FIND_DATAW data;
  const std::wstring folder = print_in_folder();
  HANDLE find = FindFirstFileW((folder + L"\\print-*.oxps").c_str(), &data);
  uint64_t size = 0;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
      DeleteFileW((folder + L"\\" + data.cFileName).c_str());
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  return done && size == kJobBytes ? kJobBytes / elapsed / 1e6 : 0;
}

}  // namespace

int main() {
  net_startup();
  set_profile_name(L"bench");
  const std::wstring source = temp_path(L"kelvaron-bench-job.oxps");
  if (!write_job(source)) return 1;
  const double raw = raw_mbps(source);
  const double sha = bench::sha256_mbps(kJobBytes);
  const double job = job_mbps(source);
  DeleteFileW(source.c_str());
  const double ceiling = bench::lower_reference(raw, sha);
  std::printf("print job of %zu MiB, spool file to verified print-in file\n", kJobBytes >> 20);
  std::printf("raw loopback TCP file to file %8.1f MB/s   SHA-256 %8.1f MB/s   print job over the link %8.1f MB/s   "
              "ratio %.3f to raw TCP\n",
              raw, sha, job, raw > 0 ? job / raw : 0.0);
  std::printf("print_job ratio to the lower reference (%s): %.2f (%s)\n", ceiling == sha ? "SHA-256" : "raw TCP",
              ceiling > 0 ? job / ceiling : 0.0, ceiling > 0 && job >= 0.8 * ceiling ? "goal 0.8 met" : "below the goal of 0.8");
  return 0;
}

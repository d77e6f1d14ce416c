// File transfer between two bridges over a loopback link pair: a 1 GiB file
// from the controller's bridge into the host's, against raw loopback TCP moving
// the same bytes in the same run. Prints MB/s for both and the ratio.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/link/Link.h"
#include "core/net/Net.h"
#include "core/transfer/FileBridge.h"

using namespace kelvaron;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kFileBytes = 1ull << 30;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double raw_tcp_mbps(uint64_t total) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  SOCKET server = accept(listener, nullptr, nullptr);
  closesocket(listener);
  const Clock::time_point start = Clock::now();
  std::thread sender([&] {
    std::vector<char> block(256 << 10, 0x5A);
    for (uint64_t sent = 0; sent < total;) {
      const int n = send(client, block.data(), static_cast<int>(std::min<uint64_t>(block.size(), total - sent)), 0);
      if (n <= 0) return;
      sent += static_cast<uint64_t>(n);
    }
  });
  std::vector<char> buffer(1 << 20);
  uint64_t got = 0;
  while (got < total) {
    const int n = recv(server, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  const double elapsed = seconds_since(start);
  sender.join();
  closesocket(client);
  closesocket(server);
  return got == total ? total / elapsed / 1e6 : 0;
}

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

  double bridged = 0;
  {
    auto host = std::make_shared<Link>();
    auto controller = std::make_shared<Link>();
    bool connected = false;
    host->listen(0);
    std::thread dial([&] { connected = controller->connect("127.0.0.1", host->listen_port(), nullptr); });
    int taken = 0;
    const Clock::time_point wait = Clock::now();
    while (taken == 0 && seconds_since(wait) < 10) {
      host->accept_one(false);
      taken = host->take_pending();
      if (!taken) Sleep(2);
    }
    dial.join();
    if (taken != 1 || !connected) {
      std::printf("file_transfer: link pair did not connect\n");
      return 1;
    }
    host->start_io(nullptr);
    controller->start_io(nullptr);
    FileBridgeEnv env = default_file_bridge_env();
    env.desktop = [&] { return inbox; };
    env.console_user_may_write = [](const std::wstring&) { return true; };
    FileBridge receiving(true, env);
    FileBridge sending(false, env);
    receiving.peer_v2 = true;
    sending.peer_v2 = true;
    std::atomic<bool> stop{false};
    std::thread engine([&] {
      std::vector<Packet> batch;
      FileStatus a, b;
      while (!stop) {
        bool any = false;
        host->drain(&batch);
        for (Packet& p : batch) {
          any = true;
          receiving.on_packet(host, p);
        }
        controller->drain(&batch);
        for (Packet& p : batch) {
          any = true;
          sending.on_packet(controller, p);
        }
        receiving.poll_status(host, &a, nullptr, nullptr);
        sending.poll_status(controller, &b, nullptr, nullptr);
        if (!any) Sleep(1);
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
    controller->close();
    host->close();
  }
  DeleteFileW(source.c_str());
  DeleteFileW((inbox + L"\\source.bin").c_str());
  RemoveDirectoryW(inbox.c_str());
  RemoveDirectoryW(root.c_str());
  std::printf("file transfer of 1 GiB between two bridges over a loopback link pair\n");
  std::printf("raw TCP %8.1f MB/s   bridges %8.1f MB/s   ratio %.2f\n", raw, bridged, raw > 0 ? bridged / raw : 0.0);
  return bridged > 0 ? 0 : 1;
}

/*
 * Wraps Winsock: TCP connect and accept, UDP send and receive, IPv4 name lookup, and questions
 * about addresses and adapters. Socket handles use 0 for "none", so INVALID_SOCKET becomes 0
 * before a socket is handed out. net_startup has to succeed before the socket calls can work.
 * udp_bind records its dual-stack sockets in a shared set, udp_send_to reads the set to choose the
 * address form, and close_socket takes the entry out again. IPv4 addresses travel as dotted text
 * or host-order numbers and are converted to network order at the Winsock calls.
 */
#include "core/net/Net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

// Handles of the open dual-stack sockets, guarded by the mutex because binds, sends and closes may
// run on different threads. A handle stays listed from its successful bind until close_socket.
// Closing such a socket with closesocket directly would leave a stale value here, which Windows
// may hand to a later IPv4 socket.
struct DualStackSet {
  std::mutex mutex;
  std::vector<SOCKET> sockets;
};

DualStackSet& dual_stack_set() {
  static DualStackSet* set = new DualStackSet;  // never destroyed: sockets may close during exit
  return *set;
}

void add_dual_stack(SOCKET s) {
  DualStackSet& set = dual_stack_set();
  std::lock_guard<std::mutex> lock(set.mutex);
  set.sockets.push_back(s);
}

// The environment is read at the first call and the result kept, so changing the variable in a
// running process has no effect.
bool ipv6_switched_off() {
  static const bool off = ipv6_switched_off_by(get_env("KELVARON_NO_IPV6"));
  return off;
}

void set_nodelay(SOCKET s) {
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// FIONBIO has the opposite sense of the parameter: 1 switches blocking off.
void set_blocking(SOCKET s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &mode);
}

// Shared by tcp_connect and tcp_accept, so sessions get the same options whichever side opened
// them: small writes go out without Nagle's delay, and keep-alive probes reveal a peer that
// vanished while the connection was idle.
void set_tcp_session_options(SOCKET s) {
  set_nodelay(s);
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  set_keepalive(s, kKeepAliveIdleMs, kKeepAliveIntervalMs);
}

void set_udp_buffers(SOCKET s) {
  int rcv = kUdpReceiveBufferBytes;
  int snd = kUdpSendBufferBytes;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcv), sizeof rcv);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&snd), sizeof snd);
}

// Takes effect only when set before bind. It keeps another socket from binding the same port, even
// one that asks for SO_REUSEADDR.
void set_exclusive(SOCKET s) {
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

// Negative times become 0, which makes select poll and return at once. 1500 ms gives 1 s and
// 500000 us.
timeval timeval_of(int ms) {
  if (ms < 0) ms = 0;
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// The network mask in host order: prefix 24 gives 0xFFFFFF00. Prefix 0 needs its own case because
// shifting a 32-bit value by 32 is undefined in C++.
uint32_t mask_of(uint32_t prefix) {
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix);
}

// Both sides are masked, so `base` may be a host's address inside the net, as the adapter
// addresses in is_lan_address_in are.
bool in_net(uint32_t address, uint32_t base, uint32_t prefix) {
  const uint32_t mask = mask_of(prefix);
  return (address & mask) == (base & mask);
}

}  // namespace

bool net_startup() {
  WSADATA data;
  const int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) {
    LOG_ERROR("WSAStartup failed %d", rc);
    return false;
  }
  return true;
}

// Starts a non-blocking connect and waits for it in select, because a blocking connect could be
// neither limited to kTcpConnectTimeoutMs nor cancelled. The time starts after the name lookup.
// `cancel` may be null. The caller owns the returned socket, which is blocking again; 0 means
// failure or cancel.
SOCKET tcp_connect(const std::string& host, uint16_t port, const std::atomic<bool>* cancel) {
  const std::string address = resolve_ipv4(host);
  uint32_t v4 = 0;
  if (address.empty() || !parse_dotted_ipv4(address, &v4)) {
    LOG_ERROR("getaddrinfo %s failed", host.c_str());
    return 0;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(v4);
  target.sin_port = htons(port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  set_blocking(s, false);
  const int rc = connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  // On a non-blocking socket an unfinished connect is reported as an error too; the codes let
  // through here mean that it is under way.
  if (rc != 0) {
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
      LOG_ERROR("connect %s:%u failed %d", host.c_str(), port, err);
      closesocket(s);
      return 0;
    }
  }
  const int64_t deadline = now_ms() + kTcpConnectTimeoutMs;
  for (;;) {
    if (cancel && cancel->load()) {
      LOG_INFO("connect %s:%u cancelled", host.c_str(), port);
      closesocket(s);
      return 0;
    }
    int64_t remaining = deadline - now_ms();
    if (remaining <= 0) {
      LOG_ERROR("connect %s:%u timed out", host.c_str(), port);
      closesocket(s);
      return 0;
    }
    // With a cancel flag the wait is cut into slices of at most 100 ms, so a cancel is noticed
    // about that soon. Without one a single select covers the whole remaining time.
    if (cancel && remaining > 100) remaining = 100;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv = timeval_of(static_cast<int>(remaining));
    const int n = select(0, nullptr, &writable, &failed, &tv);
    // Only this slice ran out; the loop's head decides between cancel, time-out and another slice.
    if (n == 0) continue;
    if (n < 0) {
      LOG_ERROR("connect %s:%u timed out", host.c_str(), port);
      closesocket(s);
      return 0;
    }
    int so_error = 0;
    int len = sizeof so_error;
    const bool read_ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == 0;
    // Windows reports a failed connect through the except set, not the writable set, so both are
    // watched. SO_ERROR holds the reason and is preferred for the log over the thread's last
    // error.
    if (FD_ISSET(s, &failed) || !read_ok || so_error != 0) {
      const int err = so_error != 0 ? so_error : WSAGetLastError();
      LOG_ERROR("connect %s:%u refused/failed %d", host.c_str(), port, err);
      closesocket(s);
      return 0;
    }
    break;
  }
  set_blocking(s, true);
  set_tcp_session_options(s);
  return s;
}

SOCKET tcp_accept(SOCKET listener) {
  if (listener == 0) return 0;
  SOCKET s = accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return 0;
  set_tcp_session_options(s);
  return s;
}

namespace {

// While set, it replaces the lookup of names in resolve_ipv4. It is atomic because lookups also
// run on the threads that resolve_ipv4_while starts.
std::atomic<std::string (*)(const std::string&)> g_name_lookup{nullptr};

}  // namespace

#if defined(KELVARON_TEST_BUILD)
// Passing null brings the normal lookup back.
void set_name_lookup_for_tests(NameLookupFn fn) { g_name_lookup = fn; }

namespace {

// KELVARON_TEST_NAMES ("name=address,...") answers for the names it lists,
// so that a test run never asks the network about the public servers.
std::string test_name_address(const std::string& host) {
  const std::string table = get_env("KELVARON_TEST_NAMES");
  size_t start = 0;
  while (start < table.size()) {
    const size_t comma = table.find(',', start);
    const std::string entry = table.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t equals = entry.find('=');
    // Names compare without regard to letter case and the first match wins. An entry without '='
    // is skipped; spaces are not trimmed.
    if (equals != std::string::npos && _stricmp(entry.substr(0, equals).c_str(), host.c_str()) == 0) {
      return entry.substr(equals + 1);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return {};
}

}  // namespace
#endif

// Returns dotted text, or an empty string on failure. An address is returned unchanged before any
// lookup, so it costs no network traffic and bypasses the test hooks. May block for as long as the
// system's resolver takes.
std::string resolve_ipv4(const std::string& host) {
  if (host.empty()) return {};
  uint32_t ignored = 0;
  if (parse_dotted_ipv4(host, &ignored)) return host;
  if (auto lookup = g_name_lookup.load()) return lookup(host);
#if defined(KELVARON_TEST_BUILD)
  if (std::string listed = test_name_address(host); !listed.empty()) return listed;
#endif
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from repeating each address for every type; the
  // choice does not limit the result to UDP.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  std::string text;
  for (addrinfo* p = result; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    text = dotted_ipv4(ntohl(in->sin_addr.s_addr));
    break;
  }
  freeaddrinfo(result);
  return text;
}

// Runs resolve_ipv4 on a thread of its own and polls `cancel` while waiting, since getaddrinfo
// itself cannot be interrupted. A cancel gives an empty string, the same as a failed lookup, so
// the caller has to read its flag to tell them apart. Without a flag, or for an address, no thread
// is started.
std::string resolve_ipv4_while(const std::string& host, const std::atomic<bool>* cancel) {
  uint32_t ignored = 0;
  if (!cancel || host.empty() || parse_dotted_ipv4(host, &ignored)) return resolve_ipv4(host);
  if (cancel->load()) return {};
  // Shared with the lookup's thread, which may outlive this call.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string address;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // The lambda holds its own copies of the pointer and the host, because after a cancel the
    // caller returns while this thread is still resolving. The slow lookup runs before the lock is
    // taken; otherwise the waiting side could not wake up to see a cancel.
    std::thread([lookup, host] {
      std::string address = resolve_ipv4(host);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->address = std::move(address);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started, so the lookup runs here and the cancel flag is not watched
    // during it.
    return resolve_ipv4(host);
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // `done` is tested before the flag, so an answer that is already there is returned even if a
  // cancel came at the same time. The loop also absorbs spurious wake-ups.
  while (!lookup->done) {
    if (cancel->load()) return {};
    lookup->done_cv.wait_for(lock, std::chrono::milliseconds(kCancelLookupPollMs));
  }
  return lookup->address;
}

void close_socket(SOCKET s) {
  if (s == 0) return;
  {
    // The entry goes before the handle is closed. In the other order another thread could get the
    // freed value from udp_bind and list it, and this erase would then remove the new socket's
    // entry.
    DualStackSet& set = dual_stack_set();
    std::lock_guard<std::mutex> lock(set.mutex);
    set.sockets.erase(std::remove(set.sockets.begin(), set.sockets.end(), s), set.sockets.end());
  }
  closesocket(s);
}

// The socket is bound on all IPv4 interfaces but does not listen yet; that is left to the caller.
// With port 0 the system picks one, which local_port then reports.
SOCKET tcp_bind(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  set_nodelay(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return 0;
  }
  return s;
}

// Begins a connect on a socket the caller already has; tcp_connect_wait tells how it ends. True
// means connected or under way. The socket is left non-blocking and stays the caller's to close,
// on failure too.
bool tcp_connect_start(SOCKET s, const std::string& ipv4, uint16_t port) {
  uint32_t address = 0;
  if (s == 0 || !parse_dotted_ipv4(ipv4, &address)) return false;
  set_blocking(s, false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

// Returns 1 when connected, 0 when still pending after `ms`, -1 when failed. It closes nothing, so
// a caller may repeat it after 0.
int tcp_connect_wait(SOCKET s, int ms) {
  if (s == 0) return -1;
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv = timeval_of(ms);
  const int n = select(0, nullptr, &writable, &failed, &tv);
  if (n == 0) return 0;
  if (n < 0 || FD_ISSET(s, &failed)) return -1;
  int so_error = 0;
  int len = sizeof so_error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0 || so_error != 0) return -1;
  return 1;
}

bool set_socket_timeouts(SOCKET s, int ms) {
  // Winsock takes 0 as no time limit, so an `ms` of 0 or less makes sends and receives wait
  // indefinitely.
  DWORD value = ms > 0 ? static_cast<DWORD>(ms) : 0;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
  return true;
}

// Sets both times for this one socket in place of the system-wide defaults; `onoff` switches the
// probes on in the same call.
bool set_keepalive(SOCKET s, int idle_ms, int interval_ms) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idle_ms);
  values.keepaliveinterval = static_cast<ULONG>(interval_ms);
  DWORD returned = 0;
  return WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

SOCKET udp_bind_v4(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return 0;
  set_exclusive(s);
  set_udp_buffers(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    LOG_WARN("udp bind %u failed %d", port, WSAGetLastError());
    closesocket(s);
    return 0;
  }
  return s;
}

// Prefers one IPv6 socket that also carries IPv4 and falls back to udp_bind_v4 when a step fails.
// Callers therefore cannot assume the address family and ask is_dual_stack_socket.
SOCKET udp_bind(uint16_t port) {
  if (ipv6_switched_off()) return udp_bind_v4(port);
  SOCKET s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return udp_bind_v4(port);
  // Windows sets IPV6_V6ONLY by default, and it has to be cleared before bind for IPv4 traffic to
  // reach this socket.
  DWORD v6only = 0;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only) != 0) {
    closesocket(s);
    return udp_bind_v4(port);
  }
  set_exclusive(s);
  set_udp_buffers(s);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    LOG_WARN("udp (dual stack) bind %u failed %d, using IPv4 only", port, WSAGetLastError());
    closesocket(s);
    return udp_bind_v4(port);
  }
  // Listed only once bound, so the failure paths above can use closesocket without touching the
  // set.
  add_dual_stack(s);
  return s;
}

bool is_dual_stack_socket(SOCKET s) {
  DualStackSet& set = dual_stack_set();
  std::lock_guard<std::mutex> lock(set.mutex);
  return std::find(set.sockets.begin(), set.sockets.end(), s) != set.sockets.end();
}

uint16_t local_port(SOCKET s) {
  if (s == 0) return 0;
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

namespace {

constexpr int kUdpSendRoomWaitMs = 50;

std::atomic<uint32_t> g_send_refused{0};
std::atomic<uint32_t> g_send_wait_ms{0};

// A socket that does not block refuses a datagram while its send buffer is
// full; the sender waits for room once, as a blocking socket would have.
int send_datagram(SOCKET s, const char* bytes, int length, const sockaddr* to, int to_length) {
  const int n = sendto(s, bytes, length, 0, to, to_length);
  if (n != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK) return n;
  // Counts the first refusal, even when the second try gets the datagram out.
  g_send_refused.fetch_add(1, std::memory_order_relaxed);
  const ULONGLONG from = GetTickCount64();
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  timeval tv = timeval_of(kUdpSendRoomWaitMs);
  const int ready = select(0, nullptr, &writable, nullptr, &tv);
  g_send_wait_ms.fetch_add(static_cast<uint32_t>(GetTickCount64() - from), std::memory_order_relaxed);
  // No room within kUdpSendRoomWaitMs: the datagram is given up, so one send delays its thread by
  // about 50 ms at most.
  if (ready <= 0) return SOCKET_ERROR;
  return sendto(s, bytes, length, 0, to, to_length);
}

}  // namespace

// Each call returns what was counted since the last one and resets it. The two counters are
// exchanged separately, so a send running at the same time may show its refusal in one reading and
// its wait in the next.
UdpSendBusy take_udp_send_busy() {
  UdpSendBusy busy;
  busy.refused = g_send_refused.exchange(0, std::memory_order_relaxed);
  busy.wait_ms = g_send_wait_ms.exchange(0, std::memory_order_relaxed);
  return busy;
}

// Returns the bytes sent or -1. `address` must be a literal, since names are not resolved here; a
// colon marks it as IPv6. Null data is accepted with length 0, which sends an empty datagram.
int udp_send_to(SOCKET s, const void* data, int length, const std::string& address, uint16_t port) {
  if (s == 0 || address.empty() || length < 0 || (!data && length > 0)) return -1;
  const char* bytes = static_cast<const char*>(data);
  if (address.find(':') != std::string::npos) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    // inet_pton refuses a zone suffix ("fe80::1%3"), which is what we want:
    // a scope learned on one computer means nothing on another.
    if (inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr) != 1) return -1;
    return send_datagram(s, bytes, length, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  uint32_t v4 = 0;
  if (!parse_dotted_ipv4(address, &v4)) return -1;
  if (is_dual_stack_socket(s)) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr.s6_addr[10] = 0xFF;
    addr.sin6_addr.s6_addr[11] = 0xFF;
    addr.sin6_addr.s6_addr[12] = static_cast<uint8_t>(v4 >> 24);
    addr.sin6_addr.s6_addr[13] = static_cast<uint8_t>(v4 >> 16);
    addr.sin6_addr.s6_addr[14] = static_cast<uint8_t>(v4 >> 8);
    addr.sin6_addr.s6_addr[15] = static_cast<uint8_t>(v4);
    return send_datagram(s, bytes, length, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(v4);
  return send_datagram(s, bytes, length, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// Separates errors that concern one datagram (0, keep receiving) from those of the socket itself
// (-1). On a UDP socket WSAECONNRESET means that an earlier send was answered with an ICMP "port
// unreachable", so the socket goes on working and only the flag is raised.
int udp_recv_error_result(int wsa_error, bool* unreachable) {
  switch (wsa_error) {
    case WSAECONNRESET:
      if (unreachable) *unreachable = true;
      return 0;
    case WSAEWOULDBLOCK:
    case WSAEMSGSIZE:
    case WSAENETRESET:
    case WSAETIMEDOUT:
      return 0;
    default:
      return -1;
  }
}

// Returns the datagram's size, 0 when there is nothing to deliver, or -1. An empty datagram also
// gives 0. `source` and `source_port` are written only after a successful receive, so after 0 they
// may still hold the caller's old values.
int udp_recv_from(SOCKET s, void* buffer, int capacity, std::string* source, uint16_t* source_port, int wait_ms,
                  bool* unreachable) {
  if (unreachable) *unreachable = false;
  if (s == 0 || !buffer) return -1;
  // A negative `wait_ms` skips the wait, and recvfrom then follows the socket's own blocking mode
  // and time-out.
  if (wait_ms >= 0 && wait_readable(s, wait_ms) <= 0) return 0;
  sockaddr_storage from{};
  int from_len = sizeof from;
  const int n = recvfrom(s, static_cast<char*>(buffer), capacity, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n == SOCKET_ERROR) return udp_recv_error_result(WSAGetLastError(), unreachable);
  std::string text;
  uint16_t port = 0;
  if (from.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
    text = dotted_ipv4(ntohl(in->sin_addr.s_addr));
    port = ntohs(in->sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    port = ntohs(in6->sin6_port);
    // A dual-stack socket reports IPv4 senders as ::ffff:a.b.c.d. Turning them back into dotted
    // text gives the same form as on an IPv4 socket, so addresses compare equal as strings and can
    // go back into udp_send_to.
    const bool mapped = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) {
      text = dotted_ipv4((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15]);
    } else {
      char buf[64] = {};
      if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) text = buf;
    }
  }
  if (text.size() > 63) text.resize(63);
  if (source) *source = text;
  if (source_port) *source_port = port;
  return n;
}

// Returns 1, 0 on time-out or -1. Readable also covers a TCP connection the peer has closed, where
// the next recv returns 0.
int wait_readable(SOCKET s, int ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval tv = timeval_of(ms);
  const int n = select(0, &readable, nullptr, nullptr, &tv);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

// Returns the line's length without its ending, or -1. It reads byte by byte so that whatever
// follows the newline stays in the socket for the next reader. "OK\r\n" gives "OK" and 2; an empty
// line gives 0. After -1 the bytes read so far are gone from the socket and `buffer` may lack its
// terminator.
int recv_line(SOCKET s, char* buffer, int capacity, int timeout_ms) {
  if (!buffer || capacity < 1) return -1;
  buffer[0] = '\0';
  // One deadline for the whole line, so a sender that trickles bytes cannot extend it.
  const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  int length = 0;
  for (;;) {
    const int64_t remaining = deadline - now_ms();
    if (remaining < 0) return -1;
    if (wait_readable(s, static_cast<int>(remaining)) <= 0) return -1;
    char c = 0;
    if (recv(s, &c, 1, 0) != 1) return -1;
    if (c == '\n') {
      while (length > 0 && buffer[length - 1] == '\r') --length;
      buffer[length] = '\0';
      return length;
    }
    // One place is kept for the terminator: a capacity of 8 takes 7 characters, a carriage return
    // included.
    if (length >= capacity - 1) return -1;
    buffer[length++] = c;
  }
}

std::string socket_address_text(SOCKET s, bool peer) {
  if (s == 0) return {};
  sockaddr_in addr{};
  int len = sizeof addr;
  const int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
                      : getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.sin_family != AF_INET) return {};
  const std::string text = dotted_ipv4(ntohl(addr.sin_addr.s_addr));
  return text == "0.0.0.0" ? std::string() : text;
}

std::vector<AdapterNet> adapter_ipv4_list() {
  std::vector<AdapterNet> nets;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16384;
  std::vector<unsigned char> buffer(size);
  ULONG rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  // The call has put the needed size into `size`. If the second try fails as well, the list stays
  // empty.
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return nets;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      if ((address >> 24) == 127) continue;
      uint32_t prefix = u->OnLinkPrefixLength;
      // A prefix above 32 is not valid for IPv4; such an entry is treated as a /24.
      if (prefix > 32) prefix = 24;
      nets.push_back({address, prefix});
    }
  }
  return nets;
}

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> texts;
  for (const AdapterNet& n : adapter_ipv4_list()) texts.push_back(dotted_ipv4(n.address));
  return texts;
}

std::vector<std::string> broadcast_addresses_of(const std::vector<AdapterNet>& nets) {
  std::vector<std::string> texts;
  for (const AdapterNet& n : nets) {
    const uint32_t mask = mask_of(n.prefix);
    texts.push_back(dotted_ipv4((n.address & mask) | ~mask));
  }
  return texts;
}

std::vector<std::string> adapter_broadcast_addresses() { return broadcast_addresses_of(adapter_ipv4_list()); }

bool is_public_ipv6_source(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  // Keeps the top three bits: 0x2A gives 0x20 and passes, while 0xFE (link-local fe80::) gives
  // 0xE0 and is refused.
  if ((b[0] & 0xE0) != 0x20) return false;                                 // 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // 2001:0::/32 Teredo
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x02) return false;                                  // 2002::/16 6to4
  return true;
}

// The address this computer would use towards the IPv6 internet, or an empty string when there is
// no route or the address is not a public one.
std::string public_ipv6_source() {
  SOCKET s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return {};
  // A UDP connect only picks a route and a source address; nothing is sent.
  // The target is a public DNS resolver's well-known IPv6 address.
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(53);
  std::string text;
  if (inet_pton(AF_INET6, "2001:4860:4860::8888", &target.sin6_addr) == 1 &&
      connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in6 local{};
    int len = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin6_family == AF_INET6 &&
        is_public_ipv6_source(local.sin6_addr)) {
      char buf[64] = {};
      if (inet_ntop(AF_INET6, &local.sin6_addr, buf, sizeof buf)) text = buf;
    }
  }
  closesocket(s);
  return text;
}

// On failure `host_order` is left untouched; it may be null when only the check is wanted.
bool parse_dotted_ipv4(const std::string& text, uint32_t* host_order) {
  // Exactly four decimal parts of at most three digits and at most 255;
  // nothing else (no leading zeros, hex or short forms that inet_addr would take).
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t digits = 0;
    uint32_t part = 0;
    // Up to four digits are read, one more than allowed, so that "1234" is seen as too long below;
    // the limit also keeps `part` from overflowing.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || part > 255) return false;
    if (digits > 1 && text[i - digits] == '0') return false;  // "010" could be read as octal elsewhere
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  if (host_order) *host_order = value;
  return true;
}

std::string dotted_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

bool is_usable_ipv4(const std::string& text) {
  uint32_t a = 0;
  if (!parse_dotted_ipv4(text, &a)) return false;
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  if (in_net(a, 0x7F000000u, 8) || in_net(a, 0xA9FE0000u, 16)) return false;
  return a < 0xE0000000u;
}

bool is_private_ipv4(const std::string& text) {
  uint32_t a = 0;
  if (!parse_dotted_ipv4(text, &a)) return false;
  return in_net(a, 0x7F000000u, 8) || in_net(a, 0x0A000000u, 8) || in_net(a, 0x64400000u, 10) ||
         in_net(a, 0xA9FE0000u, 16) || in_net(a, 0xAC100000u, 12) || in_net(a, 0xC0A80000u, 16);
}

bool is_lan_address_in(const std::string& text, const std::vector<AdapterNet>& nets) {
  if (is_private_ipv4(text)) return true;
  uint32_t a = 0;
  if (!parse_dotted_ipv4(text, &a)) return false;
  for (const AdapterNet& n : nets) {
    // Covers local networks that use public addresses. Prefixes below 8 are ignored because they
    // would take in huge ranges; prefix 0 would match every address.
    if (n.prefix >= 8 && in_net(a, n.address, n.prefix)) return true;
  }
  return false;
}

bool is_lan_address(const std::string& text) {
  // The range check comes first, so the adapters are enumerated only for an address outside those
  // ranges.
  if (is_private_ipv4(text)) return true;
  if (!parse_dotted_ipv4(text, nullptr)) return false;
  return is_lan_address_in(text, adapter_ipv4_list());
}

bool is_local_host(const std::string& text) {
  if (text == "127.0.0.1" || text == "::1" || text == "localhost") return true;
  if (!parse_dotted_ipv4(text, nullptr)) return false;
  const std::vector<std::string> own = local_ipv4_addresses();
  // Compares text with text, which works because parse_dotted_ipv4 accepts just the one spelling
  // that dotted_ipv4 produces.
  return std::find(own.begin(), own.end(), text) != own.end();
}

bool ipv6_switched_off_by(const std::string& value) { return value == "1"; }

}  // namespace kelvaron

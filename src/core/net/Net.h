// The program's thin layer over Winsock: TCP connects with a deadline and a
// cancel flag, dual-stack UDP, line reading, address texts, the computer's
// adapter addresses and the IPv4 address classes the rest of the program uses.
//
// A socket value of 0 means "no socket": every function that makes a socket
// returns 0 on failure (never INVALID_SOCKET), and every socket these
// functions hand out is closed with close_socket. Nothing here throws. All
// functions may be called from any thread; the only shared state is the
// dual-stack set, under its own mutex.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

constexpr int kTcpConnectTimeoutMs = 3000;
constexpr int kKeepAliveIdleMs = 3000;
constexpr int kKeepAliveIntervalMs = 1000;
constexpr int kUdpReceiveBufferBytes = 8388608;
constexpr int kUdpSendBufferBytes = 2097152;

// One IPv4 address of this computer.
struct AdapterNet {
  uint32_t address = 0;  // host byte order
  uint32_t prefix = 0;   // on-link prefix length, 1..32
};

// Winsock 2.2, once at process start.
bool net_startup();

// TCP over IPv4 within 3000 ms; blocking, TCP_NODELAY and keep-alive on. The
// cancel flag (may be null) is looked at every 100 ms; a host name is looked
// up first (resolve_ipv4), which the flag cannot cut short.
SOCKET tcp_connect(const std::string& host, uint16_t port, const std::atomic<bool>* cancel);
SOCKET tcp_accept(SOCKET listener);
// Dotted IPv4 text of the host: itself when already dotted, else the first
// IPv4 result of a lookup; empty on failure or for an empty input.
std::string resolve_ipv4(const std::string& host);
// The same, for a caller that must not be held by a slow name server: with a
// cancel flag the lookup runs on a thread of its own, and once *cancel is set
// the call returns empty within kCancelLookupPollMs, leaving the lookup to
// finish alone.
constexpr int kCancelLookupPollMs = 25;
std::string resolve_ipv4_while(const std::string& host, const std::atomic<bool>* cancel);
#if defined(KELVARON_TEST_BUILD)
// Replaces the name server's part of resolve_ipv4 (dotted texts never reach
// it; nullptr restores the real lookup), so tests can make lookups slow.
using NameLookupFn = std::string (*)(const std::string& host);
void set_name_lookup_for_tests(NameLookupFn fn);
#endif
void close_socket(SOCKET s);

// Steps of a non-blocking connect from a fixed local port (hole punching).
SOCKET tcp_bind(uint16_t port);
bool tcp_connect_start(SOCKET s, const std::string& ipv4, uint16_t port);
// 1 connected, 0 still pending, -1 failed.
int tcp_connect_wait(SOCKET s, int ms);

// SO_RCVTIMEO and SO_SNDTIMEO; 0 removes both.
bool set_socket_timeouts(SOCKET s, int ms);
bool set_keepalive(SOCKET s, int idle_ms, int interval_ms);

SOCKET udp_bind_v4(uint16_t port);
// A dual-stack socket unless KELVARON_NO_IPV6 is "1" or IPv6 is missing.
SOCKET udp_bind(uint16_t port);
bool is_dual_stack_socket(SOCKET s);
uint16_t local_port(SOCKET s);
int udp_send_to(SOCKET s, const void* data, int length, const std::string& address, uint16_t port);
// What the UDP sends of this process met since the last call: how many the
// socket refused for want of room (each then waits for room once) and the
// milliseconds those waits took. The host's frame statistics show them.
struct UdpSendBusy {
  uint32_t refused = 0;
  uint32_t wait_ms = 0;
};
UdpSendBusy take_udp_send_busy();
// Byte count; 0 for nothing within `wait_ms` and for the receive errors that
// only concern one datagram (an ICMP port-unreachable sets *unreachable);
// -1 for a bad argument or a hard error. `source` gets dotted IPv4 for IPv4
// and IPv4-mapped sources. A negative `wait_ms` receives at once without
// asking whether anything is there (one socket call instead of two): only for
// a socket that does not block, where an empty socket answers 0.
int udp_recv_from(SOCKET s, void* buffer, int capacity, std::string* source, uint16_t* source_port, int wait_ms,
                  bool* unreachable);
// 1 readable, 0 time-out, negative on error.
int wait_readable(SOCKET s, int ms);

// One LF-terminated line read a byte at a time, so that nothing after the LF
// is consumed. Returns its length without the LF and the CRs before it, the
// text NUL-terminated in `buffer`; -1 on time-out, close, error or a line of
// more than capacity - 1 bytes.
int recv_line(SOCKET s, char* buffer, int capacity, int timeout_ms);

// Dotted IPv4 text of the peer or local address; empty for 0.0.0.0, IPv6 or
// failure.
std::string socket_address_text(SOCKET s, bool peer);

std::vector<AdapterNet> adapter_ipv4_list();
std::vector<std::string> local_ipv4_addresses();
std::vector<std::string> adapter_broadcast_addresses();
// The global IPv6 source address towards the internet, or empty.
std::string public_ipv6_source();

bool is_usable_ipv4(const std::string& text);
bool is_private_ipv4(const std::string& text);
bool is_lan_address(const std::string& text);
bool is_local_host(const std::string& text);

// The pure parts of the functions above, for callers that already hold an
// adapter list and for tests.
bool parse_dotted_ipv4(const std::string& text, uint32_t* host_order);
std::string dotted_ipv4(uint32_t host_order);
std::vector<std::string> broadcast_addresses_of(const std::vector<AdapterNet>& nets);
bool is_lan_address_in(const std::string& text, const std::vector<AdapterNet>& nets);
// True for 2000::/3 outside Teredo, documentation and 6to4 prefixes.
bool is_public_ipv6_source(const in6_addr& address);
// The outcome of a failed receive on a UDP socket: 0 (one datagram lost or an
// earlier send bounced) or -1 (the socket is broken).
int udp_recv_error_result(int wsa_error, bool* unreachable);
// The KELVARON_NO_IPV6 rule: exactly "1" switches IPv6 off.
bool ipv6_switched_off_by(const std::string& value);

}  // namespace kelvaron

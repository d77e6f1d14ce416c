// Records and numbers of the host engine that the interface and the tests
// share: the access request shown to the person at the host, the serving
// facts, the end reasons the host sends and the control kinds it speaks.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

// A controller waits for the local decision (signal 8).
struct AuthRequest {
  std::wstring title;        // name (or "未知设备"), then "（address）" when an address is known
  std::wstring name;         // as the controller sent it; may be empty
  std::wstring address;      // empty for a relayed connection
  bool via_relay = false;
  uint32_t wait_ms = 0;      // until the question runs out; 0 without a deadline
  std::wstring short_fp;     // "0A1B 2C3D 4E5F 6789"
  std::wstring fingerprint;  // the request id that answer_auth takes back
  uint32_t mode_bits = 0;    // Hello flags & 0xC0000
  uint32_t permissions = 0;  // the perms setting
};

// How a served controller's traffic travels.
enum class RouteKind : int {
  Loopback = 0,
  Lan = 1,
  Internet = 2,
  Relay = 3,
  RelayUdp = 4,
  P2p = 5,
  UdpRelay = 6,
};
const char* route_name(int route);

// Who is served and how (signal 5).
struct ServingFacts {
  std::wstring peer_name;
  std::wstring peer_address;  // empty when relayed
  std::wstring short_fp;
  std::string admitted_as;
  int route = 0;
  bool resumed = false;
  bool route_only = false;
};

struct GuestTicket;  // guest sessions

// An invitation to control the inviting computer in turn (type 22).
struct ReverseInvite {
  std::string code;         // 26 characters of A-Z and 2-7
  std::string device_code;  // digits, may be empty
  std::string address;      // host:port, may be empty
};

// Listening states (signal 0).
constexpr int kHostOff = 0;
constexpr int kHostListening = 1;
constexpr int kHostAsking = 2;
constexpr int kHostServing = 3;

// Values of EndSession (control kind 15) that the host sends.
constexpr uint32_t kEndIdleTimeout = 1;
constexpr uint32_t kEndTwoFactorWrong = 2;
constexpr uint32_t kEndTwoFactorTimeout = 3;
constexpr uint32_t kEndTwoFactorUnsupported = 4;
constexpr uint32_t kEndTwoFactorUnavailable = 5;
constexpr uint32_t kEndOsPasswordWrong = 6;
constexpr uint32_t kEndOsPasswordTimeout = 7;
constexpr uint32_t kEndOsPasswordUnsupported = 8;
constexpr uint32_t kEndOsPasswordUnavailable = 9;
constexpr uint32_t kEndNoRoom = 10;
constexpr uint32_t kEndRefused = 11;
constexpr uint32_t kEndRequestTimeout = 12;
constexpr uint32_t kEndKickedHere = 13;
constexpr uint32_t kEndHostStopped = 14;
constexpr uint32_t kEndCaptureFailed = 15;
constexpr uint32_t kEndServingOther = 16;
constexpr uint32_t kEndVersionTooOld = 17;
constexpr uint32_t kEndNoTicket = 18;
constexpr uint32_t kEndBadTicket = 19;
constexpr uint32_t kEndTicketUnchecked = 20;
constexpr uint32_t kEndAdminEnded = 21;

// The host's Hello feature words.
constexpr uint32_t kHostHelloFeatures = 0x3E53DFBF;
constexpr uint32_t kHostHelloVirtualDisplay = 0x40;
constexpr uint32_t kGuestHelloMask = 0xD9FFFF3F;

// Bits of the controller's Hello flags that the serving loop reads.
constexpr uint32_t kHelloSoundWanted = 0x10;
constexpr uint32_t kHelloOwnPointer = 0x100;  // the controller draws the pointer from Cursor messages
constexpr uint32_t kHelloP2p = 0x400;
constexpr uint32_t kHelloAudioOption = 0x1000;
constexpr uint32_t kHelloClipFiles = 0x4000;
constexpr uint32_t kHelloWatchOnly = 0x40000;
constexpr uint32_t kHelloFilesMode = 0x80000;
constexpr uint32_t kHelloModeBits = 0xC0000;
constexpr uint32_t kHelloStreamOverRelay = 0x100000;

// Session permission bits.
constexpr uint32_t kPermInput = 0x01;
constexpr uint32_t kPermFiles = 0x02;
constexpr uint32_t kPermClipboard = 0x04;
constexpr uint32_t kPermPrivacy = 0x08;
constexpr uint32_t kPermSound = 0x10;
constexpr uint32_t kPermTunnels = 0x20;
constexpr uint32_t kPermTerminal = 0x40;
constexpr uint32_t kPermAll = 0x7F;

}  // namespace kelvaron

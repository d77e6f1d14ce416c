// Session messages: the record every feature sends over a link, its 24-byte
// wire header, the receiver's validity rules and the builders the engines use.
//
// Everything here is free of shared state except feature_switches(), whose
// one-time initialisation is thread-safe. Builders run on any thread; parsing
// and validation run on the link's receive threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

enum class PacketType : uint32_t {
  Hello = 1,
  Video = 2,
  Pointer = 3,
  Key = 4,
  Clipboard = 5,
  Control = 6,
  File = 7,
  Audio = 8,
  HostState = 9,
  Cursor = 10,
  P2pOffer = 11,
  RemoteFs = 12,
  UdpSwitch = 13,
  TypeText = 14,
  HostFacts = 15,
  OsPassword = 16,
  TcpPunch = 17,
  UdpRelayTicket = 18,
  Tunnel = 19,
  Chat = 20,
  Logon = 21,
  ReverseInvite = 22,
  Terminal = 23,
  Camera = 24,
  Print = 25,
  ConnectTicket = 26,
};

// Kinds of Control messages. The engines that handle them add theirs here.
enum class ControlKind : uint32_t {
  SecureAttention = 1,
  Quality = 2,
  FrameRate = 3,
  Colour = 4,             // 1: 4:4:4
  CustomBitrate = 5,      // Mbps
  RefreshPicture = 6,
  Ping = 7,               // the sender's clock, ms
  Pong = 8,               // the Ping's value
  PrivacyScreen = 9,
  HostSound = 10,
  Monitor = 11,           // display id, -2 all
  VirtualDisplay = 12,
  InputLock = 13,
  LockKeys = 14,          // bit 0 Caps, bit 1 Num, bit 2 Scroll Lock
  EndSession = 15,        // the end reason
  LinkQuality = 16,       // loss << 16 | round trip ms
  CaptureState = 17,
  DecoderLimits = 18,
  VoiceRequest = 19,
  ViewOnly = 21,
  VoiceState = 22,
  Permissions = 23,
  FpsCap = 24,
  IdleWarning = 25,
  LockComputer = 26,
  DisplayFollow = 27,
  BitrateCap = 28,        // kbps
  FixedFps = 29,
  AskTwoFactor = 30,
  TwoFactorAnswer = 31,
  AskOsPassword = 32,
  TcpPunchMove = 33,
  CodecRefused = 34,
  AdaptResolution = 35,   // width << 16 | height, 0 restore
  ResolutionAnswer = 36,
  Features = 37,          // value: the sender's feature_switches() word
  RebootRequest = 38,
  RebootAnswer = 39,
  LogonAnswer = 40,
  Recording = 41,
  PointAt = 42,
  ReverseAnswer = 43,
  LockAfterEnd = 44,
  HostMute = 45,
  HostMuteAnswer = 46,
  CameraAsk = 47,
  CameraAnswer = 48,
  GuestState = 49,
  VirtualDisplayAnswer = 50,
  PrintRequest = 51,
  PrintAnswer = 52,
  TypeTextAnswer = 53,    // typed text not (all) typed: 1 the system refused the keys, 2 too much waiting
};

// Bits of the controller's Hello flags that both ends read.
constexpr uint32_t kHelloFilesOnly = 0x80000;  // a file-transfer session: no picture, no input

// One session message. Built locally: magic 0 and size 0. Parsed from the wire:
// magic "KV01" and size the header's length field.
struct Packet {
  uint32_t magic = 0;
  uint32_t type = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t sub = 0;
  uint32_t size = 0;
  std::vector<uint8_t> payload;
};

constexpr size_t kPacketHeaderBytes = 24;
constexpr uint32_t kMaxPacketPayload = 16u << 20;  // 16 MiB
constexpr uint32_t kPacketMagic = 0x3130564B;      // "KV01" read as a little-endian u32

// Receive-side limits that the builders cut to.
constexpr size_t kMaxHelloText = 1024;
constexpr size_t kMaxClipGeneric = 256u << 10;
constexpr size_t kMaxClipKind1 = 8u << 20;
constexpr size_t kMaxClipKind3 = 4u << 20;
constexpr size_t kMaxClipKind4 = 12u << 20;
constexpr size_t kMaxFileName = 512;
constexpr size_t kMaxFileFolder = 8192;
constexpr size_t kMaxFileChunkData = 1u << 20;
constexpr size_t kMaxFileErrorText = 512;
constexpr size_t kMaxAudioPayload = 65536;
constexpr size_t kMaxDisplayEntries = 32;
constexpr size_t kMaxDisplayName = 120;
constexpr uint32_t kMaxCursorSide = 256;
constexpr size_t kMaxP2pOffer = 512;
constexpr size_t kMaxFsText = 8192;
constexpr size_t kMaxFsListing = 2u << 20;
constexpr size_t kMaxChatText = 4096;
constexpr size_t kMaxOsPassword = 256;
constexpr size_t kMaxLogonText = 256;

// The wire form: "KV01", type, a, b, sub, the payload's actual length, payload.
std::vector<uint8_t> serialize_packet(const Packet& packet);

// Fills `out` from one whole wire record; false (and `out` untouched) unless
// the header is well formed and its length field matches the record.
bool parse_packet(const uint8_t* data, size_t length, Packet* out);

// Whether a received message obeys the size and argument rules of its type.
bool packet_valid(const Packet& packet);

// The local feature word announced to the peer (ControlKind::Features).
uint32_t feature_switches();

constexpr uint32_t kFeatureFiles2 = 0x400;
constexpr uint32_t kFeatureClipRich = 0x800;
constexpr uint32_t kFeaturePrint = 0x1000;

// One display of the host as the HostState payload carries it.
struct DisplayEntry {
  uint32_t id = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t flags = 0;  // bit 0 primary, bit 1 own virtual display, bit 2 shown
  std::string name;
};

constexpr uint32_t kDisplayPrimary = 1;
constexpr uint32_t kDisplayVirtual = 2;
constexpr uint32_t kDisplayShown = 4;
constexpr int32_t kAllDisplaysShown = -2;  // HostState `sub`, read as signed

// Builders. Each returns a fresh message; none fails. Texts and data longer than
// the receiver accepts are cut (texts at a character boundary) so that the
// message is never one the peer must refuse.
// A message of `type` with the given header words and no payload yet.
Packet make_packet(PacketType type, uint32_t sub = 0, uint32_t a = 0, uint32_t b = 0);
Packet make_hello(uint32_t capabilities, uint32_t value, const std::string& text);
Packet make_video(uint8_t codec, bool flag8, bool flag9, uint32_t width, uint32_t height, const uint8_t* data,
                  size_t length);
Packet make_key(const std::array<uint8_t, 12>& event);
Packet make_clip_text(const std::string& text);
Packet make_clip_data(uint32_t kind, const uint8_t* data, size_t length);
Packet make_control(ControlKind kind, uint32_t value);
Packet make_control(uint32_t kind, uint32_t value);
// The kind and value of a Control message; false for another type or a
// payload shorter than 8 bytes.
bool read_control(const Packet& packet, uint32_t* kind, uint32_t* value);

struct FileOfferExtra {
  bool present = false;  // writes the value and the modification time
  uint32_t value = 0;
  uint64_t mtime = 0;
};
Packet make_file_offer(uint32_t transfer_id, uint64_t size, const std::string& name, const std::string& folder,
                       uint32_t flags, const FileOfferExtra& extra = {});
Packet make_file_chunk(uint32_t transfer_id, uint64_t offset, const uint8_t* data, size_t length);
Packet make_file_done(uint32_t transfer_id, const uint8_t* sha256_or_null);
Packet make_file_error(uint32_t transfer_id, uint32_t reason, const std::string& text);
Packet make_file_answer(uint32_t transfer_id, uint64_t kept, uint32_t tail_length, const uint8_t* tail_sha256_or_null);
Packet make_audio(uint8_t kind, uint8_t flag, uint32_t sample_rate, uint32_t channels, const uint8_t* data,
                  size_t length);
Packet make_host_state(const std::vector<DisplayEntry>& displays, uint32_t shown_id);

struct CursorSample {
  uint32_t v0 = 0;
  uint32_t v1 = 0;
  uint16_t v2 = 0;
  uint16_t v3 = 0;
};
constexpr uint8_t kCursorHasImage = 0x02;
Packet make_cursor(uint8_t flags, const CursorSample& sample, uint16_t width, uint16_t height, const uint8_t* bgra,
                   size_t length);
Packet make_p2p_offer(const std::string& offer);
Packet make_fs_list(uint32_t request_id, const std::string& path);
Packet make_fs_reply(uint32_t request_id, bool ok, const uint8_t* listing, size_t length);
Packet make_fs_op(uint32_t request_id, const std::string& path);
Packet make_fs_status(uint32_t request_id, uint32_t value, const std::string& first, const std::string& second);
Packet make_fs_sub6(uint32_t request_id, bool ok, uint32_t value);
Packet make_fs_drop_point(uint32_t request_id, float x, float y);
Packet make_fs_drop_folder(uint32_t request_id, const std::wstring& folder);
Packet make_fs_sub9(uint32_t request_id, const std::string& old_name, const std::string& new_name);
Packet make_fs_sub10(uint32_t request_id, const std::string& path);
Packet make_os_password(const std::string& text);
Packet make_chat(const std::string& text);
Packet make_logon(const std::string& text);

// Appends a RemoteFs short text: u16 length (cut to 8192 bytes), then the bytes.
void fs_put_text(std::vector<uint8_t>& out, const std::string& text);
// u32 value, short text, short text; trailing bytes allowed.
bool fs_parse_value_two_texts(const Packet& packet, uint32_t* value, std::string* first, std::string* second);
// Short text, short text, ending exactly at the payload's end.
bool fs_parse_two_texts(const Packet& packet, std::string* first, std::string* second);

// Reads a HostState message into `out` (cleared first); false for another type.
bool parse_host_state(const Packet& packet, std::vector<DisplayEntry>* out);

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8
// character boundary.
std::string cut_utf8(const std::string& text, size_t limit);

}  // namespace kelvaron

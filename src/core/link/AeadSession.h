// The protection of one link: the handshake fills an AeadSession with four
// AES-256-GCM keys and four nonce salts; the link's threads then seal and open
// TCP records ("KV02") and UDP datagrams ("KV03") with it.
//
// Threads: one thread seals records (the link's send thread) and one opens them
// (its receive thread); the TCP functions take no lock and rely on that. The
// UDP functions may run on several threads and hold the session's mutex for
// the whole operation, which also orders them against reset().
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvaron {

class IdentityKey;

// A link's trust callback's answer on the peer's fingerprint.
enum class PeerVerdict : uint32_t {
  None = 0,  // no opinion (so is any value not listed)
  Trusted = 1,
  Refuse = 2,
  Probe = 3,
};

struct HandshakeOptions {
  std::string password;         // the client's password, or the host's first candidate
  std::string second_password;  // host only
  std::string reverse_code;     // host only
  bool require_password = false;  // host only
  const IdentityKey* identity = nullptr;
  std::function<PeerVerdict(const std::string& fingerprint)> peer_verdict;
  bool probe_only = false;  // client only
};

// The time each handshake step may take (2500 ms), and the time after which
// a handshake that is not done loses its socket (4000 ms).
int handshake_step_ms();
int64_t handshake_cut_ms();
#if defined(KELVARON_TEST_BUILD)
// Widens both for test programs beside a loaded machine's other work: steps
// of `step_ms`, cut at 1.6 times that (as 2500 to 4000); 0 restores them.
void set_handshake_step_ms_for_tests(int step_ms);
#endif

enum HandshakeCode : uint32_t {
  kHandshakeSealed = 0,
  kHandshakeIo = 1,             // no socket, a send or receive failed or timed out
  kHandshakeBadHello = 2,       // wrong magic or version
  kHandshakeWrongPassword = 3,
  kHandshakePasswordRequired = 4,
  kHandshakeCrypto = 5,         // a cryptographic step failed, or no identity key
  kHandshakeRefused = 6,        // identity invalid or refused
  kHandshakeProbed = 7,         // client only: the peer's identity was learnt
};

struct HandshakeResult {
  uint32_t code = kHandshakeSealed;
  bool bound = false;           // the client proved a password of its own
  int32_t password_index = -1;  // host, when bound: 0 password, 1 second password, 2 reverse code
  bool trusted = false;         // host: the verdict was Trusted
  std::string fingerprint;      // the peer's, once its hello verified
};

constexpr size_t kLinkKeyBytes = 32;
constexpr size_t kLinkRandomBytes = 32;

// The four keys of one link, as the key schedule derives them.
struct LinkKeys {
  std::array<uint8_t, kLinkKeyBytes> tcp_c2h{};
  std::array<uint8_t, kLinkKeyBytes> tcp_h2c{};
  std::array<uint8_t, kLinkKeyBytes> udp_c2h{};
  std::array<uint8_t, kLinkKeyBytes> udp_h2c{};
  ~LinkKeys();
};

constexpr uint32_t kRecordMagic = 0x3230564B;    // "KV02" as a little-endian u32
constexpr uint32_t kDatagramMagic = 0x3330564B;  // "KV03"
constexpr size_t kRecordHeaderBytes = 20;        // magic, size, salt, sequence
constexpr size_t kRecordHeadBytes = 8;           // magic and size: what says how long a record is
constexpr size_t kGcmTagBytes = 16;
constexpr size_t kSealOverhead = kRecordHeaderBytes + kGcmTagBytes;  // 36
constexpr size_t kMinRecordPlain = 24;                 // one message header
constexpr size_t kMaxRecordPlain = (16u << 20) + 24;   // a header and the largest payload
constexpr size_t kMinDatagramPlain = 36;
constexpr size_t kMaxDatagramPlain = 1800;

class AeadSession {
 public:
  AeadSession();
  ~AeadSession();
  AeadSession(AeadSession&& other) noexcept;
  AeadSession& operator=(AeadSession&& other) noexcept;
  AeadSession(const AeadSession&) = delete;
  AeadSession& operator=(const AeadSession&) = delete;

  // Runs the link handshake on a connected socket; see AeadSessionHandshake.cpp.
  // Resets the session first. On success the session is ready.
  bool handshake(SOCKET socket, bool host_side, const HandshakeOptions& options, HandshakeResult* result);

  // Destroys the keys, zeroes every counter and salt, clears ready.
  void reset();
  bool ready() const;

  // Opens the AES provider and the four keys and sets the salts for one side:
  // salts are the first four bytes of each side's random. The handshake's last
  // step; false (and the session reset) when CNG fails.
  bool start(const LinkKeys& keys, bool host_side, const uint8_t* own_random, const uint8_t* peer_random);

  // TCP. Refuses a plaintext outside kMinRecordPlain..kMaxRecordPlain. The send
  // sequence advances as soon as the record is sealed, so no nonce is used
  // twice even when the send then fails.
  bool seal_record(SOCKET socket, const uint8_t* plain, size_t length);
  // TCP. Receives one whole record and decrypts it into `out` (reusing its
  // capacity); on failure `out` holds nothing useful.
  bool open_record(SOCKET socket, std::vector<uint8_t>* out);
  // TCP, for a reader that gathers the bytes itself. The whole length (the
  // 8-byte head included) of the record that starts with `head`; 0 for a head
  // that no record may have (logged).
  size_t record_length(const uint8_t* head) const;
  // TCP. Opens one whole record of `length` bytes, head included, into `out`.
  bool open_record_bytes(const uint8_t* record, size_t length, std::vector<uint8_t>* out);

  // UDP. Writes the sealed datagram (length + 36 bytes) into `out`.
  bool seal_datagram(std::vector<uint8_t>* out, const uint8_t* plain, size_t length);
  // UDP. Silent on failure: the caller drops the datagram.
  bool open_datagram(const uint8_t* data, size_t length, std::vector<uint8_t>* out);

  // Builds one sealed TCP record without sending it (seal_record sends this).
  bool seal_record_bytes(const uint8_t* plain, size_t length, std::vector<uint8_t>* out);
  // The same record for a plaintext in two parts (a message's header and its
  // payload): both are copied once into `out`, which is then encrypted in
  // place, so no joined plaintext is built first.
  bool seal_record_parts(const uint8_t* head, size_t head_length, const uint8_t* body, size_t body_length,
                         std::vector<uint8_t>* out);

 private:
  // Checks and decrypts the `size` bytes after a record's magic and size field.
  bool open_body(const uint8_t* body, uint32_t size, std::vector<uint8_t>* out);

  struct State;
  std::unique_ptr<State> state_;
};

// Primitives (CNG, and mbedTLS for the ECDH agreement).

// HMAC-SHA256 into 32 bytes; the algorithm handle is opened once per process.
bool hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t* out);

// The 32-byte big-endian X coordinate of the shared point of the own ephemeral
// ECDH key pair and the peer's public key (both CNG ECDH P-256 keys). Computed
// with mbedTLS from the exported blobs: CNG's agreement is unusable under Wine.
bool ecdh_shared_secret(BCRYPT_KEY_HANDLE own_pair, BCRYPT_KEY_HANDLE peer_public, uint8_t* out);

// AES-GCM with a 12-byte nonce, 12 bytes of additional data and a 16-byte tag.
bool gcm_seal(BCRYPT_KEY_HANDLE key, const uint8_t* nonce, const uint8_t* aad, const uint8_t* plain, size_t length,
              uint8_t* out, uint8_t* tag);
bool gcm_open(BCRYPT_KEY_HANDLE key, const uint8_t* nonce, const uint8_t* aad, const uint8_t* cipher, size_t length,
              const uint8_t* tag, uint8_t* out);

// Reads up to 32 bytes (the client's proof; stops at an error), then sends the
// 33-byte reject record with `code`. Reports nothing.
void send_reject(SOCKET socket, uint8_t code);

// Overwrites memory that held a secret; not optimised away.
void wipe(void* data, size_t length);

}  // namespace kelvaron

/*
 * Encrypts and authenticates the link with AES-GCM: records over TCP and datagrams over UDP, each
 * direction with its own key, salt and sequence counter. start must succeed before sealing or
 * opening works; it derives both directions from the LinkKeys and the two sides' random bytes.
 * Sealing goes through seal_into, opening through gcm_open, and both build the nonce from salt and
 * sequence number with nonce_and_aad. TCP records must arrive in exact sequence, while datagrams
 * may be lost or reordered within a 64-entry window. TCP sending and receiving each belong to one
 * thread; the UDP state is guarded by the mutex. HMAC, ECDH and rejection helpers follow at the
 * end.
 */
#include "core/link/AeadSession.h"
#include "core/base/ByteOrder.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/link/LinkKeySchedule.h"
#include "core/base/Log.h"
#include "core/link/P256.h"
#include "core/net/SocketIo.h"

namespace kelvaron {
namespace {

// Four bytes of salt and eight of sequence number.
constexpr size_t kNonceBytes = 12;
constexpr size_t kSaltBytes = 4;
// The size field counts what follows the first eight bytes: salt 4, sequence 8 and tag 16 make 28
// on top of the plaintext.
constexpr uint32_t kMinRecordSize = kMinRecordPlain + 28;
constexpr uint32_t kMaxRecordSize = kMaxRecordPlain + 28;
constexpr uint32_t kMinDatagramSize = kMinDatagramPlain + 28;
constexpr uint32_t kMaxDatagramSize = kMaxDatagramPlain + 28;
// One bit per sequence number in the 64-bit udp_window; changing it means changing that type too.
constexpr uint64_t kReplayWindow = 64;
// Record buffers up to this size are kept between records: a fresh large
// allocation per record costs more than the encryption (about 14 ms per MiB
// under Wine). Larger ones are released after use.
constexpr size_t kKeptBufferBytes = 4u << 20;

void release_if_large(std::vector<uint8_t>& buffer) {
  // clear() or a smaller resize would keep the allocation; swapping with an empty vector gives it
  // back.
  if (buffer.capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(buffer);
}

using Salt = std::array<uint8_t, kSaltBytes>;

// nonce = salt || seq (LE); additional data = magic || seq (LE).
void nonce_and_aad(const Salt& salt, uint32_t magic, uint64_t seq, uint8_t* nonce, uint8_t* aad) {
  memcpy(nonce, salt.data(), kSaltBytes);
  // The salt stays the same for a session and direction, so the sequence number is what makes each
  // nonce unique. GCM loses its protection if a nonce repeats under one key.
  put_u64(nonce + kSaltBytes, seq);
  put_u32(aad, magic);
  put_u64(aad + 4, seq);
}

// Seals `plain` as one record of `magic` into `out` (20 + length + 16 bytes).
bool seal_into(BCRYPT_KEY_HANDLE key, uint32_t magic, const Salt& salt, uint64_t seq, const uint8_t* plain,
               size_t length, uint8_t* out) {
  uint8_t nonce[kNonceBytes];
  uint8_t aad[12];
  nonce_and_aad(salt, magic, seq, nonce, aad);
  put_u32(out, magic);
  // For 100 bytes of plaintext the field holds 128 and the whole record takes 136.
  put_u32(out + 4, static_cast<uint32_t>(length + 28));
  memcpy(out + 8, salt.data(), kSaltBytes);
  put_u64(out + 12, seq);
  // The ciphertext is as long as the plaintext and starts at byte 20; the tag follows directly.
  return gcm_seal(key, nonce, aad, plain, length, out + kRecordHeaderBytes, out + kRecordHeaderBytes + length);
}

BCRYPT_ALG_HANDLE hmac_provider() {
  // Opened on first use and shared from then on; initialization of a function static is
  // thread-safe. A null result is kept as well, and hmac_sha256 then returns false.
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    const NTSTATUS st = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!BCRYPT_SUCCESS(st)) {
      LOG_WARN("%s 0x%08lx", "HMAC open", static_cast<unsigned long>(st));
      return BCRYPT_ALG_HANDLE{};
    }
    return h;
  }();
  return handle;
}

bool export_blob(BCRYPT_KEY_HANDLE key, LPCWSTR type, uint8_t* out, ULONG capacity, ULONG* length) {
  const NTSTATUS st = BCryptExportKey(key, nullptr, type, out, capacity, length, 0);
  if (!BCRYPT_SUCCESS(st)) {
    LOG_WARN("%s 0x%08lx", "ECDH agree", static_cast<unsigned long>(st));
    return false;
  }
  return true;
}

}  // namespace

// Kept behind a pointer because the mutex and the atomic cannot be moved; moving a session moves
// the pointer.
struct AeadSession::State {
  BCRYPT_ALG_HANDLE aes = nullptr;
  BCRYPT_KEY_HANDLE tcp_send = nullptr;
  BCRYPT_KEY_HANDLE tcp_recv = nullptr;
  BCRYPT_KEY_HANDLE udp_send = nullptr;
  BCRYPT_KEY_HANDLE udp_recv = nullptr;
  uint64_t tcp_send_seq = 0;  // send thread
  uint64_t tcp_recv_seq = 0;  // receive thread: the next expected
  uint64_t udp_send_seq = 0;  // under mutex, as are the two below
  uint64_t udp_highest = 0;
  uint64_t udp_window = 0;  // bit k: udp_highest - k was received
  Salt tcp_send_salt{};
  Salt tcp_recv_salt{};
  Salt udp_send_salt{};
  Salt udp_recv_salt{};
  std::vector<uint8_t> send_buffer;  // send thread
  std::vector<uint8_t> recv_buffer;  // receive thread
  std::mutex mutex;
  std::atomic<bool> ready{false};

  ~State() { clear(); }

  // Caller holds `mutex` (or owns the state alone).
  void clear() {
    ready = false;
    // The keys are destroyed before the provider they were made from. Handles are set to null, so
    // clearing twice does no harm.
    for (BCRYPT_KEY_HANDLE* k : {&tcp_send, &tcp_recv, &udp_send, &udp_recv}) {
      if (*k) BCryptDestroyKey(*k);
      *k = nullptr;
    }
    if (aes) BCryptCloseAlgorithmProvider(aes, 0);
    aes = nullptr;
    // Counters restart at zero, which is sound only because the keys go at the same time.
    tcp_send_seq = tcp_recv_seq = udp_send_seq = udp_highest = udp_window = 0;
    tcp_send_salt = tcp_recv_salt = udp_send_salt = udp_recv_salt = Salt{};
  }
};

LinkKeys::~LinkKeys() {
  // Key bytes would otherwise stay readable in freed memory.
  wipe(tcp_c2h.data(), tcp_c2h.size());
  wipe(tcp_h2c.data(), tcp_h2c.size());
  wipe(udp_c2h.data(), udp_c2h.size());
  wipe(udp_h2c.data(), udp_h2c.size());
}

AeadSession::AeadSession() : state_(std::make_unique<State>()) {}

AeadSession::~AeadSession() = default;

AeadSession::AeadSession(AeadSession&& other) noexcept : state_(std::move(other.state_)) {
  // The source gets a fresh, unready state, so its methods can still follow the pointer and simply
  // report failure.
  other.state_ = std::make_unique<State>();
}

AeadSession& AeadSession::operator=(AeadSession&& other) noexcept {
  if (this != &other) {
    // No other thread may use either session during the move: the mutex sits inside the state that
    // is replaced, so it cannot guard the swap itself.
    reset();
    state_ = std::move(other.state_);
    other.state_ = std::make_unique<State>();
  }
  return *this;
}

void AeadSession::reset() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->clear();
}

bool AeadSession::ready() const { return state_->ready; }

// Every start counts from sequence 0, so the keys or own_random must be new each time; the same
// pair again would repeat nonces. Both random arrays need at least four bytes. On failure the
// session is left cleared and not ready.
bool AeadSession::start(const LinkKeys& keys, bool host_side, const uint8_t* own_random, const uint8_t* peer_random) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  s.clear();
  NTSTATUS st = BCryptOpenAlgorithmProvider(&s.aes, BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) {
    s.aes = nullptr;
    LOG_WARN("%s 0x%08lx", "AES open", static_cast<unsigned long>(st));
    return false;
  }
  // The mode is set on the provider before the keys are generated, because they take it over from
  // there.
  st = BCryptSetProperty(s.aes, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                         sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  if (!BCRYPT_SUCCESS(st)) {
    LOG_WARN("%s 0x%08lx", "AES GCM", static_cast<unsigned long>(st));
    s.clear();
    return false;
  }
  // The host sends with the h2c keys and receives with the c2h ones, the other side the reverse,
  // so one side's sending key is the other's receiving key.
  const auto& tcp_out = host_side ? keys.tcp_h2c : keys.tcp_c2h;
  const auto& tcp_in = host_side ? keys.tcp_c2h : keys.tcp_h2c;
  const auto& udp_out = host_side ? keys.udp_h2c : keys.udp_c2h;
  const auto& udp_in = host_side ? keys.udp_c2h : keys.udp_h2c;
  const std::pair<BCRYPT_KEY_HANDLE*, const std::array<uint8_t, kLinkKeyBytes>*> wanted[] = {
      {&s.tcp_send, &tcp_out}, {&s.tcp_recv, &tcp_in}, {&s.udp_send, &udp_out}, {&s.udp_recv, &udp_in}};
  for (const auto& [handle, bytes] : wanted) {
    st = BCryptGenerateSymmetricKey(s.aes, handle, nullptr, 0, const_cast<PUCHAR>(bytes->data()), kLinkKeyBytes, 0);
    if (!BCRYPT_SUCCESS(st)) {
      *handle = nullptr;
      LOG_WARN("%s 0x%08lx", "AES key", static_cast<unsigned long>(st));
      // Also destroys the keys made in earlier turns of the loop; the failed handle was set to
      // null so that it is not destroyed.
      s.clear();
      return false;
    }
  }
  // Each side sends under its own random bytes and expects the peer's. If the two sides disagree
  // on them, the first record fails with a salt mismatch.
  memcpy(s.tcp_send_salt.data(), own_random, kSaltBytes);
  memcpy(s.tcp_recv_salt.data(), peer_random, kSaltBytes);
  s.udp_send_salt = s.tcp_send_salt;
  s.udp_recv_salt = s.tcp_recv_salt;
  // Changes one byte so that UDP salts differ from the TCP ones; both ends apply the same change.
  s.udp_send_salt[0] ^= kUdpSaltXor;
  s.udp_recv_salt[0] ^= kUdpSaltXor;
  // Set last, when keys and salts are complete, since the TCP paths test this flag without taking
  // the mutex.
  s.ready = true;
  return true;
}

bool AeadSession::seal_record_bytes(const uint8_t* plain, size_t length, std::vector<uint8_t>* out) {
  State& s = *state_;
  if (!s.ready || !plain || !out || length < kMinRecordPlain || length > kMaxRecordPlain) return false;
  out->resize(kSealOverhead + length);
  if (!seal_into(s.tcp_send, kRecordMagic, s.tcp_send_salt, s.tcp_send_seq, plain, length, out->data())) return false;
  // The nonce of this sequence number is spent now, whether or not the record
  // then reaches the peer.
  ++s.tcp_send_seq;
  return true;
}

// Produces the same bytes as seal_record_bytes would for head and body joined, without a separate
// buffer for joining them. A null pointer is fine for a part of length 0.
bool AeadSession::seal_record_parts(const uint8_t* head, size_t head_length, const uint8_t* body, size_t body_length,
                                    std::vector<uint8_t>* out) {
  State& s = *state_;
  const size_t length = head_length + body_length;
  if (!s.ready || !out || (head_length && !head) || (body_length && !body) || length < kMinRecordPlain ||
      length > kMaxRecordPlain) {
    return false;
  }
  // This may move the buffer, so head and body must not point into `out`.
  out->resize(kSealOverhead + length);
  uint8_t* plain = out->data() + kRecordHeaderBytes;
  if (head_length) memcpy(plain, head, head_length);
  if (body_length) memcpy(plain + head_length, body, body_length);
  // CNG encrypts in place when input and output are one buffer.
  if (!seal_into(s.tcp_send, kRecordMagic, s.tcp_send_salt, s.tcp_send_seq, plain, length, out->data())) return false;
  ++s.tcp_send_seq;
  return true;
}

// The sequence number is used up even if sending fails. The peer would then reject the next record
// for its gap, so a false from the send ends the use of this connection.
bool AeadSession::seal_record(SOCKET socket, const uint8_t* plain, size_t length) {
  std::vector<uint8_t>& record = state_->send_buffer;
  const bool ok = seal_record_bytes(plain, length, &record) && send_all(socket, record.data(), record.size());
  release_if_large(record);
  return ok;
}

// Reads one whole record, blocking in recv_exact. After false the stream may stand in the middle
// of a record, and the expected sequence has not moved, so reading cannot simply go on.
bool AeadSession::open_record(SOCKET socket, std::vector<uint8_t>* out) {
  State& s = *state_;
  if (!s.ready || !out) return false;
  uint8_t head[kRecordHeadBytes];
  if (!recv_exact(socket, head, sizeof head)) return false;
  // The size is checked against the limits here, before it decides how much memory is allocated.
  const size_t length = record_length(head);
  if (length == 0) return false;
  const uint32_t size = static_cast<uint32_t>(length - kRecordHeadBytes);
  std::vector<uint8_t>& body = s.recv_buffer;
  body.resize(size);
  const bool ok = recv_exact(socket, body.data(), size) && open_body(body.data(), size, out);
  release_if_large(body);
  return ok;
}

// Needs eight readable bytes and returns the length of the whole record, or 0 for a wrong magic or
// size. A size field of 128 gives 136.
size_t AeadSession::record_length(const uint8_t* head) const {
  const uint32_t magic = get_u32(head);
  if (magic != kRecordMagic) {
    LOG_ERROR("bad record magic 0x%08x", magic);
    return 0;
  }
  const uint32_t size = get_u32(head + 4);
  if (size < kMinRecordSize || size > kMaxRecordSize) {
    LOG_ERROR("bad record size %u", size);
    return 0;
  }
  return kRecordHeadBytes + size;
}

bool AeadSession::open_record_bytes(const uint8_t* record, size_t length, std::vector<uint8_t>* out) {
  // The order matters: record_length reads eight bytes, so the length is compared first. The
  // buffer must hold exactly one record, with no bytes to spare.
  if (!state_->ready || !record || !out || length < kRecordHeadBytes || record_length(record) != length) return false;
  return open_body(record + kRecordHeadBytes, static_cast<uint32_t>(length - kRecordHeadBytes), out);
}

// Takes what follows the eight-byte head: salt, sequence, ciphertext, tag. Both callers have
// passed the size through record_length, so `size - 28` cannot go below zero.
bool AeadSession::open_body(const uint8_t* body, uint32_t size, std::vector<uint8_t>* out) {
  State& s = *state_;
  if (memcmp(body, s.tcp_recv_salt.data(), kSaltBytes) != 0) {
    LOG_ERROR("record salt mismatch");
    return false;
  }
  const uint64_t seq = get_u64(body + 4);
  // TCP keeps order, so any other number means a record was lost, repeated or inserted.
  if (seq != s.tcp_recv_seq) {
    LOG_ERROR("record seq %llu expected %llu", static_cast<unsigned long long>(seq),
              static_cast<unsigned long long>(s.tcp_recv_seq));
    return false;
  }
  const size_t n = size - 28;
  uint8_t nonce[kNonceBytes];
  uint8_t aad[12];
  nonce_and_aad(s.tcp_recv_salt, kRecordMagic, seq, nonce, aad);
  out->resize(n);
  if (!gcm_open(s.tcp_recv, nonce, aad, body + 12, n, body + 12 + n, out->data())) {
    // Decryption may have written bytes that failed the check; they must not reach the caller.
    out->clear();
    LOG_ERROR("record auth failed (seq %llu)", static_cast<unsigned long long>(seq));
    return false;
  }
  // Moves on only after the tag was verified, so a rejected record does not shift the expected
  // number.
  ++s.tcp_recv_seq;
  return true;
}

bool AeadSession::seal_datagram(std::vector<uint8_t>* out, const uint8_t* plain, size_t length) {
  if (!out || !plain || length < kMinDatagramPlain || length > kMaxDatagramPlain) return false;
  State& s = *state_;
  // Held from reading the counter until it is raised, so two threads cannot seal with the same
  // nonce.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.ready || !s.udp_send) return false;
  out->resize(kSealOverhead + length);
  if (!seal_into(s.udp_send, kDatagramMagic, s.udp_send_salt, s.udp_send_seq, plain, length, out->data())) return false;
  ++s.udp_send_seq;
  return true;
}

// Returns false for anything unusable and logs nothing here, since stray datagrams are normal on
// UDP. Cheap checks on magic, size, salt and replay come before decryption.
bool AeadSession::open_datagram(const uint8_t* data, size_t length, std::vector<uint8_t>* out) {
  if (!data || !out || length < kSealOverhead || get_u32(data) != kDatagramMagic) return false;
  const uint32_t size = get_u32(data + 4);
  if (static_cast<size_t>(size) + 8 != length || size < kMinDatagramSize || size > kMaxDatagramSize) return false;
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (memcmp(data + 8, s.udp_recv_salt.data(), kSaltBytes) != 0) return false;
  if (!s.ready || !s.udp_recv) return false;

  const uint64_t seq = get_u64(data + 12);
  // Tells a fresh session from one that has received sequence 0: the highest is 0 in both, but the
  // window is then 1.
  const bool nothing_yet = s.udp_highest == 0 && s.udp_window == 0;
  // Distances are taken by subtraction so that sequences near the top of the
  // range cannot wrap around.
  if (!nothing_yet && seq <= s.udp_highest) {
    // With 100 as the highest, sequence 37 has age 63 and passes if its bit is clear; 36 has age
    // 64 and is refused because the window no longer remembers it.
    const uint64_t age = s.udp_highest - seq;
    if (age >= kReplayWindow) return false;
    if (s.udp_window >> age & 1) return false;
  }

  const size_t n = size - 28;
  uint8_t nonce[kNonceBytes];
  uint8_t aad[12];
  nonce_and_aad(s.udp_recv_salt, kDatagramMagic, seq, nonce, aad);
  out->resize(n);
  if (!gcm_open(s.udp_recv, nonce, aad, data + kRecordHeaderBytes, n, data + kRecordHeaderBytes + n, out->data())) {
    out->clear();
    return false;
  }

  // The window changes only now, after the tag was verified; otherwise a forged high number could
  // push real datagrams out of it.
  if (seq > s.udp_highest) {
    const uint64_t ahead = seq - s.udp_highest;
    // From highest 10 with window 1, sequence 13 is 3 ahead and gives binary 1001: bit 0 for 13,
    // bit 3 for 10. A jump of 64 or more starts over, since shifting a 64-bit value that far is
    // undefined.
    s.udp_window = ahead >= kReplayWindow ? 1 : (s.udp_window << ahead) | 1;
    s.udp_highest = seq;
  } else {
    // Reached by a late datagram, and by sequence 0 as the very first one, which sets bit 0.
    s.udp_window |= uint64_t{1} << (s.udp_highest - seq);
  }
  return true;
}

// Writes 32 bytes to `out`. The key and data lengths are passed on as ULONG.
bool hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t* out) {
  BCRYPT_ALG_HANDLE alg = hmac_provider();
  if (!alg || !out) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS st = BCryptCreateHash(alg, &hash, nullptr, 0, const_cast<PUCHAR>(key), static_cast<ULONG>(key_length), 0);
  if (!BCRYPT_SUCCESS(st)) {
    LOG_WARN("%s 0x%08lx", "HMAC create", static_cast<unsigned long>(st));
    return false;
  }
  const char* step = "HMAC data";
  // Empty data skips the call, so `data` may be null then; the result is the HMAC of an empty
  // message.
  st = length ? BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(length), 0) : 0;
  if (BCRYPT_SUCCESS(st)) {
    step = "HMAC finish";
    st = BCryptFinishHash(hash, out, 32, 0);
  }
  // Runs on success and failure alike, so the hash object is not leaked.
  BCryptDestroyHash(hash);
  if (!BCRYPT_SUCCESS(st)) {
    LOG_WARN("%s 0x%08lx", step, static_cast<unsigned long>(st));
    return false;
  }
  return true;
}

// Computes the shared X coordinate, 32 bytes, with p256_shared_x instead of CNG's own agreement
// call. Both handles must allow export, the own pair including its private part.
bool ecdh_shared_secret(BCRYPT_KEY_HANDLE own_pair, BCRYPT_KEY_HANDLE peer_public, uint8_t* out) {
  if (!own_pair || !peer_public || !out) return false;
  // Private blob: BCRYPT_ECCKEY_BLOB, X, Y, d; public blob: header, X, Y.
  uint8_t own[sizeof(BCRYPT_ECCKEY_BLOB) + 3 * 32];
  uint8_t peer[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * 32];
  ULONG own_len = 0, peer_len = 0;
  bool ok = export_blob(own_pair, BCRYPT_ECCPRIVATE_BLOB, own, sizeof own, &own_len) &&
            export_blob(peer_public, BCRYPT_ECCPUBLIC_BLOB, peer, sizeof peer, &peer_len);
  if (ok) {
    const auto* own_head = reinterpret_cast<const BCRYPT_ECCKEY_BLOB*>(own);
    const auto* peer_head = reinterpret_cast<const BCRYPT_ECCKEY_BLOB*>(peer);
    // Exact lengths guarantee that the fixed offsets below hit the right fields; a key of another
    // curve size stops here.
    ok = own_len == sizeof own && peer_len == sizeof peer && own_head->cbKey == 32 && peer_head->cbKey == 32;
    if (!ok) LOG_WARN("%s 0x%08lx", "ECDH agree", static_cast<unsigned long>(own_len));
  }
  if (ok) {
    // Skipping the header and 64 bytes of X and Y reaches the private number d; the peer's X and Y
    // start right after its header.
    const int ret = p256_shared_x(own + sizeof(BCRYPT_ECCKEY_BLOB) + 64, peer + sizeof(BCRYPT_ECCKEY_BLOB), out);
    if (ret != 0) {
      LOG_WARN("%s 0x%08lx", "ECDH derive", static_cast<unsigned long>(-ret));
      ok = false;
    }
  }
  // This copy holds the private key, so it is wiped on success too; the peer's blob is public. A
  // failed run also leaves no partial secret in `out`.
  wipe(own, sizeof own);
  if (!ok) wipe(out, 32);
  return ok;
}

// The nonce must be 12 bytes, the additional data 12 and the tag buffer kGcmTagBytes. `plain` and
// `out` may be the same buffer, as seal_record_parts relies on.
bool gcm_seal(BCRYPT_KEY_HANDLE key, const uint8_t* nonce, const uint8_t* aad, const uint8_t* plain, size_t length,
              uint8_t* out, uint8_t* tag) {
  if (!key) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce);
  info.cbNonce = kNonceBytes;
  info.pbAuthData = const_cast<PUCHAR>(aad);
  info.cbAuthData = 12;
  info.pbTag = tag;
  info.cbTag = kGcmTagBytes;
  ULONG written = 0;
  const NTSTATUS st = BCryptEncrypt(key, const_cast<PUCHAR>(plain), static_cast<ULONG>(length), &info, nullptr, 0,
                                    out, static_cast<ULONG>(length), &written, 0);
  // GCM adds no padding, so any other output length is an error as well.
  if (!BCRYPT_SUCCESS(st) || written != length) {
    LOG_WARN("%s 0x%08lx", "GCM seal", static_cast<unsigned long>(st));
    return false;
  }
  return true;
}

// A wrong tag makes BCryptDecrypt fail, so false covers both altered data and a failed call.
// Nothing is logged here; open_body logs the failure and open_datagram drops the datagram quietly.
// On false the caller must discard `out`.
bool gcm_open(BCRYPT_KEY_HANDLE key, const uint8_t* nonce, const uint8_t* aad, const uint8_t* cipher, size_t length,
              const uint8_t* tag, uint8_t* out) {
  if (!key || length == 0) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce);
  info.cbNonce = kNonceBytes;
  info.pbAuthData = const_cast<PUCHAR>(aad);
  info.cbAuthData = 12;
  info.pbTag = const_cast<PUCHAR>(tag);
  info.cbTag = kGcmTagBytes;
  ULONG written = 0;
  const NTSTATUS st = BCryptDecrypt(key, const_cast<PUCHAR>(cipher), static_cast<ULONG>(length), &info, nullptr, 0,
                                    out, static_cast<ULONG>(length), &written, 0);
  return BCRYPT_SUCCESS(st) && written == length;
}

void send_reject(SOCKET socket, uint8_t code) {
  uint8_t proof[32];
  size_t got = 0;
  // Takes in the peer's 32 bytes before answering: unread data at close can turn into a reset that
  // destroys the answer on its way. A closed connection or a timeout ends the loop early, and the
  // answer is still tried.
  while (got < sizeof proof) {
    const int n = recv(socket, reinterpret_cast<char*>(proof) + got, static_cast<int>(sizeof proof - got), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // The code is the first byte and the other 32 are zero.
  uint8_t reject[33] = {code};
  send_all(socket, reject, sizeof reject);
}

void wipe(void* data, size_t length) {
  // An ordinary memset before the memory is released may be optimized away; SecureZeroMemory is
  // not.
  if (data && length) SecureZeroMemory(data, length);
}

}  // namespace kelvaron

// The link handshake. Wire order on the socket, before the first record: both
// hellos (each side sends, then reads); the client's 32-byte proof; the host's
// 33-byte reply or reject record. The host never sends a reject before it has
// read the client's proof, so a client always reads one 33-byte answer.
#include <atomic>
#include <cstring>

#include "core/link/AeadSession.h"
#include "core/base/ByteOrder.h"
#include "core/link/IdentityKey.h"
#include "core/link/Link.h"
#include "core/link/LinkKeySchedule.h"
#include "core/base/Log.h"
#include "core/link/P256.h"
#include "core/base/Random.h"
#include "core/net/SocketIo.h"

namespace kelvaron {
namespace {

// run() puts this on the socket before the first hello and swaps it for kLinkTimeoutMs only on
// success, so a failed handshake leaves the step timeout set.
constexpr int kHandshakeTimeoutMs = 2500;
constexpr int kLinkTimeoutMs = 15000;

#if defined(KELVARON_TEST_BUILD)
std::atomic<int> g_step_ms_for_tests{0};
#endif
// These four values share the first byte of the host's 33-byte answer, so they must stay distinct:
// confirm_client() tells a reject from a reply by that byte alone.
constexpr uint8_t kRejectPasswordRequired = 2;
constexpr uint8_t kRejectRefused = 3;
constexpr uint8_t kReplyMatched = 0;
constexpr uint8_t kReplyNoMatch = 1;

using Hello = std::array<uint8_t, kHelloBytes>;

// ORs the differences of all bytes together and has no early exit, so the time depends on the
// length and not on where the first mismatch lies. 0x41 against 0x43 leaves 0x02 in diff, which no
// later byte can clear.
bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t length) {
  uint8_t diff = 0;
  for (size_t i = 0; i < length; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

bool all_zero(const uint8_t* data, size_t length) {
  uint8_t any = 0;
  for (size_t i = 0; i < length; ++i) any |= data[i];
  return any == 0;
}

// The ephemeral ECDH state of one handshake: released once the secret is
// derived, and in any case when the handshake ends.
struct Ephemeral {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE own = nullptr;
  BCRYPT_KEY_HANDLE peer = nullptr;
  ~Ephemeral() { release(); }
  // Keys go before the provider they were made with. Clearing the handles lets run() release early
  // and the destructor call this again without a double free.
  void release() {
    if (peer) BCryptDestroyKey(peer);
    if (own) BCryptDestroyKey(own);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    peer = own = nullptr;
    alg = nullptr;
  }
};

// Secret bytes that are wiped when they go out of scope.
template <size_t N>
struct SecretBytes {
  std::array<uint8_t, N> b{};
  ~SecretBytes() { wipe(b.data(), N); }
  uint8_t* data() { return b.data(); }
};

bool step_ok(NTSTATUS st, const char* step) {
  if (BCRYPT_SUCCESS(st)) return true;
  LOG_WARN("%s 0x%08lx", step, static_cast<unsigned long>(st));
  return false;
}

// One handshake, used once. Both ends run the same run(), with host_ choosing the role: exchange
// signed hellos, derive the shared secret, ask the verdict callback, confirm the password, then
// start the session. The session, options and result are held by reference and must outlive the
// object.
class Handshake {
 public:
  Handshake(AeadSession& session, SOCKET socket, bool host, const HandshakeOptions& options, HandshakeResult& result)
      : session_(session), socket_(socket), host_(host), opt_(options), r_(result) {}

  bool run();

 private:
  // The result's code starts as kHandshakeSealed, so every failing exit of run() has to pass
  // through here or the caller would read a failure as sealed.
  bool fail(uint32_t code) {
    r_.code = code;
    return false;
  }
  const char* side() const { return host_ ? "host" : "client"; }
  bool write_own_hello();
  bool check_peer_hello();
  uint32_t confirm_password();  // 0 on success, else the failure's code
  uint32_t confirm_client(const std::array<uint8_t, kConfirmSaltBytes>& salt,
                          const std::array<uint8_t, kTranscriptBytes>& transcript);
  uint32_t confirm_host(const std::array<uint8_t, kConfirmSaltBytes>& salt,
                        const std::array<uint8_t, kTranscriptBytes>& transcript);

  AeadSession& session_;
  SOCKET socket_;
  bool host_;
  const HandshakeOptions& opt_;
  HandshakeResult& r_;
  Ephemeral eph_;
  // Both hellos are kept as raw wire bytes because the signatures cover those bytes; run() later
  // reads the randoms, identities and flags out of them.
  Hello own_{};
  Hello peer_{};
  SecretBytes<32> secret_;
  HandshakeRoles roles_;
  bool bound_ = false;
};

// Fills own_ in place and leaves the ECDH provider and key pair in eph_, which check_peer_hello()
// and the secret derivation need afterwards.
bool Handshake::write_own_hello() {
  if (!opt_.identity || !opt_.identity->has_key()) {
    LOG_ERROR("handshake aborted: no usable device identity key");
    return false;
  }
  if (!step_ok(BCryptOpenAlgorithmProvider(&eph_.alg, BCRYPT_ECDH_P256_ALGORITHM, nullptr, 0), "ECDH open")) {
    // Keeps release() from closing whatever a failed call may have left in the handle.
    eph_.alg = nullptr;
    return false;
  }
  if (!step_ok(BCryptGenerateKeyPair(eph_.alg, &eph_.own, 256, 0), "ECDH generate")) {
    eph_.own = nullptr;
    return false;
  }
  if (!step_ok(BCryptFinalizeKeyPair(eph_.own, 0), "ECDH finalize")) return false;
  ULONG size = 0;
  if (!step_ok(BCryptExportKey(eph_.own, nullptr, BCRYPT_ECCPUBLIC_BLOB, nullptr, 0, &size, 0), "ECDH export size"))
    return false;
  // The copy into the hello reads 64 bytes after the blob header, 32 of X and 32 of Y, so a
  // shorter blob must stop here.
  if (size < sizeof(BCRYPT_ECCKEY_BLOB) + 64) {
    LOG_WARN("%s 0x%08lx", "ECDH export size", static_cast<unsigned long>(size));
    return false;
  }
  std::vector<uint8_t> blob(size);
  if (!step_ok(BCryptExportKey(eph_.own, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(), size, &size, 0), "ECDH export"))
    return false;
  if (reinterpret_cast<const BCRYPT_ECCKEY_BLOB*>(blob.data())->cbKey != 32) {
    LOG_WARN("%s 0x%08lx", "ECDH export", static_cast<unsigned long>(size));
    return false;
  }

  // Must agree with what confirm_client() proves: a non-empty password sets the flag, an empty one
  // leaves it clear and the empty text is proved. A probe ends before the proof, so it claims
  // nothing.
  const uint32_t flags = (!host_ && !opt_.password.empty() && !opt_.probe_only) ? kHelloFlagBound : 0;
  put_u32(&own_[kHelloMagicAt], kRecordMagic);
  put_u32(&own_[kHelloVersionAt], kLinkVersion);
  put_u32(&own_[kHelloFlagsAt], flags);
  memcpy(&own_[kHelloEcdhAt], blob.data() + sizeof(BCRYPT_ECCKEY_BLOB), 64);
  if (!random_bytes(&own_[kHelloRandomAt], kLinkRandomBytes)) return false;
  memcpy(&own_[kHelloIdentityAt], opt_.identity->public_key().data(), kIdentityPublicBytes);
  // Signing comes last because the signature covers the first kHelloSignedBytes of own_; a field
  // in that range changed afterwards would make the peer's check fail.
  return identity_sign(*opt_.identity, own_.data(), kHelloSignedBytes, &own_[kHelloSignatureAt]);
}

bool Handshake::check_peer_hello() {
  const uint8_t* ecdh = &peer_[kHelloEcdhAt];
  const uint8_t* identity = &peer_[kHelloIdentityAt];
  // Every value is checked here rather than left to the import or verify
  // call: a peer's point must lie on the curve, its signature halves in 1..n-1.
  bool ok = p256_point_valid(ecdh) && !all_zero(identity, kIdentityPublicBytes) &&
            identity_verify(identity, peer_.data(), kHelloSignedBytes, &peer_[kHelloSignatureAt]);
  if (ok) {
    // The hello carries the bare 64-byte point, so the header CNG expects is rebuilt in front of
    // it. The import uses the provider write_own_hello() opened.
    uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    auto* head = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob);
    head->dwMagic = BCRYPT_ECDH_PUBLIC_P256_MAGIC;
    head->cbKey = 32;
    memcpy(blob + sizeof(BCRYPT_ECCKEY_BLOB), ecdh, 64);
    ok = step_ok(BCryptImportKeyPair(eph_.alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &eph_.peer, blob, sizeof blob, 0),
                 "ECDH import");
    if (!ok) eph_.peer = nullptr;
  }
  if (!ok) LOG_WARN("handshake identity missing or signature invalid");
  return ok;
}

// Derives two proofs from the password: c is sent to the host, s is what the host must send back.
uint32_t Handshake::confirm_client(const std::array<uint8_t, kConfirmSaltBytes>& salt,
                                   const std::array<uint8_t, kTranscriptBytes>& transcript) {
  SecretBytes<kProofBytes> c, s;
  if (!password_proofs(opt_.password, salt, transcript, c.data(), s.data())) return kHandshakeCrypto;
  if (!send_all(socket_, c.data(), kProofBytes)) return kHandshakeIo;
  SecretBytes<1 + kProofBytes> reply;
  if (!recv_exact(socket_, reply.data(), reply.b.size())) return kHandshakeIo;
  const uint8_t status = reply.b[0];
  // A matched status is not enough: the host must also return s, which shows it holds the same
  // password. Status 0 with a wrong s falls through to kHandshakeWrongPassword.
  if (status == kReplyMatched && constant_time_equal(reply.data() + 1, s.data(), kProofBytes)) return 0;
  if (status == kRejectPasswordRequired) return kHandshakePasswordRequired;
  if (status == kRejectRefused) return kHandshakeRefused;
  return kHandshakeWrongPassword;
}

uint32_t Handshake::confirm_host(const std::array<uint8_t, kConfirmSaltBytes>& salt,
                                 const std::array<uint8_t, kTranscriptBytes>& transcript) {
  // The bound flag is only the client's claim. A bound client must prove a
  // secret the host actually holds, so an empty candidate never matches it; an
  // unbound client proves the empty text at index 0.
  const std::string empty;
  // A null entry is skipped. A bound client facing a host that has just a reverse code gives
  // {null, null, &reverse_code}, so a match reports index 2; with no secrets set, nothing can
  // match.
  const std::string* candidates[3] = {&empty, nullptr, nullptr};
  if (bound_) {
    candidates[0] = opt_.password.empty() ? nullptr : &opt_.password;
    candidates[1] = opt_.second_password.empty() ? nullptr : &opt_.second_password;
    candidates[2] = opt_.reverse_code.empty() ? nullptr : &opt_.reverse_code;
  }
  SecretBytes<kProofBytes> proof;
  if (!recv_exact(socket_, proof.data(), kProofBytes)) return kHandshakeIo;

  // The lowest matching index wins: if both passwords are the same text, the result is 0.
  int match = -1;
  SecretBytes<kProofBytes> answer;
  for (int i = 0; i < 3; ++i) {
    if (!candidates[i]) continue;
    SecretBytes<kProofBytes> c, s;
    if (!password_proofs(*candidates[i], salt, transcript, c.data(), s.data())) return kHandshakeCrypto;
    // Every candidate is compared, even after a match, so the time taken does
    // not tell which one matched.
    if (constant_time_equal(proof.data(), c.data(), kProofBytes) && match < 0) {
      match = i;
      answer.b = s.b;
    }
  }
  SecretBytes<1 + kProofBytes> reply;
  // Without a match, answer is still zero-filled, so the client gets status 1 and 32 zero bytes,
  // the same length as a good reply.
  reply.b[0] = match >= 0 ? kReplyMatched : kReplyNoMatch;
  memcpy(reply.data() + 1, answer.data(), kProofBytes);
  const bool sent = send_all(socket_, reply.data(), reply.b.size());
  // Tested before the send result, so a wrong password is reported as such even when the reply
  // could not be delivered.
  if (match < 0) return kHandshakeWrongPassword;
  if (!sent) return kHandshakeIo;
  if (bound_) r_.password_index = match;
  return 0;
}

// Both ends compute the salt and transcript themselves, so roles_ and secret_ must be complete and
// identical on both sides before this runs.
uint32_t Handshake::confirm_password() {
  const std::array<uint8_t, kConfirmSaltBytes> salt = confirm_salt(roles_, secret_.data());
  const std::array<uint8_t, kTranscriptBytes> transcript = link_transcript(roles_);
  const uint32_t code = host_ ? confirm_host(salt, transcript) : confirm_client(salt, transcript);
  if (code == kHandshakeIo || code == kHandshakeWrongPassword || code == kHandshakePasswordRequired ||
      code == kHandshakeRefused)
    LOG_WARN("handshake confirm failed (%s, reason=%u)", side(), code);
  return code;
}

bool Handshake::run() {
  if (!socket_) return fail(kHandshakeIo);
  set_socket_timeouts(socket_, handshake_step_ms());
  if (!write_own_hello()) return fail(kHandshakeCrypto);

  // Both sides send before they read, so neither waits for the other to speak first.
  if (!send_all(socket_, own_.data(), own_.size())) {
    LOG_WARN("handshake send failed");
    return fail(kHandshakeIo);
  }
  if (!recv_exact(socket_, peer_.data(), peer_.size())) {
    LOG_WARN("handshake recv failed");
    return fail(kHandshakeIo);
  }
  const uint32_t magic = get_u32(&peer_[kHelloMagicAt]);
  const uint32_t version = get_u32(&peer_[kHelloVersionAt]);
  if (magic != kRecordMagic || version != kLinkVersion) {
    LOG_WARN("handshake reject magic=0x%08x ver=%u", magic, version);
    return fail(kHandshakeBadHello);
  }
  if (!check_peer_hello()) return fail(kHandshakeRefused);
  // Set only after the signature verified, so a fingerprint in the result belongs to a key the
  // peer has proved it holds.
  r_.fingerprint = public_key_fingerprint(&peer_[kHelloIdentityAt]);
  if (!ecdh_shared_secret(eph_.own, eph_.peer, secret_.data())) return fail(kHandshakeCrypto);
  // The ephemeral private key is not needed once the secret exists, so it is destroyed before the
  // callback and the password exchange, which may take time.
  eph_.release();

  // Maps own and peer to client and host, so both ends fill roles_ with the same bytes. Swapping
  // the two on one side would give different proofs and keys.
  const Hello& client = host_ ? peer_ : own_;
  const Hello& server = host_ ? own_ : peer_;
  memcpy(roles_.client_random.data(), &client[kHelloRandomAt], 32);
  memcpy(roles_.host_random.data(), &server[kHelloRandomAt], 32);
  memcpy(roles_.client_identity.data(), &client[kHelloIdentityAt], 64);
  memcpy(roles_.host_identity.data(), &server[kHelloIdentityAt], 64);
  roles_.peer_version = version;
  roles_.client_flags = get_u32(&client[kHelloFlagsAt]);
  bound_ = (roles_.client_flags & kHelloFlagBound) != 0;

  PeerVerdict verdict = opt_.peer_verdict ? opt_.peer_verdict(r_.fingerprint) : PeerVerdict::None;
  if (verdict == PeerVerdict::Refuse) {
    // Only the host answers a refusal; a refusing client just ends the handshake.
    if (host_) send_reject(socket_, kRejectRefused);
    return fail(kHandshakeRefused);
  }
  if (host_) {
    r_.trusted = verdict == PeerVerdict::Trusted;
    // Three things let a client past: no password required, a bound claim still to be proved, or a
    // Trusted verdict. A trusted unbound client goes on to prove the empty text.
    if (opt_.require_password && !bound_ && !r_.trusted) {
      send_reject(socket_, kRejectPasswordRequired);
      return fail(kHandshakePasswordRequired);
    }
  } else if (opt_.probe_only || verdict == PeerVerdict::Probe) {
    LOG_INFO("handshake identity probe peer=%s", short_fingerprint(r_.fingerprint).c_str());
    return fail(kHandshakeProbed);
  }

  if (const uint32_t code = confirm_password()) return fail(code);
  // Until confirm_password() succeeds the flag is merely a claim, so the result is not marked
  // bound earlier.
  r_.bound = bound_;

  LinkKeys keys;
  if (!derive_link_keys(roles_, secret_.data(), &keys) ||
      !session_.start(keys, host_, &own_[kHelloRandomAt], &peer_[kHelloRandomAt])) {
    session_.reset();
    return fail(kHandshakeCrypto);
  }
  set_socket_timeouts(socket_, kLinkTimeoutMs);
  LOG_INFO("link sealed ECDH-P256 HKDF AES-256-GCM (%s, bound=%d)", side(), bound_ ? 1 : 0);
  return true;
}

}  // namespace

// Resetting first means a failed or probing handshake cannot leave an earlier link's keys in use.
// The result is overwritten too, and may be null when the caller wants just the bool.
bool AeadSession::handshake(SOCKET socket, bool host_side, const HandshakeOptions& options, HandshakeResult* result) {
  reset();
  HandshakeResult local;
  HandshakeResult& r = result ? *result : local;
  r = HandshakeResult{};
  Handshake run(*this, socket, host_side, options, r);
  return run.run();
}

int handshake_step_ms() {
#if defined(KELVARON_TEST_BUILD)
  const int widened = g_step_ms_for_tests.load();
  if (widened > 0) return widened;
#endif
  return kHandshakeTimeoutMs;
}

int64_t handshake_cut_ms() {
#if defined(KELVARON_TEST_BUILD)
  const int widened = g_step_ms_for_tests.load();
  // Widened to 64 bits before multiplying, so a large step cannot overflow; a step of 5000 gives
  // 40000 / 5 = 8000.
  if (widened > 0) return int64_t{widened} * 8 / 5;
#endif
  return kHandshakeCutMs;
}

#if defined(KELVARON_TEST_BUILD)
// Negative values are stored as 0, which both getters read as "use the default".
void set_handshake_step_ms_for_tests(int step_ms) { g_step_ms_for_tests.store(step_ms > 0 ? step_ms : 0); }
#endif

}  // namespace kelvaron

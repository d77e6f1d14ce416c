// The link handshake between two real endpoints over loopback sockets, and
// against a raw peer that sends chosen bytes.
#include <gtest/gtest.h>

#include <thread>

#include "core/link/AeadSession.h"
#include "core/base/Hex.h"
#include "core/link/IdentityKey.h"
#include "core/link/LinkKeySchedule.h"
#include "core/link/Packet.h"
#include "core/net/SocketIo.h"
#include "support/Loopback.h"
#include "support/LogCapture.h"

using namespace kelvaron;

namespace {

// Generated on first use and then kept for the whole test program, so that a test can compare the
// fingerprint a peer reports with the one of this key.
const IdentityKey& host_key() {
  static const std::unique_ptr<IdentityKey> key = IdentityKey::generate();
  return *key;
}

const IdentityKey& client_key() {
  static const std::unique_ptr<IdentityKey> key = IdentityKey::generate();
  return *key;
}

// All that one endpoint puts in and gets out. The host's copy is written on its own thread, so it
// may be read only after that thread has been joined.
struct Side {
  HandshakeOptions options;
  AeadSession session;
  HandshakeResult result;
  bool ok = false;
};

struct Pair {
  Side host;
  Side client;
};

// Runs both sides at once; each closes its socket when its handshake ends, as
// the link does, so the other side sees the end of the connection.
void run(Pair& pair) {
  kvtest::SocketPair sockets;
  ASSERT_TRUE(sockets.client && sockets.host);
  // Filled in only when the test has set none, which lets a test pass an IdentityKey without a key
  // and see the handshake refuse it.
  if (!pair.host.options.identity) pair.host.options.identity = &host_key();
  if (!pair.client.options.identity) pair.client.options.identity = &client_key();
  SOCKET host_socket = sockets.host;
  // The two sides need a thread each: both wait for the other's hello, so running them one after
  // the other would block.
  std::thread host([&] {
    pair.host.ok = pair.host.session.handshake(host_socket, true, pair.host.options, &pair.host.result);
    // A side that gives up must end the connection, or the other would go on waiting for bytes
    // that never come. The peer then reports code 1, which several tests below expect.
    if (!pair.host.ok) shutdown(host_socket, SD_BOTH);
  });
  pair.client.ok = pair.client.session.handshake(sockets.client, false, pair.client.options, &pair.client.result);
  if (!pair.client.ok) shutdown(sockets.client, SD_BOTH);
  host.join();
  // Reached only when both sides agree. A record opened correctly in each direction shows that
  // they derived matching keys, which the result codes alone do not prove.
  if (pair.host.ok && pair.client.ok) {
    // A sealed link carries a message each way.
    const std::vector<uint8_t> hello = serialize_packet(make_hello(1, 2, "controller"));
    ASSERT_TRUE(pair.client.session.seal_record(sockets.client, hello.data(), hello.size()));
    std::vector<uint8_t> got;
    ASSERT_TRUE(pair.host.session.open_record(sockets.host, &got));
    EXPECT_EQ(got, hello);
    const std::vector<uint8_t> reply = serialize_packet(make_chat("host"));
    ASSERT_TRUE(pair.host.session.seal_record(sockets.host, reply.data(), reply.size()));
    ASSERT_TRUE(pair.client.session.open_record(sockets.client, &got));
    EXPECT_EQ(got, reply);
  }
}

TEST(LinkHandshake, SealsWithoutPasswordAndLearnsBothFingerprints) {
  Pair p;
  std::string seen_by_host;
  // The callback gets the fingerprint of the peer's identity key, here the client's. None neither
  // refuses nor trusts, so the password rules decide.
  p.host.options.peer_verdict = [&](const std::string& fp) {
    seen_by_host = fp;
    return PeerVerdict::None;
  };
  kvtest::LogCapture log;
  run(p);
  ASSERT_TRUE(p.host.ok);
  ASSERT_TRUE(p.client.ok);
  EXPECT_EQ(p.host.result.code, 0u);
  EXPECT_EQ(p.client.result.code, 0u);
  EXPECT_FALSE(p.host.result.bound);
  EXPECT_EQ(p.host.result.password_index, -1);
  EXPECT_FALSE(p.host.result.trusted);
  EXPECT_EQ(p.host.result.fingerprint, client_key().fingerprint());
  EXPECT_EQ(p.client.result.fingerprint, host_key().fingerprint());
  EXPECT_EQ(seen_by_host, client_key().fingerprint());
  EXPECT_NE(log.text().find("link sealed ECDH-P256 HKDF AES-256-GCM (host, bound=0)"), std::string::npos);
  EXPECT_NE(log.text().find("link sealed ECDH-P256 HKDF AES-256-GCM (client, bound=0)"), std::string::npos);
}

TEST(LinkHandshake, PasswordCandidates) {
  // The index names the host's text that matched: 0 for the password, 1 for the second password, 2
  // for the reverse code and -1 for no match. Candidates are tried so that the lowest index wins:
  // with "same" in both password fields the result is 0. Empty candidates never match a client
  // that has a password, which is why the last case ends with code 3.
  struct Case {
    const char* what;
    std::string client;
    std::string password, second, reverse;
    uint32_t code;
    int32_t index;
  } cases[] = {
      {"password", "secret", "secret", "", "", 0, 0},
      {"second password", "two", "secret", "two", "", 0, 1},
      {"reverse code with empty password", "r3v", "", "", "r3v", 0, 2},
      {"same text twice reports the first", "same", "same", "same", "", 0, 0},
      {"wrong password", "nope", "secret", "two", "r3v", 3, -1},
      {"bound client, host has none", "secret", "", "", "", 3, -1},
  };
  for (const Case& c : cases) {
    Pair p;
    p.client.options.password = c.client;
    p.host.options.password = c.password;
    p.host.options.second_password = c.second;
    p.host.options.reverse_code = c.reverse;
    run(p);
    EXPECT_EQ(p.host.result.code, c.code) << c.what;
    EXPECT_EQ(p.client.result.code, c.code) << c.what;
    EXPECT_EQ(p.host.result.password_index, c.index) << c.what;
    EXPECT_EQ(p.host.result.bound, c.code == 0) << c.what;
    EXPECT_EQ(p.client.result.bound, c.code == 0) << c.what;
    // A refused handshake must leave the session unusable, so ready() has to follow the result
    // code in every case.
    EXPECT_EQ(p.host.session.ready(), c.code == 0) << c.what;
  }
}

TEST(LinkHandshake, UnboundClientProvesTheEmptyTextEvenWhenTheHostHasAPassword) {
  Pair p;
  // The host's password is not demanded here, as require_password is off. The client therefore
  // gets in unbound, and the caller can tell this from bound being false and the index being -1.
  p.host.options.password = "secret";
  run(p);
  EXPECT_TRUE(p.host.ok);
  EXPECT_FALSE(p.host.result.bound);
  EXPECT_EQ(p.host.result.password_index, -1);
}

TEST(LinkHandshake, RequirePassword) {
  {
    Pair p;
    p.host.options.password = "secret";
    p.host.options.require_password = true;
    run(p);
    // Code 4 says that a password is needed, as opposed to code 3 for a wrong one. Both sides
    // learn it.
    EXPECT_EQ(p.host.result.code, 4u);
    EXPECT_EQ(p.client.result.code, 4u);
  }
  {
    // A trusted controller needs no password: both prove the empty text.
    Pair p;
    p.host.options.password = "secret";
    p.host.options.require_password = true;
    // Trusted lifts the demand for a password. The link is still not bound, since no password took
    // part, so trusted and bound must be read separately.
    p.host.options.peer_verdict = [](const std::string&) { return PeerVerdict::Trusted; };
    run(p);
    EXPECT_EQ(p.host.result.code, 0u);
    EXPECT_EQ(p.client.result.code, 0u);
    EXPECT_TRUE(p.host.result.trusted);
    EXPECT_FALSE(p.host.result.bound);
  }
  {
    Pair p;
    p.host.options.password = "secret";
    p.host.options.require_password = true;
    p.client.options.password = "secret";
    run(p);
    EXPECT_EQ(p.host.result.code, 0u);
    EXPECT_TRUE(p.host.result.bound);
  }
}

TEST(LinkHandshake, VerdictsRefuseAndProbe) {
  {
    Pair p;
    p.host.options.peer_verdict = [](const std::string&) { return PeerVerdict::Refuse; };
    run(p);
    EXPECT_EQ(p.host.result.code, 6u);
    EXPECT_EQ(p.client.result.code, 6u);
    // The fingerprint is filled in even on a refusal, so the caller can still tell who was turned
    // away.
    EXPECT_EQ(p.host.result.fingerprint, client_key().fingerprint());
  }
  {
    Pair p;
    p.client.options.peer_verdict = [](const std::string&) { return PeerVerdict::Refuse; };
    run(p);
    EXPECT_EQ(p.client.result.code, 6u);
    // When the client refuses, it just ends the connection. The host sees a broken link, code 1,
    // and not the reason, whereas a host's refusal does reach the client as code 6.
    EXPECT_EQ(p.host.result.code, 1u);
  }
  {
    Pair p;
    p.client.options.probe_only = true;
    p.client.options.password = "secret";  // never sent in probe mode
    kvtest::LogCapture log;
    run(p);
    // A probe ends on purpose once the host's identity is known: handshake() returns false, yet
    // the fingerprint in the result is valid. Code 7 tells this from a real failure.
    EXPECT_EQ(p.client.result.code, 7u);
    EXPECT_EQ(p.client.result.fingerprint, host_key().fingerprint());
    EXPECT_EQ(p.host.result.code, 1u);
    EXPECT_NE(log.text().find("handshake identity probe peer=" + short_fingerprint(host_key().fingerprint())),
              std::string::npos);
  }
  {
    Pair p;
    // The same ending as with probe_only, but decided by the callback after it has seen the
    // fingerprint.
    p.client.options.peer_verdict = [](const std::string&) { return PeerVerdict::Probe; };
    run(p);
    EXPECT_EQ(p.client.result.code, 7u);
  }
}

TEST(LinkHandshake, NoIdentityKeyOrNoSocket) {
  IdentityKey none;
  Pair p;
  p.client.options.identity = &none;
  kvtest::LogCapture log;
  run(p);
  // Without a key of its own the client gives up with code 5, and the host notices only that the
  // connection ended.
  EXPECT_EQ(p.client.result.code, 5u);
  EXPECT_EQ(p.host.result.code, 1u);
  EXPECT_NE(log.text().find("handshake aborted: no usable device identity key"), std::string::npos);

  AeadSession session;
  HandshakeResult result;
  HandshakeOptions options;
  options.identity = &host_key();
  // Socket 0 stands for no connection and is reported like a broken one.
  EXPECT_FALSE(session.handshake(0, true, options, &result));
  EXPECT_EQ(result.code, 1u);
}

// ---- A raw peer that writes its hello byte by byte -------------------------

void put_u32(uint8_t* out, uint32_t v) {
  // Lowest byte first, as the hello's number fields are laid out: 5 becomes 05 00 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Plays one end of the handshake with a hello that a test can change at will. The constructor
// leaves a correct, signed hello; a test may then alter bytes, and call sign() again if the
// signature should cover the change. exchange() must come before prove(), which works on the
// peer's hello. The identity is held by reference and has to outlive the object.
class RawPeer {
 public:
  RawPeer(const IdentityKey& identity, uint32_t flags) : identity_(identity) {
    BCryptOpenAlgorithmProvider(&alg_, BCRYPT_ECDH_P256_ALGORITHM, nullptr, 0);
    BCryptGenerateKeyPair(alg_, &key_, 256, 0);
    BCryptFinalizeKeyPair(key_, 0);
    uint8_t blob[72];
    ULONG len = 0;
    BCryptExportKey(key_, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof blob, &len, 0);
    put_u32(&hello[0], kRecordMagic);
    put_u32(&hello[4], kLinkVersion);
    put_u32(&hello[8], flags);
    // The exported blob starts with an 8-byte header; the 64 bytes after it are X and Y, which is
    // all the hello carries.
    memcpy(&hello[kHelloEcdhAt], blob + 8, 64);
    // A fixed pattern instead of random bytes, 1, 8, 15 up to 218, so that each run sends the same
    // value here.
    for (size_t i = 0; i < 32; ++i) hello[kHelloRandomAt + i] = static_cast<uint8_t>(i * 7 + 1);
    memcpy(&hello[kHelloIdentityAt], identity.public_key().data(), 64);
    // Comes last, because the signature covers the fields written above.
    sign();
  }
  ~RawPeer() {
    // The key was made with the provider's handle, so it is released before the provider.
    BCryptDestroyKey(key_);
    BCryptCloseAlgorithmProvider(alg_, 0);
  }
  void sign() { identity_sign(identity_, hello.data(), kHelloSignedBytes, &hello[kHelloSignatureAt]); }

  // Sends the own hello and reads the peer's.
  bool exchange(SOCKET s) { return send_all(s, hello.data(), hello.size()) && recv_exact(s, peer.data(), peer.size()); }

  // As a client: derives what the real client would and proves `password`;
  // returns the host's 33-byte answer.
  std::vector<uint8_t> prove(SOCKET s, const std::string& password) {
    uint8_t blob[72];
    // Rebuilds the blob form that CNG imports: the magic number, the coordinate size of 32 bytes,
    // then X and Y as they came in the peer's hello.
    auto* head = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob);
    head->dwMagic = BCRYPT_ECDH_PUBLIC_P256_MAGIC;
    head->cbKey = 32;
    memcpy(blob + 8, &peer[kHelloEcdhAt], 64);
    BCRYPT_KEY_HANDLE peer_key = nullptr;
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptImportKeyPair(alg_, nullptr, BCRYPT_ECCPUBLIC_BLOB, &peer_key, blob, 72, 0)));
    uint8_t secret[32];
    EXPECT_TRUE(ecdh_shared_secret(key_, peer_key, secret));
    BCryptDestroyKey(peer_key);
    // The roles are fixed by who is client and who is host, not by who computes them: this peer's
    // own hello fills the client half. Swapping the two would give another transcript, and no
    // proof would match.
    HandshakeRoles roles;
    memcpy(roles.client_random.data(), &hello[kHelloRandomAt], 32);
    memcpy(roles.host_random.data(), &peer[kHelloRandomAt], 32);
    memcpy(roles.client_identity.data(), &hello[kHelloIdentityAt], 64);
    memcpy(roles.host_identity.data(), &peer[kHelloIdentityAt], 64);
    // The flags are stored lowest byte first, so this single byte holds the whole value as long as
    // it is below 256; the tests use 0 and 1.
    roles.client_flags = hello[8];
    uint8_t c[32], srv[32];
    // The proof depends on the password, on the shared secret through the salt, and on both hellos
    // through the transcript, so it cannot be reused on another connection.
    EXPECT_TRUE(password_proofs(password, confirm_salt(roles, secret), link_transcript(roles), c, srv));
    // One status byte and 32 bytes of proof. The answer is emptied when sending or reading fails,
    // so callers check its size before they look at the first byte.
    std::vector<uint8_t> answer(33);
    if (!send_all(s, c, 32) || !recv_exact(s, answer.data(), answer.size())) answer.clear();
    return answer;
  }

  std::array<uint8_t, kHelloBytes> hello{};
  std::array<uint8_t, kHelloBytes> peer{};

 private:
  const IdentityKey& identity_;
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// Runs the real host side on a thread of its own while the test plays the client. The thread works
// on this object's members, so the object must stay in place, and join() must be called before
// results are read and before it is destroyed: destroying a running std::thread ends the program.
struct RealHost {
  explicit RealHost(SOCKET s, HandshakeOptions o = {}) : options(std::move(o)) {
    // Overrides any identity in the options passed in, so the host always appears under
    // host_key().
    options.identity = &host_key();
    thread = std::thread([this, s] { ok = session.handshake(s, true, options, &result); });
  }
  void join() { thread.join(); }
  HandshakeOptions options;
  AeadSession session;
  HandshakeResult result;
  bool ok = false;
  std::thread thread;
};

// The bound flag is only the client's claim: a client that sets it and proves
// the empty text must not match a host whose password is empty.
TEST(LinkHandshakeRaw, BoundClaimWithEmptyTextNeverMatches) {
  for (const bool bound : {true, false}) {
    kvtest::SocketPair s;
    // Flag value 1 is the claim to be bound; the proof of the empty text is the same call in both
    // rounds, so only the claim differs.
    RawPeer raw(client_key(), bound ? 1 : 0);
    RealHost host(s.host);
    ASSERT_TRUE(raw.exchange(s.client));
    const std::vector<uint8_t> answer = raw.prove(s.client, "");
    host.join();
    ASSERT_EQ(answer.size(), 33u);
    if (bound) {
      // In the answer, 0 means accepted and 1 a password that did not match; on the host's side
      // the latter is code 3.
      EXPECT_EQ(answer[0], 1) << "a bound client proved the empty text";
      EXPECT_EQ(host.result.code, 3u);
      EXPECT_FALSE(host.ok);
    } else {
      EXPECT_EQ(answer[0], 0);
      EXPECT_EQ(host.result.code, 0u);
      EXPECT_FALSE(host.result.bound);
    }
  }
}

TEST(LinkHandshakeRaw, WrongVersionOrMagicEndsAfterBothHellos) {
  // One field is wrong at a time: the right magic with version 4, then another magic with version
  // 5.
  for (const auto& [magic, version] : {std::pair<uint32_t, uint32_t>{kRecordMagic, 4}, {0x3130564B, 5}}) {
    kvtest::SocketPair s;
    RawPeer raw(client_key(), 0);
    put_u32(&raw.hello[0], magic);
    put_u32(&raw.hello[4], version);
    // The header fields are signed too. Without a new signature the hello would be wrong in two
    // ways, and the test could not tell which check refused it.
    raw.sign();
    kvtest::LogCapture log;
    RealHost host(s.host);
    EXPECT_TRUE(raw.exchange(s.client));  // the host's hello still arrives
    host.join();
    EXPECT_EQ(host.result.code, 2u);
    char line[64];
    snprintf(line, sizeof line, "handshake reject magic=0x%08x ver=%u", magic, version);
    EXPECT_NE(log.text().find(line), std::string::npos);
  }
}

TEST(LinkHandshakeRaw, ClientRefusesAHostHelloOfAnotherVersion) {
  kvtest::SocketPair s;
  // Here the raw peer takes the host's part, with the host's identity and on the host's end of the
  // socket pair.
  RawPeer raw(host_key(), 0);
  put_u32(&raw.hello[4], 6);
  raw.sign();
  AeadSession session;
  HandshakeResult result;
  HandshakeOptions options;
  options.identity = &client_key();
  // On its own thread, since the client's handshake below needs this hello to arrive while it
  // runs.
  std::thread peer([&] { raw.exchange(s.host); });
  EXPECT_FALSE(session.handshake(s.client, false, options, &result));
  peer.join();
  EXPECT_EQ(result.code, 2u);
}

TEST(LinkHandshakeRaw, InvalidIdentityOrKeysEndWithCode6) {
  const std::vector<uint8_t> p_bytes = [] {
    std::vector<uint8_t> v;
    from_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff", &v);
    return v;
  }();
  const std::vector<uint8_t> y_for_x0 = [] {
    std::vector<uint8_t> v;
    from_hex("66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4", &v);
    return v;
  }();
  struct Case {
    const char* what;
    // Applied to a hello that is already signed. Cases that do not sign again leave a signature
    // that no longer fits or is itself spoilt.
    std::function<void(RawPeer&)> spoil;
  } cases[] = {
      {"zero identity key", [](RawPeer& r) { memset(&r.hello[kHelloIdentityAt], 0, 64); }},
      {"bad signature", [](RawPeer& r) { r.hello[kHelloSignatureAt + 40] ^= 0x10; }},
      {"signed, then a byte changed", [](RawPeer& r) { r.hello[kHelloRandomAt] ^= 1; }},
      {"signature r = 0", [](RawPeer& r) { memset(&r.hello[kHelloSignatureAt], 0, 32); }},
      {"identity key off the curve",
       [](RawPeer& r) {
         r.hello[kHelloIdentityAt + 63] ^= 1;
         r.sign();
       }},
      {"ECDH key off the curve",
       [](RawPeer& r) {
         r.hello[kHelloEcdhAt + 63] ^= 1;
         // With a fresh signature by the genuine identity key the signature check passes, so only
         // the check of the ECDH point can refuse this hello.
         r.sign();
       }},
      {"ECDH key with X = p",
       [&](RawPeer& r) {
         memcpy(&r.hello[kHelloEcdhAt], p_bytes.data(), 32);
         // X = p with this Y is the point with X = 0 written out of range. Code that reduced X
         // modulo p would take it for a valid point.
         memcpy(&r.hello[kHelloEcdhAt + 32], y_for_x0.data(), 32);
         r.sign();
       }},
      {"ECDH key all zeros",
       [](RawPeer& r) {
         memset(&r.hello[kHelloEcdhAt], 0, 64);
         r.sign();
       }},
  };
  for (const Case& c : cases) {
    kvtest::SocketPair s;
    RawPeer raw(client_key(), 0);
    c.spoil(raw);
    kvtest::LogCapture log;
    RealHost host(s.host);
    raw.exchange(s.client);
    host.join();
    EXPECT_EQ(host.result.code, 6u) << c.what;
    EXPECT_FALSE(host.session.ready()) << c.what;
    // All cases share one log line and one code, so neither tells which of the checks failed.
    EXPECT_NE(log.text().find("handshake identity missing or signature invalid"), std::string::npos) << c.what;
  }
}

TEST(LinkHandshakeRaw, HostWaitsForTheProofBeforeRejecting) {
  HandshakeOptions options;
  options.require_password = true;
  kvtest::SocketPair s;
  RawPeer raw(client_key(), 0);
  RealHost host(s.host, options);
  ASSERT_TRUE(raw.exchange(s.client));
  // Nothing is sent until the proof is read: the reject arrives only after it.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s.client, &readable);
  // 300 ms, given in microseconds. exchange() has already read the whole hello of the host, so any
  // readable byte in this time would be an early answer, and select() must return 0 for a
  // time-out.
  timeval wait{0, 300000};
  EXPECT_EQ(select(0, &readable, nullptr, nullptr, &wait), 0);
  const std::vector<uint8_t> answer = raw.prove(s.client, "");
  host.join();
  ASSERT_EQ(answer.size(), 33u);
  // Status 2 asks for a password and belongs to code 4. The 32 bytes after it are zeros, so a
  // refused client gets no host proof against which it could test guesses.
  EXPECT_EQ(answer[0], 2);
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 1, answer.end()), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(host.result.code, 4u);
}

}  // namespace

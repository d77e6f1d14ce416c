/*
 * Loads or creates the device's P-256 key pair, signs with it and checks the signatures of others.
 * The key file is a header line and one base64 line of the DPAPI-protected private blob; parsing
 * sorts a bad file into damaged, which is replaced, and unavailable, which is kept. Loading ends
 * in an object on every path, though it may hold no key, in which case signing returns false. The
 * CNG provider is opened once and shared by import, generation and verification.
 */
#include "core/link/IdentityKey.h"

#include <cstring>
#include <vector>

#include "core/link/AeadSession.h"
#include "core/base/Base64.h"
#include "core/base/DataDir.h"
#include "core/base/Dpapi.h"
#include "core/base/FsUtil.h"
#include "core/base/Hash.h"
#include "core/base/Hex.h"
#include "core/base/Log.h"
#include "core/link/P256.h"

namespace kelvaron {
namespace {

// First line of identity.key: the file's kind and version.
constexpr char kHeaderLabel[] = "KELVARON-IDENTITY-V1";
// sizeof counts the terminator, which is never written to the file.
static_assert(sizeof kHeaderLabel - 1 == 20);
// The published P-256 private blob: BCRYPT_ECCKEY_BLOB, X, Y, d.
constexpr size_t kPrivateBlobBytes = sizeof(BCRYPT_ECCKEY_BLOB) + 3 * 32;
// The header struct is two 32-bit fields, 8 bytes, so the public blob has 72 bytes and the private
// one 104.
constexpr size_t kPublicBlobBytes = sizeof(BCRYPT_ECCKEY_BLOB) + 2 * 32;

// Opened on the first call and kept for the life of the process. A failure is kept too: later
// calls return the same null handle.
BCRYPT_ALG_HANDLE ecdsa_provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return handle;
}

// Wipes a string that held a secret, then empties it.
void wipe_string(std::string& s) {
  // clear() alone would leave the old characters in the buffer.
  wipe(s.data(), s.size());
  s.clear();
}

// How a file that exists turned out on reading.
enum class LoadOutcome {
  Loaded,
  Malformed,  // read, and its content is not a key: replace it
  Transient,  // could not be read or unprotected now: leave it alone
};

// The caller owns *key only when the outcome is Loaded. The other two outcomes decide whether the
// file may be moved aside, so a new failure case must be sorted with that in mind.
LoadOutcome parse_key_file(const std::string& text, BCRYPT_KEY_HANDLE* key) {
  const size_t lf = text.find('\n');
  if (lf == std::string::npos) return LoadOutcome::Malformed;
  std::string header = text.substr(0, lf);
  if (!header.empty() && header.back() == '\r') header.pop_back();
  if (header != kHeaderLabel) return LoadOutcome::Malformed;
  std::string line = text.substr(lf + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return LoadOutcome::Malformed;

  // Bad base64 is damage in the file; a blob that DPAPI refuses may be only
  // for now (the user's key store is not available) and must not cost the
  // device its identity.
  std::string protected_blob;
  // The decoded bytes serve only to tell damage from refusal; dpapi_unprotect is given the text
  // line itself.
  if (!base64_decode(line, &protected_blob) || protected_blob.empty()) return LoadOutcome::Malformed;
  std::string blob;
  if (!dpapi_unprotect(line, &blob)) return LoadOutcome::Transient;
  if (blob.size() < kPrivateBlobBytes) {
    wipe_string(blob);
    return LoadOutcome::Malformed;
  }
  const NTSTATUS st = BCryptImportKeyPair(ecdsa_provider(), nullptr, BCRYPT_ECCPRIVATE_BLOB, key,
                                          reinterpret_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()), 0);
  // The imported key has its own copy, so the plain private key is wiped before the result of the
  // import is looked at.
  wipe_string(blob);
  if (!BCRYPT_SUCCESS(st)) {
    *key = nullptr;
    return LoadOutcome::Malformed;
  }
  return LoadOutcome::Loaded;
}

bool save_key(BCRYPT_KEY_HANDLE key, const std::wstring& path) {
  uint8_t blob[kPrivateBlobBytes];
  ULONG length = 0;
  const NTSTATUS st = BCryptExportKey(key, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob, sizeof blob, &length, 0);
  std::string text;
  const bool protected_ok =
      BCRYPT_SUCCESS(st) && length == sizeof blob &&
      dpapi_protect(std::string_view(reinterpret_cast<const char*>(blob), length), &text);
  // Wiped ahead of the early return, so the raw private key does not stay on the stack after a
  // failure either.
  wipe(blob, sizeof blob);
  if (!protected_ok) return false;
  std::string file;
  // sizeof covers the 20 label characters and the line feed after them, 21 in all; the added 1 is
  // the closing line feed.
  file.reserve(sizeof kHeaderLabel + text.size() + 1);
  file.append(kHeaderLabel, sizeof kHeaderLabel - 1).append(1, '\n').append(text).append(1, '\n');
  return atomic_replace(path, file);
}

BCRYPT_KEY_HANDLE generate_key() {
  BCRYPT_ALG_HANDLE alg = ecdsa_provider();
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!alg || !BCRYPT_SUCCESS(BCryptGenerateKeyPair(alg, &key, 256, 0))) return nullptr;
  // CNG does not let a generated pair be used until it is finalized, and a handle that fails here
  // must still be destroyed.
  if (!BCRYPT_SUCCESS(BCryptFinalizeKeyPair(key, 0))) {
    BCryptDestroyKey(key);
    return nullptr;
  }
  return key;
}

}  // namespace

IdentityKey::~IdentityKey() {
  if (key_) BCryptDestroyKey(key_);
}

// Takes over the handle in every case: the object holds it or it is destroyed here. key_ is set
// only after the public half was exported, so has_key() also means that the public key is filled
// in.
std::unique_ptr<IdentityKey> IdentityKey::from_handle(BCRYPT_KEY_HANDLE key, bool temporary) {
  auto out = std::make_unique<IdentityKey>();
  if (!key) return out;
  uint8_t blob[kPublicBlobBytes];
  ULONG length = 0;
  if (!BCRYPT_SUCCESS(BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof blob, &length, 0)) ||
      length < kPublicBlobBytes) {
    BCryptDestroyKey(key);
    return out;
  }
  out->key_ = key;
  memcpy(out->public_key_.data(), blob + sizeof(BCRYPT_ECCKEY_BLOB), kIdentityPublicBytes);
  out->fingerprint_ = public_key_fingerprint(out->public_key_.data());
  out->temporary_ = temporary;
  return out;
}

std::unique_ptr<IdentityKey> IdentityKey::generate() {
  BCRYPT_KEY_HANDLE key = generate_key();
  if (!key) {
    LOG_ERROR("identity key generation failed; handshakes will be refused");
    return std::make_unique<IdentityKey>();
  }
  return from_handle(key, true);
}

std::unique_ptr<IdentityKey> IdentityKey::load_or_create(const std::wstring& path) {
  std::string text;
  const int read = read_file(path, &text);
  if (read == kReadFailed) {
    LOG_ERROR("identity key cannot be read now; using a temporary identity and leaving the file alone");
    return generate();
  }
  if (read == kReadOk) {
    BCRYPT_KEY_HANDLE key = nullptr;
    const LoadOutcome outcome = parse_key_file(text, &key);
    wipe_string(text);
    if (outcome == LoadOutcome::Loaded) {
      std::unique_ptr<IdentityKey> loaded = from_handle(key, false);
      if (loaded->has_key()) {
        LOG_INFO("identity fingerprint %s", loaded->fingerprint().c_str());
        return loaded;
      }
    } else if (outcome == LoadOutcome::Transient) {
      LOG_ERROR("identity key cannot be unprotected now; using a temporary identity and leaving the file alone");
      return generate();
    }
    const std::wstring aside = path + L".bak";
    // The damaged file must be out of the way before a new key is saved under the same path. If
    // the move fails, the file stays and the new key lives in memory only.
    if (!MoveFileExW(path.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      LOG_ERROR("identity key unreadable and cannot be moved aside (%lu); using a temporary identity",
                GetLastError());
      return generate();
    }
    LOG_ERROR("identity key unreadable; moved to .bak and generating a NEW identity (fingerprint will change)");
  }

  BCRYPT_KEY_HANDLE key = generate_key();
  if (!key) {
    LOG_ERROR("identity key generation failed; handshakes will be refused");
    return std::make_unique<IdentityKey>();
  }
  const bool saved = save_key(key, path);
  if (!saved) LOG_WARN("identity key not persisted; fingerprint will change next start");
  // A key that could not be saved still serves this run but is marked temporary.
  std::unique_ptr<IdentityKey> created = from_handle(key, !saved);
  LOG_INFO("identity key created, fingerprint %s", created->fingerprint().c_str());
  return created;
}

const IdentityKey& identity_key() {
  // The function-local static makes concurrent first callers wait for one load, so two threads
  // cannot create two identities. The pointer is never null, because each path of load_or_create
  // returns an object.
  static const std::unique_ptr<IdentityKey> key = IdentityKey::load_or_create(data_dir() + L"\\identity.key");
  return *key;
}

bool identity_sign(const IdentityKey& key, const uint8_t* text, size_t length, uint8_t* out) {
  if (!key.key_ || !text || !out) return false;
  uint8_t digest[kSha256Bytes];
  if (!sha256(text, length, digest)) return false;
  ULONG written = 0;
  NTSTATUS st;
  {
    // Hashing works on local data and needs no lock; only the use of the shared key handle is
    // serialised.
    std::lock_guard<std::mutex> lock(key.sign_mutex_);
    st = BCryptSignHash(key.key_, nullptr, digest, sizeof digest, out, kIdentitySignatureBytes, &written, 0);
  }
  return BCRYPT_SUCCESS(st) && written == kIdentitySignatureBytes;
}

bool identity_verify(const uint8_t* public_key, const uint8_t* text, size_t length, const uint8_t* signature) {
  if (!public_key || !text || !signature) return false;
  if (!p256_point_valid(public_key) || !p256_signature_in_range(signature)) return false;
  uint8_t digest[kSha256Bytes];
  BCRYPT_ALG_HANDLE alg = ecdsa_provider();
  if (!alg || !sha256(text, length, digest)) return false;
  uint8_t blob[kPublicBlobBytes];
  auto* head = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob);
  head->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  head->cbKey = 32;
  // Same layout that from_handle reads: the 8-byte header, then X and Y.
  memcpy(blob + sizeof(BCRYPT_ECCKEY_BLOB), public_key, kIdentityPublicBytes);
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!BCRYPT_SUCCESS(BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof blob, 0))) return false;
  const NTSTATUS st = BCryptVerifySignature(key, nullptr, digest, sizeof digest, const_cast<PUCHAR>(signature),
                                            kIdentitySignatureBytes, 0);
  BCryptDestroyKey(key);
  return BCRYPT_SUCCESS(st);
}

std::string public_key_fingerprint(const uint8_t* public_key) {
  return sha256_hex(public_key, kIdentityPublicBytes);
}

std::string short_fingerprint(const std::string& fingerprint) {
  std::string out;
  for (size_t i = 0; i < fingerprint.size() && i < 16; ++i) {
    // A space goes in before characters 4, 8 and 12, so none leads or trails. A text shorter than
    // 16 characters simply gives fewer groups.
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    const char c = fingerprint[i];
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace kelvaron

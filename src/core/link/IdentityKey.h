// The device's identity: an ECDSA P-256 key pair kept in "identity.key" in the
// data folder, whose public half (X then Y, 64 bytes) identifies this device to
// peers, relays, the LAN and the server.
//
// Threads: the key, public key and fingerprint are set once when the object is
// made and only read afterwards; signing is serialised by the key's mutex.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kelvaron {

constexpr size_t kIdentityPublicBytes = 64;
constexpr size_t kIdentitySignatureBytes = 64;

class IdentityKey {
 public:
  IdentityKey() = default;  // holds no key
  ~IdentityKey();
  IdentityKey(const IdentityKey&) = delete;
  IdentityKey& operator=(const IdentityKey&) = delete;

  // A fresh key pair that lives only in memory; no key when generation fails
  // (the error is logged).
  static std::unique_ptr<IdentityKey> generate();

  // Loads the key kept at `path`, or creates and saves one. A file that was read
  // and is malformed is moved to "<path>.bak" and replaced; a file that exists
  // but cannot be read now (locked, access denied, DPAPI failure) is left alone
  // and this process runs with a temporary key.
  static std::unique_ptr<IdentityKey> load_or_create(const std::wstring& path);

  bool has_key() const { return key_ != nullptr; }
  const std::array<uint8_t, kIdentityPublicBytes>& public_key() const { return public_key_; }
  const std::string& fingerprint() const { return fingerprint_; }  // 64 lower-case hex digits
  // True when the key lives only in this process (never saved, or not saved).
  bool temporary() const { return temporary_; }

 private:
  friend bool identity_sign(const IdentityKey& key, const uint8_t* text, size_t length, uint8_t* out);
  static std::unique_ptr<IdentityKey> from_handle(BCRYPT_KEY_HANDLE key, bool temporary);

  BCRYPT_KEY_HANDLE key_ = nullptr;
  std::array<uint8_t, kIdentityPublicBytes> public_key_{};
  std::string fingerprint_;
  bool temporary_ = false;
  mutable std::mutex sign_mutex_;
};

// The process-wide identity, loaded or created from the data folder on the first
// call from any thread; exists (perhaps without a key) ever after.
const IdentityKey& identity_key();

// SHA-256 of the text, then ECDSA P-256; writes r then s (64 bytes). False
// without a key, text or output, or when the signature is not 64 bytes.
bool identity_sign(const IdentityKey& key, const uint8_t* text, size_t length, uint8_t* out);

// Whether `signature` (r then s) is valid for the SHA-256 of the text under the
// public key (X then Y). A key that is not a point of the curve or a signature
// half outside 1..n-1 is refused before CNG sees it.
bool identity_verify(const uint8_t* public_key, const uint8_t* text, size_t length, const uint8_t* signature);

// The fingerprint of a 64-byte public key: lower-case hex SHA-256.
std::string public_key_fingerprint(const uint8_t* public_key);

// First 16 characters in upper case, in four groups of four: "0A1B 2C3D 4E5F 6789".
std::string short_fingerprint(const std::string& fingerprint);

}  // namespace kelvaron

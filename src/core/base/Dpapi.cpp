/*
 * Turns a secret into storable text by encrypting it with DPAPI and encoding the blob as base64,
 * and reverses both steps to read it. Both directions pass the same entropy, without which
 * decryption fails. The system calls go through two small wrappers, which a test build can
 * redirect. Buffers that DPAPI allocates are released here, after their content has been copied or
 * encoded.
 */
#include "core/base/Dpapi.h"

#include <windows.h>
#include <wincrypt.h>

#include <atomic>

#include "core/base/Base64.h"

namespace kelvaron {

namespace {

// Optional entropy of every protected secret: a label that ties the blobs to
// this program, not a password. Changing it makes every stored secret
// unreadable.
constexpr char kEntropyLabel[] = "Kelvaron.Secrets.v01";
// The literal's terminator is not counted, here or in the entropy blob, so the label is exactly 20
// bytes.
static_assert(sizeof kEntropyLabel - 1 == 20);

const wchar_t kDescription[] = L"Kelvaron";

DATA_BLOB entropy_blob() {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(sizeof kEntropyLabel - 1);
  // DATA_BLOB has no const form; DPAPI only reads the entropy.
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropyLabel));
  return blob;
}

#if defined(KELVARON_TEST_BUILD)
// Null selects the system's functions; the pointer is not owned, so the table must outlive its
// use.
std::atomic<const DpapiCalls*> g_test_calls{nullptr};
#endif

BOOL call_protect(DATA_BLOB* in, DATA_BLOB* entropy, DATA_BLOB* out) {
#if defined(KELVARON_TEST_BUILD)
  if (const DpapiCalls* calls = g_test_calls.load())
    return calls->protect(in, kDescription, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
#endif
  // With UI forbidden, a call that would need a prompt fails instead of waiting for a user.
  return CryptProtectData(in, kDescription, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
}

BOOL call_unprotect(DATA_BLOB* in, DATA_BLOB* entropy, DATA_BLOB* out) {
#if defined(KELVARON_TEST_BUILD)
  if (const DpapiCalls* calls = g_test_calls.load())
    return calls->unprotect(in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
#endif
  return CryptUnprotectData(in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
}

}  // namespace

bool dpapi_protect(std::string_view plain, std::string* out) {
  if (out == nullptr) return false;
  // Cleared before the input is read, so `plain` must not view the string behind `out`.
  out->clear();
  if (plain.empty()) return true;
  if (plain.size() > 0x7FFFFFFFu) return false;
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(plain.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()));
  DATA_BLOB entropy = entropy_blob();
  DATA_BLOB blob{};
  if (!call_protect(&in, &entropy, &blob)) return false;
  std::string text;
  const bool ok = base64_encode(std::string_view(reinterpret_cast<const char*>(blob.pbData), blob.cbData), &text) &&
                  !text.empty();
  // Freed before the result is tested, so a failed encoding does not leak the blob.
  LocalFree(blob.pbData);
  if (!ok) return false;
  *out = std::move(text);
  return true;
}

bool dpapi_unprotect(std::string_view text, std::string* out) {
  if (out == nullptr) return false;
  out->clear();
  if (text.empty()) return true;
  std::string blob_bytes;
  // Non-empty text that decodes to no bytes is refused, as no protected blob is empty.
  if (!base64_decode(text, &blob_bytes) || blob_bytes.empty()) return false;
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(blob_bytes.size());
  in.pbData = reinterpret_cast<BYTE*>(blob_bytes.data());
  DATA_BLOB entropy = entropy_blob();
  DATA_BLOB plain{};
  if (!call_unprotect(&in, &entropy, &plain)) return false;
  if (plain.pbData != nullptr) {
    out->assign(reinterpret_cast<const char*>(plain.pbData), plain.cbData);
    // Wipes DPAPI's copy of the secret before its memory returns to the heap; the copy in `out` is
    // the caller's to wipe.
    SecureZeroMemory(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
  }
  return true;
}

#if defined(KELVARON_TEST_BUILD)
void set_dpapi_calls_for_tests(const DpapiCalls* calls) { g_test_calls.store(calls); }
#endif

}  // namespace kelvaron

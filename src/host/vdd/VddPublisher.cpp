// Trusting the driver catalog's signer on this computer, and taking back only
// a certificate that the installation itself added.
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include <cstdlib>
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "host/vdd/VddPackage.h"

namespace kelvaron {

namespace {

constexpr DWORD kMaxPublisherUnits = 256;

// The machine's own (registry) part of the trusted publishers: certificates
// are added there, and a certificate deleted through the system store's
// collection view stays in it under Wine.
HCERTSTORE open_trusted_publishers() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"TrustedPublisher");
}

// Two digits per byte, high half first: 0xA5 gives "a5", and a 20-byte SHA-1 gives the 40 digits
// that untrust_publisher asks for.
std::string hex_lower(const BYTE* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

// Takes the first signer's certificate out of the catalog, compares its display name with the
// expected one and adds it to the machine's store. install_driver calls it after verify_package
// has matched the catalog's digest. A true result with an empty `thumbprint` tells the caller that
// the certificate was there before and is not to be recorded as ours.
bool trust_publisher(const std::wstring& catalog, const std::wstring& publisher, std::wstring* thumbprint) {
  thumbprint->clear();
  HCERTSTORE message_store = nullptr;
  HCRYPTMSG message = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, catalog.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED | CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &message_store, &message,
                        nullptr)) {
    LOG_WARN("virtual display driver: the catalog is not a signed message (%lu)", GetLastError());
    return false;
  }
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = 0;
  // The first call asks only for the size; the second fills the buffer with a CERT_INFO whose
  // issuer and serial number pick the signer among the certificates carried in the message. The
  // structure points into its own buffer, so `info` must stay in place until the search is done.
  if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) && size > 0) {
    std::string info(size, '\0');
    if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size)) {
      certificate = CertFindCertificateInStore(message_store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                               CERT_FIND_SUBJECT_CERT, info.data(), nullptr);
    }
  }
  CryptMsgClose(message);
  if (!certificate) {
    CertCloseStore(message_store, 0);
    LOG_WARN("virtual display driver: the catalog's signer certificate is missing");
    return false;
  }
  wchar_t name[kMaxPublisherUnits + 1] = {};
  CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, kMaxPublisherUnits);
  BYTE hash[20] = {};
  DWORD hash_size = sizeof(hash);
  // The hash is fetched before the store is touched: without it a certificate could be added but
  // not recorded for removal, so a failure here refuses the publisher.
  const bool hashed = CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, hash, &hash_size) &&
                      hash_size == sizeof(hash);
  bool ok = false;
  // The name must match exactly, letter case included, and an empty expected name is refused.
  if (publisher.empty() || publisher != name || !hashed) {
    LOG_WARN("virtual display driver: unexpected signer \"%s\"", wide_to_utf8(name).c_str());
  } else if (HCERTSTORE trusted = open_trusted_publishers()) {
    // ADD_NEW refuses a certificate that is there already instead of replacing it, which is how
    // the two successful outcomes are told apart.
    if (CertAddCertificateContextToStore(trusted, certificate, CERT_STORE_ADD_NEW, nullptr)) {
      *thumbprint = utf8_to_wide(hex_lower(hash, sizeof(hash)));
      LOG_INFO("virtual display driver: publisher \"%s\" added to this computer's trusted publishers",
               wide_to_utf8(name).c_str());
      ok = true;
    } else if (GetLastError() == static_cast<DWORD>(CRYPT_E_EXISTS)) {
      LOG_INFO("virtual display driver: publisher \"%s\" was already trusted", wide_to_utf8(name).c_str());
      ok = true;
    } else {
      LOG_WARN("virtual display driver: cannot add the publisher certificate (%lu)", GetLastError());
    }
    CertCloseStore(trusted, 0);
  } else {
    // Reached only when the store did not open, so there is none to close.
    LOG_WARN("virtual display driver: cannot add the publisher certificate (%lu)", GetLastError());
  }
  CertFreeCertificateContext(certificate);
  CertCloseStore(message_store, 0);
  return ok;
}

// Turns the digits back into bytes, "a5" into 165, and returns without a log line, before the
// store is opened, when the length is not 40 or a pair is not read in full.
void untrust_publisher(const std::wstring& thumbprint) {
  if (thumbprint.size() != 40) return;
  BYTE hash[20] = {};
  for (size_t i = 0; i < 20; ++i) {
    const std::string pair = wide_to_utf8(thumbprint.substr(2 * i, 2));
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return;
    hash[i] = static_cast<BYTE>(value);
  }
  HCERTSTORE trusted = open_trusted_publishers();
  if (!trusted) return;
  CRYPT_HASH_BLOB blob{sizeof(hash), hash};
  // Searching by hash finds the recorded certificate itself; another one with the same publisher
  // name stays.
  PCCERT_CONTEXT certificate = CertFindCertificateInStore(trusted, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                          CERT_FIND_SHA1_HASH, &blob, nullptr);
  // CertDeleteCertificateFromStore frees the context, also on failure.
  if (!certificate) {
    LOG_WARN("virtual display driver: the publisher certificate to remove is not there (%lu)", GetLastError());
  } else if (CertDeleteCertificateFromStore(certificate)) {
    LOG_INFO("virtual display driver: publisher certificate removed from the trusted publishers");
  } else {
    LOG_WARN("virtual display driver: cannot remove the publisher certificate (%lu)", GetLastError());
  }
  CertCloseStore(trusted, 0);
}

}  // namespace kelvaron

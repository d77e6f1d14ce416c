// The driver package on the stand-in fixture (tests/fixtures/vdd): pinned
// digests, the catalog's signer trusted through Wine's crypt32 and the
// machine's TrustedPublisher store, a stand-in pnputil.exe in the prefix's
// system32 that records its arguments, and the registry record that removal
// undoes exactly.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "core/base/Hash.h"
#include "host/vdd/VddIds.h"
#include "host/vdd/VddPackage.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using kelvaron::VddPackageSystem;

// Handed to the code under test through system(), while record() and clean() use it directly, so
// all three must name the same key under HKEY_LOCAL_MACHINE. kelvaron.exe started as a process
// keeps its record under a key of its own.
const std::wstring kRecordKey = L"Software\\KelvaronTests\\Vdd";
// Must equal the signer's simple display name in the fixture catalog: trusted_count() and
// untrust_all() compare the whole string, case included.
const wchar_t kPublisher[] = L"Kelvaron Test Display Publisher";

// If the call fails, the zeroed buffer makes the result an empty string.
std::wstring system_dir() {
  wchar_t b[MAX_PATH] = {};
  GetSystemDirectoryW(b, MAX_PATH);
  return b;
}
std::wstring windows_dir() {
  wchar_t b[MAX_PATH] = {};
  GetWindowsDirectoryW(b, MAX_PATH);
  return b;
}

// Certificates named `name` in the machine's trusted publishers.
int trusted_count(const wchar_t* name) {
  // Opens the logical store, the merged view of the physical stores below it, so a certificate
  // counts wherever it was added for this machine.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"TrustedPublisher");
  // -1 keeps a store that could not be opened from passing for "no certificates" in the tests that
  // expect 0.
  if (!store) return -1;
  int n = 0;
  PCCERT_CONTEXT c = nullptr;
  // Each call frees the context passed in, so a loop that runs until null leaves nothing to
  // release.
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    wchar_t text[256] = {};
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text, 256);
    if (std::wstring(text) == name) ++n;
  }
  CertCloseStore(store, 0);
  return n;
}

// Deletes one match per pass and then enumerates afresh, since deleting uses up the context that
// the enumeration would need to go on. A pass without a match ends it.
void untrust_all(const wchar_t* name) {
  // Unlike trusted_count(), this opens the registry-backed physical store directly.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"TrustedPublisher");
  if (!store) return;
  for (;;) {
    PCCERT_CONTEXT found = nullptr;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
      wchar_t text[256] = {};
      CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text, 256);
      if (std::wstring(text) == name) {
        // Takes a reference of its own for the deletion. The enumeration's reference must be freed
        // by hand here, because the break skips the call that would have freed it.
        found = CertDuplicateCertificateContext(c);
        CertFreeCertificateContext(c);
        break;
      }
    }
    if (!found) break;
    // Frees the context even when it fails, so `found` must not be freed again.
    CertDeleteCertificateFromStore(found);
  }
  CertCloseStore(store, 0);
}

std::wstring record(const wchar_t* name) {
  wchar_t buffer[256] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kRecordKey.c_str(), name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr,
                   buffer, &size) != ERROR_SUCCESS) {
    return L"<none>";
  }
  return buffer;
}

// Keeps the low byte of each character, so it is right for ASCII names and paths only.
std::string narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s.push_back(static_cast<char>(c));
  return s;
}

// Each test gets a new fixture, but the certificate store, the registry, system32 and the INF
// folder are shared by the whole prefix. That is why clean() runs both before and after every
// test.
class VddPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring source = exe_dir() + L"\\vdd-fixture\\package";
    for (const wchar_t* name : {kelvaron::kVddInfName, kelvaron::kVddCatalogName, kelvaron::kVddLibraryName}) {
      ASSERT_TRUE(CopyFileW((source + L"\\" + name).c_str(), (idd_ / name).c_str(), FALSE)) << narrow(source);
    }
    pnputil_ = system_dir() + L"\\pnputil.exe";
    ASSERT_TRUE(CopyFileW((exe_dir() + L"\\pnputil_standin.exe").c_str(), pnputil_.c_str(), FALSE));
    // Clears what an earlier run that never reached TearDown may have left behind.
    clean();
  }
  void TearDown() override {
    clean();
    DeleteFileW(pnputil_.c_str());
  }
  // Ignores failures, since most of these things are usually absent.
  void clean() {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kRecordKey.c_str(), KEY_WOW64_64KEY, 0);
    untrust_all(kPublisher);
    // Covers oem40.inf to oem69.inf, which includes the names used below: 41, 44, 45 and 50. A
    // test that uses a number outside this range would leave its file behind.
    for (int n = 40; n < 70; ++n) DeleteFileW((windows_dir() + L"\\INF\\oem" + std::to_wstring(n) + L".inf").c_str());
    // Removes the folder only if it is empty.
    RemoveDirectoryW((system_dir() + L"\\DriverStore\\FileRepository\\mttvdd.inf_amd64_test").c_str());
  }

  // The lambda reads elevated_ when it is called, so a test may change it after building the
  // system. It holds `this`, so the result must not outlive the fixture.
  VddPackageSystem system() {
    VddPackageSystem s;
    s.package_folder = idd_.path();
    s.registry_key = kRecordKey;
    s.elevated = [this] { return elevated_; };
    return s;
  }
  std::string pnputil_calls() { return read_file(calls_); }

  TempDir idd_;
  TempDir scratch_;
  std::wstring calls_ = scratch_ / L"pnputil.txt";
  EnvOverride record_{L"KELVARON_PNPUTIL_RECORD", calls_};
  std::wstring pnputil_;
  bool elevated_ = true;
};

TEST_F(VddPackage, OneChangedByteRefusesBeforeAnythingIsTouched) {
  for (const wchar_t* name : {kelvaron::kVddInfName, kelvaron::kVddCatalogName, kelvaron::kVddLibraryName}) {
    SCOPED_TRACE(narrow(name));
    const std::wstring path = idd_ / name;
    const std::string good = read_file(path);
    std::string bad = good;
    // Flips one bit in the middle and leaves the length alone, so a check of names or sizes alone
    // would not notice.
    bad[bad.size() / 2] ^= 0x01;
    ASSERT_TRUE(write_file(path, bad));
    elevated_ = false;  // no elevation is ever asked for
    kelvaron::VddPaths paths;
    // Locating the package still succeeds, because it asks only whether the files are there;
    // verify_package() is what refuses the content.
    ASSERT_TRUE(kelvaron::locate_package(idd_.path(), &paths));
    EXPECT_FALSE(kelvaron::verify_package(paths));
    EXPECT_EQ(kelvaron::install_driver(system()), 2);
    EXPECT_EQ(trusted_count(kPublisher), 0);
    EXPECT_EQ(pnputil_calls(), "");
    EXPECT_EQ(record(L"Trusted"), L"<none>");
    // Puts the good bytes back, so that in the next round only the next file is wrong.
    ASSERT_TRUE(write_file(path, good));
  }
  DeleteFileW((idd_ / kelvaron::kVddLibraryName).c_str());
  kelvaron::VddPaths paths;
  EXPECT_FALSE(kelvaron::locate_package(idd_.path(), &paths));
  // A missing file gives the same code 2 as a changed one.
  EXPECT_EQ(kelvaron::install_driver(system()), 2);
}

TEST_F(VddPackage, InstallThenRemoveUndoesExactlyWhatWasAdded) {
  // Another program published a copy of the same driver earlier.
  const std::wstring foreign_inf = windows_dir() + L"\\INF\\oem41.inf";
  // The bytes are the same as in our own INF, so only the recorded name can tell the two published
  // copies apart at removal.
  ASSERT_TRUE(CopyFileW((idd_ / kelvaron::kVddInfName).c_str(), foreign_inf.c_str(), FALSE));

  ASSERT_EQ(kelvaron::install_driver(system()), 0);
  EXPECT_TRUE(kelvaron::package_installed());
  const std::wstring package = record(L"Package");
  EXPECT_EQ(package, L"oem50.inf");
  const std::wstring trusted = record(L"Trusted");
  // A SHA-1 thumbprint is 20 bytes, written as 40 hex digits.
  EXPECT_EQ(trusted.size(), 40u);
  EXPECT_EQ(trusted_count(kPublisher), 1);
  // Compares the whole record, so a second pnputil call during the install would fail here too.
  EXPECT_EQ(pnputil_calls(), "/add-driver " + narrow(idd_ / kelvaron::kVddInfName) + " /install\n");

  LogCapture log;
  EXPECT_EQ(kelvaron::install_driver(system()), 0);  // already in the store
  EXPECT_EQ(log.count("virtual display driver: already in this computer's driver store"), 1u);

  EXPECT_EQ(kelvaron::run_vdd_setup_item(L"vdd-off", system()), 0);
  // Searched for rather than compared, since the record still begins with the /add-driver line.
  EXPECT_NE(pnputil_calls().find("/delete-driver oem50.inf /uninstall /force\n"), std::string::npos);
  EXPECT_EQ(pnputil_calls().find("oem41"), std::string::npos);
  EXPECT_TRUE(file_exists(foreign_inf));
  EXPECT_EQ(record(L"Package"), L"<none>");
  EXPECT_EQ(record(L"Trusted"), L"<none>");
  EXPECT_EQ(trusted_count(kPublisher), 0);
  EXPECT_FALSE(kelvaron::package_installed());
  EXPECT_EQ(log.count("setup: virtual display driver removed (or was never installed)"), 1u);
}

TEST_F(VddPackage, AFailedAddTakesTheCertificateBack) {
  // Stays set to the end of the test, so the setup item further down meets the same failure.
  EnvOverride exit_code(L"KELVARON_PNPUTIL_EXIT", L"5");
  LogCapture log;
  EXPECT_EQ(kelvaron::install_driver(system()), 4);
  EXPECT_EQ(trusted_count(kPublisher), 0);
  EXPECT_EQ(record(L"Trusted"), L"<none>");
  EXPECT_EQ(record(L"Package"), L"<none>");
  // Checked before the setup item runs, because that tries the install a second time.
  EXPECT_EQ(log.count("virtual display driver: pnputil failed (exit 5)"), 1u);
  // The setup item turns install_driver's 4 into an exit code of its own, 9.
  EXPECT_EQ(kelvaron::run_vdd_setup_item(L"vdd", system()), 9);
  EXPECT_EQ(log.count("setup: virtual display driver not installed: the driver package could not be added"), 1u);
}

TEST_F(VddPackage, RestartRequiredCountsForInstallingOnly) {
  {
    EnvOverride exit_code(L"KELVARON_PNPUTIL_EXIT", L"3010");
    ASSERT_EQ(kelvaron::install_driver(system()), 0);
    EXPECT_EQ(record(L"Package"), L"oem50.inf");
    EXPECT_EQ(kelvaron::uninstall_driver(system()), 4);  // removal needs 0
  }
  EXPECT_EQ(record(L"Package"), L"oem50.inf");  // kept for the next try
  EXPECT_EQ(record(L"Trusted"), L"<none>");     // the certificate went anyway
  EXPECT_EQ(kelvaron::uninstall_driver(system()), 0);
  EXPECT_EQ(record(L"Package"), L"<none>");
}

// The certificate is there before the install, so no thumbprint is recorded under "Trusted", and
// the removal, which goes by that record, leaves it alone. TearDown deletes it afterwards.
TEST_F(VddPackage, AnAlreadyTrustedPublisherStaysTrusted) {
  std::wstring thumbprint;
  ASSERT_TRUE(kelvaron::trust_publisher(idd_ / kelvaron::kVddCatalogName, kPublisher, &thumbprint));
  ASSERT_EQ(trusted_count(kPublisher), 1);
  ASSERT_EQ(kelvaron::install_driver(system()), 0);
  EXPECT_EQ(record(L"Trusted"), L"<none>");
  ASSERT_EQ(kelvaron::uninstall_driver(system()), 0);
  EXPECT_EQ(trusted_count(kPublisher), 1);
}

TEST_F(VddPackage, ACatalogByAnotherSignerIsNotTrusted) {
  const std::wstring foreign = exe_dir() + L"\\vdd-fixture\\foreign\\mttvdd.cat";
  ASSERT_TRUE(CopyFileW(foreign.c_str(), (idd_ / kelvaron::kVddCatalogName).c_str(), FALSE));
  VddPackageSystem s = system();
  // Pins that match the foreign catalog, so only its signer is wrong.
  const std::string cat = read_file(idd_ / kelvaron::kVddCatalogName);
  // Without this pin the digest check would stop the install with 2 and the signer, which gives 3,
  // would never be looked at.
  s.pins.catalog = kelvaron::sha256_hex(cat.data(), cat.size());
  LogCapture log;
  EXPECT_EQ(kelvaron::install_driver(s), 3);
  EXPECT_EQ(log.count("virtual display driver: unexpected signer \"Another Display Publisher\""), 1u);
  EXPECT_EQ(trusted_count(L"Another Display Publisher"), 0);
  EXPECT_EQ(pnputil_calls(), "");
}

TEST_F(VddPackage, RemovalTakesOnlyARecordedInfThatIsStillOurs) {
  const std::wstring inf = idd_ / kelvaron::kVddInfName;
  const std::wstring oem44 = windows_dir() + L"\\INF\\oem44.inf";
  // The recorded name now holds another program's INF: it stays.
  ASSERT_TRUE(write_file(oem44, "[Version]\r\nSignature=\"$Windows NT$\"\r\n"));
  // The size is in bytes and includes the terminator: "oem44.inf" is 9 characters, so (9 + 1) * 2
  // = 20. The two calls below follow the same rule with 18 and 4.
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kRecordKey.c_str(), L"Package", REG_SZ, L"oem44.inf", 20), ERROR_SUCCESS);
  EXPECT_EQ(kelvaron::uninstall_driver(system()), 0);
  EXPECT_EQ(pnputil_calls(), "");
  EXPECT_TRUE(file_exists(oem44));
  // The record goes although no driver was removed; a stale name is not kept for another try.
  EXPECT_EQ(record(L"Package"), L"<none>");
  // A name that is no INF name is never passed on.
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kRecordKey.c_str(), L"Package", REG_SZ, L"..\\x.inf", 18), ERROR_SUCCESS);
  EXPECT_EQ(kelvaron::uninstall_driver(system()), 0);
  EXPECT_EQ(pnputil_calls(), "");
  // "?" looks the INF up.
  const std::wstring oem45 = windows_dir() + L"\\INF\\oem45.inf";
  ASSERT_TRUE(CopyFileW(inf.c_str(), oem45.c_str(), FALSE));
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kRecordKey.c_str(), L"Package", REG_SZ, L"?", 4), ERROR_SUCCESS);
  EXPECT_EQ(kelvaron::uninstall_driver(system()), 0);
  // No earlier step called pnputil, so this line is the entire record. The lookup passed over
  // oem44.inf, whose content is not ours, and found oem45.inf.
  EXPECT_EQ(pnputil_calls(), "/delete-driver oem45.inf /uninstall /force\n");
}

TEST_F(VddPackage, SetupItemsExitCodes) {
  {
    LogCapture log;
    EXPECT_EQ(kelvaron::run_vdd_setup_item(L"vdd-off", system()), 0);
    EXPECT_EQ(log.count("virtual display driver: nothing of ours to remove"), 1u);
  }
  elevated_ = false;
  EXPECT_EQ(kelvaron::run_vdd_setup_item(L"vdd", system()), 8);
  {
    EnvOverride dry(L"KELVARON_SETUP_DRY", L"1");
    LogCapture log;
    // elevated_ is still false here, so a dry run succeeds where the real item has just returned
    // 8.
    EXPECT_EQ(kelvaron::run_vdd_setup_item(L"vdd", system()), 0);
    EXPECT_EQ(log.count("(dry run)"), 1u);
  }
  elevated_ = true;
  // The program itself: nothing recorded under its own key, and no package
  // beside it.
  EXPECT_EQ(run_process(L"\"" + exe_dir() + L"\\kelvaron.exe\" --setup vdd-off"), 0u);
  EXPECT_EQ(run_process(L"\"" + exe_dir() + L"\\kelvaron.exe\" --setup vdd"), 9u);
}

}  // namespace
}  // namespace kvtest

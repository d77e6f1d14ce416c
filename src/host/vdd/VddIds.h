// What the program knows of the indirect display driver it ships beside the
// executable in the folder "idd": the package's file names, the identifiers
// the driver answers to, the publisher that signs its catalog and the digests
// of the three files.
#pragma once

namespace kelvaron {

constexpr wchar_t kVddFolderName[] = L"idd";
constexpr wchar_t kVddInfName[] = L"MttVDD.inf";
constexpr wchar_t kVddCatalogName[] = L"mttvdd.cat";
constexpr wchar_t kVddLibraryName[] = L"MttVDD.dll";

// Hardware and compatible identifier of the software device that gets the driver.
constexpr wchar_t kVddHardwareId[] = L"MttVDD";
// The text a published INF of this driver holds.
constexpr char kVddInfMark[] = "Root\\MttVDD";
// Part of the device identifier of the monitor the driver shows.
constexpr wchar_t kVddMonitorId[] = L"MTT1337";
// The driver store folders of the package begin with this (lower case).
constexpr wchar_t kVddStorePrefix[] = L"mttvdd.inf_";

// The software device.
constexpr wchar_t kVddEnumerator[] = L"KelvaronVdd";
constexpr wchar_t kVddInstance[] = L"KelvaronVdd";
constexpr wchar_t kVddParent[] = L"HTREE\\ROOT\\0";
constexpr wchar_t kVddDescription[] = L"Kelvaron Virtual Display";
// Lower-cased start of our own device's instance identifier.
constexpr wchar_t kVddOwnInstancePrefix[] = L"swd\\kelvaronvdd\\";

#ifdef KELVARON_TEST_BUILD
// The stand-in package of the tests (tests/fixtures/vdd): its catalog is signed
// by the test publisher, and these are the digests of its three files.
constexpr wchar_t kVddPublisher[] = L"Kelvaron Test Display Publisher";
constexpr char kVddInfSha256[] = "a8218416f8a185256c978fa71071dff1532521bc2ef06f0dc2c4e0c47abed16e";
constexpr char kVddCatalogSha256[] = "320c45a5594c1b60156331f146625398d6b2ffa1f60209b66df2f1f3ce655e0d";
constexpr char kVddLibrarySha256[] = "5ae4419fc636c8b3938b28b93bf4d5b86d72b731be320287ed5874c38291736a";
#else
// No driver package ships with this version: no digest is pinned, so no
// package verifies and the virtual display reports the driver as missing.
constexpr wchar_t kVddPublisher[] = L"";
constexpr char kVddInfSha256[] = "";
constexpr char kVddCatalogSha256[] = "";
constexpr char kVddLibrarySha256[] = "";
#endif

}  // namespace kelvaron

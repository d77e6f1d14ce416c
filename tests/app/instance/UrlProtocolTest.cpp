// The link protocol's registration in the current user's registry, with this
// test program as the running program file.
#include <gtest/gtest.h>

#include <string>

#include "InstanceTesting.h"
#include "app/shell/UrlProtocol.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

std::wstring module_path() {
  wchar_t path[520];
  const DWORD n = GetModuleFileNameW(nullptr, path, 520);
  return std::wstring(path, n);
}

bool same_time(const FILETIME& a, const FILETIME& b) { return CompareFileTime(&a, &b) == 0; }

DWORD value_type(const std::wstring& key, const wchar_t* name) {
  DWORD type = 0;
  RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, nullptr);
  return type;
}

void set_value(const std::wstring& key, DWORD type, const std::wstring& text) {
  RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, type, text.c_str(),
                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// The scheme's key, its marker value and the command that starts this
// program; nothing is written while it already says so, and a command of
// another type, too long or for another profile is written again.
TEST(UrlProtocol, RegistersOnceAndRewritesWhatDiffers) {
  kvtest::LogCapture log;
  kvtest::EnvOverride scheme(L"KELVARON_URL_REG_KEY", L"kvtestinproc");
  const std::wstring key = L"Software\\Classes\\kvtestinproc";
  const std::wstring command_key = key + L"\\shell\\open\\command";
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  const std::wstring command = L"\"" + module_path() + L"\" \"%1\"";

  ASSERT_TRUE(kelvaron::register_url_protocol({}));
  EXPECT_EQ(kelvaron::read_hkcu_default(key), L"URL:Kelvaron");
  EXPECT_EQ(kelvaron::read_hkcu_default(command_key), command);
  DWORD bytes = 0;
  DWORD type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"URL Protocol", RRF_RT_ANY, &type, nullptr, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(bytes, sizeof(wchar_t));
  EXPECT_EQ(log.count("url protocol: kvtestinproc:// links now open this program"), 1u);

  const FILETIME written = kvtest::key_last_write(command_key);
  ASSERT_TRUE(kelvaron::register_url_protocol({}));
  EXPECT_TRUE(same_time(kvtest::key_last_write(command_key), written));
  EXPECT_EQ(log.count("links now open this program"), 1u);

  set_value(command_key, REG_EXPAND_SZ, command);
  ASSERT_TRUE(kelvaron::register_url_protocol({}));
  EXPECT_EQ(value_type(command_key, nullptr), static_cast<DWORD>(REG_SZ));
  set_value(command_key, REG_SZ, command + std::wstring(1100, L' '));
  ASSERT_TRUE(kelvaron::register_url_protocol({}));
  EXPECT_EQ(kelvaron::read_hkcu_default(command_key), command);
  kelvaron::LaunchOptions named;
  named.profile = L"work";
  ASSERT_TRUE(kelvaron::register_url_protocol(named));
  EXPECT_EQ(kelvaron::read_hkcu_default(command_key), L"\"" + module_path() + L"\" --profile \"work\" \"%1\"");
  EXPECT_EQ(log.count("links now open this program"), 4u);
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

// Texts up to 2046 bytes with their NUL read; longer ones and other types
// read as empty.
TEST(UrlProtocol, ReadDefaultLimits) {
  const std::wstring key = L"Software\\Classes\\kvtestread";
  set_value(key, REG_SZ, std::wstring(1022, L'a'));
  EXPECT_EQ(kelvaron::read_hkcu_default(key), std::wstring(1022, L'a'));
  set_value(key, REG_SZ, std::wstring(1023, L'a'));
  EXPECT_EQ(kelvaron::read_hkcu_default(key), L"");
  const DWORD number = 7;
  RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_DWORD, &number, sizeof number);
  EXPECT_EQ(kelvaron::read_hkcu_default(key), L"");
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  EXPECT_EQ(kelvaron::read_hkcu_default(key), L"");
}

// Uninstalling removes the links only when they start the uninstalled file
// (letter case aside), and looks only at the real scheme.
TEST(UrlProtocol, UnregisterRemovesOnlyThisProgramsLinks) {
  kvtest::LogCapture log;
  kvtest::EnvOverride scheme(L"KELVARON_URL_REG_KEY", L"kvtestother");
  const std::wstring key = L"Software\\Classes\\kelvaron";
  set_value(key + L"\\shell\\open\\command", REG_SZ, L"\"C:\\Program Files\\Kelvaron\\Kelvaron.exe\" \"%1\"");
  kelvaron::unregister_url_protocol(L"D:\\Kelvaron\\Kelvaron.exe");
  EXPECT_FALSE(kelvaron::read_hkcu_default(key + L"\\shell\\open\\command").empty());
  kelvaron::unregister_url_protocol(L"c:\\program files\\kelvaron\\KELVARON.EXE");
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(log.count("url protocol: kelvaron:// links no longer open this program"), 1u);
}

}  // namespace

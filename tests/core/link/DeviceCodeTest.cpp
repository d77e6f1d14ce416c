/*
 * Checks how the nine-digit device code is created, read, promoted and confirmed in device.id, and
 * how it appears in the device facts. The file holds the code, then a status line, then optionally
 * a pending code that the server has assigned. Settling at start reads the file, puts a pending
 * code in place of the current one and creates a local code where no valid one is found. A server
 * verdict later rewrites the status or adds the pending code, which the next settling picks up.
 * Most tests work on a file in a temporary folder and compare its exact bytes.
 */
#include <gtest/gtest.h>

#include "core/link/Identity.h"
#include "core/net/Net.h"
#include "core/store/Settings.h"
#include "core/base/Text.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using kvtest::TempDir;

namespace {

bool nine_digits(const std::string& s) {
  // The size is tested first, so s[0] is never read from an empty string. A leading zero is
  // refused too: "012345678" is no valid code.
  return s.size() == 9 && s.find_first_not_of("0123456789") == std::string::npos && s[0] != '0';
}

TEST(DeviceCode, MissingFileCreatesALocalCode) {
  TempDir dir;
  const std::wstring path = dir / L"device.id";
  kvtest::LogCapture log;
  const DeviceCodeFile settled = settle_device_code_at(path);
  ASSERT_TRUE(nine_digits(settled.code)) << settled.code;
  EXPECT_FALSE(settled.confirmed);
  EXPECT_EQ(kvtest::read_file(path), settled.code + "\nlocal\n");
  EXPECT_NE(log.text().find("device code created " + settled.code + " (local, not yet confirmed by server)"),
            std::string::npos);
  // The next start keeps it.
  EXPECT_EQ(settle_device_code_at(path).code, settled.code);
}

TEST(DeviceCode, PendingCodeIsPromotedAtStart) {
  TempDir dir;
  const std::wstring path = dir / L"device.id";
  // The blank line and the CR LF ends are tolerated when read; the rewritten file has plain LF
  // ends and no third field, so the promotion cannot happen twice.
  ASSERT_TRUE(kvtest::write_file(path, "123456789\r\nconfirmed\r\n\r\n987654321\r\n"));
  kvtest::LogCapture log;
  const DeviceCodeFile settled = settle_device_code_at(path);
  EXPECT_EQ(settled.code, "987654321");
  EXPECT_TRUE(settled.confirmed);
  EXPECT_TRUE(settled.pending.empty());
  EXPECT_EQ(kvtest::read_file(path), "987654321\nconfirmed\n");
  EXPECT_NE(log.text().find("device code 123456789 -> 987654321 (assigned by server)"), std::string::npos);
}

TEST(DeviceCode, ReadsLinesFieldByField) {
  // Each field is judged by itself. A bad code line comes back empty while the status and the
  // pending code after it are still read; the status must match in exact case, and a code with
  // eight digits or a trailing space counts as absent.
  struct Case {
    const char* file;
    const char* code;
    bool confirmed;
    const char* pending;
  } cases[] = {
      {"123456789\nconfirmed\n", "123456789", true, ""},
      {"123456789\nConfirmed\n", "123456789", false, ""},
      {"123456789\nlocal\n12345678\n", "123456789", false, ""},
      {"12345678\nconfirmed\n555555555", "", true, "555555555"},
      {"123456789 \nlocal\n", "", false, ""},
      {"", "", false, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(kvtest::write_file(dir / L"device.id", c.file));
    const DeviceCodeFile r = load_device_code_at(dir / L"device.id");
    EXPECT_EQ(r.code, c.code) << c.file;
    EXPECT_EQ(r.confirmed, c.confirmed) << c.file;
    EXPECT_EQ(r.pending, c.pending) << c.file;
  }
}

TEST(DeviceCode, DamagedCodeLineIsReplaced) {
  TempDir dir;
  const std::wstring path = dir / L"device.id";
  ASSERT_TRUE(kvtest::write_file(path, "12x456789\nconfirmed\n"));
  const DeviceCodeFile settled = settle_device_code_at(path);
  ASSERT_TRUE(nine_digits(settled.code));
  // The old "confirmed" belonged to the lost code, so the new one starts as local.
  EXPECT_EQ(kvtest::read_file(path), settled.code + "\nlocal\n");
}

// Other people know the device by this code: a file that cannot be read at the
// moment is never replaced; the process runs with a code of its own meanwhile.
TEST(DeviceCode, LockedFileIsLeftAlone) {
  TempDir dir;
  const std::wstring path = dir / L"device.id";
  ASSERT_TRUE(kvtest::write_file(path, "123456789\nconfirmed\n"));
  {
    kvtest::HeldFile holder(path);
    ASSERT_TRUE(holder.held());
    const DeviceCodeFile settled = settle_device_code_at(path);
    EXPECT_TRUE(nine_digits(settled.code));
    EXPECT_NE(settled.code, "123456789");
    // A verdict that arrives while the file is held must not write either, or it would replace a
    // code that was merely unreadable.
    confirm_device_code_at(path, "555555555", settled.code);
  }
  EXPECT_EQ(kvtest::read_file(path), "123456789\nconfirmed\n");
  EXPECT_EQ(settle_device_code_at(path).code, "123456789");
}

TEST(DeviceCode, ServerVerdicts) {
  TempDir dir;
  const std::wstring path = dir / L"device.id";
  ASSERT_TRUE(kvtest::write_file(path, "123456789\nlocal\n"));

  // A verdict that is no nine-digit code is ignored and the file keeps its bytes.
  confirm_device_code_at(path, "12345678", "123456789");
  EXPECT_EQ(kvtest::read_file(path), "123456789\nlocal\n");

  kvtest::LogCapture log;
  confirm_device_code_at(path, "123456789", "123456789");
  EXPECT_EQ(kvtest::read_file(path), "123456789\nconfirmed\n");
  EXPECT_NE(log.text().find("device code 123456789 confirmed by server"), std::string::npos);

  // The code in use does not change while the process runs; the assigned one is only noted as the
  // third line.
  confirm_device_code_at(path, "222333444", "123456789");
  EXPECT_EQ(kvtest::read_file(path), "123456789\nconfirmed\n222333444\n");
  EXPECT_NE(log.text().find("device code 123456789 is taken on the server, 222333444 takes effect on next start"),
            std::string::npos);

  // Without a file, the running code is the one judged.
  TempDir other;
  confirm_device_code_at(other / L"device.id", "777777777", "777777777");
  EXPECT_EQ(kvtest::read_file(other / L"device.id"), "777777777\nconfirmed\n");
}

TEST(DeviceFacts, DescribeThisDevice) {
  const DeviceFacts facts = local_device_facts();
  EXPECT_EQ(facts.code, device_code().code);
  ASSERT_TRUE(nine_digits(facts.code));
  EXPECT_EQ(facts.code_display, facts.code.substr(0, 3) + " " + facts.code.substr(3, 3) + " " + facts.code.substr(6));
  wchar_t name[16];
  DWORD length = 16;
  // Going in, the length is the buffer size with room for the terminator; coming out, it is the
  // name's length without it, which the next line relies on.
  ASSERT_TRUE(GetComputerNameW(name, &length));
  EXPECT_EQ(facts.name, wide_to_utf8(std::wstring(name, length)));
  EXPECT_EQ(facts.addresses, local_ipv4_addresses());
  EXPECT_EQ(facts.port, load_settings().port);
  // The process-wide code is settled once and is what device.id holds.
  EXPECT_EQ(load_device_code().code, facts.code);
  EXPECT_EQ(local_device_facts().code, facts.code);
}

}  // namespace

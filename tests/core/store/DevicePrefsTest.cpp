/*
 * Tests DevicePrefs, which keeps small settings and protected passwords for each device in
 * device_prefs.json. A device is found by a key made from its code or address, so different
 * spellings reach the same entry, and each change is written to the file at once. The tests
 * compare what the calls report with what is on disk, because a caller that clears a password must
 * not be told it is gone while the file still has it. A held file is tried again at the next
 * change, while a damaged one is left alone for the rest of the run.
 */
#include <gtest/gtest.h>

#include "core/store/DevicePrefs.h"
#include "core/base/Dpapi.h"
#include "StoreFiles.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using kvtest::count_of;
using kvtest::read_json;
using kvtest::write_json;
using nlohmann::json;

namespace {

constexpr const char* kUnreadable = "device_prefs.json unreadable, per-device preferences are read-only this run";

class DevicePrefsTest : public ::testing::Test {
 protected:
  // The replacement calls live in a local variable of one test, so the pointer to them must not
  // stay set once that test has ended.
  void TearDown() override { set_dpapi_calls_for_tests(nullptr); }
  std::wstring path() const { return dir_ / L"device_prefs.json"; }

  kvtest::TempDir dir_;
  kvtest::LogCapture log_;
};

TEST(DevicePrefsKeyTest, CodesAndAddressLikeKeys) {
  // A code loses its blanks and dashes, and an address is trimmed and lower-cased. An empty key
  // means the text cannot name a device, as with an inner blank, a non-ASCII letter or more than
  // 128 characters.
  struct Case {
    std::string text;
    std::string key;
  } cases[] = {
      {"123 456 789", "123456789"},
      {"123-456-789", "123456789"},
      {" \tHost.Example:8080\r\n", "host.example:8080"},
      {"10.0.0.1", "10.0.0.1"},
      {"a b", ""},
      {"caf\xC3\xA9", ""},
      {"", ""},
      {std::string(128, 'h'), std::string(128, 'h')},
      {std::string(129, 'h'), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_prefs_key(c.text), c.key) << c.text;
  }
}

TEST_F(DevicePrefsTest, WritesSortedOneSpaceIndentedFileAndReadsItBack) {
  {
    DevicePrefs prefs(path());
    prefs.set("123-456-789", "xfer_dir", "C:\\Users\\u\\\xE4\xB8\x8B\xE8\xBD\xBD");
    // Another spelling of the same code, so both settings must end up under 123456789.
    prefs.set("123 456 789", "window", "1,2,3,4");
    prefs.set_bool("Host.Example", "notify", 3);
    prefs.set("a b", "mac", "ignored: no usable key");
  }
  const std::string text = kvtest::read_file(path());
  // Sorted keys, one-space indent, non-ASCII text as plain UTF-8.
  EXPECT_EQ(text.rfind("{\n \"devices\": {\n  \"123456789\": {\n   \"window\": \"1,2,3,4\",\n   \"xfer_dir\"", 0), 0u)
      << text;
  EXPECT_NE(text.find("\xE4\xB8\x8B\xE8\xBD\xBD"), std::string::npos);
  const json doc = json::parse(text);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["devices"].size(), 2u);
  EXPECT_EQ(doc["devices"]["host.example"]["notify"], 3);

  DevicePrefs again(path());
  EXPECT_EQ(again.get("123456789", "xfer_dir"), "C:\\Users\\u\\\xE4\xB8\x8B\xE8\xBD\xBD");
  EXPECT_EQ(again.get(" 123 456 789 ", "window"), "1,2,3,4");
  // The number comes back as it was stored, 3 and not 1.
  EXPECT_EQ(again.get_bool("HOST.EXAMPLE", "notify"), 3);
  EXPECT_EQ(again.get("123456789", "notify"), "");  // not a string
  EXPECT_EQ(again.get_bool("123456789", "missing"), 0);
  EXPECT_EQ(again.notify_devices(), std::vector<std::string>{"host.example"});
}

TEST_F(DevicePrefsTest, EmptyDevicesAreDroppedAndNeverWritten) {
  // Besides an empty device, the file has a key with blanks, a value that is no object and a key
  // that cannot be used. Only "222 222 222" survives the reading, under its plain code.
  ASSERT_TRUE(write_json(path(), {{"devices",
                                   {{"111111111", json::object()},
                                    {"222 222 222", {{"mac", "aa-bb"}}},
                                    {"333333333", "not an object"},
                                    {"bad key", {{"mac", "x"}}}}},
                                  {"version", 1},
                                  {"other", true}}));
  DevicePrefs prefs(path());
  EXPECT_EQ(prefs.get("222222222", "mac"), "aa-bb");
  prefs.set_bool("444444444", "notify", 1);
  prefs.set_bool("444444444", "notify", 0);  // its only preference: the device goes
  prefs.set("222222222", "mac", "");
  const json doc = read_json(path());
  // Comparing the whole document also shows that the unknown "other" field is not carried over.
  EXPECT_EQ(doc, json({{"devices", json::object()}, {"version", 1}})) << doc.dump();
}

TEST_F(DevicePrefsTest, LongValuesAreIgnored) {
  DevicePrefs prefs(path());
  prefs.set("123456789", "session", std::string(kMaxPrefValueBytes, 's'));
  // One byte too many, and the call changes nothing: the earlier value is neither cut nor cleared.
  prefs.set("123456789", "session", std::string(kMaxPrefValueBytes + 1, 't'));
  EXPECT_EQ(prefs.get("123456789", "session"), std::string(kMaxPrefValueBytes, 's'));
}

// Gives codes of nine digits, 100000005 for 5, so that their order as text is also their order as
// numbers.
std::string code_of(int i) { return std::to_string(100000000 + i); }

TEST_F(DevicePrefsTest, HoldsAtMost1024Devices) {
  json devices = json::object();
  // Six devices more than the limit, so the codes for 1024 to 1029 have no room.
  for (int i = 0; i < 1030; ++i) devices[code_of(i)] = {{"mac", "m" + std::to_string(i)}};
  ASSERT_TRUE(write_json(path(), {{"devices", devices}}));
  DevicePrefs prefs(path());
  // The first 1024 in key order are kept; the rest are not read.
  EXPECT_EQ(prefs.get(code_of(1023), "mac"), "m1023");
  EXPECT_EQ(prefs.get(code_of(1024), "mac"), "");
  prefs.set(code_of(1029), "mac", "new");  // a further device is not stored
  EXPECT_EQ(prefs.get(code_of(1029), "mac"), "");
  prefs.set(code_of(5), "xfer_dir", "D:\\");  // a held one still changes
  const json doc = read_json(path());
  EXPECT_EQ(doc["devices"].size(), kMaxPrefDevices);
  EXPECT_EQ(doc["devices"][code_of(5)]["xfer_dir"], "D:\\");
  EXPECT_FALSE(doc["devices"].contains(code_of(1029)));
  // The password would not be stored, so the call must not report it as remembered.
  EXPECT_FALSE(prefs.remember_password(code_of(1029), "secret"));
}

TEST_F(DevicePrefsTest, RemembersAndClearsProtectedPasswords) {
  DevicePrefs prefs(path());
  ASSERT_TRUE(prefs.remember_password("123 456 789", "p\xC3\xA4ss"));
  const std::string stored = read_json(path())["devices"]["123456789"]["pw_enc"];
  // The password must not appear in readable form in the file.
  EXPECT_EQ(stored.find("p\xC3\xA4ss"), std::string::npos);
  std::string plain;
  ASSERT_TRUE(dpapi_unprotect(prefs.get("123456789", "pw_enc"), &plain));
  EXPECT_EQ(plain, "p\xC3\xA4ss");

  // An empty password clears the stored one. It was the only setting of this device, so the device
  // goes from the file too.
  EXPECT_TRUE(prefs.remember_password("123456789", ""));
  EXPECT_FALSE(read_json(path())["devices"].contains("123456789"));
  EXPECT_TRUE(prefs.remember_password("123456789", ""));  // nothing left to clear
  EXPECT_FALSE(prefs.remember_password("not a device", "x"));

  // A password whose protected text would pass the value limit is refused,
  // not reported as remembered.
  std::string cjk;
  // 127 characters of three bytes make 381 bytes, and protection adds to that length.
  for (int i = 0; i < 127; ++i) cjk += "\xE5\xAF\x86";
  EXPECT_FALSE(prefs.remember_password("123456789", cjk));
  EXPECT_EQ(prefs.get("123456789", "pw_enc"), "");
}

BOOL WINAPI failing_protect(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  // Windows functions leave their reason in the last error, so the replacement sets one as well.
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

TEST_F(DevicePrefsTest, DpapiFailureRemembersNothing) {
  const DpapiCalls calls{failing_protect, nullptr};
  set_dpapi_calls_for_tests(&calls);
  DevicePrefs prefs(path());
  EXPECT_FALSE(prefs.remember_password("123456789", "secret"));
  // A failed protection must not leave a file behind, least of all one with the plain password.
  EXPECT_FALSE(kvtest::file_exists(path()));
  EXPECT_EQ(count_of(log_.text(), "DPAPI unavailable, the password is not remembered"), 1u);
}

TEST_F(DevicePrefsTest, FileLockedAtFirstUseRefusesChangesUntilItCanBeReadAgain) {
  {
    DevicePrefs writer(path());
    ASSERT_TRUE(writer.remember_password("123456789", "secret"));
    ASSERT_TRUE(writer.set("123456789", "logon_pw", "protected logon"));
    ASSERT_TRUE(writer.set_bool("123456789", "notify", 1));
  }
  const std::string before = kvtest::read_file(path());
  // The file is read at first use, which here falls inside the hold below.
  DevicePrefs prefs(path());
  {
    kvtest::HeldFile holder(path());
    ASSERT_TRUE(holder.held());
    // While the file cannot be read, a stored value looks the same as a missing one.
    EXPECT_EQ(prefs.get("123456789", "pw_enc"), "");
    EXPECT_TRUE(prefs.notify_devices().empty());
    EXPECT_FALSE(prefs.set("123456789", "mac", "aa"));
    // The protected secrets are still on disk: no clearing may report success.
    EXPECT_FALSE(prefs.set("123456789", "logon_pw", ""));
    EXPECT_FALSE(prefs.set_bool("123456789", "notify", 0));
    EXPECT_FALSE(prefs.remember_password("123456789", ""));
    EXPECT_FALSE(prefs.forget("123456789"));
    ASSERT_TRUE(holder.release());
  }
  EXPECT_EQ(kvtest::read_file(path()), before);
  // Released: the next change reads the file and goes through.
  EXPECT_TRUE(prefs.set("123456789", "logon_pw", ""));
  EXPECT_TRUE(prefs.set("123456789", "mac", "aa"));
  const json doc = read_json(path());
  EXPECT_FALSE(doc["devices"]["123456789"].contains("logon_pw"));
  // The change after the release started from the file's content. Had it started from the empty
  // state seen during the hold, the password would be lost.
  EXPECT_NE(doc["devices"]["123456789"].value("pw_enc", ""), "") << "what was not changed stays";
  EXPECT_EQ(prefs.notify_devices(), std::vector<std::string>{"123456789"});
  EXPECT_EQ(count_of(log_.text(), "device_prefs.json cannot be opened; not saving per-device preferences until it can"),
            1u);
}

TEST_F(DevicePrefsTest, DamagedFileIsNeverOverwritten) {
  // Valid JSON, but an array where an object is needed, so it counts as damaged.
  ASSERT_TRUE(kvtest::write_file(path(), "[1, 2]"));
  DevicePrefs prefs(path());
  EXPECT_FALSE(prefs.set("123456789", "mac", "aa"));
  EXPECT_FALSE(prefs.forget("123456789"));
  EXPECT_EQ(kvtest::read_file(path()), "[1, 2]");
  // No copy is made here, unlike for devices.json. The file itself is kept, and changes are
  // refused instead.
  EXPECT_FALSE(kvtest::file_exists(path() + L".bad"));
  EXPECT_EQ(count_of(log_.text(), kUnreadable), 1u);
}

TEST_F(DevicePrefsTest, FailedWriteIsReportedAndCaughtUpLater) {
  DevicePrefs prefs(path());
  ASSERT_TRUE(prefs.remember_password("123456789", "secret"));
  prefs.set("987654321", "mac", "aa");
  {
    kvtest::HeldFile holder(path());
    ASSERT_TRUE(holder.held());
    // The value leaves memory although the write fails, and false tells the caller that the file
    // still has it. DeviceBook does the opposite and takes a failed change back.
    EXPECT_FALSE(prefs.remember_password("123456789", ""));
    EXPECT_FALSE(prefs.forget("987654321"));
    EXPECT_EQ(prefs.get("123456789", "pw_enc"), "");  // gone from memory already
  }
  EXPECT_NE(read_json(path())["devices"]["123456789"].value("pw_enc", ""), "");
  // Asking again, with nothing left in memory, still writes the file.
  EXPECT_TRUE(prefs.remember_password("123456789", ""));
  // This one write also carries out the earlier forget of 987654321, since the whole state in
  // memory is saved.
  EXPECT_EQ(read_json(path()), json({{"devices", json::object()}, {"version", 1}}));
  // One line each for the failed clearing and the failed forget.
  EXPECT_EQ(count_of(log_.text(), "device_prefs.json write failed"), 2u);
}

TEST_F(DevicePrefsTest, ForgetRemovesEveryPreference) {
  DevicePrefs prefs(path());
  ASSERT_TRUE(prefs.remember_password("123456789", "secret"));
  prefs.set("123456789", "logon_pw", "protected elsewhere");
  prefs.set("555555555", "mac", "bb");
  EXPECT_TRUE(prefs.forget("123-456-789"));
  // Forgetting a device that is already gone succeeds, so a caller may repeat the call.
  EXPECT_TRUE(prefs.forget("123456789"));
  const json doc = read_json(path());
  EXPECT_FALSE(doc["devices"].contains("123456789"));
  EXPECT_EQ(doc["devices"]["555555555"]["mac"], "bb");
}

}  // namespace

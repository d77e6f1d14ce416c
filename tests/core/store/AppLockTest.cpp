#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "core/store/AppLock.h"
#include "core/base/Random.h"
#include "core/base/Text.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using Json = nlohmann::json;

namespace {

// Made with Python's hashlib.pbkdf2_hmac("sha256", ..., bytes(range(16)), 1000).
const char kSalt[] = "000102030405060708090a0b0c0d0e0f";
// Each key is 64 hex digits, or 32 bytes, the full length of a SHA-256 result. The cases below
// that shorten a key or change its last digit count on this length.
const char kKeyAscii[] = "9b9427bf28c997988c4354cd39163d55d854c8cb52b5a9f265a24e9e60e5238d";  // "Lock-Pass-1"
const char kKeyCjk[] = "eb9727850432f7879ea5f91c46719196143775303f814760a4a6507b8a1feb62";    // "锁密码" in UTF-8

// Joins the four fields with '$' and checks none of them, so the same helper builds valid and
// malformed verifiers. verifier("999", kSalt, kKeyAscii) starts with "pbkdf2-sha256$999$0001".
std::string verifier(const std::string& count, const std::string& salt, const std::string& key) {
  return "pbkdf2-sha256$" + count + "$" + salt + "$" + key;
}

// Reports failure and leaves the buffer as it was, so a caller that ignored the result would work
// with bytes that were never filled.
bool failing_source(void*, size_t) { return false; }

TEST(LockVerifier, NewVerifierHasTheStoredFormatAndChecks) {
  const std::string v = make_lock_verifier(L"Lock-Pass-1");
  // regex_match has to cover the whole string, so extra text at either end fails too. The 32 hex
  // digits are a 16-byte salt.
  EXPECT_TRUE(std::regex_match(v, std::regex("pbkdf2-sha256\\$150000\\$[0-9a-f]{32}\\$[0-9a-f]{64}"))) << v;
  EXPECT_TRUE(check_lock_verifier(v, L"Lock-Pass-1"));
  EXPECT_FALSE(check_lock_verifier(v, L"Lock-Pass-2"));
  EXPECT_FALSE(check_lock_verifier(v, L""));
  EXPECT_NE(make_lock_verifier(L"Lock-Pass-1"), v) << "each verifier has its own salt";
}

TEST(LockVerifier, FailingRandomGivesNoVerifier) {
  set_random_source_for_tests(&failing_source);
  EXPECT_EQ(make_lock_verifier(L"Lock-Pass-1"), "");
  // The source is shared by the whole process, and later tests need random salts again. The check
  // above is an EXPECT, not an ASSERT, so this line is reached even when that check fails.
  set_random_source_for_tests(nullptr);
}

TEST(LockVerifier, ChecksKnownAnswersAndRejectsMalformedVerifiers) {
  EXPECT_TRUE(check_lock_verifier(verifier("1000", kSalt, kKeyAscii), L"Lock-Pass-1"));
  // A leading zero in the count and upper-case hex in the salt are both accepted: "01000" is read
  // as 1000 and the salt gives the same 16 bytes.
  EXPECT_TRUE(check_lock_verifier(verifier("01000", "000102030405060708090A0B0C0D0E0F", kKeyAscii), L"Lock-Pass-1"));
  // The wide text has to be turned into UTF-8 before hashing, or the key would differ from the
  // known one.
  EXPECT_TRUE(check_lock_verifier(verifier("1000", kSalt, kKeyCjk), L"\u9501\u5bc6\u7801"));
  std::string flipped = kKeyAscii;
  // Index 63 is the last digit of the key. It is 'd' here and becomes '0', so the verifier keeps
  // its form and only the comparison of keys can refuse it.
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  // The password tried is the right one for every entry, so a refusal comes from the verifier
  // text. "000001000" has the value 1000, just as "01000" above, yet its nine characters are too
  // many.
  const std::string bad[] = {
      "",
      verifier("999", kSalt, kKeyAscii),
      verifier("5000001", kSalt, kKeyAscii),
      verifier("000001000", kSalt, kKeyAscii),  // nine characters
      verifier("+1000", kSalt, kKeyAscii),
      verifier("", kSalt, kKeyAscii),
      verifier("1000", std::string(kSalt).substr(2), kKeyAscii),  // 15-byte salt
      verifier("1000", std::string(kSalt) + "10", kKeyAscii),
      verifier("1000", kSalt, std::string(kKeyAscii).substr(2)),
      verifier("1000", kSalt, flipped),
      verifier("1000", kSalt, kKeyAscii) + "$",
      "pbkdf2-sha1$1000$" + std::string(kSalt) + "$" + kKeyAscii,
      "1000$" + std::string(kSalt) + "$" + kKeyAscii,
  };
  for (const std::string& v : bad) EXPECT_FALSE(check_lock_verifier(v, L"Lock-Pass-1")) << v;
}

TEST(LockAttempts, WrongPasswordsWaitLongerAndLongerUntilTheRightOne) {
  AppLock lock;
  lock.verifier = verifier("1000", kSalt, kKeyAscii);
  int64_t now = 1700000000;
  // Seconds to wait after each wrong password in a row. The first four cost nothing, the fifth
  // costs 30, and from the ninth on the wait stays at 900.
  const int64_t waits[] = {0, 0, 0, 0, 30, 60, 120, 300, 900, 900, 900};
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(lock.try_unlock(L"wrong", now), kUnlockWrongPassword);
    EXPECT_EQ(lock.fails, static_cast<int32_t>(i + 1));
    // A retry_at of 0 means that no wait is running.
    EXPECT_EQ(lock.retry_at, waits[i] ? now + waits[i] : 0);
    // One second before the end is still inside the wait. Attempts made then leave the count
    // alone, so impatient typing does not lengthen the next wait.
    if (waits[i]) {
      // During the wait nothing is checked, not even the right password.
      EXPECT_EQ(lock.try_unlock(L"wrong", now + waits[i] - 1), kUnlockWaiting);
      EXPECT_EQ(lock.try_unlock(L"Lock-Pass-1", now + waits[i] - 1), kUnlockWaiting);
      EXPECT_EQ(lock.fails, static_cast<int32_t>(i + 1));
      // Moves the clock to exactly retry_at, where the next password is checked again. The fifth
      // failure at 1700000000 sets retry_at to 1700000030, and the sixth attempt is made at that
      // second.
      now += waits[i];
    }
  }
  EXPECT_EQ(lock.try_unlock(L"Lock-Pass-1", now), kUnlockOk);
  EXPECT_EQ(lock.fails, 0);
  EXPECT_EQ(lock.retry_at, 0);

  // The count stops at its maximum instead of growing. retry_at is 0 after the success above, so
  // this attempt is checked at once.
  lock.fails = kMaxLockFails;
  EXPECT_EQ(lock.try_unlock(L"wrong", now), kUnlockWrongPassword);
  EXPECT_EQ(lock.fails, kMaxLockFails);
}

TEST(LockAttempts, WaitFromAClockSetBackIsCutToTheLongestWait) {
  AppLock lock;
  lock.verifier = verifier("1000", kSalt, kKeyAscii);
  const int64_t now = 1700000000;
  // Thirty days ahead is more than a wrong password can cause. The attempt still answers that it
  // is waiting, but it also shortens the stored wait, and that lets the second attempt succeed.
  lock.retry_at = now + 30 * 86400;
  EXPECT_EQ(lock.try_unlock(L"Lock-Pass-1", now), kUnlockWaiting);
  EXPECT_EQ(lock.retry_at, now + kLockMaxWaitSeconds);
  EXPECT_EQ(lock.try_unlock(L"Lock-Pass-1", now + kLockMaxWaitSeconds), kUnlockOk);
}

// Members are destroyed in reverse order, so the directory is removed while the log capture still
// exists.
class AppLockFileTest : public ::testing::Test {
 protected:
  std::wstring path() const { return dir_ / L"lock.json"; }
  kvtest::LogCapture log_;
  kvtest::TempDir dir_;
};

TEST_F(AppLockFileTest, MissingFileGivesDefaults) {
  // Starts as the opposite of the expected result, so the check fails if the load leaves the flag
  // unset.
  bool unreadable = true;
  const AppLock lock = load_app_lock(path(), &unreadable);
  EXPECT_FALSE(unreadable);
  EXPECT_FALSE(lock.enabled);
  EXPECT_TRUE(lock.on_start);
  EXPECT_TRUE(lock.on_hide);
  EXPECT_EQ(lock.idle_minutes, 5);
  EXPECT_TRUE(lock.os_unlock);
  EXPECT_EQ(lock.verifier, "");
  // A missing file is the normal first start and must not be logged.
  EXPECT_EQ(log_.text(), "");
}

TEST_F(AppLockFileTest, SavesAndLoadsWithNormalisedValues) {
  AppLock lock;
  lock.enabled = true;
  lock.on_hide = false;
  lock.idle_minutes = 15;
  lock.show_code = true;
  lock.verifier = make_lock_verifier(L"Lock-Pass-1");
  lock.locked = true;
  lock.fails = 6;
  lock.retry_at = wall_ms() / 1000 + 60;
  ASSERT_TRUE(save_app_lock(path(), lock));
  const Json doc = Json::parse(kvtest::read_file(path()));
  // Flags are stored as 1 and 0. Parsed objects are compared, so the order of keys in this text
  // does not matter.
  EXPECT_EQ(doc, Json::parse(R"({"enabled": 1, "on_start": 1, "on_hide": 0, "idle_minutes": 15, "show_code": 1,
                                 "os_unlock": 1, "locked": 1, "fails": 6, "verifier": ")" + lock.verifier +
                             R"(", "retry_at": )" + std::to_string(lock.retry_at) + "}"));
  // The comparison above cannot see layout, so the two-space indent is checked on the raw text.
  EXPECT_EQ(kvtest::read_file(path()).substr(0, 4), "{\n  ");
  const AppLock back = load_app_lock(path());
  EXPECT_TRUE(back.enabled && back.on_start && !back.on_hide && back.show_code && back.os_unlock && back.locked);
  EXPECT_EQ(back.idle_minutes, 15);
  EXPECT_EQ(back.verifier, lock.verifier);
  EXPECT_EQ(back.fails, 6);
  EXPECT_EQ(back.retry_at, lock.retry_at);

  // Saving corrects values as well: 7 minutes falls back to 5, 5000 failures are cut to 1000 and a
  // negative time becomes 0.
  AppLock odd;
  odd.idle_minutes = 7;
  odd.fails = 5000;
  odd.retry_at = -5;
  ASSERT_TRUE(save_app_lock(path(), odd));
  const Json written = Json::parse(kvtest::read_file(path()));
  EXPECT_EQ(written["idle_minutes"], 5);
  EXPECT_EQ(written["fails"], 1000);
  EXPECT_EQ(written["retry_at"], 0);
}

TEST_F(AppLockFileTest, LoadingBringsValuesIntoRange) {
  const int64_t now = wall_ms() / 1000;
  // A verifier of 257 characters is dropped whole. A shortened one could never match a password.
  const std::string long_verifier(257, 'v');
  ASSERT_TRUE(kvtest::write_file(path(), R"({"enabled": 2, "on_start": 0, "idle_minutes": 7, "fails": -3,
      "retry_at": -8, "verifier": ")" + long_verifier + R"(", "os_unlock": "0"})"));
  AppLock lock = load_app_lock(path());
  EXPECT_TRUE(lock.enabled);
  EXPECT_FALSE(lock.on_start);
  EXPECT_EQ(lock.idle_minutes, 5);
  EXPECT_EQ(lock.fails, 0);
  EXPECT_EQ(lock.retry_at, 0);
  EXPECT_EQ(lock.verifier, "");
  EXPECT_TRUE(lock.os_unlock) << "a string reads as the default";

  ASSERT_TRUE(kvtest::write_file(path(), R"({"fails": 5000, "retry_at": )" + std::to_string(now + 365 * 86400) + "}"));
  lock = load_app_lock(path());
  EXPECT_EQ(lock.fails, 1000);
  // The load reads the clock itself, a little after now was taken, so the result is checked
  // against a range with 60 seconds of slack.
  EXPECT_GE(lock.retry_at, now + kLockMaxWaitSeconds);
  EXPECT_LE(lock.retry_at, now + kLockMaxWaitSeconds + 60) << "a wait far ahead is cut to the longest wait";
}

TEST_F(AppLockFileTest, FileHeldByAnotherProcessKeepsTheAppLockedAndIsNotOverwritten) {
  AppLock stored;
  stored.enabled = true;
  stored.verifier = verifier("1000", kSalt, kKeyAscii);
  ASSERT_TRUE(save_app_lock(path(), stored));
  const std::string original = kvtest::read_file(path());
  {
    kvtest::HeldFile held(path());
    ASSERT_TRUE(held.held());
    bool unreadable = false;
    const AppLock lock = load_app_lock(path(), &unreadable);
    EXPECT_TRUE(unreadable);
    EXPECT_TRUE(lock.enabled);
    EXPECT_TRUE(lock.locked);
    EXPECT_TRUE(lock.os_unlock) << "Windows verification stays a way in";
    EXPECT_FALSE(save_app_lock(path(), AppLock{}));
    ASSERT_TRUE(held.release());
  }
  // The file is free again, so this refusal comes from the state the failed load left behind.
  // Without it, default settings would replace the stored lock.
  EXPECT_FALSE(save_app_lock(path(), AppLock{})) << "still suspended until a load reads the file";
  EXPECT_EQ(kvtest::read_file(path()), original);
  bool unreadable = true;
  AppLock lock = load_app_lock(path(), &unreadable);
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(lock.verifier, stored.verifier);
  lock.locked = true;
  EXPECT_TRUE(save_app_lock(path(), lock));
  EXPECT_NE(log_.text().find("lock.json exists but cannot be read"), std::string::npos);
}

TEST_F(AppLockFileTest, DamagedFileKeepsTheAppLockedAndIsCopiedAside) {
  // Cut off inside a string, so it does not parse although the start looks like a normal file.
  const std::string damaged = R"({"enabled": 1, "verifier": "pbkdf2-sha256$1000$)";
  ASSERT_TRUE(kvtest::write_file(path(), damaged));
  bool unreadable = false;
  const AppLock lock = load_app_lock(path(), &unreadable);
  EXPECT_TRUE(unreadable);
  EXPECT_TRUE(lock.enabled);
  EXPECT_TRUE(lock.locked);
  EXPECT_TRUE(lock.os_unlock);
  EXPECT_EQ(kvtest::read_file(path() + L".bad"), damaged);
  EXPECT_FALSE(save_app_lock(path(), lock)) << "the stand-in's empty verifier would end the lock password";
  AppLock renewed = lock;
  renewed.verifier = verifier("1000", kSalt, kKeyAscii);
  EXPECT_TRUE(save_app_lock(path(), renewed)) << "a new password: the content is safe in the copy";
  EXPECT_TRUE(load_app_lock(path()).enabled);
  const std::string log = log_.text();
  EXPECT_NE(log.find("lock.json unreadable, the app stays locked"), std::string::npos);
  EXPECT_NE(log.find("lock.json kept as lock.json.bad"), std::string::npos);
}

TEST_F(AppLockFileTest, DamagedFileThatCannotBeCopiedAsideIsNotOverwritten) {
  const std::string damaged = "{\"enabled\": 1, \"verif";
  ASSERT_TRUE(kvtest::write_file(path(), damaged));
  // A directory that already has the name of the copy makes the copying fail.
  ASSERT_TRUE(CreateDirectoryW((path() + L".bad").c_str(), nullptr));
  EXPECT_TRUE(load_app_lock(path()).locked);
  EXPECT_FALSE(save_app_lock(path(), AppLock{}));
  EXPECT_EQ(kvtest::read_file(path()), damaged);
}

}  // namespace

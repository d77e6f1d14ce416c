#include <gtest/gtest.h>

#include <wincrypt.h>

#include <nlohmann/json.hpp>

#include "core/api/AccountSession.h"
#include "core/base/Dpapi.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

constexpr char kUnreadable[] =
    "account: the saved sign-in could not be read (another Windows user, or a damaged file); signed out";

class AccountSessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_dpapi_calls_for_tests(nullptr);
    set_session_file_seam_for_tests(nullptr);
  }
  std::wstring file() const { return profile_ / L"account.json"; }
  static AccountSession sample() {
    AccountSession s;
    s.email = "user@example.com";
    s.nickname = "Nick Name";
    s.token = "tok-EN_123";
    s.admin = true;
    return s;
  }
  // account.json holding the token (protected) and the other members as given.
  void write_raw(const std::string& email, const std::string& token, const char* nickname = nullptr) {
    std::string protected_token;
    ASSERT_TRUE(dpapi_protect(token, &protected_token));
    nlohmann::json doc = {{"email", email}, {"token", protected_token}, {"version", 1}};
    if (nickname) doc["nickname"] = nickname;
    ASSERT_TRUE(kvtest::write_file(file(), doc.dump()));
  }

  kvtest::ProfileScope profile_;
  kvtest::LogCapture log_;
};

BOOL WINAPI refusing_unprotect(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  SetLastError(ERROR_INVALID_DATA);
  return FALSE;
}
BOOL WINAPI refusing_protect(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  SetLastError(ERROR_INVALID_DATA);
  return FALSE;
}

TEST_F(AccountSessionTest, FileHoldsTheTokenOnlyProtectedInKeyOrder) {
  ASSERT_TRUE(save_account_session(sample()));
  const std::string text = kvtest::read_file(file());
  EXPECT_EQ(text.find("tok-EN_123"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("{\n \"email\": \"user@example.com\",\n \"nickname\": \"Nick Name\",\n \"token\": \"", 0), 0u)
      << text;
  EXPECT_NE(text.find("\",\n \"version\": 1\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("admin"), std::string::npos) << text;
  std::string plain;
  ASSERT_TRUE(dpapi_unprotect(nlohmann::json::parse(text)["token"].get<std::string>(), &plain));
  EXPECT_EQ(plain, "tok-EN_123");

  const AccountSession back = load_account_session();
  EXPECT_EQ(back.email, "user@example.com");
  EXPECT_EQ(back.nickname, "Nick Name");
  EXPECT_EQ(back.token, "tok-EN_123");
  EXPECT_FALSE(back.admin) << "admin is never stored";

  AccountSession plain_nick = sample();
  plain_nick.nickname.clear();
  ASSERT_TRUE(save_account_session(plain_nick));
  EXPECT_EQ(kvtest::read_file(file()).find("nickname"), std::string::npos);
  EXPECT_EQ(load_account_session().nickname, "");
}

TEST_F(AccountSessionTest, UnusableFilesSignOutWithTheWarningAndStay) {
  struct Case {
    std::string email;
    std::string token;
    const char* why;
  };
  const Case cases[] = {
      {"user@example.com", std::string(129, 't'), "129-character token"},
      {"user@example.com", "a.b", "token with a dot"},
      {"user@example.com", "a+b", "token with a plus"},
      {"", "tok", "no e-mail"},
      {"user@localhost", "tok", "domain without a dot"},
  };
  for (const Case& c : cases) {
    write_raw(c.email, c.token);
    const std::string before = kvtest::read_file(file());
    const size_t warnings = log_.count(kUnreadable);
    EXPECT_TRUE(load_account_session().token.empty()) << c.why;
    EXPECT_EQ(log_.count(kUnreadable), warnings + 1) << c.why;
    EXPECT_EQ(kvtest::read_file(file()), before) << c.why << ": the file is left alone";
  }
  for (const std::string damaged : {"{", "[]", "{}", "\"text\"", "{\"email\":\"a@b.cd\",\"token\":\"!!\"}"}) {
    ASSERT_TRUE(kvtest::write_file(file(), damaged));
    const size_t warnings = log_.count(kUnreadable);
    EXPECT_TRUE(load_account_session().email.empty()) << damaged;
    EXPECT_EQ(log_.count(kUnreadable), warnings + 1) << damaged;
    EXPECT_EQ(kvtest::read_file(file()), damaged);
  }
  // A longest good token loads, with a missing nickname read as empty.
  write_raw(" Mixed@Example.COM ", std::string(128, 'k'));
  const AccountSession ok = load_account_session();
  EXPECT_EQ(ok.token, std::string(128, 'k'));
  EXPECT_EQ(ok.email, "mixed@example.com");
}

TEST_F(AccountSessionTest, AnotherWindowsUsersFileSignsOut) {
  ASSERT_TRUE(save_account_session(sample()));
  static const DpapiCalls calls{CryptProtectData, refusing_unprotect};
  set_dpapi_calls_for_tests(&calls);
  EXPECT_TRUE(load_account_session().token.empty());
  EXPECT_EQ(log_.count(kUnreadable), 1u);
}

TEST_F(AccountSessionTest, SaveThatCannotProtectKeepsNothingOnDisk) {
  static const DpapiCalls calls{refusing_protect, CryptUnprotectData};
  set_dpapi_calls_for_tests(&calls);
  EXPECT_FALSE(save_account_session(sample()));
  EXPECT_FALSE(kvtest::file_exists(file()));
  EXPECT_EQ(log_.count("account: could not protect the sign-in for saving; it lasts until the program exits"), 1u);
  set_dpapi_calls_for_tests(nullptr);

  AccountSession bad = sample();
  bad.token = "has space";
  EXPECT_FALSE(save_account_session(bad));
  EXPECT_FALSE(kvtest::file_exists(file()));
}

TEST_F(AccountSessionTest, ClearRemovesTheFileAndEmptiesWhatItCannotDelete) {
  ASSERT_TRUE(save_account_session(sample()));
  clear_account_session();
  EXPECT_FALSE(kvtest::file_exists(file()));
  clear_account_session();  // already gone: nothing to say
  EXPECT_EQ(log_.count("account.json could not be deleted"), 0u);

  ASSERT_TRUE(save_account_session(sample()));
  {
    kvtest::HeldFile held(file());
    ASSERT_TRUE(held.held());
    clear_account_session();
    EXPECT_EQ(log_.count("account: account.json could not be deleted (error 32); emptying it failed too"), 1u)
        << log_.text();
  }
  EXPECT_EQ(load_account_session().token, "tok-EN_123") << "the held file was neither deleted nor emptied";
}

// The service's agent runs as LocalSystem in the user's session: it must read
// and write the same file as the user's own process, impersonating the user.
TEST_F(AccountSessionTest, LocalSystemAgentSharesTheUsersFile) {
  static const SessionFileSeam agent{true, nullptr};
  set_session_file_seam_for_tests(&agent);
  std::wstring agent_path;
  ASSERT_TRUE(with_session_file([&](const std::wstring& path) { agent_path = path; }));
  EXPECT_EQ(agent_path, file());
  ASSERT_TRUE(save_account_session(sample()));

  set_session_file_seam_for_tests(nullptr);
  EXPECT_EQ(load_account_session().token, "tok-EN_123");
  AccountSession renamed = sample();
  renamed.nickname = "Other";
  ASSERT_TRUE(save_account_session(renamed));

  set_session_file_seam_for_tests(&agent);
  EXPECT_EQ(load_account_session().nickname, "Other");
  clear_account_session();
  set_session_file_seam_for_tests(nullptr);
  EXPECT_FALSE(kvtest::file_exists(file()));
}

TEST_F(AccountSessionTest, LocalSystemWithoutASignedInUserTouchesNothing) {
  ASSERT_TRUE(save_account_session(sample()));
  static const SessionFileSeam nobody{true, [](HANDLE*) { return false; }};
  set_session_file_seam_for_tests(&nobody);
  bool called = false;
  EXPECT_FALSE(with_session_file([&](const std::wstring&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(load_account_session().token.empty());
  EXPECT_EQ(log_.count(kUnreadable), 0u) << "no user is not a damaged file";
  AccountSession other = sample();
  other.nickname = "Other";
  EXPECT_FALSE(save_account_session(other));
  EXPECT_EQ(log_.count("account: no Windows user is signed in to this session; the sign-in lasts until the program "
                       "exits"),
            1u);
  clear_account_session();
  set_session_file_seam_for_tests(nullptr);
  EXPECT_EQ(load_account_session().nickname, "Nick Name") << "neither written nor cleared";
}

}  // namespace

#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "core/base/Dpapi.h"
#include "core/base/Random.h"
#include "core/store/TempCode.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using Json = nlohmann::json;

namespace {

std::deque<uint32_t> g_draws;  // answers of the scripted random source

bool scripted_source(void* out, size_t length) {
  if (g_draws.empty() || length != sizeof(uint32_t)) return false;
  memcpy(out, &g_draws.front(), sizeof(uint32_t));
  g_draws.pop_front();
  return true;
}

BOOL WINAPI failing_protect(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  return FALSE;
}
const DpapiCalls kProtectFails{&failing_protect, &CryptUnprotectData};

TEST(MakeTempCode, LengthsAndAlphabets) {
  const std::pair<int, size_t> lengths[] = {{6, 6}, {7, 6}, {8, 8}, {10, 10}, {0, 6}, {12, 6}, {-8, 6}};
  for (const auto& [asked, expected] : lengths) {
    EXPECT_EQ(make_temp_code(asked, false, 0).code.size(), expected) << asked;
    EXPECT_EQ(make_temp_code(asked, true, 0).code.size(), expected) << asked;
  }
  std::string digits;
  std::string letters;
  for (int i = 0; i < 200; ++i) {
    digits += make_temp_code(10, false, 0).code;
    letters += make_temp_code(10, true, 0).code;
  }
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(letters.find_first_not_of("23456789abcdefghijkmnpqrstuvwxyz"), std::string::npos);
  EXPECT_NE(letters.find_first_of("abcdefghijkmnpqrstuvwxyz"), std::string::npos);
  const TempCode code = make_temp_code(8, true, 1700000000123);
  EXPECT_TRUE(code.letters);
  EXPECT_EQ(code.created, 1700000000123);
}

TEST(MakeTempCode, RedrawsValuesThatWouldBiasTheCodeAndFailsWithoutRandomness) {
  // 4294967290 and above (digits) and 4294967264 and above (letters) are drawn again.
  g_draws = {4294967290u, 4294967295u, 13, 4294967289u, 0, 1, 2, 3};
  set_random_source_for_tests(&scripted_source);
  EXPECT_EQ(make_temp_code(6, false, 0).code, "391123") << "0 is drawn as 1 by the generator";
  g_draws = {4294967264u, 4294967263u, 32, 33, 34, 35, 36};
  EXPECT_EQ(make_temp_code(6, true, 0).code, "z23456");
  g_draws = {1, 2};  // runs dry: the generator fails
  EXPECT_EQ(make_temp_code(6, false, 0).code, "") << "never a guessable code";
  set_random_source_for_tests(nullptr);
}

class TempCodeStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { set_dpapi_calls_for_tests(nullptr); }
  std::wstring path() const { return profile_ / L"temp_code.json"; }
  kvtest::LogCapture log_;
  kvtest::ProfileScope profile_;
};

TEST_F(TempCodeStoreTest, SavedCodeIsProtectedAndComesBack) {
  TempCode none;
  EXPECT_FALSE(load_temp_code(&none)) << "no file";
  const TempCode code = make_temp_code(10, true, 1700000000123);
  ASSERT_TRUE(save_temp_code(code));
  const std::string text = kvtest::read_file(path());
  EXPECT_EQ(text.find(code.code), std::string::npos) << "never stored in the clear";
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc["letters"], 1);
  EXPECT_EQ(doc["created"], 1700000000123);
  EXPECT_EQ(text.substr(0, 4), "{\n  ");

  TempCode back;
  ASSERT_TRUE(load_temp_code(&back));
  EXPECT_EQ(back.code, code.code);
  EXPECT_TRUE(back.letters);
  EXPECT_EQ(back.created, 1700000000123);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(TempCodeStoreTest, FileWithoutLettersReadsAsLetters) {
  std::string enc;
  ASSERT_TRUE(dpapi_protect("123456", &enc));
  ASSERT_TRUE(kvtest::write_file(path(), Json{{"code_enc", enc}, {"created", 5}}.dump()));
  TempCode back;
  ASSERT_TRUE(load_temp_code(&back));
  EXPECT_EQ(back.code, "123456");
  EXPECT_TRUE(back.letters);
}

TEST_F(TempCodeStoreTest, UndecryptableOrDamagedFilesGiveNoCode) {
  const std::string files[] = {
      R"({"code_enc": "not base64!", "letters": 0})",
      R"({"code_enc": "AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA", "letters": 0})",
      R"({"code_enc": "", "letters": 0})",
      R"({"letters": 0})",
  };
  for (const std::string& file : files) {
    ASSERT_TRUE(kvtest::write_file(path(), file));
    TempCode back;
    back.code = "unchanged";
    EXPECT_FALSE(load_temp_code(&back)) << file;
    EXPECT_EQ(back.code, "unchanged");
  }
  EXPECT_NE(log_.text().find("temp_code.json could not be decrypted, generating a new temporary code"),
            std::string::npos);
  for (const char* file : {"[1]", "{", ""}) {
    ASSERT_TRUE(kvtest::write_file(path(), file));
    TempCode back;
    EXPECT_FALSE(load_temp_code(&back)) << file;
  }
}

TEST_F(TempCodeStoreTest, RenewedCodeReplacesTheOldOne) {
  const TempCode first = make_temp_code(6, false, 1000);
  const TempCode second = make_temp_code(8, false, 2000);
  ASSERT_TRUE(save_temp_code(first));
  ASSERT_TRUE(save_temp_code(second));
  TempCode back;
  ASSERT_TRUE(load_temp_code(&back));
  EXPECT_EQ(back.code, second.code);
  EXPECT_EQ(back.created, 2000);
}

TEST_F(TempCodeStoreTest, RevokedCodeDoesNotComeBackWhenItsRenewalCannotBeSaved) {
  const TempCode renewed = make_temp_code(6, false, 2000);

  ASSERT_TRUE(save_temp_code(make_temp_code(6, false, 1000)));
  set_dpapi_calls_for_tests(&kProtectFails);
  EXPECT_FALSE(save_temp_code(renewed));
  set_dpapi_calls_for_tests(nullptr);
  TempCode back;
  EXPECT_FALSE(load_temp_code(&back)) << "the old code is gone";
  EXPECT_NE(log_.text().find("DPAPI unavailable, temporary code not saved (a new one comes with the next launch)"),
            std::string::npos);

  ASSERT_TRUE(save_temp_code(make_temp_code(6, false, 1000)));
  ASSERT_TRUE(CreateDirectoryW((path() + L".tmp").c_str(), nullptr));  // the write fails
  EXPECT_FALSE(save_temp_code(renewed));
  EXPECT_FALSE(load_temp_code(&back));
  EXPECT_NE(log_.text().find("temp_code.json write failed"), std::string::npos);
  RemoveDirectoryW((path() + L".tmp").c_str());
}

}  // namespace

/*
 * Checks that secrets pass through DPAPI and Base64 and come back unchanged, and that a refusal
 * gives false with the output cleared. dpapi_protect and dpapi_unprotect reach the system through
 * a replaceable pair of functions: tests install recorders or refusers with
 * set_dpapi_calls_for_tests, and null brings the system's own back. foreign_blob calls
 * CryptProtectData directly, so a test can choose the entropy itself.
 */
#include <gtest/gtest.h>

#include "core/base/Base64.h"
#include "core/base/Dpapi.h"

using namespace kelvaron;

namespace {

class DpapiTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so a refusing pair never reaches the next test.
  void TearDown() override { set_dpapi_calls_for_tests(nullptr); }
};

TEST_F(DpapiTest, RoundTripsSecrets) {
  std::string cjk;
  for (int i = 0; i < 127; ++i) cjk += "\xE5\xAF\x86";  // U+5BC6
  // The explicit length of 5 keeps the zero bytes, which a plain literal would end at. The
  // repeated character makes 127 * 3 = 381 bytes.
  const std::string cases[] = {"x", "correct horse battery staple", std::string("\0a\0b\xff", 5), cjk,
                               std::string(5000, 's')};
  for (const std::string& plain : cases) {
    SCOPED_TRACE(plain.size());
    std::string text;
    ASSERT_TRUE(dpapi_protect(plain, &text));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    std::string blob;
    ASSERT_TRUE(base64_decode(text, &blob));
    // A single byte such as "x" can turn up in encrypted data by chance, so the search is only
    // meaningful for longer secrets.
    if (plain.size() > 4) {
      EXPECT_EQ(blob.find(plain), std::string::npos) << "the secret is not stored in the clear";
    }
    std::string back = "stale";
    ASSERT_TRUE(dpapi_unprotect(text, &back));
    EXPECT_EQ(back, plain);
  }
}

// Empty maps to empty both ways, so "" is a valid stored text and no failure. A missing output
// pointer is refused.
TEST_F(DpapiTest, EmptySecretIsEmptyText) {
  std::string text = "stale";
  ASSERT_TRUE(dpapi_protect("", &text));
  EXPECT_EQ(text, "");
  std::string back = "stale";
  ASSERT_TRUE(dpapi_unprotect("", &back));
  EXPECT_EQ(back, "");
  EXPECT_FALSE(dpapi_protect("x", nullptr));
  EXPECT_FALSE(dpapi_unprotect("x", nullptr));
}

// A blob DPAPI made for the same user but with other (or no) entropy, as
// another program would store it.
std::string foreign_blob(const char* entropy_text) {
  DATA_BLOB in{3, (BYTE*)"abc"};
  // strlen leaves out the closing zero. DPAPI compares entropy byte for byte, so one byte more or
  // less would make a different blob.
  DATA_BLOB entropy{entropy_text ? (DWORD)strlen(entropy_text) : 0, (BYTE*)entropy_text};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Kelvaron", entropy_text ? &entropy : nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out))
    return {};
  std::string text;
  base64_encode(std::string_view((const char*)out.pbData, out.cbData), &text);
  // DPAPI allocates the output and the caller must release it with LocalFree, after the encoder
  // has read it.
  LocalFree(out.pbData);
  return text;
}

TEST_F(DpapiTest, ReadsASecretStoredWithTheLabel) {
  // As an earlier version of the program stored it.
  const std::string stored = foreign_blob("Kelvaron.Secrets.v01");
  ASSERT_FALSE(stored.empty());
  std::string back;
  // The label is spelled out by the test and not taken from the program. If both directions
  // changed to another label, the round trip would still pass but this would fail.
  ASSERT_TRUE(dpapi_unprotect(stored, &back));
  EXPECT_EQ(back, "abc");
}

TEST_F(DpapiTest, UnreadableTextFails) {
  std::string good;
  ASSERT_TRUE(dpapi_protect("secret", &good));
  std::string blob;
  ASSERT_TRUE(base64_decode(good, &blob));
  std::string cut;
  // Cutting the binary blob and encoding it again keeps the Base64 valid, so the failure has to
  // come from DPAPI and not from the decoder.
  ASSERT_TRUE(base64_encode(blob.substr(0, blob.size() - 1), &cut));

  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not base64", "not base64!"},
      {"truncated blob", cut},
      {"other entropy", foreign_blob("another label of 20b")},
      {"no entropy", foreign_blob(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // foreign_blob returns "" when it fails, and "" unprotects successfully, so an empty text
    // would not test the intended case.
    ASSERT_FALSE(c.text.empty());
    std::string out = "stale";
    EXPECT_FALSE(dpapi_unprotect(c.text, &out));
    EXPECT_EQ(out, "") << "output cleared on failure";
  }
}

// Records what reaches DPAPI and forwards to the system.
struct Seen {
  std::wstring description;
  std::string entropy;
  DWORD protect_flags = 0;
  DWORD unprotect_flags = 0;
  bool prompt = false;
} g_seen;

BOOL WINAPI recording_protect(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                              CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
  g_seen.description = description ? description : L"";
  g_seen.entropy = entropy ? std::string((const char*)entropy->pbData, entropy->cbData) : "";
  g_seen.protect_flags = flags;
  // Sticky across both recorders: a prompt passed while protecting still shows after the unprotect
  // call.
  g_seen.prompt = g_seen.prompt || prompt != nullptr;
  return CryptProtectData(in, description, entropy, reserved, prompt, flags, out);
}

BOOL WINAPI recording_unprotect(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                                CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
  // Compares with what recording_protect stored, so a protect call has to come first.
  EXPECT_EQ(entropy ? std::string((const char*)entropy->pbData, entropy->cbData) : "", g_seen.entropy);
  g_seen.unprotect_flags = flags;
  g_seen.prompt = g_seen.prompt || prompt != nullptr;
  return CryptUnprotectData(in, description, entropy, reserved, prompt, flags, out);
}

TEST_F(DpapiTest, UsesTheUserKeyTheLabelAndNoPrompt) {
  // Static, because TearDown takes the pair out of use only after the locals of the test body are
  // gone.
  static const DpapiCalls calls{recording_protect, recording_unprotect};
  set_dpapi_calls_for_tests(&calls);
  std::string text, back;
  ASSERT_TRUE(dpapi_protect("pw", &text));
  ASSERT_TRUE(dpapi_unprotect(text, &back));
  EXPECT_EQ(back, "pw");
  EXPECT_EQ(g_seen.description, L"Kelvaron");
  // Every stored secret was protected with these exact bytes: other ones make
  // all of them unreadable.
  EXPECT_EQ(g_seen.entropy, "Kelvaron.Secrets.v01");
  // Compares the whole value and not one bit, so an added CRYPTPROTECT_LOCAL_MACHINE would fail
  // here.
  EXPECT_EQ(g_seen.protect_flags, static_cast<DWORD>(CRYPTPROTECT_UI_FORBIDDEN)) << "user key, not the machine's";
  EXPECT_EQ(g_seen.unprotect_flags, static_cast<DWORD>(CRYPTPROTECT_UI_FORBIDDEN));
  EXPECT_FALSE(g_seen.prompt);
}

// What DPAPI does with a blob of another Windows user, or when it cannot work
// at all; Wine's blobs are not bound to a user, so it is injected.
BOOL WINAPI refusing_protect(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI refusing_unprotect(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                               DATA_BLOB*) {
  SetLastError(ERROR_INVALID_DATA);
  return FALSE;
}

TEST_F(DpapiTest, RefusalByDpapiFails) {
  std::string text;
  // Made with the real calls before the swap, so the text is valid and only the refusal can make
  // dpapi_unprotect fail.
  ASSERT_TRUE(dpapi_protect("secret", &text));
  static const DpapiCalls calls{refusing_protect, refusing_unprotect};
  set_dpapi_calls_for_tests(&calls);
  std::string out = "stale";
  EXPECT_FALSE(dpapi_protect("secret", &out));
  EXPECT_EQ(out, "");
  out = "stale";
  EXPECT_FALSE(dpapi_unprotect(text, &out));
  EXPECT_EQ(out, "");
}

}  // namespace

/*
 * Checks how a raw profile name is filtered into a folder name, how the data folder is built and
 * created from it, and how remembered settings text follows that folder. The profile name and the
 * remembered text are state behind free functions that outlives a test, so the tests set what they
 * need and the fixture resets both. Folder tests mostly pass a temporary base to profile_data_dir;
 * one goes through data_dir and so creates a folder under the user's real local application data.
 */
#include <gtest/gtest.h>

#include <shlobj.h>

#include "core/base/DataDir.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using kvtest::TempDir;

namespace {

class DataDirTest : public ::testing::Test {
 protected:
  // An empty name selects the default folder and an empty text means nothing is remembered. The
  // first check on the remembered text relies on this starting state.
  void TearDown() override {
    set_profile_name(L"");
    note_settings_text("");
  }
};

TEST_F(DataDirTest, ProfileNamesToFolderNames) {
  struct Case {
    const wchar_t* raw;
    const wchar_t* name;
  } cases[] = {
      {L"work", L"work"},
      {L"work 2", L"work2"},
      {L"a-b_c", L"a-b_c"},
      {L"..\\..\\x", L"x"},
      {L"../..", L""},
      {L"C:\\Windows", L"CWindows"},
      {L"a/b:c*d?e\"f<g>h|i", L"abcdefghi"},
      {L"\u5de5\u4f5c\u53f0", L"\u5de5\u4f5c\u53f0"},
      {L"\u00e9t\u00e91", L"\u00e9t\u00e91"},
      {L"\u0662\u0663", L"\u0662\u0663"},  // Arabic-Indic digits
      {L"tab\there", L"tabhere"},
      {L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", L"abcdefghijklmnopqrstuvwxyzABCDEF"},
      {L"..abcdefghijklmnopqrstuvwxyzABCDEF..xyz", L"abcdefghijklmnopqrstuvwxyzABCDEF"},
  };
  // The last two cases pin the limit of 32 characters and its order: 26 lower-case letters plus A
  // to F make 32. The leading dots are dropped before counting, otherwise that case would keep
  // only 30 letters.
  for (const Case& c : cases) {
    set_profile_name(c.raw);
    EXPECT_EQ(profile_name(), c.name) << "raw " << testing::PrintToString(std::wstring(c.raw));
  }
}

TEST_F(DataDirTest, FoldersAreCreatedWithoutTrailingSeparator) {
  TempDir base;
  EXPECT_EQ(profile_data_dir(base.path()), base / L"Kelvaron");
  EXPECT_TRUE(kvtest::file_exists(base / L"Kelvaron"));

  set_profile_name(L"work 2");
  EXPECT_EQ(profile_data_dir(base.path()), base / L"Kelvaron\\profiles\\work2");
  EXPECT_TRUE(kvtest::file_exists(base / L"Kelvaron\\profiles\\work2"));

  set_profile_name(L"...");
  EXPECT_EQ(profile_data_dir(base.path()), base / L"Kelvaron") << "only dropped characters: the default folder";
}

TEST_F(DataDirTest, EmptyBaseIsTheCurrentFolder) {
  EXPECT_EQ(profile_data_dir(std::wstring()), L".");
  TempDir cwd;
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  // The result is relative, so the folder is created wherever the process stands; moving into
  // `cwd` first keeps it out of the real working folder.
  ASSERT_TRUE(SetCurrentDirectoryW(cwd.path().c_str()));
  set_profile_name(L"p");
  EXPECT_EQ(profile_data_dir(std::wstring()), L".\\profiles\\p");
  EXPECT_TRUE(kvtest::file_exists(cwd / L"profiles\\p"));
  // Windows does not remove a folder that is a process's current one, so step out before `cwd`
  // goes out of scope.
  SetCurrentDirectoryW(old);
}

TEST_F(DataDirTest, DataDirIsUnderLocalAppData) {
  PWSTR local = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)));
  const std::wstring base = local;
  // The caller owns the string from SHGetKnownFolderPath, so it is copied into `base` before it is
  // freed.
  CoTaskMemFree(local);
  EXPECT_EQ(data_dir(), base + L"\\Kelvaron");
  set_profile_name(L"second");
  EXPECT_EQ(data_dir(), base + L"\\Kelvaron\\profiles\\second");
  EXPECT_TRUE(kvtest::file_exists(data_dir()));
}

TEST_F(DataDirTest, RememberedSettingsTextBelongsToItsDataFolder) {
  std::string out = "untouched";
  EXPECT_FALSE(remembered_settings_text(&out));

  note_settings_text("{\"a\":1}");
  ASSERT_TRUE(remembered_settings_text(&out));
  EXPECT_EQ(out, "{\"a\":1}");

  set_profile_name(L"other");
  out = "untouched";
  EXPECT_FALSE(remembered_settings_text(&out)) << "another data folder";
  EXPECT_EQ(out, "untouched");
  // Switching away only hides the text: back in the folder it was noted for, it is found again.
  set_profile_name(L"");
  EXPECT_TRUE(remembered_settings_text(&out));

  note_settings_text("");
  out = "untouched";
  EXPECT_FALSE(remembered_settings_text(&out));
  EXPECT_EQ(out, "untouched");
}

}  // namespace

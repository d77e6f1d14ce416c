/*
 * Checks path rules, folder listings and file operations against real folders, mostly in temporary
 * directories. The rule tests settle which paths are accepted and when a link lies on the way; the
 * operation tests then expect bad names to be refused with nothing created. Deletion takes two
 * processes, because the switch for permanent deletes is read once per process: the parent deletes
 * to the recycle bin, then starts this same program with the switch set and a filter for the child
 * test, which skips itself in a normal run.
 */
#include <gtest/gtest.h>

#include <knownfolders.h>

#include <algorithm>

#include "core/base/KnownFolders.h"
#include "core/base/LocalFs.h"
#include "core/base/Text.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

std::vector<std::wstring> names_of(const std::vector<FsEntry>& entries) {
  std::vector<std::wstring> out;
  for (const FsEntry& e : entries) out.push_back(e.name);
  return out;
}

// A failed query of any kind counts as absent, not just a missing file.
bool exists(const std::wstring& path) { return GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST(LocalFsRules, PlainDrivePaths) {
  // Slashes turn into backslashes and trailing separators go, but a doubled separator inside the
  // path stays.
  EXPECT_EQ(normalize_path(L"C:/data//x//"), L"C:\\data\\\\x");
  // Near misses of the refused forms: a leading dot, a blank inside a name, and names that merely
  // begin like a device. The empty path passes too, since list_folder takes it as the list of
  // drives.
  const std::wstring accepted[] = {L"", L"C:\\", L"C:", L"c:/Users/x", L"C:\\a\\\\b", L"C:\\a b\\c.txt",
                                   L"D:\\.hidden\\x", L"C:\\console\\nulls.d\\x"};
  for (const std::wstring& p : accepted) EXPECT_TRUE(is_plain_drive_path(p)) << std::string(p.begin(), p.end());
  // Device names are refused in any case, with an extension and as a middle segment; the
  // superscript one (\x00B9) counts as the digit of an lpt name. The last path has 3 + 4094 = 4097
  // units, one more than the limit checked below.
  const std::wstring refused[] = {
      L"..", L"C:\\a\\..\\b", L"C:\\a\\.", L"C:\\a.txt:stream", L"\\\\server\\share\\x", L"\\\\?\\C:\\x",
      L"C:\\what?", L"C:\\a|b", L"C:\\a\x01", L"C:\\x\\NUL", L"C:\\x\\con.txt", L"C:\\x\\nul.d", L"C:\\COM1\\y", L"C:\\x\\lpt\x00B9",
      L"C:\\dir.\\x", L"C:\\dir \\x", L"C:\\trailing.", L"1:\\x", L"relative\\x", L"C:x", L"C:\\" + std::wstring(4094, L'a'),
  };
  for (const std::wstring& p : refused) {
    EXPECT_FALSE(is_plain_drive_path(p)) << std::string(p.begin(), p.begin() + std::min<size_t>(p.size(), 40));
  }
  EXPECT_TRUE(is_plain_drive_path(L"C:\\" + std::wstring(4093, L'a'))) << "4096 units pass";
}

TEST(LocalFsRules, LinksOnThePathAreSeen) {
  kvtest::TempDir dir;
  CreateDirectoryW((dir / L"real").c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(dir / L"real\\f.txt", "f"));
  EXPECT_FALSE(path_crosses_link(dir / L"real\\f.txt"));
  // A tail that does not exist yet is no link in itself; the part that exists decides.
  EXPECT_FALSE(path_crosses_link(dir / L"real\\not-yet\\deeper"));
  {
    kvtest::Symlink folder(dir / L"folderlink", dir / L"real", true);
    kvtest::Symlink file(dir / L"filelink.txt", dir / L"real\\f.txt", false);
    ASSERT_TRUE(folder.ok() && file.ok());
    EXPECT_TRUE(path_crosses_link(dir / L"folderlink"));
    EXPECT_TRUE(path_crosses_link(dir / L"folderlink\\f.txt"));
    EXPECT_TRUE(path_crosses_link(dir / L"folderlink\\new\\file.bin")) << "a missing tail behind a link";
    EXPECT_TRUE(path_crosses_link(dir / L"filelink.txt"));
  }
  // The user's profile folders count as plain even where the system keeps
  // them behind a link (Wine links them to the Linux home, where the tests do
  // not write).
  for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Documents, &FOLDERID_Downloads}) {
    const std::wstring folder = user_known_folder(*id);
    EXPECT_FALSE(path_crosses_link(folder + L"\\sub\\file.txt")) << std::string(folder.begin(), folder.end());
  }
}

TEST(LocalFsList, FoldersFirstThenNamesWithoutAsciiCase) {
  kvtest::TempDir dir;
  CreateDirectoryW((dir / L"b").c_str(), nullptr);
  CreateDirectoryW((dir / L"A").c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(dir / L"b.txt", "12345"));
  ASSERT_TRUE(kvtest::write_file(dir / L"a.txt", "1"));
  SetFileAttributesW((dir / L"a.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  std::vector<FsEntry> entries;
  // Starts as true so that the check below proves list_folder clears it for a complete listing.
  bool truncated = true;
  // The extra slash must not reach the results: the entry paths below are compared without a
  // doubled separator.
  ASSERT_TRUE(list_folder(dir.path() + L"/", &entries, &truncated));
  EXPECT_FALSE(truncated);
  EXPECT_EQ(names_of(entries), (std::vector<std::wstring>{L"A", L"b", L"a.txt", L"b.txt"}));
  EXPECT_TRUE(entries[0].is_folder);
  EXPECT_EQ(entries[0].size, 0u);
  EXPECT_EQ(entries[2].path, dir / L"a.txt");
  EXPECT_TRUE(entries[2].hidden);
  EXPECT_EQ(entries[3].size, 5u);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // An hour of tolerance still catches a wrong unit or epoch without depending on exact file
  // times.
  EXPECT_NEAR(static_cast<double>(entries[3].modified), static_cast<double>(now), 3600.0);

  EXPECT_FALSE(list_folder(dir / L"missing", &entries));
  EXPECT_FALSE(list_folder(dir / L"..", &entries));
  EXPECT_FALSE(list_folder(dir.path(), nullptr));
}

TEST(LocalFsList, StopsAt4096Entries) {
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::make_empty_files(dir.path(), L"f", 4100));
  std::vector<FsEntry> entries;
  bool truncated = false;
  ASSERT_TRUE(list_folder(dir.path(), &entries, &truncated));
  EXPECT_EQ(entries.size(), 4096u);
  EXPECT_TRUE(truncated);
  // All the entries are files, so the names alone decide the order; with folders among them this
  // comparison would not be enough.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const FsEntry& a, const FsEntry& b) { return _wcsicmp(a.name.c_str(), b.name.c_str()) < 0; }));
}

TEST(LocalFsList, TheComputerListsDrivesThenProfileFolders) {
  std::vector<FsEntry> entries;
  ASSERT_TRUE(list_folder(L"", &entries));
  size_t drives = 0;
  // Counts the leading run of drives. A drive listed after the profile folders would end up in the
  // last loop, which expects none there.
  while (drives < entries.size() && entries[drives].is_drive) {
    EXPECT_EQ(entries[drives].path.size(), 3u);
    EXPECT_EQ(entries[drives].name.back(), L')');
    ++drives;
  }
  ASSERT_GE(drives, 1u);
  EXPECT_EQ(entries[0].path, L"C:\\");
  // Must hold before the three fixed indexes below are used, as a folder left out would make them
  // run past the end.
  ASSERT_EQ(entries.size(), drives + 3);
  EXPECT_EQ(entries[drives].path, user_known_folder(FOLDERID_Desktop));
  EXPECT_EQ(entries[drives + 1].path, user_known_folder(FOLDERID_Documents));
  EXPECT_EQ(entries[drives + 2].path, user_known_folder(FOLDERID_Downloads));
  for (size_t i = drives; i < entries.size(); ++i) {
    EXPECT_TRUE(entries[i].is_folder);
    EXPECT_FALSE(entries[i].is_drive);
    EXPECT_FALSE(entries[i].name.empty());
  }
}

TEST(LocalFsOps, CreateRenameDelete) {
  kvtest::TempDir dir;
  EXPECT_TRUE(create_folder(dir / L"new"));
  EXPECT_TRUE(create_folder(dir / L"new")) << "an existing folder is fine";
  ASSERT_TRUE(kvtest::write_file(dir / L"file.txt", "x"));
  EXPECT_FALSE(create_folder(dir / L"file.txt")) << "a file of that name is not";
  // NUL is a device name, and a:b would address a stream b of a file a. The two checks below
  // confirm that the refusals left nothing behind.
  EXPECT_FALSE(create_folder(dir / L"NUL"));
  EXPECT_FALSE(create_folder(dir / L"a:b"));
  EXPECT_FALSE(exists(dir / L"NUL"));
  EXPECT_FALSE(exists(dir / L"a:b"));

  ASSERT_TRUE(kvtest::write_file(dir / L"other.txt", "o"));
  // A new name has to be one plain segment: a/b would move the entry into another folder. \x200F
  // is the right-to-left mark, which is invisible and changes how a name is displayed.
  const std::wstring refused_names[] = {L"CON", L"aux.txt", L"dot.", L"blank ", L"rtl\x200Fname", L"a/b", L"..", L""};
  for (const std::wstring& n : refused_names) EXPECT_FALSE(rename_entry(dir / L"file.txt", n));
  EXPECT_FALSE(rename_entry(dir / L"file.txt", L"other.txt")) << "never onto an existing name";
  EXPECT_FALSE(rename_entry(L"C:\\", L"x"));
  EXPECT_TRUE(rename_entry(dir / L"file.txt", L"renamed.txt"));
  EXPECT_TRUE(exists(dir / L"renamed.txt"));
  EXPECT_FALSE(exists(dir / L"file.txt"));

  // To the recycle bin, which Wine keeps in the Linux trash.
  CreateDirectoryW((dir / L"new\\inner").c_str(), nullptr);
  // The folder holds a subfolder by now, so this also covers deleting one that is not empty.
  EXPECT_TRUE(delete_entry(dir / L"new"));
  EXPECT_FALSE(exists(dir / L"new"));
  EXPECT_TRUE(delete_entry(dir / L"renamed.txt"));
  EXPECT_FALSE(exists(dir / L"renamed.txt"));
  wchar_t xdg[MAX_PATH] = {};
  // Wine maps Z: to the Linux root, so the Linux path can follow the drive directly once its
  // slashes are turned.
  if (GetEnvironmentVariableW(L"XDG_DATA_HOME", xdg, MAX_PATH)) {
    const std::wstring trash = std::wstring(L"Z:") + xdg + L"\\Trash\\files\\renamed.txt";
    std::wstring windows_form = trash;
    std::replace(windows_form.begin(), windows_form.end(), L'/', L'\\');
    EXPECT_TRUE(exists(windows_form)) << "deleted to the recycle bin";
  }
  EXPECT_FALSE(delete_entry(dir / L"missing"));
  EXPECT_FALSE(delete_entry(L"C:\\"));
}

namespace {

// Where Wine puts a file deleted to the recycle bin: the Linux trash under
// XDG_DATA_HOME (empty when that is not set).
std::wstring trashed(const std::wstring& name) {
  wchar_t xdg[MAX_PATH] = {};
  if (!GetEnvironmentVariableW(L"XDG_DATA_HOME", xdg, MAX_PATH)) return {};
  std::wstring path = std::wstring(L"Z:") + xdg + L"\\Trash\\files\\" + name;
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

// A name no other run of the test gives a deleted file.
std::wstring unique_name(const wchar_t* stem) {
  // The trash outlives the temporary folder, so a fixed name could match a file left there by an
  // earlier run.
  return stem + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) + L".txt";
}

}  // namespace

// By default a delete goes to the recycle bin; KELVARON_DELETE_NO_RECYCLE=1,
// read once when the process first deletes, makes it permanent (in a child
// run of this program).
TEST(LocalFsOps, DeletesToTheRecycleBinUnlessSwitchedToPermanent) {
  // With the switch already set, the delete would be permanent and the check of the trash could
  // not hold.
  if (get_env("KELVARON_DELETE_NO_RECYCLE") == "1") GTEST_SKIP() << "a child run";
  if (trashed(L"x").empty()) GTEST_SKIP() << "XDG_DATA_HOME is not set: the trash cannot be found";
  kvtest::TempDir dir;
  const std::wstring name = unique_name(L"recycled-");
  ASSERT_TRUE(kvtest::write_file(dir / name, "r"));
  ASSERT_TRUE(delete_entry(dir / name));
  EXPECT_FALSE(exists(dir / name));
  EXPECT_EQ(kvtest::read_file(trashed(name)), "r") << "deleted to the recycle bin";

  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // Set only after the delete above, by which time this process has read the switch as unset. The
  // value is for the child started next.
  kvtest::EnvOverride permanent(L"KELVARON_DELETE_NO_RECYCLE", L"1");
  // The program path is quoted because it may contain blanks. The filter selects the child suite
  // alone, so the child does not run this test and start a child of its own.
  const auto code =
      kvtest::run_process(std::wstring(L"\"") + self + L"\" --gtest_filter=LocalFsOpsChild.*", 120000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u) << "the child run with KELVARON_DELETE_NO_RECYCLE=1";
}

TEST(LocalFsOpsChild, DeletesPermanently) {
  if (get_env("KELVARON_DELETE_NO_RECYCLE") != "1") GTEST_SKIP() << "runs as a child with KELVARON_DELETE_NO_RECYCLE=1";
  kvtest::TempDir dir;
  const std::wstring name = unique_name(L"permanent-");
  ASSERT_TRUE(kvtest::write_file(dir / name, "p"));
  ASSERT_TRUE(delete_entry(dir / name));
  EXPECT_FALSE(exists(dir / name));
  // The parent goes on only when XDG_DATA_HOME is set, so in its child this is a real path into
  // the trash.
  EXPECT_FALSE(exists(trashed(name))) << "not in the recycle bin";
}

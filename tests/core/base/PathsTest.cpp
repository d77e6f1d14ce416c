/*
 * Checks the path helpers from pure text up to real folders: cleaning and splitting names,
 * comparing paths, resolving them on disk, and two decisions built on that, the startup folder
 * refusal and the grant list. Containment works on the text of a path, so links and short names
 * have to go through final_path first, on both sides. The disk tests build their folders, links
 * and a junction inside temporary directories. The startup tests instead use the user's own
 * startup folder and only ask about paths in it.
 */
#include <gtest/gtest.h>

#include <knownfolders.h>
#include <winioctl.h>

#include <vector>

#include "core/base/KnownFolders.h"
#include "core/base/LocalFs.h"
#include "core/base/Paths.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using kvtest::TempDir;

namespace {

// Gives an empty string both when the call fails (0) and when the buffer is too small, where the
// call returns the size it needs, 2048 or more. Callers assert on empty before using the result.
std::wstring short_path(const std::wstring& path) {
  wchar_t buffer[2048];
  const DWORD n = GetShortPathNameW(path.c_str(), buffer, 2048);
  return n > 0 && n < 2048 ? std::wstring(buffer, n) : std::wstring();
}

// A path without a backslash comes back whole, since substr then takes npos as its length.
std::wstring parent_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

// Takes its argument by value because CharUpperBuffW changes the text in place.
std::wstring upper(std::wstring text) {
  CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

}  // namespace

// Slashes turn into backslashes and trailing separators go, except that a drive root keeps exactly
// one: `C:` gains it and `C:\\` is cut back to it. The two leading backslashes of a share stay.
TEST(NormalizePath, Table) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"C:/Users/me//", L"C:\\Users\\me"},
      {L"C:/Users//me", L"C:\\Users\\\\me"},  // an inner doubled separator stays
      {L"C:", L"C:\\"},
      {L"C:/", L"C:\\"},
      {L"C:\\\\", L"C:\\"},
      {L"c:\\Data\\..\\X\\", L"c:\\Data\\..\\X"},  // no resolution, no case change
      {L"", L""},
      {L"\\\\srv\\share\\", L"\\\\srv\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

// A device name is matched against the whole part before the first dot, with blanks before that
// dot ignored: `nul .txt` gets the underscore, while `COM10` and `console` do not. A name with
// nothing left after trimming becomes `_`, so the result is never empty here.
TEST(SanitizeFileName, Table) {
  const std::wstring letters200(200, L'a');
  std::wstring cut_in_pair(179, L'b');
  cut_in_pair += L"\U0001F600tail";  // the pair sits at units 179 and 180
  const struct {
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {L"a:b", L"a_b"},
      {L"name. . ", L"name"},
      {L"...", L"_"},
      {L"..", L"_"},
      {L"", L"_"},
      {L"con.txt", L"_con.txt"},
      {L"COM1", L"_COM1"},
      {L"COM10", L"COM10"},
      {L"LPT\u00B2", L"_LPT\u00B2"},
      {L"com\u00B9.log", L"_com\u00B9.log"},
      {L"nul .txt", L"_nul .txt"},
      {L"CONOUT$", L"_CONOUT$"},
      {L"Clock$.x", L"_Clock$.x"},
      {L"console", L"console"},
      {L"invoice\u202Etxt.exe", L"invoice_txt.exe"},  // right-to-left override
      {L"a\u200Bb\u200Ec\u200Fd\u061Ce\uFEFFf", L"a_b_c_d_e_f"},
      {L"x\u2066y\u2065z\uFFFBw", L"x_y\u2065z_w"},  // U+2065 is not an isolate
      {L"tab\there\x7F\x9F", L"tab_here__"},
      {L"a<b>c\"d|e?f*g/h\\i", L"a_b_c_d_e_f_g_h_i"},
      {letters200, std::wstring(180, L'a')},
      {cut_in_pair, std::wstring(179, L'b')},       // no half of a surrogate pair is kept
      {std::wstring(178, L'x') + L"..zz", std::wstring(178, L'x')},  // cut, then trailing dots go
      {L"\u4E2D\u6587 \u540D.txt", L"\u4E2D\u6587 \u540D.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << "input of " << c.in.size() << " units";

  // A reserved name of 180 units is prefixed, cut again and trimmed again.
  std::wstring reserved_long = L"aux." + std::wstring(175, L'q') + L".";
  // The input is 4 + 175 + 1 = 180 units. The underscore would make it 181, but the final dot
  // goes, so 5 + 175 = 180 remain and the limit still holds after prefixing.
  const std::wstring expected = L"_aux." + std::wstring(175, L'q');
  EXPECT_EQ(sanitize_file_name(reserved_long), expected);
  EXPECT_EQ(sanitize_file_name(reserved_long).size(), 180u);
}

TEST(SplitRelativePath, DotSegmentsSeparatorsAndHostileNames) {
  // A `..` segment becomes the plain name `_` instead of being resolved, so joining the parts to a
  // folder cannot climb out of it.
  EXPECT_EQ(split_relative_path(L"a/../b\\c"), (std::vector<std::wstring>{L"a", L"_", L"b", L"c"}));
  // Empty segments from doubled, leading or trailing separators vanish, while a lone dot is kept
  // as `_`.
  EXPECT_EQ(split_relative_path(L"//x\\\\.\\y/"), (std::vector<std::wstring>{L"x", L"_", L"y"}));
  EXPECT_EQ(split_relative_path(L"C:\\Windows\\con"), (std::vector<std::wstring>{L"C_", L"Windows", L"_con"}));
  EXPECT_EQ(split_relative_path(L"dir\u202E/file"), (std::vector<std::wstring>{L"dir_", L"file"}));
  EXPECT_EQ(split_relative_path(std::wstring(300, L'n') + L"/f"),
            (std::vector<std::wstring>{std::wstring(180, L'n'), L"f"}));
  // Nothing but separators gives no components at all, whereas first_path_component below answers
  // `_` for such input, so its caller always has a usable name.
  EXPECT_TRUE(split_relative_path(L"//\\").empty());

  EXPECT_EQ(first_path_component(L"/top/inner/file"), L"top");
  EXPECT_EQ(first_path_component(L"../x"), L"_");
  EXPECT_EQ(first_path_component(L"\\/"), L"_");
}

TEST(SplitRelativePath, KeepsFirstAndLastFifteenOfManyComponents) {
  std::wstring path;
  for (int i = 1; i <= 20; ++i) path += L"c" + std::to_wstring(i) + L"/";
  // Of 20 components the first and the last 15 stay, 16 in all: c1, then c6 to c20, with c2 to c5
  // dropped from the middle.
  std::vector<std::wstring> expected{L"c1"};
  for (int i = 6; i <= 20; ++i) expected.push_back(L"c" + std::to_wstring(i));
  EXPECT_EQ(split_relative_path(path), expected);

  // Sixteen is the largest count that passes untouched; d2 in second place shows that nothing was
  // dropped.
  std::wstring sixteen;
  for (int i = 1; i <= 16; ++i) sixteen += L"d" + std::to_wstring(i) + L"\\";
  EXPECT_EQ(split_relative_path(sixteen).size(), 16u);
  EXPECT_EQ(split_relative_path(sixteen)[1], L"d2");
}

TEST(PathFileName, Table) {
  EXPECT_EQ(path_file_name(L"C:\\a\\b.txt"), L"b.txt");
  EXPECT_EQ(path_file_name(L"dir/sub/x"), L"x");
  EXPECT_EQ(path_file_name(L"plain"), L"plain");
  EXPECT_EQ(path_file_name(L"C:\\a\\"), L"");
}

// A folder counts as within itself, but a shared beginning is not enough: `C:\Database` is not in
// `C:\Data`, so the match must end at a separator. An empty path or folder gives false.
TEST(PathIsWithin, TableWithDotSegments) {
  const struct {
    const wchar_t* path;
    const wchar_t* folder;
    bool within;
  } cases[] = {
      {L"C:\\Data\\x", L"c:\\data", true},
      {L"C:\\Database", L"C:\\Data", false},
      {L"C:\\Data", L"C:\\Data\\", true},
      {L"C:/Data/x/y", L"C:\\DATA", true},
      {L"C:\\x", L"C:\\", true},
      {L"C:\\x", L"C:", true},
      {L"", L"C:\\Data", false},
      {L"C:\\Data\\x", L"", false},
      // Dot segments are resolved on both sides before comparing.
      {L"C:\\Data\\..\\Other\\x", L"C:\\Data", false},
      {L"C:\\Data\\..\\..\\..\\Windows", L"C:\\Data", false},
      {L"C:\\Other\\..\\Data\\x", L"C:\\Data", true},
      {L"C:\\Data\\.\\x", L"C:\\Data", true},
      {L"C:\\Data\\x", L"C:\\Other\\..\\Data", true},
      {L"C:\\Data\\x", L"C:\\Data\\x\\..", true},
      {L"C:\\Data\\..", L"C:\\Data", false},
      // The system drops one trailing dot of a segment, and trailing dots and
      // blanks of the last one.
      {L"C:\\Data.\\x", L"C:\\Data", true},
      {L"C:\\Data\\x\\.. .", L"C:\\Data", true},
      {L"C:\\Data. \\x", L"C:\\Data", false},
      {L"\\\\srv\\share\\a\\..\\..\\other\\x", L"\\\\srv\\share\\a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << L" in " << c.folder;
  }
}

TEST(FinalPath, MissingPathComesBackUnchanged) {
  TempDir dir;
  const std::wstring missing = dir.path() + L"/no such/file/";
  // Even the forward slashes and the trailing one survive, so a caller cannot take the result for
  // a normalised path.
  EXPECT_EQ(final_path(missing), missing);
  EXPECT_EQ(final_path(L""), L"");
}

TEST(FinalPath, ResolvesShortNamesAndSlashes) {
  TempDir dir;
  const std::wstring folder = dir / L"A folder with a long name";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(folder + L"\\file.txt", "x"));
  const std::wstring long_form = final_path(folder);
  EXPECT_EQ(long_form.find(L"\\\\?\\"), std::wstring::npos);
  EXPECT_EQ(path_file_name(long_form), L"A folder with a long name");

  const std::wstring short_form = short_path(folder);
  ASSERT_FALSE(short_form.empty());
  // Where a volume makes no short names, the call returns the long path. The comparison below
  // would then prove nothing, so the test stops here.
  ASSERT_NE(short_form, folder);
  EXPECT_EQ(final_path(short_form), long_form);
  EXPECT_EQ(final_path(short_form + L"/file.txt/"), long_form + L"\\file.txt");
}

TEST(FinalPath, ResolvesASymbolicLinkAndContainmentFollowsIt) {
  TempDir dir;
  const std::wstring target = dir / L"target";
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(target + L"\\inside.txt", "x"));
  kvtest::Symlink link(dir / L"link", target, true);
  ASSERT_TRUE(link.ok());

  // Both sides are resolved because the temporary directory may itself be spelled with a short
  // name or lie behind a link.
  EXPECT_EQ(final_path(dir / L"link"), final_path(target));
  const std::wstring through_link = dir / L"link\\inside.txt";
  EXPECT_FALSE(path_is_within(through_link, target));  // as text it lies elsewhere
  EXPECT_TRUE(path_is_within(final_path(through_link), final_path(target)));
}

// A junction made by hand, as mklink /j does; the test needs a file system
// that takes mount points (Wine 8 answers ERROR_NOT_SUPPORTED).
TEST(FinalPath, ResolvesAJunction) {
  TempDir dir;
  const std::wstring target = dir / L"junction target";
  const std::wstring junction = dir / L"junction";
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(junction.c_str(), nullptr));
  // Backup semantics are needed to open a directory at all, and the reparse flag opens the entry
  // itself instead of following it.
  HANDLE handle = CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const std::wstring substitute = L"\\??\\" + target;
  // 16 bytes of header and offsets, then both names, each with a terminating zero. For a target of
  // 20 units the substitute has 24, so the size is 16 + (24 + 20 + 2) * 2 = 108.
  std::vector<unsigned char> buffer(16 + (substitute.size() + target.size() + 2) * sizeof(wchar_t));
  // Writes a 16-bit field with the low byte first; the value must stay below 65536, as higher bits
  // are lost.
  auto put16 = [&](size_t at, size_t value) {
    buffer[at] = static_cast<unsigned char>(value & 0xFF);
    buffer[at + 1] = static_cast<unsigned char>(value >> 8);
  };
  const size_t substitute_bytes = substitute.size() * sizeof(wchar_t);
  const size_t print_bytes = target.size() * sizeof(wchar_t);
  *reinterpret_cast<DWORD*>(buffer.data()) = IO_REPARSE_TAG_MOUNT_POINT;
  // The data length leaves out the first 8 bytes, which hold the tag, this length and a reserved
  // field: 100 for a buffer of 108.
  put16(4, buffer.size() - 8);
  // Offsets count in bytes from the start of the names at byte 16, and lengths leave out the
  // terminators. With the 20-unit target the four fields are 0, 48, 50 and 40.
  put16(8, 0);
  put16(10, substitute_bytes);
  put16(12, substitute_bytes + sizeof(wchar_t));
  put16(14, print_bytes);
  memcpy(buffer.data() + 16, substitute.c_str(), substitute_bytes + sizeof(wchar_t));
  memcpy(buffer.data() + 16 + substitute_bytes + sizeof(wchar_t), target.c_str(), print_bytes + sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  // Read before CloseHandle, which may overwrite the last error.
  const DWORD error = GetLastError();
  CloseHandle(handle);
  // Only these two errors mean that the file system lacks junctions; with others the assertion
  // below fails the test.
  if (!made && (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)) {
    GTEST_SKIP() << "this file system takes no junctions (error " << error << "); links are covered by the symlink test";
  }
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(final_path(junction), final_path(target));
  // Removes the junction itself and leaves its target alone.
  RemoveDirectoryW(junction.c_str());
}

class StartupFolder : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running. The folder must exist, since its
  // short name and the link to it are taken from disk.
  void SetUp() override {
    startup_ = user_known_folder(FOLDERID_Startup);
    ASSERT_FALSE(startup_.empty());
    ASSERT_NE(GetFileAttributesW(startup_.c_str()), INVALID_FILE_ATTRIBUTES) << startup_;
  }
  std::wstring startup_;
};

// The files asked about do not exist, and final_path returns a missing path unchanged, so
// resolving the full path alone would let a short name or a link through.
TEST_F(StartupFolder, RefusesFilesNotYetCreatedHoweverTheFolderIsSpelled) {
  TempDir dir;
  kvtest::Symlink link(dir / L"innocent", startup_, true);
  ASSERT_TRUE(link.ok());
  const std::wstring short_form = short_path(startup_);
  ASSERT_FALSE(short_form.empty());
  // Compared in upper case so that a difference in letter case alone does not pass for a short
  // name.
  ASSERT_NE(upper(short_form), upper(startup_));
  const std::wstring common = user_known_folder(FOLDERID_CommonStartup);
  ASSERT_FALSE(common.empty());

  // Refusal is the answer when a device path cannot be resolved. Leaving the folder by `..`, or a
  // sibling whose name merely starts with the folder's name, is allowed.
  const struct {
    std::wstring path;
    bool refused;
  } cases[] = {
      {startup_, true},
      {startup_ + L"\\run me.exe", true},
      {upper(startup_) + L"/sub/run.exe", true},
      {short_form + L"\\run.exe", true},
      {short_form + L"\\new folder\\deeper\\run.exe", true},
      {dir / L"innocent\\run.exe", true},
      {dir / L"innocent\\new folder\\run.exe", true},
      {dir / L"innocent", true},
      {parent_of(startup_) + L"\\Elsewhere\\..\\" + path_file_name(startup_) + L"\\run.exe", true},
      {startup_ + L".\\run.exe", true},
      {L"\\\\?\\" + short_form + L"\\new\\run.exe", true},
      {common + L"\\run.exe", true},
      // Device spellings of a drive path name the same place.
      {L"\\\\.\\" + startup_ + L"\\x.lnk", true},
      {L"\\\\.\\" + short_form + L"\\new\\x.lnk", true},
      {L"\\\\.\\" + (dir / L"innocent\\x.lnk"), true},
      {L"\\\\.\\" + (dir / L"x.lnk"), false},
      // A device path that cannot be brought to a drive-letter form.
      {L"\\\\?\\GLOBALROOT\\Device\\NoSuchVolume\\x.lnk", true},
      {startup_ + L"\\..\\run.exe", false},
      {startup_ + L"\\..\\" + path_file_name(startup_) + L"x\\run.exe", false},
      {dir / L"run.exe", false},
      {dir / L"missing\\deeper\\run.exe", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refuse_startup_folder(c.path), c.refused) << c.path;
  // Asking about a path must not create it.
  EXPECT_FALSE(kvtest::file_exists(startup_ + L"\\run me.exe"));
}

TEST(PathGrants, FindsGrantAcrossCaseAndSlashDirection) {
  PathGrants grants;
  // The item name is the last component of the source path, here `Photos` once the trailing slash
  // is gone. A lookup needs the same session, folder and item name, and the pointer for the bits
  // may be null.
  grants.add(7, L"C:/Remote/Photos/", L"D:\\Inbox\\Holiday\\", 6);
  int32_t bits = 0;
  EXPECT_TRUE(grants.allows(7, L"d:/inbox/HOLIDAY", L"PHOTOS", &bits));
  EXPECT_EQ(bits, 6);
  EXPECT_TRUE(grants.allows(7, L"D:\\Inbox\\Holiday", L"photos", nullptr));
  EXPECT_FALSE(grants.allows(8, L"D:\\Inbox\\Holiday", L"Photos", nullptr));
  // A grant covers neither the parent of its folder nor a name that only begins with the granted
  // one.
  EXPECT_FALSE(grants.allows(7, L"D:\\Inbox", L"Photos", nullptr));
  EXPECT_FALSE(grants.allows(7, L"D:\\Inbox\\Holiday", L"Photos2", nullptr));
}

TEST(PathGrants, ItemNameIsSanitisedAndSessionZeroIsIgnored) {
  PathGrants grants;
  grants.add(0, L"C:\\x\\file", L"D:\\in", 2);
  EXPECT_EQ(grants.size(), 0u);
  EXPECT_FALSE(grants.allows(0, L"D:\\in", L"file", nullptr));

  grants.add(3, L"C:\\x\\con", L"D:\\in", 2);
  grants.add(3, L"C:\\x\\evil\u202Egpj.exe", L"D:\\in", 2);
  // The name is cleaned when the grant is added but not when it is looked up, so a caller must ask
  // with the sanitised name: `_con` matches and `con` does not.
  EXPECT_TRUE(grants.allows(3, L"D:\\in", L"_con", nullptr));
  EXPECT_FALSE(grants.allows(3, L"D:\\in", L"con", nullptr));
  EXPECT_TRUE(grants.allows(3, L"D:\\in", L"evil_gpj.exe", nullptr));
}

TEST(PathGrants, NewestGrantWinsAndTheOldestIsDroppedWhenFull) {
  PathGrants grants;
  grants.add(1, L"C:\\a", L"D:\\in", 2);
  // Same session, folder and item but for letter case, so the lookup must report these bits and
  // not the 2 of the earlier grant.
  grants.add(1, L"C:\\A", L"D:\\IN", 4);
  int32_t bits = 0;
  EXPECT_TRUE(grants.allows(1, L"D:\\in", L"a", &bits));
  EXPECT_EQ(bits, 4);

  PathGrants full;
  full.add(1, L"C:\\first", L"D:\\in", 2);
  // One grant plus 8191 with distinct names fills the list exactly.
  for (int i = 0; i < 8191; ++i) full.add(2, L"C:\\f" + std::to_wstring(i), L"D:\\in", 2);
  EXPECT_EQ(full.size(), kMaxPathGrants);
  EXPECT_TRUE(full.allows(1, L"D:\\in", L"first", nullptr));
  // The limit is shared by all sessions: a grant for session 2 pushes out the oldest one, which
  // belongs to session 1. The next oldest, `f0`, stays, so only one entry goes.
  full.add(2, L"C:\\one more", L"D:\\in", 2);
  EXPECT_EQ(full.size(), kMaxPathGrants);
  EXPECT_FALSE(full.allows(1, L"D:\\in", L"first", nullptr));
  EXPECT_TRUE(full.allows(2, L"D:\\in", L"f0", nullptr));
}

/*
 * Drives the text command that saves pictures of the calling thread's windows into a folder. One
 * test opens two windows, creates a third without showing it, and checks the files, their size and
 * the log line. The other passes folders that must be turned down and checks that nothing is
 * saved. Log captures stand around the calls, as the outcome is reported there and not by the
 * return value.
 */
#include "app/shell/AppSnapshot.h"
#include "core/base/Text.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiWindowTest.h"

namespace {

using kvtest::TestWindow;

TEST(AppSnapshot, SavesEveryWindowOfTheThread) {
  kvtest::TempDir dir;
  const std::wstring folder = dir / L"snaps";
  TestWindow a, b, c;
  ui::WindowOptions o;
  o.width = 300;
  o.height = 200;
  o.className = L"KvSnapA";
  ASSERT_TRUE(a.Open(o));
  o.className = L"KvSnapB";
  ASSERT_TRUE(b.Open(o));
  o.className = L"KvSnapC";
  // Create alone leaves the window hidden, which gives its file the -hidden ending.
  ASSERT_TRUE(c.Create(o));  // never shown
  kvtest::LogCapture log;
  EXPECT_TRUE(kelvaron::run_app_snapshot("app\tsnap:" + kelvaron::wide_to_utf8(folder)));
  for (const wchar_t* name : {L"00-KvSnapA.png", L"01-KvSnapB.png", L"02-KvSnapC-hidden.png"}) {
    const kvtest::Pixels px = kvtest::decode_png(folder + L"\\" + name);
    ASSERT_FALSE(px.empty()) << kelvaron::wide_to_utf8(name);
    EXPECT_EQ(px.width, static_cast<UINT>(300 * a.scale));
  }
  EXPECT_EQ(log.count("snap: 3 window(s) saved to " + kelvaron::wide_to_utf8(folder)), 1u) << log.text();
  // Only painted windows hold a device: the one never shown was drawn into its
  // snapshot alone.
  EXPECT_TRUE(a.surface.windowTarget);
  EXPECT_FALSE(c.surface.windowTarget);
  // A space in place of the tab, or another word after it, is not this command and returns false.
  EXPECT_FALSE(kelvaron::run_app_snapshot("app snap:" + kelvaron::wide_to_utf8(folder)));
  EXPECT_FALSE(kelvaron::run_app_snapshot("app\tsnapshot"));
}

TEST(AppSnapshot, RefusesFoldersThatAreNotAbsoluteDrivePaths) {
  TestWindow a;
  ASSERT_TRUE(a.Open());
  kvtest::TempDir dir;
  const std::string cwdName = "kv-relative-snaps";
  for (const std::string& folder :
       {std::string(""), cwdName, std::string("\\\\127.0.0.1\\c$\\kv-snaps"), std::string("//server/share"),
        std::string("\\\\?\\C:\\kv-snaps"), std::string("\\\\.\\pipe\\kv"), std::string("C:kv-snaps"),
        std::string("C:\\kv\\con\\x"), std::string("C:\\kv\\NUL.txt"), "C:\\" + std::string(300, 'a')}) {
    SCOPED_TRACE(folder);
    kvtest::LogCapture log;
    // A refused folder still returns true: the text was recognised as the command, and the refusal
    // shows only in the log.
    EXPECT_TRUE(kelvaron::run_app_snapshot("app\tsnap:" + folder));
    EXPECT_EQ(log.count("snap: refused folder"), 1u) << log.text();
    EXPECT_EQ(log.count("window(s) saved"), 0u);
  }
  // The relative name must not have been created under the current directory either.
  EXPECT_FALSE(kvtest::file_exists(kelvaron::utf8_to_wide(cwdName)));
  EXPECT_TRUE(kelvaron::is_snapshot_folder(dir.path()));
  // A lower-case drive letter and forward slashes are accepted.
  EXPECT_TRUE(kelvaron::is_snapshot_folder(L"d:/snaps/x"));
}

}  // namespace

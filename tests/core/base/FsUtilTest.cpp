/*
 * Checks reading whole files, replacing a file by way of a temporary one, and setting a damaged
 * file aside under the added ending ".bad". The tests work on real files in a temporary folder and
 * prepare and inspect them with the kvtest helpers, so the functions under test do not vouch for
 * each other. HeldFile blocks a path to provoke failures, and LogCapture shows which failures
 * write a line and which stay quiet.
 */
#include <gtest/gtest.h>

#include "core/base/FsUtil.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using kvtest::TempDir;

namespace {

using kvtest::HeldFile;

TEST(ReadFileTest, ResultsForTheUsualCases) {
  TempDir dir;
  // Six bytes with a zero, a line break and a non-ASCII byte: reading must neither stop at the
  // zero nor translate "\r\n".
  const std::string binary("a\0b\r\n\xff", 6);
  ASSERT_TRUE(kvtest::write_file(dir / L"data.bin", binary));
  ASSERT_TRUE(kvtest::write_file(dir / L"empty", ""));
  ASSERT_TRUE(kvtest::write_file(dir / L"\u8bbe\u7f6e.json", "{}"));

  struct Case {
    const wchar_t* name;
    int result;
    const char* content;
    // Kept beside the pointer because the content may hold a zero byte, where a plain C string
    // would end.
    size_t size;
  } cases[] = {
      {L"data.bin", kReadOk, binary.data(), binary.size()},
      {L"empty", kReadOk, "", 0},
      {L"\u8bbe\u7f6e.json", kReadOk, "{}", 2},
      {L"missing.json", kReadMissing, "", 0},
      {L"no-such-folder\\missing.json", kReadMissing, "", 0},
  };
  kvtest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name);
    std::string out = "stale";
    EXPECT_EQ(read_file(dir / c.name, &out), c.result);
    // The output is checked only after success; for a missing file just the result code counts.
    if (c.result == kReadOk) {
      EXPECT_EQ(out, std::string(c.content, c.size));
    }
  }
  EXPECT_EQ(log.text(), "") << "a missing file is no warning";
}

TEST(ReadFileTest, FailuresReportTwo) {
  TempDir dir;
  ASSERT_TRUE(kvtest::write_file(dir / L"a.json", "{}"));
  // The file exists, so the null output alone causes the failure.
  EXPECT_EQ(read_file(dir / L"a.json", nullptr), kReadFailed);

  CreateDirectoryW((dir / L"folder").c_str(), nullptr);
  kvtest::LogCapture log;
  std::string out;
  // A folder of that name exists, so the answer is kReadFailed and not kReadMissing.
  EXPECT_EQ(read_file(dir / L"folder", &out), kReadFailed);
  EXPECT_NE(log.text().find("read failed"), std::string::npos) << log.text();
}

TEST(ReadFileTest, FileLockedByAnotherProcessFailsWithWarning) {
  TempDir dir;
  const std::wstring path = dir / L"locked.json";
  ASSERT_TRUE(kvtest::write_file(path, "{}"));
  HeldFile holder(path);
  ASSERT_TRUE(holder.held());
  kvtest::LogCapture log;
  std::string out;
  EXPECT_EQ(read_file(path, &out), kReadFailed);
  EXPECT_NE(log.text().find("[WRN] FsUtil.cpp"), std::string::npos) << log.text();
  // 32 is ERROR_SHARING_VIOLATION. The line carries the system error and the path as UTF-8.
  EXPECT_NE(log.text().find("read failed 32: " + wide_to_utf8(path)),
            std::string::npos)
      << log.text();
}

TEST(ReadFileTest, SizeLimitIsSixtyFourMebibytes) {
  TempDir dir;
  ASSERT_TRUE(kvtest::make_file_of_size(dir / L"at-limit", kReadFileMaxBytes));
  // The limit is inclusive: a file of exactly kReadFileMaxBytes is read, one byte more is refused.
  ASSERT_TRUE(kvtest::make_file_of_size(dir / L"above-limit", kReadFileMaxBytes + 1));
  kvtest::LogCapture log;
  std::string out;
  EXPECT_EQ(read_file(dir / L"at-limit", &out), kReadOk);
  EXPECT_EQ(out.size(), static_cast<size_t>(kReadFileMaxBytes));
  out.clear();
  // clear() keeps the capacity, so this asks for the large buffer to be released before the next
  // read.
  out.shrink_to_fit();
  EXPECT_EQ(read_file(dir / L"above-limit", &out), kReadFailed);
  EXPECT_EQ(log.text(), "") << "an oversized file fails without a line";
}

TEST(AtomicReplaceTest, WritesAndReplacesWithoutLeavingTheTemporaryFile) {
  TempDir dir;
  const std::wstring path = dir / L"settings.json";
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"creates", "{\"a\":1}"},
      {"replaces with longer", std::string(300000, 'x')},
      {"replaces with shorter", "{}"},
      {"replaces with empty", ""},
  };
  // The cases share one path and build on each other: the file goes from 7 bytes to 300000, then
  // to 2, then to 0. The size check would show a tail left over from longer content.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(atomic_replace(path, c.content));
    EXPECT_EQ(kvtest::read_file(path), c.content);
    EXPECT_EQ(kvtest::file_size(path), static_cast<int64_t>(c.content.size()));
    EXPECT_FALSE(kvtest::file_exists(path + L".tmp"));
  }
}

TEST(AtomicReplaceTest, OverwritesATemporaryFileLeftByACrash) {
  TempDir dir;
  const std::wstring path = dir / L"trust.json";
  // The leftover is far longer than the new content. Writing "{}" over it without truncating would
  // carry 4998 old bytes into the target.
  ASSERT_TRUE(kvtest::write_file(path + L".tmp", std::string(5000, 'z')));
  ASSERT_TRUE(atomic_replace(path, "{}"));
  EXPECT_EQ(kvtest::read_file(path), "{}");
  EXPECT_FALSE(kvtest::file_exists(path + L".tmp"));
}

TEST(AtomicReplaceTest, MissingFolderFailsAndLeavesNothing) {
  TempDir dir;
  const std::wstring path = dir / L"gone\\settings.json";
  kvtest::LogCapture log;
  EXPECT_FALSE(atomic_replace(path, "{}"));
  EXPECT_NE(log.text().find("cannot create"), std::string::npos) << log.text();
  // atomic_replace does not create missing parent folders.
  EXPECT_FALSE(kvtest::file_exists(dir / L"gone"));
}

TEST(AtomicReplaceTest, TargetHeldByAnotherProcessKeepsOldContent) {
  TempDir dir;
  const std::wstring path = dir / L"history.json";
  ASSERT_TRUE(kvtest::write_file(path, "old"));
  {
    // The inner block releases the file before its content is read back below.
    HeldFile holder(path);
    ASSERT_TRUE(holder.held());
    kvtest::LogCapture log;
    EXPECT_FALSE(atomic_replace(path, "new"));
    EXPECT_NE(log.text().find("atomic replace failed"), std::string::npos) << log.text();
    // A failed replace removes its own temporary file, so nothing is left beside the untouched
    // target.
    EXPECT_FALSE(kvtest::file_exists(path + L".tmp"));
  }
  EXPECT_EQ(kvtest::read_file(path), "old");
}

TEST(BadCopyTest, CopyKeepsTheDamagedFileAndReplacesAnOlderCopy) {
  TempDir dir;
  const std::wstring path = dir / L"devices.json";
  ASSERT_TRUE(kvtest::write_file(path, "{\"devices\": {"));
  // An existing ".bad" file must not block the new one: just the latest damage is kept.
  ASSERT_TRUE(kvtest::write_file(path + L".bad", "older damage"));
  EXPECT_TRUE(copy_aside_as_bad(path));
  EXPECT_EQ(kvtest::read_file(path + L".bad"), "{\"devices\": {");
  // Copying leaves the original in place, unlike move_aside_as_bad, after which the path is free.
  EXPECT_EQ(kvtest::read_file(path), "{\"devices\": {");
}

TEST(BadCopyTest, MoveTakesTheDamagedFileAwayAndReplacesAnOlderCopy) {
  TempDir dir;
  const std::wstring path = dir / L"history.json";
  ASSERT_TRUE(kvtest::write_file(path, "[1,2"));
  ASSERT_TRUE(kvtest::write_file(path + L".bad", "older damage"));
  EXPECT_TRUE(move_aside_as_bad(path));
  EXPECT_EQ(kvtest::read_file(path + L".bad"), "[1,2");
  EXPECT_FALSE(kvtest::file_exists(path));
}

TEST(BadCopyTest, FailuresGiveTheSystemError) {
  TempDir dir;
  unsigned long error = 0;
  EXPECT_FALSE(copy_aside_as_bad(dir / L"missing.json", &error));
  EXPECT_EQ(error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
  // Reset so that the code left by the copy cannot satisfy the check on the move.
  error = 0;
  EXPECT_FALSE(move_aside_as_bad(dir / L"missing.json", &error));
  EXPECT_EQ(error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));

  const std::wstring path = dir / L"devices.json";
  ASSERT_TRUE(kvtest::write_file(path, "{"));
  // This time the destination is blocked while the source stays readable. Just a non-zero error is
  // expected, as no particular code is promised.
  HeldFile holder(path + L".bad");
  ASSERT_TRUE(holder.held());
  error = 0;
  EXPECT_FALSE(copy_aside_as_bad(path, &error));
  EXPECT_NE(error, 0ul);
  EXPECT_EQ(kvtest::read_file(path), "{");
}

}  // namespace

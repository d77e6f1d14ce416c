// The history's CSV export: the field guard and quoting, the file text byte
// for byte, the file name of a wall-clock time, and the write into a real
// folder that never overwrites a file (one that appears between the look and
// the move included). The tests run with TZ=Asia/Shanghai (UTC+8).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "app/pages/HistoryCsv.h"
#include "core/base/Text.h"
#include "support/TestSupport.h"

namespace {

using kelvaron::csvField;
using kelvaron::HistoryEntry;

// 2024-05-08 10:00:00 in UTC+8.
constexpr int64_t kMorning = 1715133600000;

std::vector<std::wstring> folderFiles(const std::wstring& folder) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") out.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

TEST(CsvField, GuardAndQuoting) {
  struct Case {
    std::wstring text;
    bool guard;
    std::wstring field;
  };
  const Case cases[] = {
      {L"=1+1", true, L"'=1+1"},
      {L"=1+1", false, L"=1+1"},
      {L"\tx", true, L"'\tx"},
      {L"=a,b", true, L"\"'=a,b\""},
      {L"  +1", true, L"'  +1"},
      {L"\t -1", true, L"'\t -1"},
      {L"\x3000\xFF1D" L"1", true, L"'\x3000\xFF1D" L"1"},
      {L"\x00A0@x", true, L"'\x00A0@x"},
      {L"\xFF0B\xFF0D\xFF20", true, L"'\xFF0B\xFF0D\xFF20"},
      {L"a\"b", true, L"\"a\"\"b\""},
      {L"line\r\nbreak", false, L"\"line\r\nbreak\""},
      {L"\n", true, L"\"'\n\""},
      {L"   ", true, L"   "},
      {L"", true, L""},
      {L"a=b", true, L"a=b"},
      {L"-5", false, L"-5"},
  };
  for (const Case& c : cases) EXPECT_EQ(csvField(c.text, c.guard), c.field) << kelvaron::wide_to_utf8(c.text);
}

TEST(HistoryCsv, FileTextByteForByte) {
  HistoryEntry a;
  a.started = kMorning + 5000;
  a.duration = 59999;
  a.outgoing = true;
  a.target = "123456789";
  a.targetText = L"123 456 789";
  a.displayName = L"=SUM(A1)";
  a.reason = kelvaron::kHistoryReasonLinkLost;
  a.bytes = 5000000000ULL;
  a.fps = 30;
  a.reconnects = 2;
  a.admitted = "temp_code+totp";
  a.detail = "x,\"y\"\xFF";  // invalid UTF-8 at the end
  a.fp = "abcd";
  HistoryEntry b;  // no start time, refused
  b.outgoing = false;
  b.authorized = false;
  b.displayName = L"未知设备";
  const std::string csv = kelvaron::historyCsv({a, b});
  const std::string expected =
      "\xEF\xBB\xBF"
      "开始时间,方向,名称,设备代码或地址,结果,时长（秒）,流量（字节）,平均帧率,重连次数,验证方式,说明,设备指纹\r\n"
      "2024-05-08 10:00:05,控制他人,'=SUM(A1),123 456 789,连接中断,59,5000000000,30,2,临时密码和验证码,"
      "\"x,\"\"y\"\"\xEF\xBF\xBD\",abcd\r\n"
      ",被控制,未知设备,,被拒绝,0,0,0,0,,,\r\n";
  EXPECT_EQ(csv, expected);
}

TEST(HistoryCsv, FileNameFromTheLocalTime) {
  EXPECT_EQ(kelvaron::csvFileName(kMorning + 61000), L"连接记录-20240508-100101.csv");
  EXPECT_EQ(kelvaron::csvFileName(0), L"连接记录.csv");
}

class ExportFile : public ::testing::Test {
 protected:
  void TearDown() override { kelvaron::set_export_move_hook_for_tests(nullptr); }
  std::wstring folder() const { return dir_.path() + L"\\"; }
  kvtest::TempDir dir_;
};

TEST_F(ExportFile, TakenNamesGetANumberAndNothingIsOverwritten) {
  const std::wstring name = L"连接记录-20240508-100000.csv";
  const std::wstring first = kelvaron::writeExportFile(folder(), name, "one");
  EXPECT_EQ(first, dir_ / name);
  const std::wstring second = kelvaron::writeExportFile(folder(), name, "two");
  EXPECT_EQ(second, dir_ / L"连接记录-20240508-100000-2.csv");
  EXPECT_EQ(kvtest::read_file(first), "one");
  EXPECT_EQ(kvtest::read_file(second), "two");

  // A file made at the chosen name after the look stays as it is; the text
  // goes to the next name.
  kelvaron::set_export_move_hook_for_tests([](const std::wstring& path) {
    if (!kvtest::file_exists(path) && path.find(L"-3.csv") != std::wstring::npos) kvtest::write_file(path, "mine");
  });
  const std::wstring third = kelvaron::writeExportFile(folder(), name, "three");
  EXPECT_EQ(third, dir_ / L"连接记录-20240508-100000-4.csv");
  EXPECT_EQ(kvtest::read_file(dir_ / L"连接记录-20240508-100000-3.csv"), "mine");
  EXPECT_EQ(kvtest::read_file(third), "three");
  EXPECT_EQ(folderFiles(dir_.path()).size(), 4u);  // no temporary file left
}

TEST_F(ExportFile, EveryNameTakenOrNoFolderFailsAndLeavesNothing) {
  const std::wstring name = L"a.csv";
  ASSERT_TRUE(kvtest::write_file(dir_ / name, "0"));
  for (int n = 2; n <= 99; ++n) ASSERT_TRUE(kvtest::write_file(dir_ / (L"a-" + std::to_wstring(n) + L".csv"), "0"));
  EXPECT_EQ(kelvaron::writeExportFile(folder(), name, "x"), L"");
  EXPECT_EQ(folderFiles(dir_.path()).size(), 99u);

  // The names run out while moving: the temporary file goes too.
  ASSERT_TRUE(DeleteFileW((dir_ / L"a-99.csv").c_str()));
  kelvaron::set_export_move_hook_for_tests([](const std::wstring& path) { kvtest::write_file(path, "late"); });
  EXPECT_EQ(kelvaron::writeExportFile(folder(), name, "x"), L"");
  EXPECT_EQ(folderFiles(dir_.path()).size(), 99u);
  EXPECT_EQ(kvtest::read_file(dir_ / L"a-99.csv"), "late");
  kelvaron::set_export_move_hook_for_tests(nullptr);

  EXPECT_EQ(kelvaron::writeExportFile(dir_ / L"missing\\", name, "x"), L"");
  // A folder path of 259 characters leaves no room for the file name.
  std::wstring longFolder = dir_.path() + L"\\";
  longFolder += std::wstring(259 - longFolder.size(), L'd');
  EXPECT_EQ(kelvaron::writeExportFile(longFolder + L"\\", name, "x"), L"");
}

}  // namespace

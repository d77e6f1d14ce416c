/*
 * Checks the Chinese wording of file transfers against exact strings, first for the single status
 * line and then for a row of the transfer list. Both derive a percentage from the done and total
 * byte counts. The status line can add position, speed and remaining time; a row adds notes such
 * as a resumed transfer or a reason for failure.
 */
#include <gtest/gtest.h>

#include "core/transfer/TransferText.h"

using namespace kelvaron;

TEST(TransferText, StatusLines) {
  FileStatus s;
  s.kind = kStatusSending;
  s.name = L"a.bin";
  s.done = 50;
  s.total = 200;
  // Index, count and rate still have their defaults, so the position, speed and time parts are
  // left out.
  EXPECT_EQ(status_text(s), L"正在发送 a.bin · 25%");
  s.index = 2;
  s.count = 3;
  s.rate = 1572864;
  s.done = 0;
  // 61 seconds' worth of data at this rate, and 1572864 / 1048576 gives the 1.5 MB/s.
  s.total = 1572864 * 61;
  EXPECT_EQ(status_text(s), L"[2/3] 正在发送 a.bin · 0% · 1.5 MB/s · 剩余 1 分 1 秒");
  s = FileStatus{};
  s.kind = kStatusReceiving;
  s.name = L"b";
  // An empty file has nothing to divide by and reads as 100%.
  s.total = 0;
  EXPECT_EQ(status_text(s), L"正在接收 b · 100%");
  s = FileStatus{kStatusSentAll, kToneSuccess, L"ignored", 0, 0, 0, 3, 3};
  EXPECT_EQ(status_text(s), L"已发送全部 3 个文件");
  s = FileStatus{kStatusReceived, kToneSuccess, L"C:\\x\\a.txt"};
  EXPECT_EQ(status_text(s), L"已收到，保存为 C:\\x\\a.txt");
  s.kind = kStatusNoResponse;
  EXPECT_EQ(status_text(s), L"对方无响应，发送失败");
  s.kind = 0;
  EXPECT_EQ(status_text(s), L"");
  EXPECT_EQ(format_remaining(59), L"剩余 59 秒");
  EXPECT_EQ(format_remaining(61), L"剩余 1 分 1 秒");
  // Minutes are not carried into hours: 62 * 60 + 5 = 3725.
  EXPECT_EQ(format_remaining(3725), L"剩余 62 分 5 秒");
  // 10 bytes at 3 per second take 3.33 s, which rounds up to 4.
  EXPECT_EQ(remaining_seconds(0, 10, 3), 4u);
}

TEST(TransferText, RowLines) {
  TransferRow r;
  EXPECT_EQ(row_status_text(r), L"等待中");
  r.state = kTransferRunning;
  r.done = 10;
  r.total = 40;
  r.resumed_from = 5;
  EXPECT_EQ(row_status_text(r), L"25% · 续传");
  r.state = kTransferPaused;
  // resumed_from is still 5 here, but the paused line drops the note.
  EXPECT_EQ(row_status_text(r), L"已暂停 · 25%");
  // State and code choose the wording together. An unlisted code such as 99 falls back to the
  // plain failure text.
  const struct {
    uint32_t state;
    uint32_t code;
    bool folder;
    uint64_t resumed;
    const wchar_t* text;
  } cases[] = {
      {kTransferDone, kStatusSkipped, false, 0, L"已跳过（已有同名文件）"},
      {kTransferDone, kStatusReceived, true, 0, L"已创建文件夹"},
      {kTransferDone, kStatusReceived, false, 9, L"已完成（续传）"},
      {kTransferDone, kStatusSent, false, 0, L"已完成"},
      {kTransferFailed, kStatusLinkDown, false, 0, L"连接断开"},
      {kTransferFailed, kStatusNoResponse, false, 0, L"对方无响应"},
      {kTransferFailed, kStatusCannotWrite, false, 0, L"无法写入"},
      {kTransferFailed, 99, false, 0, L"失败"},
      {kTransferCancelled, kStatusPeerCancelled, false, 0, L"对方已取消"},
      {kTransferCancelled, kStatusCancelled, false, 0, L"已取消"},
  };
  for (const auto& c : cases) {
    TransferRow row;
    row.state = c.state;
    row.code = c.code;
    row.is_folder = c.folder;
    row.resumed_from = c.resumed;
    EXPECT_EQ(row_status_text(row), c.text);
  }
}

/*
 * Builds the Chinese texts for the status line and for the transfer rows. Running transfers in
 * both share progress_tail, which joins percent, speed and time left; finished ones map their
 * outcome code to a fixed text, longer for the status line and shorter for a row. Each function
 * works from its arguments alone.
 */
#include "core/transfer/TransferText.h"

#include <cstdio>

#include "core/base/Text.h"

namespace kelvaron {
namespace {

std::wstring number(uint64_t v) { return std::to_wstring(v); }

std::wstring progress_tail(uint64_t done, uint64_t total, uint64_t rate) {
  std::wstring out = number(transfer_percent(done, total)) + L"%";
  if (rate > 0) {
    out += L" · " + format_rate(rate);
    if (done < total) out += L" · " + format_remaining(remaining_seconds(done, total, rate));
  }
  return out;
}

// Returns null for a kind that has no closing line, such as kStatusNone or
// kStatusReceivedToFallback; status_text then gives an empty string.
const wchar_t* final_text(uint32_t kind) {
  switch (kind) {
    case kStatusSent: return L"已发送 %1";
    case kStatusSentAll: return L"已发送全部 %1 个文件";
    case kStatusReceived: return L"已收到，保存为 %1";
    case kStatusCancelled: return L"已取消传输";
    case kStatusSendCancelled: return L"已取消发送 %1";
    case kStatusSendInterrupted: return L"发送中断：%1";
    case kStatusPeerCancelled: return L"对方已取消传输";
    case kStatusPeerAborted: return L"对方已中止传输";
    case kStatusNothingToSend: return L"所选内容中没有可发送的文件";
    case kStatusCannotOpen: return L"无法打开文件 %1";
    case kStatusLinkDown: return L"发送失败，连接已断开";
    case kStatusCannotWrite: return L"无法写入目标文件夹，请检查磁盘空间与权限";
    case kStatusReceiveError: return L"接收出错，已取消传输";
    case kStatusWriteFailed: return L"写入失败，已取消传输";
    case kStatusIncomplete: return L"接收不完整：%1";
    case kStatusChecksumFailed: return L"校验失败：%1";
    case kStatusSkipped: return L"已跳过 %1（同名文件已存在）";
    case kStatusNoResponse: return L"对方无响应，发送失败";
    case kStatusNameTooLong: return L"名称过长，未发送 %1";
    case kStatusWalkCut: return L"%1 中的项目过多，只发送其中一部分";
    default: return nullptr;
  }
}

}  // namespace

// Rounds down, so 100 does not appear while done is below total: 999 of 1000 gives 99. A total of
// 0 counts as complete, which also avoids dividing by zero.
uint64_t transfer_percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  // done x 100 cannot overflow for sizes below 2^57 bytes; larger ones divide first.
  return done < (1ull << 57) ? done * 100 / total : done / (total / 100 + 1);
}

std::wstring format_rate(uint64_t bytes_per_second) {
  wchar_t text[64];
  swprintf(text, 64, L"%.1f MB/s", static_cast<double>(bytes_per_second) / 1048576.0);
  return text;
}

uint64_t remaining_seconds(uint64_t done, uint64_t total, uint64_t rate) {
  // Keeps the division below from a zero rate and the subtraction from wrapping when done has
  // passed total.
  if (rate == 0 || done >= total) return 0;
  // Adding rate - 1 rounds up: 1001 bytes left at 500 per second give 1500 / 500 = 3, and a single
  // byte left still gives 1.
  return (total - done + rate - 1) / rate;
}

std::wstring format_remaining(uint64_t seconds) {
  if (seconds < 60) return format_text(L"剩余 %1 秒", {number(seconds)});
  return format_text(L"剩余 %1 分 %2 秒", {number(seconds / 60), number(seconds % 60)});
}

std::wstring status_text(const FileStatus& s) {
  if (s.kind == kStatusSending || s.kind == kStatusReceiving) {
    std::wstring out;
    // The position in the batch appears only when there is more than one item and the index is
    // set.
    if (s.index > 0 && s.count > 1) out = L"[" + number(s.index) + L"/" + number(s.count) + L"] ";
    out += s.kind == kStatusSending ? L"正在发送" : L"正在接收";
    out += L" " + s.name + L" · " + progress_tail(s.done, s.total, s.rate);
    return out;
  }
  const wchar_t* text = final_text(s.kind);
  if (!text) return {};
  const std::wstring fill = s.kind == kStatusSentAll ? number(static_cast<uint64_t>(s.count)) : s.name;
  return format_text(text, {fill});
}

std::wstring row_status_text(const TransferRow& row) {
  switch (row.state) {
    case kTransferWaiting: return L"等待中";
    case kTransferRunning: {
      std::wstring out = progress_tail(row.done, row.total, row.rate);
      if (row.resumed_from != 0) out += L" · 续传";
      return out;
    }
    case kTransferPaused: return L"已暂停 · " + number(transfer_percent(row.done, row.total)) + L"%";
    case kTransferDone:
      // Tested first because a skipped item also ends in the done state, and only its code tells
      // it from a completed one.
      if (row.code == kStatusSkipped) return L"已跳过（已有同名文件）";
      if (row.is_folder) return L"已创建文件夹";
      return row.resumed_from != 0 ? L"已完成（续传）" : L"已完成";
    case kTransferFailed:
      switch (row.code) {
        case kStatusSendInterrupted: return L"已中断";
        case kStatusPeerAborted: return L"对方已中止";
        case kStatusCannotOpen: return L"无法打开";
        case kStatusLinkDown: return L"连接断开";
        case kStatusCannotWrite: return L"无法写入";
        case kStatusReceiveError: return L"数据出错";
        case kStatusWriteFailed: return L"写入失败";
        case kStatusIncomplete: return L"不完整";
        case kStatusChecksumFailed: return L"校验失败";
        case kStatusNoResponse: return L"对方无响应";
        case kStatusNameTooLong: return L"名称过长";
        default: return L"失败";
      }
    case kTransferCancelled: return row.code == kStatusPeerCancelled ? L"对方已取消" : L"已取消";
    default: return {};
  }
}

}  // namespace kelvaron

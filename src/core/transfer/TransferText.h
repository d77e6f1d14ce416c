// Texts of the transfer status line and of the transfer rows. Free of state;
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/transfer/TransferTypes.h"

namespace kelvaron {

std::wstring status_text(const FileStatus& status);
std::wstring row_status_text(const TransferRow& row);
// done x 100 / total in whole numbers, 100 when total is 0.
uint64_t transfer_percent(uint64_t done, uint64_t total);
std::wstring format_rate(uint64_t bytes_per_second);
// "剩余 N 秒" or "剩余 M 分 S 秒" for the seconds rounded up.
std::wstring format_remaining(uint64_t seconds);
uint64_t remaining_seconds(uint64_t done, uint64_t total, uint64_t rate);

}  // namespace kelvaron

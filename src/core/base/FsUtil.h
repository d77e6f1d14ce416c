// Whole-file reads and atomic whole-file replacement: how every local store
// reads and writes its file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaron {

// Results of read_file.
constexpr int kReadOk = 0;
constexpr int kReadMissing = 1;  // the file, or a folder on its path, does not exist
constexpr int kReadFailed = 2;   // any other error, a file above the limit, a short read, no output

// Files above this size are not read.
constexpr int64_t kReadFileMaxBytes = 64LL << 20;

// Reads the whole file into `out` (resized to the file's size). Others may
// read and write the file meanwhile. Logs a warning for failures other than
// a missing file or a file above the limit.
int read_file(const std::wstring& path, std::string* out);

// Writes `bytes` to "<path>.tmp", flushes it to disk and moves it over `path`,
// so the file holds either its old or its complete new content at every
// moment. On failure the old file stays and the temporary file is removed.
bool atomic_replace(const std::wstring& path, std::string_view bytes);

// Sets a damaged file aside as "<path>.bad", replacing an older copy. The
// copy leaves the damaged file in place, the move takes it away (written
// through). On failure `error` (when given) receives the system error code;
// neither logs: the store says what the damage means for it.
bool copy_aside_as_bad(const std::wstring& path, unsigned long* error = nullptr);
bool move_aside_as_bad(const std::wstring& path, unsigned long* error = nullptr);

// Plain files (no folders) in `folder` matching `pattern`, in the order listed.
std::vector<std::wstring> list_files(const std::wstring& folder, const std::wstring& pattern = L"*");

}  // namespace kelvaron

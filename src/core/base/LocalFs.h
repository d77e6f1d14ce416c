// Rules for local paths that the remote file system, the file transfer and the
// receive checks share.
#pragma once

#include <string>

namespace kelvaron {

// "/" becomes "\", trailing backslashes go while the text is longer than three
// characters, and a bare "X:" becomes "X:\". Nothing else changes: letter case,
// "." and ".." segments and the file system are left alone.
std::wstring normalize_path(const std::wstring& path);

}  // namespace kelvaron

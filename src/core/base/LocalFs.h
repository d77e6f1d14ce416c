// Rules for local paths that the remote file system, the file transfer and the
// receive checks share, and the local lister: the drives and folders of this
// computer, and creating, renaming and deleting entries in them.
//
// Every function is synchronous and may be called from any thread; the only
// state is the deletion switch, read once. Nothing here logs: callers say what
// a failure means to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kMaxPeerPathUnits = 4096;   // longest path a peer may name
constexpr size_t kMaxListEntries = 4096;     // entries of one folder listing
constexpr size_t kMaxListNameUnits = 255;    // a listed name is cut to this
constexpr size_t kMaxEntryNameUnits = 255;   // a new name given to rename_entry

// One entry of a listing, also carried over the wire by the remote file system.
struct FsEntry {
  std::wstring name;  // display name
  std::wstring path;  // full path
  bool is_folder = false;
  bool is_drive = false;
  uint64_t size = 0;      // 0 for folders and drives
  int64_t modified = 0;   // seconds since 1970-01-01 UTC; 0 for a zero file time
  bool hidden = false;    // hidden or system attribute
};

// "/" becomes "\", trailing backslashes go while the text is longer than three
// characters, and a bare "X:" becomes "X:\". Nothing else changes: letter case,
// "." and ".." segments and the file system are left alone.
std::wstring normalize_path(const std::wstring& path);

// The form every file system call gets: "\\?\" in front, "\\?\UNC\" for a
// network path, unchanged when it has the prefix already.
std::wstring long_path(const std::wstring& path);

// Whether a peer may name this path: empty (the computer itself), or an
// absolute path on a drive letter of at most 4096 units, written plainly: no
// "." or ".." component, no component that is a device name or ends in a dot
// or a blank, no control character, none of " * < > ? |, and no ":" past the
// drive. Looks at the text only.
bool is_plain_drive_path(const std::wstring& path);

// Whether an existing component of the path (the drive root aside) is a link,
// a junction or a mount point, seen by its reparse tag or by the system
// resolving it elsewhere than below its parent. Cloud placeholders are not
// links, and neither are the user's own profile folders (Desktop, Documents,
// Downloads, Pictures, Music, Videos), wherever the system keeps them.
// Components that do not exist end the walk.
bool path_crosses_link(const std::wstring& path);

// Whether this one entry is a link, a junction or a mount point (same tests as
// above, without the profile-folder exception); false when it does not exist.
bool entry_is_link(const std::wstring& path);

// FILETIME (100 ns since 1601) as seconds since 1970; 0 stays 0.
int64_t filetime_to_unix_seconds(uint64_t filetime);

// Lists a folder (or, for the empty path, the drives and the console user's
// Desktop, Documents and Downloads): folders first, then names without regard
// to ASCII case, at most 4096 entries (`truncated` then set).
bool list_folder(const std::wstring& path, std::vector<FsEntry>* entries, bool* truncated = nullptr);

// One new folder (the parent must exist); true when a folder of that name
// exists afterwards.
bool create_folder(const std::wstring& path);

// Gives the entry a new name in its folder; never replaces an existing entry.
// The name must be one that sanitize_file_name leaves unchanged.
bool rename_entry(const std::wstring& path, const std::wstring& new_name);

// Deletes the file or folder (with its content) to the recycle bin, or
// permanently when KELVARON_DELETE_NO_RECYCLE is exactly "1" (read once).
bool delete_entry(const std::wstring& path);

// The shell's display name of a folder, else its last component, else the
// fallback.
std::wstring folder_display_name(const std::wstring& path, const std::wstring& fallback);

}  // namespace kelvaron

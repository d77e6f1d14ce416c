// Safe local names for files and folders that arrive from the other side of a
// session, containment tests, the receive grants, and the refusal to write into
// a Startup folder (anything there runs at the next sign-in).
//
// Paths are compared as normalised (normalize_path), lower-cased copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kMaxSafeNameUnits = 180;       // UTF-16 units of one sanitised name
constexpr size_t kMaxRelativeComponents = 16;   // names kept by split_relative_path
constexpr size_t kMaxPathGrants = 8192;

// One name component made safe to create locally: no separators, no control,
// invisible or direction-changing characters, no trailing dots or blanks, at
// most 180 units, never empty and never a reserved device name.
std::wstring sanitize_file_name(const std::wstring& name);

// The part before the first dot (trailing blanks ignored, case ignored) is a
// device name: CON, PRN, AUX, NUL, CLOCK$, CONIN$, CONOUT$, COM or LPT with one
// digit (0 to 9 or superscript 1, 2, 3).
bool is_reserved_device_name(const std::wstring& name);

// The text after the last "\" or "/" (the whole text when there is none).
std::wstring path_file_name(const std::wstring& path);

// The safe names of a relative path split at "/" and "\" (empty parts dropped;
// "." and ".." become "_"). Of more than 16 names the first and the last 15 stay.
std::vector<std::wstring> split_relative_path(const std::wstring& relative);

// The first name of split_relative_path, or "_".
std::wstring first_path_component(const std::wstring& relative);

// The path with links, junctions and short names resolved, as the system names
// the object it opens; the input unchanged when it cannot be opened.
std::wstring final_path(const std::wstring& path);

// True when `path` is `folder` or lies below it. Both sides are made absolute
// and "." and ".." segments resolved first, so "C:\Data\..\Other" is not in
// "C:\Data". Links are not resolved here (see final_path).
bool path_is_within(const std::wstring& path, const std::wstring& folder);

// True when the path lies in the Startup folder of the session's user or in the
// common Startup folder, also when reached through a link or a short name, and
// also for a path that does not exist yet.
bool refuse_startup_folder(const std::wstring& path);

// True when a Startup folder of refuse_startup_folder is `path` itself or lies
// below it (also through a link or a short name): deleting or renaming `path`
// takes that Startup folder along, and frees its name for another folder.
bool holds_startup_folder(const std::wstring& path);

// The receive grants of all sessions: which top-level items a session may write
// into which destination folder. No lock of its own: the owner calls it under
// its own mutex.
class PathGrants {
 public:
  // Session 0 adds nothing. When 8192 grants are held the oldest one goes.
  void add(int32_t session, const std::wstring& item_path, const std::wstring& folder, int32_t permission_bits);
  // The newest grant of the session for the folder (normalised, case-blind) and
  // the item name (case-blind); its bits go to `permission_bits` when given.
  bool allows(int32_t session, const std::wstring& folder, const std::wstring& item_name,
              int32_t* permission_bits) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int32_t session;
    int32_t permission_bits;
    std::wstring item_name;  // sanitised
    std::wstring folder;     // normalised, lower case
  };
  std::deque<Entry> entries_;
};

}  // namespace kelvaron

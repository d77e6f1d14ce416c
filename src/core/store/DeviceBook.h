// The user's own list of devices ("devices.json" in the data folder): each
// entry a nine-digit device code with a display name, the time it was added,
// a favourite mark and a group; beside them the codes the user removed, which
// the merged device list must not show again although the history still
// names them.
//
// One process-wide object; any thread. Every operation holds `mutex_` for its
// whole duration, reading, copying aside and writing the file included. Every
// change is written at once and undone in memory when the write fails.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kMaxGroupChars = 20;
constexpr int64_t kDeviceBookRetryMs = 2000;

// A group name as the book keeps it: control characters dropped, leading
// spaces dropped, at most kMaxGroupChars characters (not bytes), trailing
// spaces removed; the text ends at the first byte that cannot start a UTF-8
// character.
std::string clean_text(const std::string& text);

class DeviceBook {
 public:
  enum class Health : uint32_t {
    Ok = 0,
    StartedOver = 1,  // the file was damaged; kept as devices.json.bad, the book started empty
    CannotOpen = 2,   // the file cannot be opened for now; the book is empty and refuses changes
    ReadOnly = 3,     // damaged and could not be copied aside; untouched and read-only this run
  };

  enum class AddResult : uint32_t {
    Added = 0,
    Renamed = 1,
    Kept = 2,         // already in the book under its name
    InvalidCode = 3,
    NotWritten = 4,   // the book cannot be written now, or the write failed
  };

  struct Entry {
    std::string code;   // nine ASCII digits
    std::string name;   // UTF-8; may be empty
    int64_t added = 0;  // wall_ms when created
    bool fav = false;
    std::string group;  // clean_text form; empty for none
  };

  static DeviceBook& instance();  // on <data_dir>\devices.json

  // A book on its own file. The program uses instance(); tests make their own
  // on temporary files.
  explicit DeviceBook(std::wstring path);
  DeviceBook(const DeviceBook&) = delete;
  DeviceBook& operator=(const DeviceBook&) = delete;

  Health health();

  // The code may be typed with blanks, tabs or hyphens. Un-hides the code.
  AddResult add(const std::string& code_text, const std::string& name);
  // `code` in its nine-digit form. True when the name is (now) the given one
  // on the file.
  bool rename(const std::string& code, const std::string& name);
  // True when the code was hidden and no longer is, on the file.
  bool unhide(const std::string& code_text);
  // Marks (true: creating entries for valid codes) or unmarks (false: existing
  // entries only) favourites. Returns the number of entries touched, 0 when
  // nothing could be written; `ok` tells the two apart.
  size_t set_fav(const std::vector<std::string>& codes, bool value, bool* ok = nullptr);
  // As set_fav, for a group: a non-empty group creates entries, an empty one
  // only clears the group of existing entries.
  size_t set_group(const std::vector<std::string>& codes, const std::string& group, bool* ok = nullptr);
  // Removes every entry of each code and hides the code.
  bool remove(const std::vector<std::string>& codes);

  // Codes in their nine-digit form.
  bool contains(const std::string& code);
  std::string name_of(const std::string& code);
  std::vector<Entry> snapshot();
  bool is_hidden(const std::string& code);

 private:
  // Whether the book may be written; reads the file when not yet loaded
  // (unforced reads of a file that cannot be opened wait kDeviceBookRetryMs).
  bool load(bool force);
  bool save();
  // Writes the book; on failure puts the given copies back.
  bool commit(std::vector<Entry> old_entries, std::vector<std::string> old_hidden);
  // Index of the entry for a valid code, created (and un-hidden) when absent.
  std::optional<size_t> ensure(const std::string& code_text);
  Entry* find(const std::string& code);

  const std::wstring path_;
  std::mutex mutex_;
  // All below under mutex_.
  bool loaded_ = false;
  Health health_ = Health::Ok;
  int64_t next_retry_ms_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::string> hidden_;
};

}  // namespace kelvaron

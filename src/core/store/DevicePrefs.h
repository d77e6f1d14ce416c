// Small per-device preferences of the controller ("device_prefs.json" in the
// data folder): the remembered connection password (protected), the online
// notice switch, the session pane's memo, the session window's placement, the
// transfer folder, the adapter addresses for wake-on-LAN and the Windows
// logon password (protected by the session pane).
//
// One process-wide object; any thread. Every operation holds `lock_` for its
// whole duration, file read and write included. The file is read once, at the
// first operation that finds it readable. While it exists but cannot be opened
// (another program holds it) the object has no preferences and refuses
// changes; reads try the file again after kDevicePrefsRetryMs, changes at
// once. A damaged file makes the object read-only for the rest of the run. So
// the file is never overwritten with less than it holds.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvaron {

constexpr size_t kMaxPrefDevices = 1024;
constexpr size_t kMaxPrefValueBytes = 512;
constexpr size_t kMaxPrefKeyBytes = 128;
constexpr int64_t kDevicePrefsRetryMs = 2000;

// The key a device's preferences are kept under: the nine-digit code when the
// text is a device code, otherwise the text trimmed and with ASCII capitals
// lower-cased. Empty (unusable) for text with inner blanks or bytes outside
// printable ASCII, or longer than kMaxPrefKeyBytes.
std::string device_prefs_key(const std::string& device);

class DevicePrefs {
 public:
  static DevicePrefs& instance();  // on <data_dir>\device_prefs.json

  // A store on its own file. The program uses instance(); tests make their
  // own on temporary files.
  explicit DevicePrefs(std::wstring path);
  DevicePrefs(const DevicePrefs&) = delete;
  DevicePrefs& operator=(const DevicePrefs&) = delete;

  // The string value, or "" when absent or not a string.
  std::string get(const std::string& device, const std::string& name);
  // Stores a non-empty value (at most kMaxPrefValueBytes), removes the name
  // for an empty one, and saves. True only when the file now holds exactly
  // that: false for an unusable device text, a value that is too long, the
  // device limit, a file that cannot be read now or was damaged (a value being
  // cleared, such as a logon password, stays on disk) or a failed write.
  bool set(const std::string& device, const std::string& name, const std::string& value);
  // The integer value (a boolean as 0 or 1), 0 when absent.
  int get_bool(const std::string& device, const std::string& name);
  // Nonzero stores the integer, zero removes the name; then saves. The result
  // as for set.
  bool set_bool(const std::string& device, const std::string& name, int value);

  // Protects the password with DPAPI and stores it as "pw_enc"; an empty
  // password removes "pw_enc". True only when the file now holds exactly that:
  // false when DPAPI fails, the protected text is too long to keep, the device
  // limit is reached, the file cannot be read now or was damaged (a saved
  // password would stay on disk) or the write failed.
  bool remember_password(const std::string& device, const std::string& password);

  // Keys of the devices whose "notify" is nonzero, ascending.
  std::vector<std::string> notify_devices();

  // Removes every preference of the device. True when none of them is left in
  // the file; false when the file cannot be read now or was damaged (what it
  // holds for the device stays there) or the write failed.
  bool forget(const std::string& device);

 private:
  // Reads the file unless it was read; an unreadable one again only when
  // `force` or its retry time has come. True when changes may be saved.
  bool load_locked(bool force);
  bool save_locked();
  // Sets or removes one preference in memory; false when nothing changed.
  bool put_locked(const std::string& key, const std::string& name, nlohmann::json value);
  // set and set_bool after their own checks.
  bool put_and_save(const std::string& key, const std::string& name, nlohmann::json value);

  const std::wstring path_;
  std::mutex lock_;
  bool loaded_ = false;    // under lock_; the file was read (or found missing or damaged)
  bool writable_ = false;  // under lock_; false while unreadable, and for good once damaged
  int64_t next_retry_ms_ = 0;  // under lock_; when an unreadable file is read again by a get
  bool cannot_open_ = false;   // under lock_; the last read failed (logged once per stretch)
  nlohmann::json devices_ = nlohmann::json::object();  // under lock_; key -> non-empty object
  bool unsaved_ = false;   // under lock_; the last write failed, memory is ahead of the file
};

}  // namespace kelvaron

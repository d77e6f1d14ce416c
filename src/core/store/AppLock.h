// The app lock's settings and state, kept in "lock.json" in the data folder.
// The lock password is never stored: only a salted PBKDF2-SHA256 verifier
// "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>". Wrong attempts in a row
// make the next attempt wait, and the wait survives restarts.
//
// A lock.json that exists but cannot be used never turns the lock off: the
// record then says locked (Windows verification may still unlock). While the
// file cannot be read, saves to it are refused, so the stored verifier is
// never replaced by defaults; a damaged file is first copied aside as
// "lock.json.bad", and saving resumes once that copy exists. The locked record
// that stands in for such a file is marked, and is never saved as it is: a
// later load may lift the suspension, and its empty verifier and default
// options would then replace the user's. The functions may be called from any
// thread; a record belongs to its caller.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

constexpr uint32_t kLockIterations = 150000;
constexpr uint32_t kLockMinIterations = 1000;
constexpr uint32_t kLockMaxIterations = 5000000;
constexpr size_t kLockSaltBytes = 16;
constexpr size_t kMaxLockVerifierBytes = 256;
constexpr int32_t kMaxLockFails = 1000;
// The longest wait between attempts; a stored wait beyond now plus this (the
// clock was set back) is cut to it.
constexpr int64_t kLockMaxWaitSeconds = 900;

// Answers of AppLock::try_unlock.
constexpr int kUnlockOk = 0;
constexpr int kUnlockWrongPassword = 1;
constexpr int kUnlockWaiting = 2;

struct AppLock {
  bool enabled = false;
  bool on_start = true;    // lock at every start; otherwise only when locked at exit
  bool on_hide = true;     // lock when the main window is minimised or hidden
  int32_t idle_minutes = 5;  // 0 (never), 1, 5, 15, 30 or 60
  bool show_code = false;  // the lock screen shows this device's code
  bool os_unlock = true;   // Windows verification may unlock instead of the lock password
  std::string verifier;    // empty: no lock password set
  bool locked = false;     // locked when last saved
  int32_t fails = 0;       // wrong attempts in a row, 0..kMaxLockFails
  int64_t retry_at = 0;    // seconds since 1970 (UTC) before which no attempt is checked; 0 none
  // Set on the record that stands in for a lock.json that could not be used.
  // save_app_lock refuses it while the verifier is still empty; a caller that
  // replaces the lock settings on purpose (a new password, or the lock turned
  // off after Windows verification) sets a verifier or clears this.
  bool stand_in = false;

  // Changes the record in memory only; the caller saves it after every
  // attempt so the count and the wait survive a restart.
  int try_unlock(const std::wstring& password, int64_t now_seconds);
  // Counts a refusal that was decided elsewhere (Windows passwords tested
  // and refused) exactly as a wrong lock password: kUnlockWrongPassword, or
  // kUnlockWaiting (nothing counted) while a wait runs.
  int note_refused(int64_t now_seconds);
};

// Missing file: the defaults. A file that exists but cannot be read or
// parsed: a locked record (see above) and `unreadable` set.
AppLock load_app_lock(const std::wstring& path, bool* unreadable = nullptr);

// False (nothing written) while saving to `path` is suspended (see above),
// for a stand-in record without a verifier, or when the write fails.
bool save_app_lock(const std::wstring& path, const AppLock& lock);
// save_app_lock to "lock.json" in the data folder.
bool save_app_lock_file(const AppLock& lock);
std::wstring app_lock_path();

// Empty text when the random salt or the derivation fails.
std::string make_lock_verifier(const std::wstring& password);
bool check_lock_verifier(const std::string& verifier, const std::wstring& password);

}  // namespace kelvaron

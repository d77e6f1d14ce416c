/*
 * Loads and saves the lock record as JSON, makes and checks password verifiers, and counts wrong
 * attempts with growing waits. Each load decides whether its path is suspended, and a save asks
 * for that state under the same store mutex before it writes. The attempt methods work on the
 * record alone and touch no file.
 */
#include "core/store/AppLock.h"

#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/Hash.h"
#include "core/base/Hex.h"
#include "core/base/JsonGet.h"
#include "core/base/Log.h"
#include "core/base/Random.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

using Json = nlohmann::json;

constexpr char kVerifierScheme[] = "pbkdf2-sha256";

// Lock files whose last load found them present but unusable: saving to them
// waits until a load reads them again (or finds them gone).
std::mutex g_suspended_mutex;
// Paths are compared as exact text, so a load and a save must spell the path alike for the
// suspension to take effect.
std::set<std::wstring> g_suspended;  // under g_suspended_mutex

// Held across each read and each write of a lock file (taken before
// g_suspended_mutex, never the other way round).
std::mutex g_store_mutex;

void set_suspended(const std::wstring& path, bool suspended) {
  std::lock_guard<std::mutex> lock(g_suspended_mutex);
  if (suspended) g_suspended.insert(path);
  else g_suspended.erase(path);
}

bool is_suspended(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(g_suspended_mutex);
  return g_suspended.count(path) != 0;
}

bool valid_idle_minutes(int32_t minutes) {
  return minutes == 0 || minutes == 1 || minutes == 5 || minutes == 15 || minutes == 30 || minutes == 60;
}

// The first four wrong attempts cost no wait, the fifth brings 30 seconds, the eighth 300, and the
// ninth and later ones 900. That top value equals kLockMaxWaitSeconds, so clamp_retry_at does not
// shorten a wait that was just set.
int64_t wait_after(int32_t fails) {
  if (fails >= 9) return 900;
  switch (fails) {
    case 5: return 30;
    case 6: return 60;
    case 7: return 120;
    case 8: return 300;
    default: return 0;
  }
}

// A stored time far ahead (the clock was set back, or the file was edited)
// must not lock the user out for longer than the longest real wait.
int64_t clamp_retry_at(int64_t retry_at, int64_t now_seconds) {
  if (retry_at < 0) return 0;
  // With now at 1000, a stored 5000 becomes 1900, while 1200 stays as it is.
  return std::min(retry_at, now_seconds + kLockMaxWaitSeconds);
}

// What an unusable lock file gives: locked, with no verifier that could match,
// so only Windows verification can open the program.
AppLock locked_record() {
  AppLock lock;
  lock.enabled = true;
  lock.locked = true;
  lock.os_unlock = true;
  lock.stand_in = true;
  return lock;
}

// Empty fields are kept: "a$$b" gives three fields and empty text gives one empty field. A
// verifier with a part too few or too many therefore fails the count of four in
// check_lock_verifier.
std::vector<std::string> split_fields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find('$', start);
    fields.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return fields;
    start = at + 1;
  }
}

}  // namespace

AppLock load_app_lock(const std::wstring& path, bool* unreadable) {
  if (unreadable != nullptr) *unreadable = false;
  std::lock_guard<std::mutex> store_lock(g_store_mutex);
  std::string text;
  const int result = read_file(path, &text);
  if (result == kReadMissing) {
    // With the file gone there is nothing left to protect, so an earlier suspension ends and the
    // defaults may be saved.
    set_suspended(path, false);
    return AppLock{};
  }
  if (result != kReadOk) {
    LOG_WARN("lock.json exists but cannot be read; the app stays locked and saving is suspended");
    set_suspended(path, true);
    if (unreadable != nullptr) *unreadable = true;
    return locked_record();
  }
  // With exceptions turned off, broken text gives a discarded value. That is no object either, so
  // it takes the same branch as valid JSON of another type, such as an array.
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    LOG_WARN("lock.json unreadable, the app stays locked");
    unsigned long error = 0;
    if (copy_aside_as_bad(path, &error)) {
      LOG_WARN("lock.json kept as lock.json.bad");
      set_suspended(path, false);
    } else {
      LOG_WARN("lock.json could not be copied aside (%lu); saving is suspended", error);
      set_suspended(path, true);
    }
    if (unreadable != nullptr) *unreadable = true;
    return locked_record();
  }
  set_suspended(path, false);

  AppLock lock;
  lock.enabled = json_get_int(doc, "enabled", 0) != 0;
  lock.on_start = json_get_int(doc, "on_start", 1) != 0;
  lock.on_hide = json_get_int(doc, "on_hide", 1) != 0;
  lock.idle_minutes = json_get_int(doc, "idle_minutes", 5);
  if (!valid_idle_minutes(lock.idle_minutes)) lock.idle_minutes = 5;
  lock.show_code = json_get_int(doc, "show_code", 0) != 0;
  lock.os_unlock = json_get_int(doc, "os_unlock", 1) != 0;
  lock.verifier = json_get_string(doc, "verifier", "");
  // The other settings survive an overlong verifier, `enabled` among them; the emptied verifier
  // then matches no password.
  if (lock.verifier.size() > kMaxLockVerifierBytes) lock.verifier.clear();
  lock.locked = json_get_int(doc, "locked", 0) != 0;
  lock.fails = std::clamp(json_get_int(doc, "fails", 0), 0, kMaxLockFails);
  // wall_ms counts milliseconds while retry_at is in seconds, hence the division.
  lock.retry_at = clamp_retry_at(json_get_i64(doc, "retry_at"), wall_ms() / 1000);
  return lock;
}

bool save_app_lock(const std::wstring& path, const AppLock& lock) {
  std::lock_guard<std::mutex> store_lock(g_store_mutex);
  // Only load_app_lock changes the suspension, and it holds the store mutex throughout, so the
  // answer stays true until the write below is done.
  if (is_suspended(path)) {
    LOG_WARN("lock.json still unreadable, refusing to overwrite it");
    return false;
  }
  if (lock.stand_in && lock.verifier.empty()) {
    LOG_WARN("lock.json: not saving the stand-in of an unreadable file over the real settings");
    return false;
  }
  Json doc = Json::object();
  doc["enabled"] = lock.enabled ? 1 : 0;
  doc["on_start"] = lock.on_start ? 1 : 0;
  doc["on_hide"] = lock.on_hide ? 1 : 0;
  doc["idle_minutes"] = valid_idle_minutes(lock.idle_minutes) ? lock.idle_minutes : 5;
  doc["show_code"] = lock.show_code ? 1 : 0;
  doc["os_unlock"] = lock.os_unlock ? 1 : 0;
  doc["verifier"] = lock.verifier;
  doc["locked"] = lock.locked ? 1 : 0;
  doc["fails"] = std::clamp(lock.fails, 0, kMaxLockFails);
  doc["retry_at"] = lock.retry_at < 0 ? 0 : lock.retry_at;
  // The replace handler substitutes invalid UTF-8 in the verifier, where dump would otherwise
  // throw.
  return atomic_replace(path, doc.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::wstring app_lock_path() { return data_dir() + L"\\lock.json"; }

bool save_app_lock_file(const AppLock& lock) { return save_app_lock(app_lock_path(), lock); }

std::string make_lock_verifier(const std::wstring& password) {
  uint8_t salt[kLockSaltBytes];
  if (!random_bytes(salt, sizeof salt)) return {};
  uint8_t key[kPbkdf2Bytes];
  if (!pbkdf2_sha256(wide_to_utf8(password), salt, sizeof salt, kLockIterations, key)) return {};
  // The iteration count travels with the verifier, so a later change of kLockIterations leaves
  // existing verifiers usable as long as their count stays within the minimum and maximum.
  return std::string(kVerifierScheme) + "$" + std::to_string(kLockIterations) + "$" + to_hex(salt, sizeof salt) + "$" +
         to_hex(key, sizeof key);
}

bool check_lock_verifier(const std::string& verifier, const std::wstring& password) {
  const std::vector<std::string> fields = split_fields(verifier);
  if (fields.size() != 4 || fields[0] != kVerifierScheme) return false;
  const std::string& count = fields[1];
  // Eight digits give at most 99999999, which fits 32 bits, and the digit test leaves stoul
  // nothing to throw on.
  if (count.empty() || count.size() > 8 ||
      !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const uint32_t iterations = static_cast<uint32_t>(std::stoul(count));
  // The upper bound limits how long a count read from the file can keep the derivation busy.
  if (iterations < kLockMinIterations || iterations > kLockMaxIterations) return false;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> stored;
  // The sizes are checked before the derivation, and the comparison loop below relies on `stored`
  // having exactly kPbkdf2Bytes bytes.
  if (!from_hex(fields[2], &salt) || salt.size() != kLockSaltBytes) return false;
  if (!from_hex(fields[3], &stored) || stored.size() != kPbkdf2Bytes) return false;
  uint8_t derived[kPbkdf2Bytes];
  if (!pbkdf2_sha256(wide_to_utf8(password), salt.data(), salt.size(), iterations, derived)) return false;
  // Every byte pair is combined, so the time taken says nothing about where
  // the first difference lies.
  uint8_t difference = 0;
  for (size_t i = 0; i < kPbkdf2Bytes; ++i) difference |= static_cast<uint8_t>(derived[i] ^ stored[i]);
  return difference == 0;
}

int AppLock::try_unlock(const std::wstring& password, int64_t now_seconds) {
  retry_at = clamp_retry_at(retry_at, now_seconds);
  // Tested before the password, so even the right one is answered with kUnlockWaiting during a
  // wait, and no derivation is run for it.
  if (now_seconds < retry_at) return kUnlockWaiting;
  if (check_lock_verifier(verifier, password)) {
    fails = 0;
    retry_at = 0;
    return kUnlockOk;
  }
  // The clamp and the wait test are repeated there with the same time, so they change nothing and
  // the attempt is counted.
  return note_refused(now_seconds);
}

int AppLock::note_refused(int64_t now_seconds) {
  retry_at = clamp_retry_at(retry_at, now_seconds);
  if (now_seconds < retry_at) return kUnlockWaiting;
  fails = std::min(fails + 1, kMaxLockFails);
  const int64_t wait = wait_after(fails);
  // A fifth wrong attempt at 1000 sets 1030. An attempt at 1030 is checked again, and if it is the
  // sixth wrong one the next wait ends at 1090, because the count goes on across waits.
  retry_at = wait > 0 ? now_seconds + wait : 0;
  return kUnlockWrongPassword;
}

}  // namespace kelvaron

/*
 * Holds the preferences as one JSON object, device key to an object of named values, read on first
 * use and written back whole after a change. Operations on one device turn its text into a key
 * before taking lock_; then they call load_locked, work on devices_ and, for a change, finish with
 * save_locked. Reads load unforced and changes load forced. The _locked helpers rely on the caller
 * holding lock_, which is not recursive. unsaved_ carries a failed write over to the next change,
 * so that even a change that alters nothing in memory writes the file again.
 */
#include "core/store/DevicePrefs.h"
#include "core/store/StoreBinding.h"

#include "core/base/DataDir.h"
#include "core/base/Dpapi.h"
#include "core/base/FsUtil.h"
#include "core/base/JsonGet.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

constexpr const char* kPasswordName = "pw_enc";

bool is_key_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string device_prefs_key(const std::string& device) {
  std::string code;
  // Different spellings of one device code must meet under the same key, so this form is tried
  // before the general one.
  if (normalize_device_code(device, &code)) return code;
  size_t begin = 0;
  size_t end = device.size();
  while (begin < end && is_key_blank(device[begin])) ++begin;
  while (end > begin && is_key_blank(device[end - 1])) --end;
  if (end - begin > kMaxPrefKeyBytes) return {};
  std::string key;
  for (size_t i = begin; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(device[i]);
    // The outer blanks are already gone, so a blank found here is an inner one and makes the text
    // unusable. Text of blanks only skips the loop and gives the empty key, which callers refuse.
    if (c < 0x21 || c > 0x7E) return {};
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return key;
}

DevicePrefs& DevicePrefs::instance() {
#if defined(KELVARON_TEST_BUILD)
  return store_for_test_folder<DevicePrefs>(L"\\device_prefs.json");
#else
  static DevicePrefs prefs(data_dir() + L"\\device_prefs.json");
  return prefs;
#endif
}

DevicePrefs::DevicePrefs(std::wstring path) : path_(std::move(path)) {}

bool DevicePrefs::load_locked(bool force) {
  // After a damaged file loaded_ is true and writable_ false, so each later call, forced or not,
  // ends here without touching the file.
  if (loaded_) return writable_;
  // With a failure at 10000 ms, reads before 12000 return at once with devices_ still empty; a
  // forced call tries the file regardless.
  if (cannot_open_ && !force && now_ms() < next_retry_ms_) return false;
  devices_ = nlohmann::json::object();
  writable_ = false;
  std::string text;
  const int read = read_file(path_, &text);
  if (read == kReadFailed) {
    // Held by another program for now: nothing to show, nothing to save, and
    // another look later, so a change made then is not lost for the whole run.
    if (!cannot_open_) LOG_WARN("device_prefs.json cannot be opened; not saving per-device preferences until it can");
    cannot_open_ = true;
    next_retry_ms_ = now_ms() + kDevicePrefsRetryMs;
    return false;
  }
  if (cannot_open_) LOG_INFO("device_prefs.json can be opened again");
  cannot_open_ = false;
  // Set before the content is judged, so a damaged file is not read again.
  loaded_ = true;
  // No file yet simply means no preferences, and the first save creates it.
  if (read == kReadMissing) {
    writable_ = true;
    return true;
  }
  // With exceptions switched off, a syntax error gives a discarded value; that is not an object
  // and takes the same path as a wrong top-level type.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    LOG_WARN("device_prefs.json unreadable, per-device preferences are read-only this run");
    return false;
  }
  writable_ = true;
  const auto found = doc.find("devices");
  if (found == doc.end() || !found->is_object()) return true;
  for (const auto& [name, value] : found->items()) {
    if (devices_.size() >= kMaxPrefDevices) break;
    // Names are normalised again on loading, so the lookups, which use normalised keys, find
    // entries written in another form.
    const std::string key = device_prefs_key(name);
    if (key.empty() || !value.is_object() || value.empty()) continue;
    devices_[key] = value;
  }
  return true;
}

bool DevicePrefs::save_locked() {
  if (!writable_) return false;
  nlohmann::json doc = nlohmann::json::object();
  doc["devices"] = devices_;
  doc["version"] = 1;
  // The replace handler substitutes invalid UTF-8 in a value; the default handler would throw out
  // of the save.
  const std::string text = doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!atomic_replace(path_, text)) {
    LOG_WARN("device_prefs.json write failed");
    // The change stays in memory although the caller is told it failed, so memory is now ahead of
    // the file.
    unsaved_ = true;
    return false;
  }
  unsaved_ = false;
  return true;
}

// A null value means removal. A false result also covers the refusal at the device limit, so
// callers storing a value must look at devices_ to tell that from an equal value.
bool DevicePrefs::put_locked(const std::string& key, const std::string& name, nlohmann::json value) {
  auto device = devices_.find(key);
  if (value.is_null()) {
    if (device == devices_.end() || device->erase(name) == 0) return false;
    // Dropping the emptied object keeps the rule that each key has at least one preference, and
    // frees a place under kMaxPrefDevices.
    if (device->empty()) devices_.erase(device);
    return true;
  }
  if (device == devices_.end()) {
    // The limit stops new devices only; those already present can still gain and change
    // preferences.
    if (devices_.size() >= kMaxPrefDevices) return false;
    device = devices_.emplace(key, nlohmann::json::object()).first;
  }
  auto old = device->find(name);
  if (old != device->end() && *old == value) return false;
  (*device)[name] = std::move(value);
  return true;
}

std::string DevicePrefs::get(const std::string& device, const std::string& name) {
  const std::string key = device_prefs_key(device);
  if (key.empty()) return {};
  std::lock_guard<std::mutex> guard(lock_);
  // The result can be ignored: after a failed load devices_ is empty and the lookup finds nothing.
  load_locked(false);
  const auto found = devices_.find(key);
  if (found == devices_.end()) return {};
  return json_get_string(*found, name, "");
}

bool DevicePrefs::put_and_save(const std::string& key, const std::string& name, nlohmann::json value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!load_locked(true)) {
    // Only a failed removal is logged, because then something the user wanted gone is still on
    // disk.
    if (value.is_null()) {
      LOG_WARN("device_prefs.json cannot be written now; \"%s\" of %s was not cleared", name.c_str(), key.c_str());
    }
    return false;
  }
  const bool removing = value.is_null();
  // A copy for the comparison below, since `value` is moved into put_locked.
  const nlohmann::json wanted = value;
  const bool changed = put_locked(key, name, std::move(value));
  if (!changed && !removing) {
    // Either the device limit refused it, or the very same value is stored.
    const auto found = devices_.find(key);
    // An equal stored value passes on to the unsaved_ check; a refusal by the limit ends here with
    // false.
    if (found == devices_.end() || !found->contains(name) || (*found)[name] != wanted) return false;
  }
  // Nothing changed and the file is up to date, so no write is needed. After a failed write,
  // repeating the same call goes on to save_locked.
  if (!changed && !unsaved_) return true;
  return save_locked();
}

bool DevicePrefs::set(const std::string& device, const std::string& name, const std::string& value) {
  const std::string key = device_prefs_key(device);
  if (key.empty() || value.size() > kMaxPrefValueBytes) return false;
  return put_and_save(key, name, value.empty() ? nlohmann::json() : nlohmann::json(value));
}

int DevicePrefs::get_bool(const std::string& device, const std::string& name) {
  const std::string key = device_prefs_key(device);
  if (key.empty()) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  load_locked(false);
  const auto found = devices_.find(key);
  if (found == devices_.end()) return 0;
  return json_get_int(*found, name, 0);
}

bool DevicePrefs::set_bool(const std::string& device, const std::string& name, int value) {
  const std::string key = device_prefs_key(device);
  if (key.empty()) return false;
  // The integer itself is stored, so 2 is read back as 2, not as 1.
  return put_and_save(key, name, value != 0 ? nlohmann::json(value) : nlohmann::json());
}

bool DevicePrefs::remember_password(const std::string& device, const std::string& password) {
  const std::string key = device_prefs_key(device);
  if (key.empty()) return false;
  std::string protected_text;
  if (!password.empty()) {
    // DPAPI runs outside the lock: it may take a while and touches no state.
    if (!dpapi_protect(password, &protected_text) || protected_text.empty()) {
      LOG_WARN("DPAPI unavailable, the password is not remembered");
      return false;
    }
    // The limit applies to the protected text, which is longer than the password it was made from.
    if (protected_text.size() > kMaxPrefValueBytes) {
      LOG_WARN("the password of %s is too long to remember (%zu bytes protected)", key.c_str(),
               protected_text.size());
      return false;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (!load_locked(true)) {
    if (password.empty()) {
      LOG_WARN("device_prefs.json cannot be written now; the saved password of %s was not cleared", key.c_str());
    }
    return false;
  }
  const nlohmann::json value = password.empty() ? nlohmann::json() : nlohmann::json(protected_text);
  // DPAPI output normally differs from call to call, so remembering the same password again
  // usually counts as a change and rewrites the file.
  const bool changed = put_locked(key, kPasswordName, value);
  if (!changed && !password.empty()) {
    // Either the device limit refused it, or the very same text is stored.
    const auto found = devices_.find(key);
    if (found == devices_.end() || json_get_string(*found, kPasswordName, "") != protected_text) return false;
  }
  if (!changed && !unsaved_) return true;
  return save_locked();
}

std::vector<std::string> DevicePrefs::notify_devices() {
  std::lock_guard<std::mutex> guard(lock_);
  load_locked(false);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, which gives the ascending order without a sort.
  for (const auto& [key, prefs] : devices_.items()) {
    if (json_get_int(prefs, "notify", 0) != 0) keys.push_back(key);
  }
  return keys;
}

bool DevicePrefs::forget(const std::string& device) {
  const std::string key = device_prefs_key(device);
  if (key.empty()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (!load_locked(true)) {
    LOG_WARN("device_prefs.json cannot be written now; the preferences of %s were not removed", key.c_str());
    return false;
  }
  const bool erased = devices_.erase(key) > 0;
  // A device without preferences is already forgotten, unless an earlier removal failed to reach
  // the file; then the save is tried again.
  if (!erased && !unsaved_) return true;
  return save_locked();
}

}  // namespace kelvaron

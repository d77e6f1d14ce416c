/*
 * Opens a registry policy for the lifetime of one SasPolicyOpening object and puts the earlier
 * value back afterwards. The constructor reads the old value, saves it in a marker file and only
 * then changes the registry; the destructor restores the value and deletes the marker. If the
 * process dies in between, the marker remains, and repair_sas_policy uses it to undo the change.
 * Both ways back go through put_back, and both delete the marker only after the value was written,
 * apart from markers that repair finds damaged.
 */
#include "host/sas/SasPolicy.h"

#include <vector>

#include "core/base/ByteOrder.h"
#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/Log.h"

namespace kelvaron {

namespace {

// The marker is the registry type in 4 bytes followed by the raw value, so a REG_DWORD gives 8
// bytes and an absent value just 4. repair_sas_policy reads this same layout, so the two must
// change together.
bool write_marker(const std::wstring& path, uint32_t type, const std::string& bytes) {
  std::string content(4, '\0');
  put_u32(reinterpret_cast<uint8_t*>(content.data()), type);
  content += bytes;
  return atomic_replace(path, content);
}

// Puts `type`/`bytes` back as the value (kSasMarkerAbsent: deletes it).
bool put_back(HKEY key, uint32_t type, const std::string& bytes) {
  LSTATUS status;
  if (type == kSasMarkerAbsent) {
    status = RegDeleteValueW(key, kSasPolicyValue);
    // A value that is already gone is the state wanted here, so it counts as success.
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  } else {
    status = RegSetValueExW(key, kSasPolicyValue, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
  }
  if (status != ERROR_SUCCESS) {
    LOG_WARN("cad: cannot put the Ctrl+Alt+Del policy back (%ld)", static_cast<long>(status));
    return false;
  }
  return true;
}

// Creates the key when it does not exist, and uses the 64-bit registry view even from a 32-bit
// process. The caller must close the returned key; null means it could not be opened.
HKEY open_policy_key(const std::wstring& path) {
  HKEY key = nullptr;
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                         KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    LOG_WARN("cad: cannot open the Ctrl+Alt+Del policy (%ld)", static_cast<long>(status));
    return nullptr;
  }
  return key;
}

}  // namespace

std::wstring sas_marker_path(const SasPolicyPlace& place) {
  return place.marker_path.empty() ? data_dir() + L"\\" + kSasMarkerName : place.marker_path;
}

// Each early return leaves changed_ false, so the destructor then only closes the key and writes
// nothing.
SasPolicyOpening::SasPolicyOpening(const SasPolicyPlace& place) : marker_path_(sas_marker_path(place)) {
  key_ = open_policy_key(place.key);
  if (!key_) return;
  DWORD type = 0;
  DWORD size = 0;
  // The first query asks only for type and size. A value above kMaxSasValueBytes is left alone,
  // because repair_sas_policy would reject a marker that large.
  LSTATUS status = RegQueryValueExW(key_, kSasPolicyValue, nullptr, &type, nullptr, &size);
  uint32_t next = 1;
  if (status == ERROR_FILE_NOT_FOUND) {
    old_type_ = kSasMarkerAbsent;
  } else if (status != ERROR_SUCCESS || size > kMaxSasValueBytes) {
    LOG_WARN("cad: the Ctrl+Alt+Del policy cannot be read (%ld, %lu bytes), leaving it alone",
             static_cast<long>(status), size);
    return;
  } else {
    old_bytes_.assign(size, '\0');
    status = RegQueryValueExW(key_, kSasPolicyValue, nullptr, &type,
                              reinterpret_cast<BYTE*>(old_bytes_.data()), &size);
    if (status != ERROR_SUCCESS) {
      LOG_WARN("cad: the Ctrl+Alt+Del policy cannot be read (%ld), leaving it alone", static_cast<long>(status));
      return;
    }
    // The second query reports the size actually read, which can be smaller if the value changed
    // between the two calls.
    old_bytes_.resize(size);
    old_type_ = type;
    if (type == REG_DWORD && size == 4) {
      const uint32_t value = get_u32(reinterpret_cast<const uint8_t*>(old_bytes_.data()));
      // The policy already has what is needed, so there is nothing to change, no marker and
      // nothing to restore.
      if (value == 1 || value == 3) return;
      // A 2 becomes 3, which adds 1 without dropping what was set. Other values, other types and
      // an absent value are replaced by 1 until the restore.
      if (value == 2) next = 3;
    }
  }
  // The marker comes first: a process that dies after the change still leaves
  // what the next start needs to undo it.
  if (!write_marker(marker_path_, old_type_, old_bytes_)) {
    LOG_WARN("cad: cannot write the restore marker, leaving the Ctrl+Alt+Del policy alone");
    return;
  }
  const DWORD value = next;
  status = RegSetValueExW(key_, kSasPolicyValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  if (status != ERROR_SUCCESS) {
    LOG_WARN("cad: cannot change the Ctrl+Alt+Del policy (%ld)", static_cast<long>(status));
    // The registry was not changed, so the marker has nothing to undo.
    DeleteFileW(marker_path_.c_str());
    return;
  }
  changed_ = true;
  LOG_INFO("cad: allowing services to send Ctrl+Alt+Del for this one call");
}

SasPolicyOpening::~SasPolicyOpening() {
  // Restoring needs the open key, so it comes before the key is closed.
  if (changed_) restore();
  if (key_) RegCloseKey(key_);
}

void SasPolicyOpening::restore() {
  // The marker stays when the old value could not be written back, so the
  // next start tries again.
  if (put_back(key_, old_type_, old_bytes_)) DeleteFileW(marker_path_.c_str());
  changed_ = false;
}

// Returns true only when a value was really put back. When the key cannot be opened or written,
// the marker stays for a later attempt.
bool repair_sas_policy(const SasPolicyPlace& place) {
  const std::wstring path = sas_marker_path(place);
  std::string content;
  if (read_file(path, &content) == kReadMissing) return false;
  // A valid marker has at least the 4 type bytes and at most kMaxSasValueBytes after them.
  if (content.size() < 4 || content.size() > 4 + kMaxSasValueBytes) {
    LOG_WARN("cad: the policy restore marker is damaged (%zu bytes), removing it", content.size());
    DeleteFileW(path.c_str());
    return false;
  }
  const uint32_t type = get_u32(reinterpret_cast<const uint8_t*>(content.data()));
  const std::string bytes = content.substr(4);
  const bool known_type = type == kSasMarkerAbsent || type == REG_DWORD || type == REG_SZ ||
                          type == REG_EXPAND_SZ || type == REG_BINARY || type == REG_MULTI_SZ ||
                          type == REG_QWORD || type == REG_NONE;
  // An absent value has no bytes, so a marker that claims absence and still carries data
  // contradicts itself and is not applied.
  if (!known_type || (type == kSasMarkerAbsent && !bytes.empty())) {
    LOG_WARN("cad: the policy restore marker is damaged (type %lu), removing it", static_cast<unsigned long>(type));
    DeleteFileW(path.c_str());
    return false;
  }
  HKEY key = open_policy_key(place.key);
  if (!key) return false;
  const bool restored = put_back(key, type, bytes);
  RegCloseKey(key);
  if (!restored) return false;
  DeleteFileW(path.c_str());
  LOG_INFO("cad: put back the Ctrl+Alt+Del policy that an earlier run left open");
  return true;
}

}  // namespace kelvaron

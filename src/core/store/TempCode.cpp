/*
 * Makes random temporary codes and keeps the latest one in temp_code.json, with the code itself
 * protected by DPAPI. Making a code touches no file; saving and loading are separate steps that
 * share one mutex and one JSON layout. A failed save also tries to remove the code stored before,
 * so that a later load does not bring back a replaced one.
 */
#include "core/store/TempCode.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/DataDir.h"
#include "core/base/Dpapi.h"
#include "core/base/FsUtil.h"
#include "core/base/JsonGet.h"
#include "core/base/Log.h"
#include "core/base/Random.h"

namespace kelvaron {

namespace {

using Json = nlohmann::json;

std::wstring temp_code_path() { return data_dir() + L"\\temp_code.json"; }

// Held across each read and each write of the file.
std::mutex g_store_mutex;

// Draws one alphabet index without modulo bias: values at or above the
// largest multiple of the alphabet size are drawn again.
bool draw_index(uint32_t alphabet_size, uint32_t* index) {
  // For 10 characters the limit is 4294967290: the top six values are redrawn and each index keeps
  // exactly 429496729 values. `alphabet_size` must not be 0, as it is the divisor.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % alphabet_size);
  for (;;) {
    uint32_t value = 0;
    if (!random_u32(&value)) return false;
    if (value < limit) {
      *index = value % alphabet_size;
      return true;
    }
  }
}

// After a failed save the file still holds the previous code, which the host
// has just replaced (revoked); it must not be restored at the next start.
void forget_stored_code(const std::wstring& path) {
  // Runs with g_store_mutex already held by save_temp_code; locking it again here would be
  // undefined, as std::mutex is not recursive.
  if (DeleteFileW(path.c_str())) return;
  // Read at once, before another call can replace the thread's last error.
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
  const Json empty = {{"code_enc", ""}, {"letters", 0}, {"created", 0}};
  if (!atomic_replace(path, empty.dump(2)))
    LOG_WARN("temp_code.json could not be cleared (%lu); an older temporary code may return", error);
}

}  // namespace

TempCode make_temp_code(int length, bool letters, int64_t created) {
  TempCode result;
  result.letters = letters;
  result.created = created;
  const std::string_view alphabet = letters ? std::string_view(kTempCodeLetters) : std::string_view(kTempCodeDigits);
  // Any other length becomes 6, so 7 and 0 both give six characters.
  const int count = length == 8 || length == 10 ? length : 6;
  std::string code;
  for (int i = 0; i < count; ++i) {
    uint32_t index = 0;
    if (!draw_index(static_cast<uint32_t>(alphabet.size()), &index)) {
      LOG_ERROR("no random numbers, no temporary code made");
      return result;
    }
    code.push_back(alphabet[index]);
  }
  // Set only once every character is drawn: after a random failure the caller gets an empty code,
  // never a shortened one.
  result.code = std::move(code);
  return result;
}

bool load_temp_code(TempCode* out) {
  const std::wstring path = temp_code_path();
  std::lock_guard<std::mutex> lock(g_store_mutex);
  std::string text;
  if (read_file(path, &text) != kReadOk) return false;
  // With exceptions off, malformed text gives a discarded value, which the object check rejects.
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  std::string code;
  if (!dpapi_unprotect(json_get_string(doc, "code_enc", ""), &code) || code.empty()) {
    LOG_WARN("temp_code.json could not be decrypted, generating a new temporary code");
    return false;
  }
  // A null `out` only asks whether a usable code is stored. Otherwise `out` is first written here,
  // so a failed load leaves it unchanged.
  if (out == nullptr) return true;
  out->code = std::move(code);
  out->letters = json_get_int(doc, "letters", 1) != 0;
  out->created = json_get_i64(doc, "created");
  return true;
}

bool save_temp_code(const TempCode& code) {
  const std::wstring path = temp_code_path();
  std::lock_guard<std::mutex> lock(g_store_mutex);
  std::string enc;
  if (!dpapi_protect(code.code, &enc) || enc.empty()) {
    LOG_WARN("DPAPI unavailable, temporary code not saved (a new one comes with the next launch)");
    forget_stored_code(path);
    return false;
  }
  const Json doc = {{"code_enc", enc}, {"letters", code.letters ? 1 : 0}, {"created", code.created}};
  if (!atomic_replace(path, doc.dump(2))) {
    LOG_WARN("temp_code.json write failed");
    forget_stored_code(path);
    return false;
  }
  return true;
}

}  // namespace kelvaron

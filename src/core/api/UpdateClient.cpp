/*
 * Finds, verifies, downloads and stores program updates, and prepares their notes for display.
 * check_update fetches an offer, has parse_update_reply check its form and then verifies the
 * signature; the offer's url and sha256 are what download_update needs, with a destination such as
 * update_download_path gives. The signature covers the hash and not the file itself, so the hash
 * comparison is what ties the downloaded bytes to the signed offer. file_matches_sha256 repeats
 * that comparison on a stored file, and remove_old_downloads clears the same folder except for one
 * path.
 */
#include "core/api/UpdateClient.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/ApiBase.h"
#include "core/api/ReleaseKey.h"
#include "core/base/DataDir.h"
#include "core/base/Hash.h"
#include "core/base/Hex.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/link/IdentityKey.h"
#include "core/net/DeviceCodeClient.h"

namespace kelvaron {
namespace {

#if defined(KELVARON_TEST_BUILD)
// Guards g_test_key, which set_release_key_for_tests writes and release_key_hex copies out while
// holding the lock.
std::mutex g_key_mutex;
std::string g_test_key;
#endif

std::string release_key_hex() {
#if defined(KELVARON_TEST_BUILD)
  std::lock_guard<std::mutex> lock(g_key_mutex);
  if (!g_test_key.empty()) return g_test_key;
#endif
  return built_in_release_key();
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_version_text(const std::string& v) {
  // Only the length and the first character are tested, so a suffix as in "1.2.0-rc1" passes;
  // parse_version stops at it.
  return !v.empty() && v.size() <= kVersionMaxChars && v[0] >= '0' && v[0] <= '9';
}

// With a start position of 0, rfind can match only at the beginning and does not search the rest.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with_nocase(const std::wstring& name, const wchar_t* suffix) {
  const size_t n = wcslen(suffix);
  // The length test must come first: a shorter name would put the start pointer before the string.
  // The comparison ignores case without depending on the locale.
  return name.size() >= n && CompareStringOrdinal(name.c_str() + name.size() - n, static_cast<int>(n), suffix,
                                                  static_cast<int>(n), TRUE) == CSTR_EQUAL;
}

bool starts_with_nocase(const std::wstring& name, const wchar_t* prefix) {
  const size_t n = wcslen(prefix);
  return name.size() >= n &&
         CompareStringOrdinal(name.c_str(), static_cast<int>(n), prefix, static_cast<int>(n), TRUE) == CSTR_EQUAL;
}

std::wstring update_folder() {
  const std::wstring folder = data_dir() + L"\\update";
  // The result is ignored because the folder usually exists already; if it cannot be created,
  // opening a file in it fails later.
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_release_key_for_tests(const std::string& public_key_hex) {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  g_test_key = public_key_hex;
}
#endif

// Reads up to four dot-separated numbers and leaves the rest 0. "1.10" gives {1, 10, 0, 0} and
// "2.5-rc1" gives {2, 5, 0, 0}, since anything but a digit or dot ends the parse.
std::array<uint32_t, 4> parse_version(const std::string& version) {
  std::array<uint32_t, 4> parts{};
  size_t index = 0;
  for (size_t pos = 0; pos <= version.size() && index < parts.size();) {
    uint32_t value = 0;
    while (pos < version.size() && version[pos] >= '0' && version[pos] <= '9') {
      value = value * 10 + static_cast<uint32_t>(version[pos] - '0');
      // Capped after every digit, so the product never exceeds 10000009 and cannot wrap around.
      // Components above the cap compare as equal.
      if (value > kVersionComponentCap) value = kVersionComponentCap;
      ++pos;
    }
    parts[index++] = value;
    if (pos >= version.size() || version[pos] != '.') break;
    ++pos;
  }
  return parts;
}

// Compares numerically, so "1.10" is newer than "1.9", while "1.2" and "1.2.0" are equal. Returns
// -1, 0 or 1.
int compare_versions(const std::string& a, const std::string& b) {
  const auto x = parse_version(a);
  const auto y = parse_version(b);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

// Accepts capitals as well, which is why the comparisons in this file lower the given hash first.
bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool decode_hex64(const std::string& text, uint8_t out[64]) {
  std::vector<uint8_t> bytes;
  // `out` is written only when all 128 digits decode, so a caller must not use it after false.
  if (text.size() != 128 || !from_hex(text, &bytes) || bytes.size() != 64) return false;
  std::copy(bytes.begin(), bytes.end(), out);
  return true;
}

bool parse_update_reply(const std::string& body, UpdateInfo* out) {
  *out = UpdateInfo();
  const nlohmann::json reply = parse_api_reply(body);
  if (!reply.is_object()) return false;
  // True with `available` unset means a well-formed reply that offers nothing; false is kept for
  // malformed replies.
  if (!api_flag(reply, "update")) return true;
  UpdateInfo info;
  info.version = api_text(reply, "version");
  info.url = api_text(reply, "url");
  info.sha256 = lower_ascii(api_text(reply, "sha256"));
  info.notes = api_text(reply, "notes");
  info.min_version = api_text(reply, "min_version");
  info.signature = lower_ascii(api_text(reply, "signature"));
  if (!is_version_text(info.version)) return false;
  if ((!starts_with(info.url, "https://") && !starts_with(info.url, "http://")) ||
      info.url.size() > kUpdateUrlMaxBytes) {
    return false;
  }
  if (!is_sha256_hex(info.sha256)) return false;
  // A minimum above the offered version is refused, because installing the offer would still not
  // satisfy it: version 1.4 with minimum 1.5 fails here.
  if (!info.min_version.empty() &&
      (!is_version_text(info.min_version) || compare_versions(info.min_version, info.version) > 0)) {
    return false;
  }
  // Only the length is checked at this point; decode_hex64 rejects non-hex digits when
  // check_update verifies the signature.
  if (info.signature.size() != 128) return false;
  // Overlong notes are cut instead of failing the offer. They are not part of the signed text, so
  // the cut does not affect verification.
  if (info.notes.size() > kUpdateNotesMaxBytes) info.notes.resize(kUpdateNotesMaxBytes);
  info.available = true;
  *out = std::move(info);
  return true;
}

// The layout must match the signer's byte for byte. An empty min_version still leaves the newline
// after the hash, and including the channel stops an offer signed for one channel from verifying
// on another.
std::string update_signed_text(const std::string& channel, const UpdateInfo& info) {
  return std::string(kUpdateTag) + channel + "\n" + info.version + "\n" + lower_ascii(info.sha256) + "\n" +
         info.min_version;
}

UpdateCheck check_update(const std::string& api_base, const std::string& channel, const std::string& running_version,
                         UpdateInfo* out, HttpCancel* cancel) {
  if (!out) return UpdateCheck::rejected;
  *out = UpdateInfo();
  if (api_base.empty() || !is_version_text(running_version)) return UpdateCheck::rejected;
  // The resolved name is used in both the query and the signed text; passing the empty channel to
  // either would make verification fail.
  const std::string effective = channel.empty() ? "stable" : channel;
  std::string body;
  const uint32_t status = http_get(api_base + "/api/v1/update?channel=" + effective + "&version=" + running_version,
                                   kUpdateReplyBytes, &body, cancel);
  if (status == 0 || status >= 500) return UpdateCheck::unreachable;
  if (status != 200) return UpdateCheck::rejected;
  UpdateInfo info;
  if (!parse_update_reply(body, &info)) {
    LOG_WARN("update: malformed reply (%u bytes)", static_cast<unsigned>(body.size()));
    return UpdateCheck::rejected;
  }
  if (!info.available) return UpdateCheck::ok;
  // An offer equal to or older than the running version is reported as ok with `out` cleared,
  // before any signature work.
  if (compare_versions(info.version, running_version) <= 0) return UpdateCheck::ok;

  uint8_t key[64];
  uint8_t signature[64];
  const std::string text = update_signed_text(effective, info);
  if (!decode_hex64(release_key_hex(), key) || !decode_hex64(info.signature, signature) ||
      !identity_verify(key, reinterpret_cast<const uint8_t*>(text.data()), text.size(), signature)) {
    LOG_WARN("update: %s is not signed with the release key, ignoring it", info.version.c_str());
    return UpdateCheck::rejected;
  }
  // Running 1.1.0 with a minimum of 1.2.0 makes the update required; running 1.2.0 does not. It is
  // computed here, after verification, because min_version is signed.
  info.required = !info.min_version.empty() && compare_versions(running_version, info.min_version) < 0;
  *out = std::move(info);
  return UpdateCheck::ok;
}

std::wstring update_download_path(const std::string& version) {
  std::string kept;
  // Keeps only the leading digits and dots, so no path separator from the version reaches the file
  // name. "1.4.0-rc2" becomes Kelvaron-1.4.0.exe, and text with no usable start becomes
  // Kelvaron-new.exe.
  for (char c : version) {
    if (!((c >= '0' && c <= '9') || c == '.')) break;
    kept.push_back(c);
  }
  while (!kept.empty() && kept.back() == '.') kept.pop_back();
  if (kept.empty()) kept = "new";
  return update_folder() + L"\\Kelvaron-" + utf8_to_wide(kept) + L".exe";
}

bool download_update(const std::string& url, const std::wstring& destination, const std::string& sha256,
                     HttpCancel* cancel, const UpdateProgress& progress) {
  if (!is_sha256_hex(sha256) || destination.empty()) return false;
  std::string buffer;
  buffer.reserve(kUpdateReserveBytes);
  uint64_t announced = 0;
  const uint32_t status = http_get_stream(url, cancel, [&](const char* data, size_t size, uint64_t total) {
    // Checks the bytes received as well as the announced total, because a total of 0 is treated
    // below as no size given.
    if (total > kUpdateMaxBytes || buffer.size() + size > kUpdateMaxBytes) return false;
    buffer.append(data, size);
    announced = total;
    if (progress) progress(buffer.size(), total);
    return true;
  });
  if (status != 200 || buffer.empty()) {
    LOG_WARN("update: download failed status=%u bytes=%llu", status, static_cast<unsigned long long>(buffer.size()));
    return false;
  }
  if (announced != 0 && announced != buffer.size()) {
    LOG_WARN("update: short download %llu/%llu", static_cast<unsigned long long>(buffer.size()),
             static_cast<unsigned long long>(announced));
    return false;
  }
  if (sha256_hex(buffer.data(), buffer.size()) != lower_ascii(sha256)) {
    LOG_ERROR("update: SHA-256 mismatch, discarding %s", url.c_str());
    return false;
  }

  // Written under a temporary name and then renamed, so a failed write never leaves a partial file
  // at the destination.
  const std::wstring part = destination + L".part";
  {
    // Opened without sharing, so the handle must be closed before the file is renamed or deleted;
    // the enclosing block and the reset below see to that.
    UniqueHandle file(CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file) return false;
    for (size_t at = 0; at < buffer.size();) {
      const DWORD piece = static_cast<DWORD>(std::min(buffer.size() - at, kUpdateIoPieceBytes));
      DWORD written = 0;
      // A successful write of 0 bytes counts as failure, as the loop would otherwise never
      // advance.
      if (!WriteFile(file.get(), buffer.data() + at, piece, &written, nullptr) || written == 0) {
        file.reset();
        DeleteFileW(part.c_str());
        return false;
      }
      at += written;
    }
  }
  if (!MoveFileExW(part.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(part.c_str());
    return false;
  }
  return true;
}

bool file_matches_sha256(const std::wstring& path, const std::string& sha256) {
  if (!is_sha256_hex(sha256)) return false;
  UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size{};
  // The size limit is applied before the buffer is allocated, since the whole file is read into
  // memory.
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<uint64_t>(size.QuadPart) > kUpdateMaxBytes) {
    return false;
  }
  std::string buffer(static_cast<size_t>(size.QuadPart), '\0');
  for (size_t at = 0; at < buffer.size();) {
    const DWORD piece = static_cast<DWORD>(std::min(buffer.size() - at, kUpdateIoPieceBytes));
    DWORD got = 0;
    // Reading 0 bytes before the expected end means the file is shorter than its reported size.
    if (!ReadFile(file.get(), buffer.data() + at, piece, &got, nullptr) || got == 0) return false;
    at += got;
  }
  file.reset();
  return sha256_hex(buffer.data(), buffer.size()) == lower_ascii(sha256);
}

void remove_old_downloads(const std::wstring& keep) {
  const std::wstring folder = update_folder();
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\Kelvaron-*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::wstring name = data.cFileName;
    // Checked again because the search pattern can also match a file's short 8.3 name.
    if (!starts_with_nocase(name, L"Kelvaron-")) continue;
    if (!ends_with_nocase(name, L".exe") && !ends_with_nocase(name, L".exe.part")) continue;
    const std::wstring path = folder + L"\\" + name;
    // Compares path text, ignoring case, so `keep` must be spelled as update_download_path builds
    // it; another form of the same path would not be recognised.
    if (CompareStringOrdinal(path.c_str(), -1, keep.c_str(), -1, TRUE) == CSTR_EQUAL) continue;
    if (DeleteFileW(path.c_str())) LOG_INFO("update: removed an old download %ls", name.c_str());
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

std::string format_update_notes(const std::string& text, size_t max_lines, size_t max_chars) {
  std::vector<std::string> raw;
  std::string line;
  // Runs one step past the end so that the last line is stored even without a line break.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      raw.push_back(line);
      line.clear();
      // Skips the second half of a CR LF pair, which would otherwise count as an extra blank line.
      if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      // A tab becomes one space and other control characters are dropped. Bytes from 0x80 up are
      // kept, so UTF-8 text survives.
      line.push_back(' ');
    } else if (c >= 0x20 && c != 0x7F) {
      line.push_back(static_cast<char>(c));
    }
  }
  std::vector<std::string> lines;
  bool pending_blank = false;
  for (std::string& l : raw) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (l.empty()) {
      // A blank line is only remembered, and added when more text follows. Runs therefore shrink
      // to one, and blanks at the start or end vanish.
      pending_blank = !lines.empty();
      continue;
    }
    if (pending_blank) lines.emplace_back();
    pending_blank = false;
    lines.push_back(std::move(l));
  }
  bool cut = false;
  if (lines.size() > max_lines) {
    lines.resize(max_lines);
    cut = true;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so max_chars counts code points and the cut falls
    // before a whole character.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    // Reached only when a further character exists: text of exactly max_chars is not marked as
    // cut.
    if (chars == max_chars) {
      out.resize(i);
      cut = true;
      break;
    }
    ++chars;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // The ellipsis is added after the limit is applied, so the result can be one character longer
  // than max_chars.
  if (cut && !out.empty()) out += "\xE2\x80\xA6";
  return out;
}

}  // namespace kelvaron

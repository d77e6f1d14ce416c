// Receive slots and their files: the partial file, the side file that lets a
// later offer continue it, the final move and the unique target names.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/base/Hash.h"
#include "core/base/UserImpersonation.h"
#include "core/base/Hex.h"
#include "core/base/LocalFs.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/transfer/FileBridge.h"

namespace kelvaron {
namespace {

std::wstring side_path(const std::wstring& partial) { return partial + L".info"; }

bool exists(const std::wstring& path) { return GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string side_line(uint64_t size, uint64_t modified) {
  char line[80];
  snprintf(line, sizeof line, "kvpart1 %llu %llu\n", static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(modified));
  return line;
}

// What a kept partial file holds: its length and the SHA-256 of its bytes.
struct KeptRecord {
  uint64_t bytes = 0;
  std::array<uint8_t, kSha256Bytes> digest{};
};

// Reads the side file: true when its first line names this size and modified
// time. The second line, present once the partial was kept, goes to `kept`
// (left empty when there is none).
bool read_side(const std::wstring& partial, uint64_t size, uint64_t modified, std::optional<KeptRecord>* kept) {
  if (kept) kept->reset();
  const UniqueHandle file(CreateFileW(long_path(side_path(partial)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
  if (!file) return false;
  char text[kMaxSideFileRead + 1] = {};
  DWORD got = 0;
  if (!ReadFile(file.get(), text, kMaxSideFileRead, &got, nullptr)) return false;
  text[got] = '\0';
  unsigned long long read_size = 0;
  unsigned long long read_modified = 0;
  int used = 0;
  if (sscanf(text, "kvpart1 %llu %llu%n", &read_size, &read_modified, &used) != 2) return false;
  if (read_size != size || read_modified != modified) return false;
  const std::string rest(text + used);
  if (rest == "\n") return true;
  unsigned long long bytes = 0;
  char hex[2 * kSha256Bytes + 1] = {};
  int tail = 0;
  if (sscanf(rest.c_str(), "\nsha256 %llu %64[0-9a-f]%n", &bytes, hex, &tail) != 2 || rest.substr(tail) != "\n") {
    return false;
  }
  std::vector<uint8_t> digest;
  if (!from_hex(hex, &digest) || digest.size() != kSha256Bytes) return false;
  if (kept) {
    KeptRecord record;
    record.bytes = bytes;
    std::memcpy(record.digest.data(), digest.data(), kSha256Bytes);
    *kept = record;
  }
  return true;
}

bool side_matches(const std::wstring& partial, uint64_t size, uint64_t modified) {
  return read_side(partial, size, modified, nullptr);
}

bool write_side(const std::wstring& partial, uint64_t size, uint64_t modified, const KeptRecord* kept = nullptr) {
  const UniqueHandle file(CreateFileW(long_path(side_path(partial)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!file) return false;
  std::string line = side_line(size, modified);
  if (kept) {
    line += "sha256 " + std::to_string(kept->bytes) + " " + to_hex(kept->digest.data(), kSha256Bytes) + "\n";
  }
  DWORD wrote = 0;
  return WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) && wrote == line.size();
}

}  // namespace

std::wstring unique_target_path(const std::wstring& folder, const std::wstring& name,
                                const std::function<bool(const std::wstring&)>& taken) {
  const std::wstring plain = folder + L"\\" + name;
  auto free = [&](const std::wstring& path) { return !exists(path) && !(taken && taken(path)); };
  if (free(plain)) return plain;
  const size_t dot = name.find_last_of(L'.');
  const bool has_extension = dot != std::wstring::npos && dot != 0;
  const std::wstring stem = has_extension ? name.substr(0, dot) : name;
  const std::wstring extension = has_extension ? name.substr(dot) : std::wstring();
  // Counting on until a name is free: a fixed cut-off would hand out a name
  // that may exist.
  for (uint64_t n = 2;; ++n) {
    const std::wstring candidate = folder + L"\\" + stem + L" (" + std::to_wstring(n) + L")" + extension;
    if (free(candidate)) return candidate;
  }
}

bool partial_of_another(const std::wstring& final_path, uint64_t size, uint64_t modified, bool resumable) {
  const std::wstring partial = final_path + L".kvpart";
  // A side file whose partial is gone still belongs to the transfer that
  // wrote it; only a partial with its matching side file can be continued.
  if (!exists(partial)) return exists(side_path(partial));
  return !(resumable && modified != 0 && side_matches(partial, size, modified));
}

bool FileBridge::target_in_use(const std::wstring& path) const {
  for (const RecvSlot& s : slots_) {
    if (s.wire_id && CompareStringOrdinal(s.final_path.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
  }
  return false;
}

bool FileBridge::as_console_user(bool as_user, const std::function<bool()>& work) const {
  if (!as_user) return work();
  AsConsoleUser user(env_.as_user);
  return user.ok() && work();
}

bool FileBridge::open_partial(RecvSlot& slot, bool try_resume, std::array<uint8_t, 32>* tail_digest,
                              uint32_t* tail_length) {
  return as_console_user(slot.as_user, [&] { return open_partial_here(slot, try_resume, tail_digest, tail_length); });
}

bool FileBridge::open_partial_here(RecvSlot& slot, bool try_resume, std::array<uint8_t, 32>* tail_digest,
                                   uint32_t* tail_length) {
  slot.received = 0;
  slot.resumed_from = 0;
  *tail_length = 0;
  tail_digest->fill(0);
  const std::wstring partial = long_path(slot.partial_path);
  if (try_resume && slot.modified != 0) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const uint64_t kept = GetFileAttributesExW(partial.c_str(), GetFileExInfoStandard, &data)
                              ? (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow
                              : 0;
    std::optional<KeptRecord> record;
    if (kept > 0 && kept <= slot.size && read_side(slot.partial_path, slot.size, slot.modified, &record)) {
      UniqueHandle file(CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      // The sender compares only the tail: the rest must still be exactly
      // what this side received before, or the file would be put together
      // from bytes nobody checked.
      UniqueHash whole = sha256_begin();
      uint8_t now_held[kSha256Bytes] = {};
      const bool unchanged = record && record->bytes == kept && file &&
                             sha256_feed_file(whole.get(), file.get(), 0, kept) &&
                             sha256_so_far(whole.get(), now_held) &&
                             std::memcmp(now_held, record->digest.data(), kSha256Bytes) == 0;
      const uint32_t tail = static_cast<uint32_t>(std::min<uint64_t>(kept, kResumeTailBytes));
      LARGE_INTEGER end{};
      end.QuadPart = static_cast<LONGLONG>(kept);
      if (!record) {
        LOG_INFO("file transfer: the kept part carries no note of what it holds, starting over");
      } else if (!unchanged) {
        LOG_WARN("file transfer: the kept part is not what this side received, starting over");
      } else if (sha256_file_range(file.get(), kept - tail, tail, tail_digest->data()) &&
                 SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN)) {
        slot.file = std::move(file);
        slot.whole = std::move(whole);
        slot.received = kept;
        slot.resumed_from = kept;
        *tail_length = tail;
        return true;
      }
      tail_digest->fill(0);
    }
  }
  DeleteFileW(long_path(side_path(slot.partial_path)).c_str());
  slot.file.reset(CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!slot.file) return false;
  slot.whole = sha256_begin();
  if (slot.resumable) write_side(slot.partial_path, slot.size, slot.modified);
  return true;
}

bool FileBridge::finish_partial(RecvSlot& slot) {
  return as_console_user(slot.as_user, [&] { return finish_partial_here(slot); });
}

bool FileBridge::finish_partial_here(RecvSlot& slot) {
  if (slot.file) {
    if (slot.modified != 0) {
      FILETIME t{static_cast<DWORD>(slot.modified), static_cast<DWORD>(slot.modified >> 32)};
      SetFileTime(slot.file.get(), nullptr, nullptr, &t);
    }
    slot.file.reset();
  }
  if (!slot.overwrite && exists(slot.final_path)) {
    const size_t cut = slot.final_path.find_last_of(L'\\');
    slot.final_path = unique_target_path(slot.final_path.substr(0, cut), slot.final_path.substr(cut + 1), nullptr);
  }
  const DWORD flags = slot.overwrite ? MOVEFILE_REPLACE_EXISTING : 0;
  DWORD error = 0;
  // A verified file keeps its partial and side file when it cannot be put in
  // place (a program holding the target, a scanner looking at the partial):
  // after a short retry, a later offer of the same file finishes it.
  for (int attempt = 0; attempt < kFinishMoveTries; ++attempt) {
    if (attempt) Sleep(kFinishMoveRetryMs);
    if (MoveFileExW(long_path(slot.partial_path).c_str(), long_path(slot.final_path).c_str(), flags)) {
      DeleteFileW(long_path(side_path(slot.partial_path)).c_str());
      slot.partial_path.clear();
      slot.made_folders.clear();
      return true;
    }
    error = GetLastError();
    if (!slot.overwrite && error == ERROR_ALREADY_EXISTS) {
      const size_t cut = slot.final_path.find_last_of(L'\\');
      slot.final_path = unique_target_path(slot.final_path.substr(0, cut), slot.final_path.substr(cut + 1), nullptr);
    }
  }
  LOG_WARN("file transfer: cannot give the received file its name (%lu)", error);
  return false;
}

void FileBridge::close_slot(RecvSlot& slot, CloseMode mode) {
  // The writer is done with the slot's handles before they close, whether or
  // not the console user's token can be had for what follows.
  const bool written = recv_writer_.settle(writer_tag(slot));
  slot.file.reset();
  as_console_user(slot.as_user, [&] {
    close_slot_here(slot, mode, written);
    return true;
  });
  slot = RecvSlot{};
}

void FileBridge::close_slot_here(RecvSlot& slot, CloseMode mode, bool written) {
  // A partial whose write failed (not `written`) holds less than was received.
  bool keep_for_resume = written && mode == CloseMode::KeepForResume && slot.resumable && slot.received > 0;
  if (keep_for_resume) {
    KeptRecord record;
    record.bytes = slot.received;
    keep_for_resume = slot.whole &&
                      BCRYPT_SUCCESS(BCryptFinishHash(slot.whole.get(), record.digest.data(), kSha256Bytes, 0)) &&
                      write_side(slot.partial_path, slot.size, slot.modified, &record);
    if (!keep_for_resume) LOG_WARN("file transfer: cannot note what the partial file holds, not keeping it");
  }
  if (keep_for_resume) {
    LOG_INFO("file transfer: keeping %llu bytes to resume later", static_cast<unsigned long long>(slot.received));
  } else if (mode != CloseMode::Keep && !slot.partial_path.empty()) {
    DeleteFileW(long_path(slot.partial_path).c_str());
    DeleteFileW(long_path(side_path(slot.partial_path)).c_str());
    for (auto it = slot.made_folders.rbegin(); it != slot.made_folders.rend(); ++it) {
      if (!RemoveDirectoryW(long_path(*it).c_str())) break;
    }
  }
}

}  // namespace kelvaron

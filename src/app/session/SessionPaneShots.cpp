// Snapshots of the remote picture: the pane asks its engine for the next
// decoded frame, then copies it to the clipboard at once or hands it to a
// short-lived worker thread that encodes a PNG and writes it as a new file.
// The worker never touches the pane; its result comes back to the UI thread
// and shows only while the pane still exists.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <thread>

#include "app/session/SessionPane.h"
#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/Paths.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "core/signal/UiThread.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

constexpr int kMaxCandidates = 99;
// A whole path stays below MAX_PATH, with room for "_YYYYMMDD_HHMMSS_99.png".
constexpr size_t kMaxPathUnits = MAX_PATH - 1;
constexpr size_t kStampAndSuffixUnits = 23;
constexpr uint32_t kShotSavedMs = 9000;

// KELVARON_SHOT_DIR, read once per process.
const std::wstring& shot_dir_switch() {
  static const std::wstring folder = utf8_to_wide(get_env("KELVARON_SHOT_DIR"));
  return folder;
}

// Candidate n (1: the base itself) of a snapshot's file name.
std::wstring shot_candidate(const std::wstring& base, int n) {
  return n == 1 ? base + L".png" : base + L"_" + std::to_wstring(n) + L".png";
}

bool shot_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

struct ShotJob {
  std::weak_ptr<bool> alive;
  SessionPane* pane = nullptr;
  FrameShot shot;
  std::wstring folder;
  std::wstring base;  // the path without ".png"
  int first = 1;      // the candidate found free on the UI thread
};

// Writes the bytes to a new file: the first free candidate from job.first
// on (another snapshot of the same second may have taken it meanwhile).
// Returns the path written, empty on failure.
std::wstring write_new_file(const ShotJob& job, const std::vector<uint8_t>& png) {
  for (int n = job.first; n <= kMaxCandidates; ++n) {
    const std::wstring path = shot_candidate(job.base, n);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return std::wstring();
    }
    DWORD written = 0;
    const bool ok = WriteFile(file, png.data(), static_cast<DWORD>(png.size()), &written, nullptr) &&
                    written == png.size();
    CloseHandle(file);
    if (ok) return path;
    DeleteFileW(path.c_str());
    return std::wstring();
  }
  return std::wstring();
}

void save_shot(std::unique_ptr<ShotJob> job) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int made = SHCreateDirectoryExW(nullptr, job->folder.c_str(), nullptr);
  std::wstring path;
  std::vector<uint8_t> png;
  if ((made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS || made == ERROR_FILE_EXISTS) &&
      png_encode_bgra(static_cast<uint32_t>(job->shot.width), static_cast<uint32_t>(job->shot.height),
                      *job->shot.pixels, &png)) {
    path = write_new_file(*job, png);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  if (!path.empty()) {
    LOG_INFO("snapshot: saved %ux%u to %s", static_cast<unsigned>(job->shot.width),
             static_cast<unsigned>(job->shot.height), wide_to_utf8(path).c_str());
  } else {
    LOG_WARN("snapshot: could not write %s", wide_to_utf8(shot_candidate(job->base, job->first)).c_str());
  }
  post_to_ui([alive = job->alive, pane = job->pane, path] {
    if (alive.expired()) return;
    if (!path.empty()) {
      pane->showNote(0, utf8_to_wide("截图已保存：") + path, kNoteInfo, kShotSavedMs, L"");
    } else {
      pane->showNote(0, utf8_to_wide("截图保存失败"), kNoteWarning, 0, L"");
    }
  });
}

}  // namespace

std::wstring snapshot_folder() {
  if (!shot_dir_switch().empty()) return shot_dir_switch();
  std::wstring folder = user_known_folder(FOLDERID_Pictures);
  if (folder.empty()) folder = user_known_folder(FOLDERID_Desktop);
  return folder.empty() ? folder : folder + L"\\Kelvaron";
}

namespace {

// The path of a snapshot without ".png": the folder, the label made safe for
// a file name (cut so that the whole path stays a plain Windows path) and
// the local time.
std::wstring snapshot_base(const std::wstring& folder, const std::wstring& label) {
  std::wstring safe = sanitize_file_name(label);
  const size_t fixed = folder.size() + 1 + kStampAndSuffixUnits;
  const size_t room = fixed < kMaxPathUnits ? kMaxPathUnits - fixed : 0;
  if (safe.size() > room) {
    size_t cut = room;
    if (cut > 0 && safe[cut - 1] >= 0xD800 && safe[cut - 1] <= 0xDBFF) --cut;
    safe.resize(cut);
  }
  SYSTEMTIME t{};
  GetLocalTime(&t);
  wchar_t stamp[32];
  swprintf(stamp, 32, L"_%04u%02u%02u_%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return folder + L"\\" + safe + stamp;
}

// The first candidate of `base` that does not exist, 0 when all are taken.
int first_free(const std::wstring& base) {
  for (int n = 1; n <= kMaxCandidates; ++n) {
    if (!shot_exists(shot_candidate(base, n))) return n;
  }
  return 0;
}

}  // namespace

std::wstring snapshot_file_name(const std::wstring& folder, const std::wstring& label) {
  const std::wstring base = snapshot_base(folder, label);
  const int n = first_free(base);
  return n ? shot_candidate(base, n) : std::wstring();
}

void SessionPane::takeSnapshot(uint32_t mode) {
  if (!sizeKnown || engine->state() != SessionEngine::Connected) {
    showNote(0, utf8_to_wide("暂无画面，无法截图"), kNoteWarning, 0, L"");
    return;
  }
  engine->request_snapshot(mode);
}

void SessionPane::onSnapshot(const FrameShot& shot) {
  if (!shot.pixels || shot.pixels->empty() || shot.width <= 0 || shot.height <= 0 ||
      shot.pixels->size() < static_cast<size_t>(shot.width) * static_cast<size_t>(shot.height) * 4) {
    showNote(0, utf8_to_wide("暂无画面，无法截图"), kNoteWarning, 0, L"");
    return;
  }
  if (shot.request == 2) {
    const bool copied = clipboard_set_image(owner, static_cast<uint32_t>(shot.width),
                                            static_cast<uint32_t>(shot.height), *shot.pixels);
    LOG_INFO("snapshot: %s", copied ? "copied to the clipboard" : "could not be put on the clipboard");
    showNote(0, utf8_to_wide(copied ? "截图已复制" : "截图复制失败，请重试"), copied ? kNoteInfo : kNoteWarning, 0, L"");
    return;
  }
  const std::wstring folder = snapshot_folder();
  if (folder.empty()) {
    showNote(0, utf8_to_wide("截图保存失败：找不到图片文件夹"), kNoteWarning, 0, L"");
    return;
  }
  const std::wstring base = snapshot_base(folder, peerLabel());
  const int first = first_free(base);
  if (first == 0) {
    LOG_WARN("snapshot: every name of this second is taken in %s", wide_to_utf8(folder).c_str());
    showNote(0, utf8_to_wide("截图保存失败"), kNoteWarning, 0, L"");
    return;
  }
  auto job = std::make_unique<ShotJob>();
  job->alive = alive;
  job->pane = this;
  job->shot = shot;
  job->folder = folder;
  job->base = base;
  job->first = first;
  std::thread(save_shot, std::move(job)).detach();
}

}  // namespace kelvaron

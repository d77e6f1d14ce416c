#include "core/base/PictureTrace.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace picture_trace_detail {
std::atomic<int> g_state{0};
}  // namespace picture_trace_detail

namespace {

constexpr uint64_t kLoneBit = uint64_t{1} << 63;
constexpr size_t kKeySample = 256;        // bytes hashed at each end of a picture
constexpr size_t kHeldBytes = 256 * 1024;  // written at once beyond this

struct Recorder {
  std::mutex mutex;
  FILE* file = nullptr;
  std::wstring path;
  std::string held;
  int64_t last_write = 0;
  int64_t frequency = 1;
  bool exit_hook = false;
};

Recorder& recorder() {
  static Recorder* r = new Recorder;  // outlives every thread that may still mark at exit
  return *r;
}

struct ThreadPicture {
  uint64_t key = 0;
  bool named = false;
  int64_t kept[kPictureStages] = {};
  bool any_kept = false;
};
thread_local ThreadPicture t_picture;

std::atomic<uint32_t> g_lone{0};

void write_held(Recorder& r) {
  if (!r.file || r.held.empty()) return;
  fwrite(r.held.data(), 1, r.held.size(), r.file);
  fflush(r.file);
  r.held.clear();
}

void close_locked(Recorder& r) {
  write_held(r);
  if (r.file) fclose(r.file);
  r.file = nullptr;
  r.path.clear();
  r.held.clear();
}

void flush_at_exit() { picture_trace_flush(); }

void write_kept(ThreadPicture& p, uint64_t key) {
  for (size_t i = 0; i < kPictureStages; ++i) {
    if (p.kept[i] != 0) picture_mark(key, static_cast<PictureStage>(i), p.kept[i]);
    p.kept[i] = 0;
  }
  p.any_kept = false;
}

}  // namespace

const char* picture_stage_name(PictureStage stage) {
  static const char* const names[kPictureStages] = {"captured",   "converted", "encoded", "queued",
                                                    "written",    "received",  "reassembled", "decoded",
                                                    "view-converted", "uploaded", "presented"};
  const size_t i = static_cast<size_t>(stage);
  return i < kPictureStages ? names[i] : "?";
}

bool picture_trace_detail::decide() {
  // The first marks of several threads may come at once: one reads the
  // environment, the others wait for its answer.
  static std::mutex deciding;
  std::lock_guard<std::mutex> lock(deciding);
  if (g_state.load(std::memory_order_relaxed) == 0) picture_trace_from_env();
  return g_state.load(std::memory_order_relaxed) == 2;
}

void picture_trace_detail::note(PictureStage stage, int64_t at) {
  ThreadPicture& p = t_picture;
  if (p.named) {
    picture_mark(p.key, stage, at);
    return;
  }
  p.kept[static_cast<size_t>(stage)] = at;
  p.any_kept = true;
}

int64_t picture_clock() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

uint64_t picture_key(const uint8_t* bytes, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i)));
  if (bytes) {
    const size_t head = size < 2 * kKeySample ? size : kKeySample;
    for (size_t i = 0; i < head; ++i) mix(bytes[i]);
    if (size >= 2 * kKeySample)
      for (size_t i = size - kKeySample; i < size; ++i) mix(bytes[i]);
  }
  return h & ~kLoneBit;
}

uint64_t picture_lone_key() {
  // The process in the key keeps the lone pictures of host and controller apart.
  return kLoneBit | (static_cast<uint64_t>(GetCurrentProcessId() & 0x7fffff) << 40) |
         (g_lone.fetch_add(1, std::memory_order_relaxed) & 0xffffffffffull);
}

void picture_mark(uint64_t key, PictureStage stage, int64_t at) {
  if (!picture_trace_on()) return;
  char line[64];
  const int n = snprintf(line, sizeof line, "m %016llx %u %lld\n", static_cast<unsigned long long>(key),
                         static_cast<unsigned>(stage), static_cast<long long>(at));
  if (n <= 0) return;
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.file) return;
  r.held.append(line, static_cast<size_t>(n));
  if (r.held.size() >= kHeldBytes || at - r.last_write >= r.frequency / 4) {
    write_held(r);
    r.last_write = at;
  }
}

void picture_begin(uint64_t key) {
  if (!picture_trace_on()) return;
  picture_end();
  t_picture.key = key;
  t_picture.named = true;
}

void picture_bind(uint64_t key) {
  if (!picture_trace_on()) return;
  ThreadPicture& p = t_picture;
  write_kept(p, key);
  p.key = key;
  p.named = true;
}

void picture_end() {
  if (!picture_trace_on()) return;
  ThreadPicture& p = t_picture;
  if (p.any_kept) write_kept(p, picture_lone_key());
  p.named = false;
  p.key = 0;
}

bool picture_trace_open(const std::wstring& folder) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  close_locked(r);
  const DWORD pid = GetCurrentProcessId();
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += L"picture-trace-" + std::to_wstring(pid) + L".txt";
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) {
    LOG_WARN("picture trace: cannot write %s; the trace stays off", wide_to_utf8(path).c_str());
    picture_trace_detail::g_state.store(1, std::memory_order_relaxed);
    return false;
  }
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  r.frequency = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  r.file = file;
  r.path = path;
  r.last_write = picture_clock();
  fprintf(file, "picture-trace %lld %lu\n", static_cast<long long>(r.frequency), static_cast<unsigned long>(pid));
  fflush(file);
  if (!r.exit_hook) {
    r.exit_hook = true;
    std::atexit(flush_at_exit);
  }
  picture_trace_detail::g_state.store(2, std::memory_order_relaxed);
  LOG_INFO("picture trace: writing %s", wide_to_utf8(path).c_str());
  return true;
}

void picture_trace_close() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  picture_trace_detail::g_state.store(1, std::memory_order_relaxed);
  close_locked(r);
}

void picture_trace_from_env() {
  const std::string folder = get_env("KELVARON_PICTURE_TRACE");
  if (folder.empty()) {
    picture_trace_close();
    return;
  }
  picture_trace_open(utf8_to_wide(folder));
}

void picture_trace_flush() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  write_held(r);
}

std::wstring picture_trace_file() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.path;
}

}  // namespace kelvaron

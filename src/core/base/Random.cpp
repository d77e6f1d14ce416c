/*
 * Fills buffers from the Windows generator; both 32-bit draws go through the same function, so a
 * test source reaches them too.
 */
#include "core/base/Random.h"

#include <windows.h>
#include <bcrypt.h>

#include <atomic>

#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

#if defined(KELVARON_TEST_BUILD)
std::atomic<RandomSource> g_test_source{nullptr};
#endif

}  // namespace

bool random_bytes(void* out, size_t length) {
  if (out == nullptr && length != 0) return false;
#if defined(KELVARON_TEST_BUILD)
  // Loaded once, so the pointer tested is the pointer called even if another thread swaps the
  // source.
  if (RandomSource source = g_test_source.load()) {
    if (source(out, length)) return true;
    LOG_ERROR("system random generator failed (test source)");
    return false;
  }
#endif
  auto* bytes = static_cast<uint8_t*>(out);
  for (size_t done = 0; done < length;) {
    // The generator takes a ULONG length, so big requests go in pieces of at most 1 GiB; length 0
    // skips the loop and succeeds.
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(length - done, 1u << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, bytes + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      LOG_ERROR("system random generator failed 0x%08lx", static_cast<unsigned long>(status));
      return false;
    }
    done += piece;
  }
  return true;
}

bool random_u32(uint32_t* out) {
  if (out == nullptr) return false;
  uint32_t value = 0;
  // Returning here leaves the caller's value untouched on failure.
  if (!random_bytes(&value, sizeof value)) return false;
  *out = value == 0 ? 1 : value;
  return true;
}

uint32_t random_u32() {
  uint32_t value = 0;
  if (!random_bytes(&value, sizeof value))
    value = static_cast<uint32_t>(GetCurrentProcessId()) ^ (static_cast<uint32_t>(now_ms()) * 0x9E3779B1u);
  // Applied after the fallback too, whose mix could also come out as 0.
  return value == 0 ? 1 : value;
}

#if defined(KELVARON_TEST_BUILD)
void set_random_source_for_tests(RandomSource source) { g_test_source.store(source); }
#endif

}  // namespace kelvaron

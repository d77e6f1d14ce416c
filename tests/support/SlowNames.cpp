#include "support/SlowNames.h"

#include <windows.h>

#include <mutex>

#include "core/net/Net.h"

namespace kvtest {
namespace {

// One SlowNames at a time; the lookup function is a plain pointer.
std::mutex g_mutex;
std::string g_name;
std::string g_address;
int g_fast = 0;
std::atomic<int> g_held{0};
HANDLE g_release = nullptr;

// Lookups never hang for longer than this, so a test that fails leaves no
// thread stuck for good.
constexpr DWORD kLongestHoldMs = 30000;

std::string lookup(const std::string& host) {
  HANDLE release = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (host != g_name) return {};
    if (g_fast > 0) {
      --g_fast;
      return g_address;
    }
    release = g_release;
  }
  ++g_held;
  WaitForSingleObject(release, kLongestHoldMs);
  --g_held;
  return {};
}

}  // namespace

SlowNames::SlowNames(std::string name, std::string address, int fast) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_name = std::move(name);
  g_address = std::move(address);
  g_fast = fast;
  // Never closed: a held lookup may still wait on it after this object ends.
  g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  kelvaron::set_name_lookup_for_tests(&lookup);
}

SlowNames::~SlowNames() {
  release();
  kelvaron::set_name_lookup_for_tests(nullptr);
}

int SlowNames::held() const { return g_held.load(); }

void SlowNames::release() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_release) SetEvent(g_release);
}

}  // namespace kvtest

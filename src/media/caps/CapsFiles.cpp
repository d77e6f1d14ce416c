// The adapter key, the JSON form of the record shared by the cache and the
// probe child's answer, and the probe's wait switch.
#include <dxgi.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/base/Text.h"
#include "media/caps/GpuCaps.h"
#include "media/gpu/ComPtr.h"

namespace kelvaron {

std::string adapter_key() {
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.put_void())) || !factory) return {};
  ComPtr<IDXGIAdapter1> adapter;
  if (FAILED(factory->EnumAdapters1(0, adapter.put())) || !adapter) return {};
  DXGI_ADAPTER_DESC1 desc{};
  if (FAILED(adapter->GetDesc1(&desc))) return {};
  LARGE_INTEGER umd{};
  if (FAILED(adapter->CheckInterfaceSupport(IID_IDXGIDevice, &umd))) umd.QuadPart = 0;
  // The version packs four 16-bit parts, highest first: 0x001F000F00100020 prints as 31.15.16.32.
  const uint64_t v = static_cast<uint64_t>(umd.QuadPart);
  char text[96];
  // The widths are minimums, but even with full 32-bit ids the text is at most 59 characters, so
  // it is not cut.
  snprintf(text, sizeof text, "%04x:%04x:%08x:%02x:%u.%u.%u.%u", desc.VendorId, desc.DeviceId,
           static_cast<unsigned>(desc.SubSysId), desc.Revision, static_cast<unsigned>((v >> 48) & 0xFFFF),
           static_cast<unsigned>((v >> 32) & 0xFFFF), static_cast<unsigned>((v >> 16) & 0xFFFF),
           static_cast<unsigned>(v & 0xFFFF));
  return text;
}

std::string caps_to_json(const GpuCaps& caps, const std::string& key) {
  // nlohmann's object keeps its members sorted by key.
  nlohmann::json doc = nlohmann::json::object();
  doc["failed"] = caps.failed;
  doc["gpu"] = key;
  doc["hevc"] = caps.hevc;
  doc["hevc444"] = caps.hevc444;
  doc["mfgpu_h264"] = caps.mfgpu_h264;
  doc["mfgpu_hevc"] = caps.mfgpu_hevc;
  doc["mfhw_h264"] = caps.mfhw_h264;
  // The replace handler substitutes invalid UTF-8 in the key, where the default handler would
  // throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The type is tested first because get<bool> throws on another type; a number 1 therefore reads as
// false.
bool member_bool(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

int32_t member_sign(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end()) return 0;
  // Must come before the signed test, which also accepts unsigned values: 18446744073709551615
  // read as int64_t would turn into -1.
  if (it->is_number_unsigned()) return it->get<uint64_t>() > 0 ? 1 : 0;
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
  }
  return 0;
}

}  // namespace

bool caps_from_json(const std::string& text, const std::string& key, GpuCaps* out) {
  if (!out || text.size() > kMaxCapsFileBytes) return false;
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so the
  // next check covers broken text as well.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  const auto gpu = doc.find("gpu");
  if (gpu == doc.end() || !gpu->is_string() || gpu->get<std::string>() != key) return false;
  // Filled locally so that a rejected text leaves *out untouched.
  GpuCaps caps;
  caps.hevc = member_bool(doc, "hevc");
  // 4:4:4 counts only on top of plain HEVC: a record with hevc false and hevc444 true reads as
  // false for both.
  caps.hevc444 = caps.hevc && member_bool(doc, "hevc444");
  caps.mfgpu_h264 = member_sign(doc, "mfgpu_h264");
  caps.mfgpu_hevc = member_sign(doc, "mfgpu_hevc");
  caps.mfhw_h264 = member_sign(doc, "mfhw_h264");
  caps.failed = member_bool(doc, "failed");
  *out = caps;
  return true;
}

int64_t probe_wait_ms() {
  static const int64_t value = [] {
    const std::string text = get_env("KELVARON_PROBE_WAIT_MS");
    // Nine digits at most, so the largest value, 999999999, survives the probe thread's cast to
    // DWORD.
    if (text.empty() || text.size() > 9) return kProbeDefaultWaitMs;
    for (char c : text) {
      if (c < '0' || c > '9') return kProbeDefaultWaitMs;
    }
    const int64_t ms = std::strtoll(text.c_str(), nullptr, 10);
    return ms > 0 ? ms : kProbeDefaultWaitMs;
  }();
  return value;
}

}  // namespace kelvaron

// The machine policy SoftwareSASGeneration, opened for one SendSAS call and put
// back afterwards, with a restore marker in the data folder so that a process
// that dies during the call leaves nothing changed after the next start.
//
// Used by send_secure_attention on the host engine's control thread (one call
// at a time) and by repair_sas_policy at start-up, before that thread runs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace kelvaron {

constexpr wchar_t kSasPolicyKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr wchar_t kSasPolicyValue[] = L"SoftwareSASGeneration";
// Marker file in the data folder: the value's old registry type as 4 bytes
// little-endian (kSasMarkerAbsent when there was none), then its old bytes.
constexpr wchar_t kSasMarkerName[] = L"sas_policy";
constexpr uint32_t kSasMarkerAbsent = 0xFFFFFFFF;
// A policy value larger than this is left alone (and SendSAS called without
// opening the policy); a marker larger than this plus its type is not trusted.
constexpr size_t kMaxSasValueBytes = 4096;

struct SasPolicyPlace {
  std::wstring key = kSasPolicyKey;  // under HKEY_LOCAL_MACHINE, 64-bit view
  std::wstring marker_path;          // empty: <data_dir>\sas_policy
};

// Opens the policy for services for its lifetime: the constructor writes the
// marker, then the new value; the destructor puts the old value back, then
// deletes the marker. A value of 1 or 3 is left alone (no marker).
class SasPolicyOpening {
 public:
  explicit SasPolicyOpening(const SasPolicyPlace& place);
  ~SasPolicyOpening();
  SasPolicyOpening(const SasPolicyOpening&) = delete;
  SasPolicyOpening& operator=(const SasPolicyOpening&) = delete;

  bool changed() const { return changed_; }

 private:
  void restore();

  std::wstring marker_path_;
  HKEY key_ = nullptr;
  bool changed_ = false;
  uint32_t old_type_ = kSasMarkerAbsent;
  std::string old_bytes_;
};

// Start-up: puts back the value that a leftover marker records and deletes the
// marker. A marker that is empty, too short or too long is deleted with a
// warning and the policy left as it is (its old value cannot be known).
// Returns true when a value was restored.
bool repair_sas_policy(const SasPolicyPlace& place = {});

std::wstring sas_marker_path(const SasPolicyPlace& place);

}  // namespace kelvaron

// The update client: asks the server whether a newer build is offered on a
// release channel, accepts an offer only when it is well formed and signed
// with the built-in release key, downloads the offered executable into the
// data folder's "update" folder (hashed in memory before anything touches
// the disk), re-checks a downloaded file before it is used, removes older
// downloads and shortens release notes for display.
//
// Free functions without shared state; check_update and download_update
// block their calling worker thread and stop early through the HttpCancel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvaron {

class HttpCancel;

constexpr size_t kUpdateReplyBytes = 65536;
constexpr size_t kVersionMaxChars = 32;
constexpr size_t kUpdateUrlMaxBytes = 2048;
constexpr size_t kUpdateNotesMaxBytes = 4096;
constexpr uint32_t kVersionComponentCap = 1000000;
constexpr uint64_t kUpdateMaxBytes = 256ull << 20;
constexpr size_t kUpdateReserveBytes = 32u << 20;
constexpr size_t kUpdateIoPieceBytes = 1u << 20;

inline constexpr char kUpdateTag[] = "KELVARON-UPDATE\n";
static_assert(sizeof kUpdateTag - 1 == 16);

struct UpdateInfo {
  bool available = false;
  bool required = false;
  std::string version;
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::string notes;
  std::string min_version;
  std::string signature;  // 128 lower-case hex digits, r then s
};

enum class UpdateCheck : int { ok = 0, unreachable = 1, rejected = 2 };

std::array<uint32_t, 4> parse_version(const std::string& version);
int compare_versions(const std::string& a, const std::string& b);
bool is_sha256_hex(const std::string& text);
bool decode_hex64(const std::string& text, uint8_t out[64]);

// `out` holds the accepted offer or is cleared.
UpdateCheck check_update(const std::string& api_base, const std::string& channel, const std::string& running_version,
                         UpdateInfo* out, HttpCancel* cancel);
bool parse_update_reply(const std::string& body, UpdateInfo* out);
std::string update_signed_text(const std::string& channel, const UpdateInfo& info);

// <data folder>\update\Kelvaron-<version digits and dots>.exe; creates the folder.
std::wstring update_download_path(const std::string& version);
using UpdateProgress = std::function<void(uint64_t received, uint64_t announced)>;
bool download_update(const std::string& url, const std::wstring& destination, const std::string& sha256,
                     HttpCancel* cancel, const UpdateProgress& progress);
bool file_matches_sha256(const std::wstring& path, const std::string& sha256);
void remove_old_downloads(const std::wstring& keep);

// Lines and characters capped, blank runs collapsed, "…" when cut.
std::string format_update_notes(const std::string& text, size_t max_lines, size_t max_chars);

#if defined(KELVARON_TEST_BUILD)
// Replaces the release key (128 hex digits; empty restores the built-in
// one), so tests can sign manifests with a key of their own.
void set_release_key_for_tests(const std::string& public_key_hex);
#endif

}  // namespace kelvaron

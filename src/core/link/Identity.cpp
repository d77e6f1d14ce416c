/*
 * Keeps the device's nine-digit code in a small text file and gathers the facts the device reports
 * about itself. The first call of device_code settles the file: a pending code takes over, or a
 * random one is made when none is stored. A verdict from the server changes only the file, so a
 * newly assigned code waits there until a later process settles it. The functions without a path
 * argument run the path versions on device.id.
 */
#include "core/link/Identity.h"

#include <windows.h>

#include <cstdio>
#include <iterator>
#include <vector>

#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/base/Random.h"
#include "core/store/Settings.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

bool is_code(const std::string& s) {
  if (s.size() != 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Lines may end in any run of CR and LF; at most three are read.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size() && lines.size() < 3) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    // Skipping the whole run of line ends merges blank lines. A break at the very start still
    // yields an empty first line, so a record saved without a code keeps its other lines in their
    // places.
    pos = text.find_first_not_of("\r\n", end);
    if (pos == std::string::npos) break;
  }
  return lines;
}

std::string new_random_code() {
  uint64_t v = 0;
  if (!random_bytes(&v, sizeof v)) v = static_cast<uint64_t>(now_ms()) * 0x9E3779B1ull;
  char buf[16];
  // The remainder is 0 to 899999999, so the code lies between 100000000 and 999999999: nine digits
  // with no leading zero.
  snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(v % 900000000ull + 100000000ull));
  return buf;
}

}  // namespace

std::wstring device_code_path() { return data_dir() + L"\\device.id"; }

DeviceCodeFile load_device_code_at(const std::wstring& path, int* read) {
  std::string text;
  const int status = read_file(path, &text);
  if (read) *read = status;
  DeviceCodeFile record;
  if (status != kReadOk) return record;
  const std::vector<std::string> lines = split_lines(text);
  // A line that is not nine digits leaves its field empty, so a damaged first line later counts as
  // having no code.
  if (lines.size() > 0 && is_code(lines[0])) record.code = lines[0];
  if (lines.size() > 1) record.confirmed = lines[1] == "confirmed";
  if (lines.size() > 2 && is_code(lines[2])) record.pending = lines[2];
  return record;
}

bool save_device_code_at(const std::wstring& path, const DeviceCodeFile& record) {
  std::string text = record.code + "\n" + (record.confirmed ? "confirmed" : "local") + "\n";
  if (!record.pending.empty()) text += record.pending + "\n";
  return atomic_replace(path, text);
}

DeviceCodeFile settle_device_code_at(const std::wstring& path) {
  int read = kReadOk;
  DeviceCodeFile record = load_device_code_at(path, &read);
  if (read == kReadFailed) {
    // The code is what other people know this device by: a file that exists
    // but cannot be read now (locked, access denied) is never replaced.
    record = DeviceCodeFile{};
    record.code = new_random_code();
    LOG_WARN("device code file cannot be read now; using %s for this run and leaving the file alone",
             record.code.c_str());
    return record;
  }
  // This test comes before the one for an empty code, so a valid pending code is used even when
  // the first line was damaged.
  if (!record.pending.empty()) {
    LOG_INFO("device code %s -> %s (assigned by server)", record.code.c_str(), record.pending.c_str());
    record.code = record.pending;
    record.pending.clear();
    record.confirmed = true;
    save_device_code_at(path, record);
  } else if (record.code.empty()) {
    record.code = new_random_code();
    record.confirmed = false;
    save_device_code_at(path, record);
    LOG_INFO("device code created %s (local, not yet confirmed by server)", record.code.c_str());
  }
  return record;
}

void confirm_device_code_at(const std::wstring& path, const std::string& server_code,
                            const std::string& running_code) {
  if (!is_code(server_code)) return;
  int read = kReadOk;
  DeviceCodeFile record = load_device_code_at(path, &read);
  if (read == kReadFailed) {
    LOG_WARN("device code file cannot be read now; the server's verdict on %s is not recorded",
             server_code.c_str());
    return;
  }
  // With no code in the file there is nothing to compare, so the code this process runs with is
  // recorded and compared instead.
  if (record.code.empty()) record.code = running_code;
  if (server_code == record.code) {
    record.confirmed = true;
    record.pending.clear();
    LOG_INFO("device code %s confirmed by server", record.code.c_str());
  } else {
    // With 123456789 stored and 987654321 from the server, the second becomes the third line of
    // the file, while device_code() goes on returning what it settled at its first call.
    record.pending = server_code;
    LOG_INFO("device code %s is taken on the server, %s takes effect on next start", record.code.c_str(),
             server_code.c_str());
  }
  save_device_code_at(path, record);
}

DeviceCodeFile load_device_code() { return load_device_code_at(device_code_path()); }

bool save_device_code(const DeviceCodeFile& record) { return save_device_code_at(device_code_path(), record); }

const DeviceCodeFile& device_code() {
  static const DeviceCodeFile record = settle_device_code_at(device_code_path());
  return record;
}

DeviceFacts local_device_facts() {
  DeviceFacts facts;
  facts.code = device_code().code;
  facts.code_display = format_device_code(facts.code);
  wchar_t name[16];  // a NetBIOS name and its terminator
  // Passes the buffer size in and receives the length of the name without its terminator.
  DWORD length = static_cast<DWORD>(std::size(name));
  facts.name = GetComputerNameW(name, &length) ? wide_to_utf8(std::wstring(name, length)) : "PC";
  if (facts.name.empty()) facts.name = "PC";
  facts.addresses = local_ipv4_addresses();
  facts.port = load_settings().port;
  return facts;
}

void confirm_device_code(const std::string& server_code) {
  // Tested here as well, so that a malformed verdict does not make device_code() settle, and
  // perhaps create, the file.
  if (!is_code(server_code)) return;
  confirm_device_code_at(device_code_path(), server_code, device_code().code);
}

}  // namespace kelvaron

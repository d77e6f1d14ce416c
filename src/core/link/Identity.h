// The device code: nine digits by which people address this installation,
// kept in "device.id" in the data folder with whether the server confirmed it
// and a code the server assigned for the next start.
//
// Threads: device_code() settles the process-wide record once, under a
// thread-safe one-time initialisation, and it never changes afterwards;
// confirm_device_code writes only the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

struct DeviceCodeFile {
  std::string code;  // nine ASCII digits, or empty
  bool confirmed = false;
  std::string pending;  // nine digits the server assigned for the next start, or empty
};

// device.id of the data folder: empty record when missing or unreadable.
DeviceCodeFile load_device_code();
bool save_device_code(const DeviceCodeFile& record);

// The process-wide record, settled on the first call.
const DeviceCodeFile& device_code();

// Records the server's verdict on this device's code in device.id.
void confirm_device_code(const std::string& server_code);

// The same on a given file, for the functions above and for tests. `read`
// receives the read_file result (0 read, 1 missing, 2 failed).
DeviceCodeFile load_device_code_at(const std::wstring& path, int* read = nullptr);
bool save_device_code_at(const std::wstring& path, const DeviceCodeFile& record);
// Settles a code from the file as device_code() does on its first call.
DeviceCodeFile settle_device_code_at(const std::wstring& path);
void confirm_device_code_at(const std::wstring& path, const std::string& server_code,
                            const std::string& running_code);

std::wstring device_code_path();  // data_dir() + "\device.id"

// What this device tells about itself, built afresh on each call.
struct DeviceFacts {
  std::string code;
  std::string code_display;  // "123 456 789"
  std::string name;          // the computer's NetBIOS name, or "PC"
  std::vector<std::string> addresses;  // IPv4 addresses of the up adapters
  uint16_t port = 19000;               // the TCP listening port setting
};
DeviceFacts local_device_facts();

}  // namespace kelvaron

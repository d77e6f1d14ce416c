// The device code: nine digits by which people address this installation,
// kept in "device.id" in the data folder with whether the server confirmed it
// and a code the server assigned for the next start.
//
// Threads: device_code() settles the process-wide record once, under a
// thread-safe one-time initialisation, and it never changes afterwards;
// confirm_device_code writes only the file.
#pragma once

#include <string>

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

}  // namespace kelvaron

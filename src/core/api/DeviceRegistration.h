// Registering this device with the server: its identity public key, its name
// and the device code it would like; the server answers with the code that
// belongs to this device. After a successful registration the device facts
// (Windows version, processor, memory, program version) are sent once.
//
// The host engine runs run_device_registration on a registration thread of
// its own; the only object shared with other threads is the HttpCancel (and
// the stop flag the loop polls).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvaron {

class HttpCancel;
struct DeviceCodeFile;
struct Settings;

// Outcomes of register_device_code.
constexpr int kRegisterDone = 0;
constexpr int kRegisterRetry = 1;
constexpr int kRegisterRefused = 2;

constexpr int64_t kRegisterFirstWaitMs = 5000;
constexpr int64_t kRegisterMaxWaitMs = 600000;
constexpr int64_t kRegisterWaitStepMs = 100;
constexpr size_t kHklmTextBufferBytes = 512;

// Asks the server for this device's code; on kRegisterDone `assigned` holds
// it and the device facts have been sent.
int register_device_code(const std::string& api_base, const std::string& requested_code, const std::string& name,
                         std::string* assigned, HttpCancel* cancel);
void send_device_info(const std::string& api_base, const std::string& assigned_code, HttpCancel* cancel);

// "ProductName[ DisplayVersion][ (CurrentBuildNumber)]".
std::string os_version_text();
// A REG_SZ value under HKEY_LOCAL_MACHINE as UTF-8; "" when missing, of
// another type or longer than 255 characters.
std::string read_hklm_text(const std::wstring& key, const std::wstring& value);

// The signed text of both requests: the tag line, pubkey, code, ts.
std::string register_signed_text(const std::string& pubkey, const std::string& code, int64_t ts);

// Whether the host engine should start registering: relay use is on, a relay
// server is set and device.id holds neither a confirmed nor a pending code.
bool device_registration_needed(const Settings& settings, const DeviceCodeFile& file);

// Waits `ms`, ending early once `stop` is set.
using RegistrationWait = std::function<void(int64_t ms, const std::atomic<bool>& stop)>;
void wait_in_steps(int64_t ms, const std::atomic<bool>& stop);

// The back-off after a wait of `wait_ms`: doubled, never beyond ten minutes.
int64_t next_register_wait(int64_t wait_ms);

// The registration thread's loop: registers until the server assigns a code
// (handed to device.id, kRegisterDone), refuses (kRegisterRefused) or `stop`
// is set (kRegisterRetry), waiting between attempts with the back-off above.
int run_device_registration(const std::string& api_base, const std::string& code, const std::string& name,
                            HttpCancel* cancel, const std::atomic<bool>& stop,
                            const RegistrationWait& wait = wait_in_steps);

}  // namespace kelvaron

// Windows audio endpoints for capture: the list for the microphone choice, the
// process-wide chosen microphone, and opening it (or the default).
//
// Every call runs on the caller's thread, which has COM initialised.
// set_microphone runs on the UI thread; open_chosen_microphone on sender
// threads. choice_mutex guards the chosen ID; the generation counter is atomic
// and read without it.
#pragma once

#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

struct CaptureDevice {
  std::wstring id;    // the MMDevAPI endpoint ID
  std::wstring name;  // friendly name; empty when the endpoint has none
};

struct MicrophoneEntry {
  std::string id;  // UTF-8
  std::wstring name;
};

// Active capture endpoints in enumeration order; empty on any failure.
std::vector<CaptureDevice> list_capture_devices();
std::vector<MicrophoneEntry> microphone_names();

// Chooses the microphone by endpoint ID (UTF-8; empty = the system default).
// A change bumps microphone_generation().
void set_microphone(const std::string& id);
uint32_t microphone_generation();
std::wstring chosen_microphone();

// The endpoint when it is an active capture endpoint; null otherwise.
Microsoft::WRL::ComPtr<IMMDevice> open_capture_endpoint(IMMDeviceEnumerator* enumerator, const std::wstring& id);
// The chosen microphone when usable, else the default capture endpoint
// (console role, then communications); null, with a log line, when none.
Microsoft::WRL::ComPtr<IMMDevice> open_chosen_microphone(IMMDeviceEnumerator* enumerator);

}  // namespace kelvaron

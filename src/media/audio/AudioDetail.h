// Endpoint details shared by capture and playback: naming an endpoint in the
// log and setting the stream properties of an audio client before it is
// initialised. Called on the caller's thread, which has COM initialised.
#pragma once

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <string>

namespace kelvaron {

// Category value meaning "leave the stream properties alone".
constexpr int kNoAudioCategory = -1;

// Logs "audio <label> <endpoint id>"; nothing without an endpoint or ID.
void log_endpoint(IMMDevice* endpoint, const char* label);
// The endpoint's ID, empty when it cannot be read.
std::wstring endpoint_id(IMMDevice* endpoint);
// Sets category and raw mode through IAudioClient2. Category < 0 without raw
// never touches the client. Without IAudioClient2 only a raw request fails.
bool set_client_properties(IAudioClient* client, int category, bool raw);

}  // namespace kelvaron

/*
 * Helpers that read an endpoint's ID and set an audio client's stream properties; log_endpoint()
 * gets its text from endpoint_id() and stays silent when that is empty.
 */
#include "media/audio/AudioDetail.h"

#include <wrl/client.h>

#include "core/base/Log.h"

using Microsoft::WRL::ComPtr;

namespace kelvaron {

std::wstring endpoint_id(IMMDevice* endpoint) {
  if (endpoint == nullptr) return {};
  LPWSTR id = nullptr;
  if (FAILED(endpoint->GetId(&id)) || id == nullptr) return {};
  std::wstring out(id);
  // GetId allocates the string for the caller, so it is freed once copied.
  CoTaskMemFree(id);
  return out;
}

void log_endpoint(IMMDevice* endpoint, const char* label) {
  const std::wstring id = endpoint_id(endpoint);
  if (id.empty()) return;
  LOG_INFO("audio %s %ls", label, id.c_str());
}

bool set_client_properties(IAudioClient* client, int category, bool raw) {
  if (category < 0 && !raw) return true;
  if (client == nullptr) return !raw;
  ComPtr<IAudioClient2> client2;
  if (FAILED(client->QueryInterface(__uuidof(IAudioClient2), reinterpret_cast<void**>(client2.GetAddressOf()))) ||
      !client2) {
    return !raw;
  }
  AudioClientProperties props{};
  static_assert(sizeof(AudioClientProperties) == 16);
  props.cbSize = sizeof props;
  props.bIsOffload = FALSE;
  // A raw request may come with kNoAudioCategory; the negative value becomes category 0.
  props.eCategory = static_cast<AUDIO_STREAM_CATEGORY>(category > 0 ? category : 0);
  props.Options = raw ? AUDCLNT_STREAMOPTIONS_RAW : AUDCLNT_STREAMOPTIONS_NONE;
  const HRESULT hr = client2->SetClientProperties(&props);
  // A refused call returns false even without raw, unlike a missing IAudioClient2, so the caller
  // can retry with less.
  if (FAILED(hr)) {
    LOG_WARN("audio SetClientProperties 0x%08lx raw=%d", static_cast<unsigned long>(hr), raw ? 1 : 0);
    return false;
  }
  return true;
}

}  // namespace kelvaron

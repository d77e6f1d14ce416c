// The playback device's mute switch, behind a seam: the real one speaks to the
// system's audio endpoints, tests put a recording stand-in in its place.
// Whoever opens an endpoint uses it on the opening thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kelvaron {

class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  virtual std::wstring id() const = 0;
  // False when the device cannot say.
  virtual bool get_mute(bool* muted) = 0;
  virtual bool set_mute(bool mute) = 0;
};

// The endpoint with `id`, or the default playback endpoint for the console
// role when `id` is empty; null when there is none.
using OpenEndpoint = std::function<std::unique_ptr<EndpointVolume>(const std::wstring& id)>;

std::unique_ptr<EndpointVolume> open_endpoint_volume(const std::wstring& id);

}  // namespace kelvaron

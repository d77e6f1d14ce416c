// Links of the "kelvaron:" URL scheme, e.g. kelvaron://connect/123456789?mode=view.
#pragma once

#include <string>
#include <string_view>

namespace kelvaron {

constexpr size_t kMaxDeepLinkBytes = 512;
constexpr size_t kMaxDeepLinkTargetBytes = 64;

struct DeepLink {
  std::string target;  // a device code, "host[:port]" or "[v6]:port", as written
  bool view_only = false;
  bool files = false;
};

// Fails for anything but a connect link with a well-formed target; `out` is
// written only on success.
bool parse_deep_link(std::string_view text, DeepLink* out);

}  // namespace kelvaron

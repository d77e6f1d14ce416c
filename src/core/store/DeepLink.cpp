/*
 * Takes a link apart from left to right: scheme, optional slashes, "connect/" path, target and
 * query parameters. Scheme, path prefix and parameters are compared without regard to ASCII case,
 * while the target keeps its spelling. Unknown parameters are ignored, but a malformed target
 * refuses the whole link.
 */
#include "core/store/DeepLink.h"

#include <algorithm>

namespace kelvaron {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool valid_port(std::string_view text) {
  // Length and digits are tested first so that stoi cannot throw: five digits reach 99999 at most,
  // and the range test below does the rest.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) return false;
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535;
}

// "host" or "host:port"; "[v6]" or "[v6]:port"; or exactly nine digits.
bool valid_target(std::string_view target) {
  if (target.empty() || target.size() > kMaxDeepLinkTargetBytes) return false;
  // Text of digits alone is settled here, so 123456789 passes while 12345 is refused and never
  // tried as a host name.
  if (std::all_of(target.begin(), target.end(), is_digit)) return target.size() == 9;
  if (target.front() == '[') {
    const size_t close = target.find(']');
    // An index of 3 or more leaves at least two characters between the brackets, as in "[::]".
    if (close == std::string_view::npos || close < 3) return false;
    for (size_t i = 1; i < close; ++i)
      if (!is_hex(target[i]) && target[i] != ':' && target[i] != '.') return false;
    const std::string_view rest = target.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && valid_port(rest.substr(1)));
  }
  std::string_view host = target;
  // The first colon ends the host, so an IPv6 address without brackets fails: in "::1" the rest is
  // ":1", which is no port.
  const size_t colon = target.find(':');
  if (colon != std::string_view::npos) {
    if (!valid_port(target.substr(colon + 1))) return false;
    host = target.substr(0, colon);
  }
  // The empty test must come first, as front and back need at least one character; ":80" ends
  // here.
  if (host.empty() || !is_alnum(host.front()) || !is_alnum(host.back())) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return is_alnum(c) || c == '-' || c == '.'; });
}

}  // namespace

bool parse_deep_link(std::string_view text, DeepLink* out) {
  if (text.size() > kMaxDeepLinkBytes || text.size() < 9 || lower_ascii(text.substr(0, 9)) != "kelvaron:") return false;
  std::string_view rest = text.substr(9);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  const size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() < 8 || lower_ascii(path.substr(0, 8)) != "connect/") return false;
  const std::string_view target = path.substr(8);
  if (!valid_target(target)) return false;

  DeepLink link;
  link.target = std::string(target);
  size_t start = 0;
  // An empty query, or one ending in '&', still gives one empty parameter, which matches nothing.
  // `start` can reach query.size() but not pass it, so substr stays in range.
  while (start <= query.size()) {
    const size_t amp = query.find('&', start);
    const std::string parameter = lower_ascii(query.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (parameter == "mode=view") link.view_only = true;
    else if (parameter == "mode=files") link.files = true;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // A link that names both modes, in whichever order, becomes a files link.
  if (link.view_only && link.files) link.view_only = false;
  if (out != nullptr) *out = std::move(link);
  return true;
}

}  // namespace kelvaron

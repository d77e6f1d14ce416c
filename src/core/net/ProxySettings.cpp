// The proxy record made from the settings.
#include "core/net/Proxy.h"
#include "core/store/Settings.h"

namespace kelvaron {

ProxyConfig proxy_from_settings(const Settings& settings) {
  ProxyConfig proxy;
  proxy.type = settings.proxy_type;
  proxy.host = settings.proxy_host;
  // The range is checked before the narrowing cast, which would otherwise turn 70000 into port
  // 4464. The 0 stored instead makes active() false, so a bad port switches the proxy off.
  proxy.port = settings.proxy_port >= 1 && settings.proxy_port <= 65535 ? static_cast<uint16_t>(settings.proxy_port)
                                                                         : 0;
  proxy.user = settings.proxy_user;
  proxy.password = settings.proxy_pass;
  return proxy;
}

ProxyConfig current_proxy() { return proxy_from_settings(load_settings()); }

}  // namespace kelvaron

// The proxy record from settings.json. Reads the proxy members directly
// until the settings record is merged in (then proxy_from_settings takes it).
#include "core/Proxy.h"

#include <nlohmann/json.hpp>

#include "core/DataDir.h"
#include "core/Dpapi.h"
#include "core/FsUtil.h"
#include "core/JsonGet.h"

namespace kelvaron {

ProxyConfig current_proxy() {
  ProxyConfig proxy;
  std::string text;
  if (read_file(data_dir() + L"\\settings.json", &text) != 0) return proxy;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  const int type = json_get_int(doc, "proxy_type", 0);
  proxy.type = type >= 0 && type <= 2 ? type : 0;
  proxy.host = json_get_string(doc, "proxy_host", "");
  const int port = json_get_int(doc, "proxy_port", 0);
  proxy.port = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
  proxy.user = json_get_string(doc, "proxy_user", "");
  const std::string enc = json_get_string(doc, "proxy_pass_enc", "");
  if (!enc.empty()) {
    dpapi_unprotect(enc, &proxy.password);
  } else {
    proxy.password = json_get_string(doc, "proxy_pass", "");
  }
  return proxy;
}

}  // namespace kelvaron

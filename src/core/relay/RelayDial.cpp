#include "core/relay/RelayDial.h"

#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/net/Proxy.h"
#include "core/relay/RelayIo.h"
#include "core/store/Settings.h"
#include "core/base/Text.h"
#include "core/net/WsTunnel.h"

namespace kelvaron {
namespace {

std::atomic<int64_t> g_443_first_until{0};

enum class DialMode { DirectOnly, TunnelOnly, Automatic };

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// The relay over TCP: through the proxy when one is configured (and then
// never without it), else straight to its port.
SOCKET dial_direct(const Endpoint& relay, const ProxyConfig& proxy, const std::atomic<bool>* cancel) {
  if (!proxy.active()) return tcp_connect(relay.host, relay.port, cancel);
  std::string error;
  SOCKET s = tcp_connect(proxy.host, proxy.port, cancel);
  if (s == 0) {
    error = "cannot reach the proxy";
  } else {
    set_socket_timeouts(s, kRelayProxyTimeoutMs);
    // The negotiations block in plain receives; the watch ends them on a
    // cancel. The socket is closed only once the watch is gone: its thread
    // must never act on a socket value that another thread's new socket may
    // already carry.
    bool ok = false;
    bool fired = false;
    {
      CancelWatch watch(s, cancel);
      ok = proxy.type == kProxySocks5 ? socks5_negotiate(s, proxy, relay.host, relay.port, &error)
                                      : http_connect_negotiate(s, proxy, relay.host, relay.port, &error);
      fired = watch.fired();
    }
    if (!ok || fired) {
      close_socket(s);
      s = 0;
    }
  }
  if (s == 0) {
    if (!cancelled(cancel)) {
      LOG_WARN("relay: %s:%u through the proxy failed: %s", relay.host.c_str(), relay.port, error.c_str());
    }
    return 0;
  }
  set_socket_timeouts(s, 0);
  LOG_INFO("relay: %s:%u through the %s proxy %s:%u", relay.host.c_str(), relay.port,
           proxy.type == kProxySocks5 ? "SOCKS5" : "HTTP", proxy.host.c_str(), proxy.port);
  return s;
}

SOCKET dial_tunnel(const std::string& url, const std::atomic<bool>* cancel) {
  std::string error;
  const SOCKET s = ws_dial(url, cancel, &error);
  if (s == 0 && !cancelled(cancel)) LOG_WARN("relay: port 443 (%s) failed: %s", url.c_str(), error.c_str());
  return s;
}

SOCKET dial_now(const Endpoint& relay, const std::atomic<bool>* cancel, bool* used_443) {
  const Settings settings = load_settings();
  const ProxyConfig proxy = proxy_from_settings(settings);
  const std::string url = relay_ws_url(relay);
  const int64_t first_until = g_443_first_until.load();
  const int64_t now = now_ms();
  // The tunnel is opened by WinHTTP, which cannot use a SOCKS5 proxy: with
  // one configured, a tunnel would leave the network without the proxy.
  const bool socks = proxy.active() && proxy.type == kProxySocks5;
  DialMode mode = DialMode::Automatic;
  if (settings.relay_via == 2 || url.empty() || socks) {
    mode = DialMode::DirectOnly;
  } else if (settings.relay_via == 1) {
    mode = DialMode::TunnelOnly;
  }

  SOCKET s = 0;
  bool tunnel = false;
  if (mode == DialMode::TunnelOnly || (mode == DialMode::Automatic && now < first_until)) {
    s = dial_tunnel(url, cancel);
    tunnel = s != 0;
    if (s == 0 && mode == DialMode::Automatic && !cancelled(cancel)) {
      s = dial_direct(relay, proxy, cancel);
      if (s != 0) g_443_first_until.store(0);
    }
  } else {
    s = dial_direct(relay, proxy, cancel);
    if (s == 0 && mode == DialMode::Automatic && !cancelled(cancel)) {
      LOG_INFO("relay: cannot reach %s:%u directly, trying port 443", relay.host.c_str(), relay.port);
      s = dial_tunnel(url, cancel);
      if (s != 0) {
        tunnel = true;
        g_443_first_until.store(now_ms() + kRelay443FirstMs);
      }
    }
  }
  if (used_443) *used_443 = tunnel;
  return s;
}

}  // namespace

SOCKET relay_dial(const Endpoint& relay, const std::atomic<bool>* cancel, bool* used_443) {
  if (used_443) *used_443 = false;
  // The worker writes its own flag; the caller's is set only when the socket
  // is handed over.
  auto tunnel = std::make_shared<std::atomic<bool>>(false);
  const SOCKET s = dial_abandonable(
      [relay, tunnel](const std::atomic<bool>* stop) {
        bool used = false;
        const SOCKET got = dial_now(relay, stop, &used);
        tunnel->store(used);
        return got;
      },
      cancel);
  if (s != 0 && used_443) *used_443 = tunnel->load();
  return s;
}

std::string relay_ws_url(const Endpoint& relay) {
#if defined(KELVARON_TEST_BUILD)
  const std::string forced = get_env("KELVARON_RELAY_WS");
  if (forced == "off") return {};
  if (!forced.empty()) return forced;
#endif
  if (relay.host.empty()) return {};
  const bool v6 = relay.host.find(':') != std::string::npos;
  return "wss://" + (v6 ? "[" + relay.host + "]" : relay.host) + "/relay";
}

int64_t relay_443_first_until() { return g_443_first_until.load(); }

void set_relay_443_first_until(int64_t when_ms) { g_443_first_until.store(when_ms); }

}  // namespace kelvaron

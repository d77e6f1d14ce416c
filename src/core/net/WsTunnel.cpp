#include "core/net/WsTunnel.h"

#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net/DeviceCodeClient.h"
#include "core/net/Net.h"
#include "core/net/Proxy.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"

namespace kelvaron {
namespace {

// Held jointly by the two pump threads; the last one frees it.
struct Tunnel {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  std::mutex mutex;            // guards websocket, receiving and closing
  HINTERNET websocket = nullptr;
  bool receiving = false;      // the receive pump is inside WinHttpWebSocketReceive
  bool closing = false;        // the send pump gave up on the relay's answer to the close
  SOCKET bridge = 0;           // the pump side of the loopback pair
  UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set when the receive pump ends

  Tunnel() = default;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel() {
    if (websocket) WinHttpCloseHandle(websocket);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
    close_socket(bridge);
  }
  // The send pump's last word. The handle is closed here only while the
  // receive pump is blocked in a receive on it (the close is what may end
  // that receive); otherwise that pump sees `closing` before its next receive
  // and leaves the handle to the destructor. Either way no pump ever uses a
  // handle value after it was closed.
  void close_websocket() {
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    if (websocket && receiving) {
      WinHttpCloseHandle(websocket);
      websocket = nullptr;
    }
  }
};

SOCKET fail(std::string* error, const char* step) {
  const DWORD code = GetLastError();
  if (error) *error = std::string(step) + " (" + std::to_string(code) + ")";
  return 0;
}

void receive_pump(std::shared_ptr<Tunnel> t) {
  std::vector<char> buffer(kWsPumpBytes);
  for (;;) {
    HINTERNET ws = nullptr;
    {
      std::lock_guard<std::mutex> lock(t->mutex);
      if (t->closing || !t->websocket) break;
      ws = t->websocket;
      t->receiving = true;
    }
    DWORD got = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
    const DWORD rc = WinHttpWebSocketReceive(ws, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &type);
    {
      std::lock_guard<std::mutex> lock(t->mutex);
      t->receiving = false;
      if (!t->websocket) break;  // closed during the receive
    }
    if (rc == ERROR_WINHTTP_TIMEOUT) continue;
    if (rc != NO_ERROR || type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) break;
    // Text or binary, whole or fragment: the bytes are what the relay sent.
    size_t sent = 0;
    bool ok = true;
    while (sent < got && ok) {
      const int n = send(t->bridge, buffer.data() + sent, static_cast<int>(got - sent), 0);
      ok = n > 0;
      if (ok) sent += static_cast<size_t>(n);
    }
    if (!ok) break;
  }
  shutdown(t->bridge, SD_BOTH);  // the caller reads the end of the stream
  SetEvent(t->done.get());
}

void send_pump(std::shared_ptr<Tunnel> t) {
  HINTERNET ws;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    ws = t->websocket;
  }
  std::vector<char> buffer(kWsPumpBytes);
  while (ws) {
    const int n = recv(t->bridge, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n <= 0) break;
    if (WinHttpWebSocketSend(ws, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, buffer.data(),
                             static_cast<DWORD>(n)) != NO_ERROR) {
      break;
    }
  }
  if (ws) WinHttpWebSocketShutdown(ws, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
  // The relay's answer to the close ends the receive pump. Without one, the
  // handle is closed; on Windows that fails the pending receive (Wine keeps
  // it waiting, so there the receive pump ends only when the relay answers
  // or drops the connection).
  if (WaitForSingleObject(t->done.get(), kWsCloseWaitMs) != WAIT_OBJECT_0) t->close_websocket();
}

}  // namespace

bool loopback_socket_pair(SOCKET* connecting, SOCKET* accepted) {
  if (!connecting || !accepted) return false;
  *connecting = 0;
  *accepted = 0;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  auto give_up = [&] {
    closesocket(listener);
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
    return false;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return give_up();
  }
  client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (client == INVALID_SOCKET || connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return give_up();
  }
  sockaddr_in peer{};
  int peer_len = sizeof peer;
  server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  if (server == INVALID_SOCKET) return give_up();
  if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != local_port(client) ||
      ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK) {
    return give_up();
  }
  closesocket(listener);
  BOOL on = TRUE;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  *connecting = client;
  *accepted = server;
  return true;
}

SOCKET ws_dial(const std::string& url, const std::atomic<bool>* cancel, std::string* error) {
  std::string http_url;
  if (url.rfind("wss://", 0) == 0) {
    http_url = "https://" + url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    http_url = "http://" + url.substr(5);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return fail(error, "not a ws:// or wss:// url");
  }
  const bool secure = url[2] == 's';
  const std::wstring wide = utf8_to_wide(http_url);
  wchar_t host[256] = {};
  wchar_t path[1024] = {};
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 1024;
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || parts.dwHostNameLength == 0) {
    return fail(error, "bad url");
  }
  const std::wstring host_name(host, parts.dwHostNameLength);
  std::wstring request_path(path, parts.dwUrlPathLength);
  if (request_path.empty()) request_path = L"/";

  auto tunnel = std::make_shared<Tunnel>();
  const ProxyConfig proxy = current_proxy();
  tunnel->session = winhttp_open_session(proxy);
  if (!tunnel->session) return fail(error, "WinHttpOpen");
  WinHttpSetTimeouts(tunnel->session, kWsTimeoutMs, kWsTimeoutMs, kWsTimeoutMs, kWsTimeoutMs);
  tunnel->connection = WinHttpConnect(tunnel->session, host_name.c_str(), parts.nPort, 0);
  if (!tunnel->connection) return fail(error, "WinHttpConnect");
  HINTERNET request = WinHttpOpenRequest(tunnel->connection, L"GET", request_path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return fail(error, "WinHttpOpenRequest");
  // ws:// is plain http: the proxy login would cross the network in clear
  // text to anything but the loopback interface.
  if (secure || is_loopback_http_host(host_name)) winhttp_apply_proxy_auth(proxy, request);

  // The caller's cancel flag is watched while the upgrade request runs; the
  // watch closes the request only while a blocking call waits on it.
  HttpCancel upgrade;
  if (!upgrade.attach(request)) return fail(error, "WinHttpOpenRequest");
  std::atomic<bool> finished{false};
  std::thread watcher;
  if (cancel) {
    watcher = std::thread([&upgrade, &finished, cancel] {
      while (!finished.load()) {
        if (cancel->load()) {
          upgrade.cancel();
          return;
        }
        Sleep(kWsWatchIntervalMs);
      }
    });
  }
  auto blocking = [&upgrade](auto&& call) -> bool {
    if (!upgrade.enter()) return false;
    const bool ok = call();
    const DWORD code = GetLastError();
    if (!upgrade.leave()) return false;
    SetLastError(code);
    return ok;
  };

  // The session's receive time-out does not bound the wait for the response
  // headers everywhere (not under Wine): a relay that takes the connection
  // and never answers would hold the dial for good.
  DWORD response_timeout = kWsTimeoutMs;
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout, sizeof response_timeout);
  const bool upgrade_set = WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0);
  const bool exchanged =
      upgrade_set &&
      blocking([&] {
        return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != FALSE;
      }) &&
      blocking([&] { return WinHttpReceiveResponse(request, nullptr) != FALSE; });
  const DWORD exchange_error = GetLastError();
  finished = true;
  if (watcher.joinable()) watcher.join();
  // Nobody else touches the request from here on.
  const bool cancelled = upgrade.cancelled();
  if (!upgrade.release(request)) request = nullptr;  // a cancel closed it
  if (cancelled) {
    if (request) WinHttpCloseHandle(request);
    SetLastError(ERROR_CANCELLED);
    return fail(error, "cancelled");
  }
  if (!exchanged) {
    WinHttpCloseHandle(request);
    SetLastError(exchange_error);
    return fail(error, "upgrade request failed");
  }

  DWORD status = 0;
  DWORD status_size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &status_size, WINHTTP_NO_HEADER_INDEX);
  HINTERNET websocket = nullptr;
  DWORD upgrade_error = 0;
  if (status == 101) {
    DWORD no_limit = 0;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &no_limit, sizeof no_limit);
    websocket = WinHttpWebSocketCompleteUpgrade(request, 0);
    upgrade_error = GetLastError();
  }
  WinHttpCloseHandle(request);
  if (status != 101) {
    if (error) *error = "server answered HTTP " + std::to_string(status);
    return 0;
  }
  if (!websocket) {
    SetLastError(upgrade_error);
    return fail(error, "WinHttpWebSocketCompleteUpgrade");
  }
  tunnel->websocket = websocket;
  DWORD no_limit = 0;
  WinHttpSetOption(websocket, WINHTTP_OPTION_RECEIVE_TIMEOUT, &no_limit, sizeof no_limit);

  SOCKET mine = 0;
  SOCKET bridge = 0;
  if (!loopback_socket_pair(&mine, &bridge)) return fail(error, "loopback pair");
  tunnel->bridge = bridge;
  std::thread(receive_pump, tunnel).detach();
  std::thread(send_pump, tunnel).detach();
  return mine;
}

}  // namespace kelvaron

#include "core/net/DeviceCodeClient.h"

#include <vector>

#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/net/Proxy.h"
#include "core/base/Text.h"
#include "core/net/WinHttpHandle.h"

namespace kelvaron {
namespace {

bool token_is_printable(const std::string& token) {
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

struct UrlParts {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

bool split_url(const std::string& url, UrlParts* out) {
  const std::wstring wide = utf8_to_wide(url);
  wchar_t host[kHttpMaxHostChars + 1] = {};
  wchar_t path[kHttpMaxPathChars + 1] = {};
  wchar_t extra[kHttpMaxPathChars + 1] = {};
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = kHttpMaxHostChars + 1;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = kHttpMaxPathChars + 1;
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = kHttpMaxPathChars + 1;
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
  out->secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out->host.assign(host, parts.dwHostNameLength);
  out->port = parts.nPort;
  out->path.assign(path, parts.dwUrlPathLength);
  out->path.append(extra, parts.dwExtraInfoLength);
  if (out->path.empty()) out->path = L"/";
  return !out->host.empty() && out->path.size() <= kHttpMaxPathChars;
}

uint64_t parse_content_length(HINTERNET request, bool* announced) {
  wchar_t text[32] = {};
  DWORD size = sizeof text - sizeof(wchar_t);  // up to 31 characters
  *announced = false;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  uint64_t value = 0;
  bool digits = false;
  for (const wchar_t* p = text; *p; ++p) {
    if (*p < L'0' || *p > L'9') return 0;
    value = value * 10 + static_cast<uint64_t>(*p - L'0');
    digits = true;
  }
  *announced = digits;
  return value;
}

// A status whose reply has no body whatever Content-Length says.
bool status_has_no_body(DWORD status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

void HttpCancel::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (request_ && in_call_) {
    // Closing the handle makes the blocked WinHTTP call of the requesting
    // thread fail (under Wine only once the server answers or drops the
    // connection); that thread then touches the handle no more.
    WinHttpCloseHandle(request_);
    request_ = nullptr;
  }
}

bool HttpCancel::cancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool HttpCancel::attach(HINTERNET request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) {
    WinHttpCloseHandle(request);
    return false;
  }
  request_ = request;
  in_call_ = false;
  return true;
}

bool HttpCancel::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_ || !request_) return false;
  in_call_ = true;
  return true;
}

bool HttpCancel::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  in_call_ = false;
  return request_ != nullptr;
}

bool HttpCancel::release(HINTERNET request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool open = request_ == request && request_;
  request_ = nullptr;
  in_call_ = false;
  return open;
}

void HttpCancel::detach(HINTERNET request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (request_ == request && request_) WinHttpCloseHandle(request_);
  request_ = nullptr;
  in_call_ = false;
}

bool is_loopback_http_host(const std::wstring& host) {
  if (host == L"::1" || host == L"[::1]") return true;
  // Only an address in 127.0.0.0/8: "127.example.test" is a name that may
  // point anywhere.
  uint32_t v4 = 0;
  if (parse_dotted_ipv4(wide_to_utf8(host), &v4)) return (v4 >> 24) == 127;
  return CompareStringOrdinal(host.c_str(), static_cast<int>(host.size()), L"localhost", -1, TRUE) == CSTR_EQUAL;
}

uint32_t http_send(const wchar_t* method, const std::string& url, const std::string* body, HttpCancel* cancel,
                   const HttpSink& sink, uint64_t* content_length, const std::string& bearer_token, int timeout_ms,
                   const std::wstring& extra_headers) {
  if (content_length) *content_length = 0;
  if (!token_is_printable(bearer_token)) {
    LOG_WARN("http: the access token has characters a token cannot have, request not sent");
    return 0;
  }
  UrlParts parts;
  if (!split_url(url, &parts)) return 0;
  const std::string host_text = wide_to_utf8(parts.host);
  const bool loopback = is_loopback_http_host(parts.host);
  // Over plain http the token and the proxy login would cross the network in
  // clear text; only the computer's own loopback is exempt.
  const bool clear_text_off_machine = !parts.secure && !loopback;
  if (clear_text_off_machine && !bearer_token.empty()) {
    LOG_WARN("http: not sending the access token over plain http to %s, request not sent", host_text.c_str());
    return 0;
  }
  // A body carries what the user typed (a sign-in password, account details).
  if (clear_text_off_machine && body != nullptr) {
    LOG_WARN("http: not sending a request body over plain http to %s, request not sent", host_text.c_str());
    return 0;
  }
  if (timeout_ms <= 0) timeout_ms = kHttpDefaultTimeoutMs;

  ProxyConfig proxy;
  WinHttpHandle session;
  if (loopback) {
    session.reset(WinHttpOpen(L"Kelvaron", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  } else {
    proxy = current_proxy();
    session.reset(winhttp_open_session(proxy));
  }
  if (!session) {
    LOG_WARN("http: no WinHTTP session (%lu)", GetLastError());
    return 0;
  }
  WinHttpSetTimeouts(session.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms);
  WinHttpHandle connection(WinHttpConnect(session.get(), parts.host.c_str(), parts.port, 0));
  if (!connection) return 0;
  HINTERNET request = WinHttpOpenRequest(connection.get(), method, parts.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, parts.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return 0;

  // Whatever happens below, the request handle is closed exactly once: by
  // the cancel object (which may close it first from another thread) or here.
  struct RequestCloser {
    HINTERNET request;
    HttpCancel* cancel;
    ~RequestCloser() {
      if (cancel) {
        cancel->detach(request);
      } else {
        WinHttpCloseHandle(request);
      }
    }
  };
  if (cancel && !cancel->attach(request)) return 0;
  RequestCloser closer{request, cancel};

  DWORD response_timeout = static_cast<DWORD>(timeout_ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout, sizeof response_timeout);

  // WinHTTP follows redirects and carries the added headers and the body
  // along to wherever the Location points. A request that carries a token,
  // a device header or a body therefore follows none: the caller gets the
  // 3xx status instead.
  const bool carries_credentials = !bearer_token.empty() || !extra_headers.empty() || body != nullptr;
  if (carries_credentials) {
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  }

  if (!loopback && proxy.active() && proxy.type == kProxyHttp && !proxy.user.empty()) {
    if (clear_text_off_machine) {
      LOG_WARN("http: the proxy login is not sent along with a plain http request to %s", host_text.c_str());
    } else {
      winhttp_apply_proxy_auth(proxy, request);
    }
  }

  std::wstring headers;
  if (body) headers += L"Content-Type: application/json\r\n";
  if (!bearer_token.empty()) headers += L"Authorization: Bearer " + utf8_to_wide(bearer_token) + L"\r\n";
  headers += extra_headers;

  const bool has_body = body && !body->empty();
  void* data = has_body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
  const DWORD data_size = has_body ? static_cast<DWORD>(body->size()) : 0;
  // Each blocking call runs inside enter/leave of the cancel object, the only
  // time a cancel from another thread may close the request.
  auto blocking = [cancel](auto&& call) -> bool {
    if (cancel && !cancel->enter()) return false;
    const bool ok = call();
    const DWORD error = GetLastError();
    if (cancel && !cancel->leave()) return false;
    SetLastError(error);
    return ok;
  };
  if (!blocking([&] {
        return WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                  headers.empty() ? 0 : static_cast<DWORD>(-1L), data, data_size, data_size,
                                  0) != FALSE;
      }) ||
      !blocking([&] { return WinHttpReceiveResponse(request, nullptr) != FALSE; })) {
    LOG_WARN("http: no answer from %s (%lu)", host_text.c_str(), GetLastError());
    return 0;
  }

  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  bool announced = false;
  const uint64_t length = parse_content_length(request, &announced);
  if (content_length) *content_length = length;

  std::vector<char> buffer(kHttpChunkBytes);
  uint64_t received = 0;
  for (;;) {
    DWORD got = 0;
    if (!blocking([&] { return WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got) != FALSE; })) {
      // A broken connection or a cancel while the body came in: the body is
      // incomplete, so the request failed whatever its status said.
      LOG_WARN("http: reading the reply from %s failed after %llu bytes (%lu)", host_text.c_str(),
               static_cast<unsigned long long>(received), GetLastError());
      return 0;
    }
    if (got == 0) break;
    received += got;
    if (!sink(buffer.data(), got)) return 0;
  }
  // WinHTTP reports a connection closed before Content-Length as a normal
  // end (seen under Wine), so the length is checked here.
  if (announced && received < length && !status_has_no_body(status)) {
    LOG_WARN("http: the reply from %s ended after %llu of %llu bytes", host_text.c_str(),
             static_cast<unsigned long long>(received), static_cast<unsigned long long>(length));
    return 0;
  }
  return status;
}

HttpSink reply_sink(std::string* reply, size_t limit, int64_t start_ms, int64_t give_up_ms) {
  return [reply, limit, start_ms, give_up_ms](const char* data, size_t size) {
    reply->append(data, size);
    if (reply->size() > limit) return false;
    if (now_ms() - start_ms > give_up_ms) {
      LOG_WARN("http: the reply is still coming in after %lld ms, given up", static_cast<long long>(give_up_ms));
      return false;
    }
    return true;
  };
}

uint32_t http_post(const std::string& url, const std::string& json, std::string* reply, HttpCancel* cancel) {
  if (!reply) return 0;
  reply->clear();
  const HttpSink sink = reply_sink(reply, kHttpSmallReplyBytes, now_ms(), kHttpDefaultGiveUpMs);
  return http_send(L"POST", url, &json, cancel, sink, nullptr, std::string(), kHttpDefaultTimeoutMs, std::wstring());
}

uint32_t http_get(const std::string& url, size_t reply_limit, std::string* reply, HttpCancel* cancel) {
  if (!reply) return 0;
  reply->clear();
  const HttpSink sink = reply_sink(reply, reply_limit, now_ms(), kHttpDefaultGiveUpMs);
  return http_send(L"GET", url, nullptr, cancel, sink, nullptr, std::string(), kHttpDefaultTimeoutMs, std::wstring());
}

uint32_t http_request(bool post, const std::string& url, const std::string* body, const std::string& bearer_token,
                      int timeout_ms, std::string* reply, HttpCancel* cancel) {
  if (!reply) return 0;
  reply->clear();
  const int64_t give_up = timeout_ms > 0 ? int64_t{timeout_ms} * 4 : kHttpDefaultGiveUpMs;
  const HttpSink sink = reply_sink(reply, kHttpSmallReplyBytes, now_ms(), give_up);
  return http_send(post ? L"POST" : L"GET", url, body, cancel, sink, nullptr, bearer_token, timeout_ms,
                   std::wstring());
}

uint32_t http_get_stream(const std::string& url, HttpCancel* cancel,
                         const std::function<bool(const char* data, size_t size, uint64_t announced)>& chunk) {
  // The announced length is read before the first chunk, so the sink looks
  // it up through this variable, which http_send fills beforehand.
  uint64_t announced = 0;
  const HttpSink sink = [&](const char* data, size_t size) { return chunk(data, size, announced); };
  return http_send(L"GET", url, nullptr, cancel, sink, &announced, std::string(), kHttpDefaultTimeoutMs,
                   std::wstring());
}

}  // namespace kelvaron

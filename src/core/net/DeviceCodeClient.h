// The synchronous HTTPS request helper on WinHTTP that every request to the
// server API, the relay list, the notices and the update service goes
// through. Requests block the calling worker thread; never call them on the
// UI thread.
//
// Results are the HTTP status exactly as the server sent it, or 0 when no
// whole reply came: no status, a cancel, an abandoned request, a body cut
// short of its Content-Length, or a request refused before sending.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kelvaron {

constexpr int kHttpDefaultTimeoutMs = 8000;
constexpr int64_t kHttpDefaultGiveUpMs = 32000;
constexpr size_t kHttpSmallReplyBytes = 4096;
constexpr size_t kHttpChunkBytes = 16384;
constexpr size_t kHttpMaxHostChars = 255;
constexpr size_t kHttpMaxPathChars = 2047;

// Cancels the request running under it and every later one. One request at a
// time per object; cancel() may run on any thread. Everything under mutex_.
//
// A cancel closes the request's handle only while its owner is inside a
// blocking call on it (that is what ends the call); otherwise the owner sees
// the cancel before its next call and closes the handle itself. So no handle
// value is ever used after it was closed: Wine hands a freed value to the
// next handle at once, and a request could read another request's reply.
class HttpCancel {
 public:
  void cancel();
  bool cancelled();

  // The owner's side, on the requesting thread. attach records the request,
  // or closes it at once and returns false when already cancelled.
  bool attach(HINTERNET request);
  // Around each blocking call on the request: enter is false (make no call)
  // once cancelled; leave is false when a cancel closed the request during
  // the call (touch it no more).
  bool enter();
  bool leave();
  // Takes the request back without closing it; false when a cancel closed it.
  bool release(HINTERNET request);
  // Closes the request unless a cancel did, and clears the record.
  void detach(HINTERNET request);

 private:
  std::mutex mutex_;
  HINTERNET request_ = nullptr;
  bool cancelled_ = false;
  bool in_call_ = false;
};

// Gets each body chunk; false abandons the request.
using HttpSink = std::function<bool(const char* data, size_t size)>;

// The core request. `body` may be null (no body); `cancel`, `content_length`
// may be null; `extra_headers` are whole lines, each ending in CR LF. A
// time-out of 0 or less means the default of 8000 ms, never "no limit".
// Over plain http a request with a body or a token goes to loopback only.
uint32_t http_send(const wchar_t* method, const std::string& url, const std::string* body, HttpCancel* cancel,
                   const HttpSink& sink, uint64_t* content_length, const std::string& bearer_token, int timeout_ms,
                   const std::wstring& extra_headers);

// Front ends collecting small replies into text (cleared first).
uint32_t http_post(const std::string& url, const std::string& json, std::string* reply, HttpCancel* cancel);
uint32_t http_get(const std::string& url, size_t reply_limit, std::string* reply, HttpCancel* cancel);
uint32_t http_request(bool post, const std::string& url, const std::string* body, const std::string& bearer_token,
                      int timeout_ms, std::string* reply, HttpCancel* cancel);
// Each chunk with the length the server announced (0 for none).
uint32_t http_get_stream(const std::string& url, HttpCancel* cancel,
                         const std::function<bool(const char* data, size_t size, uint64_t announced)>& chunk);

// The sink of the front ends: appends to `reply`, refuses past `limit` bytes,
// gives up once `give_up_ms` have passed since `start_ms` (now_ms).
HttpSink reply_sink(std::string* reply, size_t limit, int64_t start_ms, int64_t give_up_ms);

// "localhost" in any letter case, an address in 127.0.0.0/8, "::1" or "[::1]".
bool is_loopback_http_host(const std::wstring& host);

}  // namespace kelvaron

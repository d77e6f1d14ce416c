// The server's notices: fetched 20 s after start and 2 h after each finished
// fetch on a worker thread, cleaned field by field, and handed to the
// interface through `notices`. Also the check that a notice's link may be
// opened, and the list of notice ids the user has already seen.
//
// Threads: start, check_now, stop and destruction run on the UI thread;
// run_check on the worker, which reaches the UI thread only through the
// signal and the poster. The free functions keep no state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/notices/Notice.h"
#include "core/signal/Signal.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiTimer.h"

namespace kelvaron {

class HttpCancel;

extern template class Signal<std::vector<Notice>>;

constexpr uint32_t kNoticesFirstFetchMs = 20000;
constexpr uint32_t kNoticesNextFetchMs = 7200000;  // 2 hours
constexpr size_t kNoticesMax = 10;
constexpr size_t kNoticesReplyBytes = 65536;
constexpr size_t kNoticeFieldBytes = 4096;
constexpr size_t kWebLinkMaxBytes = 2048;
constexpr size_t kSeenNoticesMax = 50;
constexpr size_t kSeenNoticeDigits = 18;

// Outcomes of fetch_notices.
constexpr int kNoticesRead = 0;
constexpr int kNoticesUnreachable = 1;
constexpr int kNoticesBadReply = 2;

class NoticeWatcher {
 public:
  NoticeWatcher() = default;
  ~NoticeWatcher();  // stop; a re-arm task still queued does nothing
  NoticeWatcher(const NoticeWatcher&) = delete;
  NoticeWatcher& operator=(const NoticeWatcher&) = delete;

  // A fetched list, possibly empty.
  Signal<std::vector<Notice>> notices;

  void start(const std::string& api_base);
  bool check_now();
  void stop();

 private:
  void run_check(std::shared_ptr<HttpCancel> cancel, std::string api_base);

  std::string api_base_;
  UiTimer timer_;
  UiPoster poster_;
  std::thread worker_;
  std::atomic<bool> busy_{false};
  std::shared_ptr<HttpCancel> cancel_;
};

int fetch_notices(const std::string& api_base, std::vector<Notice>* out, HttpCancel* cancel);
bool parse_notices(const std::string& body, std::vector<Notice>* out);
// An https link with a host, printable ASCII only, no backslash, at most 2048 bytes.
bool is_web_link(const std::string& text);
std::vector<int64_t> parse_seen_notices(const std::string& text);
std::vector<int64_t> add_seen_notice(std::vector<int64_t> seen, int64_t id);

}  // namespace kelvaron

/*
 * Fetches the server's notices on a worker thread, cleans them for display and hands the list to
 * the `notices` signal. The timer or a caller enters through check_now, which lets one check run
 * at a time; run_check then posts the start of the next wait, after a failure as well as a
 * success. stop cancels and joins, and a cancelled check schedules nothing. The free functions
 * parse replies, links and the stored list of seen ids without touching the watcher.
 */
#include "engine/notices/NoticeWatcher.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/api/ApiBase.h"
#include "core/api/UpdateClient.h"
#include "core/base/Log.h"
#include "core/base/SanitizeText.h"
#include "core/net/DeviceCodeClient.h"
#include "core/signal/PollDelay.h"

namespace kelvaron {
namespace {

constexpr size_t kTitleLines = 1;
constexpr size_t kTitleChars = 40;
constexpr size_t kBodyLines = 12;
constexpr size_t kBodyChars = 500;

// Cleans line by line, so that the line breaks are put back by this loop and do not depend on what
// sanitize_text does with them. `start` is 0 only for the first line, so "a\nb" comes out as
// "a\nb" with no break in front.
std::string clean_body(const std::string& body) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = body.find('\n', start);
    const std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (start) out.push_back('\n');
    out += sanitize_text(line.substr(0, kNoticeFieldBytes), kNoticeFieldBytes);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return format_update_notes(out, kBodyLines, kBodyChars);
}

}  // namespace

// Destroying a std::thread that is still joinable ends the program, so the worker is joined first.
NoticeWatcher::~NoticeWatcher() { stop(); }

void NoticeWatcher::start(const std::string& api_base) {
  api_base_ = api_base;
  if (api_base_.empty()) return;
  timer_.start(poll_delay_ms(kNoticesFirstFetchMs), [this] { check_now(); });
}

// True means that a check is under way, whether started now or before; false only when there is no
// server address.
bool NoticeWatcher::check_now() {
  if (api_base_.empty()) return false;
  if (busy_.exchange(true)) return true;
  // A check asked for by hand takes the place of the one the timer was waiting for.
  timer_.stop();
  // busy_ was clear, so the previous worker is at most in its last steps and this wait is short.
  // Without the join, assigning to worker_ would end the program.
  if (worker_.joinable()) worker_.join();
  // Each check gets a fresh object, because one cancelled by stop would abort the new request as
  // well.
  cancel_ = std::make_shared<HttpCancel>();
  // The worker gets its own copy: a later start may change the original.
  worker_ = std::thread([this, cancel = cancel_, base = api_base_] { run_check(cancel, base); });
  return true;
}

void NoticeWatcher::stop() {
  timer_.stop();
  // Cancelled before the join, so that the join need not sit out a slow request. There is no
  // object before the first check.
  if (cancel_) cancel_->cancel();
  if (worker_.joinable()) worker_.join();
}

void NoticeWatcher::run_check(std::shared_ptr<HttpCancel> cancel, std::string api_base) {
  std::vector<Notice> list;
  const int outcome = fetch_notices(api_base, &list, cancel.get());
  if (outcome == kNoticesRead) {
    LOG_INFO("notices: %zu active", list.size());
    notices.notify(std::move(list));
  } else if (!cancel->cancelled()) {
    LOG_INFO("notices: %s, will retry later", outcome == kNoticesUnreachable ? "server unreachable" : "bad reply");
  }
  // Cleared before the next wait is posted, or the check that follows could be turned away as
  // busy.
  busy_.store(false);
  if (cancel->cancelled()) return;
  poster_.post([this] { timer_.start(poll_delay_ms(kNoticesNextFetchMs), [this] { check_now(); }); });
}

int fetch_notices(const std::string& api_base, std::vector<Notice>* out, HttpCancel* cancel) {
  out->clear();
  if (api_base.empty()) return kNoticesUnreachable;
  std::string body;
  const uint32_t status = http_get(api_base + "/api/v1/notices", kNoticesReplyBytes, &body, cancel);
  // Too many requests and server errors count as unreachable, like no answer at all; other codes
  // but 200, such as 404, are a bad reply.
  if (status == 0 || status == 429 || status >= 500) return kNoticesUnreachable;
  if (status != 200) return kNoticesBadReply;
  return parse_notices(body, out) ? kNoticesRead : kNoticesBadReply;
}

bool parse_notices(const std::string& body, std::vector<Notice>* out) {
  out->clear();
  const nlohmann::json reply = parse_api_reply(body);
  if (!reply.is_object()) return false;
  const auto it = reply.find("notices");
  // An object without the field is a valid reply with no notices.
  if (it == reply.end()) return true;
  if (!it->is_array()) return false;
  for (const nlohmann::json& element : *it) {
    if (out->size() >= kNoticesMax) break;
    // A malformed element is skipped and does not use up a place under kNoticesMax.
    if (!element.is_object()) continue;
    Notice notice;
    notice.id = static_cast<int64_t>(api_count(element, "id", INT64_MAX));
    notice.title = format_update_notes(sanitize_text(api_text(element, "title"), kNoticeFieldBytes), kTitleLines,
                                       kTitleChars);
    notice.body = clean_body(api_text(element, "body"));
    // Either a title or a body is enough, but without a positive id a notice is dropped.
    if (notice.id <= 0 || (notice.title.empty() && notice.body.empty())) continue;
    const std::string level = api_text(element, "level");
    notice.level = level == "warning" || level == "important" ? level : "info";
    notice.link = api_text(element, "link");
    if (!is_web_link(notice.link)) notice.link.clear();
    out->push_back(std::move(notice));
  }
  return true;
}

bool is_web_link(const std::string& text) {
  static const std::string kScheme = "https://";
  if (text.size() > kWebLinkMaxBytes || text.rfind(kScheme, 0) != 0) return false;
  const size_t host_end = text.find_first_of("/?#", kScheme.size());
  const std::string host = text.substr(kScheme.size(), host_end == std::string::npos ? std::string::npos
                                                                                      : host_end - kScheme.size());
  // Text before an "@" in the host part would read like the site while the link leads elsewhere;
  // an "@" in the path or query is allowed.
  if (host.empty() || host.find('@') != std::string::npos) return false;
  for (unsigned char c : text) {
    if (c < '!' || c > '~' || c == '\\') return false;
  }
  return true;
}

// Bad pieces and repeats are passed over, not treated as an error: "3,,x,3,7" gives 3 and 7.
std::vector<int64_t> parse_seen_notices(const std::string& text) {
  std::vector<int64_t> seen;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const bool digits = !piece.empty() && piece.size() <= kSeenNoticeDigits &&
                        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      const int64_t id = std::stoll(piece);
      if (id > 0 && std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // New ids go to the end, so cutting at the front forgets the oldest.
  if (seen.size() > kSeenNoticesMax) seen.erase(seen.begin(), seen.end() - kSeenNoticesMax);
  return seen;
}

std::vector<int64_t> add_seen_notice(std::vector<int64_t> seen, int64_t id) {
  if (id <= 0) return seen;
  // Removing the id first moves a repeated one to the end: 1,2,3 with 1 added becomes 2,3,1, and
  // it is then the last to be forgotten.
  seen.erase(std::remove(seen.begin(), seen.end(), id), seen.end());
  seen.push_back(id);
  if (seen.size() > kSeenNoticesMax) seen.erase(seen.begin(), seen.end() - kSeenNoticesMax);
  return seen;
}

template class Signal<std::vector<Notice>>;

}  // namespace kelvaron

/*
 * Holds the session records in one in-memory list and mirrors them to a JSON file, rewriting the
 * whole file on a change. Public methods take the lock and call reload() before touching the list;
 * the private helpers take no lock, and since the mutex is not recursive, public methods must not
 * call each other under it. After a load without a hold the file is not read again, so the list in
 * memory decides what gets written. During a hold, reload() retries the file on every call and
 * merges once it succeeds.
 */
#include "core/store/SessionHistory.h"
#include "core/store/StoreBinding.h"

#include <nlohmann/json.hpp>

#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/JsonGet.h"
#include "core/base/Log.h"

namespace kelvaron {

namespace {

// With a start position of 0, rfind can match only at index 0, so the rest of the text is not
// searched.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

HistoryItem read_item(const nlohmann::json& item) {
  HistoryItem h;
  h.started = json_get_i64(item, "started");
  h.duration = static_cast<uint32_t>(json_get_int(item, "duration", 0));
  h.outgoing = json_get_bool(item, "outgoing", true);
  h.target = json_get_string(item, "target", "");
  h.peer = json_get_string(item, "peer", "");
  h.fp = json_get_string(item, "fp", "");
  h.reason = history_reason_from_text(json_get_string(item, "reason", ""));
  h.detail = json_get_string(item, "detail", "");
  h.bytes = static_cast<uint64_t>(json_get_i64(item, "bytes"));
  h.fps = static_cast<uint32_t>(json_get_int(item, "fps", 0));
  h.reconnects = static_cast<uint32_t>(json_get_int(item, "reconnects", 0));
  // A record without this key counts as authorized, so trim() does not treat it as a refused
  // attempt.
  h.authorized = json_get_bool(item, "authorized", true);
  h.admitted = json_get_string(item, "admitted", "");
  return h;
}

nlohmann::json write_item(const HistoryItem& h) {
  nlohmann::json item = {
      {"started", h.started},       {"duration", h.duration}, {"outgoing", h.outgoing},
      {"target", h.target},         {"peer", h.peer},         {"fp", h.fp},
      {"reason", history_reason_text(h.reason)},
      {"bytes", h.bytes},           {"fps", h.fps},           {"reconnects", h.reconnects},
      {"authorized", h.authorized},
  };
  // Empty texts are left out; read_item turns a missing key back into "", so the record still
  // compares equal after a round trip.
  if (!h.detail.empty()) item["detail"] = h.detail;
  if (!h.admitted.empty()) item["admitted"] = h.admitted;
  return item;
}

bool is_refused(const HistoryItem& h) { return !h.outgoing && !h.authorized; }

}  // namespace

// These words are the file format: history_reason_from_text must know each one, or stored records
// would read back as failed.
std::string history_reason_text(int32_t reason) {
  switch (reason) {
    case kHistoryReasonNone: return "";
    case kHistoryReasonClosed: return "closed";
    case kHistoryReasonLocalClose: return "local_close";
    case kHistoryReasonLinkLost: return "link_lost";
    case kHistoryReasonUnauthorized: return "unauthorized";
    case kHistoryReasonFailed: return "failed";
    default: return "unknown";
  }
}

int32_t history_reason_from_text(const std::string& text) {
  if (text.empty()) return kHistoryReasonNone;
  if (text == "closed") return kHistoryReasonClosed;
  if (text == "local_close") return kHistoryReasonLocalClose;
  if (text == "link_lost") return kHistoryReasonLinkLost;
  if (text == "unauthorized") return kHistoryReasonUnauthorized;
  if (text == "failed") return kHistoryReasonFailed;
  // The end messages that older files stored in place of a reason.
  if (text == "\xE4\xBC\x9A\xE8\xAF\x9D\xE7\xBB\x93\xE6\x9D\x9F") return kHistoryReasonClosed;             // 会话结束
  if (text == "\xE6\x9C\xAC\xE6\x9C\xBA\xE6\x96\xAD\xE5\xBC\x80") return kHistoryReasonLocalClose;         // 本机断开
  if (text == "\xE8\xBF\x9E\xE6\x8E\xA5\xE5\xB7\xB2\xE6\x96\xAD\xE5\xBC\x80") return kHistoryReasonLinkLost;  // 连接已断开
  // Matched by prefix, so a message that continues after these words still counts; the three above
  // must match in full.
  if (starts_with(text, "\xE9\x87\x8D\xE8\xBF\x9E\xE5\xA4\xB1\xE8\xB4\xA5")) return kHistoryReasonLinkLost;  // 重连失败
  if (starts_with(text, "\xE6\x9C\xAA\xE6\x8E\x88\xE6\x9D\x83")) return kHistoryReasonUnauthorized;          // 未授权
  return kHistoryReasonFailed;
}

SessionHistory& SessionHistory::instance() {
#if defined(KELVARON_TEST_BUILD)
  return store_for_test_folder<SessionHistory>(L"\\history.json");
#else
  static SessionHistory history(data_dir() + L"\\history.json");
  return history;
#endif
}

SessionHistory::SessionHistory(std::wstring path) : path_(std::move(path)) {}

bool SessionHistory::load(std::vector<HistoryItem>* out) {
  out->clear();
  std::string text;
  const int read = read_file(path_, &text);
  // Nothing exists that a write could destroy, so there is no hold and the first save may create
  // the file.
  if (read == kReadMissing) return false;
  if (read != kReadOk) {
    if (!warned_) {
      LOG_WARN("history.json cannot be read (%s); leaving it untouched, new records are kept in memory for now",
               "in use or no access");
    }
    warned_ = true;
    return true;
  }
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // falls through to the damaged-file path below.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object()) {
    const auto sessions = doc.find("sessions");
    // An object without "sessions" is an empty history, while one whose "sessions" is not an array
    // is treated as damaged.
    if (sessions == doc.end()) return false;
    if (sessions->is_array()) {
      // Only the newest entries are read: with 250 stored, first is 50 and entries 50 to 249 are
      // kept.
      const size_t first = sessions->size() > kMaxHistoryRecords ? sessions->size() - kMaxHistoryRecords : 0;
      for (size_t i = first; i < sessions->size(); ++i) {
        const nlohmann::json& item = (*sessions)[i];
        if (item.is_object()) out->push_back(read_item(item));
      }
      return false;
    }
  }
  if (move_aside_as_bad(path_)) {
    LOG_WARN("history.json is damaged; moved it to history.json.bad and starting a new one");
    warned_ = false;
    return false;
  }
  if (!warned_) {
    LOG_WARN("history.json cannot be read (%s); leaving it untouched, new records are kept in memory for now",
             "damaged");
  }
  warned_ = true;
  return true;
}

void SessionHistory::reload() {
  if (!loaded_) {
    // Set even if the load ends in a hold, so later calls take the merge path below and do not
    // overwrite records collected in memory.
    loaded_ = true;
    holding_ = load(&records_);
    return;
  }
  if (!holding_) return;
  std::vector<HistoryItem> stored;
  if (load(&stored)) return;
  LOG_INFO("history.json readable again: %zu stored + %zu kept in memory", stored.size(), records_.size());
  // Stored records go in front because the list is ordered oldest first. Both parts together may
  // exceed the limits, hence the trim() at the end.
  stored.insert(stored.end(), std::make_move_iterator(records_.begin()), std::make_move_iterator(records_.end()));
  records_ = std::move(stored);
  holding_ = false;
  warned_ = false;
  trim();
}

// Refused attempts are cut first, oldest first, so a burst of them cannot push out the real
// sessions. With 210 records, 55 of them refused, 5 refused ones go, then the 5 oldest of the
// remaining 205.
void SessionHistory::trim() {
  size_t refused = std::count_if(records_.begin(), records_.end(), is_refused);
  for (auto it = records_.begin(); refused > kMaxRefusedRecords && it != records_.end();) {
    if (is_refused(*it)) {
      it = records_.erase(it);
      --refused;
    } else {
      ++it;
    }
  }
  if (records_.size() > kMaxHistoryRecords) {
    records_.erase(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(records_.size() - kMaxHistoryRecords));
  }
}

bool SessionHistory::save() {
  nlohmann::json sessions = nlohmann::json::array();
  for (const HistoryItem& h : records_) sessions.push_back(write_item(h));
  const nlohmann::json doc = {{"version", 1}, {"sessions", std::move(sessions)}};
  // The replace handler substitutes invalid UTF-8 in a name or message; the default handler would
  // throw.
  return atomic_replace(path_, doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void SessionHistory::add(const HistoryItem& item) {
  std::lock_guard<std::mutex> guard(mutex_);
  reload();
  records_.push_back(item);
  trim();
  // Each save writes the full list, so a record whose write failed is included in the next one
  // that succeeds.
  if (!holding_) save();
}

std::vector<HistoryItem> SessionHistory::recent(size_t n) {
  std::lock_guard<std::mutex> guard(mutex_);
  reload();
  std::vector<HistoryItem> out;
  for (auto it = records_.rbegin(); it != records_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

std::vector<HistoryItem> SessionHistory::recent_targets() {
  std::lock_guard<std::mutex> guard(mutex_);
  reload();
  std::vector<HistoryItem> out;
  for (auto it = records_.rbegin(); it != records_.rend() && out.size() < kRecentTargets; ++it) {
    // Walking from the newest record, the first hit for a target is its latest, and later hits are
    // skipped as taken.
    if (!it->outgoing || !it->authorized || it->target.empty()) continue;
    const bool taken =
        std::any_of(out.begin(), out.end(), [&](const HistoryItem& h) { return h.target == it->target; });
    if (!taken) out.push_back(*it);
  }
  return out;
}

SessionHistory::RemoveResult SessionHistory::remove(const HistoryItem& item) {
  std::lock_guard<std::mutex> guard(mutex_);
  reload();
  // Checked before the search, so during a hold even a record that exists only in memory yields
  // NotWritten.
  if (holding_) return RemoveResult::NotWritten;
  const auto found = std::find(records_.rbegin(), records_.rend(), item);
  if (found == records_.rend()) return RemoveResult::NotFound;
  // A reverse iterator's base() points one element past it, so stepping on first gives the forward
  // iterator to the same record.
  const auto position = std::next(found).base();
  HistoryItem taken = std::move(*position);
  // Taken before erase() invalidates the iterator; a failed save uses it to put the record back in
  // its old place.
  const auto index = position - records_.begin();
  records_.erase(position);
  if (save()) return RemoveResult::Removed;
  records_.insert(records_.begin() + index, std::move(taken));
  return RemoveResult::NotWritten;
}

bool SessionHistory::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  reload();
  std::vector<HistoryItem> taken = std::move(records_);
  records_.clear();
  if (save()) {
    // The file now matches the empty list, so the hold ends without a merge.
    holding_ = false;
    warned_ = false;
    return true;
  }
  records_ = std::move(taken);
  return false;
}

size_t SessionHistory::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  reload();
  return records_.size();
}

}  // namespace kelvaron

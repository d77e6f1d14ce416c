#include "core/store/TrustStore.h"
#include "core/store/StoreBinding.h"

#include <nlohmann/json.hpp>

#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/JsonGet.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

using Entry = TrustStore::Entry;
using Kind = TrustStore::ChangeKind;

// A list member that is missing reads as empty; one that is present but not
// an array means the file is not what this program wrote.
bool read_list(const nlohmann::json& doc, const char* name, bool must_be_list, std::vector<Entry>* out) {
  out->clear();
  const auto found = doc.find(name);
  if (found == doc.end()) return true;
  if (!found->is_array()) return !must_be_list;
  for (const nlohmann::json& item : *found) {
    if (out->size() >= kMaxTrustEntries) break;
    if (!item.is_object()) continue;
    Entry entry;
    entry.key = json_get_string(item, "key", "");
    entry.fingerprint = json_get_string(item, "fingerprint", "");
    if (entry.key.empty() || entry.fingerprint.empty()) continue;
    entry.name = json_get_string(item, "name", "");
    entry.first_seen = json_get_i64(item, "first_seen");
    entry.last_seen = json_get_i64(item, "last_seen");
    entry.granted = json_get_i64(item, "granted");
    if (entry.granted == 0) entry.granted = entry.first_seen;
    out->push_back(std::move(entry));
  }
  return true;
}

nlohmann::json write_list(const std::vector<Entry>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const Entry& e : list) {
    out.push_back({{"key", e.key},
                   {"fingerprint", e.fingerprint},
                   {"name", e.name},
                   {"first_seen", e.first_seen},
                   {"last_seen", e.last_seen},
                   {"granted", e.granted}});
  }
  return out;
}

Entry* find_entry(std::vector<Entry>& list, const std::string& key) {
  for (Entry& e : list) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void remove_key(std::vector<Entry>& list, const std::string& key) {
  std::erase_if(list, [&](const Entry& e) { return e.key == key; });
}

// Makes room for one more entry: the least recently seen goes, the earliest in
// the list among equals.
void make_room(std::vector<Entry>& list) {
  while (list.size() >= kMaxTrustEntries) {
    auto oldest = std::min_element(list.begin(), list.end(),
                                   [](const Entry& a, const Entry& b) { return a.last_seen < b.last_seen; });
    list.erase(oldest);
  }
}

bool is_block_kind(Kind kind) { return kind == Kind::Block || kind == Kind::Unblock; }
bool is_add_kind(Kind kind) { return kind == Kind::Block || kind == Kind::NoteHost; }

}  // namespace

TrustStore& TrustStore::instance() {
#if defined(KELVARON_TEST_BUILD)
  return store_for_test_folder<TrustStore>(L"\\trust.json");
#else
  static TrustStore store(data_dir() + L"\\trust.json");
  return store;
#endif
}

TrustStore::TrustStore(std::wstring path) : path_(std::move(path)) {}

TrustStore::Change TrustStore::make_change(ChangeKind kind, const std::string& key, const std::string& fingerprint,
                                           const std::string& name) const {
  Change change;
  change.kind = kind;
  change.key = key;
  change.fingerprint = fingerprint;
  change.name = name;
  change.time = wall_ms() / 1000;
  change.first_time = change.time;
  return change;
}

bool TrustStore::load(bool force) {
  if (loaded_ && readable_) return true;
  if (loaded_ && !force && now_ms() < next_retry_ms_) return false;

  std::string text;
  const int read = read_file(path_, &text);
  bool ok = read != kReadFailed;
  std::vector<Entry> controllers, hosts, blocked, allowed;
  if (read == kReadOk) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    // The two lists that guard identities must be read as they are: taking a
    // damaged one as empty would write away every pin or block on next save.
    ok = doc.is_object() && read_list(doc, "hosts", true, &hosts) && read_list(doc, "blocked", true, &blocked) &&
         read_list(doc, "controllers", false, &controllers) && read_list(doc, "allowed", false, &allowed);
  }
  if (!ok) {
    if (readable_) LOG_ERROR("trust.json unreadable; not writing it, reading it again on next use");
    loaded_ = true;
    readable_ = false;
    next_retry_ms_ = now_ms() + retry_ms_;
    return false;
  }

  const bool again = loaded_;
  loaded_ = true;
  readable_ = true;
  controllers_ = std::move(controllers);
  hosts_ = std::move(hosts);
  blocked_ = std::move(blocked);
  allowed_ = std::move(allowed);
  if (again) {
    LOG_INFO("trust.json readable again; applying %zu changes made meanwhile", pending_.size());
    for (const Change& change : pending_) apply(change);
    if (!pending_.empty()) save();
    pending_.clear();
  }
  return true;
}

bool TrustStore::save() {
  if (!readable_) return false;
  const nlohmann::json doc = {{"version", 1},
                              {"controllers", write_list(controllers_)},
                              {"hosts", write_list(hosts_)},
                              {"blocked", write_list(blocked_)},
                              {"allowed", write_list(allowed_)}};
  if (!atomic_replace(path_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))) {
    LOG_ERROR("trust store not saved: %ls", path_.c_str());
    return false;
  }
  return true;
}

bool TrustStore::apply(const Change& change) {
  const int64_t first_time = change.first_time != 0 ? change.first_time : change.time;
  switch (change.kind) {
    case Kind::Block: {
      std::string name = change.name;
      if (name.empty()) {
        if (const Entry* e = find_entry(allowed_, change.key)) name = e->name;
      }
      if (name.empty()) {
        if (const Entry* e = find_entry(controllers_, change.key)) name = e->name;
      }
      if (change.replace) remove_key(blocked_, change.key);
      if (Entry* existing = find_entry(blocked_, change.key)) {
        if (!name.empty()) existing->name = name;
        existing->last_seen = change.time;
        existing->granted = change.time;
      } else {
        // Room is never made in the block list: dropping the least recently
        // seen block would silently let that peer in again.
        if (blocked_.size() >= kMaxTrustEntries) {
          LOG_WARN("the block list is full (%zu entries); %s is not blocked", blocked_.size(), change.key.c_str());
          return false;
        }
        blocked_.push_back(Entry{change.key, change.key, name, first_time, change.time, change.time});
      }
      remove_key(controllers_, change.key);
      remove_key(allowed_, change.key);
      return true;
    }
    case Kind::Unblock:
      remove_key(blocked_, change.key);
      if (change.purge) {
        remove_key(controllers_, change.key);
        remove_key(allowed_, change.key);
      }
      return true;
    case Kind::NoteHost: {
      if (change.replace) remove_key(hosts_, change.key);
      if (Entry* existing = find_entry(hosts_, change.key)) {
        if (existing->fingerprint == change.fingerprint) {
          existing->last_seen = change.time;
          if (!change.name.empty()) existing->name = change.name;
        }
        return true;
      }
      make_room(hosts_);
      hosts_.push_back(Entry{change.key, change.fingerprint, change.name, first_time, change.time, 0});
      return true;
    }
    case Kind::ForgetHost:
      remove_key(hosts_, change.key);
      return true;
  }
  return true;
}

// Queues a change made while the file is unreadable, merged with the queued
// change of the same list and key, so that the queue holds one change per key
// and a flood of changes to other keys can never push a block out.
void TrustStore::enqueue(Change change) {
  const auto same = std::find_if(pending_.begin(), pending_.end(), [&](const Change& q) {
    return is_block_kind(q.kind) == is_block_kind(change.kind) && q.key == change.key;
  });
  if (same != pending_.end()) {
    Change& queued = *same;
    if (is_add_kind(change.kind) && queued.kind == change.kind) {
      // A refresh of what is queued: it keeps its place and its first time.
      if (change.kind == Kind::NoteHost && queued.fingerprint != change.fingerprint) return;
      if (!change.name.empty()) queued.name = change.name;
      queued.time = change.time;
      return;
    }
    if (is_add_kind(change.kind)) {
      change.replace = true;  // an add after a removal starts the entry afresh
      change.purge = queued.purge;
    } else {
      change.purge = queued.purge || queued.kind == Kind::Block;
    }
    pending_.erase(same);
    pending_.push_back(std::move(change));
    return;
  }
  if (pending_.size() >= kMaxTrustPending) {
    // Blocks are never dropped. Each queued block is on the block list in
    // memory, which holds at most kMaxTrustEntries, so a full queue always
    // holds another change to drop.
    const auto victim =
        std::find_if(pending_.begin(), pending_.end(), [](const Change& q) { return q.kind != Kind::Block; });
    if (victim != pending_.end()) {
      LOG_WARN("trust.json still unreadable; dropping the oldest of %zu unsaved changes", pending_.size());
      pending_.erase(victim);
    }
  }
  pending_.push_back(std::move(change));
}

bool TrustStore::commit(Change change) {
  if (!apply(change)) return false;
  if (readable_) return save();
  enqueue(std::move(change));
  return false;
}

bool TrustStore::is_readable() {
  std::lock_guard<std::mutex> guard(mutex_);
  load(true);
  return readable_;
}

bool TrustStore::is_blocked(const std::string& fingerprint) {
  if (fingerprint.empty()) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  return find_entry(blocked_, fingerprint) != nullptr;
}

bool TrustStore::block(const std::string& fingerprint, const std::string& name) {
  if (fingerprint.empty()) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  return commit(make_change(Kind::Block, fingerprint, fingerprint, name));
}

bool TrustStore::unblock(const std::string& fingerprint) {
  if (fingerprint.empty()) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  return commit(make_change(Kind::Unblock, fingerprint, fingerprint, ""));
}

uint32_t TrustStore::note_host(const std::string& code, const std::string& fingerprint, const std::string& name) {
  if (code.empty()) return kPinSame;
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  if (const Entry* pinned = find_entry(hosts_, code)) {
    if (pinned->fingerprint != fingerprint) return kPinRefused;
    commit(make_change(Kind::NoteHost, code, fingerprint, name));
    return kPinSame;
  }
  if (fingerprint.empty()) return kPinRefused;
  if (!readable_) {
    // A forget queued for the code clears whatever the file pins to it, so a
    // pin after it is a first contact whatever the file says.
    const bool forgotten = std::any_of(pending_.begin(), pending_.end(), [&](const Change& q) {
      return q.key == code && (q.kind == Kind::ForgetHost || (q.kind == Kind::NoteHost && q.replace));
    });
    if (!forgotten) return kPinUnknown;
  }
  commit(make_change(Kind::NoteHost, code, fingerprint, name));
  return kPinFirstContact;
}

bool TrustStore::pinned_fingerprint(const std::string& code, std::string* out) {
  if (code.empty()) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  const Entry* pinned = find_entry(hosts_, code);
  if (pinned == nullptr) return false;
  if (out) *out = pinned->fingerprint;
  return true;
}

void TrustStore::forget_host(const std::string& code) {
  if (code.empty()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  commit(make_change(Kind::ForgetHost, code, "", ""));
}

std::vector<TrustStore::Entry> TrustStore::snapshot_hosts() {
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  return hosts_;
}

}  // namespace kelvaron

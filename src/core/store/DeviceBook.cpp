/*
 * Keeps the device list and the hidden codes of devices.json in memory under one mutex. Methods
 * such as add and contains take the mutex, have load read the file if it has not been read yet,
 * and then work on the lists. Changes are made in memory first and written by commit, which puts
 * the old lists back when the write fails. load, save, commit, find and ensure take no lock
 * themselves, so their caller must hold the mutex.
 */
#include "core/store/DeviceBook.h"
#include "core/store/StoreBinding.h"

#include <nlohmann/json.hpp>

#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/JsonGet.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

bool valid_code(const std::string& text, std::string* code) { return normalize_device_code(text, code); }

// Fails only on a wrong overall shape: no object, or a list that is not an array. load treats that
// as damage. A missing list counts as empty, and an unusable item is skipped on its own, so one
// bad code does not cost the other devices.
bool read_book(const nlohmann::json& doc, std::vector<DeviceBook::Entry>* entries, std::vector<std::string>* hidden) {
  if (!doc.is_object()) return false;
  const auto devices = doc.find("devices");
  const auto hidden_list = doc.find("hidden");
  if (devices != doc.end() && !devices->is_array()) return false;
  if (hidden_list != doc.end() && !hidden_list->is_array()) return false;
  if (devices != doc.end()) {
    for (const nlohmann::json& item : *devices) {
      if (!item.is_object()) continue;
      DeviceBook::Entry entry;
      if (!valid_code(json_get_string(item, "code", ""), &entry.code)) continue;
      entry.name = json_get_string(item, "name", "");
      entry.added = json_get_i64(item, "added");
      entry.fav = json_get_bool(item, "fav", false);
      // Cleaned as in set_group, so a group edited in the file has the same form as one set
      // through the program.
      entry.group = clean_text(json_get_string(item, "group", ""));
      entries->push_back(std::move(entry));
    }
  }
  if (hidden_list != doc.end()) {
    for (const nlohmann::json& item : *hidden_list) {
      std::string code;
      // The type is tested first because get throws on an item that is not a string.
      if (item.is_string() && valid_code(item.get<std::string>(), &code)) hidden->push_back(code);
    }
  }
  return true;
}

// Tells whether the code was there, from which add and unhide decide whether anything needs
// writing.
bool erase_hidden(std::vector<std::string>& hidden, const std::string& code) {
  const auto old_size = hidden.size();
  std::erase(hidden, code);
  return hidden.size() != old_size;
}

}  // namespace

// Drops control characters and the spaces at both ends, and stops after kMaxGroupChars kept
// characters; dropped ones do not count. It moves by whole UTF-8 characters, so the limit does not
// cut one in half. For example, a space, a tab and "Ab " give "Ab".
std::string clean_text(const std::string& text) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size() && chars < kMaxGroupChars) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length: 0xC3 & 0xE0 is 0xC0, so two bytes. A byte
    // such as 0x80 fits no pattern and ends the loop, keeping what was gathered so far.
    size_t length;
    if (lead < 0x80) {
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    } else {
      break;
    }
    // A last character whose bytes are incomplete is left out.
    if (length > text.size() - i) break;
    const bool control = lead < 0x20 || lead == 0x7F;
    const bool leading_space = lead == ' ' && out.empty();
    if (!control && !leading_space) {
      out.append(text, i, length);
      ++chars;
    }
    i += length;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

DeviceBook& DeviceBook::instance() {
#if defined(KELVARON_TEST_BUILD)
  return store_for_test_folder<DeviceBook>(L"\\devices.json");
#else
  // The path is fixed at the first call and kept for the rest of the process.
  static DeviceBook book(data_dir() + L"\\devices.json");
  return book;
#endif
}

DeviceBook::DeviceBook(std::wstring path) : path_(std::move(path)) {}

// True means the lists may be changed and saved. The file is read until one attempt gets past
// opening it, and not again after that. Methods that change the book pass `force` to try at once,
// while plain lookups wait for the retry time, so that frequent calls do not hit a blocked file
// each time.
bool DeviceBook::load(bool force) {
  if (loaded_) return health_ != Health::ReadOnly;
  if (health_ == Health::CannotOpen && !force && now_ms() < next_retry_ms_) return false;
  entries_.clear();
  hidden_.clear();
  std::string text;
  const int read = read_file(path_, &text);
  // loaded_ stays false here, so a later call tries again. Until then the lists are empty and
  // changes are refused, which keeps an empty book from being written over the real file.
  if (read == kReadFailed) {
    if (health_ != Health::CannotOpen) {
      LOG_WARN("devices.json cannot be opened; not saving the device list until it can");
    }
    health_ = Health::CannotOpen;
    next_retry_ms_ = now_ms() + kDeviceBookRetryMs;
    return false;
  }
  if (health_ == Health::CannotOpen) LOG_INFO("devices.json can be opened again");
  // Set before the text is parsed, so a damaged file is dealt with once and not copied aside again
  // at each call.
  loaded_ = true;
  health_ = Health::Ok;
  // No file yet means an empty book that may be saved.
  if (read == kReadMissing) return true;

  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  std::vector<Entry> entries;
  std::vector<std::string> hidden;
  if (read_book(doc, &entries, &hidden)) {
    entries_ = std::move(entries);
    hidden_ = std::move(hidden);
    return true;
  }
  unsigned long error = 0;
  // The copy decides whether the book may be written: once it exists, the next save can replace
  // the damaged file, and without it ReadOnly makes load refuse each change.
  if (copy_aside_as_bad(path_, &error)) {
    LOG_WARN("devices.json is damaged; kept as devices.json.bad, starting with an empty list");
    health_ = Health::StartedOver;
    return true;
  }
  LOG_ERROR("devices.json is damaged and could not be copied aside (%lu); the device list is read-only", error);
  health_ = Health::ReadOnly;
  return false;
}

bool DeviceBook::save() {
  nlohmann::json devices = nlohmann::json::array();
  for (const Entry& entry : entries_) {
    nlohmann::json item = {{"code", entry.code}, {"name", entry.name}, {"added", entry.added}};
    // Written only when set; read_book gives false and an empty group for absent keys.
    if (entry.fav) item["fav"] = true;
    if (!entry.group.empty()) item["group"] = entry.group;
    devices.push_back(std::move(item));
  }
  nlohmann::json doc = {{"version", 1}, {"devices", std::move(devices)}, {"hidden", hidden_}};
  if (!atomic_replace(path_, doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    LOG_WARN("devices.json write failed; the change is dropped");
    return false;
  }
  return true;
}

// Takes the lists as they were before the caller's change, so the caller must copy them before it
// touches anything.
bool DeviceBook::commit(std::vector<Entry> old_entries, std::vector<std::string> old_hidden) {
  if (save()) return true;
  entries_ = std::move(old_entries);
  hidden_ = std::move(old_hidden);
  return false;
}

// Compares the exact text, so a code has to be in the normalized form that the entries hold. The
// pointer is valid only until entries_ gains or loses an element.
DeviceBook::Entry* DeviceBook::find(const std::string& code) {
  for (Entry& entry : entries_) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// Gives the index of the device, adding a nameless one if needed. A newly added device also leaves
// the hidden list; one already in the book leaves that list alone. Nothing is saved here, the
// caller commits.
std::optional<size_t> DeviceBook::ensure(const std::string& code_text) {
  std::string code;
  if (!valid_code(code_text, &code)) return std::nullopt;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].code == code) return i;
  }
  erase_hidden(hidden_, code);
  entries_.push_back(Entry{code, "", wall_ms(), false, ""});
  return entries_.size() - 1;
}

DeviceBook::Health DeviceBook::health() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The result is not needed, since the call is made to bring health_ up to date.
  load(true);
  return health_;
}

DeviceBook::AddResult DeviceBook::add(const std::string& code_text, const std::string& name) {
  std::string code;
  if (!valid_code(code_text, &code)) return AddResult::InvalidCode;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!load(true)) return AddResult::NotWritten;
  // Both copies come before erase_hidden, so a failed write also restores the hidden code.
  std::vector<Entry> old_entries = entries_;
  std::vector<std::string> old_hidden = hidden_;
  const bool was_hidden = erase_hidden(hidden_, code);
  AddResult result;
  if (Entry* entry = find(code)) {
    // An empty name does not wipe the stored one; the device is then simply kept.
    if (!name.empty() && name != entry->name) {
      entry->name = name;
      result = AddResult::Renamed;
    } else {
      result = AddResult::Kept;
    }
  } else {
    entries_.push_back(Entry{code, name, wall_ms(), false, ""});
    result = AddResult::Added;
  }
  // A kept device that was hidden still has to be written, because its code has just left the
  // hidden list.
  if (result == AddResult::Kept && !was_hidden) return result;
  return commit(std::move(old_entries), std::move(old_hidden)) ? result : AddResult::NotWritten;
}

bool DeviceBook::rename(const std::string& code, const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!load(true)) return false;
  Entry* entry = find(code);
  if (entry == nullptr) return false;
  if (entry->name == name) return true;
  std::vector<Entry> old_entries = entries_;
  entry->name = name;
  // The hidden list was not changed, so its present state serves as the old one.
  return commit(std::move(old_entries), hidden_);
}

bool DeviceBook::unhide(const std::string& code_text) {
  std::string code;
  if (!valid_code(code_text, &code)) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!load(true)) return false;
  std::vector<std::string> old_hidden = hidden_;
  // False also stands for a code that was not hidden, so it does not by itself mean a failed
  // write.
  if (!erase_hidden(hidden_, code)) return false;
  return commit(entries_, std::move(old_hidden));
}

// Setting the mark adds devices that are missing, while clearing it passes over them. The count
// covers each code handled, even a repeated one or one already in that state: the same valid code
// twice with `value` true gives 2. A result of 0 can mean no match or a failure, and `ok` tells
// the two apart.
size_t DeviceBook::set_fav(const std::vector<std::string>& codes, bool value, bool* ok) {
  if (ok) *ok = false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!load(true)) return 0;
  std::vector<Entry> old_entries = entries_;
  std::vector<std::string> old_hidden = hidden_;
  size_t touched = 0;
  for (const std::string& code : codes) {
    if (value) {
      if (const auto index = ensure(code)) {
        entries_[*index].fav = true;
        ++touched;
      }
    } else if (Entry* entry = find(code)) {
      entry->fav = false;
      ++touched;
    }
  }
  if (touched > 0 && !commit(std::move(old_entries), std::move(old_hidden))) return 0;
  if (ok) *ok = true;
  return touched;
}

// Works like set_fav: a group adds missing devices, and text that is empty after cleaning takes
// the group away from existing ones only. All codes go into one write, so a failed write undoes
// them together.
size_t DeviceBook::set_group(const std::vector<std::string>& codes, const std::string& group, bool* ok) {
  if (ok) *ok = false;
  const std::string cleaned = clean_text(group);
  std::lock_guard<std::mutex> guard(mutex_);
  if (!load(true)) return 0;
  std::vector<Entry> old_entries = entries_;
  std::vector<std::string> old_hidden = hidden_;
  size_t touched = 0;
  for (const std::string& code : codes) {
    if (!cleaned.empty()) {
      if (const auto index = ensure(code)) {
        entries_[*index].group = cleaned;
        ++touched;
      }
    } else if (Entry* entry = find(code)) {
      entry->group.clear();
      ++touched;
    }
  }
  if (touched > 0 && !commit(std::move(old_entries), std::move(old_hidden))) return 0;
  if (ok) *ok = true;
  return touched;
}

// Takes the devices out and hides their codes in one write. A valid code is hidden even when no
// entry had it.
bool DeviceBook::remove(const std::vector<std::string>& codes) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!load(true)) return false;
  std::vector<Entry> old_entries = entries_;
  std::vector<std::string> old_hidden = hidden_;
  for (const std::string& code : codes) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.code == code; });
    // Only a real device code can be hidden: the reader drops anything else.
    std::string valid;
    // The code must also equal its normalized form, because is_hidden and erase_hidden compare
    // exact text.
    const bool is_code = valid_code(code, &valid) && valid == code;
    if (is_code && std::find(hidden_.begin(), hidden_.end(), code) == hidden_.end()) hidden_.push_back(code);
  }
  // Comparing sizes is enough, since the loop only shrinks entries_ and only grows hidden_.
  if (entries_.size() == old_entries.size() && hidden_.size() == old_hidden.size()) return true;
  return commit(std::move(old_entries), std::move(old_hidden));
}

// The lookups ignore the result of load: while the file cannot be opened they answer from empty
// lists, so false here can also mean that the book is not available yet.
bool DeviceBook::contains(const std::string& code) {
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  return find(code) != nullptr;
}

std::string DeviceBook::name_of(const std::string& code) {
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  const Entry* entry = find(code);
  return entry ? entry->name : std::string();
}

// Returns a copy, which the caller can go through without the mutex while other threads change the
// book.
std::vector<DeviceBook::Entry> DeviceBook::snapshot() {
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  return entries_;
}

bool DeviceBook::is_hidden(const std::string& code) {
  std::lock_guard<std::mutex> guard(mutex_);
  load(false);
  return std::find(hidden_.begin(), hidden_.end(), code) != hidden_.end();
}

}  // namespace kelvaron

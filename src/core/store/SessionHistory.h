// The record of finished sessions of this computer, in either role
// ("history.json" in the data folder).
//
// One process-wide object; records are added from the engines' threads and
// read and changed from the UI thread. Every operation holds `mutex_` for its
// whole duration, reading, moving aside and writing the file included. While
// the file cannot be read the history leaves it untouched and keeps new
// records in memory; once it reads again they are merged after the file's
// records and written with the next change.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kMaxHistoryRecords = 200;
constexpr size_t kMaxRefusedRecords = 50;
constexpr size_t kRecentTargets = 5;

// End reasons as the history stores them.
constexpr int32_t kHistoryReasonNone = 0;
constexpr int32_t kHistoryReasonClosed = 1;
constexpr int32_t kHistoryReasonLocalClose = 2;
constexpr int32_t kHistoryReasonLinkLost = 3;
constexpr int32_t kHistoryReasonUnauthorized = 4;
constexpr int32_t kHistoryReasonFailed = 5;

struct HistoryItem {
  int64_t started = 0;      // wall_ms when the session began
  uint32_t duration = 0;    // ms
  bool outgoing = true;     // this computer was the controlling side
  std::string target;       // the other side's device code or address
  std::string peer;         // the other side's device name
  std::string fp;           // the other side's device fingerprint
  int32_t reason = kHistoryReasonNone;
  std::string detail;       // the end message shown to the user
  uint64_t bytes = 0;
  uint32_t fps = 0;
  uint32_t reconnects = 0;
  bool authorized = true;   // an incoming record with false is a refused attempt
  std::string admitted;     // on the host: how the controller was admitted

  bool operator==(const HistoryItem&) const = default;
};

// The text a reason is stored as, and back. Reason 0 is stored as "" so it
// reads back as 0; "unknown" (what other values are stored as, and what older
// versions stored 0 as) reads as kHistoryReasonFailed.
std::string history_reason_text(int32_t reason);
int32_t history_reason_from_text(const std::string& text);

class SessionHistory {
 public:
  static SessionHistory& instance();  // on <data_dir>\history.json

  // A history on its own file. The program uses instance(); tests make their
  // own on temporary files.
  explicit SessionHistory(std::wstring path);
  SessionHistory(const SessionHistory&) = delete;
  SessionHistory& operator=(const SessionHistory&) = delete;

  void add(const HistoryItem& item);
  // The newest n records, newest first.
  std::vector<HistoryItem> recent(size_t n);
  // The newest authorised outgoing record of each of the last five targets.
  std::vector<HistoryItem> recent_targets();

  enum class RemoveResult : uint32_t { Removed = 0, NotFound = 1, NotWritten = 2 };
  // Removes the newest record equal to `item`. NotWritten while the file
  // cannot be read, or when the write failed (the record stays).
  RemoveResult remove(const HistoryItem& item);
  // Writes an empty history, even while the file cannot be read.
  bool clear();
  size_t size();

 private:
  void reload();
  // Fills `out` from the file; true when the file must be held off (it cannot
  // be read, or is damaged and could not be moved aside).
  bool load(std::vector<HistoryItem>* out);
  bool save();
  void trim();

  const std::wstring path_;
  std::mutex mutex_;
  // All below under mutex_.
  bool loaded_ = false;
  bool holding_ = false;  // the file cannot be read; records live in memory only
  bool warned_ = false;   // the hold's warning was logged
  std::vector<HistoryItem> records_;  // oldest first
};

}  // namespace kelvaron

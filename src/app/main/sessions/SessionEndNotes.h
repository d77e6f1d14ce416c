// The toasts that report ended sessions. Ends that come within 400 ms of one
// another are told together: one session by its reason and its summary, two
// or more by one line that counts them and the abnormal ones.
//
// UI thread only (add and flush check it in test builds); the batch is
// flushed by a UiTimer.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/signal/UiTimer.h"

namespace kelvaron {

constexpr uint32_t kEndNoteBatchMs = 400;

class SessionEndNotes {
 public:
  struct Entry {
    const void* key = nullptr;
    std::wstring label;
    std::wstring reason;   // the text of an abnormal end
    std::wstring summary;  // the line of an ordinary end
  };

  explicit SessionEndNotes(std::function<void(int tone, const std::wstring& text)> emitNote);

  // Completes the key's entry (empty texts keep what it has) and flushes the
  // batch 400 ms after the latest add.
  void add(const void* key, const std::wstring& label, const std::wstring& reason, const std::wstring& summary);
  void flush();
  // The one line of two or more ends, and its tone.
  static std::pair<std::wstring, int> summary(const std::vector<Entry>& entries);

  // The batch waiting to be told.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::function<void(int tone, const std::wstring& text)> emit_;
  std::vector<Entry> entries_;
  UiTimer timer_;
};

}  // namespace kelvaron

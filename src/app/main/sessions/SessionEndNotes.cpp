/*
 * Gathers session ends into a batch and tells them through one callback when the batch timer
 * fires. add merges texts into one entry per key and starts the timer; flush takes the entries and
 * either emits the lone entry's own lines or has summary build one counting line.
 */
#include "app/main/sessions/SessionEndNotes.h"

#include <algorithm>

#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

SessionEndNotes::SessionEndNotes(std::function<void(int tone, const std::wstring& text)> emitNote)
    : emit_(std::move(emitNote)) {}

// The key is compared as a pointer and never dereferenced here, so its object may be gone by the
// time the batch is told.
void SessionEndNotes::add(const void* key, const std::wstring& label, const std::wstring& reason,
                          const std::wstring& summaryText) {
  assert_ui_thread();
  auto it = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) {
    entries_.push_back(Entry{key, {}, {}, {}});
    it = entries_.end() - 1;
  }
  if (!label.empty()) it->label = label;
  if (!reason.empty()) it->reason = reason;
  if (!summaryText.empty()) it->summary = summaryText;
  timer_.start(kEndNoteBatchMs, [this] { flush(); });
}

void SessionEndNotes::flush() {
  assert_ui_thread();
  timer_.stop();
  // The entries leave the member before anything is emitted, so an add made from inside emit_
  // opens a new batch instead of changing the one being read.
  std::vector<Entry> batch = std::move(entries_);
  entries_.clear();
  if (!emit_ || batch.empty()) return;
  if (batch.size() == 1) {
    const Entry& e = batch.front();
    const auto labelled = [&e](const std::wstring& text) {
      return e.label.empty() ? text : format_text(utf8_to_wide("「%1」：%2"), {e.label, text});
    };
    if (!e.reason.empty()) emit_(theme::Warning, labelled(e.reason));
    if (!e.summary.empty()) emit_(theme::Info, labelled(e.summary));
    return;
  }
  const auto [text, tone] = summary(batch);
  emit_(tone, text);
}

// Entries without a reason count as ordinary ends. Reasons "", "A", "A" give 3 ended, 2 abnormal
// and the shared text A; "", "A", "B" clear same, so the reason is left out.
std::pair<std::wstring, int> SessionEndNotes::summary(const std::vector<Entry>& batch) {
  const std::wstring n = std::to_wstring(batch.size());
  size_t abnormal = 0;
  bool same = true;
  std::wstring first;
  for (const Entry& e : batch) {
    if (e.reason.empty()) continue;
    if (abnormal == 0) {
      first = e.reason;
    } else if (e.reason != first) {
      same = false;
    }
    ++abnormal;
  }
  if (abnormal == 0) return {format_text(utf8_to_wide("%1 个会话已结束"), {n}), theme::Info};
  const std::wstring a = std::to_wstring(abnormal);
  if (!same) return {format_text(utf8_to_wide("%1 个会话已结束，%2 个异常断开"), {n, a}), theme::Warning};
  if (abnormal == batch.size()) return {format_text(utf8_to_wide("%1 个会话已结束：%2"), {n, first}), theme::Warning};
  return {format_text(utf8_to_wide("%1 个会话已结束，%2 个异常断开：%3"), {n, a, first}), theme::Warning};
}

}  // namespace kelvaron

// The record of one chat message and the rules that make a chat text
// displayable: the cleaning every shown text passes, the trimming of blanks,
// the calendar day of a time stamp and its label, the time caption, and the
// links found in a message.
//
// Pure functions (the day helpers read the system's time-zone rules); any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

struct ChatMessage {
  enum Kind : int { Received = 0, Sent = 1, Note = 2 };
  int kind = Received;
  std::wstring text;
  int64_t time = 0;  // wall_ms; 0 for notes
};

constexpr size_t kChatMaxMessages = 600;
constexpr size_t kChatKeptMessages = 500;
constexpr int64_t kChatGroupMs = 180000;

// Beyond 600 messages, drops all but the newest 500 (they keep their order);
// true when it dropped any.
bool trimChatHistory(std::vector<ChatMessage>& history);

// Drops controls, invisible format characters, tag characters, unpaired
// surrogates, the third and later combining marks in a row and the fourth and
// later line breaks in a row (U+2028 and U+2029 count as LF); then trims blanks.
std::wstring clean_chat_text(const std::wstring& text);
// Space, TAB, CR, LF and U+3000 trimmed from both ends.
std::wstring trim_spaces(const std::wstring& text);

// Days since a fixed civil epoch of the local calendar date of a wall_ms time
// (UTC when the conversion fails): consecutive dates differ by one.
int64_t day_number(int64_t wallMs);
// "今天", "昨天", "%u月%u日" within the year, else "%u年%u月%u日".
std::wstring day_label(int64_t wallMs, int64_t nowMs);
// The local "HH:MM" of a wall_ms time.
std::wstring chat_time_text(int64_t wallMs);

struct ChatLink {
  uint32_t start = 0;   // UTF-16 units
  uint32_t length = 0;
};
// The http:// and https:// links of a text (scheme in any case, not preceded
// by an ASCII letter or digit; printable ASCII without quote, angle brackets
// or grave accent; trailing punctuation dropped; something after the scheme).
std::vector<ChatLink> find_chat_links(const std::wstring& text);

}  // namespace kelvaron

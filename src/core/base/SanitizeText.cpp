/*
 * Cleans text in three passes: bytes are decoded to code points, the code points are filtered into
 * a second list, and the longest prefix that fits the byte limit is trimmed and encoded again.
 * Working on whole code points is what keeps the limit from cutting a character in half.
 */
#include "core/base/SanitizeText.h"

#include <vector>

#include "core/base/UserText.h"

namespace kelvaron {
namespace {

bool is_continuation(const std::string& text, size_t pos) {
  return pos < text.size() && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80;
}

bool is_space_like(uint32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_joiner(uint32_t c) { return c == 0x200C || c == 0x200D; }

bool is_combining(uint32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

}  // namespace

// Lead bytes 0x80 to 0xC1 are stray continuations or overlong forms, and those above 0xF4 lie past
// U+10FFFF; all give 0. A sequence cut short by the end of the text gives 0 as well.
size_t utf8_sequence_length(const std::string& text, size_t pos) {
  if (pos >= text.size()) return 1;
  const uint8_t b = static_cast<uint8_t>(text[pos]);
  if (b < 0x80) return 1;
  if (b < 0xC2 || b > 0xF4) return 0;
  const uint8_t second = pos + 1 < text.size() ? static_cast<uint8_t>(text[pos + 1]) : 0;
  if (b <= 0xDF) return is_continuation(text, pos + 1) ? 2 : 0;
  if (b <= 0xEF) {
    if (!is_continuation(text, pos + 1) || !is_continuation(text, pos + 2)) return 0;
    // The second byte settles the edge cases: after 0xE0 a low one is overlong, after 0xED a high
    // one would be a surrogate. The 0xF0 and 0xF4 checks below likewise refuse overlong forms and
    // values past U+10FFFF.
    if (b == 0xE0 && second < 0xA0) return 0;
    if (b == 0xED && second >= 0xA0) return 0;
    return 3;
  }
  if (!is_continuation(text, pos + 1) || !is_continuation(text, pos + 2) || !is_continuation(text, pos + 3)) return 0;
  if (b == 0xF0 && second < 0x90) return 0;
  if (b == 0xF4 && second >= 0x90) return 0;
  return 4;
}

// Does no checking of its own, so length must come from utf8_sequence_length. E2 82 AC with length
// 3 gives 0x2000 | 0x80 | 0x2C = 0x20AC.
uint32_t utf8_decode_at(const std::string& text, size_t pos, size_t length) {
  const auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[pos + i])); };
  switch (length) {
    case 2: return (at(0) & 0x1F) << 6 | (at(1) & 0x3F);
    case 3: return (at(0) & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
    case 4: return (at(0) & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
    default: return at(0);
  }
}

bool is_dropped_char(uint32_t c) {
  // Tabs and line breaks fall in this range, so they vanish instead of becoming blanks: "a", tab,
  // "b" turns into "ab".
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0xAD:
    case 0x34F:
    case 0x61C:
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x180E:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
    case 0x200B:
    case 0x200E:
    case 0x200F: return true;
    default: break;
  }
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if (c >= 0xFDD0 && c <= 0xFDEF) return true;
  // The last two code points of every plane are noncharacters; the mask finds them in each plane.
  if ((c & 0xFFFF) == 0xFFFE || (c & 0xFFFF) == 0xFFFF) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xF0000 && c <= 0x10FFFF) return true;
  if (c >= 0xE0000 && c <= 0xE007F) return true;
  return false;
}

std::string sanitize_text(const std::string& text, size_t byte_limit) {
  std::vector<uint32_t> in;
  in.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t len = utf8_sequence_length(text, pos);
    if (len == 0) {
      // Only one byte is skipped, so decoding picks up again at the next possible start, and each
      // bad byte shows as its own U+FFFD.
      in.push_back(0xFFFD);
      ++pos;
    } else {
      in.push_back(utf8_decode_at(text, pos, len));
      pos += len;
    }
  }

  std::vector<uint32_t> out;
  out.reserve(in.size());
  int marks = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t c = in[i];
    if (is_dropped_char(c)) continue;
    if (is_space_like(c)) {
      // Skips leading blanks and folds a run of any kinds of blank into one plain space.
      if (!out.empty() && out.back() != 0x20) out.push_back(0x20);
      marks = 0;
    } else if (is_joiner(c)) {
      // A joiner survives only between two characters it can join.
      size_t next = i + 1;
      while (next < in.size() && is_dropped_char(in[next])) ++next;
      const bool before_ok = !out.empty() && out.back() >= 0x300 && !is_joiner(out.back());
      const bool after_ok =
          next < in.size() && in[next] >= 0x300 && !is_space_like(in[next]) && !is_joiner(in[next]);
      if (before_ok && after_ok) out.push_back(c);
    } else if (is_combining(c)) {
      // The count runs on past two, so "e" with five accents keeps the first two. Dropped
      // characters and joiners do not reset it.
      if (++marks <= 2) out.push_back(c);
    } else {
      out.push_back(c);
      marks = 0;
    }
  }

  // The trim comes after the cut because cutting can expose a blank: "ab €" with limit 4 stops
  // before the three-byte euro sign, then loses the space and gives "ab".
  size_t keep = 0;
  size_t bytes = 0;
  while (keep < out.size() && bytes + utf8_length(out[keep]) <= byte_limit) bytes += utf8_length(out[keep++]);
  while (keep > 0 && (out[keep - 1] == 0x20 || is_joiner(out[keep - 1]))) --keep;

  std::string result;
  result.reserve(bytes);
  for (size_t i = 0; i < keep; ++i) append_utf8(result, out[i]);
  return result;
}

}  // namespace kelvaron

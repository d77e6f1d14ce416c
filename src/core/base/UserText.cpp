/*
 * Decodes UTF-8 into code points, filters them and encodes them again. Cleaning works on code
 * points, so its rules never see half a character, and bad bytes have already become U+FFFD by
 * then. The size limit is applied last, on the encoded bytes.
 */
#include "core/base/UserText.h"

namespace kelvaron {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

bool dropped(uint32_t c) {
  // LF and tab are the only control characters kept. CR goes, so CRLF comes out as a single LF.
  if (c == 0x0A || c == 0x09) return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

bool combining(uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool blank(uint32_t c) { return c == 0x09 || c == 0x0A || c == 0x20 || c == 0x3000; }

}  // namespace

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For example U+20AC becomes E2 82 AC: the top four bits, then two groups of six.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t utf8_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::vector<uint32_t> decode_utf8(const std::string& bytes) {
  std::vector<uint32_t> out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = static_cast<uint8_t>(bytes[i]);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
      least = 0x10000;
    }
    // Length 0 marks a byte that cannot lead, such as a stray continuation; the second test
    // catches a sequence cut off by the end.
    bool good = length != 0 && i + length <= n;
    for (size_t k = 1; good && k < length; ++k) {
      const uint8_t b = static_cast<uint8_t>(bytes[i + k]);
      if (!is_continuation(b)) good = false;
      value = (value << 6) | (b & 0x3F);
    }
    // `least` catches overlong forms: C0 80 decodes to 0, below 0x80, and so gives two U+FFFD, one
    // for each byte.
    if (good && (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) good = false;
    if (good) {
      out.push_back(value);
      i += length;
    } else {
      out.push_back(kReplacement);
      // Moving on by one byte keeps a good character that follows a broken lead: E4 41 reads as
      // U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

std::string clean_user_text(const std::string& text) {
  std::vector<uint32_t> kept;
  int marks = 0;
  for (uint32_t c : decode_utf8(text)) {
    // Skipped before the mark count is touched, so an invisible character between combining marks
    // does not start a new count.
    if (dropped(c)) continue;
    if (c == 0x2028 || c == 0x2029) {
      kept.push_back(0x0A);
      marks = 0;
    } else if (combining(c)) {
      ++marks;
      if (marks <= 2) kept.push_back(c);
    } else if (c == 0x200C || c == 0x200D) {
      // Joiners leave the count as it is, so they cannot be used to stack more marks. Once a third
      // mark has come, they are dropped too.
      if (marks <= 2) kept.push_back(c);
    } else {
      marks = 0;
      kept.push_back(c);
    }
  }
  size_t begin = 0;
  size_t end = kept.size();
  while (begin < end && blank(kept[begin])) ++begin;
  while (end > begin && blank(kept[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    // Stops at the first character that does not fit: after 4095 bytes a two-byte one ends the
    // text there.
    if (out.size() + utf8_length(kept[i]) > kMaxUserTextBytes) break;
    append_utf8(out, kept[i]);
  }
  return out;
}

}  // namespace kelvaron

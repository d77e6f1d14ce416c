/*
 * Normalises typed text and packs its UTF-8 form into a TypeText packet, trimmed to the payload
 * limit.
 */
#include "core/link/TypeText.h"

namespace kelvaron {

std::wstring fold_crlf(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'\r') {
      if (i + 1 < text.size() && text[i + 1] == L'\n') continue;  // the LF follows
      out.push_back(L'\n');
    } else if (c == L'\t' || c == L'\n') {
      out.push_back(c);
    } else if (c == 0x2028 || c == 0x2029) {
      out.push_back(L'\n');
    } else if (c < 32 || c == 127) {
      continue;
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      // A valid pair is copied whole, and ++i steps over its second half, which the next branch
      // would otherwise drop as unpaired.
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        out.push_back(c);
        out.push_back(text[++i]);
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      continue;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string cut_type_text(const std::string& utf8) {
  if (utf8.size() <= kMaxTypeTextBytes) return utf8;
  // utf8[end] is the first byte left out; if it continues a character, the cut moves back. A
  // three-byte character starting at 16383 gives a cut at 16383.
  size_t end = kMaxTypeTextBytes;
  while (end > 0 && (static_cast<uint8_t>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

Packet make_type_text_packet(const std::string& utf8) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::TypeText);
  const std::string cut = cut_type_text(utf8);
  p.payload.assign(cut.begin(), cut.end());
  return p;
}

}  // namespace kelvaron

/*
 * Converts and parses the short texts the program exchanges with people and the system: UTF-8 and
 * UTF-16, addresses, device codes, invitations and terminal keys, plus clock and environment
 * reads. Invitations make a round trip: invitation_text writes labels, a full-width colon and the
 * grouped code, and parse_invitation looks for those same labels before it falls back to looser
 * forms. The parsers work on UTF-8 bytes and write through their out pointer only once the whole
 * input has been accepted. The one state kept between calls is the cached counter frequency.
 */
#include "core/base/Text.h"

#include <windows.h>

#include <vector>

namespace kelvaron {
namespace {

const char kProductNameCn[] = "\xE6\xBE\x84\xE9\x9A\xBC";  // 澄隼
const char kFullWidthColon[] = "\xEF\xBC\x9A";              // ：
const char kLabelCode[] = "\xE8\xAE\xBE\xE5\xA4\x87\xE4\xBB\xA3\xE7\xA0\x81";  // 设备代码
const char kLabelCodeShort[] = "\xE8\xAE\xBE\xE5\xA4\x87\xE7\xA0\x81";        // 设备码
const char kLabelPassword[] = "\xE5\xAF\x86\xE7\xA0\x81";                      // 密码
constexpr size_t kMaxInvitationBytes = 2000;
constexpr size_t kMinPassword = 4;
constexpr size_t kMaxPassword = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// `pos` must not exceed the text's size, or compare throws; the callers test p < text.size()
// first.
bool at(const std::string& text, size_t pos, const char* what) { return text.compare(pos, strlen(what), what) == 0; }

// Reads a device code at `pos`: nine digits, a single blank or hyphen allowed
// between two digits, and no digit right after the ninth.
bool read_code_at(const std::string& text, size_t pos, std::string& code) {
  std::string digits;
  size_t p = pos;
  while (p < text.size() && digits.size() < 9) {
    const char c = text[p];
    if (is_digit(c)) {
      digits.push_back(c);
      // A separator is consumed only when a digit follows it, so "123 456-789" is read whole while
      // "123  456" stops after three digits at the doubled blank.
      ++p;
    } else if ((c == ' ' || c == '-') && !digits.empty() && p + 1 < text.size() && is_digit(text[p + 1])) {
      ++p;
    } else {
      break;
    }
  }
  if (digits.size() != 9) return false;
  // A ten-digit number is refused here rather than cut down to its first nine digits.
  if (p < text.size() && is_digit(text[p])) return false;
  code = digits;
  return true;
}

bool find_labelled_code(const std::string& text, const char* label, std::string& code) {
  const size_t len = strlen(label);
  // A label may also occur in ordinary prose, so when no code follows one occurrence the search
  // goes on to the next. Blanks and colons after the label are optional and may be mixed.
  for (size_t pos = text.find(label); pos != std::string::npos; pos = text.find(label, pos + 1)) {
    size_t p = pos + len;
    while (p < text.size()) {
      if (text[p] == '\t' || text[p] == ' ' || text[p] == ':') {
        ++p;
      } else if (at(text, p, kFullWidthColon)) {
        // The full-width colon takes three bytes in UTF-8.
        p += 3;
      } else {
        break;
      }
    }
    if (read_code_at(text, p, code)) return true;
  }
  return false;
}

bool find_unlabelled_code(const std::string& text, std::string& code) {
  size_t i = 0;
  while (i < text.size()) {
    // Starting only at the head of a digit run keeps the tail of a longer number from passing as a
    // code.
    if (is_digit(text[i]) && (i == 0 || !is_digit(text[i - 1]))) {
      if (read_code_at(text, i, code)) return true;
      while (i < text.size() && is_digit(text[i])) ++i;
      // Only the current run is skipped, not what the failed read went over. In "12 345678901" the
      // read from "12" finds a tenth digit and fails, and the next run then gives 345678901.
      continue;
    }
    ++i;
  }
  return false;
}

// `haystack` is where the label is searched (the lowered copy for "password");
// the password itself is taken from `text` as given.
bool find_password(const std::string& text, const std::string& haystack, const char* label, std::string& password) {
  // Positions found in `haystack` are used as indexes into `text`, so both must have the same
  // length and byte layout.
  const size_t len = strlen(label);
  for (size_t pos = haystack.find(label); pos != std::string::npos; pos = haystack.find(label, pos + 1)) {
    size_t p = pos + len;
    bool colon = false;
    while (p < text.size()) {
      if (text[p] == '\t' || text[p] == ' ') {
        ++p;
      } else if (text[p] == ':') {
        colon = true;
        ++p;
      } else if (at(text, p, kFullWidthColon)) {
        colon = true;
        p += 3;
      } else {
        break;
      }
    }
    // Without a colon the label is just a word in a sentence. The closing line invitation_text
    // writes when there is no password starts with this label and must not yield one.
    if (!colon) continue;
    // The count may reach 33, one past the maximum, which tells an overlong run from one of
    // exactly 32. Such a run is refused, not shortened. Blanks and non-ASCII bytes end it.
    size_t run = 0;
    while (p + run < text.size() && run <= kMaxPassword && text[p + run] >= '!' && text[p + run] <= '~') ++run;
    if (run >= kMinPassword && run <= kMaxPassword) {
      password = text.substr(p, run);
      return true;
    }
  }
  return false;
}

}  // namespace

std::wstring format_text(const std::wstring& templ, const std::wstring* args, size_t count) {
  std::wstring out;
  out.reserve(templ.size() + 32);
  for (size_t i = 0; i < templ.size(); ++i) {
    const wchar_t c = templ[i];
    if (c == L'%' && i + 1 < templ.size()) {
      const wchar_t d = templ[i + 1];
      // Anything else after the percent sign is copied as it stands: with two arguments "%3", "%0"
      // and "%%" stay unchanged. One digit is read, so "%12" is argument 1 followed by "2".
      if (d >= L'1' && d <= L'9' && static_cast<size_t>(d - L'0') <= count) {
        // Inserted text goes straight to the output and is not scanned again, so a "%1" inside an
        // argument stays literal.
        out += args[d - L'1'];
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::wstring format_text(const std::wstring& templ, std::initializer_list<std::wstring> args) {
  return format_text(templ, args.begin(), args.size());
}

std::wstring with_product_name(const std::wstring& templ) {
  const std::wstring name = utf8_to_wide(kProductNameCn);
  return format_text(templ, &name, 1);
}

std::wstring utf8_to_wide(const std::string& text) {
  if (text.empty()) return {};
  // Length -1 makes the call count the terminating NUL, so n is at least 1 on success; the last
  // resize takes that NUL off again.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n) <= 0) return {};
  out.resize(static_cast<size_t>(n) - 1);
  return out;
}

std::string wide_to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr) <= 0) return {};
  out.resize(static_cast<size_t>(n) - 1);
  return out;
}

int64_t now_ms() {
  // The frequency is fixed while the system runs, so one query is enough.
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const int64_t c = counter.QuadPart;
  // Whole seconds and the remainder are scaled apart because counter * 1000 could overflow after a
  // long uptime. With 10,000,000 ticks a second, a counter of 25,000,007 gives 2000 + 500 = 2500
  // ms.
  return (c / frequency) * 1000 + (c % frequency) * 1000 / frequency;
}

int64_t wall_ms() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns units from 1601: 10,000 of them make a millisecond, and the constant is
  // the milliseconds between 1601 and 1970.
  return t / 10000 - 11644473600000LL;
}

std::string get_env(const char* name) {
  const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) return {};
  std::string value(size, '\0');
  const DWORD n = GetEnvironmentVariableA(name, value.data(), size);
  // The first call's size includes the NUL, the second's result does not. n >= size means the
  // variable grew between the calls, and it then reads as empty.
  if (n == 0 || n >= size) return {};
  value.resize(n);
  return value;
}

bool parse_host_port(const std::string& text, Endpoint* out, ResolveError* error, uint16_t default_port) {
  auto fail = [&](ResolveError e) {
    if (error) *error = e;
    return false;
  };
  // Each failure leaves *out untouched; `error` may be null.
  if (!out) return fail(ResolveError::BadAddress);
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  // Blank input gets its own error, apart from a malformed address.
  if (b == e) return fail(ResolveError::NoCode);
  const std::string t = text.substr(b, e - b);

  std::string host;
  std::string port_text;
  bool has_port = false;
  if (t[0] == '[') {
    const size_t close = t.find(']');
    // close == 1 is the empty pair "[]".
    if (close == std::string::npos || close == 1) return fail(ResolveError::BadAddress);
    host = t.substr(1, close - 1);
    if (close + 1 < t.size()) {
      if (t[close + 1] != ':') return fail(ResolveError::BadAddress);
      has_port = true;
      port_text = t.substr(close + 2);
    }
  } else {
    // Outside brackets the first colon splits host from port, so a bare IPv6 address fails: "::1"
    // has an empty host, and "fe80::1" leaves ":1" as a bad port.
    const size_t colon = t.find(':');
    if (colon == std::string::npos) {
      host = t;
    } else {
      host = t.substr(0, colon);
      has_port = true;
      port_text = t.substr(colon + 1);
    }
  }
  if (host.empty() || (has_port && port_text.empty())) return fail(ResolveError::BadAddress);
  uint16_t port = default_port;
  if (has_port) {
    uint32_t value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail(ResolveError::BadPort);
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Testing after each digit keeps the value small enough never to wrap, however long the
      // text. Leading zeros pass, so "0080" is port 80.
      if (value > 65535) return fail(ResolveError::BadPort);
    }
    if (value == 0) return fail(ResolveError::BadPort);
    port = static_cast<uint16_t>(value);
  }
  out->host = host;
  out->port = port;
  if (error) *error = ResolveError::None;
  return true;
}

// Looser than read_code_at: separators may be doubled or stand at the ends, but any other
// character refuses the text. `out` may be null for a mere check.
bool normalize_device_code(const std::string& text, std::string* out) {
  std::string digits;
  for (char c : text) {
    if (is_digit(c)) {
      digits.push_back(c);
      if (digits.size() > 9) return false;
    } else if (c != ' ' && c != '\t' && c != '-') {
      return false;
    }
  }
  if (digits.size() != 9) return false;
  if (out) *out = digits;
  return true;
}

std::string format_device_code(const std::string& code) {
  if (code.size() != 9) return code;
  return code.substr(0, 3) + " " + code.substr(3, 3) + " " + code.substr(6, 3);
}

std::string invitation_text(const std::string& product, const std::string& code, const std::string& password) {
  std::string normalized;
  // A code that does not normalize is shown as given rather than dropped.
  const std::string shown = normalize_device_code(code, &normalized) ? format_device_code(normalized) : code;
  std::string text = "\xE3\x80\x90" + product +  // 【
                     "\xE3\x80\x91\xE9\x82\x80\xE8\xAF\xB7\xE4\xBD\xA0\xE8\xBF\x9C\xE7\xA8\x8B"
                     "\xE5\x8D\x8F\xE5\x8A\xA9\xE6\x88\x91\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91\n";  // 】邀请你远程协助我的电脑
  text += std::string(kLabelCode) + kFullWidthColon + shown + "\n";
  if (!password.empty())
    text += std::string(kLabelPassword) + kFullWidthColon + password;
  else
    text += "\xE5\xAF\x86\xE7\xA0\x81\xE6\x88\x91\xE5\x8F\xA6\xE5\xA4\x96\xE5\x91\x8A\xE8\xAF\x89\xE4\xBD\xA0";  // 密码我另外告诉你
  return text;
}

bool parse_invitation(const std::string& text, Invitation* out) {
  if (!out || text.empty() || text.size() > kMaxInvitationBytes) return false;
  std::string lowered = text;
  // Only ASCII letters change, byte for byte, so offsets in the lowered copy stay right for
  // `text`.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Some mark of an invitation is required, so that a stray nine-digit number in unrelated text is
  // not taken for a device code.
  const bool marked = text.find(kLabelCode) != std::string::npos || text.find(kLabelCodeShort) != std::string::npos ||
                      text.find(kProductNameCn) != std::string::npos ||
                      (lowered.size() >= 8 && lowered.find("kelvaron") != std::string::npos);
  if (!marked) return false;

  std::string code;
  // A labelled code wins over a bare number that stands earlier in the text.
  if (!find_labelled_code(text, kLabelCode, code) && !find_labelled_code(text, kLabelCodeShort, code) &&
      !find_unlabelled_code(text, code))
    return false;

  std::string password;
  // The result is ignored on purpose: an invitation without a password is still valid and leaves
  // the field empty.
  if (!find_password(text, text, kLabelPassword, password)) find_password(text, lowered, "password", password);
  out->code = code;
  out->password = password;
  return true;
}

std::string terminal_key_sequence(char final_char, int32_t modifier, bool app_cursor_mode) {
  // With a modifier the cursor mode no longer matters: 'A' with 5 gives ESC [1;5A, and without one
  // ESC [A or ESC OA.
  if (modifier != 0) return "\033[1;" + std::to_string(modifier) + final_char;
  return std::string(app_cursor_mode ? "\033O" : "\033[") + final_char;
}

}  // namespace kelvaron

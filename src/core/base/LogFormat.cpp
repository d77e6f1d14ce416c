// printf-style formatting for log messages.
//
// msvcrt cannot write wide arguments as UTF-8 (its UTF-8 locale does not exist,
// and %ls of CJK text comes out empty or fails), so the format is walked here:
// %ls and %lc are converted with WideCharToMultiByte, every other conversion is
// handed to MinGW's own C99 snprintf one at a time.
#include "core/base/Log.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace kelvaron {
namespace {

// Turns a format and its argument list into UTF-8 text. format_into copies plain text and rebuilds
// each conversion as a small format of its own, which append_one hands to snprintf with a single
// value. Arguments are taken strictly in order, so each conversion must read exactly the type its
// caller passed. The text gathers in a string, and log_format cuts it to the caller's buffer at
// the end.
constexpr const char kFlagChars[] = "-+ #0'";

std::string to_utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  // The first call only measures, the second fills. With an explicit length no terminator is
  // converted or counted. Text that cannot be measured gives an empty string.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

template <typename T>
bool append_one(std::string& out, const std::string& spec, T value) {
  char small[128];
  int n = __mingw_snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return false;
  // snprintf returns the full length even when it had to cut, so up to 127 bytes come from the
  // stack buffer and anything longer is formatted again into one of the exact size.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return true;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  __mingw_snprintf(big.data(), big.size(), spec.c_str(), value);
  out.append(big.data(), static_cast<size_t>(n));
  return true;
}

// Walks `format`; returns false at the first conversion it cannot format.
bool format_into(std::string& out, const char* format, va_list args) {
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      size_t run = next ? static_cast<size_t>(next - p) : std::strlen(p);
      out.append(p, run);
      p += run;
      continue;
    }
    if (p[1] == '%') {
      out.push_back('%');
      p += 2;
      continue;
    }
    std::string spec = "%";
    ++p;
    while (*p && std::strchr(kFlagChars, *p)) spec.push_back(*p++);
    if (*p == '*') {
      // The star is replaced by its value, so snprintf later needs only one argument. A width of
      // -8 gives "%-8", which means left-aligned in 8, as C defines a negative width.
      spec += std::to_string(va_arg(args, int));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec.push_back(*p++);
    }
    int precision = -1;
    if (*p == '.') {
      spec.push_back(*p++);
      if (*p == '*') {
        precision = va_arg(args, int);
        if (precision < 0) {
          spec.pop_back();  // a negative precision counts as none
          precision = -1;
        } else {
          spec += std::to_string(precision);
        }
        ++p;
      } else {
        // A dot without digits means precision 0. The number is kept beside the spec because wide
        // strings apply it themselves.
        precision = 0;
        while (*p >= '0' && *p <= '9') {
          precision = precision * 10 + (*p - '0');
          spec.push_back(*p++);
        }
      }
    }
    std::string length;
    if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
      length.assign(p, 2);
      p += 2;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      // I64 is the Microsoft prefix for 64-bit integers and becomes ll; I32 below is dropped,
      // since a plain int already has 32 bits.
      length = "ll";
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      p += 3;
    } else if (*p && std::strchr("hlLzjtq", *p)) {
      length.assign(1, *p == 'q' ? 'l' : *p);
      if (*p == 'q') length = "ll";
      ++p;
    }
    char conv = *p;
    if (!conv) return false;
    ++p;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        // The length decides which type va_arg reads: long has 32 bits on Windows, while z and t
        // are as wide as a pointer. Values for h and hh arrive promoted to int, and the prefix
        // kept in the spec makes snprintf narrow them.
        std::string full = spec + length + conv;
        bool ok;
        if (length == "ll" || length == "j")
          ok = append_one(out, full, va_arg(args, long long));
        else if (length == "z" || length == "t")
          ok = append_one(out, full, va_arg(args, ptrdiff_t));
        else if (length == "l")
          ok = append_one(out, full, va_arg(args, long));
        else
          ok = append_one(out, full, va_arg(args, int));
        if (!ok) return false;
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        bool ok = length == "L" ? append_one(out, spec + "L" + conv, va_arg(args, long double))
                                : append_one(out, spec + conv, va_arg(args, double));
        if (!ok) return false;
        break;
      }
      case 'c':
        if (length == "l") {
          // A wchar_t is promoted to int when passed. As UTF-8 it can take several bytes, so it is
          // formatted as a string, not with c.
          wchar_t wc = static_cast<wchar_t>(va_arg(args, int));
          if (!append_one(out, spec + "s", to_utf8(&wc, 1).c_str())) return false;
        } else if (!append_one(out, spec + "c", va_arg(args, int))) {
          return false;
        }
        break;
      case 's':
      case 'S':
        if (length == "l" || conv == 'S') {
          const wchar_t* w = va_arg(args, const wchar_t*);
          std::string text;
          if (!w) {
            text = "(null)";
          } else {
            size_t n = std::wcslen(w);
            // Precision counts wide units here, not bytes: "%.2ls" converts the first two. Cutting
            // before the conversion keeps a UTF-8 sequence from being split.
            if (precision >= 0 && static_cast<size_t>(precision) < n) n = static_cast<size_t>(precision);
            text = to_utf8(w, static_cast<int>(n));
          }
          // Precision was applied to the wide text: keep only flags and width.
          std::string narrow_spec = spec.substr(0, spec.find('.')) + "s";
          if (!append_one(out, narrow_spec, text.c_str())) return false;
        } else {
          const char* s = va_arg(args, const char*);
          if (!append_one(out, spec + "s", s ? s : "(null)")) return false;
        }
        break;
      case 'p':
        if (!append_one(out, spec + "p", va_arg(args, void*))) return false;
        break;
      // The argument is still taken, so that the conversions after it read their own values.
      case 'n':
        (void)va_arg(args, void*);  // never written through
        break;
      default:
        // The argument's type is unknown here, so every later one could be read wrongly; the walk
        // stops.
        return false;
    }
  }
  return true;
}

}  // namespace

void log_format(char* buffer, const char* format, va_list args) {
  buffer[0] = '\0';
  if (!format) return;
  std::string out;
  va_list copy;
  // The walk uses up a copy, so the caller's list stays where it was and remains the caller's to
  // end.
  va_copy(copy, args);
  bool ok = format_into(out, format, copy);
  va_end(copy);
  // Text gathered before a failure is kept: "id %d %y" with 5 logs "id 5 " and loses the rest. The
  // raw format is shown only when nothing was gathered.
  if (!ok && out.empty()) {
    out = format;
    out += "  [arguments could not be formatted]";
  }
  size_t n = out.size() < kLogMessageBytes - 1 ? out.size() : kLogMessageBytes - 1;
  std::memcpy(buffer, out.data(), n);
  buffer[n] = '\0';
}

}  // namespace kelvaron

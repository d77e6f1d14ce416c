// TermScreen::feed against MultiByteToWideChar(CP_UTF8) on the same bytes:
// plain text, SGR-coloured listings and scroll-heavy output, fed in pieces of
// one terminal data message. Prints MB/s of both and the ratio feed / decode.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "TermOutput.h"
#include "core/term/TermScreen.h"

using namespace kelvaron;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr size_t kInputBytes = 16u << 20;
// Pieces are cut at fixed byte offsets, so a multi-byte character or an escape sequence can be
// split between two calls.
constexpr size_t kPiece = 16384;

std::string plain_text() {
  std::string out;
  // The size is tested before a line is added, so the text ends on a whole line, at or slightly
  // above 16 MiB.
  for (int i = 0; out.size() < kInputBytes; ++i) {
    out += "The quick brown fox jumps over the lazy dog, line " + std::to_string(i) +
           " of a long build log with some 中文 text in it.\r\n";
  }
  return out;
}

std::string coloured_listing() { return bench::coloured_listing(kInputBytes); }

std::string scroll_heavy() {
  std::string out;
  for (int i = 0; out.size() < kInputBytes; ++i) {
    out += std::to_string(i);
    out += (i % 7 == 0) ? "\x1b[2K\r\n\n" : "\r\n";
  }
  return out;
}

double feed_mbps(const std::string& bytes) {
  TermScreen screen(120, 40);
  const Clock::time_point start = Clock::now();
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    screen.feed(std::string_view(bytes).substr(at, kPiece));
    // Replies are taken after each piece and dropped; their cost counts towards the feed time.
    screen.take_replies();
  }
  return bytes.size() / seconds_since(start) / 1e6;
}

double decode_mbps(const std::string& bytes) {
  // UTF-8 never decodes to more UTF-16 units than it has bytes, so one piece fits.
  std::vector<wchar_t> wide(kPiece + 4);
  const Clock::time_point start = Clock::now();
  size_t total = 0;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const int n = static_cast<int>(std::min(kPiece, bytes.size() - at));
    // With flags 0, a character cut at a piece boundary becomes replacement characters instead of
    // failing the call.
    total += static_cast<size_t>(
        MultiByteToWideChar(CP_UTF8, 0, bytes.data() + at, n, wide.data(), static_cast<int>(wide.size())));
  }
  const double mbps = bytes.size() / seconds_since(start) / 1e6;
  // Zero means that nothing was decoded; row() then prints a ratio of 0 and avoids dividing by it.
  return total > 0 ? mbps : 0;
}

void row(const char* name, const std::string& bytes) {
  const double decode = decode_mbps(bytes);
  const double feed = feed_mbps(bytes);
  std::printf("%-22s %6.1f MB   MultiByteToWideChar %8.1f MB/s   TermScreen::feed %8.1f MB/s   ratio %.3f\n", name,
              bytes.size() / 1e6, decode, feed, decode > 0 ? feed / decode : 0.0);
}

}  // namespace

int main() {
  std::printf("terminal parser throughput (120x40 screen, 16 KiB pieces) against UTF-8 decoding alone\n");
  row("plain text", plain_text());
  row("SGR-coloured listing", coloured_listing());
  row("scroll-heavy output", scroll_heavy());
  return 0;
}

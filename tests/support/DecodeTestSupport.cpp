/*
 * Loads fixture streams, cuts them into access units or IVF frames, and writes HEVC units bit by
 * bit. Missing input gives empty results rather than errors. With BitWriter a test writes the
 * payload fields, closes them with trailing() and then has nal() wrap the bytes.
 */
#include "support/DecodeTestSupport.h"

#include <windows.h>

#include "core/base/Text.h"
#include "media/decode/HevcParser.h"
#include "support/TestSupport.h"

namespace kvtest {

std::wstring decode_dir() {
  const std::string dir = kelvaron::get_env("KELVARON_TEST_DECODE_DIR");
  return kelvaron::utf8_to_wide(dir);
}

std::vector<uint8_t> decode_file(const std::string& name) {
  const std::wstring dir = decode_dir();
  if (dir.empty()) return {};
  const std::string bytes = read_file(dir + L"\\" + kelvaron::utf8_to_wide(name));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t>& stream, bool hevc) {
  std::vector<size_t> cuts;
  for (const kelvaron::NalUnit& nal : kelvaron::split_annexb(stream.data(), stream.size())) {
    // An H.264 type is the low five bits of the first NAL byte.
    const bool aud = hevc ? nal.nal_unit_type == 35 : (nal.data[0] & 0x1F) == 9;
    if (!aud) continue;
    // Steps back over the three-byte start code 00 00 01, and then over the extra zero of the
    // four-byte form, so that zero does not end up in the previous unit.
    size_t start = static_cast<size_t>(nal.data - stream.data()) - 3;
    if (start > 0 && stream[start - 1] == 0) --start;
    cuts.push_back(start);
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t i = 0; i < cuts.size(); ++i) {
    // The last unit runs to the end of the stream. Bytes before the first delimiter belong to no
    // unit, and a stream without delimiters yields none.
    const size_t end = i + 1 < cuts.size() ? cuts[i + 1] : stream.size();
    units.emplace_back(stream.begin() + cuts[i], stream.begin() + end);
  }
  return units;
}

std::vector<std::vector<uint8_t>> read_ivf_frames(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> frames;
  if (file.size() < 32) return frames;
  // Skips the 32-byte file header. Each frame then has a 12-byte header that begins with its size,
  // little-endian; a frame cut short at the end is dropped.
  size_t at = 32;
  while (at + 12 <= file.size()) {
    const uint32_t size = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
    at += 12;
    if (at + size > file.size()) break;
    frames.emplace_back(file.begin() + at, file.begin() + at + size);
    at += size;
  }
  return frames;
}

void BitWriter::bits(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (bit_ == 0) bytes_.push_back(0);
    if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> bit_);
    bit_ = (bit_ + 1) & 7;
  }
}

// Writes v + 1 in binary after as many zeros as it has bits beyond the first: 3 becomes 4, so 00
// and then 100. The sum is 64-bit so that the largest v does not wrap to 0.
void BitWriter::ue(uint32_t v) {
  const uint64_t code = uint64_t{v} + 1;
  int len = 0;
  while ((code >> len) > 1) ++len;
  bits(0, len);
  for (int i = len; i >= 0; --i) bits(static_cast<uint32_t>((code >> i) & 1), 1);
}

// Maps 1, -1, 2, -2 to 1, 2, 3, 4, and 0 to 0.
void BitWriter::se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }

void BitWriter::trailing() {
  bits(1, 1);
  while (bit_ != 0) bits(0, 1);
}

std::vector<uint8_t> BitWriter::nal(uint8_t type, uint8_t tid_plus1) const {
  std::vector<uint8_t> out = {0, 0, 0, 1, static_cast<uint8_t>(type << 1), tid_plus1};
  int zeros = 0;
  for (uint8_t b : bytes_) {
    // Inserts a 3 so that the payload can't imitate a start code: 00 00 01 goes out as 00 00 03
    // 01.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace kvtest

// Streams and references for the decoding tests: the folder that
// tests/fixtures/decode/make.sh filled before the tests ran, access-unit
// splitting, IVF reading, and a bit writer for hand-built HEVC units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// The fixture folder in Windows form (KELVARON_TEST_DECODE_DIR); empty when unset.
std::wstring decode_dir();
// A whole fixture file; empty when missing.
std::vector<uint8_t> decode_file(const std::string& name);

// Cuts an Annex B stream at its access-unit delimiters (H.264 type 9, HEVC
// type 35); each piece starts with its delimiter's start code.
std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t>& stream, bool hevc);
// The frames of an IVF file.
std::vector<std::vector<uint8_t>> read_ivf_frames(const std::vector<uint8_t>& file);

// Most significant bit first, with Exp-Golomb codes; nal() wraps the bits
// as one NAL unit with its start code and emulation prevention.
class BitWriter {
 public:
  void bits(uint32_t value, int n);
  void flag(bool v) { bits(v ? 1 : 0, 1); }
  void ue(uint32_t v);
  void se(int32_t v);
  void trailing();  // rbsp_trailing_bits
  size_t size_bits() const { return bytes_.size() * 8 - (bit_ ? 8 - bit_ : 0); }
  std::vector<uint8_t> nal(uint8_t type, uint8_t temporal_id_plus1 = 1) const;

 private:
  std::vector<uint8_t> bytes_;
  int bit_ = 0;  // bits used in the last byte
};

}  // namespace kvtest

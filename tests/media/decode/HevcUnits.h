// Hand-built HEVC parameter sets and slice headers for the parser and
// decoder tests: what x265 never writes (tiles, long-term pictures, limits).
#pragma once

#include <cstdint>
#include <vector>

#include "support/DecodeTestSupport.h"

namespace kvtest {

struct SpsSpec {
  uint32_t id = 0;
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t chroma = 1;
  uint32_t luma_depth_minus8 = 0;
  uint32_t poc_bits_minus4 = 4;
  uint32_t buffering_minus1 = 0;
  uint32_t min_cb_minus3 = 0;
  uint32_t diff_cb = 3;  // CTB 64
  uint32_t long_term_sps = 0;
  bool long_term = false;
  bool extension_4bits = false;
};

struct PpsSpec {
  uint32_t id = 0;
  uint32_t sps_id = 0;
  bool tiles = false;
  uint32_t cols_minus1 = 0;
  uint32_t rows_minus1 = 0;
  bool uniform = true;
  int32_t init_qp_minus26 = 0;
};

struct SliceSpec {
  uint8_t nal_type = 19;  // IDR_W_RADL
  uint32_t slice_type = 2;
  uint32_t pps_id = 0;
  uint32_t poc_lsb = 0;
  uint32_t long_term_pics = 0;  // each: poc lsb 0, used, no MSB
  int explicit_negatives = -1;  // >= 0: the slice codes its own set of that many previous pictures
  size_t data_bytes = 16;       // slice data after the header
};

// One reference set in the SPS: the previous picture, used.
inline std::vector<uint8_t> build_sps(const SpsSpec& s) {
  BitWriter w;
  w.bits(0, 4);  // vps id
  w.bits(0, 3);  // max sub layers minus1
  w.flag(true);
  w.bits(0, 2);
  w.flag(false);
  w.bits(1, 5);  // Main
  w.bits(0x60000000, 32);
  w.bits(0x9, 4);
  w.bits(0, 32);
  w.bits(0, 11);
  w.flag(false);
  w.bits(93, 8);
  w.ue(s.id);
  w.ue(s.chroma);
  if (s.chroma == 3) w.flag(false);
  w.ue(s.width);
  w.ue(s.height);
  w.flag(false);  // conformance window
  w.ue(s.luma_depth_minus8);
  w.ue(s.luma_depth_minus8);
  w.ue(s.poc_bits_minus4);
  w.flag(true);
  w.ue(s.buffering_minus1);
  w.ue(0);
  w.ue(0);
  w.ue(s.min_cb_minus3);
  w.ue(s.diff_cb);
  w.ue(0);
  w.ue(3);
  w.ue(1);
  w.ue(1);
  w.flag(false);  // scaling lists
  w.flag(false);  // amp
  w.flag(true);   // sao
  w.flag(false);  // pcm
  w.ue(1);        // one short-term set
  w.ue(1);
  w.ue(0);
  w.ue(0);
  w.flag(true);
  w.flag(s.long_term);
  if (s.long_term) {
    w.ue(s.long_term_sps);
    for (uint32_t i = 0; i < s.long_term_sps; ++i) {
      w.bits(i, s.poc_bits_minus4 + 4);
      w.flag(true);
    }
  }
  w.flag(false);  // temporal mvp
  w.flag(true);   // strong intra smoothing
  w.flag(false);  // vui
  w.flag(s.extension_4bits);
  if (s.extension_4bits) {
    w.bits(0, 4);
    w.bits(1, 4);
  }
  w.trailing();
  return w.nal(33);
}

inline std::vector<uint8_t> build_pps(const PpsSpec& p) {
  BitWriter w;
  w.ue(p.id);
  w.ue(p.sps_id);
  w.flag(false);
  w.flag(false);
  w.bits(0, 3);
  w.flag(false);
  w.flag(false);
  w.ue(0);
  w.ue(0);
  w.se(p.init_qp_minus26);
  w.flag(false);
  w.flag(false);
  w.flag(false);
  w.se(0);
  w.se(0);
  w.flag(false);
  w.flag(false);
  w.flag(false);
  w.flag(false);
  w.flag(p.tiles);
  w.flag(false);
  if (p.tiles) {
    w.ue(p.cols_minus1);
    w.ue(p.rows_minus1);
    w.flag(p.uniform);
    if (!p.uniform) {
      for (uint32_t i = 0; i < p.cols_minus1; ++i) w.ue(0);
      for (uint32_t i = 0; i < p.rows_minus1; ++i) w.ue(0);
    }
    w.flag(true);
  }
  w.flag(true);   // loop filter across slices
  w.flag(false);  // deblocking control
  w.flag(false);  // scaling list data
  w.flag(false);
  w.ue(0);
  w.flag(false);
  w.flag(false);  // extension
  w.trailing();
  return w.nal(34);
}

inline std::vector<uint8_t> build_slice(const SliceSpec& c, const SpsSpec& s) {
  BitWriter w;
  w.flag(true);
  if (c.nal_type >= 16 && c.nal_type <= 23) w.flag(false);
  w.ue(c.pps_id);
  w.ue(c.slice_type);
  if (c.nal_type != 19 && c.nal_type != 20) {
    w.bits(c.poc_lsb, s.poc_bits_minus4 + 4);
    w.flag(c.explicit_negatives < 0);  // else the SPS's only set
    if (c.explicit_negatives >= 0) {
      w.flag(false);  // not predicted
      w.ue(static_cast<uint32_t>(c.explicit_negatives));
      w.ue(0);
      for (int i = 0; i < c.explicit_negatives; ++i) {
        w.ue(0);
        w.flag(true);
      }
    }
    if (s.long_term) {
      if (s.long_term_sps > 0) w.ue(0);
      w.ue(c.long_term_pics);
      for (uint32_t i = 0; i < c.long_term_pics; ++i) {
        w.bits(0, s.poc_bits_minus4 + 4);
        w.flag(true);
        w.flag(false);
      }
    }
  }
  w.trailing();
  std::vector<uint8_t> nal = w.nal(c.nal_type);
  for (size_t i = 0; i < c.data_bytes; ++i) nal.push_back(static_cast<uint8_t>(0x80 | (i & 0x3F)));
  return nal;
}

inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kvtest

/*
 * Cuts an HEVC byte stream into NAL units and reads parameter sets and the front part of slice
 * segment headers out of them. Payload bytes first lose their emulation prevention bytes, then go
 * through a bit reader that remembers running past the end, so parsers can read several fields and
 * test for failure once. Parameter sets land in a store indexed by their ids, and a slice header
 * is read against that store: its PPS id leads to a PPS, which leads to an SPS. Both sets must
 * therefore have been parsed before the slice that uses them, since field widths and even the
 * presence of fields depend on them.
 */
#include "media/decode/HevcParser.h"

#include <cstring>

namespace kelvaron {

// ---- Annex B and RBSP --------------------------------------------------------

std::vector<NalUnit> split_annexb(const uint8_t* data, uint64_t length) {
  // The returned units point into the caller's buffer and copy nothing, so they are usable only
  // while that buffer lives unchanged. Bytes before the first start code are ignored, and null or
  // very short input gives an empty list.
  std::vector<NalUnit> units;
  if (!data || length < 4) return units;
  // Trailing zeros are cut because a four-byte start code is found by its last three bytes, which
  // leaves its leading zero at the end of the unit before. A NAL unit itself does not end in a
  // zero byte, so no payload is lost. What is shorter than the two-byte header is dropped.
  auto emit = [&](uint64_t start, uint64_t end) {
    uint64_t size = end - start;
    while (size > 2 && data[start + size - 1] == 0) --size;
    if (size < 2) return;
    NalUnit unit;
    unit.data = data + start;
    unit.size = size;
    // The two header bytes hold six bits of type, six of layer and three of temporal id plus one.
    // For 0x42 0x01 that gives type 33, layer 0 and temporal id 0.
    unit.nal_unit_type = (data[start] >> 1) & 0x3F;
    unit.nuh_layer_id = static_cast<uint8_t>(((data[start] & 1) << 5) | (data[start + 1] >> 3));
    const uint8_t tid_plus1 = data[start + 1] & 7;
    // A stored value of 0 is not legal in HEVC; it is mapped to 0 here instead of wrapping below
    // zero.
    unit.temporal_id = tid_plus1 ? tid_plus1 - 1 : 0;
    units.push_back(unit);
  };
  bool in_unit = false;
  uint64_t start = 0;
  uint64_t p = 0;
  while (p + 2 < length) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      if (in_unit) emit(start, p);
      in_unit = true;
      start = p + 3;
      p += 3;
    } else {
      ++p;
    }
  }
  // The last unit has no start code after it, so the end of the buffer closes it.
  if (in_unit && start <= length) emit(start, length);
  return units;
}

// Drops each 3 that follows two zeros: 00 00 03 01 becomes 00 00 01. Bit positions in the result
// therefore differ from those in the stream wherever such a byte was removed.
std::vector<uint8_t> hevc_rbsp(const uint8_t* payload, uint64_t length) {
  std::vector<uint8_t> out;
  out.reserve(length);
  int zeros = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t b = payload[i];
    if (b == 3 && zeros >= 2) {
      zeros = 0;
      // The byte after an emulation-prevention byte is taken as it is.
      if (++i < length) {
        out.push_back(payload[i]);
        // The zero count restarts with this byte, so that in 00 00 03 00 00 03 the second 3 is
        // recognised as well and four zeros come out.
        zeros = payload[i] == 0 ? 1 : 0;
      }
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Takes a whole NAL unit and skips its two header bytes. Null or header-only input leaves no bits,
// so the first read reports an overrun.
RbspReader::RbspReader(const uint8_t* nal, uint64_t length) {
  if (nal && length > 2) bytes_ = hevc_rbsp(nal + 2, length - 2);
  size_ = static_cast<uint64_t>(bytes_.size()) * 8;
}

// Wraps bytes as they are, with no header skipped and no emulation prevention removed, for data
// that is already plain.
RbspReader RbspReader::raw(const uint8_t* bytes, uint64_t length) {
  RbspReader r;
  if (bytes && length) r.bytes_.assign(bytes, bytes + length);
  r.size_ = static_cast<uint64_t>(r.bytes_.size()) * 8;
  return r;
}

// Reads most significant bit first: three bits from 0xA5 (1010 0101) give 5. A request that does
// not fit consumes everything left, returns 0 and sets the overrun flag. The 0 looks like a real
// value, so callers have to test the flag before relying on what they read.
uint32_t RbspReader::read_bits(int n) {
  if (n <= 0) return 0;
  if (n > 32 || position_ + static_cast<uint64_t>(n) > size_) {
    overrun_ = true;
    position_ = size_;
    return 0;
  }
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t byte = bytes_[position_ >> 3];
    value = (value << 1) | ((byte >> (7 - (position_ & 7))) & 1);
    ++position_;
  }
  return value;
}

// Unsigned Exp-Golomb: count the zeros before the first one bit, then read that many bits more.
// For 00101 there are two zeros and the suffix 01, so the value is 4 - 1 + 1 = 4.
uint32_t RbspReader::read_ue() {
  int zeros = 0;
  for (;;) {
    if (position_ >= size_) {
      overrun_ = true;
      position_ = size_;
      return 0;
    }
    if (read_bits(1)) break;
    // With 31 zeros the largest value is 2^32 - 2, which still fits the return type; a 32nd zero
    // could exceed it and is treated as an overrun.
    if (++zeros == 32) {
      overrun_ = true;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  const uint32_t bits = read_bits(zeros);
  if (overrun_) return 0;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits);
}

// Maps unsigned codes to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2. The 64-bit copy keeps
// k + 1 from wrapping before it is halved.
int32_t RbspReader::read_se() {
  const uint64_t k = read_ue();
  if (k & 1) return static_cast<int32_t>((k + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

// Shares the failure rule of read_bits: going past the end moves to the end and sets the flag, so
// a later read of even one bit fails too.
void RbspReader::skip(uint64_t n) {
  if (position_ + n > size_) {
    overrun_ = true;
    position_ = size_;
    return;
  }
  position_ += n;
}

// Gives the bits needed to number n items from 0: 5 items need 3 bits, 1 item needs none. The
// 64-bit shift lets the loop end for n above 2^31, where a 32-bit one would not get there.
int ceil_log2(uint32_t n) {
  int bits = 0;
  while ((uint64_t{1} << bits) < n) ++bits;
  return bits;
}

// ---- Scaling lists -------------------------------------------------------------

namespace {

// ITU-T H.265 Table 7-6, in coded order.
constexpr uint8_t kDefaultIntra8x8[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
// Used for matrix ids 3 to 5, the intra table for 0 to 2. Both also serve the two larger transform
// sizes, whose lists hold 64 coded values as well.
constexpr uint8_t kDefaultInter8x8[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 20,
    20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28,
    28, 28, 28, 28, 28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};

// Fills the lists in coded order, because a list may copy an earlier one of the same size. On
// failure the lists are partly overwritten, so the caller has to discard the set they belong to.
bool parse_scaling_list_data(RbspReader& r, ScalingLists* s) {
  default_scaling_lists(s);
  for (int size_id = 0; size_id < 4; ++size_id) {
    const int coefs = size_id == 0 ? 16 : 64;
    // Size 3 codes only matrices 0 and 3, one for intra and one for inter, so ids advance by 3
    // there and reference distances are scaled by the same step.
    const int step = size_id == 3 ? 3 : 1;
    for (int matrix_id = 0; matrix_id < 6; matrix_id += step) {
      const int index = size_id * 6 + matrix_id;
      if (!r.read_flag()) {
        const uint32_t delta = r.read_ue();
        if (r.overrun()) return false;
        // Distance 0 selects the default list, which is already in place from the call at the top,
        // DC value included.
        if (delta == 0) continue;
        // The reference must not lie before matrix 0 of this size. For size 3, matrix 3, the only
        // nonzero distance allowed is 1, giving index 18 + 3 - 3 = 18.
        if (delta > static_cast<uint32_t>(matrix_id / step)) return false;
        const int ref = size_id * 6 + matrix_id - static_cast<int>(delta) * step;
        std::memcpy(s->lists[index], s->lists[ref], sizeof s->lists[index]);
        if (size_id >= 2) s->dc[index] = s->dc[ref];
      } else {
        // Coefficients are coded as differences from the previous one, starting at 8, or at the DC
        // value for the two larger sizes.
        int next = 8;
        if (size_id >= 2) {
          const int32_t dc_minus8 = r.read_se();
          // Keeps the DC value within 1 to 255, so it fits a byte and is not zero.
          if (dc_minus8 < -7 || dc_minus8 > 247) return false;
          next = dc_minus8 + 8;
          s->dc[index] = static_cast<uint8_t>(next);
        }
        for (int i = 0; i < coefs; ++i) {
          const int32_t delta = r.read_se();
          // Wraps into 0 to 255. The second addition is needed because % keeps the sign: 8 - 10 =
          // -2 stays -2 after the first %, then becomes 254.
          next = ((next + delta) % 256 + 256) % 256;
          s->lists[index][i] = static_cast<uint8_t>(next);
        }
      }
      if (r.overrun()) return false;
    }
  }
  return !r.overrun();
}

// ---- Reference picture sets ---------------------------------------------------

bool parse_st_ref_pic_set(RbspReader& r, int idx, int num_sets, const ShortTermRps* sets, ShortTermRps* out) {
  *out = ShortTermRps{};
  // The first set has nothing to be predicted from, so no flag is coded for it. An idx equal to
  // num_sets means the set is coded in a slice header rather than in the SPS.
  const bool predicted = idx > 0 && r.read_flag();
  if (predicted) {
    uint32_t delta_idx_minus1 = 0;
    // Inside the SPS the reference is simply the previous set. A slice header may reach further
    // back: with 8 sets and a coded value of 2 the reference is 8 - 3 = 5.
    if (idx == num_sets) delta_idx_minus1 = r.read_ue();
    const int64_t ref_idx = static_cast<int64_t>(idx) - (static_cast<int64_t>(delta_idx_minus1) + 1);
    if (ref_idx < 0) return false;
    const uint32_t sign = r.read_bits(1);
    const uint32_t abs_minus1 = r.read_ue();
    if (abs_minus1 > 32767 || r.overrun()) return false;
    const ShortTermRps& ref = sets[ref_idx];
    const int num_delta = ref.num_negative_pics + ref.num_positive_pics;
    // Bounds the flag arrays below, which need one slot more than the reference set has pictures;
    // the extra last slot stands for the picture that owns the reference set.
    if (num_delta > kHevcMaxRpsPics) return false;
    out->ref_num_delta_pocs = static_cast<uint8_t>(num_delta);
    uint8_t used[kHevcMaxRpsPics + 1] = {};
    uint8_t use_delta[kHevcMaxRpsPics + 1] = {};
    for (int j = 0; j <= num_delta; ++j) {
      used[j] = r.read_flag();
      // The second flag is coded only when the first is clear. A picture with both clear is left
      // out of the new set, while one with only the second set is kept for later pictures but not
      // used by this one.
      use_delta[j] = used[j] ? 1 : r.read_flag();
    }
    if (r.overrun()) return false;
    // The shift applied to every reference delta. The sign bit turns 1 into -1, and the coded
    // magnitude is one less than the real one, so the shift is never zero.
    const int32_t delta_rps = (1 - 2 * static_cast<int32_t>(sign)) * (static_cast<int32_t>(abs_minus1) + 1);
    const int neg = ref.num_negative_pics;
    const int pos = ref.num_positive_pics;
    int i = 0;
    auto put_s0 = [&](int32_t poc, uint8_t flag) {
      if (i >= kHevcMaxRpsPics) return false;
      out->delta_poc_s0[i] = poc;
      out->used_s0[i++] = flag;
      return true;
    };
    // The three steps yield negative deltas nearest first, without sorting: shifted positives from
    // the farthest down, then the shift itself, then shifted negatives. With negatives -1 and -2,
    // positive 1 and shift -1, the positive becomes 0 and drops out, and the result is -1, -2, -3
    // if all are kept. Flags are indexed with the negatives first, then the positives.
    for (int j = pos - 1; j >= 0; --j) {
      const int32_t d = ref.delta_poc_s1[j] + delta_rps;
      if (d < 0 && use_delta[neg + j] && !put_s0(d, used[neg + j])) return false;
    }
    if (delta_rps < 0 && use_delta[num_delta] && !put_s0(delta_rps, used[num_delta])) return false;
    for (int j = 0; j < neg; ++j) {
      const int32_t d = ref.delta_poc_s0[j] + delta_rps;
      if (d < 0 && use_delta[j] && !put_s0(d, used[j])) return false;
    }
    out->num_negative_pics = static_cast<uint8_t>(i);
    i = 0;
    auto put_s1 = [&](int32_t poc, uint8_t flag) {
      if (i >= kHevcMaxRpsPics) return false;
      out->delta_poc_s1[i] = poc;
      out->used_s1[i++] = flag;
      return true;
    };
    // The mirror image for positive deltas, again nearest first. With negatives -1 and -2,
    // positive 1 and shift 3, the order is 1, 2, 3, 4.
    for (int j = neg - 1; j >= 0; --j) {
      const int32_t d = ref.delta_poc_s0[j] + delta_rps;
      if (d > 0 && use_delta[j] && !put_s1(d, used[j])) return false;
    }
    if (delta_rps > 0 && use_delta[num_delta] && !put_s1(delta_rps, used[num_delta])) return false;
    for (int j = 0; j < pos; ++j) {
      const int32_t d = ref.delta_poc_s1[j] + delta_rps;
      if (d > 0 && use_delta[neg + j] && !put_s1(d, used[neg + j])) return false;
    }
    out->num_positive_pics = static_cast<uint8_t>(i);
    // Each list is bounded on its own above, but the total has to fit too, since this set may be
    // the reference of the next one.
    if (out->num_negative_pics + out->num_positive_pics > kHevcMaxRpsPics) return false;
    return !r.overrun();
  }
  const uint32_t neg = r.read_ue();
  const uint32_t pos = r.read_ue();
  // The counts are tested one by one before their sum, so that two huge values cannot wrap around
  // to a small total.
  if (neg > kHevcMaxRpsPics || pos > kHevcMaxRpsPics || neg + pos > kHevcMaxRpsPics || r.overrun()) return false;
  out->num_negative_pics = static_cast<uint8_t>(neg);
  out->num_positive_pics = static_cast<uint8_t>(pos);
  int32_t poc = 0;
  for (uint32_t i = 0; i < neg; ++i) {
    const uint32_t d = r.read_ue();
    if (d > 32767) return false;
    // Distances are relative to the previous entry and coded minus one: coded 0 and 1 give -1 and
    // -3. This keeps the list strictly descending and free of duplicates.
    poc -= static_cast<int32_t>(d) + 1;
    out->delta_poc_s0[i] = poc;
    out->used_s0[i] = r.read_flag();
  }
  // Positive deltas start again from the current picture, not from the last negative one.
  poc = 0;
  for (uint32_t i = 0; i < pos; ++i) {
    const uint32_t d = r.read_ue();
    if (d > 32767) return false;
    poc += static_cast<int32_t>(d) + 1;
    out->delta_poc_s1[i] = poc;
    out->used_s1[i] = r.read_flag();
  }
  return !r.overrun();
}

// ---- SPS ---------------------------------------------------------------------

bool skip_profile_tier_level(RbspReader& r, int max_sub_layers_minus1) {
  // 88 bits of general profile data and 8 of level, which are present whatever the number of
  // sub-layers.
  r.skip(96);
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = r.read_flag();
    level_present[i] = r.read_flag();
  }
  // Once there are sub-layers, the flag pairs are padded to eight: with two, 4 flag bits and 6
  // skipped pairs make 16 bits. Leaving the padding out would shift every later field.
  if (max_sub_layers_minus1 > 0)
    for (int i = max_sub_layers_minus1; i < 8; ++i) r.skip(2);
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
  return !r.overrun();
}

// cpb_cnt is one less than the number of entries, hence the inclusive loop.
bool skip_sub_layer_hrd(RbspReader& r, uint32_t cpb_cnt, bool sub_pic) {
  for (uint32_t j = 0; j <= cpb_cnt; ++j) {
    r.read_ue();
    r.read_ue();
    if (sub_pic) {
      r.read_ue();
      r.read_ue();
    }
    r.skip(1);
  }
  return !r.overrun();
}

// Nothing from this block is kept, but it has variable length and must be walked exactly to find
// the fields after it. The timing details are coded once if either the NAL or the VCL parameters
// are present, and each of the two then has its own entries per sub-layer.
bool skip_hrd(RbspReader& r, int max_sub_layers_minus1) {
  const bool nal = r.read_flag();
  const bool vcl = r.read_flag();
  bool sub_pic = false;
  if (nal || vcl) {
    sub_pic = r.read_flag();
    if (sub_pic) r.skip(19);
    r.skip(8);
    if (sub_pic) r.skip(4);
    r.skip(15);
  }
  for (int i = 0; i <= max_sub_layers_minus1; ++i) {
    const bool general = r.read_flag();
    // A rate fixed in general is also fixed within the sequence, so the second flag is coded only
    // when the first is clear.
    bool within = true;
    if (!general) within = r.read_flag();
    bool low_delay = false;
    if (within)
      r.read_ue();
    else
      low_delay = r.read_flag();
    uint32_t cpb_cnt = 0;
    if (!low_delay) {
      cpb_cnt = r.read_ue();
      // Also bounds the loop in skip_sub_layer_hrd, which would otherwise run on a count taken
      // straight from the stream.
      if (cpb_cnt > 31) return false;
    }
    if (r.overrun()) return false;
    if (nal && !skip_sub_layer_hrd(r, cpb_cnt, sub_pic)) return false;
    if (vcl && !skip_sub_layer_hrd(r, cpb_cnt, sub_pic)) return false;
  }
  return !r.overrun();
}

// Walked only to reach the SPS extension flags behind it. A failure here does not refuse the SPS;
// it ends up as a cleared fully_understood.
bool skip_vui(RbspReader& r, int max_sub_layers_minus1) {
  if (r.read_flag()) {  // aspect_ratio_info_present_flag
    // The value 255 announces an explicit ratio, two 16-bit numbers; other values are complete in
    // themselves.
    if (r.read_bits(8) == 255) r.skip(32);
  }
  if (r.read_flag()) r.skip(1);  // overscan
  if (r.read_flag()) {           // video signal type
    r.skip(4);
    if (r.read_flag()) r.skip(24);
  }
  if (r.read_flag()) {  // chroma location
    r.read_ue();
    r.read_ue();
  }
  r.skip(3);
  if (r.read_flag()) {  // default display window
    for (int i = 0; i < 4; ++i) r.read_ue();
  }
  if (r.read_flag()) {  // timing
    r.skip(64);
    if (r.read_flag()) r.read_ue();
    if (r.read_flag() && !skip_hrd(r, max_sub_layers_minus1)) return false;
  }
  if (r.read_flag()) {  // bitstream restriction
    r.skip(3);
    for (int i = 0; i < 5; ++i) r.read_ue();
  }
  return !r.overrun();
}

// Checks that parsing stopped exactly at the closing pattern, a one bit and then zeros to the end
// of the byte. More than 8 bits left, or a stray one, shows that some field was misread or not
// known.
bool check_trailing_bits(RbspReader& r) {
  const uint64_t left = r.bits_left();
  if (left < 1 || left > 8) return false;
  if (!r.read_flag()) return false;
  while (r.bits_left() > 0)
    if (r.read_flag()) return false;
  return !r.overrun();
}

// Reads what follows the mandatory SPS fields. The result feeds fully_understood and does not
// decide whether the set is stored.
bool parse_sps_tail(RbspReader& r, HevcSps* sps) {
  if (r.read_flag() && !skip_vui(r, sps->sps_max_sub_layers_minus1)) return false;
  bool others = false;
  if (r.read_flag()) {  // sps_extension_present_flag
    sps->sps_range_extension_flag = r.read_flag();
    // Seven further extension bits. Their payload is not parsed, so if one is set the end of the
    // data cannot be verified and the tail counts as not understood.
    others = r.read_bits(7) != 0;
    if (sps->sps_range_extension_flag) {
      sps->transform_skip_rotation_enabled_flag = r.read_flag();
      sps->transform_skip_context_enabled_flag = r.read_flag();
      sps->implicit_rdpcm_enabled_flag = r.read_flag();
      sps->explicit_rdpcm_enabled_flag = r.read_flag();
      sps->extended_precision_processing_flag = r.read_flag();
      sps->intra_smoothing_disabled_flag = r.read_flag();
      sps->high_precision_offsets_enabled_flag = r.read_flag();
      sps->persistent_rice_adaptation_enabled_flag = r.read_flag();
      sps->cabac_bypass_alignment_enabled_flag = r.read_flag();
    }
  }
  if (r.overrun() || others) return false;
  return check_trailing_bits(r);
}

// Needs transform_skip_enabled_flag from the main part of the PPS, because that decides whether
// the first range extension field is coded.
bool parse_pps_tail(RbspReader& r, HevcPps* pps) {
  bool others = false;
  if (r.read_flag()) {
    pps->pps_range_extension_flag = r.read_flag();
    others = r.read_bits(7) != 0;
    if (pps->pps_range_extension_flag) {
      if (pps->transform_skip_enabled_flag) {
        const uint32_t v = r.read_ue();
        if (v > 3) return false;
        pps->log2_max_transform_skip_block_size_minus2 = static_cast<uint8_t>(v);
      }
      pps->cross_component_prediction_enabled_flag = r.read_flag();
      pps->chroma_qp_offset_list_enabled_flag = r.read_flag();
      if (pps->chroma_qp_offset_list_enabled_flag) {
        const uint32_t depth = r.read_ue();
        if (depth > 3) return false;
        pps->diff_cu_chroma_qp_offset_depth = static_cast<uint8_t>(depth);
        const uint32_t len = r.read_ue();
        if (len > 5) return false;
        pps->chroma_qp_offset_list_len_minus1 = static_cast<uint8_t>(len);
        // len is the count minus one, so at most six offset pairs are read.
        for (uint32_t i = 0; i <= len; ++i) {
          const int32_t cb = r.read_se();
          const int32_t cr = r.read_se();
          if (cb < -12 || cb > 12 || cr < -12 || cr > 12) return false;
          pps->cb_qp_offset_list[i] = static_cast<int8_t>(cb);
          pps->cr_qp_offset_list[i] = static_cast<int8_t>(cr);
        }
      }
      const uint32_t luma = r.read_ue();
      const uint32_t chroma = r.read_ue();
      if (luma > 6 || chroma > 6) return false;
      pps->log2_sao_offset_scale_luma = static_cast<uint8_t>(luma);
      pps->log2_sao_offset_scale_chroma = static_cast<uint8_t>(chroma);
    }
  }
  if (r.overrun() || others) return false;
  return check_trailing_bits(r);
}

}  // namespace

// Lists are indexed by size * 6 + matrix: size 1, matrix 3 is entry 9 and gets the inter table.
// The smallest size is flat at 16, and DC values are 16 throughout, also for sizes that do not use
// one.
void default_scaling_lists(ScalingLists* lists) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    for (int matrix_id = 0; matrix_id < 6; ++matrix_id) {
      uint8_t* list = lists->lists[size_id * 6 + matrix_id];
      if (size_id == 0)
        std::memset(list, 16, 64);
      else
        std::memcpy(list, matrix_id < 3 ? kDefaultIntra8x8 : kDefaultInter8x8, 64);
      lists->dc[size_id * 6 + matrix_id] = 16;
    }
  }
}

// Clears the slots in place, so the store keeps its memory and references into it stay valid while
// their contents change.
void HevcParamStore::reset() {
  for (HevcSps& s : sps) s = HevcSps{};
  for (HevcPps& p : pps) p = HevcPps{};
}

// Returns false and keeps the old set of that id when a mandatory field is out of range or
// missing. Trouble in the tail still stores the set and returns true, so callers that need
// certainty must look at fully_understood as well.
bool parse_sps(HevcParamStore* store, const NalUnit& nal) {
  if (!store || !nal.data || nal.size <= 2 || nal.nal_unit_type != kHevcNalSps) return false;
  RbspReader r(nal.data, nal.size);
  // A few kilobytes: built aside so that a refused set leaves the slot alone.
  auto sps = std::make_unique<HevcSps>();
  HevcSps& s = *sps;
  s.sps_video_parameter_set_id = static_cast<uint8_t>(r.read_bits(4));
  const uint32_t max_sub = r.read_bits(3);
  // Also keeps the sub-layer loops within the eight-entry arrays of skip_profile_tier_level.
  if (max_sub > 6) return false;
  s.sps_max_sub_layers_minus1 = static_cast<uint8_t>(max_sub);
  r.skip(1);
  if (!skip_profile_tier_level(r, static_cast<int>(max_sub))) return false;
  const uint32_t id = r.read_ue();
  if (id > 15) return false;
  s.sps_seq_parameter_set_id = static_cast<uint8_t>(id);
  const uint32_t chroma = r.read_ue();
  if (chroma > 3) return false;
  s.chroma_format_idc = static_cast<uint8_t>(chroma);
  if (chroma == 3) s.separate_colour_plane_flag = r.read_flag();
  s.pic_width_in_luma_samples = r.read_ue();
  s.pic_height_in_luma_samples = r.read_ue();
  // Both sides are checked before any later arithmetic uses them, such as the block count in the
  // slice header.
  for (uint32_t side : {s.pic_width_in_luma_samples, s.pic_height_in_luma_samples})
    if (side < kHevcMinPictureSide || side > kHevcMaxPictureSide) return false;
  if (r.read_flag()) {
    // Cropping offsets are coded in chroma sample units and stored in luma samples. In 4:2:0, a
    // picture 1088 high with a bottom offset of 4 loses 8 rows and shows 1080.
    const uint32_t sub_w = (chroma == 1 || chroma == 2) ? 2 : 1;
    const uint32_t sub_h = chroma == 1 ? 2 : 1;
    const uint32_t left = r.read_ue(), right = r.read_ue(), top = r.read_ue(), bottom = r.read_ue();
    if (left > kHevcMaxPictureSide || right > kHevcMaxPictureSide || top > kHevcMaxPictureSide ||
        bottom > kHevcMaxPictureSide)
      return false;
    s.conf_win_left = left * sub_w;
    s.conf_win_right = right * sub_w;
    s.conf_win_top = top * sub_h;
    s.conf_win_bottom = bottom * sub_h;
  }
  const uint32_t depth_luma = r.read_ue();
  const uint32_t depth_chroma = r.read_ue();
  if (depth_luma > 8 || depth_chroma > 8) return false;
  s.bit_depth_luma_minus8 = static_cast<uint8_t>(depth_luma);
  s.bit_depth_chroma_minus8 = static_cast<uint8_t>(depth_chroma);
  const uint32_t poc_bits = r.read_ue();
  // Limits the picture order count LSB field to 4 to 16 bits.
  if (poc_bits > 12) return false;
  s.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(poc_bits);
  const bool ordering_all = r.read_flag();
  // Values are coded for each sub-layer or only for the highest. Every pass overwrites the last,
  // so what remains belongs to the highest sub-layer in both cases.
  for (uint32_t i = ordering_all ? 0 : max_sub; i <= max_sub; ++i) {
    const uint32_t buffering = r.read_ue();
    const uint32_t reorder = r.read_ue();
    r.read_ue();
    if (buffering > 15 || reorder > buffering) return false;
    s.sps_max_dec_pic_buffering_minus1 = static_cast<uint8_t>(buffering);
    s.sps_max_num_reorder_pics = static_cast<uint8_t>(reorder);
  }
  const uint32_t min_cb = r.read_ue();
  const uint32_t diff_cb = r.read_ue();
  const uint32_t min_tb = r.read_ue();
  const uint32_t diff_tb = r.read_ue();
  // The sum of the first two sets the coding tree block size: 1 to 3 gives 16 to 64 luma samples,
  // since the smallest coding block starts at 8.
  if (min_cb > 3 || diff_cb > 3 || min_cb + diff_cb < 1 || min_cb + diff_cb > 3 || min_tb > 3 || diff_tb > 3)
    return false;
  s.log2_min_luma_coding_block_size_minus3 = static_cast<uint8_t>(min_cb);
  s.log2_diff_max_min_luma_coding_block_size = static_cast<uint8_t>(diff_cb);
  s.log2_min_luma_transform_block_size_minus2 = static_cast<uint8_t>(min_tb);
  s.log2_diff_max_min_luma_transform_block_size = static_cast<uint8_t>(diff_tb);
  s.max_transform_hierarchy_depth_inter = static_cast<uint8_t>(r.read_ue());
  s.max_transform_hierarchy_depth_intra = static_cast<uint8_t>(r.read_ue());
  s.scaling_list_enabled_flag = r.read_flag();
  if (s.scaling_list_enabled_flag) {
    s.sps_scaling_list_data_present_flag = r.read_flag();
    if (s.sps_scaling_list_data_present_flag) {
      if (!parse_scaling_list_data(r, &s.scaling)) return false;
    } else {
      // Enabled lists without data in the SPS mean the default lists, not flat ones.
      default_scaling_lists(&s.scaling);
    }
  }
  s.amp_enabled_flag = r.read_flag();
  s.sample_adaptive_offset_enabled_flag = r.read_flag();
  s.pcm_enabled_flag = r.read_flag();
  if (s.pcm_enabled_flag) {
    s.pcm_sample_bit_depth_luma_minus1 = static_cast<uint8_t>(r.read_bits(4));
    s.pcm_sample_bit_depth_chroma_minus1 = static_cast<uint8_t>(r.read_bits(4));
    s.log2_min_pcm_luma_coding_block_size_minus3 = static_cast<uint8_t>(r.read_ue());
    s.log2_diff_max_min_pcm_luma_coding_block_size = static_cast<uint8_t>(r.read_ue());
    s.pcm_loop_filter_disabled_flag = r.read_flag();
  }
  const uint32_t sets = r.read_ue();
  if (sets > kHevcMaxShortTermSets) return false;
  s.num_short_term_ref_pic_sets = static_cast<uint8_t>(sets);
  // Order matters: a set may be predicted from the one before it, so the array being filled is
  // also passed as the source.
  for (uint32_t i = 0; i < sets; ++i)
    if (!parse_st_ref_pic_set(r, static_cast<int>(i), static_cast<int>(sets), s.st_rps, &s.st_rps[i])) return false;
  s.long_term_ref_pics_present_flag = r.read_flag();
  if (s.long_term_ref_pics_present_flag) {
    const uint32_t count = r.read_ue();
    if (count > kHevcMaxLongTermSps) return false;
    s.num_long_term_ref_pics_sps = static_cast<uint8_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
      s.lt_ref_pic_poc_lsb_sps[i] = static_cast<int32_t>(r.read_bits(poc_bits + 4));
      s.used_by_curr_pic_lt_sps_flag[i] = r.read_flag();
    }
  }
  s.sps_temporal_mvp_enabled_flag = r.read_flag();
  s.strong_intra_smoothing_enabled_flag = r.read_flag();
  // Everything up to here is required, so an overrun refuses the set; from here on it only affects
  // fully_understood.
  if (r.overrun()) return false;
  s.fully_understood = parse_sps_tail(r, &s) ? 1 : 0;
  s.valid = 1;
  store->sps[id] = s;
  return true;
}

// The SPS id is checked for range only, not for presence. A PPS may thus arrive before its SPS,
// and the link is resolved when a slice header is read. As with the SPS, a refused set leaves the
// slot as it was.
bool parse_pps(HevcParamStore* store, const NalUnit& nal) {
  if (!store || !nal.data || nal.size <= 2 || nal.nal_unit_type != kHevcNalPps) return false;
  RbspReader r(nal.data, nal.size);
  auto pps = std::make_unique<HevcPps>();
  HevcPps& p = *pps;
  const uint32_t id = r.read_ue();
  if (id > 63) return false;
  p.pps_pic_parameter_set_id = static_cast<uint8_t>(id);
  const uint32_t sps_id = r.read_ue();
  if (sps_id > 15) return false;
  p.pps_seq_parameter_set_id = static_cast<uint8_t>(sps_id);
  p.dependent_slice_segments_enabled_flag = r.read_flag();
  p.output_flag_present_flag = r.read_flag();
  p.num_extra_slice_header_bits = static_cast<uint8_t>(r.read_bits(3));
  p.sign_data_hiding_enabled_flag = r.read_flag();
  p.cabac_init_present_flag = r.read_flag();
  const uint32_t l0 = r.read_ue();
  const uint32_t l1 = r.read_ue();
  if (l0 > 14 || l1 > 14) return false;
  p.num_ref_idx_l0_default_active_minus1 = static_cast<uint8_t>(l0);
  p.num_ref_idx_l1_default_active_minus1 = static_cast<uint8_t>(l1);
  const int32_t qp = r.read_se();
  if (qp < -62 || qp > 25) return false;
  p.init_qp_minus26 = static_cast<int8_t>(qp);
  p.constrained_intra_pred_flag = r.read_flag();
  p.transform_skip_enabled_flag = r.read_flag();
  p.cu_qp_delta_enabled_flag = r.read_flag();
  if (p.cu_qp_delta_enabled_flag) p.diff_cu_qp_delta_depth = static_cast<uint8_t>(r.read_ue());
  const int32_t cb = r.read_se();
  const int32_t cr = r.read_se();
  if (cb < -12 || cb > 12 || cr < -12 || cr > 12) return false;
  p.pps_cb_qp_offset = static_cast<int8_t>(cb);
  p.pps_cr_qp_offset = static_cast<int8_t>(cr);
  p.pps_slice_chroma_qp_offsets_present_flag = r.read_flag();
  p.weighted_pred_flag = r.read_flag();
  p.weighted_bipred_flag = r.read_flag();
  p.transquant_bypass_enabled_flag = r.read_flag();
  p.tiles_enabled_flag = r.read_flag();
  p.entropy_coding_sync_enabled_flag = r.read_flag();
  if (p.tiles_enabled_flag) {
    const uint32_t cols = r.read_ue();
    const uint32_t rows = r.read_ue();
    // Bounds the two size arrays filled below when the spacing is not uniform.
    if (cols > kHevcMaxTileColumns - 1 || rows > kHevcMaxTileRows - 1) return false;
    p.num_tile_columns_minus1 = static_cast<uint8_t>(cols);
    p.num_tile_rows_minus1 = static_cast<uint8_t>(rows);
    p.uniform_spacing_flag = r.read_flag();
    if (!p.uniform_spacing_flag) {
      // All sizes but the last are coded; the last column and row take what remains of the
      // picture.
      for (uint32_t i = 0; i < cols; ++i) p.column_width_minus1[i] = static_cast<uint16_t>(r.read_ue());
      for (uint32_t i = 0; i < rows; ++i) p.row_height_minus1[i] = static_cast<uint16_t>(r.read_ue());
    }
    p.loop_filter_across_tiles_enabled_flag = r.read_flag();
  }
  p.pps_loop_filter_across_slices_enabled_flag = r.read_flag();
  p.deblocking_filter_control_present_flag = r.read_flag();
  if (p.deblocking_filter_control_present_flag) {
    p.deblocking_filter_override_enabled_flag = r.read_flag();
    p.pps_deblocking_filter_disabled_flag = r.read_flag();
    // Offsets are coded only while the filter is on; with it disabled they keep their initial
    // values.
    if (!p.pps_deblocking_filter_disabled_flag) {
      const int32_t beta = r.read_se();
      const int32_t tc = r.read_se();
      if (beta < -6 || beta > 6 || tc < -6 || tc > 6) return false;
      p.pps_beta_offset_div2 = static_cast<int8_t>(beta);
      p.pps_tc_offset_div2 = static_cast<int8_t>(tc);
    }
  }
  p.pps_scaling_list_data_present_flag = r.read_flag();
  if (p.pps_scaling_list_data_present_flag && !parse_scaling_list_data(r, &p.scaling)) return false;
  p.lists_modification_present_flag = r.read_flag();
  p.log2_parallel_merge_level_minus2 = static_cast<uint8_t>(r.read_ue());
  p.slice_segment_header_extension_present_flag = r.read_flag();
  if (r.overrun()) return false;
  // The tail reads p again, so the main part has to be complete by now.
  p.fully_understood = parse_pps_tail(r, &p) ? 1 : 0;
  p.valid = 1;
  store->pps[id] = p;
  return true;
}

// ---- Slice segment header -------------------------------------------------------

bool parse_slice_header(const NalUnit& nal, const HevcParamStore& store, HevcSliceHeader* out) {
  // The output is reset before parsing, so a failed call leaves only the fields read up to that
  // point. Both parameter sets must be in the store already; otherwise the header cannot be read
  // and the result is false.
  if (!out) return false;
  *out = HevcSliceHeader{};
  if (!nal.data || nal.nal_unit_type > 31 || nal.size < 3) return false;
  RbspReader r(nal.data, nal.size);
  HevcSliceHeader& h = *out;
  const uint8_t type = nal.nal_unit_type;
  h.first_slice_segment_in_pic_flag = r.read_flag();
  // Types 16 to 23 are the random access range, the only ones that carry this flag.
  if (type >= 16 && type <= 23) h.no_output_of_prior_pics_flag = r.read_flag();
  const uint32_t pps_id = r.read_ue();
  if (pps_id > 63 || r.overrun()) return false;
  h.slice_pic_parameter_set_id = static_cast<uint8_t>(pps_id);
  const HevcPps& pps = store.pps[pps_id];
  if (!pps.valid || pps.pps_seq_parameter_set_id >= kHevcMaxSpsCount) return false;
  const HevcSps& sps = store.sps[pps.pps_seq_parameter_set_id];
  if (!sps.valid) return false;
  if (!h.first_slice_segment_in_pic_flag) {
    if (pps.dependent_slice_segments_enabled_flag) h.dependent_slice_segment_flag = r.read_flag();
    // The width of the address field depends on the number of coding tree blocks, with partial
    // ones at the edges counted. For 1920x1080 and 64-sample blocks that is 30 * 17 = 510 blocks,
    // so 9 bits.
    const uint32_t ctb_log2 = sps.log2_min_luma_coding_block_size_minus3 + 3u +
                              sps.log2_diff_max_min_luma_coding_block_size;
    const uint32_t ctb = 1u << ctb_log2;
    const uint32_t ctbs = ((sps.pic_width_in_luma_samples + ctb - 1) / ctb) *
                          ((sps.pic_height_in_luma_samples + ctb - 1) / ctb);
    if (ctbs >= 2) h.slice_segment_address = r.read_bits(ceil_log2(ctbs));
  }
  // A dependent segment repeats none of the fields below. They stay at their initial values here,
  // and the ones that apply are those of the preceding independent segment of the picture.
  if (h.dependent_slice_segment_flag) return !r.overrun();
  r.skip(pps.num_extra_slice_header_bits);
  h.slice_type = r.read_ue();
  if (h.slice_type > 2) return false;
  if (pps.output_flag_present_flag) r.skip(1);
  if (sps.separate_colour_plane_flag) r.skip(2);
  // IDR pictures code neither an order count nor reference sets, so those fields keep their
  // initial values.
  if (type != kHevcNalIdrWRadl && type != kHevcNalIdrNLp) {
    const int lsb_bits = sps.log2_max_pic_order_cnt_lsb_minus4 + 4;
    h.slice_pic_order_cnt_lsb = r.read_bits(lsb_bits);
    h.short_term_ref_pic_set_sps_flag = r.read_flag();
    const int sets = sps.num_short_term_ref_pic_sets;
    if (h.short_term_ref_pic_set_sps_flag) {
      if (sets == 0) return false;
      uint32_t idx = 0;
      // A single set needs no index. With 5 sets the field has 3 bits, so 5 to 7 can be coded and
      // are refused on the next line.
      if (sets > 1) idx = r.read_bits(ceil_log2(static_cast<uint32_t>(sets)));
      if (idx >= static_cast<uint32_t>(sets)) return false;
      h.short_term_ref_pic_set_idx = static_cast<uint8_t>(idx);
      h.st_rps = sps.st_rps[idx];
    } else {
      // Records how many bits the set takes up in this header, counted after emulation prevention
      // bytes are gone. It is not updated when the set comes from the SPS.
      const uint64_t before = r.position();
      if (!parse_st_ref_pic_set(r, sets, sets, sps.st_rps, &h.st_rps)) return false;
      h.st_rps_bits = static_cast<uint16_t>(r.position() - before);
    }
    if (sps.long_term_ref_pics_present_flag) {
      uint32_t num_sps = 0;
      if (sps.num_long_term_ref_pics_sps > 0) num_sps = r.read_ue();
      if (num_sps > sps.num_long_term_ref_pics_sps) return false;
      const uint32_t num_pics = r.read_ue();
      if (num_sps + num_pics > kHevcMaxLongTermPics || r.overrun()) return false;
      h.num_long_term_sps = static_cast<uint8_t>(num_sps);
      h.num_long_term_pics = static_cast<uint8_t>(num_pics);
      int32_t running = 0;
      for (uint32_t i = 0; i < num_sps + num_pics; ++i) {
        LongTermEntry& e = h.long_term[i];
        // The first num_sps entries pick candidates listed in the SPS; the others carry their LSB
        // value and flag in the slice header itself.
        if (i < num_sps) {
          uint32_t idx = 0;
          if (sps.num_long_term_ref_pics_sps > 1) idx = r.read_bits(ceil_log2(sps.num_long_term_ref_pics_sps));
          if (idx >= sps.num_long_term_ref_pics_sps) return false;
          e.poc_lsb_lt = sps.lt_ref_pic_poc_lsb_sps[idx];
          e.used_by_curr_pic_lt = sps.used_by_curr_pic_lt_sps_flag[idx];
        } else {
          e.poc_lsb_lt = static_cast<int32_t>(r.read_bits(lsb_bits));
          e.used_by_curr_pic_lt = r.read_flag();
        }
        // The cycle sums run separately over the SPS entries and the slice entries. Cycles 1 and 2
        // in the first group give 1 and 3; a cycle of 1 opening the second group gives 1, not 4.
        if (i == 0 || i == num_sps) running = 0;
        e.delta_poc_msb_present_flag = r.read_flag();
        if (e.delta_poc_msb_present_flag) {
          const uint32_t cycle = r.read_ue();
          // Bounds each step, which keeps the conversion to a signed value exact.
          if (cycle > (1u << 24)) return false;
          running += static_cast<int32_t>(cycle);
          e.delta_poc_msb_cycle_lt = running;
        }
        if (r.overrun()) return false;
      }
    }
    // Parsing ends here, well before the end of the header. The remaining fields are not needed on
    // this side, as short-slice decoding leaves them to the hardware.
    if (sps.sps_temporal_mvp_enabled_flag) h.slice_temporal_mvp_enabled_flag = r.read_flag();
  }
  return !r.overrun();
}

}  // namespace kelvaron

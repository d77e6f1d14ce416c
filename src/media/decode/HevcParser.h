// HEVC (ITU-T H.265, with the range extensions) byte-stream parsing: the
// Annex B splitter, the RBSP bit reader, the sequence and picture parameter
// sets and the leading part of a slice segment header. Syntax element names
// are the standard's. Slice data is never parsed, the VPS never.
//
// Every parse function reports failure by its result only and logs nothing:
// its input comes from a peer. A refused parameter set leaves the stored one
// of that id in place.
//
// Threads: plain data; the decoding thread owns its store.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvaron {

constexpr uint32_t kHevcMaxPictureSide = 16384;
constexpr uint32_t kHevcMinPictureSide = 8;
constexpr int kHevcMaxSpsCount = 16;
constexpr int kHevcMaxPpsCount = 64;
constexpr int kHevcMaxShortTermSets = 64;
constexpr int kHevcMaxRpsPics = 16;
constexpr int kHevcMaxLongTermSps = 32;
constexpr int kHevcMaxLongTermPics = 32;
constexpr int kHevcMaxTileColumns = 20;  // num_tile_columns_minus1 <= 19
constexpr int kHevcMaxTileRows = 22;     // num_tile_rows_minus1 <= 21

// HEVC NAL unit types the decoders and writers look at.
constexpr uint8_t kHevcNalRaslR = 9;
constexpr uint8_t kHevcNalBlaWLp = 16;
constexpr uint8_t kHevcNalIdrWRadl = 19;
constexpr uint8_t kHevcNalIdrNLp = 20;
constexpr uint8_t kHevcNalCra = 21;
constexpr uint8_t kHevcNalVps = 32;
constexpr uint8_t kHevcNalSps = 33;
constexpr uint8_t kHevcNalPps = 34;

// One NAL unit inside the caller's buffer (nothing is owned).
struct NalUnit {
  uint8_t nal_unit_type = 0;
  uint8_t nuh_layer_id = 0;
  uint8_t temporal_id = 0;  // nuh_temporal_id_plus1 - 1; a forbidden 0 reads as 0
  const uint8_t* data = nullptr;  // the first header byte
  uint64_t size = 0;              // from the header byte, trailing zero bytes removed
};

// Splits an Annex B byte stream at its 00 00 01 start codes. Bytes before
// the first start code are ignored; units of fewer than 2 bytes are dropped.
// Needs data and at least 4 bytes, else the result is empty.
std::vector<NalUnit> split_annexb(const uint8_t* data, uint64_t length);

// Bits of one NAL unit's payload (after its two-byte header), with the
// emulation-prevention bytes removed. A read past the end sets overrun,
// moves to the end and yields 0.
class RbspReader {
 public:
  // `nal` points at the unit's first header byte; `length` includes the header.
  RbspReader(const uint8_t* nal, uint64_t length);
  // Over bytes that are already RBSP (no header, no emulation prevention).
  static RbspReader raw(const uint8_t* bytes, uint64_t length);

  uint32_t read_bits(int n);  // n <= 32, most significant bit first
  bool read_flag() { return read_bits(1) != 0; }
  uint32_t read_ue();
  int32_t read_se();
  void skip(uint64_t n);

  uint64_t position() const { return position_; }
  uint64_t size() const { return size_; }
  uint64_t bits_left() const { return size_ - position_; }
  bool overrun() const { return overrun_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  RbspReader() = default;
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
  bool overrun_ = false;
};

// Removes the emulation-prevention bytes: an 03 after two or more zero bytes
// is dropped, and the byte after it is not checked.
std::vector<uint8_t> hevc_rbsp(const uint8_t* payload, uint64_t length);

struct ShortTermRps {
  uint8_t num_negative_pics = 0;
  uint8_t num_positive_pics = 0;
  int32_t delta_poc_s0[kHevcMaxRpsPics] = {};
  int32_t delta_poc_s1[kHevcMaxRpsPics] = {};
  uint8_t used_s0[kHevcMaxRpsPics] = {};
  uint8_t used_s1[kHevcMaxRpsPics] = {};
  uint8_t ref_num_delta_pocs = 0;  // NumDeltaPocs of the reference set, only for a predicted set
};

// 24 lists indexed sizeId x 6 + matrixId, coded (up-right diagonal) order;
// sizeId 0 uses the first 16 bytes. DC values matter for sizeId 2 and 3.
struct ScalingLists {
  uint8_t lists[24][64] = {};
  uint8_t dc[24] = {};
};

struct HevcSps {
  uint8_t valid = 0;
  uint8_t sps_seq_parameter_set_id = 0;
  uint8_t sps_video_parameter_set_id = 0;
  uint8_t sps_max_sub_layers_minus1 = 0;
  uint8_t chroma_format_idc = 1;
  uint8_t separate_colour_plane_flag = 0;
  uint32_t pic_width_in_luma_samples = 0;
  uint32_t pic_height_in_luma_samples = 0;
  uint32_t conf_win_left = 0;  // in luma samples
  uint32_t conf_win_right = 0;
  uint32_t conf_win_top = 0;
  uint32_t conf_win_bottom = 0;
  uint8_t bit_depth_luma_minus8 = 0;
  uint8_t bit_depth_chroma_minus8 = 0;
  uint8_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t sps_max_dec_pic_buffering_minus1 = 0;
  uint8_t sps_max_num_reorder_pics = 0;
  uint8_t log2_min_luma_coding_block_size_minus3 = 0;
  uint8_t log2_diff_max_min_luma_coding_block_size = 0;
  uint8_t log2_min_luma_transform_block_size_minus2 = 0;
  uint8_t log2_diff_max_min_luma_transform_block_size = 0;
  uint8_t max_transform_hierarchy_depth_inter = 0;
  uint8_t max_transform_hierarchy_depth_intra = 0;
  uint8_t scaling_list_enabled_flag = 0;
  uint8_t sps_scaling_list_data_present_flag = 0;
  ScalingLists scaling;
  uint8_t amp_enabled_flag = 0;
  uint8_t sample_adaptive_offset_enabled_flag = 0;
  uint8_t pcm_enabled_flag = 0;
  uint8_t pcm_sample_bit_depth_luma_minus1 = 0;
  uint8_t pcm_sample_bit_depth_chroma_minus1 = 0;
  uint8_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
  uint8_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
  uint8_t pcm_loop_filter_disabled_flag = 0;
  uint8_t num_short_term_ref_pic_sets = 0;
  ShortTermRps st_rps[kHevcMaxShortTermSets];
  uint8_t long_term_ref_pics_present_flag = 0;
  uint8_t num_long_term_ref_pics_sps = 0;
  int32_t lt_ref_pic_poc_lsb_sps[kHevcMaxLongTermSps] = {};
  uint8_t used_by_curr_pic_lt_sps_flag[kHevcMaxLongTermSps] = {};
  uint8_t sps_temporal_mvp_enabled_flag = 0;
  uint8_t strong_intra_smoothing_enabled_flag = 0;
  uint8_t fully_understood = 0;
  uint8_t sps_range_extension_flag = 0;
  uint8_t transform_skip_rotation_enabled_flag = 0;
  uint8_t transform_skip_context_enabled_flag = 0;
  uint8_t implicit_rdpcm_enabled_flag = 0;
  uint8_t explicit_rdpcm_enabled_flag = 0;
  uint8_t extended_precision_processing_flag = 0;
  uint8_t intra_smoothing_disabled_flag = 0;
  uint8_t high_precision_offsets_enabled_flag = 0;
  uint8_t persistent_rice_adaptation_enabled_flag = 0;
  uint8_t cabac_bypass_alignment_enabled_flag = 0;
};

struct HevcPps {
  uint8_t valid = 0;
  uint8_t pps_pic_parameter_set_id = 0;
  uint8_t pps_seq_parameter_set_id = 0;
  uint8_t dependent_slice_segments_enabled_flag = 0;
  uint8_t output_flag_present_flag = 0;
  uint8_t num_extra_slice_header_bits = 0;
  uint8_t sign_data_hiding_enabled_flag = 0;
  uint8_t cabac_init_present_flag = 0;
  uint8_t num_ref_idx_l0_default_active_minus1 = 0;
  uint8_t num_ref_idx_l1_default_active_minus1 = 0;
  int8_t init_qp_minus26 = 0;
  uint8_t constrained_intra_pred_flag = 0;
  uint8_t transform_skip_enabled_flag = 0;
  uint8_t cu_qp_delta_enabled_flag = 0;
  uint8_t diff_cu_qp_delta_depth = 0;
  int8_t pps_cb_qp_offset = 0;
  int8_t pps_cr_qp_offset = 0;
  uint8_t pps_slice_chroma_qp_offsets_present_flag = 0;
  uint8_t weighted_pred_flag = 0;
  uint8_t weighted_bipred_flag = 0;
  uint8_t transquant_bypass_enabled_flag = 0;
  uint8_t tiles_enabled_flag = 0;
  uint8_t entropy_coding_sync_enabled_flag = 0;
  uint8_t num_tile_columns_minus1 = 0;
  uint8_t num_tile_rows_minus1 = 0;
  uint8_t uniform_spacing_flag = 1;
  // Only the coded sizes: the last column and row are implicit.
  uint16_t column_width_minus1[kHevcMaxTileColumns - 1] = {};
  uint16_t row_height_minus1[kHevcMaxTileRows - 1] = {};
  uint8_t loop_filter_across_tiles_enabled_flag = 1;
  uint8_t pps_loop_filter_across_slices_enabled_flag = 0;
  uint8_t deblocking_filter_control_present_flag = 0;
  uint8_t deblocking_filter_override_enabled_flag = 0;
  uint8_t pps_deblocking_filter_disabled_flag = 0;
  int8_t pps_beta_offset_div2 = 0;
  int8_t pps_tc_offset_div2 = 0;
  uint8_t pps_scaling_list_data_present_flag = 0;
  ScalingLists scaling;
  uint8_t lists_modification_present_flag = 0;
  uint8_t log2_parallel_merge_level_minus2 = 0;
  uint8_t slice_segment_header_extension_present_flag = 0;
  uint8_t fully_understood = 0;
  uint8_t pps_range_extension_flag = 0;
  uint8_t log2_max_transform_skip_block_size_minus2 = 0;
  uint8_t cross_component_prediction_enabled_flag = 0;
  uint8_t chroma_qp_offset_list_enabled_flag = 0;
  uint8_t diff_cu_chroma_qp_offset_depth = 0;
  uint8_t chroma_qp_offset_list_len_minus1 = 0;
  int8_t cb_qp_offset_list[6] = {};
  int8_t cr_qp_offset_list[6] = {};
  uint8_t log2_sao_offset_scale_luma = 0;
  uint8_t log2_sao_offset_scale_chroma = 0;
};

struct HevcParamStore {
  HevcSps sps[kHevcMaxSpsCount];
  HevcPps pps[kHevcMaxPpsCount];
  void reset();
};

struct LongTermEntry {
  int32_t poc_lsb_lt = 0;
  uint8_t used_by_curr_pic_lt = 0;
  uint8_t delta_poc_msb_present_flag = 0;
  int32_t delta_poc_msb_cycle_lt = 0;  // DeltaPocMsbCycleLt, accumulated
};

struct HevcSliceHeader {
  uint8_t first_slice_segment_in_pic_flag = 0;
  uint8_t no_output_of_prior_pics_flag = 0;
  uint8_t slice_pic_parameter_set_id = 0;
  uint8_t dependent_slice_segment_flag = 0;
  uint32_t slice_segment_address = 0;
  uint32_t slice_type = 2;  // I
  uint32_t slice_pic_order_cnt_lsb = 0;
  uint8_t short_term_ref_pic_set_sps_flag = 1;
  uint8_t short_term_ref_pic_set_idx = 0;
  ShortTermRps st_rps;
  uint16_t st_rps_bits = 0;  // bits the header's own st_ref_pic_set() took
  uint8_t num_long_term_sps = 0;
  uint8_t num_long_term_pics = 0;
  LongTermEntry long_term[kHevcMaxLongTermPics];
  uint8_t slice_temporal_mvp_enabled_flag = 0;
};

bool parse_sps(HevcParamStore* store, const NalUnit& nal);
bool parse_pps(HevcParamStore* store, const NalUnit& nal);
// `out` is reset first; on failure it is partly filled and must not be used.
bool parse_slice_header(const NalUnit& nal, const HevcParamStore& store, HevcSliceHeader* out);

// The default lists of a scaling_list_data() that says nothing: 16 for
// sizeId 0, the standard's default 8x8 intra and inter lists otherwise, and
// every DC value 16.
void default_scaling_lists(ScalingLists* lists);

// Ceil(Log2(n)) for n >= 1.
int ceil_log2(uint32_t n);

}  // namespace kelvaron

/*
 * Tests the HEVC bitstream parser from the bottom up: splitting a byte stream into units, removing
 * emulation bytes and reading bits, then parsing parameter sets and slice headers. Parameter sets
 * go into a HevcParamStore and slice headers are read against it, so an SPS and PPS have to be
 * parsed before the slices that use them. Results are compared with ffmpeg's header dump, then
 * tried with hand-built units at the edges of the allowed ranges and with randomly damaged real
 * units, where a refusal must leave the stored sets unchanged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>

#include "HevcUnits.h"
#include "media/decode/HevcParser.h"
#include "support/DecodeTestSupport.h"

using namespace kelvaron;
using namespace kvtest;

namespace {

nlohmann::json load_json(const std::string& name) {
  const std::vector<uint8_t> bytes = decode_file(name);
  // Without data the result is a null JSON value, which the caller asserts on; parsing empty input
  // would throw instead.
  if (bytes.empty()) return {};
  return nlohmann::json::parse(bytes.begin(), bytes.end());
}

// Finds the first unit of that name and returns its fields, or null. The pointer refers into au,
// so the parsed JSON has to outlive it.
const nlohmann::json* find_unit(const nlohmann::json& au, const std::string& name) {
  for (const auto& u : au["units"])
    if (u["name"] == name) return &u["fields"];
  return nullptr;
}

}  // namespace

TEST(HevcSplit, StartCodesGarbageAndTrailingZeros) {
  // 0x40 holds type 32 and 0x42 type 33, shifted left by one bit; the second byte carries the
  // temporal id plus one, so 0x01 means 0. The bytes before the first start code belong to no
  // unit.
  const std::vector<uint8_t> three = {0xAA, 0xBB, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01, 0x77, 0, 0};
  const std::vector<uint8_t> four = {0xAA, 0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x77, 0, 0, 0};
  for (const auto* stream : {&three, &four}) {
    const auto units = split_annexb(stream->data(), stream->size());
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].nal_unit_type, 32);
    // The bytes 40 01 0C. In the second stream the leading zero of the next four-byte start code
    // must not be counted either.
    EXPECT_EQ(units[0].size, 3u);
    EXPECT_EQ(units[1].nal_unit_type, 33);
    EXPECT_EQ(units[1].size, 3u) << "trailing zero bytes are not part of the unit";
    EXPECT_EQ(units[1].temporal_id, 0);
  }
  // A start code with nothing behind it makes no unit, and a null pointer gives none whatever the
  // length.
  const uint8_t tiny[3] = {0, 0, 1};
  EXPECT_TRUE(split_annexb(tiny, 3).empty());
  EXPECT_TRUE(split_annexb(nullptr, 10).empty());
}

TEST(HevcRbsp, EmulationPreventionAndBitReads) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  // A 3 is dropped after two zeros, and the zero count starts again there: in the second case the
  // next 3 therefore stays. One zero is not enough, and a third zero before the 3 changes nothing.
  const Case cases[] = {
      {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}},
      {{0, 0, 3, 3}, {0, 0, 3}},
      {{0, 3, 0}, {0, 3, 0}},
      {{0, 0, 0, 3, 1}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(hevc_rbsp(c.in.data(), c.in.size()), c.out);

  // ue: 1 -> 0, 010 -> 1, 011 -> 2, 00100 -> 3; se: 00101 -> -2.
  const uint8_t bits[] = {0b10100110, 0b01000010, 0b10000000};
  // The bytes split as 1, 010, 011, 00100, 00101 and seven spare zeros.
  RbspReader r = RbspReader::raw(bits, sizeof bits);
  EXPECT_EQ(r.read_ue(), 0u);
  EXPECT_EQ(r.read_ue(), 1u);
  EXPECT_EQ(r.read_ue(), 2u);
  EXPECT_EQ(r.read_ue(), 3u);
  EXPECT_EQ(r.read_se(), -2);
  EXPECT_FALSE(r.overrun());
  // Only seven bits are left. Asking for 32 gives 0, sets the overrun mark and uses up the rest,
  // and the mark stays readable after the failed read.
  EXPECT_EQ(r.read_bits(32), 0u);
  EXPECT_TRUE(r.overrun());
  EXPECT_EQ(r.bits_left(), 0u);

  const uint8_t zeros[5] = {0, 0, 0, 0, 0x80};
  // The data does not run out here, as a one follows the 32 zeros. A prefix that long is refused
  // and reported through the same mark.
  RbspReader z = RbspReader::raw(zeros, sizeof zeros);
  EXPECT_EQ(z.read_ue(), 0u);
  EXPECT_TRUE(z.overrun()) << "32 leading zeros";
}

// Every field ffmpeg printed that the parser keeps must come out the same.
TEST(HevcParser, FieldsEqualTraceHeaders) {
  for (const char* name : {"hevc420", "clip444"}) {
    SCOPED_TRACE(name);
    const nlohmann::json ref = load_json(std::string(name) + ".json");
    const std::vector<uint8_t> stream = decode_file(std::string(name) + ".hevc");
    ASSERT_FALSE(ref.is_null()) << "decode fixtures missing";
    HevcParamStore store;
    std::vector<HevcSliceHeader> headers;
    // Units are parsed in stream order, so a slice header finds the sets sent before it. Types 33
    // and 34 are SPS and PPS, and those below 32 carry slices.
    for (const NalUnit& nal : split_annexb(stream.data(), stream.size())) {
      if (nal.nal_unit_type == 33) {
        ASSERT_TRUE(parse_sps(&store, nal));
      }
      if (nal.nal_unit_type == 34) {
        ASSERT_TRUE(parse_pps(&store, nal));
      }
      if (nal.nal_unit_type < 32) {
        headers.emplace_back();
        ASSERT_TRUE(parse_slice_header(nal, store, &headers.back()));
      }
    }
    const nlohmann::json* sps_ref = nullptr;
    const nlohmann::json* pps_ref = nullptr;
    std::vector<const nlohmann::json*> slice_refs;
    for (const auto& au : ref["access_units"]) {
      if (!sps_ref) sps_ref = find_unit(au, "Sequence Parameter Set");
      if (!pps_ref) pps_ref = find_unit(au, "Picture Parameter Set");
      if (const nlohmann::json* s = find_unit(au, "Slice Segment Header")) slice_refs.push_back(s);
    }
    ASSERT_TRUE(sps_ref && pps_ref);
    const HevcSps& sps = store.sps[(*sps_ref)["sps_seq_parameter_set_id"].get<int>()];
    const HevcPps& pps = store.pps[(*pps_ref)["pps_pic_parameter_set_id"].get<int>()];
    ASSERT_TRUE(sps.valid && pps.valid);
    EXPECT_TRUE(sps.fully_understood);
    EXPECT_TRUE(pps.fully_understood);
    const std::map<std::string, int> sps_fields = {
        {"chroma_format_idc", sps.chroma_format_idc},
        {"pic_width_in_luma_samples", static_cast<int>(sps.pic_width_in_luma_samples)},
        {"pic_height_in_luma_samples", static_cast<int>(sps.pic_height_in_luma_samples)},
        {"bit_depth_luma_minus8", sps.bit_depth_luma_minus8},
        {"log2_max_pic_order_cnt_lsb_minus4", sps.log2_max_pic_order_cnt_lsb_minus4},
        {"sps_max_dec_pic_buffering_minus1[0]", sps.sps_max_dec_pic_buffering_minus1},
        {"log2_min_luma_coding_block_size_minus3", sps.log2_min_luma_coding_block_size_minus3},
        {"log2_diff_max_min_luma_coding_block_size", sps.log2_diff_max_min_luma_coding_block_size},
        {"log2_min_luma_transform_block_size_minus2", sps.log2_min_luma_transform_block_size_minus2},
        {"log2_diff_max_min_luma_transform_block_size", sps.log2_diff_max_min_luma_transform_block_size},
        {"max_transform_hierarchy_depth_inter", sps.max_transform_hierarchy_depth_inter},
        {"scaling_list_enabled_flag", sps.scaling_list_enabled_flag},
        {"amp_enabled_flag", sps.amp_enabled_flag},
        {"sample_adaptive_offset_enabled_flag", sps.sample_adaptive_offset_enabled_flag},
        {"num_short_term_ref_pic_sets", sps.num_short_term_ref_pic_sets},
        {"sps_temporal_mvp_enabled_flag", sps.sps_temporal_mvp_enabled_flag},
        {"strong_intra_smoothing_enabled_flag", sps.strong_intra_smoothing_enabled_flag},
    };
    // A name absent from the dump gives -1, which fails the comparison, as none of these fields
    // can be negative.
    for (const auto& [field, value] : sps_fields) EXPECT_EQ(value, (*sps_ref).value(field, -1)) << field;
    const std::map<std::string, int> pps_fields = {
        {"sign_data_hiding_enabled_flag", pps.sign_data_hiding_enabled_flag},
        {"init_qp_minus26", pps.init_qp_minus26},
        {"cu_qp_delta_enabled_flag", pps.cu_qp_delta_enabled_flag},
        {"pps_cb_qp_offset", pps.pps_cb_qp_offset},
        {"pps_cr_qp_offset", pps.pps_cr_qp_offset},
        {"weighted_pred_flag", pps.weighted_pred_flag},
        {"entropy_coding_sync_enabled_flag", pps.entropy_coding_sync_enabled_flag},
        {"pps_loop_filter_across_slices_enabled_flag", pps.pps_loop_filter_across_slices_enabled_flag},
        {"transquant_bypass_enabled_flag", pps.transquant_bypass_enabled_flag},
        {"tiles_enabled_flag", pps.tiles_enabled_flag},
    };
    for (const auto& [field, value] : pps_fields) EXPECT_EQ(value, (*pps_ref).value(field, -1)) << field;
    ASSERT_EQ(headers.size(), slice_refs.size());
    for (size_t i = 0; i < headers.size(); ++i) {
      const HevcSliceHeader& h = headers[i];
      const nlohmann::json& s = *slice_refs[i];
      EXPECT_EQ(static_cast<int>(h.slice_type), s["slice_type"].get<int>()) << i;
      // An IDR header carries neither this count nor the set flag checked next; the fallbacks 0
      // and 1 are what the parser fills in for one.
      EXPECT_EQ(static_cast<int>(h.slice_pic_order_cnt_lsb), s.value("slice_pic_order_cnt_lsb", 0)) << i;
      EXPECT_EQ(h.short_term_ref_pic_set_sps_flag, s.value("short_term_ref_pic_set_sps_flag", 1)) << i;
      if (!h.short_term_ref_pic_set_sps_flag) {
        EXPECT_EQ(h.st_rps.num_negative_pics, s.value("num_negative_pics", 0)) << i;
        EXPECT_EQ(h.st_rps.num_positive_pics, s.value("num_positive_pics", 0)) << i;
        int32_t poc = 0;
        for (int k = 0; k < h.st_rps.num_negative_pics; ++k) {
          // The dump has the gap to the previous picture less one, while the parser keeps the
          // running total. Gaps coded 0, 0, 1 become -1, -2, -4.
          poc -= s.value("delta_poc_s0_minus1[" + std::to_string(k) + "]", 0) + 1;
          EXPECT_EQ(h.st_rps.delta_poc_s0[k], poc);
        }
      }
    }
  }
}

TEST(HevcParser, RefusedSpsLeavesTheOldOne) {
  HevcParamStore store;
  auto parse = [&](const SpsSpec& spec) {
    const std::vector<uint8_t> bytes = build_sps(spec);
    return parse_sps(&store, split_annexb(bytes.data(), bytes.size()).at(0));
  };
  SpsSpec good;
  // 1280 is not the builder's usual width, so a refused SPS that leaked into the store would show.
  good.width = 1280;
  ASSERT_TRUE(parse(good));
  struct Bad {
    const char* what;
    std::function<void(SpsSpec&)> change;
  };
  // Each entry breaks one limit. The CTB size is 2 to the power min_cb_minus3 + 3 + diff_cb: 0 + 3
  // + 0 gives 8 and 1 + 3 + 3 gives 128, on either side of the accepted 16 to 64.
  const Bad bad[] = {
      {"16385 wide", [](SpsSpec& s) { s.width = 16385; }},
      {"bit depth 17", [](SpsSpec& s) { s.luma_depth_minus8 = 9; }},
      {"CTB 8", [](SpsSpec& s) { s.min_cb_minus3 = 0, s.diff_cb = 0; }},
      {"CTB 128", [](SpsSpec& s) { s.min_cb_minus3 = 1, s.diff_cb = 3; }},
      {"7 pictures height", [](SpsSpec& s) { s.height = 7; }},
  };
  for (const Bad& b : bad) {
    SpsSpec spec;
    b.change(spec);
    EXPECT_FALSE(parse(spec)) << b.what;
    EXPECT_TRUE(store.sps[0].valid) << b.what;
    EXPECT_EQ(store.sps[0].pic_width_in_luma_samples, 1280u) << b.what;
  }
  SpsSpec ext;
  ext.extension_4bits = true;
  ASSERT_TRUE(parse(ext)) << "an unknown extension is accepted";
  EXPECT_FALSE(store.sps[0].fully_understood);
}

TEST(HevcParser, SliceHeaderRefusals) {
  HevcParamStore store;
  SpsSpec sps;
  // Long-term pictures must be enabled in the SPS, or a slice header has no field for them and the
  // last checks would not be reached.
  sps.long_term = true;
  const auto sps_bytes = build_sps(sps);
  const auto pps_bytes = build_pps({});
  // The unit points into the vector it was split from. A temporary passed straight in lives until
  // the whole expression ends, which covers the parse call around it.
  auto first = [](const std::vector<uint8_t>& b) { return split_annexb(b.data(), b.size()).at(0); };
  HevcSliceHeader h;
  SliceSpec idr;
  const auto idr_bytes = build_slice(idr, sps);
  EXPECT_FALSE(parse_slice_header(first(idr_bytes), store, &h)) << "no PPS yet";
  // A PPS is accepted before its SPS arrives; the missing SPS is found only when a slice needs it.
  ASSERT_TRUE(parse_pps(&store, first(pps_bytes)));
  EXPECT_FALSE(parse_slice_header(first(idr_bytes), store, &h)) << "PPS without its SPS";
  ASSERT_TRUE(parse_sps(&store, first(sps_bytes)));
  ASSERT_TRUE(parse_slice_header(first(idr_bytes), store, &h));
  EXPECT_EQ(h.slice_type, 2u);
  EXPECT_EQ(h.slice_pic_order_cnt_lsb, 0u);
  EXPECT_EQ(h.short_term_ref_pic_set_sps_flag, 1);
  EXPECT_EQ(h.num_long_term_pics, 0);

  SliceSpec p;
  p.nal_type = 1;
  p.slice_type = 1;
  p.poc_lsb = 3;
  // 32 entries pass and 33 do not, which pins the limit exactly.
  p.long_term_pics = 32;
  ASSERT_TRUE(parse_slice_header(first(build_slice(p, sps)), store, &h));
  EXPECT_EQ(h.num_long_term_pics, 32);
  p.long_term_pics = 33;
  EXPECT_FALSE(parse_slice_header(first(build_slice(p, sps)), store, &h)) << "33 long-term entries";
}

// Cut and mutated units are refused, leaving the stored sets exactly as they
// were, or give fields inside the ranges the decoder relies on. Slices are
// parsed against the stream's own sets, so their checks are reached.
TEST(HevcParser, SurvivesDamagedUnits) {
  // The test copies and compares whole stores as raw bytes, which needs a trivially copyable type.
  static_assert(std::is_trivially_copyable_v<HevcParamStore>);
  const std::vector<uint8_t> stream = decode_file("hevc420.hevc");
  ASSERT_FALSE(stream.empty());
  const std::vector<NalUnit> units = split_annexb(stream.data(), stream.size());
  auto good = std::make_unique<HevcParamStore>();
  for (const NalUnit& nal : units) {
    if (nal.nal_unit_type == kHevcNalSps) {
      ASSERT_TRUE(parse_sps(good.get(), nal));
    }
    if (nal.nal_unit_type == kHevcNalPps) {
      ASSERT_TRUE(parse_pps(good.get(), nal));
    }
  }
  auto store = std::make_unique<HevcParamStore>();
  auto same_as_good = [&] { return std::memcmp(store.get(), good.get(), sizeof(HevcParamStore)) == 0; };
  auto rps_in_range = [](const ShortTermRps& rps) {
    return rps.num_negative_pics + rps.num_positive_pics <= kHevcMaxRpsPics;
  };
  std::map<std::string, std::pair<int, int>> outcomes;  // kind: refused, accepted
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const NalUnit& nal : units) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(testing::Message() << "unit type " << int(nal.nal_unit_type) << ", round " << round);
      std::vector<uint8_t> copy(nal.data, nal.data + nal.size);
      if (round % 2) {
        // Odd rounds cut the unit. The length runs from 2, just the header, to size + 1, so now
        // and then the unit grows by one zero byte instead.
        copy.resize(2 + next() % copy.size());
      } else {
        // Even rounds change up to four bytes behind the two header bytes, so the unit keeps its
        // kind.
        for (int k = 0; k < 4; ++k) copy[2 + next() % (copy.size() - 2)] ^= static_cast<uint8_t>(next());
      }
      NalUnit damaged = nal;
      damaged.data = copy.data();
      damaged.size = copy.size();
      // Starts every round from the stream's own sets, so that damage cannot add up over rounds.
      std::memcpy(store.get(), good.get(), sizeof(HevcParamStore));
      if (nal.nal_unit_type == kHevcNalSps) {
        const bool ok = parse_sps(store.get(), damaged);
        (ok ? outcomes["sps"].second : outcomes["sps"].first) += 1;
        if (!ok) {
          EXPECT_TRUE(same_as_good()) << "a refused SPS changed the stored sets";
          continue;
        }
        // A damaged id can put the set in another slot, so the changed entry is found by comparing
        // all of them with the good store.
        const HevcSps* sps = nullptr;
        for (const HevcSps& s : store->sps)
          if (std::memcmp(&s, &good->sps[&s - store->sps], sizeof s) != 0) sps = &s;
        if (!sps) continue;  // the damage fell where nothing is kept
        EXPECT_EQ(sps->sps_seq_parameter_set_id, sps - store->sps);
        EXPECT_TRUE(sps->valid);
        EXPECT_LE(sps->chroma_format_idc, 3);
        for (uint32_t side : {sps->pic_width_in_luma_samples, sps->pic_height_in_luma_samples}) {
          EXPECT_GE(side, kHevcMinPictureSide);
          EXPECT_LE(side, kHevcMaxPictureSide);
        }
        // Widened to 64 bits, since two large 32-bit offsets could wrap to a small sum. The
        // cropping has to leave at least one sample each way.
        EXPECT_LT(uint64_t{sps->conf_win_left} + sps->conf_win_right, sps->pic_width_in_luma_samples);
        EXPECT_LT(uint64_t{sps->conf_win_top} + sps->conf_win_bottom, sps->pic_height_in_luma_samples);
        EXPECT_LE(sps->bit_depth_luma_minus8, 8);
        EXPECT_LE(sps->bit_depth_chroma_minus8, 8);
        EXPECT_LE(sps->log2_max_pic_order_cnt_lsb_minus4, 12);
        EXPECT_LE(sps->sps_max_num_reorder_pics, sps->sps_max_dec_pic_buffering_minus1);
        EXPECT_LE(sps->sps_max_dec_pic_buffering_minus1, 15);
        const int ctb_log2 = sps->log2_min_luma_coding_block_size_minus3 + 3 + sps->log2_diff_max_min_luma_coding_block_size;
        EXPECT_GE(ctb_log2, 4);
        EXPECT_LE(ctb_log2, 6);
        EXPECT_LE(sps->num_short_term_ref_pic_sets, kHevcMaxShortTermSets);
        for (int i = 0; i < sps->num_short_term_ref_pic_sets; ++i) {
          EXPECT_TRUE(rps_in_range(sps->st_rps[i])) << i;
        }
        EXPECT_LE(sps->num_long_term_ref_pics_sps, kHevcMaxLongTermSps);
      } else if (nal.nal_unit_type == kHevcNalPps) {
        const bool ok = parse_pps(store.get(), damaged);
        (ok ? outcomes["pps"].second : outcomes["pps"].first) += 1;
        if (!ok) {
          EXPECT_TRUE(same_as_good()) << "a refused PPS changed the stored sets";
          continue;
        }
        for (const HevcPps& p : store->pps) {
          if (std::memcmp(&p, &good->pps[&p - store->pps], sizeof p) == 0) continue;
          EXPECT_EQ(p.pps_pic_parameter_set_id, &p - store->pps);
          // A slice header follows this id into store.sps, so it has to stay inside that array;
          // the SPS itself may not exist yet.
          EXPECT_LT(p.pps_seq_parameter_set_id, kHevcMaxSpsCount);
          EXPECT_LE(p.num_ref_idx_l0_default_active_minus1, 14);
          EXPECT_LE(p.num_ref_idx_l1_default_active_minus1, 14);
          EXPECT_GE(p.init_qp_minus26, -62);
          EXPECT_LE(p.init_qp_minus26, 25);
          EXPECT_LE(p.num_tile_columns_minus1, kHevcMaxTileColumns - 1);
          EXPECT_LE(p.num_tile_rows_minus1, kHevcMaxTileRows - 1);
        }
      } else if (nal.nal_unit_type < 32) {
        HevcSliceHeader h;
        const bool ok = parse_slice_header(damaged, *store, &h);
        (ok ? outcomes["slice"].second : outcomes["slice"].first) += 1;
        if (!ok) continue;
        const HevcPps& pps = store->pps[h.slice_pic_parameter_set_id];
        ASSERT_TRUE(pps.valid);
        const HevcSps& sps = store->sps[pps.pps_seq_parameter_set_id];
        ASSERT_TRUE(sps.valid);
        const uint32_t ctb = 1u << (sps.log2_min_luma_coding_block_size_minus3 + 3 + sps.log2_diff_max_min_luma_coding_block_size);
        // Sizes round up to whole CTBs: 1920 x 1080 with 16-sample CTBs is 120 x 68, or 8160, so
        // the last legal address is 8159.
        const uint32_t ctbs = ((sps.pic_width_in_luma_samples + ctb - 1) / ctb) * ((sps.pic_height_in_luma_samples + ctb - 1) / ctb);
        EXPECT_LT(h.slice_segment_address, ctbs);
        EXPECT_LE(h.slice_type, 2u);
        EXPECT_LT(h.slice_pic_order_cnt_lsb, 1u << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4));
        // IDR slices are left out because they carry no set index; for them the flag is filled in
        // as 1 even if the SPS has no sets.
        if (h.short_term_ref_pic_set_sps_flag && nal.nal_unit_type != kHevcNalIdrWRadl &&
            nal.nal_unit_type != kHevcNalIdrNLp) {
          EXPECT_LT(h.short_term_ref_pic_set_idx, sps.num_short_term_ref_pic_sets);
        }
        EXPECT_TRUE(rps_in_range(h.st_rps));
        EXPECT_LE(h.num_long_term_sps, sps.num_long_term_ref_pics_sps);
        EXPECT_LE(h.num_long_term_sps + h.num_long_term_pics, kHevcMaxLongTermPics);
      }
    }
  }
  // Both outcomes happen for every kind: the damage reaches the checks and
  // the parser is not simply refusing everything.
  for (const char* kind : {"sps", "pps", "slice"}) {
    EXPECT_GT(outcomes[kind].first, 0) << kind;
    EXPECT_GT(outcomes[kind].second, 0) << kind;
  }
}

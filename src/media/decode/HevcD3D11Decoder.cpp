/*
 * Decodes HEVC access units into the slices of one texture array through D3D11 video decoding.
 * decode stores parameter sets, rebuilds the decoder when the format changes, derives the picture
 * order count, updates the reference marks, picks a slot, and packs parameters, matrices,
 * bitstream and slice table for the driver. One slot number serves as DPB index, output view and
 * array slice. attach has to succeed before decode does any work, and a slot becomes a reference
 * only after its picture was submitted.
 */
#include "media/decode/HevcD3D11Decoder.h"

#include <dxva.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/base/Log.h"
#include "media/gpu/TextureDesc.h"

namespace kelvaron {

// These structures reach the driver as raw bytes, so a different packing would shift the fields;
// the build stops instead.
static_assert(sizeof(DXVA_PicParams_HEVC) == kHevcPicParamsBytes, "DXVA HEVC picture parameters are 232 bytes");
static_assert(sizeof(DXVA_Qmatrix_HEVC) == kHevcQmatrixBytes, "DXVA HEVC matrix is 1000 bytes");
static_assert(sizeof(DXVA_Slice_HEVC_Short) == kHevcSliceControlBytes, "DXVA HEVC short slice entry is 10 bytes");

namespace {

#pragma pack(push, 1)
// What follows the 232 bytes for the 4:4:4 (range extension) decoder.
struct RangeExtensionParams {
  uint16_t flags;
  uint8_t diff_cu_chroma_qp_offset_depth;
  uint8_t log2_sao_offset_scale_luma;
  uint8_t log2_sao_offset_scale_chroma;
  uint8_t log2_max_transform_skip_block_size_minus2;
  int8_t cb_qp_offset_list[6];
  int8_t cr_qp_offset_list[6];
  uint8_t chroma_qp_offset_list_len_minus1;
  // Lies at offset 19, after 2 + 4 + 12 + 1 bytes. Without one-byte packing a pad byte would go in
  // front of it and the block would grow from 21 to 22 bytes.
  uint16_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(RangeExtensionParams) == kHevcPicParams444Bytes - kHevcPicParamsBytes,
              "the range-extension block is 21 bytes");

std::atomic<uint32_t> g_warnings{0};

// Shared throttle of the decoder's warnings: lines 1, 61, 121, ...
#define HEVC_WARN(...)                                                              \
  do {                                                                              \
    if (g_warnings.fetch_add(1) % kHevcWarningEvery == 0) LOG_WARN(__VA_ARGS__);    \
  } while (0)

constexpr HRESULT kStillDrawing = static_cast<HRESULT>(0x887A000A);

// Rounds up to a multiple of a, which need not be a power of two: 1080 at an alignment of 128
// becomes 1152.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The random access types: BLA 16 to 18, IDR 19 and 20, CRA 21, with 22 and 23 reserved for the
// same use.
bool is_irap(uint8_t type) { return type >= 16 && type <= 23; }
bool is_idr(uint8_t type) { return type == kHevcNalIdrWRadl || type == kHevcNalIdrNLp; }

}  // namespace

void reset_hevc_warning_throttle() { g_warnings = 0; }

// Without a device it makes a temporary one, released on return. The profile has to be listed by
// the driver and also accept the output format; the first listing that matches decides.
bool decoder_profile_supported(ID3D11Device* device, const GUID& profile, DXGI_FORMAT format, VideoLayer* layer) {
  if (!layer) layer = &system_video_layer();
  ComPtr<ID3D11Device> own;
  if (!device) {
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                 levels, 2, D3D11_SDK_VERSION, own.put(), nullptr, nullptr)))
      return false;
    device = own.get();
  }
  ComPtr<ID3D11VideoDevice> video;
  ComPtr<ID3D11VideoContext> video_context;
  if (FAILED(layer->open(device, video.put(), video_context.put())) || !video) return false;
  const UINT count = video->GetVideoDecoderProfileCount();
  for (UINT i = 0; i < count; ++i) {
    GUID guid{};
    if (FAILED(video->GetVideoDecoderProfile(i, &guid))) continue;
    if (guid != profile) continue;
    BOOL supported = FALSE;
    return SUCCEEDED(video->CheckVideoDecoderFormat(&profile, format, &supported)) && supported;
  }
  return false;
}

// Detaches first, so a second attach starts without the surfaces, parameter sets and failure marks
// of the first. After a failure nothing stays half attached, and decode returns false because
// video_device_ is null.
bool HevcD3D11Decoder::attach(ID3D11Device* device) {
  detach();
  if (!device) return false;
  device_ = ComPtr<ID3D11Device>::share(device);
  device->GetImmediateContext(context_.put());
  if (!context_ || FAILED(layer_->open(device, video_device_.put(), video_context_.put())) || !video_device_ ||
      !video_context_) {
    detach();
    return false;
  }
  return true;
}

// Drops what depends on the stream's format and resets the order count state, so the next picture
// has to configure again and begin at a random access point. needs_fallback_ and failed_444_ are
// left alone, because configure starts with this call and decode still relies on them.
void HevcD3D11Decoder::release_surfaces() {
  views_.clear();
  surfaces_.reset();
  decoder_.reset();
  dpb_.clear();
  width_ = height_ = aligned_width_ = aligned_height_ = 0;
  is_444_ = false;
  bit_depths_ = 0;
  poc_anchor_ = false;
  first_irap_pending_ = true;
}

// Goes further than release_surfaces: the parameter store and the failure marks are reset too,
// which gives 4:4:4 another try after the next attach.
void HevcD3D11Decoder::detach() {
  release_surfaces();
  needs_fallback_ = false;
  stream_is_444_ = false;
  failed_444_ = false;
  store_->reset();
  video_context_.reset();
  video_device_.reset();
  context_.reset();
  device_.reset();
}

// Builds the decoder, the surface array and one output view per slice. The size and format fields
// are written only at the end, so a failure leaves them at zero and decoder_ null, and the next
// picture comes back here unless decode has noted a failed 4:4:4 setup.
bool HevcD3D11Decoder::configure(const HevcSps& sps, const HevcPps& pps) {
  release_surfaces();
  const bool is_444 = sps.chroma_format_idc == 3;
  // 4:4:4 also needs both parameter sets marked fully_understood, because their range-extension
  // fields are handed to the driver later; for 4:2:0 that block is not sent.
  if ((sps.chroma_format_idc != 1 && !is_444) || sps.bit_depth_luma_minus8 != 0 || sps.bit_depth_chroma_minus8 != 0 ||
      sps.separate_colour_plane_flag || (is_444 && (!sps.fully_understood || !pps.fully_understood))) {
    HEVC_WARN("hevc d3d11: unsupported stream (chroma_format_idc=%u bit_depth=%u tail=%d/%d): only 4:2:0 / 4:4:4 8-bit",
              sps.chroma_format_idc, sps.bit_depth_luma_minus8 + 8u, sps.fully_understood ? 1 : 0,
              pps.fully_understood ? 1 : 0);
    return false;
  }
  const uint32_t w = sps.pic_width_in_luma_samples;
  const uint32_t h = sps.pic_height_in_luma_samples;
  D3D11_VIDEO_DECODER_DESC desc{};
  desc.Guid = is_444 ? kHevc444Profile : kHevcMainProfile;
  desc.SampleWidth = w;
  desc.SampleHeight = h;
  desc.OutputFormat = is_444 ? DXGI_FORMAT_AYUV : DXGI_FORMAT_NV12;
  UINT count = 0;
  if (FAILED(video_device_->GetVideoDecoderConfigCount(&desc, &count))) {
    HEVC_WARN("hevc d3d11: no decoder config for %ux%u", w, h);
    return false;
  }
  int best = 0;
  for (UINT i = 0; i < count; ++i) {
    D3D11_VIDEO_DECODER_CONFIG config{};
    // ConfigBitstreamRaw 1 is the short slice format, the only one whose entries decode builds.
    if (FAILED(video_device_->GetVideoDecoderConfig(&desc, i, &config)) || config.ConfigBitstreamRaw != 1) continue;
    // A config without bitstream encryption outranks the others, 17 against 1. Equal scores keep
    // the first one found, and best stays 0 when none fits.
    const int score = config.guidConfigBitstreamEncryption == kDxvaNoEncrypt ? 17 : 1;
    if (score > best) {
      best = score;
      config_ = config;
    }
  }
  if (best == 0) {
    HEVC_WARN("hevc d3d11: no short-slice-format decoder config");
    return false;
  }
  if (FAILED(video_device_->CreateVideoDecoder(&desc, &config_, decoder_.put()))) {
    HEVC_WARN("hevc d3d11: CreateVideoDecoder failed");
    release_surfaces();
    return false;
  }
  // The syntax value is one less than the number of pictures the stream keeps: a value of 4 means
  // five pictures and asks for 7 surfaces, two to spare, before the clamp.
  const uint32_t surfaces = std::clamp<uint32_t>(sps.sps_max_dec_pic_buffering_minus1 + 3u, kHevcMinSurfaces,
                                                 kHevcMaxSurfaces);
  // Only the surfaces get the aligned size. The decoder description and the size reported to
  // callers stay at the coded width and height.
  D3D11_TEXTURE2D_DESC td = texture_desc(align_up(w, kHevcSurfaceAlign), align_up(h, kHevcSurfaceAlign),
                                         desc.OutputFormat, D3D11_BIND_DECODER);
  td.ArraySize = surfaces;
  if (FAILED(layer_->create_texture(device_.get(), td, surfaces_.put())) || !surfaces_) {
    HEVC_WARN("hevc d3d11: surface array %ux%u x%u failed", td.Width, td.Height, surfaces);
    release_surfaces();
    return false;
  }
  views_.resize(surfaces);
  for (uint32_t i = 0; i < surfaces; ++i) {
    D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC vd{};
    vd.DecodeProfile = desc.Guid;
    vd.ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
    // View i writes array slice i, which is what lets decode use one slot number for both.
    vd.Texture2D.ArraySlice = i;
    if (FAILED(video_device_->CreateVideoDecoderOutputView(surfaces_.get(), &vd, views_[i].put())) || !views_[i]) {
      HEVC_WARN("hevc d3d11: output view %u failed", i);
      release_surfaces();
      return false;
    }
  }
  dpb_.assign(surfaces, DpbEntry{});
  width_ = w;
  height_ = h;
  is_444_ = is_444;
  // Luma depth in the high half, chroma in the low half, so that decode notices a change with one
  // comparison.
  bit_depths_ = static_cast<uint8_t>(sps.bit_depth_luma_minus8 << 4 | sps.bit_depth_chroma_minus8);
  aligned_width_ = td.Width;
  aligned_height_ = td.Height;
  LOG_INFO("H265 decoder %ux%u GPU(D3D11 native), %u surfaces%s", w, h, surfaces, is_444 ? ", 4:4:4" : "");
  return true;
}

// Copies one block into a driver buffer; SubmitDecoderBuffers announces it later. The buffer is
// released even when the data does not fit, so a false return leaves nothing mapped.
bool HevcD3D11Decoder::upload(D3D11_VIDEO_DECODER_BUFFER_TYPE type, const void* data, uint32_t size) {
  UINT capacity = 0;
  void* buffer = nullptr;
  if (FAILED(video_context_->GetDecoderBuffer(decoder_.get(), type, &capacity, &buffer))) return false;
  const bool fits = buffer && capacity >= size;
  if (fits) std::memcpy(buffer, data, size);
  video_context_->ReleaseDecoderBuffer(decoder_.get(), type);
  return fits;
}

// The outputs are set only on success. The texture is lent without an added reference and belongs
// to the decoder until the next reconfigure or detach; the picture in its slice lasts until the
// slot is reused.
bool HevcD3D11Decoder::decode(const uint8_t* data, uint64_t length, ID3D11Texture2D** texture, uint32_t* slice,
                              uint32_t* width, uint32_t* height) {
  if (!video_device_ || !data || length == 0 || length > kHevcMaxAccessUnitBytes) return false;
  HevcParamStore& store = *store_;
  std::vector<NalUnit> segments;
  // The whole access unit is walked before a slice header is parsed, so an SPS or PPS that arrives
  // together with the picture is already in the store. A parameter set that does not parse is
  // logged and the walk goes on.
  for (const NalUnit& nal : split_annexb(data, length)) {
    // Units of higher layers are skipped; only the base layer is decoded.
    if (nal.nuh_layer_id != 0) continue;
    if (nal.nal_unit_type == kHevcNalSps) {
      if (!parse_sps(&store, nal)) HEVC_WARN("hevc d3d11: %s", "bad SPS");
    } else if (nal.nal_unit_type == kHevcNalPps) {
      if (!parse_pps(&store, nal)) HEVC_WARN("hevc d3d11: %s", "bad PPS");
    } else if (nal.nal_unit_type <= 21) {
      // Types up to 21 take in the coded slice segments, the last being CRA. Reserved types 22 and
      // 23 and units such as SEI are left out.
      segments.push_back(nal);
    }
  }
  if (segments.empty()) return false;

  HevcSliceHeader header;
  // The first segment has to be independent: a dependent one borrows its header fields from the
  // segment before it, and there is none.
  if (!parse_slice_header(segments[0], store, &header) || header.dependent_slice_segment_flag) {
    HEVC_WARN("hevc d3d11: %s", "bad slice header");
    return false;
  }
  const HevcPps& pps = store.pps[header.slice_pic_parameter_set_id];
  if (!pps.valid || pps.pps_seq_parameter_set_id >= kHevcMaxSpsCount) return false;
  const HevcSps& sps = store.sps[pps.pps_seq_parameter_set_id];
  if (!sps.valid) return false;

  stream_is_444_ = sps.chroma_format_idc == 3;
  // A new bit depth at the same size needs a new decoder too (which refuses
  // it): the 8-bit one would decode it into garbage.
  const uint8_t depths = static_cast<uint8_t>(sps.bit_depth_luma_minus8 << 4 | sps.bit_depth_chroma_minus8);
  if (!decoder_ || width_ != sps.pic_width_in_luma_samples || height_ != sps.pic_height_in_luma_samples ||
      stream_is_444_ != is_444_ || depths != bit_depths_) {
    // A 4:4:4 setup that failed once is not repeated for each picture: decode keeps asking for the
    // fallback until detach clears the mark.
    if (stream_is_444_ && failed_444_) {
      needs_fallback_ = true;
      return false;
    }
    const bool ok = configure(sps, pps);
    needs_fallback_ = !ok;
    if (!ok && stream_is_444_) failed_444_ = true;
    if (!ok) return false;
  }

  // Picture order count.
  const uint8_t type = segments[0].nal_unit_type;
  const bool irap = is_irap(type);
  const bool idr = is_idr(type);
  // A syntax value of 4 means 8 coded bits, so the low part wraps at 256.
  const int32_t max_lsb = 1 << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
  const int32_t lsb = static_cast<int32_t>(header.slice_pic_order_cnt_lsb);
  bool no_rasl_output = false;
  if (irap) {
    // IDR, BLA (16 to 18) and the first random access picture after a reset start a new sequence.
    // A later CRA does not: its order count continues from the pictures before it.
    no_rasl_output = idr || (type >= 16 && type <= 18) || first_irap_pending_;
    first_irap_pending_ = false;
  }
  int32_t poc = 0;
  if (irap && no_rasl_output) {
    poc = idr ? 0 : lsb;
    // A new sequence may not refer back, so all slots lose their reference mark. They stay in_use
    // and can be chosen as a target again.
    for (DpbEntry& e : dpb_) e.reference = 0;
  } else {
    // The anchor is set by the first suitable picture decoded; until then the high part of the
    // order count cannot be worked out.
    if (!poc_anchor_) {
      HEVC_WARN("hevc d3d11: %s", "P frame without a preceding reference picture (waiting for key frame)");
      return false;
    }
    // The second modulo keeps the low part non-negative for negative counts: -3 with max_lsb 16
    // gives 13, and the high part is then -16.
    const int32_t prev_lsb = ((prev_tid0_poc_ % max_lsb) + max_lsb) % max_lsb;
    const int32_t prev_msb = prev_tid0_poc_ - prev_lsb;
    int32_t msb = prev_msb;
    // The coded low part wraps, and a jump of half the range or more is read as a wrap. With
    // max_lsb 16 and a previous count of 30 (16 + 14), a coded 1 lies 13 below 14, so the high
    // part becomes 32 and the count 33.
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
      msb = prev_msb + max_lsb;
    else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
      msb = prev_msb - max_lsb;
    poc = msb + lsb;
  }

  // Reference picture set.
  std::vector<uint8_t> before, after, long_term;
  // The header lists the pictures needed now or by later pictures. Those found are kept and the
  // rest lose their reference mark. Only a picture that the current one uses counts as missing;
  // one listed just for later may be absent. An IDR picture needs none of this, as its references
  // were cleared above.
  if (!idr) {
    std::vector<uint8_t> keep(dpb_.size(), 0);
    bool missing = false;
    auto find = [&](auto&& match) -> int {
      for (size_t i = 0; i < dpb_.size(); ++i)
        if (dpb_[i].in_use && dpb_[i].reference && match(dpb_[i])) return static_cast<int>(i);
      return -1;
    };
    const ShortTermRps& rps = header.st_rps;
    for (int i = 0; i < rps.num_negative_pics; ++i) {
      // Deltas are relative to the current picture: at count 10 a delta of -2 looks for picture 8.
      const int32_t target = poc + rps.delta_poc_s0[i];
      const int slot = find([&](const DpbEntry& e) { return e.poc == target; });
      if (slot >= 0) {
        keep[slot] = 1;
        if (rps.used_s0[i]) before.push_back(static_cast<uint8_t>(slot));
      } else if (rps.used_s0[i]) {
        missing = true;
      }
    }
    for (int i = 0; i < rps.num_positive_pics; ++i) {
      const int32_t target = poc + rps.delta_poc_s1[i];
      const int slot = find([&](const DpbEntry& e) { return e.poc == target; });
      if (slot >= 0) {
        keep[slot] = 1;
        if (rps.used_s1[i]) after.push_back(static_cast<uint8_t>(slot));
      } else if (rps.used_s1[i]) {
        missing = true;
      }
    }
    const int lt_count = header.num_long_term_sps + header.num_long_term_pics;
    std::vector<int> lt_slots;
    for (int i = 0; i < lt_count; ++i) {
      const LongTermEntry& lt = header.long_term[i];
      int slot;
      if (lt.delta_poc_msb_present_flag) {
        // With the high part present the full count is known: count 37, max_lsb 16, lsb 5, a cycle
        // of 1 and a long-term lsb of 3 give 37 - 16 - 2 = 19. The 64-bit arithmetic keeps a large
        // cycle value from overflowing.
        const int64_t target = static_cast<int64_t>(poc) - static_cast<int64_t>(lt.delta_poc_msb_cycle_lt) * max_lsb -
                               (lsb - lt.poc_lsb_lt);
        slot = find([&](const DpbEntry& e) { return e.poc == target; });
      } else {
        // Only the low bits are known here, so the first reference whose count ends in them is
        // taken.
        slot = find([&](const DpbEntry& e) { return ((e.poc % max_lsb) + max_lsb) % max_lsb == lt.poc_lsb_lt; });
      }
      if (slot >= 0) {
        keep[slot] = 1;
        lt_slots.push_back(slot);
        if (lt.used_by_curr_pic_lt) {
          if (long_term.size() >= 16)
            missing = true;
          else
            long_term.push_back(static_cast<uint8_t>(slot));
        }
      } else if (lt.used_by_curr_pic_lt) {
        missing = true;
      }
    }
    for (int slot : lt_slots) dpb_[slot].long_term = 1;
    // Runs before the check for missing pictures, so a dropped frame still gives up the references
    // its header no longer lists.
    for (size_t i = 0; i < dpb_.size(); ++i)
      if (!keep[i]) dpb_[i].reference = 0;
    if (missing) {
      HEVC_WARN("hevc d3d11: %s", "reference picture missing, frame dropped");
      return false;
    }
  }

  // Target surface.
  int target = -1;
  // Slots not used since configure come first, then the unreferenced one decoded longest ago, so
  // the newest output slices are overwritten last.
  for (size_t i = 0; i < dpb_.size(); ++i)
    if (!dpb_[i].in_use) {
      target = static_cast<int>(i);
      break;
    }
  if (target < 0) {
    for (size_t i = 0; i < dpb_.size(); ++i)
      if (!dpb_[i].reference && (target < 0 || dpb_[i].decode_order < dpb_[target].decode_order))
        target = static_cast<int>(i);
  }
  if (target < 0) {
    // Every surface holds a picture still referenced: this stream needs more
    // surfaces than it announced, so another decoder has to take it.
    HEVC_WARN("hevc d3d11: %s", "no free decode surface");
    if (!stream_is_444_) needs_fallback_ = true;
    return false;
  }

  // The intra flag speaks for the whole picture, so one P or B slice among the later segments
  // clears it. Dependent segments carry no slice type of their own and are passed over.
  bool intra = header.slice_type == 2;
  for (size_t i = 1; intra && i < segments.size(); ++i) {
    HevcSliceHeader later;
    if (!parse_slice_header(segments[i], store, &later) || later.dependent_slice_segment_flag) continue;
    if (later.slice_type != 2) intra = false;
  }
  // Goes up before the submit, so the number of a failed attempt is not used again for the next
  // one.
  ++status_report_;

  // Picture parameters.
  DXVA_PicParams_HEVC pp;
  // Reserved fields, and the tile, PCM and reference set fields skipped below when they do not
  // apply, have to reach the driver as 0.
  std::memset(&pp, 0, sizeof pp);
  const uint32_t min_cb_log2 = sps.log2_min_luma_coding_block_size_minus3 + 3u;
  // The driver wants sizes in minimum coding blocks: 1920 with 8-pixel blocks is 240.
  pp.PicWidthInMinCbsY = static_cast<USHORT>(sps.pic_width_in_luma_samples >> min_cb_log2);
  pp.PicHeightInMinCbsY = static_cast<USHORT>(sps.pic_height_in_luma_samples >> min_cb_log2);
  // Bits 0 and 1 hold the chroma format, 2 the plane flag, 3 and 6 start the depths and 9 the
  // order count length. 4:2:0 at 8 bits with a length field of 4 gives 1 | 4 << 9 = 2049.
  pp.wFormatAndSequenceInfoFlags =
      static_cast<USHORT>((sps.chroma_format_idc & 3) | (sps.separate_colour_plane_flag & 1) << 2 |
                          (sps.bit_depth_luma_minus8 & 7) << 3 | (sps.bit_depth_chroma_minus8 & 7) << 6 |
                          (sps.log2_max_pic_order_cnt_lsb_minus4 & 15) << 9);
  pp.CurrPic.bPicEntry = static_cast<UCHAR>(target);
  pp.sps_max_dec_pic_buffering_minus1 = sps.sps_max_dec_pic_buffering_minus1;
  pp.log2_min_luma_coding_block_size_minus3 = sps.log2_min_luma_coding_block_size_minus3;
  pp.log2_diff_max_min_luma_coding_block_size = sps.log2_diff_max_min_luma_coding_block_size;
  pp.log2_min_transform_block_size_minus2 = sps.log2_min_luma_transform_block_size_minus2;
  pp.log2_diff_max_min_transform_block_size = sps.log2_diff_max_min_luma_transform_block_size;
  pp.max_transform_hierarchy_depth_inter = sps.max_transform_hierarchy_depth_inter;
  pp.max_transform_hierarchy_depth_intra = sps.max_transform_hierarchy_depth_intra;
  pp.num_short_term_ref_pic_sets = sps.num_short_term_ref_pic_sets;
  pp.num_long_term_ref_pics_sps = sps.num_long_term_ref_pics_sps;
  pp.num_ref_idx_l0_default_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
  pp.num_ref_idx_l1_default_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
  pp.init_qp_minus26 = pps.init_qp_minus26;
  // The driver needs the bit length only to step over a reference set written out in the slice
  // header. For a set picked from the SPS, and for IDR, both fields stay 0.
  if (!idr && !header.short_term_ref_pic_set_sps_flag) {
    pp.ucNumDeltaPocsOfRefRpsIdx = header.st_rps.ref_num_delta_pocs;
    pp.wNumBitsForShortTermRPSInSlice = header.st_rps_bits;
  }
  uint32_t tools = 0;
  tools |= uint32_t{sps.scaling_list_enabled_flag} << 0;
  tools |= uint32_t{sps.amp_enabled_flag} << 1;
  tools |= uint32_t{sps.sample_adaptive_offset_enabled_flag} << 2;
  tools |= uint32_t{sps.pcm_enabled_flag} << 3;
  // The PCM details fill bits 4 to 16, and the flags after them keep their places when PCM is off
  // and those bits are 0.
  if (sps.pcm_enabled_flag) {
    tools |= uint32_t{sps.pcm_sample_bit_depth_luma_minus1 & 15u} << 4;
    tools |= uint32_t{sps.pcm_sample_bit_depth_chroma_minus1 & 15u} << 8;
    tools |= uint32_t{sps.log2_min_pcm_luma_coding_block_size_minus3 & 3u} << 12;
    tools |= uint32_t{sps.log2_diff_max_min_pcm_luma_coding_block_size & 3u} << 14;
    tools |= uint32_t{sps.pcm_loop_filter_disabled_flag} << 16;
  }
  tools |= uint32_t{sps.long_term_ref_pics_present_flag} << 17;
  tools |= uint32_t{sps.sps_temporal_mvp_enabled_flag} << 18;
  tools |= uint32_t{sps.strong_intra_smoothing_enabled_flag} << 19;
  tools |= uint32_t{pps.dependent_slice_segments_enabled_flag} << 20;
  tools |= uint32_t{pps.output_flag_present_flag} << 21;
  tools |= uint32_t{pps.num_extra_slice_header_bits & 7u} << 22;
  tools |= uint32_t{pps.sign_data_hiding_enabled_flag} << 25;
  tools |= uint32_t{pps.cabac_init_present_flag} << 26;
  pp.dwCodingParamToolFlags = tools;
  uint32_t props = 0;
  props |= uint32_t{pps.constrained_intra_pred_flag} << 0;
  props |= uint32_t{pps.transform_skip_enabled_flag} << 1;
  props |= uint32_t{pps.cu_qp_delta_enabled_flag} << 2;
  props |= uint32_t{pps.pps_slice_chroma_qp_offsets_present_flag} << 3;
  props |= uint32_t{pps.weighted_pred_flag} << 4;
  props |= uint32_t{pps.weighted_bipred_flag} << 5;
  props |= uint32_t{pps.transquant_bypass_enabled_flag} << 6;
  props |= uint32_t{pps.tiles_enabled_flag} << 7;
  props |= uint32_t{pps.entropy_coding_sync_enabled_flag} << 8;
  if (pps.tiles_enabled_flag) {
    props |= uint32_t{pps.uniform_spacing_flag} << 9;
    props |= uint32_t{pps.loop_filter_across_tiles_enabled_flag} << 10;
  }
  props |= uint32_t{pps.pps_loop_filter_across_slices_enabled_flag} << 11;
  props |= uint32_t{pps.deblocking_filter_override_enabled_flag} << 12;
  props |= uint32_t{pps.pps_deblocking_filter_disabled_flag} << 13;
  props |= uint32_t{pps.lists_modification_present_flag} << 14;
  props |= uint32_t{pps.slice_segment_header_extension_present_flag} << 15;
  // The top three bits describe this picture and not its PPS: an IDR picture sets 16 and 17, and
  // 18 when all its slices are intra.
  props |= uint32_t{irap} << 16;
  props |= uint32_t{idr} << 17;
  props |= uint32_t{intra} << 18;
  pp.dwCodingSettingPicturePropertyFlags = props;
  pp.pps_cb_qp_offset = pps.pps_cb_qp_offset;
  pp.pps_cr_qp_offset = pps.pps_cr_qp_offset;
  if (pps.tiles_enabled_flag) {
    pp.num_tile_columns_minus1 = pps.num_tile_columns_minus1;
    pp.num_tile_rows_minus1 = pps.num_tile_rows_minus1;
    // A minimum block of 8 and a difference of 3 give 64-pixel tree blocks. The divisions below
    // round up to count a partial block at the edge: 1080 rows make 17.
    const uint32_t ctb = 1u << (min_cb_log2 + sps.log2_diff_max_min_luma_coding_block_size);
    const uint32_t wide = (sps.pic_width_in_luma_samples + ctb - 1) / ctb;
    const uint32_t tall = (sps.pic_height_in_luma_samples + ctb - 1) / ctb;
    const uint32_t cols = pps.num_tile_columns_minus1 + 1u;
    const uint32_t rows = pps.num_tile_rows_minus1 + 1u;
    // Only the coded sizes are stored: the last column and row are implicit,
    // and 20 columns or 22 rows would not fit the arrays otherwise.
    for (uint32_t i = 0; i + 1 < cols; ++i) {
      uint32_t v = pps.column_width_minus1[i];
      if (pps.uniform_spacing_flag) {
        // Uniform spacing codes no sizes, so they follow from the rounded-down tile edges: 30
        // blocks in 4 columns have edges 0, 7, 15, 22 and 30, hence sizes 7, 8, 7 and 8. The field
        // holds the size less one, and the check below keeps a size of 0 from wrapping.
        const uint32_t size = ((i + 1) * wide) / cols - (i * wide) / cols;
        v = size ? size - 1 : 0;
      }
      pp.column_width_minus1[i] = static_cast<USHORT>(v);
    }
    for (uint32_t i = 0; i + 1 < rows; ++i) {
      uint32_t v = pps.row_height_minus1[i];
      if (pps.uniform_spacing_flag) {
        const uint32_t size = ((i + 1) * tall) / rows - (i * tall) / rows;
        v = size ? size - 1 : 0;
      }
      pp.row_height_minus1[i] = static_cast<USHORT>(v);
    }
  }
  pp.diff_cu_qp_delta_depth = pps.diff_cu_qp_delta_depth;
  pp.pps_beta_offset_div2 = pps.pps_beta_offset_div2;
  pp.pps_tc_offset_div2 = pps.pps_tc_offset_div2;
  pp.log2_parallel_merge_level_minus2 = pps.log2_parallel_merge_level_minus2;
  pp.CurrPicOrderCntVal = poc;
  int listed = 0;
  int list_index[32];
  std::fill(std::begin(list_index), std::end(list_index), -1);
  // Lists the slots still marked as references, including those kept only for later pictures, up
  // to the 15 that DXVA has room for. list_index notes which position a slot received; -1 means it
  // is not listed.
  for (size_t i = 0; i < dpb_.size() && i < 32 && listed < 15; ++i) {
    if (static_cast<int>(i) == target || !dpb_[i].in_use || !dpb_[i].reference) continue;
    // Bit 7 marks a long-term reference: slot 3 is sent as 0x83.
    pp.RefPicList[listed].bPicEntry = static_cast<UCHAR>(i | (dpb_[i].long_term ? 0x80 : 0));
    pp.PicOrderCntValList[listed] = dpb_[i].poc;
    list_index[i] = listed++;
  }
  for (int i = listed; i < 15; ++i) {
    pp.RefPicList[i].bPicEntry = 0xFF;
    pp.PicOrderCntValList[i] = 0;
  }
  // The sets hold positions in RefPicList, not slot numbers: if slot 4 is the second picture
  // listed, its entry is 1. Places without a picture read 0xFF, and each set has room for eight.
  auto fill_set = [&](UCHAR* out, const std::vector<uint8_t>& slots) {
    for (size_t i = 0; i < 8; ++i) {
      out[i] = 0xFF;
      if (i < slots.size() && slots[i] < 32 && list_index[slots[i]] >= 0)
        out[i] = static_cast<UCHAR>(list_index[slots[i]]);
    }
  };
  fill_set(pp.RefPicSetStCurrBefore, before);
  fill_set(pp.RefPicSetStCurrAfter, after);
  fill_set(pp.RefPicSetLtCurr, long_term);
  pp.StatusReportFeedbackNumber = status_report_;

  // Sized for the larger case: 4:2:0 sends the first 232 bytes, 4:4:4 appends the 21-byte
  // extension for 253 in one buffer.
  uint8_t params[kHevcPicParams444Bytes];
  std::memcpy(params, &pp, sizeof pp);
  const uint32_t params_size = is_444_ ? kHevcPicParams444Bytes : kHevcPicParamsBytes;
  if (is_444_) {
    RangeExtensionParams ext;
    std::memset(&ext, 0, sizeof ext);
    // Bits 0 to 8 come from the SPS range extension, 9 and 10 from that of the PPS.
    ext.flags = static_cast<uint16_t>(
        sps.transform_skip_rotation_enabled_flag | sps.transform_skip_context_enabled_flag << 1 |
        sps.implicit_rdpcm_enabled_flag << 2 | sps.explicit_rdpcm_enabled_flag << 3 |
        sps.extended_precision_processing_flag << 4 | sps.intra_smoothing_disabled_flag << 5 |
        sps.persistent_rice_adaptation_enabled_flag << 6 | sps.high_precision_offsets_enabled_flag << 7 |
        sps.cabac_bypass_alignment_enabled_flag << 8 | pps.cross_component_prediction_enabled_flag << 9 |
        pps.chroma_qp_offset_list_enabled_flag << 10);
    ext.diff_cu_chroma_qp_offset_depth = pps.diff_cu_chroma_qp_offset_depth;
    ext.log2_sao_offset_scale_luma = pps.log2_sao_offset_scale_luma;
    ext.log2_sao_offset_scale_chroma = pps.log2_sao_offset_scale_chroma;
    ext.log2_max_transform_skip_block_size_minus2 = pps.log2_max_transform_skip_block_size_minus2;
    std::memcpy(ext.cb_qp_offset_list, pps.cb_qp_offset_list, 6);
    std::memcpy(ext.cr_qp_offset_list, pps.cr_qp_offset_list, 6);
    ext.chroma_qp_offset_list_len_minus1 =
        pps.chroma_qp_offset_list_enabled_flag ? pps.chroma_qp_offset_list_len_minus1 : 0;
    std::memcpy(params + kHevcPicParamsBytes, &ext, sizeof ext);
  }

  DXVA_Qmatrix_HEVC matrix;
  // The same flag decides the upload and the buffer description further down. When it is false,
  // matrix stays unfilled and is not sent.
  const bool with_matrix = sps.scaling_list_enabled_flag != 0;
  if (with_matrix) {
    // Lists carried by the PPS take precedence over those of the SPS.
    const ScalingLists& s = pps.pps_scaling_list_data_present_flag ? pps.scaling : sps.scaling;
    for (int m = 0; m < 6; ++m) {
      std::memcpy(matrix.ucScalingLists0[m], s.lists[0 * 6 + m], 16);
      std::memcpy(matrix.ucScalingLists1[m], s.lists[1 * 6 + m], 64);
      std::memcpy(matrix.ucScalingLists2[m], s.lists[2 * 6 + m], 64);
      matrix.ucScalingListDCCoefSizeID2[m] = s.dc[2 * 6 + m];
    }
    // DXVA takes just two 32x32 matrices, one intra and one inter, which lie at positions 0 and 3
    // of the six kept per size.
    std::memcpy(matrix.ucScalingLists3[0], s.lists[3 * 6 + 0], 64);
    std::memcpy(matrix.ucScalingLists3[1], s.lists[3 * 6 + 3], 64);
    matrix.ucScalingListDCCoefSizeID3[0] = s.dc[3 * 6 + 0];
    matrix.ucScalingListDCCoefSizeID3[1] = s.dc[3 * 6 + 3];
  }

  // Bitstream: each segment behind a three-byte start code, padded to 128.
  bitstream_.clear();
  slices_.clear();
  DXVA_Slice_HEVC_Short entry{};
  for (const NalUnit& nal : segments) {
    // The offset points at the start code, and the length counts its three bytes: a first segment
    // of 100 bytes gets 0 and 103, and the next one begins at 103.
    entry.BSNALunitDataLocation = static_cast<UINT>(bitstream_.size());
    entry.SliceBytesInBuffer = static_cast<UINT>(nal.size + 3);
    entry.wBadSliceChopping = 0;
    static const uint8_t kStart[3] = {0, 0, 1};
    bitstream_.insert(bitstream_.end(), kStart, kStart + 3);
    bitstream_.insert(bitstream_.end(), nal.data, nal.data + nal.size);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&entry);
    slices_.insert(slices_.end(), raw, raw + sizeof entry);
  }
  // 300 bytes get 84 zeros to reach 384. The outer modulo yields 0 and not a full 128 when the
  // size already fits.
  const size_t padding = (kHevcBitstreamAlign - bitstream_.size() % kHevcBitstreamAlign) % kHevcBitstreamAlign;
  bitstream_.resize(bitstream_.size() + padding, 0);
  {
    // The padding is counted as part of the last slice, so the slice lengths add up to the size of
    // the buffer. memcpy is used because slices_ is a plain byte vector.
    DXVA_Slice_HEVC_Short last;
    std::memcpy(&last, slices_.data() + slices_.size() - sizeof last, sizeof last);
    last.SliceBytesInBuffer += static_cast<UINT>(padding);
    std::memcpy(slices_.data() + slices_.size() - sizeof last, &last, sizeof last);
  }

  HRESULT hr = E_FAIL;
  // The driver may still be busy with an earlier picture. The two codes tested below mean that,
  // and the call is repeated after a short sleep; another result, good or bad, ends the loop.
  for (int i = 0; i < kHevcBeginFrameTries; ++i) {
    hr = video_context_->DecoderBeginFrame(decoder_.get(), views_[target].get(), 0, nullptr);
    if (hr != E_PENDING && hr != kStillDrawing) break;
    Sleep(1);
  }
  if (FAILED(hr)) {
    HEVC_WARN("hevc d3d11: %s", "DecoderBeginFrame failed");
    return false;
  }
  const bool uploaded =
      upload(D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS, params, params_size) &&
      (!with_matrix || upload(D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX, &matrix, sizeof matrix)) &&
      upload(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, bitstream_.data(), static_cast<uint32_t>(bitstream_.size())) &&
      upload(D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL, slices_.data(), static_cast<uint32_t>(slices_.size()));
  if (!uploaded) {
    HEVC_WARN("hevc d3d11: %s", "decoder buffer upload failed");
    // A frame that was begun has to be ended even though nothing was submitted, or the decoder
    // would still be inside it at the next picture.
    video_context_->DecoderEndFrame(decoder_.get());
    return false;
  }
  // Counts 16x16 blocks, rounded up: 1920x1080 is 120 * 68 = 8160.
  const UINT mbs = ((width_ + 15) / 16) * ((height_ + 15) / 16);
  D3D11_VIDEO_DECODER_BUFFER_DESC descs[4];
  std::memset(descs, 0, sizeof descs);
  UINT n = 0;
  descs[n].BufferType = D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
  descs[n++].DataSize = params_size;
  if (with_matrix) {
    descs[n].BufferType = D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX;
    descs[n++].DataSize = sizeof matrix;
  }
  descs[n].BufferType = D3D11_VIDEO_DECODER_BUFFER_BITSTREAM;
  descs[n].DataSize = static_cast<UINT>(bitstream_.size());
  descs[n++].NumMBsInBuffer = mbs;
  descs[n].BufferType = D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL;
  descs[n].DataSize = static_cast<UINT>(slices_.size());
  descs[n++].NumMBsInBuffer = mbs;
  // hr is kept while the frame is ended, so a failed submit still closes the frame before decode
  // returns false.
  hr = video_context_->SubmitDecoderBuffers(decoder_.get(), n, descs);
  if (FAILED(hr)) HEVC_WARN("hevc d3d11: %s", "SubmitDecoderBuffers failed");
  video_context_->DecoderEndFrame(decoder_.get());
  if (FAILED(hr)) return false;

  // The slot takes on the new picture only here. After a failure above, it keeps its old,
  // unreferenced entry and stays available as a target.
  DpbEntry& e = dpb_[target];
  e.in_use = 1;
  e.reference = 1;
  e.long_term = 0;
  e.poc = poc;
  e.decode_order = ++decode_counter_;
  const uint8_t tid = segments[0].temporal_id;
  const bool sub_layer_non_ref = type <= 14 && type % 2 == 0;
  // The next order count builds on the last picture of temporal layer 0 that other pictures can
  // rely on. RADL and RASL (6 to 9) and the even types up to 14, which are not references within
  // their layer, may be absent from a stream, so they do not move the anchor: type 1 does, type 0
  // does not.
  if (tid == 0 && !(type >= 6 && type <= 9) && !sub_layer_non_ref) {
    prev_tid0_poc_ = poc;
    poc_anchor_ = true;
  }
  last_surface_ = static_cast<uint32_t>(target);
  if (texture) *texture = surfaces_.get();
  if (slice) *slice = last_surface_;
  if (width) *width = width_;
  if (height) *height = height_;
  return true;
}

}  // namespace kelvaron

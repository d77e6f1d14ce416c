// The native HEVC decoder on the recording video layer: a real device and
// real NV12 surfaces, fake video interfaces that keep every buffer.
#include <gtest/gtest.h>

#include <dxva.h>
#include <nlohmann/json.hpp>

#include "HevcUnits.h"
#include "media/decode/Hevc444Check.h"
#include "media/decode/HevcD3D11Decoder.h"
#include "support/D3DTestSupport.h"
#include "support/DecodeTestSupport.h"
#include "support/FakeDecoderLayer.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using namespace kvtest;

namespace {

// Writes two lowercase digits per byte, high half first, so 0x0F becomes 0f; the result is
// compared as text with the hex strings in the reference JSON.
std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Holds a decoder attached to a real device, with the recording layer as its video interfaces.
// Tests feed units through decode() and then look at what the layer kept.
class HevcDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!device_) GTEST_SKIP() << "no Direct3D 11 device (needs Xvfb)";
    // The throttle's count lives outside the decoder, so a fresh decoder alone would not clear it,
    // and the log counts in these tests would depend on which test ran before.
    reset_hevc_warning_throttle();
    decoder_ = std::make_unique<HevcD3D11Decoder>();
    // The layer goes in before attach(), which fails on Wine's own device when no layer is set.
    decoder_->set_video_layer(&layer_);
    ASSERT_TRUE(decoder_->attach(device_.device.get()));
  }
  bool decode(const std::vector<uint8_t>& unit) {
    ID3D11Texture2D* texture = nullptr;
    uint32_t slice = 0, w = 0, h = 0;
    const bool ok = decoder_->decode(unit.data(), unit.size(), &texture, &slice, &w, &h);
    if (ok) {
      EXPECT_NE(texture, nullptr);
    }
    return ok;
  }
  const std::vector<uint8_t>& params(size_t frame) {
    return layer_.record->frames.at(frame).buffers[D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS];
  }
  DXVA_PicParams_HEVC pic_params(size_t frame) {
    DXVA_PicParams_HEVC pp;
    const auto& bytes = params(frame);
    EXPECT_GE(bytes.size(), sizeof pp);
    // Copies just the leading common struct, since a 4:4:4 picture sends a longer block. Copying
    // also avoids reading the struct through a byte pointer of unknown alignment.
    std::memcpy(&pp, bytes.data(), sizeof pp);
    return pp;
  }

  TestDevice device_;
  FakeDecoderLayer layer_;
  std::unique_ptr<HevcD3D11Decoder> decoder_;
};

}  // namespace

// Streams that need 1, 6 and 10 pictures get 4, 8 and 10 surfaces, so the count is not simply the
// need plus a fixed number.
TEST_F(HevcDecoderTest, SurfaceArrayFollowsTheBufferingOfTheSps) {
  const struct {
    uint32_t buffering_minus1;
    uint32_t surfaces;
  } cases[] = {{0, 4}, {5, 8}, {9, 10}};
  for (const auto& c : cases) {
    LogCapture log;
    SpsSpec sps;
    sps.buffering_minus1 = c.buffering_minus1;
    // A new SPS of another size first, so each case configures afresh.
    SpsSpec other = sps;
    other.width = 640;
    ASSERT_TRUE(decode(join({build_sps(other), build_pps({}), build_slice({}, other)})));
    ASSERT_TRUE(decode(join({build_sps(sps), build_pps({}), build_slice({}, sps)})));
    const D3D11_TEXTURE2D_DESC& desc = layer_.record->textures.back();
    EXPECT_EQ(desc.Width, 1920u);
    // The texture height is 1080 rounded up to a multiple of 128, 9 x 128, while the decoder is
    // still described with the true 1080. The width, 15 x 128, needs no rounding.
    EXPECT_EQ(desc.Height, 1152u);
    EXPECT_EQ(desc.ArraySize, c.surfaces);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_NV12);
    EXPECT_EQ(desc.BindFlags, static_cast<UINT>(D3D11_BIND_DECODER));
    EXPECT_EQ(decoder_->surface_count(), c.surfaces);
    EXPECT_EQ(layer_.record->decoders.back().SampleHeight, 1080u);
    EXPECT_EQ(log.count("H265 decoder 1920x1080 GPU(D3D11 native), " + std::to_string(c.surfaces) + " surfaces"), 1u);
  }
}

// The buffers equal what a reference built from ffmpeg's header dump says.
TEST_F(HevcDecoderTest, BuffersEqualTheReference) {
  for (const char* name : {"hevc420", "clip444"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> json_bytes = decode_file(std::string(name) + ".json");
    ASSERT_FALSE(json_bytes.empty()) << "decode fixtures missing";
    const nlohmann::json ref = nlohmann::json::parse(json_bytes.begin(), json_bytes.end());
    std::vector<std::vector<uint8_t>> units;
    if (std::string(name) == "hevc420") {
      units = split_access_units(decode_file("hevc420.hevc"), true);
    } else {
      for (uint32_t i = 0; i < 3; ++i) {
        uint32_t size = 0;
        const uint8_t* au = hevc444_clip(i, &size);
        units.emplace_back(au, au + size);
      }
    }
    // Access units without pic_params in the reference are left out, so the list lines up one to
    // one with the decoded units. The pointers stay valid because ref is not changed.
    std::vector<const nlohmann::json*> pictures;
    for (const auto& au : ref["access_units"])
      if (!au["pic_params"].is_null()) pictures.push_back(&au);
    ASSERT_EQ(units.size(), pictures.size());
    layer_.record->frames.clear();
    decoder_ = std::make_unique<HevcD3D11Decoder>();  // status numbers start at 1
    decoder_->set_video_layer(&layer_);
    ASSERT_TRUE(decoder_->attach(device_.device.get()));
    for (size_t i = 0; i < units.size(); ++i) {
      ASSERT_TRUE(decode(units[i])) << i;
      const DecodedFrame& frame = layer_.record->frames.back();
      EXPECT_EQ(frame.slice, (*pictures[i])["slot"].get<uint32_t>()) << i;
      const auto& pp = params(layer_.record->frames.size() - 1);
      // A 4:4:4 picture carries 21 bytes more than the 232-byte base block.
      EXPECT_EQ(pp.size(), std::string(name) == "clip444" ? 253u : 232u);
      EXPECT_EQ(to_hex(pp), (*pictures[i])["pic_params"].get<std::string>()) << "picture " << i;
      const auto matrix = frame.buffers.find(D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX);
      if ((*pictures[i])["qmatrix"].is_null()) {
        EXPECT_EQ(matrix, frame.buffers.end());
      } else {
        ASSERT_NE(matrix, frame.buffers.end());
        EXPECT_EQ(to_hex(matrix->second), (*pictures[i])["qmatrix"].get<std::string>());
      }
      // The bitstream holds each slice behind 00 00 01, as received.
      const auto& bits = frame.buffers.at(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM);
      EXPECT_EQ(bits.size() % 128, 0u);
      ASSERT_GE(bits.size(), 3u);
      EXPECT_EQ(bits[0], 0);
      EXPECT_EQ(bits[1], 0);
      EXPECT_EQ(bits[2], 1);
    }
    EXPECT_FALSE(layer_.record->write_overrun);
  }
}

TEST_F(HevcDecoderTest, BitstreamPaddedToA128ByteMultiple) {
  SpsSpec sps;
  SliceSpec idr;
  // Built once with no data to learn the header length, which the next lines need to place the end
  // of the unit.
  idr.data_bytes = 0;
  const size_t header = build_slice(idr, sps).size() - 4;  // NAL without its 4-byte start code
  // The data fills the unit to 130 bytes; with the 3-byte start code that is 133, so padding runs
  // from 133 up to 256.
  idr.data_bytes = 128 + 5 - 3 - header;  // 00 00 01 + unit ends 5 bytes past 128
  ASSERT_TRUE(decode(join({build_sps(sps), build_pps({}), build_slice(idr, sps)})));
  const DecodedFrame& frame = layer_.record->frames.back();
  const auto& bits = frame.buffers.at(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM);
  ASSERT_EQ(bits.size(), 256u);
  for (size_t i = 133; i < 256; ++i) ASSERT_EQ(bits[i], 0) << i;
  const auto& control = frame.buffers.at(D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL);
  ASSERT_EQ(control.size(), sizeof(DXVA_Slice_HEVC_Short));
  DXVA_Slice_HEVC_Short entry;
  std::memcpy(&entry, control.data(), sizeof entry);
  EXPECT_EQ(entry.BSNALunitDataLocation, 0u);
  // The slice's byte count takes in the 123 padding bytes, not only the 133 real ones.
  EXPECT_EQ(entry.SliceBytesInBuffer, 133u + 123u);
  ASSERT_EQ(frame.submitted.size(), 3u);
  EXPECT_EQ(frame.submitted[1].DataSize, 256u);
  // Counted in 16 x 16 blocks: 1920 / 16 is 120, and 1080 / 16 is 67.5, rounded up to 68.
  EXPECT_EQ(frame.submitted[1].NumMBsInBuffer, 120u * 68u);
  EXPECT_TRUE(frame.ended);
}

TEST_F(HevcDecoderTest, PictureBeforeAnyKeyFrameWaits) {
  LogCapture log;
  SpsSpec sps;
  SliceSpec p;
  // NAL type 1 is an ordinary trailing picture and slice type 1 is P, so the unit needs a
  // reference that has not arrived.
  p.nal_type = 1;
  p.slice_type = 1;
  p.poc_lsb = 1;
  EXPECT_FALSE(decode(join({build_sps(sps), build_pps({}), build_slice(p, sps)})));
  EXPECT_EQ(log.count("P frame without a preceding reference picture (waiting for key frame)"), 1u);
  EXPECT_FALSE(decoder_->needs_fallback());
  // The IDR comes without parameter sets, so this passes only if the sets of the refused unit were
  // kept.
  EXPECT_TRUE(decode(build_slice({}, sps)));
  EXPECT_TRUE(decode(build_slice(p, sps)));
  // Frame 1 is the P picture because the refused unit recorded no frame. The value is an index
  // into RefPicList, where entry 0 is the IDR.
  EXPECT_EQ(pic_params(1).RefPicSetStCurrBefore[0], 0) << "the IDR is the P picture's reference";
}

// Twenty tile columns and twenty-two rows fill the DXVA arrays exactly; the
// fields after them keep their values.
TEST_F(HevcDecoderTest, MostTilesLeaveLaterFieldsIntact) {
  SpsSpec sps;
  sps.diff_cb = 1;  // CTB 16: 120 x 68 CTBs
  PpsSpec pps;
  pps.tiles = true;
  pps.cols_minus1 = 19;
  pps.rows_minus1 = 21;
  pps.init_qp_minus26 = -5;
  ASSERT_TRUE(decode(join({build_sps(sps), build_pps(pps), build_slice({}, sps)})));
  const DXVA_PicParams_HEVC pp = pic_params(0);
  EXPECT_EQ(pp.num_tile_columns_minus1, 19);
  EXPECT_EQ(pp.num_tile_rows_minus1, 21);
  // Uniform tiles are split by integer division. The 120 CTB columns give 6 each, stored as 5; the
  // 68 rows give 3 or 4 each, such as 30 to 34 for row 10, stored as 3. The last column and row
  // are left out, as the arrays have 19 and 21 entries.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(pp.column_width_minus1[i], ((i + 1) * 120) / 20 - (i * 120) / 20 - 1) << i;
  for (int i = 0; i < 21; ++i) EXPECT_EQ(pp.row_height_minus1[i], ((i + 1) * 68) / 22 - (i * 68) / 22 - 1) << i;
  // This field and the next ones lie behind the row heights in the struct, so a 22nd height would
  // show up here first.
  EXPECT_EQ(pp.diff_cu_qp_delta_depth, 0);
  EXPECT_EQ(pp.pps_beta_offset_div2, 0);
  EXPECT_EQ(pp.pps_tc_offset_div2, 0);
  EXPECT_EQ(pp.log2_parallel_merge_level_minus2, 0);
  EXPECT_EQ(pp.CurrPicOrderCntVal, 0);
  EXPECT_EQ(pp.RefPicList[0].bPicEntry, 0xFF);
  EXPECT_EQ(pp.init_qp_minus26, -5);
  EXPECT_EQ(pp.StatusReportFeedbackNumber, 1u);
}

// A stream that keeps more pictures than its surfaces hold goes to another
// decoder instead of losing every following picture.
TEST_F(HevcDecoderTest, EverySurfaceReferencedAsksForFallback) {
  LogCapture log;
  SpsSpec sps;  // four surfaces
  ASSERT_TRUE(decode(join({build_sps(sps), build_pps({}), build_slice({}, sps)})));
  // Picture n names all n earlier ones as references, so none is released: the IDR and these three
  // fill the four surfaces. The fifth picture below still holds all four and finds none to decode
  // into.
  for (int n = 1; n <= 3; ++n) {
    SliceSpec p;
    p.nal_type = 1;
    p.slice_type = 1;
    p.poc_lsb = static_cast<uint32_t>(n);
    p.explicit_negatives = n;
    ASSERT_TRUE(decode(build_slice(p, sps))) << n;
  }
  SliceSpec fifth;
  fifth.nal_type = 1;
  fifth.slice_type = 1;
  fifth.poc_lsb = 4;
  fifth.explicit_negatives = 4;
  EXPECT_FALSE(decode(build_slice(fifth, sps)));
  EXPECT_EQ(log.count("no free decode surface"), 1u);
  EXPECT_TRUE(decoder_->needs_fallback());
  EXPECT_FALSE(decoder_->stream_is_444());
}

TEST_F(HevcDecoderTest, WarningsAreThrottledToOneInSixty) {
  LogCapture log;
  SpsSpec sps;
  ASSERT_TRUE(decode(join({build_sps(sps), build_pps({}), build_slice({}, sps)})));
  SliceSpec orphan;
  orphan.pps_id = 7;
  const std::vector<uint8_t> bad = build_slice(orphan, sps);
  // The first refusal is logged and the next 59 are silent; the 61st below is logged again.
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(decode(bad));
  EXPECT_EQ(log.count("hevc d3d11: bad slice header"), 1u);
  EXPECT_FALSE(decode(bad));
  EXPECT_EQ(log.count("hevc d3d11: bad slice header"), 2u);
}

TEST_F(HevcDecoderTest, TenBitStreamAsksForFallback) {
  LogCapture log;
  const auto units = split_access_units(decode_file("hevc10.hevc"), true);
  ASSERT_FALSE(units.empty()) << "decode fixtures missing";
  EXPECT_FALSE(decode(units[0]));
  EXPECT_EQ(log.count("hevc d3d11: unsupported stream (chroma_format_idc=1 bit_depth=10 tail=1/1)"), 1u);
  // Unlike a missing key frame, a bit depth the decoder does not support will not pass with the
  // next picture, so it asks to be replaced. chroma_format_idc 1 is 4:2:0, hence not a 444 stream.
  EXPECT_TRUE(decoder_->needs_fallback());
  EXPECT_FALSE(decoder_->stream_is_444());
}

TEST_F(HevcDecoderTest, BusyHardwareIsWaitedFor) {
  layer_.record->pending_begins = 3;
  SpsSpec sps;
  ASSERT_TRUE(decode(join({build_sps(sps), build_pps({}), build_slice({}, sps)})));
  // Three busy answers and the one that succeeds.
  EXPECT_EQ(layer_.record->begin_calls, 4);
  // More busy answers than the decoder will wait through: it gives up after kHevcBeginFrameTries
  // calls and logs the failure once.
  layer_.record->pending_begins = 1000;
  LogCapture log;
  EXPECT_FALSE(decode(build_slice({}, sps)));
  EXPECT_EQ(layer_.record->begin_calls, 4 + kHevcBeginFrameTries);
  EXPECT_EQ(log.count("DecoderBeginFrame failed"), 1u);
}

TEST_F(HevcDecoderTest, ConfigurationPrefersTheUnencryptedShortSliceForm) {
  D3D11_VIDEO_DECODER_CONFIG long_form = short_slice_config(false);
  long_form.ConfigBitstreamRaw = 2;
  layer_.record->configs = {long_form};
  LogCapture log;
  SpsSpec sps;
  EXPECT_FALSE(decode(join({build_sps(sps), build_pps({}), build_slice({}, sps)})));
  EXPECT_EQ(log.count("hevc d3d11: no short-slice-format decoder config"), 1u);
  EXPECT_TRUE(decoder_->needs_fallback());
  // The same decoder tries again when parameter sets arrive with the next unit, and success clears
  // the fallback request.
  layer_.record->configs = {short_slice_config(true), short_slice_config(false)};
  EXPECT_TRUE(decode(join({build_sps(sps), build_pps({}), build_slice({}, sps)})));
  EXPECT_FALSE(decoder_->needs_fallback());
}

// Peer input: cut and mutated access units give false, and the decoder never
// writes past a buffer it was handed.
TEST_F(HevcDecoderTest, DamagedAccessUnitsAreRefusedSafely) {
  std::vector<std::vector<uint8_t>> units = split_access_units(decode_file("hevc420.hevc"), true);
  ASSERT_FALSE(units.empty()) << "decode fixtures missing";
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t size = 0;
    const uint8_t* au = hevc444_clip(i, &size);
    units.emplace_back(au, au + size);
  }
  // A fixed seed makes each run damage the units alike; unsigned arithmetic wraps by definition.
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> unit = units[next() % units.size()];
    switch (round % 3) {
      case 0:
        unit.resize(next() % (unit.size() + 1));
        break;
      case 1:
        // Up to six single-bit flips; hitting the same bit twice undoes it.
        for (int k = 0; k < 6; ++k) unit[next() % unit.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
        break;
      default:
        // An extra zero byte shifts the rest and can break up a start code or a field.
        unit.insert(unit.begin() + static_cast<long>(next() % unit.size()), 0x00);
        break;
    }
    // The verdict is ignored, since some damage leaves a unit decodable.
    decode(unit);
  }
  EXPECT_FALSE(layer_.record->write_overrun);
  // A recorded frame has to be ended whatever became of its unit.
  for (const DecodedFrame& f : layer_.record->frames) EXPECT_TRUE(f.ended);
}

TEST(HevcProfiles, ProfileSupportFollowsTheVideoDevice) {
  TestDevice device;
  if (!device) GTEST_SKIP() << "no Direct3D 11 device (needs Xvfb)";
  FakeDecoderLayer layer;
  layer.record->profiles = {kHevcMainProfile};
  EXPECT_TRUE(decoder_profile_supported(device.device.get(), kHevcMainProfile, DXGI_FORMAT_NV12, &layer));
  EXPECT_FALSE(decoder_profile_supported(device.device.get(), kHevc444Profile, DXGI_FORMAT_AYUV, &layer));
  layer.record->format_supported = false;
  EXPECT_FALSE(decoder_profile_supported(device.device.get(), kHevcMainProfile, DXGI_FORMAT_NV12, &layer));
  // Wine's own device has no video interfaces.
  EXPECT_FALSE(decoder_profile_supported(device.device.get(), kHevcMainProfile, DXGI_FORMAT_NV12));
  EXPECT_FALSE(decoder_profile_supported(nullptr, kHevcMainProfile, DXGI_FORMAT_NV12));
  HevcD3D11Decoder decoder;
  EXPECT_FALSE(decoder.attach(device.device.get()));
  EXPECT_FALSE(decoder.attached());
}

// The parts of the NVIDIA Video Codec SDK's encode API, version 12.1, that
// the NVENC backend calls, declared from the SDK's public API reference: the
// structures it fills (unused members kept as reserved space so that every
// size and offset matches what the driver reads), the function table that
// NvEncodeAPICreateInstance fills, and the constants.
//
// The structures are plain data; every one is passed with its version value.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace kelvaron::nvenc {

using NVENCSTATUS = int32_t;

// Both numbers feed kApiVersion and through it the version word of each structure below, so they
// can only change together with the layouts and struct revisions in this header.
constexpr uint32_t kApiMajor = 12;
constexpr uint32_t kApiMinor = 1;
// The major number sits in the low bits and the minor from bit 24 up, giving 0x0100000C for 12.1.
// struct_version puts its own tag at bit 28, so the minor must stay below 16.
constexpr uint32_t kApiVersion = kApiMajor | (kApiMinor << 24);  // NVENCAPI_VERSION

// NVENCAPI_STRUCT_VERSION(ver)
constexpr uint32_t struct_version(uint32_t ver) { return kApiVersion | (ver << 16) | (0x7u << 28); }
// Bit 31 lies just above the 0x7 tag of struct_version, so it can be OR-ed in without disturbing
// the other fields.
constexpr uint32_t kLargeStruct = 1u << 31;  // the high bit some structures carry in their version

// Worked through: 0x0100000C, the revision 2 at bit 16 and the tag 0x70000000 give 0x7102000C. A
// revision must stay below 256 or it would run into the minor version at bit 24.
constexpr uint32_t kFunctionListVersion = struct_version(2);
constexpr uint32_t kOpenSessionVersion = struct_version(1);
constexpr uint32_t kRcParamsVersion = struct_version(1);
// With the high bit this becomes 0xF108000C. The revision belongs to the one structure, not to the
// API, which is why the numbers in this list differ from each other.
constexpr uint32_t kConfigVersion = struct_version(8) | kLargeStruct;
constexpr uint32_t kInitializeVersion = struct_version(6) | kLargeStruct;
constexpr uint32_t kReconfigureVersion = struct_version(1) | kLargeStruct;
constexpr uint32_t kPresetConfigVersion = struct_version(4) | kLargeStruct;
constexpr uint32_t kPicParamsVersion = struct_version(6) | kLargeStruct;
constexpr uint32_t kLockBitstreamVersion = struct_version(1) | kLargeStruct;
constexpr uint32_t kMapInputVersion = struct_version(4);
constexpr uint32_t kRegisterResourceVersion = struct_version(4);
constexpr uint32_t kCreateBitstreamVersion = struct_version(1);
constexpr uint32_t kEventParamsVersion = struct_version(1);

// NVENCSTATUS values the backend tells apart.
constexpr NVENCSTATUS kSuccess = 0;
// Not a failure of the session: the bitstream is still in use by the encoder and the lock can be
// tried again.
constexpr NVENCSTATUS kErrLockBusy = 13;       // NV_ENC_ERR_LOCK_BUSY
// The picture was accepted but no output is ready for it yet, so it must be told apart from a real
// encode error.
constexpr NVENCSTATUS kErrNeedMoreInput = 17;  // NV_ENC_ERR_NEED_MORE_INPUT

// nvenc_config writes this to both gopLength and the codec's idrPeriod, so that neither counter
// starts a key frame on its own.
constexpr uint32_t kInfiniteGop = 0xFFFFFFFFu;  // NVENC_INFINITE_GOPLENGTH
constexpr uint32_t kDeviceTypeDirectX = 0;      // NV_ENC_DEVICE_TYPE_DIRECTX
constexpr uint32_t kResourceTypeDirectX = 0;    // NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX
// The name gives the order inside a little-endian 32-bit word, with alpha in the top byte. In
// memory blue therefore comes first, which matches Direct3D's B8G8R8A8 textures.
constexpr uint32_t kBufferFormatArgb = 0x01000000;  // NV_ENC_BUFFER_FORMAT_ARGB: bytes B, G, R, A
constexpr uint32_t kBufferUsageInputImage = 0;      // NV_ENC_INPUT_IMAGE
constexpr uint32_t kPicStructFrame = 1;             // NV_ENC_PIC_STRUCT_FRAME
// The picture flags are single bits for encodePicFlags and combine with OR: a forced IDR with its
// parameter sets is 0x2 | 0x4 = 0x6.
constexpr uint32_t kPicFlagForceIdr = 0x2;          // NV_ENC_PIC_FLAG_FORCEIDR
constexpr uint32_t kPicFlagOutputSpsPps = 0x4;      // NV_ENC_PIC_FLAG_OUTPUT_SPSPPS
// nvenc_rate_control pairs this mode with equal average and maximum bitrates, so the rate may fall
// below the target on easy content but has no headroom above it.
constexpr uint32_t kRcVbr = 1;                      // NV_ENC_PARAMS_RC_VBR
constexpr uint32_t kMultiPassDisabled = 0;          // NV_ENC_MULTI_PASS_DISABLED
constexpr uint32_t kTuningUltraLowLatency = 3;      // NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY
constexpr uint32_t kVuiFormatUnspecified = 5;       // NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED
// One constant serves three fields because H.264 and HEVC number BT.709 as 1 in each of the three
// tables.
constexpr uint32_t kVuiBt709 = 1;                   // primaries, transfer and matrix

// Codec, profile and preset identifiers.
constexpr GUID kCodecH264 = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
// The driver matches these identifiers by value, and the static_asserts below check only sizes and
// offsets, so a wrong digit would still compile and show up only as a rejected call.
constexpr GUID kCodecHevc = {0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
constexpr GUID kProfileH264High = {0xe7cbc309, 0x4f7a, 0x4b89, {0xaf, 0x2a, 0xd5, 0x37, 0xc9, 0x2b, 0xe3, 0x10}};
constexpr GUID kProfileHevcMain = {0xb514c39a, 0xb55b, 0x40fa, {0x87, 0x8f, 0xf1, 0x25, 0x3b, 0x4d, 0xfd, 0xec}};
// nvenc_config picks this profile for HEVC 4:4:4 together with chromaFormatIDC 3. The Main profile
// goes with 4:2:0 and chromaFormatIDC 1, so profile and chroma format have to change as a pair.
constexpr GUID kProfileHevcFrext = {0x51ec32b5, 0x1b4c, 0x453c, {0x9c, 0xbd, 0xb6, 0x16, 0xbd, 0x62, 0x13, 0x41}};
// nvenc_preset chooses this one from 90 fps or from 2560 x 1440 = 3686400 pixels. 1920 x 1080 at
// 60 fps has 2073600 pixels and gets P4; the same size at 120 fps gets P1.
constexpr GUID kPresetP1 = {0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};
constexpr GUID kPresetP4 = {0x90a7b826, 0xdf06, 0x4862, {0xb9, 0xd2, 0xcd, 0x6d, 0x73, 0xa0, 0x86, 0x81}};

// Member order matters beyond the layout: nvenc_rate_control assigns brace lists, so {10, 10, 8}
// means 10 for P, 10 for B and 8 for intra pictures. A lower QP means finer quantisation and more
// bits.
struct NV_ENC_QP {
  uint32_t qpInterP;
  uint32_t qpInterB;
  uint32_t qpIntra;
};

// Embedded in NV_ENC_CONFIG yet carrying a version word of its own, kRcParamsVersion, separate
// from the one of the enclosing structure.
struct NV_ENC_RC_PARAMS {
  uint32_t version;
  uint32_t rateControlMode;
  NV_ENC_QP constQP;
  uint32_t averageBitRate;
  uint32_t maxBitRate;
  // Counted in bits. At 20000000 bit/s and 60 fps one picture's share is 333333, so
  // nvenc_rate_control sets 666666 here and 333333 as the initial delay. When the share rounds
  // down to 0 it uses bitrate / 30 instead.
  uint32_t vbvBufferSize;
  uint32_t vbvInitialDelay;
  // The QP triples further down take effect only when their enable bit is set, so a limit and its
  // bit must be written together.
  uint32_t enableMinQP : 1;
  uint32_t enableMaxQP : 1;
  uint32_t enableInitialRCQP : 1;
  uint32_t enableAQ : 1;
  uint32_t reservedBitField1 : 1;
  uint32_t enableLookahead : 1;
  uint32_t disableIadapt : 1;
  uint32_t disableBadapt : 1;
  uint32_t enableTemporalAQ : 1;
  uint32_t zeroReorderDelay : 1;
  uint32_t enableNonRefP : 1;
  uint32_t strictGOPTarget : 1;
  // Four bits hold 0 to 15; the strengths 8 and 10 that nvenc_rate_control uses fit, while a value
  // of 16 would be cut to 0.
  uint32_t aqStrength : 4;
  uint32_t enableExtLookahead : 1;
  uint32_t reservedBitFields : 15;
  NV_ENC_QP minQP;
  // For 4:2:0 the P limit is 37 plus 14 scaled by m: 44 at m = 0.5 and 51 at m = 1. Since 51 is
  // the highest QP of 8-bit H.264 and HEVC, m = 1 amounts to no upper limit.
  NV_ENC_QP maxQP;
  NV_ENC_QP initialRCQP;
  uint32_t temporallayerIdxMask;
  uint8_t temporalLayerQP[8];
  uint8_t targetQuality;
  uint8_t targetQualityLSB;
  uint16_t lookaheadDepth;
  uint8_t lowDelayKeyFrameScale;
  int8_t yDcQPIndexOffset;
  int8_t uDcQPIndexOffset;
  int8_t vDcQPIndexOffset;
  uint32_t qpMapMode;
  uint32_t multiPass;
  uint32_t alphaLayerBitrateRatio;
  int8_t cbQPIndexOffset;
  int8_t crQPIndexOffset;
  uint16_t reserved2;
  uint32_t reserved[4];
};
// The offset 40 is two words, the 12-byte constQP, four words and one word of flags. It holds only
// if the bit-fields add up to exactly 32 bits, so a flag added there must be taken from
// reservedBitFields.
static_assert(sizeof(NV_ENC_RC_PARAMS) == 128 && offsetof(NV_ENC_RC_PARAMS, minQP) == 40);
static_assert(offsetof(NV_ENC_RC_PARAMS, lowDelayKeyFrameScale) == 92 && offsetof(NV_ENC_RC_PARAMS, multiPass) == 100);

// The present flags decide whether the fields after them reach the stream, which is why set_vui
// sets them along with the values. Without the signal type a decoder infers limited range, and
// full-range pictures would show wrong contrast.
struct NV_ENC_VUI_PARAMETERS {  // the same block for H.264 and HEVC
  uint32_t overscanInfoPresentFlag;
  uint32_t overscanInfo;
  uint32_t videoSignalTypePresentFlag;
  uint32_t videoFormat;
  uint32_t videoFullRangeFlag;
  uint32_t colourDescriptionPresentFlag;
  uint32_t colourPrimaries;
  uint32_t transferCharacteristics;
  uint32_t colourMatrix;
  uint32_t chromaSampleLocationFlag;
  uint32_t chromaSampleLocationTop;
  uint32_t chromaSampleLocationBot;
  uint32_t bitstreamRestrictionFlag;
  uint32_t timingInfoPresentFlag;
  uint32_t numUnitInTicks;
  uint32_t timeScale;
  uint32_t reserved[12];
};
static_assert(sizeof(NV_ENC_VUI_PARAMETERS) == 112);

// The first 22 members are one-bit flags that share a single 32-bit word with the 10 reserved
// bits; the order of declaration fixes which bit the driver reads.
struct NV_ENC_CONFIG_H264 {
  uint32_t enableTemporalSVC : 1;
  uint32_t enableStereoMVC : 1;
  uint32_t hierarchicalPFrames : 1;
  uint32_t hierarchicalBFrames : 1;
  uint32_t outputBufferingPeriodSEI : 1;
  uint32_t outputPictureTimingSEI : 1;
  uint32_t outputAUD : 1;
  uint32_t disableSPSPPS : 1;
  uint32_t outputFramePackingSEI : 1;
  uint32_t outputRecoveryPointSEI : 1;
  // Works together with intraRefreshPeriod and intraRefreshCnt below; nvenc_config sets all three
  // for UDP and clears all three otherwise.
  uint32_t enableIntraRefresh : 1;
  uint32_t enableConstrainedEncoding : 1;
  // Sends the parameter sets again with the key frames, so a decoder that starts at a later key
  // frame has what it needs without the beginning of the stream.
  uint32_t repeatSPSPPS : 1;
  uint32_t enableVFR : 1;
  uint32_t enableLTR : 1;
  uint32_t qpPrimeYZeroTransformBypassFlag : 1;
  uint32_t useConstrainedIntraPred : 1;
  uint32_t enableFillerDataInsertion : 1;
  uint32_t disableSVCPrefixNalu : 1;
  uint32_t enableScalabilityInfoSEI : 1;
  uint32_t singleSliceIntraRefresh : 1;
  uint32_t enableTimeCode : 1;
  uint32_t reservedBitFields : 10;
  uint32_t level;
  uint32_t idrPeriod;
  uint32_t separateColourPlaneFlag;
  uint32_t disableDeblockingFilterIDC;
  uint32_t numTemporalLayers;
  uint32_t spsId;
  uint32_t ppsId;
  uint32_t adaptiveTransformMode;
  uint32_t fmoMode;
  uint32_t bdirectMode;
  uint32_t entropyCodingMode;
  uint32_t stereoMode;
  // Both refresh values count pictures. At 60 fps nvenc_config sets a period of 60 and a count of
  // 15, so about once a second a refresh wave spreads over 15 pictures.
  uint32_t intraRefreshPeriod;
  uint32_t intraRefreshCnt;
  // nvenc_config sets 1 here, so a picture predicts from a single reference. Its HEVC branch
  // leaves the matching maxNumRefFramesInDPB as the preset filled it.
  uint32_t maxNumRefFrames;
  uint32_t sliceMode;
  uint32_t sliceModeData;
  NV_ENC_VUI_PARAMETERS h264VUIParameters;
  uint32_t ltrNumFrames;
  uint32_t ltrTrustMode;
  uint32_t chromaFormatIDC;
  uint32_t maxTemporalLayers;
  uint32_t useBFramesAsRef;
  uint32_t numRefL0;
  uint32_t numRefL1;
  uint32_t reserved1[267];
  void* reserved2[64];
};
static_assert(sizeof(NV_ENC_CONFIG_H264) == 1792 && offsetof(NV_ENC_CONFIG_H264, h264VUIParameters) == 72);
static_assert(offsetof(NV_ENC_CONFIG_H264, chromaFormatIDC) == 192);

// Not interchangeable with the H.264 block: the same settings sit at other offsets, and here the
// flag word follows four plain members instead of leading the structure.
struct NV_ENC_CONFIG_HEVC {
  uint32_t level;
  uint32_t tier;
  uint32_t minCUSize;
  uint32_t maxCUSize;
  uint32_t useConstrainedIntraPred : 1;
  uint32_t disableDeblockAcrossSliceBoundary : 1;
  uint32_t outputBufferingPeriodSEI : 1;
  uint32_t outputPictureTimingSEI : 1;
  uint32_t outputAUD : 1;
  uint32_t enableLTR : 1;
  uint32_t disableSPSPPS : 1;
  uint32_t repeatSPSPPS : 1;
  uint32_t enableIntraRefresh : 1;
  // Two bits wide, so 3 for 4:4:4 is the largest value that fits. In the H.264 block the same
  // setting is a full word.
  uint32_t chromaFormatIDC : 2;
  uint32_t pixelBitDepthMinus8 : 3;
  uint32_t enableFillerDataInsertion : 1;
  uint32_t enableConstrainedEncoding : 1;
  uint32_t enableAlphaLayerEncoding : 1;
  uint32_t singleSliceIntraRefresh : 1;
  uint32_t outputRecoveryPointSEI : 1;
  uint32_t outputTimeCodeSEI : 1;
  uint32_t reserved : 12;
  uint32_t idrPeriod;
  uint32_t intraRefreshPeriod;
  uint32_t intraRefreshCnt;
  uint32_t maxNumRefFramesInDPB;
  uint32_t ltrNumFrames;
  uint32_t vpsId;
  uint32_t spsId;
  uint32_t ppsId;
  uint32_t sliceMode;
  uint32_t sliceModeData;
  uint32_t maxTemporalLayersMinus1;
  NV_ENC_VUI_PARAMETERS hevcVUIParameters;
  uint32_t ltrTrustMode;
  uint32_t useBFramesAsRef;
  uint32_t numRefL0;
  uint32_t numRefL1;
  uint32_t reserved1[214];
  void* reserved2[64];
};
static_assert(sizeof(NV_ENC_CONFIG_HEVC) == 1560 && offsetof(NV_ENC_CONFIG_HEVC, hevcVUIParameters) == 64);

// The blocks overlap in memory, so only the one that matches the session's codec may be written.
// nvenc_config chooses by codec_index; filling the other would overwrite unrelated fields of the
// first.
union NV_ENC_CODEC_CONFIG {
  NV_ENC_CONFIG_H264 h264Config;
  NV_ENC_CONFIG_HEVC hevcConfig;
  uint32_t reserved[320];  // the other codecs' blocks are no larger than H.264's
};
// The size comes from the H.264 block: the HEVC one takes 1560 bytes and the reserved words 1280.
static_assert(sizeof(NV_ENC_CODEC_CONFIG) == 1792);

// nvenc_config changes only selected members and leaves the others as they were, so the structure
// should hold a preset's values before it is applied.
struct NV_ENC_CONFIG {
  uint32_t version;
  GUID profileGUID;
  uint32_t gopLength;
  // The distance between P pictures: 1 means no B pictures in between, so no picture has to wait
  // for a later one.
  int32_t frameIntervalP;
  uint32_t monoChromeEncoding;
  uint32_t frameFieldMode;
  uint32_t mvPrecision;
  NV_ENC_RC_PARAMS rcParams;
  NV_ENC_CODEC_CONFIG encodeCodecConfig;
  uint32_t reserved[278];
  void* reserved2[64];
};
static_assert(sizeof(NV_ENC_CONFIG) == 3584 && offsetof(NV_ENC_CONFIG, encodeCodecConfig) == 168);

// Carries two identifiers, codec and preset, while the profile belongs to the configuration behind
// encodeConfig. The three have to agree with each other.
struct NV_ENC_INITIALIZE_PARAMS {
  uint32_t version;
  GUID encodeGUID;
  GUID presetGUID;
  uint32_t encodeWidth;
  uint32_t encodeHeight;
  uint32_t darWidth;
  uint32_t darHeight;
  uint32_t frameRateNum;
  uint32_t frameRateDen;
  uint32_t enableEncodeAsync;
  // Lets the encoder choose picture types itself; the caller then asks for a key frame through
  // encodePicFlags and not through pictureType.
  uint32_t enablePTD;
  uint32_t bitFields;  // slice offsets, sub-frame write, ME hints, split encode...: all 0 here
  uint32_t privDataSize;
  void* privData;
  // A borrowed pointer: NvencBackend aims it at its own config_ member. Copying this structure
  // copies the pointer and not the settings, so both copies see later changes and the target must
  // stay alive while they are used.
  NV_ENC_CONFIG* encodeConfig;
  uint32_t maxEncodeWidth;
  uint32_t maxEncodeHeight;
  uint32_t maxMEHintCountsPerBlock[8];
  uint32_t tuningInfo;
  uint32_t bufferFormat;
  uint32_t numStateBuffers;
  uint32_t outputStatsLevel;
  uint32_t reserved[285];
  void* reserved2[64];
};
static_assert(sizeof(NV_ENC_INITIALIZE_PARAMS) == 1808 && offsetof(NV_ENC_INITIALIZE_PARAMS, encodeConfig) == 88);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, tuningInfo) == 136);

struct NV_ENC_RECONFIGURE_PARAMS {
  uint32_t version;
  // A complete set of parameters and not a difference, with its own version word and its own
  // encodeConfig pointer. Four bytes of padding precede it because it contains pointers.
  NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
  uint32_t resetEncoder : 1;
  uint32_t forceIDR : 1;
  uint32_t reserved : 30;
};
static_assert(sizeof(NV_ENC_RECONFIGURE_PARAMS) == 1824);

// An output structure with two version words: its own and presetCfg.version. Both must be set
// before the preset is queried.
struct NV_ENC_PRESET_CONFIG {
  uint32_t version;
  NV_ENC_CONFIG presetCfg;
  uint32_t reserved1[255];
  void* reserved2[64];
};
static_assert(sizeof(NV_ENC_PRESET_CONFIG) == 5128 && offsetof(NV_ENC_PRESET_CONFIG, presetCfg) == 8);

struct NV_ENC_PIC_PARAMS {
  uint32_t version;
  uint32_t inputWidth;
  uint32_t inputHeight;
  uint32_t inputPitch;
  uint32_t encodePicFlags;
  uint32_t frameIdx;
  uint64_t inputTimeStamp;
  uint64_t inputDuration;
  // Takes the handle from mappedResource of NV_ENC_MAP_INPUT_RESOURCE, not the texture or its
  // registration, so the mapping must last until the picture has been encoded.
  void* inputBuffer;
  void* outputBitstream;
  // Used in asynchronous mode only; the event has to be registered with the session through
  // NV_ENC_EVENT_PARAMS first.
  void* completionEvent;
  uint32_t bufferFmt;
  uint32_t pictureStruct;
  uint32_t pictureType;
  // The alignment is needed because a plain byte array would start at offset 76, straight after
  // pictureType, and shift the rest; the driver's block begins at 80.
  alignas(8) uint8_t codecPicParams[1536];  // per-codec picture parameters: left zero
  uint32_t meHintCountsPerBlock[8];
  void* meExternalHints;
  uint32_t reserved1[6];
  void* reserved2[2];
  int8_t* qpDeltaMap;
  uint32_t qpDeltaMapSize;
  uint32_t reservedBitFields;
  uint16_t meHintRefPicDist[2];
  void* alphaBuffer;
  void* meExternalSbHints;
  uint32_t meSbHintsCount;
  uint32_t stateBufferIdx;
  void* outputReconBuffer;
  uint32_t reserved3[284];
  void* reserved4[57];
};
static_assert(sizeof(NV_ENC_PIC_PARAMS) == 3344 && offsetof(NV_ENC_PIC_PARAMS, codecPicParams) == 80);
static_assert(offsetof(NV_ENC_PIC_PARAMS, outputReconBuffer) == 1744);

// Mixes input and output: the caller fills the version, the flags and outputBitstream, and the
// driver returns the size, the pointer and the picture's data.
struct NV_ENC_LOCK_BITSTREAM {
  uint32_t version;
  uint32_t doNotWait : 1;
  uint32_t ltrFrame : 1;
  uint32_t getRCStats : 1;
  uint32_t reservedBitFields : 29;
  void* outputBitstream;
  uint32_t* sliceOffsets;
  uint32_t frameIdx;
  uint32_t hwEncodeStatus;
  uint32_t numSlices;
  uint32_t bitstreamSizeInBytes;
  uint64_t outputTimeStamp;
  uint64_t outputDuration;
  // Points into memory the driver owns and is valid only until the bitstream is unlocked, so the
  // bytes must be copied out before that.
  void* bitstreamBufferPtr;
  uint32_t pictureType;
  uint32_t pictureStruct;
  uint32_t frameAvgQP;
  uint32_t frameSatd;
  uint32_t ltrFrameIdx;
  uint32_t ltrFrameBitmap;
  uint32_t temporalId;
  uint32_t intraMBCount;
  uint32_t interMBCount;
  int32_t averageMVX;
  int32_t averageMVY;
  uint32_t alphaLayerSizeInBytes;
  uint32_t outputStatsPtrSize;
  void* outputStatsPtr;
  uint32_t frameIdxDisplay;
  uint32_t reserved1[220];
  void* reserved2[63];
  uint32_t reservedInternal[8];
};
static_assert(sizeof(NV_ENC_LOCK_BITSTREAM) == 1552 && offsetof(NV_ENC_LOCK_BITSTREAM, bitstreamBufferPtr) == 56);

// The second step of handing over a texture: registeredResource goes in, mappedResource and
// mappedBufferFmt come out. Unmapping takes the mapped handle, while unregistering takes the
// registered one.
struct NV_ENC_MAP_INPUT_RESOURCE {
  uint32_t version;
  uint32_t subResourceIndex;
  void* inputResource;
  void* registeredResource;
  void* mappedResource;
  uint32_t mappedBufferFmt;
  uint32_t reserved1[251];
  void* reserved2[63];
};
static_assert(sizeof(NV_ENC_MAP_INPUT_RESOURCE) == 1544);

// The first step: registration is done once for a texture and can be followed by many map and
// unmap pairs. It must be undone only after the last mapping has ended.
struct NV_ENC_REGISTER_RESOURCE {
  uint32_t version;
  uint32_t resourceType;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t subResourceIndex;
  void* resourceToRegister;
  void* registeredResource;
  uint32_t bufferFormat;
  uint32_t bufferUsage;
  void* pInputFencePoint;
  uint32_t chromaOffset[2];
  uint32_t reserved1[245];
  void* reserved2[61];
};
static_assert(sizeof(NV_ENC_REGISTER_RESOURCE) == 1536 && offsetof(NV_ENC_REGISTER_RESOURCE, bufferFormat) == 40);

struct NV_ENC_CREATE_BITSTREAM_BUFFER {
  uint32_t version;
  uint32_t size;
  uint32_t memoryHeap;
  uint32_t reserved;
  // The handle the driver returns; it goes into outputBitstream of the picture and lock structures
  // and is what the destroy call expects.
  void* bitstreamBuffer;
  void* bitstreamBufferPtr;
  uint32_t reserved1[58];
  void* reserved2[64];
};
static_assert(sizeof(NV_ENC_CREATE_BITSTREAM_BUFFER) == 776);

struct NV_ENC_EVENT_PARAMS {
  uint32_t version;
  uint32_t reserved;
  // A Windows event handle. The same structure serves registering and unregistering, and the event
  // must stay open until it has been unregistered.
  void* completionEvent;
  uint32_t reserved1[253];
  void* reserved2[64];
};
static_assert(sizeof(NV_ENC_EVENT_PARAMS) == 1544);

struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
  uint32_t version;
  uint32_t deviceType;
  void* device;
  void* reserved;
  // Holds the plain kApiVersion, unlike the version member above, which needs the struct_version
  // form.
  uint32_t apiVersion;
  uint32_t reserved1[253];
  void* reserved2[64];
};
static_assert(sizeof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS) == 1552);

// Has an effect only in 32-bit builds; x64 has a single calling convention and ignores the
// keyword.
#define KELVARON_NVENCAPI __stdcall
using PNvOpenEncodeSessionEx = NVENCSTATUS(KELVARON_NVENCAPI*)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS*, void**);
using PNvGetPresetConfig = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, GUID, GUID, NV_ENC_PRESET_CONFIG*);
using PNvGetPresetConfigEx = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, GUID, GUID, uint32_t, NV_ENC_PRESET_CONFIG*);
using PNvInitializeEncoder = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, NV_ENC_INITIALIZE_PARAMS*);
using PNvReconfigureEncoder = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, NV_ENC_RECONFIGURE_PARAMS*);
using PNvRegisterResource = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, NV_ENC_REGISTER_RESOURCE*);
using PNvUnregisterResource = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, void*);
using PNvCreateBitstreamBuffer = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, NV_ENC_CREATE_BITSTREAM_BUFFER*);
using PNvDestroyBitstreamBuffer = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, void*);
using PNvAsyncEvent = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, NV_ENC_EVENT_PARAMS*);
using PNvMapInputResource = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, NV_ENC_MAP_INPUT_RESOURCE*);
using PNvUnmapInputResource = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, void*);
using PNvEncodePicture = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, NV_ENC_PIC_PARAMS*);
using PNvLockBitstream = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, NV_ENC_LOCK_BITSTREAM*);
using PNvUnlockBitstream = NVENCSTATUS(KELVARON_NVENCAPI*)(void*, void*);
using PNvDestroyEncoder = NVENCSTATUS(KELVARON_NVENCAPI*)(void*);
using PNvUnused = void*;  // entry points this program never calls

// NV_ENCODE_API_FUNCTION_LIST: the driver fills the entries it offers.
struct NV_ENCODE_API_FUNCTION_LIST {
  // Must be set to kFunctionListVersion before the create call, since the driver uses it to
  // recognise the table's layout.
  uint32_t version;
  uint32_t reserved;
  // Entries are found by position alone: after the 8-byte head, entry n lies at 8 + 8 * n. Leaving
  // out an unused one would make the later names call the wrong functions.
  PNvUnused nvEncOpenEncodeSession;
  PNvUnused nvEncGetEncodeGUIDCount;
  PNvUnused nvEncGetEncodeProfileGUIDCount;
  PNvUnused nvEncGetEncodeProfileGUIDs;
  PNvUnused nvEncGetEncodeGUIDs;
  PNvUnused nvEncGetInputFormatCount;
  PNvUnused nvEncGetInputFormats;
  PNvUnused nvEncGetEncodeCaps;
  PNvUnused nvEncGetEncodePresetCount;
  PNvUnused nvEncGetEncodePresetGUIDs;
  PNvGetPresetConfig nvEncGetEncodePresetConfig;
  PNvInitializeEncoder nvEncInitializeEncoder;
  PNvUnused nvEncCreateInputBuffer;
  PNvUnused nvEncDestroyInputBuffer;
  PNvCreateBitstreamBuffer nvEncCreateBitstreamBuffer;
  PNvDestroyBitstreamBuffer nvEncDestroyBitstreamBuffer;
  PNvEncodePicture nvEncEncodePicture;
  PNvLockBitstream nvEncLockBitstream;
  PNvUnlockBitstream nvEncUnlockBitstream;
  PNvUnused nvEncLockInputBuffer;
  PNvUnused nvEncUnlockInputBuffer;
  PNvUnused nvEncGetEncodeStats;
  PNvUnused nvEncGetSequenceParams;
  PNvAsyncEvent nvEncRegisterAsyncEvent;
  PNvAsyncEvent nvEncUnregisterAsyncEvent;
  PNvMapInputResource nvEncMapInputResource;
  PNvUnmapInputResource nvEncUnmapInputResource;
  PNvDestroyEncoder nvEncDestroyEncoder;
  PNvUnused nvEncInvalidateRefFrames;
  PNvOpenEncodeSessionEx nvEncOpenEncodeSessionEx;
  PNvRegisterResource nvEncRegisterResource;
  PNvUnregisterResource nvEncUnregisterResource;
  PNvReconfigureEncoder nvEncReconfigureEncoder;
  // Occupies one position in the middle of the table; without it the entries below would move up
  // by 8 bytes.
  void* reserved1;
  PNvUnused nvEncCreateMVBuffer;
  PNvUnused nvEncDestroyMVBuffer;
  PNvUnused nvEncRunMotionEstimationOnly;
  PNvUnused nvEncGetLastErrorString;
  PNvUnused nvEncSetIOCudaStreams;
  // Differs from nvEncGetEncodePresetConfig by one more argument, the tuning value, so the two
  // need separate pointer types.
  PNvGetPresetConfigEx nvEncGetEncodePresetConfigEx;
  PNvUnused nvEncGetSequenceParamEx;
  PNvUnused nvEncRestoreEncoderState;
  PNvUnused nvEncLookaheadPicture;
  void* reserved2[275];
};
static_assert(sizeof(NV_ENCODE_API_FUNCTION_LIST) == 2552);
// These spot checks catch a lost or doubled entry: nvEncInitializeEncoder has index 11, and 8 + 8
// * 11 = 96. The two below guard indexes 29 and 39 in the same way.
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncInitializeEncoder) == 96);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncOpenEncodeSessionEx) == 240);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncGetEncodePresetConfigEx) == 320);

// The one export of the runtime library, nvEncodeAPI64.dll.
using PNvEncodeAPICreateInstance = NVENCSTATUS(KELVARON_NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

}  // namespace kelvaron::nvenc

/*
 * Writes one video track into a Matroska file as frames arrive. open builds the header in memory
 * with a reserved seek space, a zero duration and an unknown segment size, then stores the first
 * key frame. write_frame appends blocks and starts clusters; finish closes the last cluster,
 * appends the cues and goes back to fill in what open left blank. Elements are built in byte
 * vectors, children before their master, because the size comes first. Patch offsets count from
 * the start of the file, cue and seek positions from segment_data_.
 */
#include "media/record/MatroskaWriter.h"

#include <windows.h>

#include <cstring>

#include "media/decode/HevcParser.h"

namespace kelvaron {
namespace {

constexpr uint32_t kEbml = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kSeekHead = 0x114D9B74;
constexpr uint32_t kSeek = 0x4DBB;
constexpr uint32_t kSeekId = 0x53AB;
constexpr uint32_t kSeekPosition = 0x53AC;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kCues = 0x1C53BB6B;
constexpr uint32_t kVoid = 0xEC;

// A size field of eight bytes whose value is "unknown".
constexpr uint8_t kUnknownSize[8] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void put_be(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_id_bytes(std::vector<uint8_t>* out, uint32_t id) {
  const uint8_t b[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                        static_cast<uint8_t>(id)};
  out->insert(out->end(), b, b + 4);
}

void put_float(std::vector<uint8_t>* out, uint32_t id, double value) {
  put_ebml_id(out, id);
  // A one-byte size field: marker 0x80 with the value 8. open relies on this single byte when it
  // works out duration_offset_.
  out->push_back(0x88);
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  put_be(out, bits, 8);
}

const char* codec_id(FrameCodec codec) {
  switch (codec) {
    case FrameCodec::H264:
      return "V_MPEG4/ISO/AVC";
    case FrameCodec::Hevc:
      return "V_MPEGH/ISO/HEVC";
    default:
      return "V_VP9";
  }
}

struct HvccSps {
  uint8_t profile = 0;
  uint8_t compatibility[4] = {};
  uint8_t constraints[6] = {};
  uint8_t level = 0;
  uint32_t chroma_format_idc = 0;
  uint32_t luma_depth_minus8 = 0;
  uint32_t chroma_depth_minus8 = 0;
};

bool read_hvcc_sps(const uint8_t* sps, size_t size, HvccSps* out) {
  // Two bytes of NAL header, one with the sub-layer count, and twelve of profile, compatibility,
  // constraints and level.
  if (size < 15) return false;
  RbspReader r(sps, size);
  r.skip(4);
  // Three bits, so at most 7, which keeps the loops below inside the arrays of eight.
  const uint32_t max_sub = r.read_bits(3);
  r.skip(1);
  out->profile = static_cast<uint8_t>(r.read_bits(8));
  for (uint8_t& b : out->compatibility) b = static_cast<uint8_t>(r.read_bits(8));
  for (uint8_t& b : out->constraints) b = static_cast<uint8_t>(r.read_bits(8));
  out->level = static_cast<uint8_t>(r.read_bits(8));
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub; ++i) {
    profile_present[i] = r.read_flag();
    level_present[i] = r.read_flag();
  }
  // With sub-layers present the flags are padded to eight pairs: for max_sub 2, two pairs are read
  // and six skipped.
  if (max_sub > 0)
    for (uint32_t i = max_sub; i < 8; ++i) r.skip(2);
  for (uint32_t i = 0; i < max_sub; ++i) {
    // The sub-layers' own profile (88 bits) and level (8 bits) are not kept, but must be passed to
    // reach the chroma format.
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
  r.read_ue();  // sps_seq_parameter_set_id
  out->chroma_format_idc = r.read_ue();
  if (out->chroma_format_idc > 3) return false;
  if (out->chroma_format_idc == 3) r.skip(1);
  // Picture width and height, then the optional four cropping offsets, are read only to get to the
  // bit depths.
  r.read_ue();
  r.read_ue();
  if (r.read_flag())
    for (int i = 0; i < 4; ++i) r.read_ue();
  out->luma_depth_minus8 = r.read_ue();
  out->chroma_depth_minus8 = r.read_ue();
  // Reads are not checked one by one; a truncated set is caught here by overrun.
  return !r.overrun() && out->luma_depth_minus8 <= 8 && out->chroma_depth_minus8 <= 8;
}

}  // namespace

void put_ebml_id(std::vector<uint8_t>* out, uint32_t id) {
  // An ID carries its own length marker, so its value gives the byte count: 0xE7 takes one, 0x4286
  // two, 0x2AD7B1 three.
  const int bytes = id >= 0x1000000 ? 4 : id > 0xFFFF ? 3 : id >= 0x100 ? 2 : 1;
  put_be(out, id, bytes);
}

void put_ebml_size(std::vector<uint8_t>* out, uint64_t size) {
  // Each byte gives seven bits, and all ones is reserved for an unknown size. So 126 fits one byte
  // (0xFE), while 127 needs two (0x40 0x7F).
  int length = 1;
  while (length < 8 && size >= (uint64_t{1} << (7 * length)) - 1) ++length;
  const uint64_t marker = uint64_t{1} << (7 * length);
  put_be(out, size | marker, length);
}

void put_ebml_uint(std::vector<uint8_t>* out, uint32_t id, uint64_t value) {
  // The shortest form that holds the value: 1000000 takes three bytes, and 0 still takes one.
  int bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  put_ebml_id(out, id);
  put_ebml_size(out, static_cast<uint64_t>(bytes));
  put_be(out, value, bytes);
}

void put_ebml_string(std::vector<uint8_t>* out, uint32_t id, const void* bytes, size_t size) {
  put_ebml_id(out, id);
  put_ebml_size(out, size);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  out->insert(out->end(), p, p + size);
}

void put_ebml_master(std::vector<uint8_t>* out, uint32_t id, const std::vector<uint8_t>& children) {
  put_ebml_string(out, id, children.data(), children.size());
}

// Builds the avcC record from the first usable SPS and PPS of the frame. On failure out is left
// untouched.
bool avc_codec_private(const uint8_t* frame, size_t size, std::vector<uint8_t>* out) {
  const NalUnit* sps = nullptr;
  const NalUnit* pps = nullptr;
  // sps and pps point into this vector, so it has to outlive them unchanged.
  const std::vector<NalUnit> units = split_annexb(frame, size);
  for (const NalUnit& u : units) {
    const int type = u.data[0] & 0x1F;
    // More than 3 bytes, because the three after the NAL header (profile, compatibility, level)
    // are copied into the record below.
    if (!sps && type == 7 && u.size > 3 && u.size <= kMkvMaxParameterSet) sps = &u;
    if (!pps && type == 8 && u.size >= 2 && u.size <= kMkvMaxParameterSet) pps = &u;
  }
  if (!sps || !pps) return false;
  out->clear();
  out->push_back(1);
  out->insert(out->end(), sps->data + 1, sps->data + 4);
  // The low two bits say 3, meaning four-byte unit lengths; write_frame must put the same length
  // before each unit.
  out->push_back(0xFF);
  // The low five bits are the SPS count, one.
  out->push_back(0xE1);
  put_be(out, sps->size, 2);
  out->insert(out->end(), sps->data, sps->data + sps->size);
  out->push_back(1);
  put_be(out, pps->size, 2);
  out->insert(out->end(), pps->data, pps->data + pps->size);
  return true;
}

bool hevc_codec_private(const uint8_t* frame, size_t size, std::vector<uint8_t>* out) {
  const NalUnit* sets[3] = {};  // VPS, SPS, PPS
  const std::vector<NalUnit> units = split_annexb(frame, size);
  for (const NalUnit& u : units) {
    if (u.nal_unit_type < kHevcNalVps || u.nal_unit_type > kHevcNalPps) continue;
    // The three types are consecutive, so the type's distance from the VPS picks the slot; the
    // first usable unit of each type stays.
    const NalUnit*& slot = sets[u.nal_unit_type - kHevcNalVps];
    if (!slot && u.size >= 3 && u.size <= kMkvMaxParameterSet) slot = &u;
  }
  if (!sets[0] || !sets[1] || !sets[2]) return false;
  HvccSps sps;
  if (!read_hvcc_sps(sets[1]->data, sets[1]->size, &sps)) return false;
  out->clear();
  out->push_back(1);
  out->push_back(sps.profile);
  out->insert(out->end(), sps.compatibility, sps.compatibility + 4);
  out->insert(out->end(), sps.constraints, sps.constraints + 6);
  out->push_back(sps.level);
  // The low bits carry the SPS values: 4:2:0 at 10 bits gives 0xFD, 0xFA, 0xFA. 0x0F holds one
  // temporal layer, nested, with four-byte unit lengths; 0x03 is the number of arrays that follow.
  const uint8_t fixed[] = {0xF0, 0x00, 0xFC, static_cast<uint8_t>(0xFC | sps.chroma_format_idc),
                           static_cast<uint8_t>(0xF8 | sps.luma_depth_minus8),
                           static_cast<uint8_t>(0xF8 | sps.chroma_depth_minus8), 0x00, 0x00, 0x0F, 0x03};
  out->insert(out->end(), fixed, fixed + sizeof fixed);
  for (const NalUnit* u : sets) {
    out->push_back(static_cast<uint8_t>(0x80 | u->nal_unit_type));
    put_be(out, 1, 2);
    put_be(out, u->size, 2);
    out->insert(out->end(), u->data, u->data + u->size);
  }
  return true;
}

bool MatroskaWriter::write(const void* data, size_t size) {
  return size == 0 || (file_ && fwrite(data, 1, size, file_) == size);
}

void MatroskaWriter::close_file() {
  if (file_) fclose(file_);
  file_ = nullptr;
}

bool MatroskaWriter::open(const std::wstring& path, FrameCodec codec, uint32_t width, uint32_t height,
                          const uint8_t* first, size_t length, std::string* error) {
  // A recording still open is completed first, so even an open that is then refused ends it.
  finish();
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return false;
  };
  const uint32_t c = static_cast<uint32_t>(codec);
  if (c < 1 || c > 3 || !first || length == 0 || width == 0 || height == 0)
    return fail("this codec cannot be recorded");
  // Built before the file is created, so a first frame without parameter sets leaves no file
  // behind.
  std::vector<uint8_t> codec_private;
  if (codec == FrameCodec::H264 && !avc_codec_private(first, length, &codec_private))
    return fail("the first key frame carries no parameter sets");
  if (codec == FrameCodec::Hevc && !hevc_codec_private(first, length, &codec_private))
    return fail("the first key frame carries no parameter sets");
  file_ = _wfopen(path.c_str(), L"wb");
  if (!file_) return fail("cannot create the file");
  codec_ = codec;
  cues_.clear();
  bytes_written_ = 0;
  frames_written_ = 0;
  last_timestamp_ = 0;
  // Zero stands for no open cluster; a real offset is never zero, since the header comes before
  // it.
  cluster_size_offset_ = 0;
  cluster_data_ = 0;
  cluster_timecode_ = 0;

  std::vector<uint8_t> head;
  std::vector<uint8_t> ebml;
  put_ebml_uint(&ebml, 0x4286, 1);
  put_ebml_uint(&ebml, 0x42F7, 1);
  put_ebml_uint(&ebml, 0x42F2, 4);
  put_ebml_uint(&ebml, 0x42F3, 8);
  put_ebml_string(&ebml, 0x4282, "matroska", 8);
  put_ebml_uint(&ebml, 0x4287, 4);
  put_ebml_uint(&ebml, 0x4285, 2);
  put_ebml_master(&head, kEbml, ebml);
  put_id_bytes(&head, kSegment);
  // An unknown size lets a reader play a file that never got as far as finish.
  head.insert(head.end(), kUnknownSize, kUnknownSize + 8);
  segment_data_ = static_cast<int64_t>(head.size());
  seek_space_ = segment_data_;
  // The seek space: one Void over 128 bytes until the SeekHead is known.
  head.push_back(static_cast<uint8_t>(kVoid));
  // One ID byte and eight size bytes precede the filling, hence the 9.
  put_be(&head, 0x0100000000000000ull | (kMkvSeekSpace - 9), 8);
  head.resize(head.size() + kMkvSeekSpace - 9, 0);

  info_position_ = static_cast<int64_t>(head.size()) - segment_data_;
  std::vector<uint8_t> info;
  // Nanoseconds per tick: all timestamps in the file are in milliseconds.
  put_ebml_uint(&info, 0x2AD7B1, 1000000);
  put_ebml_string(&info, 0x4D80, "Kelvaron", 8);
  put_ebml_string(&info, 0x5741, "Kelvaron", 8);
  // The duration's value starts after its two ID bytes and one size byte.
  const size_t duration_in_info = info.size() + 3;
  put_float(&info, 0x4489, 0.0);
  put_ebml_id(&head, kInfo);
  put_ebml_size(&head, info.size());
  // head ends here exactly where the info's content will begin, so the sum is an absolute file
  // offset.
  duration_offset_ = static_cast<int64_t>(head.size() + duration_in_info);
  head.insert(head.end(), info.begin(), info.end());

  tracks_position_ = static_cast<int64_t>(head.size()) - segment_data_;
  std::vector<uint8_t> entry;
  put_ebml_uint(&entry, 0xD7, 1);
  // The letters in the low bits keep the track's UID from being zero, which the format does not
  // allow.
  put_ebml_uint(&entry, 0x73C5, (GetTickCount64() << 16) | (uint64_t{'K'} << 8) | uint64_t{'V'});
  put_ebml_uint(&entry, 0x83, 1);
  put_ebml_uint(&entry, 0x9C, 0);
  const char* id = codec_id(codec);
  put_ebml_string(&entry, 0x86, id, std::strlen(id));
  // VP9 leaves this empty and gets no private data element.
  if (!codec_private.empty()) put_ebml_string(&entry, 0x63A2, codec_private.data(), codec_private.size());
  std::vector<uint8_t> video;
  put_ebml_uint(&video, 0xB0, width);
  put_ebml_uint(&video, 0xBA, height);
  put_ebml_master(&entry, 0xE0, video);
  std::vector<uint8_t> tracks;
  put_ebml_master(&tracks, 0xAE, entry);
  put_ebml_master(&head, kTracks, tracks);

  if (!write(head.data(), head.size())) {
    // Closed without finish: nothing is patched, and the partial file stays on disk.
    close_file();
    return fail("cannot write the file");
  }
  if (!write_frame(first, length, true, 0)) {
    close_file();
    return fail("cannot write the first frame");
  }
  return true;
}

bool MatroskaWriter::patch_size(int64_t offset, uint64_t size) {
  const int64_t back = _ftelli64(file_);
  if (back < 0 || _fseeki64(file_, offset, SEEK_SET) != 0) return false;
  // Eight bytes, as long as the placeholder it overwrites: a 0x01 marker and seven of value, so
  // 300 ends in 01 2C.
  uint8_t bytes[8] = {0x01};
  for (int i = 0; i < 7; ++i) bytes[1 + i] = static_cast<uint8_t>(size >> (8 * (6 - i)));
  const bool wrote = fwrite(bytes, 1, 8, file_) == 8;
  // The old position is restored even after a failed write, as the callers go on appending from
  // there.
  return _fseeki64(file_, back, SEEK_SET) == 0 && wrote;
}

bool MatroskaWriter::close_cluster() {
  if (cluster_size_offset_ == 0) return true;
  const int64_t end = _ftelli64(file_);
  const bool ok = end >= cluster_data_ && patch_size(cluster_size_offset_, static_cast<uint64_t>(end - cluster_data_));
  // Cleared even when the patch failed, so the same cluster is not closed twice.
  cluster_size_offset_ = 0;
  return ok;
}

bool MatroskaWriter::write_frame(const uint8_t* bytes, size_t length, bool key, int64_t timestamp) {
  if (!file_ || !bytes || length == 0) return false;
  // Time never runs backwards in the file: after a frame at 40, one given as 33 is stored at 40.
  if (timestamp < last_timestamp_) timestamp = last_timestamp_;
  const uint8_t* payload = bytes;
  size_t payload_size = length;
  if (codec_ != FrameCodec::Vp9) {
    // Annex B to 4-byte lengths; converted first so that a frame without any
    // unit opens no cluster.
    scratch_.clear();
    for (const NalUnit& u : split_annexb(bytes, length)) {
      put_be(&scratch_, u.size, 4);
      scratch_.insert(scratch_.end(), u.data, u.data + u.size);
    }
    if (scratch_.empty()) return true;
    payload = scratch_.data();
    payload_size = scratch_.size();
  }
  const bool opens_cluster =
      key || cluster_size_offset_ == 0 || timestamp - cluster_timecode_ > kMkvClusterSpanMs;
  if (opens_cluster) {
    if (!close_cluster()) return false;
    const int64_t at = _ftelli64(file_);
    if (at < 0) return false;
    std::vector<uint8_t> head;
    // The ID is four bytes and the size eight, which is where the offsets at + 4 and at + 12 below
    // come from.
    put_id_bytes(&head, kCluster);
    head.insert(head.end(), kUnknownSize, kUnknownSize + 8);
    put_ebml_uint(&head, 0xE7, static_cast<uint64_t>(timestamp));
    if (!write(head.data(), head.size())) return false;
    cluster_size_offset_ = at + 4;
    cluster_data_ = at + 12;
    cluster_timecode_ = timestamp;
    // Only clusters opened by a key frame get a cue, so that a seek lands where decoding can
    // start.
    if (key) cues_.push_back({timestamp, at - segment_data_});
  }
  std::vector<uint8_t> block;
  put_ebml_id(&block, 0xA3);
  // The 4 covers the track number, two bytes of relative time and the flags.
  put_ebml_size(&block, payload_size + 4);
  block.push_back(0x81);
  // Lies between 0 and kMkvClusterSpanMs, thanks to the clamp and the span test above. The block
  // stores it as signed 16 bits, so that span must not exceed 32767.
  const int64_t relative = timestamp - cluster_timecode_;
  put_be(&block, static_cast<uint16_t>(static_cast<int16_t>(relative)), 2);
  block.push_back(key ? 0x80 : 0x00);
  if (!write(block.data(), block.size()) || !write(payload, payload_size)) return false;
  // Counts blocks only; the file header, cluster heads and cues are left out.
  bytes_written_ += block.size() + payload_size;
  ++frames_written_;
  last_timestamp_ = timestamp;
  // A killed program keeps what reached the system: everything up to the
  // frame that opened the latest cluster (each key frame opens one).
  if (opens_cluster && !flush()) return false;
  return true;
}

bool MatroskaWriter::finish() {
  if (!file_) return true;
  // A failure is remembered in ok but does not return early, so the file is closed in every case.
  bool ok = close_cluster();
  const int64_t cues_at = _ftelli64(file_);
  ok = ok && cues_at >= 0;
  std::vector<uint8_t> cues;
  for (const CuePoint& cue : cues_) {
    std::vector<uint8_t> positions;
    put_ebml_uint(&positions, 0xF7, 1);
    put_ebml_uint(&positions, 0xF1, static_cast<uint64_t>(cue.cluster_position));
    std::vector<uint8_t> point;
    put_ebml_uint(&point, 0xB3, static_cast<uint64_t>(cue.timestamp));
    put_ebml_master(&point, 0xB7, positions);
    put_ebml_master(&cues, 0xBB, point);
  }
  std::vector<uint8_t> cues_element;
  put_ebml_master(&cues_element, kCues, cues);
  ok = write(cues_element.data(), cues_element.size()) && ok;
  const int64_t end = _ftelli64(file_);

  std::vector<uint8_t> seeks;
  auto seek = [&](uint32_t id, int64_t position) {
    std::vector<uint8_t> s, id_bytes;
    put_id_bytes(&id_bytes, id);
    put_ebml_string(&s, kSeekId, id_bytes.data(), id_bytes.size());
    put_ebml_uint(&s, kSeekPosition, static_cast<uint64_t>(position));
    put_ebml_master(&seeks, kSeek, s);
  };
  seek(kInfo, info_position_);
  seek(kTracks, tracks_position_);
  seek(kCues, cues_at - segment_data_);
  std::vector<uint8_t> space;
  put_ebml_master(&space, kSeekHead, seeks);
  // The 2 bytes short of 128 are the Void's ID and its one-byte size. With a cues position of
  // three bytes the SeekHead takes 49, so the Void holds 77 and 49 + 2 + 77 fills the space.
  const int64_t void_size = 126 - static_cast<int64_t>(space.size());
  if (void_size >= 0) {
    space.push_back(static_cast<uint8_t>(kVoid));
    put_ebml_size(&space, static_cast<uint64_t>(void_size));
  }
  space.resize(kMkvSeekSpace, 0);
  std::vector<uint8_t> duration;
  // One tick past the last frame, so that a recording of a single frame at 0 still has a duration.
  const double value = static_cast<double>(last_timestamp_ + 1);
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  put_be(&duration, bits, 8);
  // Each patch is as long as what it replaces, so nothing after it moves. The segment size goes
  // last: if an earlier step fails, it stays unknown.
  ok = ok && end >= 0 && _fseeki64(file_, seek_space_, SEEK_SET) == 0 && write(space.data(), space.size()) &&
       _fseeki64(file_, duration_offset_, SEEK_SET) == 0 && write(duration.data(), duration.size()) &&
       _fseeki64(file_, end, SEEK_SET) == 0 && patch_size(segment_data_ - 8, static_cast<uint64_t>(end - segment_data_));
  // fclose runs whatever ok says, and its result counts because it writes out the last buffered
  // bytes.
  ok = fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

}  // namespace kelvaron

/*
 * Builds the print packets and parses the begin, the one message with a variable layout. Builders
 * put the job id in `a` and the subtype in `sub`, and only the answer uses `b`. The parser checks
 * the limits again, since the packet comes from the other side.
 */
#include "core/print/PrintProtocol.h"

#include <algorithm>

#include "core/base/ByteOrder.h"
#include "core/base/Hash.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

Packet print_packet(uint32_t job_id, PrintSub sub, uint32_t b) {
  return make_packet(PacketType::Print, static_cast<uint32_t>(sub), job_id, b);
}

}  // namespace

// The name length counts bytes after the cut, so it fits the u16. A 5-byte name gives a 15-byte
// payload: size at 0, length at 8, name from 10.
Packet print_job_begin(uint32_t job_id, uint64_t total, const std::string& name) {
  const std::string cut = cut_utf8(name, kPrintMaxNameBytes);
  Packet p = print_packet(job_id, PrintSub::Begin, 0);
  p.payload.resize(kPrintBeginFixedBytes + cut.size());
  put_u64(p.payload.data(), total);
  put_u16(p.payload.data() + 8, static_cast<uint16_t>(cut.size()));
  std::copy(cut.begin(), cut.end(), p.payload.begin() + kPrintBeginFixedBytes);
  return p;
}

// Takes at most kPrintChunkBytes and ignores the rest, so the caller must split a job into pieces
// of that size or less.
Packet print_job_chunk(uint32_t job_id, const uint8_t* data, size_t length) {
  Packet p = print_packet(job_id, PrintSub::Chunk, 0);
  p.payload.assign(data, data + std::min(length, kPrintChunkBytes));
  return p;
}

Packet print_job_end(uint32_t job_id, const uint8_t* sha256) {
  Packet p = print_packet(job_id, PrintSub::End, 0);
  p.payload.assign(sha256, sha256 + kSha256Bytes);
  return p;
}

Packet print_job_answer(uint32_t job_id, uint32_t code) { return print_packet(job_id, PrintSub::Answer, code); }

bool parse_print_begin(const Packet& packet, uint64_t* total, std::string* name) {
  const std::vector<uint8_t>& b = packet.payload;
  // Must come before the two reads below, which touch the first 10 bytes.
  if (b.size() < kPrintBeginFixedBytes) return false;
  const uint64_t size = get_u64(b.data());
  const size_t length = get_u16(b.data() + 8);
  if (length > kPrintMaxNameBytes || b.size() != kPrintBeginFixedBytes + length) return false;
  if (size < 1 || size > kPrintMaxJobBytes) return false;
  // Outputs are written only after every check has passed, and either pointer may be null.
  if (total) *total = size;
  if (name) name->assign(b.begin() + kPrintBeginFixedBytes, b.end());
  return true;
}

std::wstring print_answer_note(uint32_t code, const std::wstring& title) {
  switch (static_cast<PrintAnswer>(code)) {
    case PrintAnswer::Printed: return format_text(L"%1已在对方打印", {title});
    case PrintAnswer::SavedAsFile: return format_text(L"对方无可用打印机，%1已存为文件", {title});
    case PrintAnswer::Broken: return format_text(L"%1传输出错，未打印", {title});
    // A code outside the enum reads as not printed.
    case PrintAnswer::NotPrinted:
    default: return format_text(L"对方打印机未接收%1", {title});
  }
}

}  // namespace kelvaron

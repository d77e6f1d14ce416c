// Remote printing messages (PacketType::Print): a job travels from the host
// to the controller as one begin, chunks and an end with its SHA-256; the
// controller answers with a code. `a` is the job id, chosen by the host.
// Free functions without state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/link/Packet.h"

namespace kelvaron {

enum class PrintSub : uint32_t {
  Begin = 1,   // u64 total size, u16 name length, the UTF-8 document name
  Chunk = 2,   // 1..262144 bytes of the job
  End = 3,     // the job's 32-byte SHA-256
  Answer = 4,  // controller -> host; b: the answer code
};

enum class PrintAnswer : uint32_t {
  Printed = 1,      // on a printer
  SavedAsFile = 2,  // printed to a file, or kept as a file for want of a printer
  NotPrinted = 3,   // printing off, too many waiting, the printer refused, saving failed
  Broken = 4,       // too large, incomplete, or the checksum does not match
};

constexpr uint64_t kPrintMaxJobBytes = 268435456;  // 256 MiB
constexpr size_t kPrintMaxNameBytes = 240;
constexpr size_t kPrintChunkBytes = 262144;
constexpr size_t kPrintBeginFixedBytes = 10;  // u64 size + u16 name length

// The name is cut to 240 bytes at a character boundary.
Packet print_job_begin(uint32_t job_id, uint64_t total, const std::string& name);
Packet print_job_chunk(uint32_t job_id, const uint8_t* data, size_t length);
Packet print_job_end(uint32_t job_id, const uint8_t* sha256);
Packet print_job_answer(uint32_t job_id, uint32_t code);

// A begin's size and raw name: more than 9 bytes, a name length of at most
// 240 and exactly 10 + that many bytes; the size 1 to 256 MiB.
bool parse_print_begin(const Packet& packet, uint64_t* total, std::string* name);

// What the host's interface shows for an answer about the document `title`.
std::wstring print_answer_note(uint32_t code, const std::wstring& title);

}  // namespace kelvaron

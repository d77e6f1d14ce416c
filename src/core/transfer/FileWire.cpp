/*
 * Decodes the file offer and the resume answer from raw payload bytes into structs. Both parsers
 * check the payload length before each read and write to the output only once the lengths fit, so
 * a false return leaves the caller's struct as it was.
 */
#include "core/transfer/FileWire.h"

#include <cstring>

#include "core/base/ByteOrder.h"

namespace kelvaron {

bool parse_file_offer(const Packet& packet, FileOffer* out) {
  if (!out) return false;
  const std::vector<uint8_t>& in = packet.payload;
  if (in.size() < 10) return false;
  FileOffer offer;
  offer.size = get_u64(in.data());
  const size_t name_length = get_u16(in.data() + 8);
  const size_t base = 10 + name_length;
  if (in.size() < base) return false;
  offer.name.assign(reinterpret_cast<const char*>(in.data()) + 10, name_length);
  // Bytes after the name must form a complete longer layout. With a 5-byte name and a 3-byte
  // folder, base is 15 and with_folder is 24, so 15, 24 and 36 bytes pass.
  if (in.size() != base) {
    if (in.size() < base + 2) return false;
    const size_t folder_length = get_u16(in.data() + base);
    const size_t with_folder = base + 2 + folder_length + 4;
    if (in.size() != with_folder && in.size() != with_folder + 12) return false;
    offer.folder.assign(reinterpret_cast<const char*>(in.data()) + base + 2, folder_length);
    offer.pull_id = get_u32(in.data() + base + 2 + folder_length);
    if (in.size() == with_folder + 12) {
      offer.options = get_u32(in.data() + with_folder);
      offer.modified = get_u64(in.data() + with_folder + 4);
      offer.second_version = true;
    }
  }
  *out = std::move(offer);
  return true;
}

bool parse_file_answer(const Packet& packet, FileAnswer* out) {
  if (!out || packet.payload.size() != kFileAnswerBytes) return false;
  out->kept = get_u64(packet.payload.data());
  out->tail_length = get_u32(packet.payload.data() + 8);
  memcpy(out->tail_digest.data(), packet.payload.data() + 12, 32);
  return true;
}

}  // namespace kelvaron

// The file-transfer messages of type 7 that need reading: the offer with its
// three accepted lengths and the resume answer. Builders are in the link's
// packet builders (make_file_*). Free of state.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/link/Packet.h"

namespace kelvaron {

// Subtypes of type 7 that belong to the file transfer.
constexpr uint32_t kFileSubOffer = 1;
constexpr uint32_t kFileSubChunk = 2;
constexpr uint32_t kFileSubDone = 3;
constexpr uint32_t kFileSubAbort = 4;
constexpr uint32_t kFileSubCancel = 5;
constexpr uint32_t kFileSubPause = 6;
constexpr uint32_t kFileSubResume = 7;
constexpr uint32_t kFileSubAnswer = 11;
constexpr uint32_t kFileSubSkipped = 12;

// Roles (`b` of subtypes 4 to 7).
constexpr uint32_t kRoleBoth = 0;
constexpr uint32_t kRoleSender = 1;    // about a transfer the message's sender is sending
constexpr uint32_t kRoleReceiver = 2;  // about a transfer the message's sender is receiving

// Offer options.
constexpr uint32_t kOfferFolder = 1;
constexpr uint32_t kOfferOverwrite = 2;
constexpr uint32_t kOfferSkip = 4;
constexpr uint32_t kOfferResumable = 8;

constexpr size_t kFileAnswerBytes = 44;

struct FileOffer {
  uint64_t size = 0;
  std::string name;    // UTF-8, "/" between components
  std::string folder;  // UTF-8, empty: the receiver's choice
  uint32_t pull_id = 0;
  uint32_t options = 0;
  uint64_t modified = 0;  // FILETIME
  bool second_version = false;  // options and modified were present
};

// Exactly 10 + name, that + 2 + folder + 4, or that + 12 bytes.
bool parse_file_offer(const Packet& packet, FileOffer* out);

struct FileAnswer {
  uint64_t kept = 0;
  uint32_t tail_length = 0;
  std::array<uint8_t, 32> tail_digest{};
};
bool parse_file_answer(const Packet& packet, FileAnswer* out);

}  // namespace kelvaron

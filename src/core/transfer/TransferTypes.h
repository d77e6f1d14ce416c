// Records of the file transfer: one TransferTask per file or folder sent or
// received, the interface's copy of it (TransferRow), and the one status line
// of what happens right now (FileStatus).
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

// TransferTask::state. Done, failed and cancelled are final.
enum TransferState : uint32_t {
  kTransferWaiting = 0,
  kTransferRunning = 1,
  kTransferPaused = 2,
  kTransferDone = 3,
  kTransferFailed = 4,
  kTransferCancelled = 5,
};

inline bool transfer_final(uint32_t state) { return state >= kTransferDone && state <= kTransferCancelled; }

// FileStatus::kind, also a task's outcome code.
enum FileStatusKind : uint32_t {
  kStatusNone = 0,
  kStatusSending = 1,
  kStatusReceiving = 2,
  kStatusSent = 3,
  kStatusSentAll = 4,
  kStatusReceived = 5,
  kStatusCancelled = 6,
  kStatusSendCancelled = 7,
  kStatusSendInterrupted = 8,
  kStatusPeerCancelled = 9,
  kStatusPeerAborted = 10,
  kStatusNothingToSend = 11,
  kStatusCannotOpen = 12,
  kStatusLinkDown = 13,
  kStatusCannotWrite = 14,
  kStatusReceiveError = 15,
  kStatusWriteFailed = 16,
  kStatusIncomplete = 17,
  kStatusChecksumFailed = 18,
  kStatusSkipped = 19,
  kStatusNoResponse = 20,
  kStatusReceivedToFallback = 21,  // task code only: saved into the fallback folder
  kStatusNameTooLong = 22,         // an item whose name or folder the peer would not take whole
  kStatusWalkCut = 23,             // a folder held more than one batch may send
};

// FileStatus::tone.
constexpr uint32_t kToneNone = 0;
constexpr uint32_t kToneProgress = 1;
constexpr uint32_t kToneSuccess = 2;
constexpr uint32_t kToneFailure = 3;

struct TransferTask {
  uint64_t id = 0;
  bool outgoing = false;
  std::wstring name;    // safe last component
  std::wstring source;  // sending: local path; receiving: offered name; pull: remote path
  std::wstring target;  // sending: the peer's folder; receiving: final path; pull: local folder
  uint64_t total = 0;
  uint64_t done = 0;
  uint64_t rate = 0;  // bytes per second
  uint32_t state = kTransferWaiting;
  uint32_t code = 0;
  uint32_t wire_id = 0;
  uint32_t pull_id = 0;
  uint64_t resumed_from = 0;
  bool is_folder = false;
};

struct FileStatus {
  uint32_t kind = 0;
  uint32_t tone = 0;
  std::wstring name;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t rate = 0;
  int32_t index = 0;
  int32_t count = 0;
  uint64_t version = 0;  // a caller's copy: the version it last saw
};

struct TransferRow {
  uint64_t id = 0;
  bool outgoing = false;
  bool by_peer = false;  // the peer started it
  std::wstring name;
  std::wstring source;
  std::wstring target;
  uint64_t total = 0;
  uint64_t done = 0;
  uint64_t rate = 0;
  uint32_t state = 0;
  uint32_t code = 0;
  uint64_t resumed_from = 0;
  bool is_folder = false;
};

}  // namespace kelvaron

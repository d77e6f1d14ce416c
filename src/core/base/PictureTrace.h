// The road of each picture from the host's capture to the controller's
// present, as marks: which stage a picture reached and when, on the
// performance counter, which both processes of a session on one machine
// share. Off unless KELVARON_PICTURE_TRACE names a folder; then each process
// writes its marks to picture-trace-<pid>.txt there, a line per mark, in
// batches a quarter second apart so that a process ended from outside loses
// little. The marks only observe: nothing in the road depends on them.
//
// A picture is known on both sides by the key of its encoded bytes. Stages
// reached before those bytes exist (capture, conversion, encoding) are kept
// for the calling thread until bind() names the picture; the controller's
// engine thread begins each picture by its key, and the media layers below it
// mark the thread's current picture without knowing it.
//
// Threads: any; the kept and current picture are per thread. When off, each
// call site costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvaron {

enum class PictureStage : uint8_t {
  Captured,
  Converted,  // host: BGRA to the encoder's planes
  Encoded,
  Queued,     // handed to the link
  Written,    // the link's send thread began putting it on the socket
  Received,   // the first bytes of its record or datagrams arrived
  Reassembled,
  Decoded,
  ViewConverted,  // controller: decoded planes to BGRA
  Uploaded,
  Presented,
};
constexpr size_t kPictureStages = 11;

const char* picture_stage_name(PictureStage stage);

namespace picture_trace_detail {
extern std::atomic<int> g_state;  // 0 not yet read from the environment, 1 off, 2 on
bool decide();
void note(PictureStage stage, int64_t at);
}  // namespace picture_trace_detail

inline bool picture_trace_on() {
  const int state = picture_trace_detail::g_state.load(std::memory_order_relaxed);
  return state == 2 || (state == 0 && picture_trace_detail::decide());
}

// The performance counter now.
int64_t picture_clock();
// The key of a picture by its encoded bytes: their length and a hash of the
// head and tail, the same on both sides of the link.
uint64_t picture_key(const uint8_t* bytes, size_t size);

// A key of its own for a picture that never got encoded bytes.
uint64_t picture_lone_key();

// Writes one mark (when on).
void picture_mark(uint64_t key, PictureStage stage, int64_t at);

// The calling thread's picture: begin names it; note marks it now, or keeps
// the mark until bind names it; end writes kept marks that never got a name
// under a key of their own (a picture that went no further) and forgets the
// current one.
void picture_begin(uint64_t key);
inline void picture_note(PictureStage stage) {
  if (picture_trace_on()) picture_trace_detail::note(stage, picture_clock());
}
inline void picture_note_at(PictureStage stage, int64_t at) {
  if (at != 0 && picture_trace_on()) picture_trace_detail::note(stage, at);
}
void picture_bind(uint64_t key);
void picture_end();

// Turns the trace on into `folder` (false when the file cannot be made), or
// off after writing what is held. from_env reads KELVARON_PICTURE_TRACE again.
bool picture_trace_open(const std::wstring& folder);
void picture_trace_close();
void picture_trace_from_env();
// Writes the marks held so far.
void picture_trace_flush();
// This process's file while on; empty when off.
std::wstring picture_trace_file();

}  // namespace kelvaron

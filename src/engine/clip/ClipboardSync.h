// kelvaron::ClipboardSync keeps the clipboards of the two ends of one session
// in step: text, pictures (as PNG), bundles of rich formats, and file lists
// whose bytes are pulled only when something is pasted.
//
// Each engine owns one and drives it from the thread that drains its link:
// reset at session start, poll on every pass, every type 5 message to
// on_remote, every type 7 message first to on_file_packet, end at session end.
// The main window may call offer_files from the UI thread; it touches only the
// source (which has its own lock) and the link. bundle_mode and rich_enabled
// are written by the owner from its control and settings handlers. Clipboard
// writes of remote content happen on the calling thread, or, when the
// clipboard's owner window is another thread of this process, in tasks posted
// to the UI thread that own copies of their data.
//
// Links are held by shared handles, and the file-reading parts (the source's
// queued requests, the feeds' senders) keep only weak ones: neither ever
// reaches a link that its owner destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clip/ClipFeed.h"
#include "core/clip/ClipSource.h"
#include "core/clip/ClipTypes.h"
#include "core/link/Link.h"

namespace kelvaron {

// Clipboard modes of the settings and of a controller's session.
constexpr int kClipModeOff = 0;
constexpr int kClipModeBoth = 1;
constexpr int kClipModeSendOnly = 2;
constexpr int kClipModeReceiveOnly = 3;

constexpr int64_t kClipPollMs = 500;
constexpr size_t kMaxClipFeeds = 4;

// KELVARON_CLIP_LOOPBACK, read once per process: any value lets a session
// between two processes of this computer synchronise; "recv" also keeps poll
// from sending.
const std::string& clip_loopback_switch();
#if defined(KELVARON_TEST_BUILD)
void set_clip_loopback_for_tests(const std::string& value);
#endif

class ClipboardSync {
 public:
  ClipboardSync() = default;
  ~ClipboardSync();  // end()
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // Told on the UI thread after a file list that the peer pushed was put on
  // the clipboard: the number of files and their bytes.
  std::function<void(int files, uint64_t bytes)> files_placed;
  std::atomic<bool> bundle_mode{false};  // both ends have the rich clipboard
  std::atomic<bool> rich_enabled{true};  // the setting clip_rich

  void reset();
  void end();

  // Offers a local change, at most every 500 ms. `send`: this end's mode sends
  // and the peer may receive; `allow_files`: the peer takes file lists and
  // holds the file-transfer permission.
  void poll(const std::shared_ptr<Link>& link, bool send, bool allow_files, int64_t now);
  // A type 5 message. `receive`: this end's mode receives. `clipboard_on`:
  // the mode is not off; a list the peer pushed is taken when it is on, even
  // while receiving is off.
  void on_remote(const std::shared_ptr<Link>& link, const Packet& packet, bool receive, bool clipboard_on);
  // Type 7 subtypes 8 to 10; false for every other subtype.
  bool on_file_packet(const std::shared_ptr<Link>& link, const Packet& packet);
  // Offers local files and folders; the number of items offered, 0 on failure.
  size_t offer_files(const std::shared_ptr<Link>& link, const std::vector<std::wstring>& paths, bool sent);
  // The source's events first, then each feed's.
  void take_file_events(std::vector<ClipFileEvent>* out);

  // Stops serving this side's offered files (the file permission was taken
  // away); the peer's later reads get nothing.
  void stop_file_serving();

  // Marks what is on the clipboard now as seen (sending was just turned on).
  void mark_seen();
  uint32_t seen_sequence() const { return seen_sequence_; }

 private:
  bool peer_is_local(const Link& link);
  void send_bundle(Link& link, const ClipBundle& bundle);

  std::string peer_address_;
  bool peer_is_local_ = false;
  std::string last_text_;
  std::string last_bundle_digest_;
  std::string last_image_digest_;
  std::vector<std::wstring> last_file_list_;
  uint32_t seen_sequence_ = 0;
  int64_t last_poll_ms_ = 0;
  ClipSource source_;
  std::vector<std::shared_ptr<ClipFeed>> feeds_;
};

}  // namespace kelvaron

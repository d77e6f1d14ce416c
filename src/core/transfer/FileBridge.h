// kelvaron::FileBridge moves files and folders between the two ends of one
// session over type 7 messages. Each engine owns one; it sends and receives at
// the same time, keeps the transfer list and the status line, receives up to
// four files at once and sends a queue of items with one to three threads.
// Interrupted large receptions keep a partial file (".kvpart" and a hidden
// ".kvpart.info") that the next offer of the same file continues.
//
// Threads and locks:
// - Engine thread: on_packet and every receive step, poll_status with the
//   request pump, rows, reset, link_lost, send_paths. The receive slots are
//   its alone and need no lock; their chunks are written and hashed on
//   recv_writer_'s worker, which touches only the handles a chunk names.
// - Sender threads: read files, send offers, chunks and completions; they
//   touch tasks and the status through mutex_ and the queue through
//   queue_mutex_.
// - UI thread: tasks, cancel, set_paused, set_all_paused, cancel_all,
//   clear_finished (requests that the next poll_status carries out).
// - Three locks, never two held together: mutex_ (tasks, status, requests,
//   answers, completed sends, grants, cancelled pulls), queue_mutex_ (queue,
//   workers_, and the writes of sending_ and generation_), threads_mutex_
//   (the sender threads). Callables given to update_task run under mutex_
//   and must not lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/Hash.h"
#include "core/base/HashedWriter.h"
#include "core/base/Paths.h"
#include "core/base/UniqueHandle.h"
#include "core/base/UserImpersonation.h"
#include "core/link/Link.h"
#include "core/transfer/FileWire.h"
#include "core/transfer/TransferTypes.h"

namespace kelvaron {

constexpr size_t kRecvSlots = 4;
static_assert(kRecvSlots <= kHashedWriterTags, "each receive slot writes under a tag of its own");
constexpr size_t kMaxTransferTasks = 2000;
constexpr size_t kMaxResumeAnswers = 64;
constexpr size_t kMaxCompletedSends = 64;
constexpr size_t kMaxCancelledPulls = 512;
constexpr size_t kCancelledPullsKept = 256;
constexpr uint64_t kMaxOfferedFileBytes = 68719476736ull;       // 64 GiB
constexpr uint64_t kFreeSpaceMargin = 536870912ull;           // kept free beyond a file
constexpr uint64_t kResumableBytes = 8388608ull;              // a file this large may resume
constexpr uint32_t kResumeTailBytes = 1048576;
constexpr size_t kFileChunkBytes = 262144;
constexpr size_t kSendPauseQueued = 17;                       // a sender waits while this many packets wait
constexpr int kSendPauseMs = 4;
constexpr int kPausedPollMs = 50;
constexpr int kAnswerPollMs = 10;
constexpr int64_t kAnswerWaitMs = 20000;
constexpr int64_t kProgressMs = 200;
constexpr size_t kMaxSendFiles = 20000;
constexpr size_t kMaxSendEmptyFolders = 2000;
constexpr int kMaxSendDepth = 32;
constexpr size_t kMaxOfferName = 512;      // bytes of UTF-8
constexpr size_t kMaxOfferFolder = 8192;   // bytes of UTF-8
// The side file: its first line (at most 79 bytes) and, once the partial is
// kept, a second one with the digest of what it holds.
constexpr size_t kMaxSideFileRead = 79 + 96;
constexpr int kFinishMoveTries = 5;
constexpr int kFinishMoveRetryMs = 100;

// Where the bridge meets the machine in ways a test must be able to set.
struct FileBridgeEnv {
  // Bytes the caller may still write on the folder's volume; nullopt when
  // unknown (the check is then skipped).
  std::function<std::optional<uint64_t>(const std::wstring& folder)> free_space;
  // The fallback and default folder: the console user's Desktop.
  std::function<std::wstring()> desktop;
  // This process runs as LocalSystem or elevated.
  std::function<bool()> privileged;
  // The console session's user may create files in the folder.
  std::function<bool(const std::wstring& folder)> console_user_may_write;
  // The console session's user may replace the file: write it and delete it.
  std::function<bool(const std::wstring& file)> console_user_may_replace;
  // The application is quitting: sender threads are detached, not joined.
  std::function<bool()> quitting;
  // The host side opens what the peer pulls as the console user.
  UserImpersonation as_user;
  // What this side's own user sends is walked and opened as the console
  // user (through as_user): the service's agent under the system account,
  // whose desktop user is not the process's account.
  std::function<bool()> own_work_as_user;
};
// The real machine.
FileBridgeEnv default_file_bridge_env();
// The real machine on the controlling side: its own user works at this
// desktop, so only the service's agent is privileged, and there the user's
// sends, the folders its pulls land in and the files the peer pulls are all
// held to the console user's rights.
FileBridgeEnv controller_file_bridge_env();

// The folder, a backslash and the name when nothing of that path exists and
// `taken` does not claim it; else the name with " (2)", " (3)" ... before its
// extension (a leading dot is no extension), counting until one is free.
std::wstring unique_target_path(const std::wstring& folder, const std::wstring& name,
                                const std::function<bool(const std::wstring&)>& taken);

// True when a partial file of `final_path` (with or without its side file),
// or its side file alone, lies on the disk and is not one this offer may
// continue: a resumable offer continues only a partial whose side file names
// its size and modified time. Such a name belongs to another transfer and is
// not handed out again, nor are its partial and side file written.
bool partial_of_another(const std::wstring& final_path, uint64_t size, uint64_t modified, bool resumable);

// KELVARON_XFER_THROTTLE_MS, read once per process: 1..1000 (at most 15
// characters) makes every sender sleep that long before each chunk, anything
// else 0.
int xfer_throttle_ms();

class FileBridge {
 public:
  explicit FileBridge(bool host_side = false, FileBridgeEnv env = default_file_bridge_env());
  ~FileBridge();  // reset()
  FileBridge(const FileBridge&) = delete;
  FileBridge& operator=(const FileBridge&) = delete;

  // The peer speaks the second version: bit 0x400 of both feature words.
  std::atomic<bool> peer_v2{false};

  // ---- Engine thread.
  // False for a message that is not of type 7.
  bool on_packet(const std::shared_ptr<Link>& link, const Packet& packet);
  // Runs the user's requests, then copies the status into `copy` when it
  // changed since copy->version (with its text and tone); true then.
  bool poll_status(const std::shared_ptr<Link>& link, FileStatus* copy, std::wstring* text, int* tone);
  // One row per task when the list changed since `version`.
  bool rows(uint64_t* version, std::vector<TransferRow>* out);
  void reset();
  void link_lost();
  // Files are moving: a sender runs or a receive slot is in use.
  bool transferring() const;
  // Queues files and folders for the peer; the number of items queued.
  size_t send_paths(const std::shared_ptr<Link>& link, const std::vector<std::wstring>& paths,
                    const std::wstring& dest_folder, uint32_t pull_id, uint32_t options);
  // A pull of the peer's file or folder into the local folder (empty: the
  // Desktop): grants it and adds its waiting task.
  uint64_t add_pull_task(uint32_t pull_id, const std::wstring& remote_path, const std::wstring& local_folder,
                         uint32_t policy);
  // The peer refused the pull: its waiting tasks fail with code 12.
  void fail_waiting_pull(uint32_t pull_id);

  // ---- Any thread.
  uint64_t add_task(TransferTask task);
  void update_task(uint64_t id, const std::function<void(TransferTask&)>& change);
  std::vector<TransferTask> tasks() const;
  bool is_paused(uint64_t id) const;
  bool is_cancelled(uint64_t id) const;
  bool is_stopped(uint64_t id) const;
  bool is_done(uint64_t id) const;
  uint64_t active_send_of(uint32_t wire_id) const;
  uint64_t sent_task_of(uint32_t wire_id) const;
  void set_status(uint32_t kind, uint32_t tone, const std::wstring& name, uint64_t done, uint64_t total,
                  uint64_t rate);
  FileStatus status() const;

  // ---- UI thread: requests carried out by the next poll_status.
  void cancel(uint64_t id);
  void set_paused(uint64_t id, bool paused);
  void set_all_paused(bool paused);
  void cancel_all();
  void clear_finished();

#if defined(KELVARON_TEST_BUILD)
  static void set_answer_wait_ms_for_tests(int64_t ms);  // 0 restores 20 s
#endif

 private:
  struct RecvSlot {
    UniqueHandle file;
    uint32_t wire_id = 0;
    uint64_t task_id = 0;
    uint64_t size = 0;
    uint64_t received = 0;
    uint64_t resumed_from = 0;
    uint64_t bytes_at_mark = 0;
    uint64_t modified = 0;
    // SHA-256 of the bytes received under this offer, checked against the
    // sender's digest; only for a continued partial, where it covers fewer
    // bytes than `whole` (else `whole` is checked).
    UniqueHash digest;
    // Running SHA-256 of the whole partial file, from its first byte: written
    // to the side file when the partial is kept, so that a later offer
    // continues only a partial that still holds exactly what was received.
    UniqueHash whole;
    int64_t mark_ms = 0;
    std::wstring final_path;
    std::wstring partial_path;
    std::vector<std::wstring> made_folders;
    bool paused = false;
    bool overwrite = false;
    bool resumable = false;
    // Received for the console user on a privileged side: the partial, its
    // side file and the final name are made as that user.
    bool as_user = false;
  };
  enum class CloseMode { Keep, KeepForResume, Delete };

  bool own_work_as_user() const { return env_.own_work_as_user && env_.own_work_as_user(); }
  // Runs `work` as the console user when `as_user` (checks of the user's
  // rights are not enough: a folder swapped for a link after the check would
  // get this process's); false without running it when the user's token
  // cannot be had.
  bool as_console_user(bool as_user, const std::function<bool()>& work) const;

  struct SendItem {
    std::wstring path;
    std::wstring rel_name;
    std::wstring dest_folder;
    uint32_t pull_id = 0;
    uint64_t task_id = 0;
    uint32_t options = 0;
  };
  struct ResumeAnswer {
    uint32_t wire_id = 0;
    bool skipped = false;
    uint64_t kept = 0;
    uint32_t tail_length = 0;
    std::array<uint8_t, 32> tail_digest{};
  };
  struct Collected {
    struct Entry {
      std::wstring path;
      std::wstring rel_name;
      uint64_t size = 0;
    };
    std::vector<Entry> files;
    std::vector<Entry> folders;  // empty folders
    bool cut = false;            // a limit left something out
  };

  // ---- Receiving (FileBridgeRecv.cpp)
  void on_offer(const std::shared_ptr<Link>& link, const Packet& packet);
  void on_chunk(const std::shared_ptr<Link>& link, const Packet& packet);
  void on_done(const std::shared_ptr<Link>& link, const Packet& packet);
  void make_folder(uint64_t task_id, uint32_t wire_id, const FileOffer& offer);
  // `user_checked`, when given, is set when the folder was used only because
  // the console user may write there (a privileged host, a folder the
  // controller named): what lands below it is held to the same check.
  bool resolve_folder(const std::wstring& folder, uint32_t pull_id, const std::wstring& first, std::wstring* out,
                      bool* fallback, bool* user_checked = nullptr);
  // With `user_checked`: whether the console user may write in the deepest
  // folder that already exists on the way to the offered name's folder.
  bool user_may_write_below(const std::wstring& destination, const std::wstring& offered, bool whole_name) const;
  bool make_subfolders(const std::wstring& name, const std::wstring& destination, std::wstring* folder,
                       std::wstring* file_name, std::vector<std::wstring>* made);
  void mark_recv_progress(RecvSlot& slot);
  void fail_offer(const std::shared_ptr<Link>& link, uint64_t task_id, uint32_t wire_id, uint32_t kind,
                  const char* reason);
  // A transfer under way fails: its task and status say `kind`, the slot is
  // closed and its partial deleted, the sender hears `reason`.
  void fail_receive(const std::shared_ptr<Link>& link, RecvSlot& slot, uint32_t wire, uint32_t kind,
                    const char* reason);
  RecvSlot* slot_of(uint32_t wire_id);
  // The slot's tag in recv_writer_.
  uint32_t writer_tag(const RecvSlot& slot) const { return static_cast<uint32_t>(&slot - slots_.data()); }
  void send_abort(const std::shared_ptr<Link>& link, uint32_t wire_id, uint32_t role, const char* reason);

  // ---- Slots and files (FileBridgeSlots.cpp)
  // These three act as the console user for a slot received for it.
  bool open_partial(RecvSlot& slot, bool try_resume, std::array<uint8_t, 32>* tail_digest, uint32_t* tail_length);
  bool finish_partial(RecvSlot& slot);
  void close_slot(RecvSlot& slot, CloseMode mode);
  bool open_partial_here(RecvSlot& slot, bool try_resume, std::array<uint8_t, 32>* tail_digest,
                         uint32_t* tail_length);
  bool finish_partial_here(RecvSlot& slot);
  void close_slot_here(RecvSlot& slot, CloseMode mode, bool written);
  bool target_in_use(const std::wstring& path) const;

  // ---- Sending (FileBridgeSend.cpp)
  void collect_files(const std::wstring& path, const std::wstring& prefix, int depth, Collected* out,
                     bool with_folders);
  void sender_loop(std::shared_ptr<Link> link, uint64_t generation);
  void send_folder(const std::shared_ptr<Link>& link, const SendItem& item);
  void send_one(const std::shared_ptr<Link>& link, const SendItem& item, uint64_t generation);
  int wait_answer(const std::shared_ptr<Link>& link, const SendItem& item, uint32_t wire_id, uint64_t generation,
                  HANDLE file, uint64_t size, uint64_t* kept);
  bool offer_fits(const SendItem& item, const std::string& name, const std::string& folder);
  void stop_senders();  // sending_ false, generation_ + 1, queue emptied, threads joined
  void join_senders();
  bool link_up(const std::shared_ptr<Link>& link) const { return link && link->connected(); }

  // ---- Peer messages and requests (FileBridge.cpp)
  void on_peer_abort(const Packet& packet, bool cancel);
  void on_peer_pause(const std::shared_ptr<Link>& link, const Packet& packet, bool paused);
  void on_answer(const Packet& packet);
  void pump(const std::shared_ptr<Link>& link);
  void run_cancel_all(const std::shared_ptr<Link>& link);
  void remember_completed(uint32_t wire_id, uint64_t task_id);
  void trim_cancelled_pulls();
  TransferTask* find_task(uint64_t id);  // under mutex_
  const TransferTask* find_task(uint64_t id) const;

  const bool host_side_;
  const FileBridgeEnv env_;

  // Receive side (engine thread).
  std::array<RecvSlot, kRecvSlots> slots_;
  // Writes and hashes the slots' chunks beside the engine thread; a slot's
  // file and hashes are touched only after its tag is settled. Declared
  // after slots_, so it ends before their handles close.
  HashedWriter recv_writer_;
  int max_receiving_ = 0;
  bool fallback_logged_ = false;

  // Send side.
  std::mutex queue_mutex_;
  std::deque<SendItem> queue_;
  std::atomic<bool> sending_{false};
  std::atomic<uint64_t> generation_{0};
  int workers_ = 0;
  std::atomic<uint32_t> batch_total_{0};
  std::atomic<uint32_t> batch_index_{0};
  std::atomic<bool> walk_cut_{false};
  std::wstring walk_cut_name_;  // under queue_mutex_
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;

  std::atomic<uint32_t> next_wire_id_{1};
  std::atomic<uint64_t> next_task_id_{1};
  std::atomic<bool> all_paused_{false};
  std::atomic<bool> cancel_all_requested_{false};

  // Under mutex_.
  mutable std::mutex mutex_;
  std::vector<TransferTask> tasks_;
  FileStatus status_;
  uint64_t status_version_ = 0;
  uint64_t rows_version_ = 0;
  std::vector<uint64_t> cancel_requests_;
  std::vector<std::pair<uint64_t, bool>> pause_requests_;
  std::deque<ResumeAnswer> answers_;
  std::deque<std::pair<uint32_t, uint64_t>> completed_;
  PathGrants grants_;
  std::vector<uint32_t> cancelled_pulls_;
};

}  // namespace kelvaron

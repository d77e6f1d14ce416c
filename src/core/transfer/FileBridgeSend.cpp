// The sending half of FileBridge: the queue, the sender threads, offers,
// chunks, completions and the wait for a resume answer.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/base/Hash.h"
#include "core/base/LocalFs.h"
#include "core/base/Log.h"
#include "core/base/Paths.h"
#include "core/base/Text.h"
#include "core/transfer/FileBridge.h"

namespace kelvaron {
namespace {

// Chosen paths are walked into files and empty folders, which join one batch that up to three
// threads work through. send_paths fills the queue and starts threads; sender_loop takes items off
// it and hands them to send_folder or send_one. For a large enough file, send_one offers it, lets
// wait_answer settle where to start, then streams chunks and closes with a hash. queue_mutex_
// guards the queue and the worker count, while mutex_ is held to read answers_ and task states.
// generation_ numbers the batches, so a thread whose number no longer matches gives up without
// touching the newer batch.
std::atomic<int64_t> g_answer_wait_ms{kAnswerWaitMs};

// Joins the two 32-bit halves into one 64-bit count: high 1 and low 5 give 4294967301.
uint64_t filetime_value(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// Takes what follows the last slash of either kind, so "a/b/c.txt" gives "c.txt"; a name without a
// slash is used whole.
std::wstring last_of_relative(const std::wstring& rel) {
  const size_t cut = rel.find_last_of(L"/\\");
  return sanitize_file_name(cut == std::wstring::npos ? rel : rel.substr(cut + 1));
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void FileBridge::set_answer_wait_ms_for_tests(int64_t ms) { g_answer_wait_ms = ms > 0 ? ms : kAnswerWaitMs; }
#endif

// Recurses depth first and adds to *out. The path first passed in has depth 0 and an empty prefix,
// so relative names start with its own last component. Paths whose attributes can't be read are
// left out silently, without setting cut.
void FileBridge::collect_files(const std::wstring& path, const std::wstring& prefix, int depth, Collected* out,
                               bool with_folders) {
  // Reaching the file limit exactly doesn't set cut; that takes one more entry visited after it.
  // The test comes before the entry is looked at, so it ends the walk for folders too.
  if (depth > kMaxSendDepth || out->files.size() >= kMaxSendFiles) {
    out->cut = true;
    return;
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) return;
  // Links and junctions below the chosen path are not followed, since one that points back up
  // would make the walk go round. A chosen path that is itself a link passes, because its depth is
  // 0.
  if (depth > 0 && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
  const std::wstring own = sanitize_file_name(path_file_name(normalize_path(path)));
  const std::wstring rel = prefix.empty() ? own : prefix + L"/" + own;
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    out->files.push_back({path, rel, (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow});
    return;
  }
  const std::wstring base = normalize_path(path);
  // A drive root such as "C:\" already ends in a backslash, so none is added there.
  const std::wstring pattern = (base.back() == L'\\' ? base : base + L"\\") + L"*";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(long_path(pattern).c_str(), &found);
  bool any = false;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring entry = found.cFileName;
      if (entry == L"." || entry == L"..") continue;
      // Set before the recursion, so a folder holding only a skipped link still counts as
      // non-empty and gets no folder entry of its own.
      any = true;
      collect_files((base.back() == L'\\' ? base : base + L"\\") + entry, rel, depth + 1, out, with_folders);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  if (!any && with_folders) {
    if (out->folders.size() < kMaxSendEmptyFolders) {
      out->folders.push_back({path, rel, 0});
    } else {
      out->cut = true;
    }
  }
}

// Returns the number of items queued, not sent; the sending goes on in the background. 0 means the
// link was down, no paths were given or the walk found nothing.
size_t FileBridge::send_paths(const std::shared_ptr<Link>& link, const std::vector<std::wstring>& paths,
                              const std::wstring& dest_folder, uint32_t pull_id, uint32_t options) {
  if (!link_up(link) || paths.empty()) return 0;
  // Read once, so the walk, the item options and the thread limit of this call agree even if
  // peer_v2 changes meanwhile.
  const bool v2 = peer_v2;
  Collected collected;
  std::wstring cut_name;
  {
    // The user's own choice is walked with the user's rights where this
    // process has more (a peer's pull is walked so by the remote file system
    // already); without them nothing is found to send.
    std::optional<AsConsoleUser> as_user;
    if (pull_id == 0 && own_work_as_user()) as_user.emplace(env_.as_user);
    for (const std::wstring& path : paths) {
      if (path.empty() || (as_user && !as_user->ok())) continue;
      // Keeps the name of the first chosen path that hit a limit; later paths find cut already set
      // and don't replace it.
      const bool was_cut = collected.cut;
      collect_files(path, {}, 0, &collected, v2);
      if (!was_cut && collected.cut) cut_name = sanitize_file_name(path_file_name(normalize_path(path)));
    }
  }
  if (collected.files.empty() && collected.folders.empty()) {
    set_status(kStatusNothingToSend, kToneFailure, {}, 0, 0, 0);
    return 0;
  }
  std::vector<SendItem> items;
  auto add = [&](const Collected::Entry& e, bool folder) {
    TransferTask task;
    task.outgoing = true;
    task.name = last_of_relative(e.rel_name);
    task.source = e.path;
    task.target = dest_folder;
    task.total = folder ? 0 : e.size;
    task.state = kTransferWaiting;
    task.pull_id = pull_id;
    task.is_folder = folder;
    SendItem item;
    item.path = e.path;
    item.rel_name = e.rel_name;
    item.dest_folder = dest_folder;
    item.pull_id = pull_id;
    // The task is registered before its item is queued, so a sender always has an id under which
    // to report.
    item.task_id = add_task(std::move(task));
    // Only the overwrite and skip bits are taken from the caller, so a file can't go out marked as
    // a folder. Without v2 no bits are passed on; folder items don't arise then, as the walk
    // collects none.
    item.options = folder ? kOfferFolder : (v2 ? (options & (kOfferOverwrite | kOfferSkip)) : 0);
    items.push_back(std::move(item));
  };
  for (const Collected::Entry& e : collected.folders) add(e, true);
  for (const Collected::Entry& e : collected.files) add(e, false);
  if (collected.cut) {
    LOG_WARN("file transfer: the folders chosen hold more than %zu files, %zu empty folders or %d levels; only part "
             "of them is sent",
             kMaxSendFiles, kMaxSendEmptyFolders, kMaxSendDepth);
    set_status(kStatusWalkCut, kToneFailure, cut_name, 0, 0, 0);
  }

  bool new_batch = false;
  uint64_t generation = 0;
  int start = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // With a batch still running, the new items join it and its totals grow. Otherwise the
    // counters start afresh, and the raised generation makes threads left from an earlier batch
    // leave their loops.
    if (!sending_) {
      sending_ = true;
      new_batch = true;
      queue_.clear();
      batch_total_ = 0;
      batch_index_ = 0;
      workers_ = 0;
      ++generation_;
      walk_cut_ = false;
      walk_cut_name_.clear();
    }
    // Kept for the last sender, which shows the warning again at the end, after progress messages
    // have replaced the one set above.
    if (collected.cut) {
      walk_cut_ = true;
      walk_cut_name_ = cut_name;
    }
    generation = generation_;
    for (SendItem& item : items) queue_.push_back(std::move(item));
    batch_total_ += static_cast<uint32_t>(items.size());
    const int limit = v2 ? 3 : 1;
    // Tops the senders up to the smaller of queue length and limit. With 5 queued, limit 3 and 1
    // already working, min(5, 3) - 1 = 2 are started; with 1 queued and 2 working the result is
    // -1, raised to 0.
    start = std::max(0, std::min(static_cast<int>(queue_.size()), limit) - workers_);
    workers_ += start;
  }
  // Called without queue_mutex_, because an ending sender needs that mutex to finish and joining
  // it under the lock would deadlock. It also has to precede the starts below, or the new threads
  // would be joined as well.
  if (new_batch) join_senders();
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    for (int i = 0; i < start; ++i) threads_.emplace_back([this, link, generation] { sender_loop(link, generation); });
  }
  return items.size();
}

// The list is swapped out under the lock and joined outside it, so threads_mutex_ isn't held while
// a thread winds down.
void FileBridge::join_senders() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    threads.swap(threads_);
  }
  const bool detach = env_.quitting && env_.quitting();
  for (std::thread& t : threads) {
    if (!t.joinable()) continue;
    // A thread that joined itself would deadlock, so it is detached; on quitting, none are waited
    // for.
    if (detach || t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

// Runs until the queue is empty, the batch is replaced, sending stops or the link drops. An empty
// queue is the normal end and returns directly; the other cases break out to the clean-up below
// the loop.
void FileBridge::sender_loop(std::shared_ptr<Link> link, uint64_t generation) {
  for (;;) {
    SendItem item;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      if (generation_ != generation) break;
      if (queue_.empty()) {
        // Counted down under the same lock that found the queue empty, so send_paths either sees
        // this worker gone and can start another, or finds sending_ false and opens a new batch.
        // The count may already be 0 if another sender ended the batch, hence <= and the reset.
        const bool last = --workers_ <= 0;
        if (last) {
          workers_ = 0;
          sending_ = false;
        }
        const bool cut = walk_cut_;
        const std::wstring cut_name = walk_cut_name_;
        lock.unlock();
        // A batch of one gets its closing message from send_one, so the general one is shown only
        // for larger batches or a cut walk.
        if (last && link_up(link) && (batch_total_ > 1 || cut)) {
          if (cut) {
            set_status(kStatusWalkCut, kToneFailure, cut_name, 0, 0, 0);
          } else {
            set_status(kStatusSentAll, kToneSuccess, {}, 0, 0, 0);
          }
        }
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!sending_ || generation_ != generation || !link_up(link)) break;
    if (!is_stopped(item.task_id)) {
      bool stop = false;
      // A paused item stays in this thread's hands rather than going back to the queue, so the
      // thread takes no other work meanwhile.
      while (all_paused_ || is_paused(item.task_id)) {
        if (!sending_ || generation_ != generation || !link_up(link)) {
          stop = true;
          break;
        }
        // Stopping one item ends only the wait; the test after the loop then passes over it and
        // the thread goes on to the next.
        if (is_stopped(item.task_id)) break;
        Sleep(kPausedPollMs);
      }
      if (stop) break;
      if (!is_stopped(item.task_id)) {
        ++batch_index_;
        if (item.options & kOfferFolder) {
          send_folder(link, item);
        } else {
          send_one(link, item, generation);
        }
      }
    }
  }
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // The first sender to break off empties the queue for the others too. If a newer batch has
  // begun, its queue and counters are left alone.
  if (generation_ == generation) {
    queue_.clear();
    workers_ = 0;
    sending_ = false;
  }
}

// Sizes are in UTF-8 bytes, not characters: "é" counts as 2. A length equal to the limit still
// fits. On false the task has been marked failed, and the caller just returns.
bool FileBridge::offer_fits(const SendItem& item, const std::string& name, const std::string& folder) {
  if (name.size() <= kMaxOfferName && folder.size() <= kMaxOfferFolder) return true;
  // The peer would get a cut name or folder, so another file or place than
  // the one chosen: this item is left out, the batch goes on.
  LOG_WARN("file transfer: %ls not sent, its name (%zu bytes) or folder (%zu bytes) is longer than the peer takes",
           item.path.c_str(), name.size(), folder.size());
  const std::wstring shown = last_of_relative(item.rel_name);
  set_status(kStatusNameTooLong, kToneFailure, shown, 0, 0, 0);
  update_task(item.task_id, [](TransferTask& t) {
    if (transfer_final(t.state)) return;
    t.state = kTransferFailed;
    t.code = kStatusNameTooLong;
  });
  return false;
}

// A folder needs only its offer, with size 0; no chunks or closing hash follow, so its task is
// done as soon as the link takes the message.
void FileBridge::send_folder(const std::shared_ptr<Link>& link, const SendItem& item) {
  const std::string name = wide_to_utf8(item.rel_name);
  const std::string folder = wide_to_utf8(item.dest_folder);
  if (!offer_fits(item, name, folder)) return;
  const uint32_t wire = next_wire_id_.fetch_add(1);
  const bool queued = link->send(make_file_offer(wire, 0, name, folder, item.pull_id, {true, kOfferFolder, 0}));
  update_task(item.task_id, [&](TransferTask& t) {
    t.wire_id = wire;
    if (transfer_final(t.state)) return;
    t.state = queued ? kTransferDone : kTransferFailed;
    t.code = queued ? kStatusSent : kStatusLinkDown;
  });
}

// Returns 0 to give up, 1 to send from *kept, and 2 when nothing need be sent. On 1 the file
// position matches *kept, which is 0 when the peer has nothing usable. It polls, so a stop or a
// lost link is noticed between sleeps.
int FileBridge::wait_answer(const std::shared_ptr<Link>& link, const SendItem& item, uint32_t wire_id,
                            uint64_t generation, HANDLE file, uint64_t size, uint64_t* kept) {
  *kept = 0;
  const int64_t start = now_ms();
  for (;;) {
    std::optional<ResumeAnswer> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Several senders can be waiting at once, so each takes only the answer with its own wire
      // id, and removes it so that it is used once.
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (it->wire_id == wire_id) {
          answer = *it;
          answers_.erase(it);
          break;
        }
      }
    }
    if (answer) {
      if (answer->skipped) return 2;
      if (answer->kept == 0) return 1;
      // The peer's numbers are checked before use: a tail longer than kept would wrap the unsigned
      // subtraction below. kept may equal size, in which case no chunks remain to be sent.
      bool match = answer->kept <= size && answer->tail_length >= 1 && answer->tail_length <= kResumeTailBytes &&
                   answer->tail_length <= answer->kept;
      if (match) {
        uint8_t digest[32] = {};
        // Compares the end of the kept part with the same range here. With kept 1000 and
        // tail_length 100, bytes 900 to 999 are hashed, and a match lets sending resume at 1000.
        match = sha256_file_range(file, answer->kept - answer->tail_length, answer->tail_length, digest) &&
                memcmp(digest, answer->tail_digest.data(), 32) == 0;
      }
      LARGE_INTEGER at{};
      if (match) {
        at.QuadPart = static_cast<LONGLONG>(answer->kept);
        *kept = answer->kept;
      } else {
        LOG_INFO("file transfer: the part the peer kept does not match this file, sending it from the start");
      }
      // Sets the position on a mismatch too, where at is still 0, so reading starts at the right
      // byte wherever the hashing left the handle.
      return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ? 1 : 0;
    }
    if (!sending_ || generation_ != generation || !link_up(link) || is_stopped(item.task_id)) return 0;
    if (is_done(item.task_id)) return 2;
    if (now_ms() - start >= g_answer_wait_ms.load()) {
      // This code is how send_one tells a timeout from other failures and knows that the peer
      // still has to be told.
      update_task(item.task_id, [](TransferTask& t) {
        if (transfer_final(t.state)) return;
        t.state = kTransferFailed;
        t.code = kStatusNoResponse;
      });
      return 0;
    }
    Sleep(kAnswerPollMs);
  }
}

// Carries one file from offer to final task state. Each way out after the offer was sent sets a
// status and clears the task's rate, but leaves a cancelled task cancelled.
void FileBridge::send_one(const std::shared_ptr<Link>& link, const SendItem& item, uint64_t generation) {
  const std::wstring shown = last_of_relative(item.rel_name);
  const std::string name = wide_to_utf8(item.rel_name);
  const std::string folder = wide_to_utf8(item.dest_folder);
  if (!offer_fits(item, name, folder)) return;
  UniqueHandle file;
  {
    // What the peer pulls from a privileged side, and what this side's own
    // user sends from the service's agent, is opened with the console user's
    // rights; the handle then reads without them.
    const bool pulled = item.pull_id != 0;
    std::optional<AsConsoleUser> as_user;
    if (pulled || own_work_as_user()) as_user.emplace(env_.as_user);
    if (!as_user || as_user->ok()) {
      // Sharing for reading only keeps others from writing to or deleting the file while the
      // handle is open; a file already open for writing elsewhere fails here.
      file.reset(CreateFileW(long_path(item.path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    }
  }
  if (!file) {
    const std::wstring leaf = sanitize_file_name(path_file_name(normalize_path(item.path)));
    set_status(kStatusCannotOpen, kToneFailure, leaf, 0, 0, 0);
    update_task(item.task_id, [](TransferTask& t) {
      t.state = kTransferFailed;
      t.code = kStatusCannotOpen;
    });
    return;
  }
  LARGE_INTEGER size_value{};
  // An empty file, or one whose size can't be read, counts as 0 bytes: the chunk loop is passed
  // over and the closing hash is that of no data.
  const uint64_t size = GetFileSizeEx(file.get(), &size_value) && size_value.QuadPart > 0
                            ? static_cast<uint64_t>(size_value.QuadPart)
                            : 0;
  const uint32_t wire = next_wire_id_.fetch_add(1);
  const bool v2 = peer_v2;
  const bool resumable = v2 && size >= kResumableBytes;
  update_task(item.task_id, [&](TransferTask& t) {
    t.wire_id = wire;
    t.total = size;
    if (!transfer_final(t.state)) t.state = kTransferRunning;
  });
  uint64_t modified = 0;
  if (v2) {
    FILETIME written{};
    if (GetFileTime(file.get(), nullptr, nullptr, &written)) modified = filetime_value(written);
  }
  FileOfferExtra extra;
  if (v2) extra = {true, item.options | (resumable ? kOfferResumable : 0), modified};
  if (!link->send(make_file_offer(wire, size, name, folder, item.pull_id, extra))) {
    set_status(kStatusLinkDown, kToneFailure, shown, 0, 0, 0);
    update_task(item.task_id, [](TransferTask& t) {
      if (transfer_final(t.state)) return;
      t.state = kTransferFailed;
      t.code = kStatusLinkDown;
    });
    return;
  }
  uint64_t offset = 0;
  bool skip = false;
  if (resumable) {
    uint64_t kept = 0;
    const int answer = wait_answer(link, item, wire, generation, file.get(), size, &kept);
    if (answer == 0) {
      // Used when the task is no longer found; otherwise its own code and state say why the wait
      // ended.
      uint32_t code = kStatusSendInterrupted;
      bool stopped = false;
      bool cancelled = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const TransferTask* t = find_task(item.task_id)) {
          code = t->code;
          stopped = t->state == kTransferFailed;
          cancelled = t->state == kTransferCancelled;
        }
      }
      // The peer gets an abort message if the task was still live or if the wait timed out. After
      // a cancel, or a failure with another code, none is sent from here.
      if (link_up(link) && (!(stopped || cancelled) || code == kStatusNoResponse)) {
        link->send(make_file_error(wire, kRoleSender, "send aborted"));
      }
      const uint32_t outcome = cancelled ? kStatusSendCancelled : (stopped ? code : kStatusSendInterrupted);
      set_status(outcome, kToneFailure, shown, 0, 0, 0);
      update_task(item.task_id, [&](TransferTask& t) {
        t.rate = 0;
        if (cancelled) {
          t.code = kStatusSendCancelled;
          return;
        }
        // A failed task goes on, so that its code matches the status shown; one that ended in
        // another way keeps its result.
        if (transfer_final(t.state) && t.state != kTransferFailed) return;
        t.state = kTransferFailed;
        t.code = outcome;
      });
      return;
    }
    if (answer == 2) {
      skip = true;
    } else if (kept > 0) {
      offset = kept;
      update_task(item.task_id, [&](TransferTask& t) {
        t.resumed_from = kept;
        t.done = kept;
      });
      LOG_INFO("file transfer: resuming at %llu of %llu bytes", static_cast<unsigned long long>(kept),
               static_cast<unsigned long long>(size));
    }
  }
  set_status(kStatusSending, kToneProgress, shown, offset, size, 0);
  std::vector<uint8_t> buffer(kFileChunkBytes);
  // Starts empty even when resuming, so the closing hash covers only the bytes sent from offset
  // on, not the part the peer kept.
  UniqueHash digest = sha256_begin();
  int64_t mark_ms = now_ms();
  uint64_t mark_bytes = offset;
  bool cancelled = false;
  bool stopped_by_peer = false;
  const int throttle = xfer_throttle_ms();
  while (!skip && sending_ && generation_ == generation && link_up(link) && offset < size) {
    // The task is looked up afresh on each pass, so a cancel, failure or pause set by another
    // thread takes effect between chunks. A task that isn't found counts as running.
    uint32_t state = kTransferRunning;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const TransferTask* t = find_task(item.task_id)) state = t->state;
    }
    if (state == kTransferCancelled) {
      cancelled = true;
      break;
    }
    if (state == kTransferFailed) {
      stopped_by_peer = true;
      break;
    }
    if (state == kTransferDone) {
      skip = true;
      break;
    }
    if (all_paused_ || state == kTransferPaused) {
      Sleep(kPausedPollMs);
      // Moving the mark along keeps the paused time out of the next rate.
      mark_ms = now_ms();
      mark_bytes = offset;
      continue;
    }
    while (sending_ && link_up(link) && link->queued() >= kSendPauseQueued) Sleep(kSendPauseMs);
    if (throttle > 0) Sleep(static_cast<DWORD>(throttle));
    DWORD got = 0;
    // The last chunk is shortened to what remains: with a 100-byte buffer, 250 bytes go as 100,
    // 100 and 50.
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(buffer.size(), size - offset));
    // A failed or empty read leaves offset below size, so the file ends as interrupted, not
    // complete.
    if (!ReadFile(file.get(), buffer.data(), want, &got, nullptr) || got == 0) break;
    if (digest) BCryptHashData(digest.get(), buffer.data(), got, 0);
    if (!link->send(make_file_chunk(wire, offset, buffer.data(), got))) break;
    offset += got;
    const int64_t now = now_ms();
    if (now - mark_ms >= kProgressMs || offset == size) {
      // Bytes per second since the last mark: 500000 bytes in 250 ms give 2000000. If no time has
      // passed the rate is 0, which avoids a division by zero.
      const uint64_t rate = now > mark_ms ? (offset - mark_bytes) * 1000 / static_cast<uint64_t>(now - mark_ms) : 0;
      set_status(kStatusSending, kToneProgress, shown, offset, size, rate);
      update_task(item.task_id, [&](TransferTask& t) {
        t.done = offset;
        t.rate = rate;
      });
      mark_ms = now;
      mark_bytes = offset;
    }
  }
  file.reset();
  // The task may have been marked done after the loop last looked, even during the final chunk; it
  // then ends as skipped, with neither a hash nor an abort sent.
  if (!skip && is_done(item.task_id)) skip = true;
  if (skip) {
    set_status(kStatusSkipped, kToneSuccess, shown, 0, 0, 0);
    update_task(item.task_id, [](TransferTask& t) {
      t.rate = 0;
      if (transfer_final(t.state)) return;
      t.state = kTransferDone;
      t.code = kStatusSkipped;
    });
    return;
  }
  // The conditions are tested again because the loop can end for several reasons, and only a file
  // sent to its last byte may be closed with a hash.
  const bool complete = !cancelled && !stopped_by_peer && sending_ && generation_ == generation && link_up(link) &&
                        offset == size;
  uint8_t hash[32] = {};
  const bool hashed = digest && BCryptFinishHash(digest.get(), hash, sizeof hash, 0) == 0;
  // Without a finished hash the file counts as interrupted, even if its last byte went out.
  if (complete && hashed) {
    link->send(make_file_done(wire, hash));
    remember_completed(wire, item.task_id);
    if (batch_total_ <= 1) set_status(kStatusSent, kToneSuccess, shown, 0, 0, 0);
    update_task(item.task_id, [&](TransferTask& t) {
      // A cancel or failure that arrived in the meantime is kept, not overwritten with success.
      if (t.state != kTransferRunning && t.state != kTransferPaused && t.state != kTransferWaiting) return;
      t.state = kTransferDone;
      t.done = size;
      t.rate = 0;
      t.code = kStatusSent;
    });
    return;
  }
  uint32_t code = kStatusSendInterrupted;
  if (cancelled) {
    code = kStatusSendCancelled;
  } else if (stopped_by_peer) {
    code = kStatusPeerAborted;
  } else {
    if (link_up(link)) link->send(make_file_error(wire, kRoleSender, "send aborted"));
    // sending_ being false means the batch as a whole was ended, which is reported as a cancel; a
    // lost link, read error or failed hash counts as an interruption.
    code = sending_ ? kStatusSendInterrupted : kStatusSendCancelled;
  }
  set_status(code, kToneFailure, shown, 0, 0, 0);
  update_task(item.task_id, [&](TransferTask& t) {
    t.rate = 0;
    if (transfer_final(t.state)) return;
    t.state = kTransferFailed;
    t.code = code;
  });
}

}  // namespace kelvaron

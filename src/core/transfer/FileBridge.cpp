// FileBridge: the object, the peer's control messages, the task list, the
// status line and the user's requests.
#include "core/transfer/FileBridge.h"

#include <algorithm>

#include "core/base/Log.h"
#include "core/base/LocalFs.h"
#include "core/base/Text.h"
#include "core/transfer/TransferText.h"

namespace kelvaron {

FileBridge::FileBridge(bool host_side, FileBridgeEnv env) : host_side_(host_side), env_(std::move(env)) {}

// reset() stops and joins the senders before the members they may use are destroyed.
FileBridge::~FileBridge() { reset(); }

// ---- Messages

bool FileBridge::on_packet(const std::shared_ptr<Link>& link, const Packet& packet) {
  // False leaves the packet to other handlers. A file packet returns true even when it is ignored.
  if (packet.type != static_cast<uint32_t>(PacketType::File)) return false;
  // A wire id of 0 marks a free slot or a task that has none yet, so letting it through could
  // match those.
  if (packet.a == 0) return true;
  switch (packet.sub) {
    case kFileSubOffer: on_offer(link, packet); break;
    case kFileSubChunk: on_chunk(link, packet); break;
    case kFileSubDone: on_done(link, packet); break;
    case kFileSubAbort: on_peer_abort(packet, false); break;
    case kFileSubCancel: on_peer_abort(packet, true); break;
    case kFileSubPause: on_peer_pause(link, packet, true); break;
    case kFileSubResume: on_peer_pause(link, packet, false); break;
    case kFileSubAnswer:
    case kFileSubSkipped:
      // These two messages count only when peer_v2 is set; otherwise they are logged and dropped.
      if (!peer_v2) {
        LOG_WARN("file transfer: a second-version message from a peer this side uses the first version with");
        break;
      }
      on_answer(packet);
      break;
    default:
      break;
  }
  return true;
}

// packet.b names the role of the peer, not of this side: a receiving peer ends our outgoing task,
// a sending peer our receive slot, and kRoleBoth reaches both.
void FileBridge::on_peer_abort(const Packet& packet, bool cancel) {
  const uint32_t state = cancel ? kTransferCancelled : kTransferFailed;
  const uint32_t code = cancel ? kStatusPeerCancelled : kStatusPeerAborted;
  const uint32_t role = packet.b;
  bool changed = false;
  if (role == kRoleBoth || role == kRoleReceiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    TransferTask* task = nullptr;
    for (TransferTask& t : tasks_) {
      if (t.outgoing && t.wire_id == packet.a && !transfer_final(t.state)) task = &t;
    }
    if (task) {
      task->state = state;
      task->code = code;
      changed = true;
    } else {
      // No send is active under this id, so the message may concern one that already finished
      // here. The newest entry whose task is still listed is taken, and its outcome is changed
      // afterwards, unless it had failed, been cancelled or been skipped.
      for (auto it = completed_.rbegin(); it != completed_.rend() && !task; ++it) {
        if (it->first == packet.a) task = find_task(it->second);
      }
      if (task && task->state != kTransferFailed && task->state != kTransferCancelled && task->code != kStatusSkipped) {
        task->state = state;
        task->code = code;
        changed = true;
      }
    }
    if (changed) ++rows_version_;
  }
  // Outside the lock taken above, because update_task() locks mutex_ itself and std::mutex can't
  // be locked twice by one thread.
  if (role == kRoleBoth || role == kRoleSender) {
    if (RecvSlot* slot = slot_of(packet.a)) {
      update_task(slot->task_id, [&](TransferTask& t) {
        t.state = state;
        t.code = code;
        t.rate = 0;
      });
      // A cancel closes the slot with Delete; an abort closes it with KeepForResume, so that a
      // later attempt can go on from there.
      close_slot(*slot, cancel ? CloseMode::Delete : CloseMode::KeepForResume);
      changed = true;
    }
  }
  if (changed) set_status(code, kToneFailure, {}, 0, 0, 0);
}

// As with an abort, b is the peer's role. For incoming files the slot's own flag and the listed
// task are changed together; a finished task keeps its state.
void FileBridge::on_peer_pause(const std::shared_ptr<Link>&, const Packet& packet, bool paused) {
  const uint32_t role = packet.b;
  const uint32_t state = paused ? kTransferPaused : kTransferRunning;
  if (role == kRoleBoth || role == kRoleReceiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (TransferTask& t : tasks_) {
      if (t.outgoing && t.wire_id == packet.a && !transfer_final(t.state)) {
        t.state = state;
        ++rows_version_;
      }
    }
  }
  if (role == kRoleBoth || role == kRoleSender) {
    if (RecvSlot* slot = slot_of(packet.a)) {
      slot->paused = paused;
      update_task(slot->task_id, [&](TransferTask& t) {
        if (!transfer_final(t.state)) t.state = state;
      });
    }
  }
}

// Handles both the answer to an offer and the message that the peer skipped the file. For an
// active send either one is queued in answers_, and a skip also ends the task as done with
// kStatusSkipped. Without an active send, an answer is ignored, while a skip can still correct a
// completed task.
void FileBridge::on_answer(const Packet& packet) {
  const bool skipped = packet.sub == kFileSubSkipped;
  FileAnswer answer;
  // Only a real answer is parsed; for a skip the fields of answer keep their defaults.
  if (!skipped && !parse_file_answer(packet, &answer)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  TransferTask* active = nullptr;
  for (TransferTask& t : tasks_) {
    if (t.outgoing && t.wire_id == packet.a && !transfer_final(t.state)) active = &t;
  }
  auto mark_skipped = [&](TransferTask* t) {
    // A failed or cancelled task keeps its outcome even if the skip arrives later.
    if (!t || t->state == kTransferFailed || t->state == kTransferCancelled) return;
    t->state = kTransferDone;
    t->code = kStatusSkipped;
    t->rate = 0;
    ++rows_version_;
  };
  if (active) {
    answers_.push_back(ResumeAnswer{packet.a, skipped, answer.kept, answer.tail_length, answer.tail_digest});
    while (answers_.size() > kMaxResumeAnswers) answers_.pop_front();
    if (skipped) mark_skipped(active);
    return;
  }
  if (!skipped) return;
  for (auto it = completed_.rbegin(); it != completed_.rend(); ++it) {
    if (it->first == packet.a) {
      mark_skipped(find_task(it->second));
      return;
    }
  }
}

// ---- Tasks

TransferTask* FileBridge::find_task(uint64_t id) {
  // Takes no lock: the caller must hold mutex_ and must not use the pointer after releasing it,
  // since adding or erasing a task can move the elements of tasks_.
  for (TransferTask& t : tasks_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const TransferTask* FileBridge::find_task(uint64_t id) const {
  for (const TransferTask& t : tasks_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// A caller may bring its own id; 0 draws the next one. When the list is full, the first finished
// task makes room, or the oldest entry if none has finished.
uint64_t FileBridge::add_task(TransferTask task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (task.id == 0) task.id = next_task_id_.fetch_add(1);
  if (tasks_.size() >= kMaxTransferTasks) {
    auto finished = std::find_if(tasks_.begin(), tasks_.end(), [](const TransferTask& t) { return transfer_final(t.state); });
    tasks_.erase(finished != tasks_.end() ? finished : tasks_.begin());
  }
  // Read before the move on the next line, as the task must not be relied on after it.
  const uint64_t id = task.id;
  tasks_.push_back(std::move(task));
  ++rows_version_;
  return id;
}

// The callback runs with mutex_ held, so it must not call a method that locks it. The version
// rises even when the id is no longer listed.
void FileBridge::update_task(uint64_t id, const std::function<void(TransferTask&)>& change) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (TransferTask* t = find_task(id)) change(*t);
  ++rows_version_;
}

std::vector<TransferTask> FileBridge::tasks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_;
}

// Like the three queries below, false for an id that is not in the list, whether it was cleared,
// evicted or never added.
bool FileBridge::is_paused(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const TransferTask* t = find_task(id);
  return t && t->state == kTransferPaused;
}

bool FileBridge::is_cancelled(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const TransferTask* t = find_task(id);
  return t && t->state == kTransferCancelled;
}

bool FileBridge::is_stopped(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const TransferTask* t = find_task(id);
  return t && (t->state == kTransferFailed || t->state == kTransferCancelled);
}

bool FileBridge::is_done(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const TransferTask* t = find_task(id);
  return t && t->state == kTransferDone;
}

// Gives the id of an unfinished outgoing task, 0 if there is none; sent_task_of() is the
// counterpart for completed sends.
uint64_t FileBridge::active_send_of(uint32_t wire_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const TransferTask& t : tasks_) {
    if (t.outgoing && t.wire_id == wire_id && !transfer_final(t.state)) return t.id;
  }
  return 0;
}

uint64_t FileBridge::sent_task_of(uint32_t wire_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Newest first, so that the latest send wins if a wire id occurs more than once.
  for (auto it = completed_.rbegin(); it != completed_.rend(); ++it) {
    if (it->first == wire_id) return it->second;
  }
  return 0;
}

void FileBridge::remember_completed(uint32_t wire_id, uint64_t task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  completed_.emplace_back(wire_id, task_id);
  while (completed_.size() > kMaxCompletedSends) completed_.pop_front();
}

// Locks mutex_, so it must be called without it. The whole status is replaced, which drops fields
// of the previous kind.
void FileBridge::set_status(uint32_t kind, uint32_t tone, const std::wstring& name, uint64_t done, uint64_t total,
                            uint64_t rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = FileStatus{};
  status_.kind = kind;
  status_.tone = tone;
  status_.name = name;
  status_.done = done;
  status_.total = total;
  status_.rate = rate;
  // The position within a batch is given only for the two sending kinds and only for more than one
  // file.
  if (batch_total_ > 1 && (kind == kStatusSending || kind == kStatusSentAll)) {
    status_.index = static_cast<int32_t>(batch_index_.load());
    status_.count = static_cast<int32_t>(batch_total_.load());
  }
  ++status_version_;
}

FileStatus FileBridge::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  FileStatus copy = status_;
  // The counter lives outside status_, because set_status() rebuilds that object each time and
  // would lose it.
  copy.version = status_version_;
  return copy;
}

bool FileBridge::poll_status(const std::shared_ptr<Link>& link, FileStatus* copy, std::wstring* text, int* tone) {
  // Runs first, so that a request the user made since the last poll already shows in the status
  // read next.
  pump(link);
  const FileStatus now = status();
  // The caller's copy doubles as its memory of the version last seen; when that is current,
  // nothing is written.
  if (!copy || now.version == copy->version) return false;
  *copy = now;
  if (text) *text = status_text(now);
  if (tone) *tone = static_cast<int>(now.tone);
  return true;
}

// Same scheme as poll_status(): the list is rebuilt only if the caller's version differs from
// rows_version_. Without out, just the version is brought up to date.
bool FileBridge::rows(uint64_t* version, std::vector<TransferRow>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!version || *version == rows_version_) return false;
  *version = rows_version_;
  if (out) {
    out->clear();
    for (const TransferTask& t : tasks_) {
      TransferRow r;
      r.id = t.id;
      r.outgoing = t.outgoing;
      // True in two cases: we send with a pull id, so the peer asked for the file, or we receive
      // without one, so the peer offered it. Sending without a pull id or receiving with one was
      // started on this side.
      r.by_peer = t.outgoing == (t.pull_id != 0);
      r.name = t.name;
      r.source = t.source;
      r.target = t.target;
      r.total = t.total;
      r.done = t.done;
      r.rate = t.rate;
      r.state = t.state;
      r.code = t.code;
      r.resumed_from = t.resumed_from;
      r.is_folder = t.is_folder;
      out->push_back(std::move(r));
    }
  }
  return true;
}

uint64_t FileBridge::add_pull_task(uint32_t pull_id, const std::wstring& remote_path, const std::wstring& local_folder,
                                   uint32_t policy) {
  // An empty folder means the desktop, provided the environment supplies that function.
  const std::wstring folder = local_folder.empty() && env_.desktop ? env_.desktop() : local_folder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The grant is recorded before the task is listed. Of policy only the bits 2 and 4 are passed
    // on: 7 becomes 6, 1 becomes 0.
    grants_.add(static_cast<int32_t>(pull_id), remote_path, folder, static_cast<int32_t>(policy & 6));
  }
  TransferTask task;
  task.outgoing = false;
  task.name = sanitize_file_name(path_file_name(normalize_path(remote_path)));
  task.source = remote_path;
  task.target = folder;
  task.state = kTransferWaiting;
  task.pull_id = pull_id;
  // The lock is released by now; add_task() takes it again.
  return add_task(std::move(task));
}

void FileBridge::fail_waiting_pull(uint32_t pull_id) {
  // Tasks that didn't come from a pull carry 0 here, so 0 must not be matched.
  if (pull_id == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (TransferTask& t : tasks_) {
    if (!t.outgoing && t.state == kTransferWaiting && t.pull_id == pull_id) {
      t.state = kTransferFailed;
      t.code = kStatusCannotOpen;
    }
  }
  ++rows_version_;
}

// ---- Requests

void FileBridge::cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancel_requests_.push_back(id);
}

void FileBridge::set_paused(uint64_t id, bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  pause_requests_.emplace_back(id, paused);
}

// Id 0 stands for all tasks in the pause queue; add_task() never draws an id for a task without
// checking for 0 first.
void FileBridge::set_all_paused(bool paused) { set_paused(0, paused); }

void FileBridge::cancel_all() { cancel_all_requested_ = true; }

void FileBridge::clear_finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(tasks_, [](const TransferTask& t) { return transfer_final(t.state); });
  ++rows_version_;
}

// The caller holds mutex_. Cutting back to kCancelledPullsKept entries, the newest ones, rather
// than by one avoids shifting the vector on every addition.
void FileBridge::trim_cancelled_pulls() {
  if (cancelled_pulls_.size() > kMaxCancelledPulls) {
    cancelled_pulls_.erase(cancelled_pulls_.begin(),
                           cancelled_pulls_.end() - static_cast<std::ptrdiff_t>(kCancelledPullsKept));
  }
}

void FileBridge::send_abort(const std::shared_ptr<Link>& link, uint32_t wire_id, uint32_t role, const char* reason) {
  if (link_up(link)) link->send(make_file_error(wire_id, role, reason));
}

// Carries out the queued requests: first cancel-all, then single cancels, then pauses in the order
// they were made. Requests and tasks are copied out under mutex_, and messages are sent after it
// is released, so a send doesn't hold up other users of the list.
void FileBridge::pump(const std::shared_ptr<Link>& link) {
  if (cancel_all_requested_.exchange(false)) run_cancel_all(link);
  std::vector<uint64_t> cancels;
  std::vector<std::pair<uint64_t, bool>> pauses;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels.swap(cancel_requests_);
    pauses.swap(pause_requests_);
  }
  for (uint64_t id : cancels) {
    TransferTask task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      TransferTask* t = find_task(id);
      // Gone or finished in the meantime: there is nothing left to cancel and the peer gets no
      // message.
      if (!t || transfer_final(t->state)) continue;
      t->state = kTransferCancelled;
      t->code = kStatusCancelled;
      t->rate = 0;
      ++rows_version_;
      task = *t;
    }
    // Three cases tell the peer: a send by its wire id, a running receive by its wire id, and a
    // pull that has no wire id yet by its pull id. An outgoing task without a wire id only changes
    // state here.
    if (task.outgoing && task.wire_id) {
      if (link_up(link)) link->send(Packet{0, 7, task.wire_id, kRoleSender, kFileSubCancel, 0, {}});
    } else if (!task.outgoing && task.wire_id) {
      if (RecvSlot* slot = slot_of(task.wire_id)) {
        if (link_up(link)) link->send(Packet{0, 7, task.wire_id, kRoleReceiver, kFileSubCancel, 0, {}});
        close_slot(*slot, CloseMode::Delete);
      }
    } else if (!task.outgoing && task.pull_id) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Remembered because the peer's offer for this pull may already be on its way.
        cancelled_pulls_.push_back(task.pull_id);
        trim_cancelled_pulls();
      }
      if (link_up(link)) link->send(Packet{0, 7, task.pull_id, kRoleReceiver, kFileSubCancel, 0, {}});
    }
  }
  for (const auto& [id, paused] : pauses) {
    std::vector<TransferTask> changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Resuming one task ends the general pause below, which would let the others run. They are
      // therefore paused one by one first: with tasks 1, 2 and 3 and a resume of 2, tasks 1 and 3
      // become paused if they were waiting or running.
      if (!paused && id != 0 && all_paused_) {
        for (TransferTask& t : tasks_) {
          if (t.id != id && (t.state == kTransferWaiting || t.state == kTransferRunning)) {
            t.state = kTransferPaused;
            changed.push_back(t);
          }
        }
      }
      for (TransferTask& t : tasks_) {
        if ((id != 0 && t.id != id) || transfer_final(t.state)) continue;
        if (paused && (t.state == kTransferWaiting || t.state == kTransferRunning)) {
          t.state = kTransferPaused;
          changed.push_back(t);
        } else if (!paused && t.state == kTransferPaused) {
          // A wire id shows that the transfer had started; without one the task goes back to
          // waiting.
          t.state = t.wire_id ? kTransferRunning : kTransferWaiting;
          changed.push_back(t);
        }
      }
      ++rows_version_;
    }
    // Pausing a single task leaves the general flag alone; resuming a single one clears it.
    if (id == 0) {
      all_paused_ = paused;
    } else if (!paused) {
      all_paused_ = false;
    }
    for (const TransferTask& t : changed) {
      // Without a wire id there is nothing the peer could match the message to.
      if (!t.wire_id) continue;
      const uint32_t sub = t.state == kTransferPaused ? kFileSubPause : kFileSubResume;
      if (link_up(link)) link->send(Packet{0, 7, t.wire_id, t.outgoing ? kRoleSender : kRoleReceiver, sub, 0, {}});
      if (!t.outgoing) {
        if (RecvSlot* slot = slot_of(t.wire_id)) slot->paused = t.state == kTransferPaused;
      }
    }
  }
}

void FileBridge::run_cancel_all(const std::shared_ptr<Link>& link) {
  // Taken before the state is cleared, since it decides at the end whether the status line reports
  // a cancellation.
  bool running = sending_.load();
  for (const RecvSlot& s : slots_) running = running || s.wire_id != 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    sending_ = false;
    ++generation_;
    queue_.clear();
    workers_ = 0;
  }
  std::vector<uint32_t> sending_wires;
  std::vector<uint32_t> pulls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (TransferTask& t : tasks_) {
      if (transfer_final(t.state)) continue;
      if (t.outgoing && t.wire_id) sending_wires.push_back(t.wire_id);
      if (!t.outgoing && t.pull_id) {
        // A pull that already has a wire id is cancelled through its slot further down, so only
        // the others are announced by pull id.
        if (!t.wire_id) pulls.push_back(t.pull_id);
        cancelled_pulls_.push_back(t.pull_id);
      }
      t.state = kTransferCancelled;
      t.code = kStatusCancelled;
      t.rate = 0;
    }
    trim_cancelled_pulls();
    answers_.clear();
    ++rows_version_;
  }
  if (link_up(link)) {
    for (uint32_t w : sending_wires) link->send(Packet{0, 7, w, kRoleSender, kFileSubCancel, 0, {}});
    // The wire ids are read here, before close_slot() handles the slots below.
    for (const RecvSlot& s : slots_) {
      if (s.wire_id) link->send(Packet{0, 7, s.wire_id, kRoleReceiver, kFileSubCancel, 0, {}});
    }
    for (uint32_t p : pulls) link->send(Packet{0, 7, p, kRoleReceiver, kFileSubCancel, 0, {}});
  }
  // Called with neither mutex held: a worker that still needs one of them to finish would
  // otherwise block the join forever.
  join_senders();
  for (RecvSlot& s : slots_) {
    if (s.wire_id) close_slot(s, CloseMode::Delete);
  }
  if (running) set_status(kStatusCancelled, kToneFailure, {}, 0, 0, 0);
}

// Clears the queue and the sending flag under queue_mutex_ and joins only after releasing it.
// reset() and link_lost() call this first, so the state they wipe next is not in use by a sender.
void FileBridge::stop_senders() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    sending_ = false;
    ++generation_;
    queue_.clear();
    workers_ = 0;
  }
  join_senders();
}

// Returns the object to its starting state, grants, requests and the peer's version included. Open
// receives are closed with KeepForResume. The version counters are raised, not zeroed, so that
// pollers notice the emptied list.
void FileBridge::reset() {
  stop_senders();
  batch_total_ = 0;
  batch_index_ = 0;
  max_receiving_ = 0;
  fallback_logged_ = false;
  all_paused_ = false;
  cancel_all_requested_ = false;
  peer_v2 = false;
  walk_cut_ = false;
  for (RecvSlot& s : slots_) {
    if (s.wire_id) close_slot(s, CloseMode::KeepForResume);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.clear();
    cancel_requests_.clear();
    pause_requests_.clear();
    completed_.clear();
    grants_ = PathGrants();
    cancelled_pulls_.clear();
    answers_.clear();
    ++rows_version_;
  }
  set_status(0, 0, {}, 0, 0, 0);
}

bool FileBridge::transferring() const {
  if (sending_.load()) return true;
  for (const RecvSlot& s : slots_)
    if (s.wire_id != 0) return true;
  return false;
}

// Milder than reset(): tasks stay listed, the unfinished ones as failed with kStatusLinkDown, and
// grants, pending requests and peer_v2 survive.
void FileBridge::link_lost() {
  stop_senders();
  batch_total_ = 0;
  batch_index_ = 0;
  for (RecvSlot& s : slots_) {
    if (s.wire_id) close_slot(s, CloseMode::KeepForResume);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (TransferTask& t : tasks_) {
      if (transfer_final(t.state)) continue;
      t.state = kTransferFailed;
      t.code = kStatusLinkDown;
      t.rate = 0;
    }
    // Both lists are keyed by wire id and served messages of the lost link.
    completed_.clear();
    answers_.clear();
    ++rows_version_;
  }
  set_status(0, 0, {}, 0, 0, 0);
}

}  // namespace kelvaron

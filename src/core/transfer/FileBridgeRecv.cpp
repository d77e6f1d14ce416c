// The receiving half of FileBridge: offers, where a file goes, chunks and
// completion. Engine thread only.
#include <algorithm>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/LocalFs.h"
#include "core/base/Log.h"
#include "core/base/Paths.h"
#include "core/base/Text.h"
#include "core/transfer/FileBridge.h"

namespace kelvaron {
namespace {

// Files, folders and links all count as existing; a path whose attributes cannot be read counts as
// absent.
bool exists(const std::wstring& path) { return GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// A junction or symbolic link to a folder also carries the directory attribute and gives true, so
// code that must not pass links asks entry_is_link or path_crosses_link besides.
bool is_directory(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(long_path(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring safe_leaf(const std::wstring& path) { return sanitize_file_name(path_file_name(path)); }

// Creates the folder with its missing parents.
bool make_dirs(const std::wstring& folder) {
  if (is_directory(folder)) return true;
  const size_t cut = folder.find_last_of(L'\\');
  // The recursion ends below the drive's root: for C:\a\b the last backslash is at 4, so C:\a is
  // made first; there it is at 2 and no parent is tried.
  if (cut != std::wstring::npos && cut > 2 && !make_dirs(folder.substr(0, cut))) return false;
  // The second look accepts a folder that something else created between the first check and this
  // call.
  return CreateDirectoryW(long_path(folder).c_str(), nullptr) || is_directory(folder);
}

// `made` lists outer folders first, so it is undone from the back. RemoveDirectoryW removes only
// empty folders; once one stays, its parents are not empty either and the loop can stop.
void remove_made(const std::vector<std::wstring>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (!RemoveDirectoryW(long_path(*it).c_str())) break;
  }
}

}  // namespace

FileBridge::RecvSlot* FileBridge::slot_of(uint32_t wire_id) {
  // Zero marks a free slot, so a search for it must not return one.
  if (wire_id == 0) return nullptr;
  for (RecvSlot& s : slots_) {
    if (s.wire_id == wire_id) return &s;
  }
  return nullptr;
}

// Ends an offer whose slot was never filled or has already been reset or closed by the caller; it
// touches no slot itself. A reception under way ends through fail_receive instead.
void FileBridge::fail_offer(const std::shared_ptr<Link>& link, uint64_t task_id, uint32_t wire_id, uint32_t kind,
                            const char* reason) {
  set_status(kind, kToneFailure, {}, 0, 0, 0);
  update_task(task_id, [&](TransferTask& t) {
    t.state = kTransferFailed;
    t.code = kind;
    t.wire_id = wire_id;
    t.rate = 0;
  });
  send_abort(link, wire_id, kRoleReceiver, reason);
}

// Each path returns true, so callers judge the outcome by `out`: empty means that not even a
// Desktop was found. `fallback` is set only when a named folder was turned down; an empty name
// asked for the Desktop in the first place.
bool FileBridge::resolve_folder(const std::wstring& folder, uint32_t pull_id, const std::wstring& first,
                                std::wstring* out, bool* fallback, bool* user_checked) {
  *fallback = false;
  if (user_checked) *user_checked = false;
  const std::wstring desktop = env_.desktop ? env_.desktop() : std::wstring();
  if (folder.empty()) {
    *out = desktop;
    return true;
  }
  bool allowed = false;
  {
    // The lock covers only the grant lookup, so the slow disk and rights checks below do not hold
    // up the UI and sender threads. The grant's policy is not needed here; on_offer asks for it
    // later.
    std::lock_guard<std::mutex> lock(mutex_);
    allowed = grants_.allows(static_cast<int32_t>(pull_id), folder, first, nullptr);
  }
  // A folder the peer names must be a plain drive path that passes no link.
  const bool acceptable = is_plain_drive_path(folder) && !path_crosses_link(folder);
  const std::wstring normal = normalize_path(folder);
  // The controlling side accepts only folders covered by a grant of its own pulls. The host also
  // accepts a folder the peer names, but without a grant it must already exist, because only a
  // granted one is created below.
  if (acceptable && (allowed || host_side_)) {
    // On a privileged side a folder is used only where the console user may
    // write: one the controller names on the host, and one this side's user
    // pulls into (chosen at the desktop, but the process has more rights
    // than that user). A pulled folder still to be made is judged by the
    // deepest one that exists. A Startup folder is refused later, on both
    // sides, when the file is placed.
    const bool privileged = env_.privileged && env_.privileged();
    const auto user_may_write = [this](const std::wstring& path) {
      return env_.console_user_may_write && env_.console_user_may_write(path);
    };
    // Stays true for an unprivileged process, whose own rights are the limit. It also stays true
    // for a missing folder without a grant, which the is_directory test below then turns down.
    bool usable = true;
    if (privileged && is_directory(normal)) {
      usable = user_may_write(normal);
    } else if (privileged && allowed) {
      std::wstring deepest = normal;
      while (!deepest.empty() && !is_directory(deepest)) {
        const size_t cut = deepest.find_last_of(L'\\');
        std::wstring parent = cut == std::wstring::npos ? std::wstring() : deepest.substr(0, cut);
        if (parent.size() == 2) parent += L'\\';  // a drive's root
        deepest = parent == deepest ? std::wstring() : parent;
      }
      usable = !deepest.empty() && user_may_write(deepest);
    }
    // The startup test comes before make_dirs, so that a refused folder is not left behind on the
    // disk. On a privileged side the folders are made as the console user, not with this process's
    // rights.
    if (usable && !exists(normal) && allowed && !refuse_startup_folder(normal) &&
        as_console_user(privileged, [&] { return make_dirs(normal); })) {
      LOG_INFO("file transfer: created the folder this side pulled into");
    }
    if (usable && is_directory(normal)) {
      // Tells the caller to hold everything below this folder to the console user's rights, and to
      // create it as that user. Unprivileged sides get false and work as themselves.
      if (user_checked) *user_checked = privileged;
      *out = normal;
      return true;
    }
    if (!usable && allowed) LOG_WARN("file transfer: the console user may not write where this side pulls into");
  }
  // The flag keeps a batch of many files from repeating the same warning for each one.
  if (!fallback_logged_) {
    fallback_logged_ = true;
    LOG_WARN("file transfer: the peer named a folder this side did not pull into (or it is gone); saving to the "
             "fallback folder");
  }
  *fallback = true;
  *out = desktop;
  return true;
}

bool FileBridge::user_may_write_below(const std::wstring& destination, const std::wstring& offered,
                                      bool whole_name) const {
  const std::vector<std::wstring> parts = split_relative_path(offered);
  // For "a/b/c.txt" a file offer looks at a and a\b, since the last part is the file. With
  // `whole_name` the last part is a folder too and is included.
  const size_t folders = whole_name ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
  std::wstring deepest = destination;
  for (size_t i = 0; i < folders; ++i) {
    const std::wstring next = deepest + L"\\" + parts[i];
    // Folders missing from here on would be created inside `deepest`, so the right to add there is
    // the one that decides.
    if (!is_directory(next)) break;
    deepest = next;
  }
  // The named folder itself was checked when it was chosen.
  if (deepest == destination) return true;
  return env_.console_user_may_write && env_.console_user_may_write(deepest);
}

// Returns false only when a link stands in the way. A folder that cannot be created is not
// reported: make_folder looks for the result on the disk, and a file's partial cannot be opened in
// a missing folder. `made` receives just the folders this call created, outermost first, which is
// the order remove_made relies on.
bool FileBridge::make_subfolders(const std::wstring& name, const std::wstring& destination, std::wstring* folder,
                                 std::wstring* file_name, std::vector<std::wstring>* made) {
  const std::vector<std::wstring> parts = split_relative_path(name);
  std::wstring current = destination;
  if (parts.empty()) {
    *folder = current;
    *file_name = L"file";
    return true;
  }
  // Written as i + 1 < size so that the last part, the file's own name, is left out.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    current += L"\\" + parts[i];
    if (!exists(current)) {
      if (CreateDirectoryW(long_path(current).c_str(), nullptr)) made->push_back(current);
    } else if (entry_is_link(current)) {
      // A received file never passes a link that happens to bear the name of
      // one of its folders.
      return false;
    }
  }
  *folder = current;
  *file_name = parts.back();
  return true;
}

// Takes an offer from message to open partial: pick a free slot, tie the offer to a task, settle
// the folder, then the name, open the partial and answer the sender. The slot stays free, with
// wire_id 0, until the partial is open, so the early returns need no cleanup of it. Once fields of
// the slot are set, each failing path must reset or close it, or the next offer would inherit
// them.
void FileBridge::on_offer(const std::shared_ptr<Link>& link, const Packet& packet) {
  FileOffer offer;
  if (!parse_file_offer(packet, &offer)) return;
  const uint32_t wire = packet.a;
  if (offer.second_version && !peer_v2) {
    LOG_WARN("file transfer: a second-version message from a peer this side uses the first version with");
  }
  const bool folder_entry = (offer.options & kOfferFolder) != 0;
  RecvSlot* slot = nullptr;
  // An offered folder brings no chunks and needs no slot, so it is handled even while all four are
  // receiving.
  if (!folder_entry) {
    // Chunks find their slot by wire id alone, so a second offer under an id in use would mix two
    // files.
    if (slot_of(wire)) {
      send_abort(link, wire, kRoleReceiver, "busy");
      return;
    }
    for (RecvSlot& s : slots_) {
      if (s.wire_id == 0) {
        slot = &s;
        break;
      }
    }
    if (!slot) {
      send_abort(link, wire, kRoleReceiver, "busy");
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A pull id of 0 means that the peer sends on its own account. Files of a cancelled pull that
    // were already on their way are turned down here, before they get a task.
    if (offer.pull_id && std::find(cancelled_pulls_.begin(), cancelled_pulls_.end(), offer.pull_id) != cancelled_pulls_.end()) {
      send_abort(link, wire, kRoleReceiver, "cancelled");
      return;
    }
  }
  const std::wstring offered = utf8_to_wide(offer.name);
  uint64_t task_id = 0;
  if (offer.pull_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (TransferTask& t : tasks_) {
      // wire_id 0 marks a pull's task that no offer has claimed yet. The first offer of the pull
      // takes it; the further files of a pulled folder find none waiting and get tasks of their
      // own.
      if (!t.outgoing && t.state == kTransferWaiting && t.pull_id == offer.pull_id && t.wire_id == 0) {
        task_id = t.id;
        t.state = kTransferRunning;
        // The task is changed in place because mutex_ is already held and update_task would lock
        // it again; the version must therefore be raised by hand for rows to show the change.
        ++rows_version_;
        break;
      }
    }
  }
  if (!task_id) {
    TransferTask task;
    task.name = sanitize_file_name(path_file_name(offered));
    task.source = offered;
    task.total = offer.size;
    task.state = kTransferRunning;
    task.pull_id = offer.pull_id;
    task_id = add_task(std::move(task));
  }
  if (folder_entry) {
    make_folder(task_id, wire, offer);
    return;
  }
  // Beyond limiting the size, this keeps the free space sum below from wrapping: at most 64 GiB
  // plus 512 MiB is ever added up.
  if (offer.size > kMaxOfferedFileBytes) {
    fail_offer(link, task_id, wire, kStatusCannotWrite, "too large");
    return;
  }
  const std::wstring folder_text = utf8_to_wide(offer.folder);
  const std::wstring first = first_path_component(offered);
  std::wstring destination;
  bool fallback = false;
  bool user_checked = false;
  resolve_folder(folder_text, offer.pull_id, first, &destination, &fallback, &user_checked);
  if (destination.empty()) {
    // No Desktop could be found for the console user: nowhere safe to write.
    fail_offer(link, task_id, wire, kStatusCannotWrite, "recv open failed");
    return;
  }
  // The file lands in the offered name's folders below the named one: where
  // they exist, the console user must be allowed to write in them too.
  if (user_checked && !user_may_write_below(destination, offered, false)) {
    LOG_WARN("file transfer: refused a file in a folder the console user may not write to");
    fail_offer(link, task_id, wire, kStatusCannotWrite, "refused");
    return;
  }
  if (env_.free_space) {
    const std::optional<uint64_t> free = env_.free_space(destination);
    // A file of 1 GiB needs 1.5 GiB free; exactly that much is enough. The full size is asked for
    // even if a partial is continued, since that is not known until open_partial.
    if (free && *free < offer.size + kFreeSpaceMargin) {
      fail_offer(link, task_id, wire, kStatusWriteFailed, "no space");
      return;
    }
  }
  std::wstring file_folder;
  std::wstring file_name;
  std::vector<std::wstring> made;
  // Link found and token missing are kept apart: the lambda returns true whatever happens, so a
  // false from as_console_user means that the work was not run, while `plain` carries the verdict
  // of make_subfolders.
  bool plain = false;
  if (!as_console_user(user_checked, [&] {
        plain = make_subfolders(offered, destination, &file_folder, &file_name, &made);
        return true;
      })) {
    fail_offer(link, task_id, wire, kStatusCannotWrite, "refused");
    return;
  }
  // Tested on the final folder, since the offered name's own folders can lead into a startup
  // folder that the destination alone does not show.
  if (!plain || refuse_startup_folder(file_folder)) {
    if (plain) {
      LOG_WARN("file transfer: refused a file into a startup folder");
    } else {
      LOG_WARN("file transfer: refused a file whose folder is a link");
    }
    remove_made(made);
    fail_offer(link, task_id, wire, kStatusCannotWrite, "refused");
    return;
  }
  const std::wstring target = file_folder + L"\\" + file_name;
  uint32_t policy = 0;
  int32_t granted = 0;
  bool from_grant = false;
  if (offer.pull_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A grant with policy 0 expresses no choice, so the sender's option bits decide as they do
    // without a grant.
    from_grant = grants_.allows(static_cast<int32_t>(offer.pull_id), folder_text, first, &granted) && granted != 0;
  }
  if (from_grant) {
    policy = static_cast<uint32_t>(granted);
  } else {
    const uint32_t bits = offer.options & (kOfferOverwrite | kOfferSkip);
    // Skipping wins when both bits are set, as it leaves the existing file alone. Overwrite alone
    // counts only on the host; on the controlling side it becomes 0, and the file gets a free name
    // instead.
    if (bits == (kOfferOverwrite | kOfferSkip) || bits == kOfferSkip) {
      policy = kOfferSkip;
    } else if (bits == kOfferOverwrite) {
      policy = host_side_ ? kOfferOverwrite : 0;
    }
  }
  const bool skip = (policy & kOfferSkip) != 0;
  if (skip && exists(target)) {
    if (link_up(link)) {
      // A second-version offer is answered with the skip message, a first-version one with an
      // error whose reason is "skipped". Here the task ends as done, not as failed.
      if (offer.second_version) {
        link->send(Packet{0, 7, wire, 0, kFileSubSkipped, 0, {}});
      } else {
        link->send(make_file_error(wire, kRoleReceiver, "skipped"));
      }
    }
    update_task(task_id, [&](TransferTask& t) {
      t.state = kTransferDone;
      t.code = kStatusSkipped;
      t.wire_id = wire;
      t.name = file_name;
      t.target = target;
      t.total = offer.size;
    });
    remove_made(made);
    return;
  }
  // A folder bearing the file's name cannot be replaced by a file, so the offer falls back to a
  // free name, such as "report (2).pdf" for "report.pdf".
  slot->overwrite = (policy & kOfferOverwrite) != 0 && !is_directory(target);
  if (!slot->overwrite) {
    const bool resumable = (offer.options & kOfferResumable) != 0;
    slot->final_path = unique_target_path(file_folder, file_name, [&](const std::wstring& p) {
      // A name is also passed over while its partial belongs to another transfer. One that this
      // very offer may continue is not, otherwise a resumed file would move on to a new name and
      // never find its kept bytes.
      return target_in_use(p) || partial_of_another(p, offer.size, offer.modified, resumable);
    });
  } else if (user_checked && exists(target) &&
             !(env_.console_user_may_replace && env_.console_user_may_replace(target))) {
    // Replacing a file writes and deletes it: the console user must be
    // allowed both.
    LOG_WARN("file transfer: refused to replace a file the console user may not write");
    remove_made(made);
    *slot = RecvSlot{};
    fail_offer(link, task_id, wire, kStatusCannotWrite, "refused");
    return;
  } else if (target_in_use(target)) {
    remove_made(made);
    *slot = RecvSlot{};
    fail_offer(link, task_id, wire, kStatusCannotWrite, "busy");
    return;
  } else {
    slot->final_path = target;
  }
  // The partial's name follows from the final name, which is how a later offer of the same file
  // finds it again.
  slot->partial_path = slot->final_path + L".kvpart";
  if (slot->overwrite &&
      partial_of_another(slot->final_path, offer.size, offer.modified, (offer.options & kOfferResumable) != 0)) {
    // The name's partial holds another transfer's bytes: this file is put
    // together beside it and replaces the target only when it is complete.
    slot->partial_path = unique_target_path(file_folder, file_name + L".kvpart", [](const std::wstring& p) {
      return exists(p + L".info");
    });
  }
  // open_partial is handed only the slot, so size, user, time and resumability have to be in place
  // before it runs.
  slot->size = offer.size;
  slot->as_user = user_checked;
  slot->modified = offer.modified;
  slot->resumable = (offer.options & kOfferResumable) != 0;
  slot->made_folders = made;
  std::array<uint8_t, 32> tail_digest{};
  uint32_t tail_length = 0;
  if (!open_partial(*slot, slot->resumable, &tail_digest, &tail_length)) {
    remove_made(made);
    *slot = RecvSlot{};
    fail_offer(link, task_id, wire, kStatusCannotWrite, "recv open failed");
    return;
  }
  // From here on the slot is in use: on_chunk and on_done can find it, and the next offer will not
  // pick it.
  slot->wire_id = wire;
  slot->task_id = task_id;
  // The sender's digest covers what it sends under this offer, `whole` every
  // byte of the partial: the same bytes unless a kept part is continued, and
  // only then are the new bytes hashed twice.
  if (slot->resumed_from != 0) slot->digest = sha256_begin();
  // The mark starts at the kept bytes, so that the first rate counts only what arrives now and not
  // what an earlier attempt left.
  slot->bytes_at_mark = slot->received;
  slot->mark_ms = now_ms();
  // The count includes this slot, whose wire_id is already set. Logging only a new maximum gives
  // one line each for two, three and four files at once instead of one per offer.
  const int busy = static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const RecvSlot& s) { return s.wire_id != 0; }));
  if (busy > max_receiving_) {
    max_receiving_ = busy;
    if (busy > 1) LOG_INFO("file transfer: receiving %d files at once", busy);
  }
  const std::wstring shown = safe_leaf(slot->final_path);
  const uint64_t kept = slot->received;
  const std::wstring final_path = slot->final_path;
  update_task(task_id, [&](TransferTask& t) {
    t.wire_id = wire;
    t.total = offer.size;
    t.done = kept;
    t.resumed_from = kept;
    t.name = shown;
    t.target = final_path;
    t.state = kTransferRunning;
    // Recorded at the start because the fallback is known only here; on_done leaves this code in
    // place when the file completes.
    if (fallback) t.code = kStatusReceivedToFallback;
  });
  if (kept) {
    LOG_INFO("file transfer: resuming at %llu of %llu bytes", static_cast<unsigned long long>(kept),
             static_cast<unsigned long long>(offer.size));
  }
  set_status(kStatusReceiving, kToneProgress, shown, kept, offer.size, 0);
  // Sent only now, when open_partial has settled how much is kept. It also goes out when nothing
  // is, with `kept` 0, and carries the tail's length and digest for the sender to compare.
  if (slot->resumable && link_up(link)) link->send(make_file_answer(wire, kept, tail_length, tail_digest.data()));
  // An empty file is complete once its partial is open, so it is put in place right here without
  // waiting for chunks or a digest.
  if (offer.size == 0) {
    if (finish_partial(*slot)) {
      const std::wstring path = slot->final_path;
      close_slot(*slot, CloseMode::Keep);
      set_status(kStatusReceived, kToneSuccess, path, 0, 0, 0);
      update_task(task_id, [&](TransferTask& t) {
        t.state = kTransferDone;
        t.code = fallback ? kStatusReceivedToFallback : kStatusReceived;
        t.target = path;
      });
    } else {
      close_slot(*slot, CloseMode::Delete);
      fail_offer(link, task_id, wire, kStatusCannotWrite, "recv rename failed");
    }
  }
}

// Makes the offered folder and settles its task in one step. It has no link to answer on, so a
// failure shows only in this side's task.
void FileBridge::make_folder(uint64_t task_id, uint32_t wire_id, const FileOffer& offer) {
  const std::wstring offered = utf8_to_wide(offer.name);
  std::wstring destination;
  bool fallback = false;
  bool user_checked = false;
  resolve_folder(utf8_to_wide(offer.folder), offer.pull_id, first_path_component(offered), &destination, &fallback,
                 &user_checked);
  if (user_checked && !user_may_write_below(destination, offered, true)) {
    LOG_WARN("file transfer: refused a folder in a folder the console user may not write to");
    // An empty destination is also what a missing Desktop gives, so both refusals share the
    // failure below.
    destination.clear();
  }
  if (destination.empty()) {
    update_task(task_id, [&](TransferTask& t) {
      t.is_folder = true;
      t.wire_id = wire_id;
      t.state = kTransferFailed;
      t.code = kStatusCannotWrite;
    });
    return;
  }
  std::wstring folder;
  std::wstring dummy;
  std::vector<std::wstring> made;
  bool plain = false;
  as_console_user(user_checked, [&] {
    // make_subfolders leaves out the last part as a file name, so a dummy one is added: "a/b"
    // becomes "a/b/x", which creates a and a\b and puts "x" in `dummy`. If the console user's
    // token cannot be had, nothing runs and `plain` stays false.
    plain = make_subfolders(offered + L"/x", destination, &folder, &dummy, &made);
    return true;
  });
  // make_subfolders does not report a folder that it failed to create, hence the look at the disk.
  bool present = plain && is_directory(folder);
  if (present && refuse_startup_folder(folder)) {
    LOG_WARN("file transfer: refused a folder inside a startup folder");
    remove_made(made);
    present = false;
  }
  update_task(task_id, [&](TransferTask& t) {
    t.is_folder = true;
    t.wire_id = wire_id;
    t.name = safe_leaf(folder);
    t.target = folder;
    t.total = 0;
    t.rate = 0;
    t.state = present ? kTransferDone : kTransferFailed;
    t.code = present ? (fallback ? kStatusReceivedToFallback : kStatusReceived) : kStatusCannotWrite;
  });
}

// Reports at most once in kProgressMs, except that the last chunk is let through at once so that
// the display reaches the full size. The rate covers the span since the previous mark: 1048576
// bytes in 200 ms give 5242880 bytes per second. With no time elapsed it is 0, which avoids a
// division by zero.
void FileBridge::mark_recv_progress(RecvSlot& slot) {
  const int64_t now = now_ms();
  const int64_t elapsed = now - slot.mark_ms;
  if (elapsed < kProgressMs && slot.received != slot.size) return;
  const uint64_t rate = elapsed > 0 ? (slot.received - slot.bytes_at_mark) * 1000 / static_cast<uint64_t>(elapsed) : 0;
  set_status(kStatusReceiving, kToneProgress, safe_leaf(slot.final_path), slot.received, slot.size, rate);
  const uint64_t done = slot.received;
  update_task(slot.task_id, [&](TransferTask& t) {
    t.done = done;
    t.rate = rate;
  });
  slot.bytes_at_mark = slot.received;
  slot.mark_ms = now;
}

void FileBridge::fail_receive(const std::shared_ptr<Link>& link, RecvSlot& slot, uint32_t wire, uint32_t kind,
                              const char* reason) {
  // Read before close_slot ends the slot; the wire id comes in as a parameter, so the abort below
  // does not depend on the slot either.
  const uint64_t task = slot.task_id;
  update_task(task, [&](TransferTask& t) {
    t.state = kTransferFailed;
    t.code = kind;
    t.rate = 0;
  });
  close_slot(slot, CloseMode::Delete);
  set_status(kind, kToneFailure, {}, 0, 0, 0);
  send_abort(link, wire, kRoleReceiver, reason);
}

// A chunk is an 8-byte offset followed by the data. Chunks still on their way after a reception
// has ended find no slot and are dropped without an answer.
void FileBridge::on_chunk(const std::shared_ptr<Link>& link, const Packet& packet) {
  RecvSlot* slot = slot_of(packet.a);
  if (!slot || !slot->file || packet.payload.size() < 8) return;
  const uint64_t offset = get_u64(packet.payload.data());
  const uint8_t* data = packet.payload.data() + 8;
  const size_t n = packet.payload.size() - 8;
  auto fail = [&](uint32_t kind, const char* reason) { fail_receive(link, *slot, packet.a, kind, reason); };
  // Writes run on the worker, so a failure found here belongs to an earlier chunk. Testing it
  // first ends the transfer instead of taking in the rest of a file that is already lost.
  if (recv_writer_.failed(writer_tag(*slot))) {
    fail(kStatusWriteFailed, "recv write");
    return;
  }
  // With 5000 bytes kept, a first chunk at offset 0 means a restart. Once new bytes have been
  // taken, `received` has moved past `resumed_from`, and an offset of 0 fails the order check
  // below.
  if (slot->resumed_from != 0 && slot->received == slot->resumed_from && offset == 0) {
    // The sender did not accept the kept part: start over.
    recv_writer_.settle(writer_tag(*slot));
    LARGE_INTEGER zero{};
    // SetEndOfFile cuts the file at the pointer just set, so no byte of the old part can remain
    // behind the new content.
    if (!SetFilePointerEx(slot->file.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(slot->file.get())) {
      fail(kStatusWriteFailed, "recv write");
      return;
    }
    LOG_INFO("file transfer: the kept part does not match the sender's file, starting over");
    slot->whole = sha256_begin();
    slot->digest.reset();  // `whole` covers the same bytes again
    slot->received = 0;
    slot->resumed_from = 0;
    slot->bytes_at_mark = 0;
    update_task(slot->task_id, [](TransferTask& t) {
      t.done = 0;
      t.resumed_from = 0;
    });
  }
  // Chunks must follow each other without gap or repeat. `received` never passes `size`, so the
  // subtraction cannot wrap as a sum could: with 900 of 1000 bytes in, 100 more are accepted and
  // 101 are refused.
  if (offset != slot->received || n > slot->size - slot->received) {
    fail(kStatusReceiveError, "recv offset");
    return;
  }
  // Written and hashed beside this thread; a failed write shows at the
  // next chunk or at the end.
  if (!recv_writer_.write(writer_tag(*slot), slot->file.get(), slot->whole.get(), slot->digest.get(), data, n)) {
    fail(kStatusWriteFailed, "recv write");
    return;
  }
  // Counts bytes handed to the writer, which may not be on the disk yet; only the settle in
  // on_done confirms them.
  slot->received += n;
  mark_recv_progress(*slot);
}

// Completion has three ends: in place under the final name, whole but not placeable and therefore
// kept, or wrong and deleted. The order matters: wait for the writes, compare the digest, and only
// then touch the final name.
void FileBridge::on_done(const std::shared_ptr<Link>& link, const Packet& packet) {
  RecvSlot* slot = slot_of(packet.a);
  if (!slot) return;
  // Waits until the worker has written and hashed what was queued; before that, neither hash
  // covers the whole file and neither may be read on this thread.
  if (!recv_writer_.settle(writer_tag(*slot))) {
    fail_receive(link, *slot, packet.a, kStatusWriteFailed, "recv write");
    return;
  }
  uint8_t digest[kSha256Bytes] = {};
  // `whole` goes on when the file cannot be put in place and is kept.
  const bool hashed = slot->digest ? BCryptFinishHash(slot->digest.get(), digest, sizeof digest, 0) == 0
                                   : sha256_so_far(slot->whole.get(), digest);
  slot->digest.reset();
  // The length is tested first, so a short or missing digest counts as a mismatch and memcmp does
  // not read past the payload.
  const bool matches = hashed && packet.payload.size() == kSha256Bytes && memcmp(packet.payload.data(), digest, 32) == 0;
  const uint64_t task = slot->task_id;
  if (slot->received == slot->size && matches) {
    if (finish_partial(*slot)) {
      // Taken out before close_slot, since the status and the task still need them after the slot
      // has ended.
      const std::wstring path = slot->final_path;
      const uint64_t size = slot->size;
      close_slot(*slot, CloseMode::Keep);
      set_status(kStatusReceived, kToneSuccess, path, 0, 0, 0);
      update_task(task, [&](TransferTask& t) {
        t.state = kTransferDone;
        t.done = size;
        t.total = size;
        t.rate = 0;
        t.name = safe_leaf(path);
        t.target = path;
        // A file that went to the fallback folder keeps the code on_offer gave it, so the user
        // still learns that it is not where the sender named.
        if (t.code != kStatusReceivedToFallback) t.code = kStatusReceived;
      });
      return;
    }
    // The file is whole and verified: keep it for the next offer to finish.
    close_slot(*slot, CloseMode::KeepForResume);
    set_status(kStatusCannotWrite, kToneFailure, {}, 0, 0, 0);
    update_task(task, [&](TransferTask& t) {
      t.state = kTransferFailed;
      t.code = kStatusCannotWrite;
      t.rate = 0;
    });
    send_abort(link, packet.a, kRoleReceiver, "recv rename failed");
    return;
  }
  // on_chunk lets no reception exceed its size, so anything but equal means bytes are missing. The
  // full count with another digest means changed content. Neither is kept for a later offer.
  const uint32_t code = slot->received == slot->size ? kStatusChecksumFailed : kStatusIncomplete;
  const std::wstring shown = safe_leaf(slot->final_path);
  close_slot(*slot, CloseMode::Delete);
  set_status(code, kToneFailure, shown, 0, 0, 0);
  update_task(task, [&](TransferTask& t) {
    t.state = kTransferFailed;
    t.code = code;
    t.rate = 0;
  });
  send_abort(link, packet.a, kRoleReceiver, code == kStatusChecksumFailed ? "checksum mismatch" : "incomplete");
}

}  // namespace kelvaron

/*
 * Holds both halves of remote folder access: asking for listings and changes on the peer's disk,
 * and serving such requests from the peer. Requests of this side wait in outgoing_ until
 * send_pending sends them, and on_reply hands the answers to the callbacks. Requests of the peer
 * enter through on_request, which handles folder creation and pulls at once and queues listings,
 * renames and deletes for the worker thread, where run passes them to serve. Permissions are
 * checked on arrival and again in serve. generation_, raised by clear, marks work whose answer is
 * no longer wanted.
 */
#include "engine/fs/FsRemote.h"

#include <objbase.h>

#include "core/base/ByteOrder.h"
#include "core/base/Log.h"
#include "core/base/Paths.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/transfer/FsWire.h"

namespace kelvaron {
namespace {

// A failed listing reply whose b carries the reason. The asking side's on_reply takes any b other
// than 0 as a failure and reads the reason from it.
Packet fs_refusal(uint32_t id, uint32_t reason) {
  Packet p = make_fs_reply(id, false, nullptr, 0);
  p.b = reason;
  return p;
}

// The bare answer to a folder, rename or delete request: b is 0 for success and 1 for failure,
// which is how on_reply reads it.
Packet fs_answer(uint32_t sub, uint32_t id, bool ok) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::RemoteFs);
  p.sub = sub;
  p.a = id;
  p.b = ok ? 0 : 1;
  return p;
}

// Queued work does not keep its link alive; if the link is gone by the time the answer is ready,
// the answer is dropped.
void send_on(const std::weak_ptr<Link>& weak, Packet&& p) {
  if (std::shared_ptr<Link> link = weak.lock()) link->send(std::move(p));
}

std::wstring text_of(const std::vector<uint8_t>& payload) {
  return utf8_to_wide(std::string(payload.begin(), payload.end()));
}

// A program put in a Startup folder runs at the next logon: the peer may not
// create, rename or delete there, nor rename or delete a folder holding one
// (which would let a folder of its own take the Startup folder's name).
bool touches_startup(const std::wstring& path) { return refuse_startup_folder(path) || holds_startup_folder(path); }

// Where a rename puts the entry: beside it, under the new name.
std::wstring renamed_path(const std::wstring& path, const std::wstring& new_name) {
  // For C:\a\b.txt and the new name c.txt, the last backslash is at index 4, the first 5
  // characters are kept and the result is C:\a\c.txt. A path without a backslash gives an empty
  // string.
  const std::wstring from = normalize_path(path);
  const size_t cut = from.find_last_of(L'\\');
  return cut == std::wstring::npos ? std::wstring() : from.substr(0, cut + 1) + new_name;
}

}  // namespace

// The form of the path is tested first, so a path that is not a plain drive path never causes the
// look at the disk for links.
bool peer_path_acceptable(const std::wstring& path) { return is_plain_drive_path(path) && !path_crosses_link(path); }

FsRemote::FsRemote() : worker_([this] { run(); }) {}

FsRemote::~FsRemote() { stop(); }

void FsRemote::stop() {
  {
    // The flag is set under the worker's mutex: otherwise it could change between the worker's
    // test of it and its wait, and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(worker_mutex_);
    stop_ = true;
  }
  worker_wake_.notify_all();
  if (worker_.joinable()) {
    if (session_ending || worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    work_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    pending_listings_.clear();
    outgoing_.clear();
  }
  on_listing = nullptr;
  on_folder_result = nullptr;
  on_change_result = nullptr;
}

void FsRemote::clear() {
  // Work the worker has already taken is no longer in the queue and runs to its end; the raised
  // generation makes serve and refuse drop its answer.
  ++generation_;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    work_.clear();
  }
  std::lock_guard<std::mutex> lock(request_mutex_);
  outgoing_.clear();
  pending_listings_.clear();
}

void FsRemote::allow(bool files, bool changes) {
  files_allowed = files;
  // Changes depend on file access: allow(false, true) leaves both off.
  changes_allowed = files && changes;
  std::vector<Work> dropped;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    for (auto it = work_.begin(); it != work_.end();) {
      // Each queued entry is judged by the permission it needs. With files on and changes off,
      // listings stay while renames and deletes are taken out.
      const bool covered = it->kind == WorkKind::List ? files : files && changes;
      if (covered) {
        ++it;
      } else {
        dropped.push_back(std::move(*it));
        it = work_.erase(it);
      }
    }
  }
  if (!dropped.empty()) LOG_INFO("fs: %zu queued request(s) of the peer dropped, the permission changed", dropped.size());
  // The refusals go out after the queue's lock is released, so sending does not hold up the worker
  // or add_work.
  for (const Work& work : dropped) refuse(work, kFsRefusedNoPermission);
}

void FsRemote::set_work_gate_for_tests(std::function<void()> gate) {
  std::lock_guard<std::mutex> lock(worker_mutex_);
  work_gate_ = std::move(gate);
}

// ---- Asking side

uint32_t FsRemote::queue_request(Packet packet, const std::wstring& path) {
  // Number and queue place are given under one lock, so requests from several threads get
  // different numbers and leave in numbered order.
  std::lock_guard<std::mutex> lock(request_mutex_);
  const uint32_t id = next_id_++;
  // 0 is skipped when the counter wraps: after 4294967295 the next number is 1. A pull uses its
  // number as the transfer number, where 0 means none.
  if (next_id_ == 0) next_id_ = 1;
  packet.a = id;
  outgoing_.push_back({std::move(packet), path});
  return id;
}

uint32_t FsRemote::list(const std::wstring& path) {
  return queue_request(make_fs_list(0, wide_to_utf8(normalize_path(path))), path);
}

uint32_t FsRemote::make_folder(const std::wstring& path) {
  return queue_request(make_fs_op(0, wide_to_utf8(normalize_path(path))), path);
}

uint32_t FsRemote::rename(const std::wstring& path, const std::wstring& new_name) {
  return queue_request(make_fs_sub9(0, wide_to_utf8(normalize_path(path)), wide_to_utf8(new_name)), path);
}

uint32_t FsRemote::remove(const std::wstring& path) {
  return queue_request(make_fs_sub10(0, wide_to_utf8(normalize_path(path))), path);
}

uint32_t FsRemote::pull(FileBridge& bridge, const std::wstring& remote_path, const std::wstring& local_folder,
                        uint32_t policy) {
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    // One number serves as both request and transfer number, so a refusal from the peer leads back
    // to the task added to the bridge below.
    outgoing_.push_back({make_fs_status(id, id, wide_to_utf8(remote_path), wide_to_utf8(local_folder)), remote_path});
  }
  bridge.add_pull_task(id, remote_path, local_folder, policy);
  return id;
}

void FsRemote::send_pending(const std::shared_ptr<Link>& link) {
  std::vector<Outgoing> out;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    // The queue is swapped out under the lock and sent without it, so new requests can be queued
    // while the link is busy.
    out.swap(outgoing_);
  }
  for (Outgoing& o : out) {
    if (o.packet.sub == kFsList) {
      std::lock_guard<std::mutex> lock(request_mutex_);
      // The path is noted before the request is sent, so that it is there when the reply comes:
      // the reply carries only the number, and on_reply looks up the path by it.
      pending_listings_.emplace_back(o.packet.a, o.path);
      while (pending_listings_.size() > kMaxPendingListings) pending_listings_.pop_front();
    }
    if (link) link->send(std::move(o.packet));
  }
}

void FsRemote::on_reply(FileBridge& bridge, const Packet& packet) {
  switch (packet.sub) {
    case kFsListing: {
      FsListResult result;
      result.id = packet.a;
      result.ok = packet.b == 0;
      if (!result.ok) {
        // Only the two reasons named here reach the callback as they are; any other value from the
        // peer becomes the general failure.
        const bool named = packet.b == kFsRefusedNoPermission || packet.b == kFsRefusedNoUserToken;
        result.refusal = named ? packet.b : kFsRefusedFailed;
      }
      {
        std::lock_guard<std::mutex> lock(request_mutex_);
        // A reply whose number is no longer in the list still goes to the callback, with the path
        // left unset.
        for (auto it = pending_listings_.begin(); it != pending_listings_.end(); ++it) {
          if (it->first == packet.a) {
            result.path = it->second;
            pending_listings_.erase(it);
            break;
          }
        }
      }
      // A listing that does not decode is turned into a failure and its partly filled entries are
      // cleared, so the callback does not see half a folder as a good result.
      if (result.ok &&
          !decode_listing(packet.payload.data(), packet.payload.size(), &result.entries, &result.truncated)) {
        result.ok = false;
        result.refusal = kFsRefusedFailed;
        result.entries.clear();
        result.truncated = false;
      }
      if (on_listing) on_listing(result);
      return;
    }
    case kFsFolderResult:
      if (on_folder_result) on_folder_result(packet.a, packet.b == 0);
      return;
    case kFsChangeResult:
      if (on_change_result) on_change_result(packet.a, packet.b == 0);
      return;
    case kFsPullAnswer: {
      // The answer names the transfer in exactly 4 bytes; any other size counts as 0 and is
      // ignored. Success needs no action here, only a refusal has to end the waiting pull.
      const uint32_t transfer = packet.payload.size() == 4 ? get_u32(packet.payload.data()) : 0;
      if (packet.b != 0 && transfer != 0) bridge.fail_waiting_pull(transfer);
      return;
    }
    default:
      return;
  }
}

// ---- Serving side

bool FsRemote::on_request(const std::shared_ptr<Link>& link, FileBridge& bridge, const Packet& packet) {
  if (packet.type != static_cast<uint32_t>(PacketType::RemoteFs)) return false;
  const uint32_t id = packet.a;
  const uint32_t sub = packet.sub;
  // Other subtypes are left to the caller. This test comes before the permission check, so that
  // check's default case can only be a rename or a delete.
  if (sub != kFsList && sub != kFsMakeFolder && sub != kFsPull && sub != kFsRename && sub != kFsDelete) return false;
  auto answer = [&](Packet p) {
    if (link) link->send(std::move(p));
  };
  // Each refusal takes the form of the answer that the request expects, so the asking side can
  // match it. A pull has to be parsed first, because its answer names the transfer.
  if (!files_allowed) {
    switch (sub) {
      case kFsList: answer(fs_refusal(id, kFsRefusedNoPermission)); break;
      case kFsMakeFolder: answer(fs_answer(kFsFolderResult, id, false)); break;
      case kFsPull: {
        uint32_t transfer = 0;
        if (fs_parse_value_two_texts(packet, &transfer, nullptr, nullptr)) answer(make_fs_sub6(id, false, transfer));
        break;
      }
      default: answer(fs_answer(kFsChangeResult, id, false)); break;
    }
    return true;
  }
  switch (sub) {
    case kFsList:
      // The current generation travels with the work, which lets serve notice a clear that came in
      // between.
      add_work(Work{link, id, WorkKind::List, {}, text_of(packet.payload), generation_});
      return true;
    case kFsMakeFolder: {
      // Creating a folder changes the peer's disk like a rename or a delete.
      const std::wstring path = text_of(packet.payload);
      // The console user's identity is held until the end of this block, so the link check and the
      // folder's creation both run under it.
      const AsConsoleUser as_user(as_user_);
      bool ok = as_user.ok() && changes_allowed && !path.empty() && peer_path_acceptable(path);
      if (ok && touches_startup(path)) {
        LOG_WARN("fs: refused the peer's change of a startup folder");
        ok = false;
      }
      ok = ok && create_folder(path);
      answer(fs_answer(kFsFolderResult, id, ok));
      return true;
    }
    case kFsPull: {
      uint32_t transfer = 0;
      std::string remote;
      std::string destination;
      // A pull without a usable transfer number is dropped without an answer, as the asking side
      // could not tie one to a waiting task.
      if (!fs_parse_value_two_texts(packet, &transfer, &remote, &destination) || transfer == 0) return true;
      const std::wstring path = utf8_to_wide(remote);
      size_t queued = 0;
      // The walk of what is pulled runs here as the console user; the
      // sender opens each file the same way.
      const AsConsoleUser as_user(as_user_);
      if (as_user.ok() && !path.empty() && peer_path_acceptable(path) &&
          GetFileAttributesW(long_path(normalize_path(path)).c_str()) != INVALID_FILE_ATTRIBUTES) {
        queued = bridge.send_paths(link, {normalize_path(path)}, utf8_to_wide(destination), transfer, 0);
      }
      // Nothing queued counts as a refusal, whether the path was not acceptable, does not exist or
      // gave the bridge nothing to send.
      answer(make_fs_sub6(id, queued > 0, transfer));
      return true;
    }
    case kFsRename:
    case kFsDelete: {
      std::wstring path;
      std::wstring new_name;
      bool allowed = changes_allowed.load();
      if (allowed && sub == kFsRename) {
        std::string old_text;
        std::string new_text;
        allowed = fs_parse_two_texts(packet, &old_text, &new_text);
        path = utf8_to_wide(old_text);
        new_name = utf8_to_wide(new_text);
      } else if (allowed) {
        path = text_of(packet.payload);
      }
      // Only the form of the path is checked here. The checks that look at the disk, for links and
      // startup folders, wait for serve on the worker thread.
      if (allowed && !path.empty() && is_plain_drive_path(path)) {
        add_work(Work{link, id, sub == kFsRename ? WorkKind::Rename : WorkKind::Delete, new_name, path, generation_});
      } else {
        answer(fs_answer(kFsChangeResult, id, false));
      }
      return true;
    }
    default:
      return false;
  }
}

void FsRemote::add_work(Work work) {
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    // A full queue gives up its oldest entry to take the new one, so a flood of requests cannot
    // grow it without limit.
    if (work_.size() >= kMaxFsWork) work_.pop_front();
    work_.push_back(std::move(work));
  }
  worker_wake_.notify_one();
}

void FsRemote::run() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  for (;;) {
    Work work;
    std::function<void()> gate;
    {
      std::unique_lock<std::mutex> lock(worker_mutex_);
      // The condition also covers false wake-ups and work queued before the wait began. A stop is
      // tested first, so entries still waiting are not served.
      worker_wake_.wait(lock, [&] { return stop_ || !work_.empty(); });
      if (stop_) break;
      // The entry is moved out and the lock released before it is served, so a slow disk does not
      // block add_work or allow.
      work = std::move(work_.front());
      work_.pop_front();
      gate = work_gate_;
    }
    if (gate) gate();
    serve(work);
  }
  // Only a CoInitializeEx that succeeded may be balanced.
  if (SUCCEEDED(com)) CoUninitialize();
}

void FsRemote::refuse(const Work& work, uint32_t reason) {
  // After a clear the request belongs to an earlier generation, and its refusal is not sent.
  if (work.generation != generation_) return;
  if (work.kind == WorkKind::List) {
    send_on(work.link, fs_refusal(work.id, reason));
  } else {
    send_on(work.link, fs_answer(kFsChangeResult, work.id, false));
  }
}

void FsRemote::serve(const Work& work) {
  // The permissions may have changed while the work waited: they are read
  // again as it runs.
  const bool permitted = work.kind == WorkKind::List ? files_allowed.load() : files_allowed && changes_allowed;
  if (!permitted) {
    LOG_INFO("fs: a queued request of the peer was refused, its permission is gone");
    refuse(work, kFsRefusedNoPermission);
    return;
  }
  const AsConsoleUser as_user(as_user_);
  if (!as_user.ok()) {
    refuse(work, kFsRefusedNoUserToken);
    return;
  }
  // The disk is looked at here, off the engine thread: links on the path too.
  const bool acceptable = work.path.empty() ? work.kind == WorkKind::List : peer_path_acceptable(work.path);
  if (work.kind == WorkKind::List) {
    std::vector<FsEntry> entries;
    bool truncated = false;
    const bool ok = acceptable && list_folder(work.path, &entries, &truncated);
    // Reading a large folder takes time, and clear may have run meanwhile; the finished listing is
    // then thrown away.
    if (work.generation != generation_) return;
    if (ok) {
      const std::vector<uint8_t> listing = encode_listing(entries, truncated);
      send_on(work.link, make_fs_reply(work.id, true, listing.data(), listing.size()));
    } else {
      send_on(work.link, make_fs_reply(work.id, false, nullptr, 0));
    }
    return;
  }
  const bool rename = work.kind == WorkKind::Rename;
  // A rename is tested at both ends: the entry itself and the name it would get, so a harmless
  // folder cannot be renamed into a startup folder either.
  const bool startup =
      acceptable && (touches_startup(work.path) || (rename && touches_startup(renamed_path(work.path, work.new_name))));
  if (startup) LOG_WARN("fs: refused the peer's change of a startup folder");
  const bool ok =
      acceptable && !startup && (rename ? rename_entry(work.path, work.new_name) : delete_entry(work.path));
  LOG_INFO("fs: the peer's %s %s", rename ? "rename" : "delete", ok ? "was done" : "failed");
  // The change on disk stands even if clear ran meanwhile; only its answer is held back.
  if (work.generation != generation_) return;
  send_on(work.link, fs_answer(kFsChangeResult, work.id, ok));
}

}  // namespace kelvaron

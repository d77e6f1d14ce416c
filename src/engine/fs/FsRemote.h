// FsRemote: the remote file system of one engine over type 12 messages. It
// serves the peer's requests (list, make folder, pull, rename, delete) with the
// local lister on a worker thread of its own, and sends this side's requests,
// which the interface makes, from the engine's tick.
//
// Threads: list, make_folder, rename, remove and pull may be called from any
// thread (the UI thread); send_pending, on_request and on_reply run on the
// engine thread, as do the three callbacks; the lister work runs on the worker
// thread. request_mutex_ guards the outgoing queue, the pending listings and
// the id counter; worker_mutex_ the work queue and the stop flag; the two are
// never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/LocalFs.h"
#include "core/base/UserImpersonation.h"
#include "core/link/Link.h"
#include "core/transfer/FileBridge.h"

namespace kelvaron {

constexpr size_t kMaxPendingListings = 64;
constexpr size_t kMaxFsWork = 32;

// Subtypes of type 12.
constexpr uint32_t kFsList = 1;
constexpr uint32_t kFsListing = 2;
constexpr uint32_t kFsMakeFolder = 3;
constexpr uint32_t kFsFolderResult = 4;
constexpr uint32_t kFsPull = 5;
constexpr uint32_t kFsPullAnswer = 6;
constexpr uint32_t kFsRename = 9;
constexpr uint32_t kFsDelete = 10;
constexpr uint32_t kFsChangeResult = 11;

// Why the host refused a listing, in the reply's b (0 is a listing). Hosts
// that name no reason answer every refusal with kFsRefusedFailed.
constexpr uint32_t kFsRefusedFailed = 1;        // no such folder, or it cannot be read
constexpr uint32_t kFsRefusedNoPermission = 2;  // the host's user has not allowed file work
constexpr uint32_t kFsRefusedNoUserToken = 3;   // a host serving another user could not act as that user

struct FsListResult {
  uint32_t id = 0;
  bool ok = false;
  uint32_t refusal = 0;  // kFsRefused*, when not ok
  bool truncated = false;
  std::wstring path;  // as the asking side's caller passed it; empty when not pending
  std::vector<FsEntry> entries;
};
using FsListing = FsListResult;

class FsRemote {
 public:
  FsRemote();   // starts the worker
  ~FsRemote();  // stop()
  FsRemote(const FsRemote&) = delete;
  FsRemote& operator=(const FsRemote&) = delete;

  // Set by the owner before the first message.
  std::function<void(const FsListResult&)> on_listing;
  std::function<void(uint32_t id, bool ok)> on_folder_result;
  std::function<void(uint32_t id, bool ok)> on_change_result;

  // Whether the peer may browse and pull (the host: the session's file
  // permission; the controller: its user's choice). Off until the owner says.
  std::atomic<bool> files_allowed{false};
  // Whether the peer may create, rename and delete.
  std::atomic<bool> changes_allowed{false};
  // Sets both. Work already queued is checked again when it runs; what a
  // permission no longer covers is taken out of the queue now and answered
  // as failed.
  void allow(bool files, bool changes);
  // How the peer's requests take the console user's rights on a privileged
  // host (the host engine sets the real machine's; unset, the process's own
  // rights serve, as on the controller); set before the first message. A
  // request that cannot take them is answered as refused.
  void set_user_impersonation(UserImpersonation seam) { as_user_ = std::move(seam); }
  // Tests: runs on the worker before each piece of work it takes (holds it
  // there while a test changes the permissions).
  void set_work_gate_for_tests(std::function<void()> gate);

  void stop();
  // Subtypes 1, 3, 5, 9 and 10 (true); false for anything else.
  bool on_request(const std::shared_ptr<Link>& link, FileBridge& bridge, const Packet& packet);
  // Subtypes 2, 4, 6 and 11.
  void on_reply(FileBridge& bridge, const Packet& packet);
  void send_pending(const std::shared_ptr<Link>& link);
  // The session ended: nothing of it is answered or sent any more.
  void clear();

  uint32_t list(const std::wstring& path);
  uint32_t make_folder(const std::wstring& path);
  uint32_t rename(const std::wstring& path, const std::wstring& new_name);
  uint32_t remove(const std::wstring& path);
  uint32_t pull(FileBridge& bridge, const std::wstring& remote_path, const std::wstring& local_folder, uint32_t policy);

 private:
  enum class WorkKind : uint32_t { List = 0, Rename = 1, Delete = 2 };
  struct Outgoing {
    Packet packet;
    std::wstring path;
  };
  struct Work {
    std::weak_ptr<Link> link;
    uint32_t id = 0;
    WorkKind kind = WorkKind::List;
    std::wstring new_name;
    std::wstring path;
    uint64_t generation = 0;
  };

  uint32_t queue_request(Packet packet, const std::wstring& path);
  void add_work(Work work);
  void run();
  void serve(const Work& work);
  void refuse(const Work& work, uint32_t reason);  // reason: kFsRefused*, for a listing

  std::mutex request_mutex_;
  std::vector<Outgoing> outgoing_;
  std::deque<std::pair<uint32_t, std::wstring>> pending_listings_;
  uint32_t next_id_ = 1;

  std::mutex worker_mutex_;
  std::condition_variable worker_wake_;
  std::deque<Work> work_;
  std::function<void()> work_gate_;
  bool stop_ = false;
  std::atomic<uint64_t> generation_{1};
  UserImpersonation as_user_;
  std::thread worker_;
};

// Whether a path the peer names may be served: plain, and passing no link.
bool peer_path_acceptable(const std::wstring& path);

}  // namespace kelvaron

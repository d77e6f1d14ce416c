// Two file bridges (and remote file systems) over a loopback link pair, driven
// by one EngineLoop as the engines will drive them, with the machine seams
// pointed into the test's own folders.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/transfer/FileBridge.h"
#include "engine/fs/FsRemote.h"
#include "support/EngineLoop.h"
#include "support/SharedLinkPair.h"
#include "support/TestSupport.h"

namespace kvtest {

// The seams of one bridge: a Desktop folder of the test's own, free space,
// privilege and the console user's write check as the test sets them.
struct TestBridgeEnv {
  TempDir root;
  std::wstring desktop;
  std::atomic<uint64_t> free_bytes{~0ull};
  std::atomic<bool> privileged{false};
  std::atomic<bool> user_may_write{true};
  // Paths (folders or files) the console user may not write, besides
  // user_may_write; set before the transfer that meets them.
  void deny_user(const std::wstring& path);
  // Files the console user may write but not delete, so not replace.
  void deny_replace(const std::wstring& path);
  // The console user's token on a privileged host: whether one can be had,
  // what runs as a thread takes it (true) and gives it back (false), and how
  // many threads hold it now. No thread token really changes.
  std::atomic<bool> user_token{true};
  // The service's agent: this side's own sends run as the console user.
  std::atomic<bool> system_agent{false};
  std::function<void(bool taking)> on_impersonation;  // set while no request runs
  std::atomic<int> impersonating{0};
  kelvaron::UserImpersonation impersonation();
  TestBridgeEnv();
  kelvaron::FileBridgeEnv env();

 private:
  std::mutex denied_mutex_;
  std::vector<std::wstring> denied_;
  std::vector<std::wstring> undeletable_;
};

// A message one side's engine received: the header, the payload except for
// chunks (their offset and length instead).
struct SeenMessage {
  uint32_t type = 0;
  uint32_t sub = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  std::vector<uint8_t> payload;
  uint64_t offset = 0;
  size_t length = 0;
};

struct BridgeSide {
  std::shared_ptr<kelvaron::Link> link;
  TestBridgeEnv env;
  std::unique_ptr<kelvaron::FileBridge> bridge;
  kelvaron::FsRemote fs;
  std::mutex mutex;
  std::vector<SeenMessage> seen;
  // Engine thread: may change a message on its way; true keeps it from the bridge.
  std::function<bool(kelvaron::Packet&)> drop;

  explicit BridgeSide(bool host_side);
  void pump();  // engine thread
  std::vector<SeenMessage> of(uint32_t type, uint32_t sub);
  size_t count(uint32_t type, uint32_t sub);
};

class BridgePair {
 public:
  explicit BridgePair(bool second_version = true);
  ~BridgePair();

  BridgeSide host{true};
  BridgeSide controller{false};
  EngineLoop engine;
  bool ok() const { return links_ && links_->ok; }

  // Runs on the engine thread.
  void call(const std::function<void()>& fn) { engine.call(fn); }
  // Ends the session on both bridges (their reset), forgets what both sides
  // saw and connects a new pair.
  void reconnect();
  // Closes the controller's end of the link (a cut in the middle of a transfer).
  void cut();
  std::shared_ptr<kelvaron::Link> host_link() const { return links_->host; }
  std::shared_ptr<kelvaron::Link> controller_link() const { return links_->controller; }

 private:
  void attach(bool second_version);
  std::unique_ptr<SharedLinkPair> links_;
};

// The task of the bridge that matches, or a default one (id 0).
kelvaron::TransferTask find_task(kelvaron::FileBridge& bridge,
                                 const std::function<bool(const kelvaron::TransferTask&)>& match);
std::string sha256_of_file(const std::wstring& path);

}  // namespace kvtest

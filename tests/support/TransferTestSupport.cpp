/*
 * Runs two file bridges against each other in one process and records what each receives.
 * BridgePair joins a host and a controller side over a link pair, and each engine pass pumps both
 * in turn: pump drains the link, records the messages, then hands file system packets to fs and
 * file packets to the bridge. The environment's callbacks keep a pointer to their TestBridgeEnv,
 * so it must outlive the bridge and fs that use them. The pass is taken away before bridges are
 * reset or links replaced.
 */
#include "support/TransferTestSupport.h"

#include "core/base/ByteOrder.h"
#include "core/base/Hash.h"
#include "core/base/Hex.h"

namespace kvtest {

using namespace kelvaron;

TestBridgeEnv::TestBridgeEnv() {
  desktop = root / L"Desktop";
  CreateDirectoryW(desktop.c_str(), nullptr);
}

void TestBridgeEnv::deny_user(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(denied_mutex_);
  denied_.push_back(path);
}

void TestBridgeEnv::deny_replace(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(denied_mutex_);
  undeletable_.push_back(path);
}

FileBridgeEnv TestBridgeEnv::env() {
  FileBridgeEnv e;
  e.free_space = [this](const std::wstring&) -> std::optional<uint64_t> { return free_bytes.load(); };
  e.desktop = [this] { return desktop; };
  e.privileged = [this] { return privileged.load(); };
  e.console_user_may_write = [this](const std::wstring& path) {
    if (!user_may_write) return false;
    std::lock_guard<std::mutex> lock(denied_mutex_);
    for (const std::wstring& d : denied_) {
      // TRUE ignores case. The whole path must match, so denying a folder does not by itself deny
      // the files in it.
      if (CompareStringOrdinal(d.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) return false;
    }
    return true;
  };
  e.console_user_may_replace = [this, write = e.console_user_may_write](const std::wstring& path) {
    // write() locks denied_mutex_ itself, so it has to finish before the lock below: a thread may
    // not lock a std::mutex twice.
    if (!write(path)) return false;
    std::lock_guard<std::mutex> lock(denied_mutex_);
    for (const std::wstring& d : undeletable_) {
      if (CompareStringOrdinal(d.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) return false;
    }
    return true;
  };
  e.quitting = [] { return false; };
  e.as_user = impersonation();
  e.own_work_as_user = [this] { return system_agent.load(); };
  return e;
}

UserImpersonation TestBridgeEnv::impersonation() {
  UserImpersonation seam;
  seam.privileged = [this] { return privileged.load(); };
  seam.user_token = [this] {
    HANDLE token = nullptr;
    // The token is this process's own, opened for queries only. An empty handle tells the caller
    // that no user token can be had.
    if (!user_token || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return UniqueHandle();
    return UniqueHandle(token);
  };
  seam.impersonate = [this](HANDLE) {
    // Counted up before the callback here and down after it in revert, so on_impersonation finds
    // its own thread included both times.
    ++impersonating;
    if (on_impersonation) on_impersonation(true);
    return true;
  };
  seam.revert = [this] {
    if (on_impersonation) on_impersonation(false);
    --impersonating;
  };
  return seam;
}

BridgeSide::BridgeSide(bool host_side) : bridge(std::make_unique<FileBridge>(host_side, env.env())) {
  fs.set_user_impersonation(env.impersonation());
  fs.files_allowed = true;
  fs.changes_allowed = true;
}

void BridgeSide::pump() {
  if (!link) return;
  std::vector<Packet> batch;
  link->drain(&batch);
  for (Packet& p : batch) {
    SeenMessage s{p.type, p.sub, p.a, p.b, {}, 0, 0};
    // A chunk's payload starts with its offset in 8 bytes: 1032 bytes are recorded as length 1024,
    // and the content is not kept.
    if (p.type == 7 && p.sub == 2 && p.payload.size() >= 8) {
      s.offset = get_u64(p.payload.data());
      s.length = p.payload.size() - 8;
    } else {
      s.payload = p.payload;
    }
    bool dropped = false;
    {
      // Recording comes before `drop`, so `seen` holds the message as it arrived even when `drop`
      // changes or withholds it. `drop` runs under this mutex and must not call of() or count(),
      // which lock it too.
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::move(s));
      dropped = drop && drop(p);
    }
    if (dropped) continue;
    if (p.type == static_cast<uint32_t>(PacketType::RemoteFs)) {
      // The packet is offered as a request first; only one that on_request turns down is passed on
      // as a reply.
      if (!fs.on_request(link, *bridge, p)) fs.on_reply(*bridge, p);
    } else if (p.type == static_cast<uint32_t>(PacketType::File)) {
      bridge->on_packet(link, p);
    }
  }
  fs.send_pending(link);
  FileStatus copy;
  bridge->poll_status(link, &copy, nullptr, nullptr);
}

std::vector<SeenMessage> BridgeSide::of(uint32_t type, uint32_t sub) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<SeenMessage> out;
  for (const SeenMessage& s : seen) {
    if (s.type == type && s.sub == sub) out.push_back(s);
  }
  return out;
}

size_t BridgeSide::count(uint32_t type, uint32_t sub) { return of(type, sub).size(); }

BridgePair::BridgePair(bool second_version) : links_(std::make_unique<SharedLinkPair>()) { attach(second_version); }

BridgePair::~BridgePair() {
  engine.set_pass(nullptr);
  engine.call([&] {
    host.fs.clear();
    controller.fs.clear();
    host.bridge->reset();
    controller.bridge->reset();
  });
}

void BridgePair::attach(bool second_version) {
  host.link = links_->host;
  controller.link = links_->controller;
  host.bridge->peer_v2 = second_version;
  controller.bridge->peer_v2 = second_version;
  engine.set_pass([this] {
    host.pump();
    controller.pump();
  });
}

void BridgePair::reconnect() {
  // Read before the resets, so that the new session gets the same setting whatever they do to it.
  const bool v2 = host.bridge->peer_v2;
  engine.set_pass(nullptr);
  engine.call([&] {
    host.fs.clear();
    controller.fs.clear();
    host.bridge->reset();
    controller.bridge->reset();
  });
  links_ = std::make_unique<SharedLinkPair>();
  for (BridgeSide* side : {&host, &controller}) {
    // Tests read `seen` from their own thread through of(), so clearing it needs the lock as well.
    std::lock_guard<std::mutex> lock(side->mutex);
    side->seen.clear();
  }
  attach(v2);
}

void BridgePair::cut() { links_->controller->close(); }

TransferTask find_task(FileBridge& bridge, const std::function<bool(const TransferTask&)>& match) {
  for (const TransferTask& t : bridge.tasks()) {
    if (match(t)) return t;
  }
  return {};
}

std::string sha256_of_file(const std::wstring& path) {
  const std::string bytes = read_file(path);
  return sha256_hex(bytes.data(), bytes.size());
}

}  // namespace kvtest

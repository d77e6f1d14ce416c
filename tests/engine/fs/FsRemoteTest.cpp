#include <gtest/gtest.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <functional>
#include <map>

#include "core/base/KnownFolders.h"
#include "core/base/Text.h"
#include "engine/fs/FsRemote.h"
#include "support/LinkTestSupport.h"
#include "support/TransferTestSupport.h"

using namespace kelvaron;
using kvtest::BridgePair;
using kvtest::wait_until;

namespace {

bool exists(const std::wstring& path) {
  return GetFileAttributesW((L"\\\\?\\" + path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Answers the controller's FsRemote got, by request id.
struct Answers {
  std::mutex mutex;
  std::map<uint32_t, FsListResult> listings;
  std::map<uint32_t, bool> folders;
  std::map<uint32_t, bool> changes;

  template <typename T>
  bool wait_for(std::map<uint32_t, T>& map, uint32_t id, T* out) {
    return wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = map.find(id);
      if (it == map.end()) return false;
      *out = it->second;
      return true;
    });
  }
};

class FsRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok());
    pair_.call([&] {
      FsRemote& fs = pair_.controller.fs;
      fs.on_listing = [this](const FsListResult& r) {
        std::lock_guard<std::mutex> lock(answers_.mutex);
        answers_.listings[r.id] = r;
      };
      fs.on_folder_result = [this](uint32_t id, bool ok) {
        std::lock_guard<std::mutex> lock(answers_.mutex);
        answers_.folders[id] = ok;
      };
      fs.on_change_result = [this](uint32_t id, bool ok) {
        std::lock_guard<std::mutex> lock(answers_.mutex);
        answers_.changes[id] = ok;
      };
    });
  }

  FsListResult list(const std::wstring& path) {
    FsListResult r;
    EXPECT_TRUE(answers_.wait_for(answers_.listings, pair_.controller.fs.list(path), &r));
    return r;
  }
  bool make_folder(const std::wstring& path) {
    bool ok = true;
    EXPECT_TRUE(answers_.wait_for(answers_.folders, pair_.controller.fs.make_folder(path), &ok));
    return ok;
  }
  bool rename(const std::wstring& path, const std::wstring& name) {
    bool ok = true;
    EXPECT_TRUE(answers_.wait_for(answers_.changes, pair_.controller.fs.rename(path, name), &ok));
    return ok;
  }
  bool remove(const std::wstring& path) {
    bool ok = true;
    EXPECT_TRUE(answers_.wait_for(answers_.changes, pair_.controller.fs.remove(path), &ok));
    return ok;
  }

  kvtest::TempDir dir_;
  BridgePair pair_;
  Answers answers_;
};

}  // namespace

TEST_F(FsRemoteTest, ListsTheComputerAndFolders) {
  const FsListResult computer = list(L"");
  ASSERT_TRUE(computer.ok);
  EXPECT_EQ(computer.path, L"");
  size_t drives = 0;
  while (drives < computer.entries.size() && computer.entries[drives].is_drive) ++drives;
  ASSERT_GE(drives, 1u);
  ASSERT_EQ(computer.entries.size(), drives + 3);
  EXPECT_EQ(computer.entries[drives].path, user_known_folder(FOLDERID_Desktop));
  EXPECT_EQ(computer.entries[drives + 1].path, user_known_folder(FOLDERID_Documents));
  EXPECT_EQ(computer.entries[drives + 2].path, user_known_folder(FOLDERID_Downloads));

  const std::wstring many = dir_ / L"many";
  CreateDirectoryW(many.c_str(), nullptr);
  ASSERT_TRUE(kvtest::make_empty_files(many, L"f", 5000));
  const FsListResult big = list(many + L"/");
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.path, many + L"/") << "the path as the caller passed it";
  EXPECT_EQ(big.entries.size(), 4096u);
  EXPECT_TRUE(big.truncated);

  // An answer nobody asked for still arrives, without a path.
  pair_.host_link()->send(make_fs_reply(4242, false, nullptr, 0));
  FsListResult stray;
  ASSERT_TRUE(answers_.wait_for(answers_.listings, 4242u, &stray));
  EXPECT_FALSE(stray.ok);
  EXPECT_EQ(stray.refusal, kFsRefusedFailed) << "a refusal without a reason";
  EXPECT_EQ(stray.path, L"");
}

TEST_F(FsRemoteTest, PermissionsGateEveryRequest) {
  ASSERT_TRUE(kvtest::write_file(dir_ / L"keep.txt", "k"));
  pair_.host.fs.files_allowed = false;
  const FsListResult refused = list(dir_.path());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.refusal, kFsRefusedNoPermission) << "the controller learns why";
  EXPECT_FALSE(make_folder(dir_ / L"made"));
  EXPECT_FALSE(rename(dir_ / L"keep.txt", L"renamed.txt"));
  EXPECT_FALSE(remove(dir_ / L"keep.txt"));
  uint32_t pull = 0;
  pair_.call([&] { pull = pair_.controller.fs.pull(*pair_.controller.bridge, dir_ / L"keep.txt", dir_ / L"in", 0); });
  ASSERT_TRUE(wait_until([&] {
    return kvtest::find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.pull_id == pull; }).state ==
           kTransferFailed;
  }));
  EXPECT_EQ(kvtest::find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.pull_id == pull; }).code,
            kStatusCannotOpen);

  // Browsing allowed, changes not: creating, renaming and deleting all fail.
  pair_.host.fs.files_allowed = true;
  pair_.host.fs.changes_allowed = false;
  EXPECT_TRUE(list(dir_.path()).ok);
  EXPECT_FALSE(make_folder(dir_ / L"made"));
  EXPECT_FALSE(rename(dir_ / L"keep.txt", L"renamed.txt"));
  EXPECT_FALSE(remove(dir_ / L"keep.txt"));
  EXPECT_FALSE(exists(dir_ / L"made"));
  EXPECT_TRUE(exists(dir_ / L"keep.txt"));
  const std::vector<kvtest::SeenMessage> change_answers = pair_.controller.of(12, kFsChangeResult);
  ASSERT_EQ(change_answers.size(), 4u);
  for (const kvtest::SeenMessage& m : change_answers) EXPECT_EQ(m.b, 1u);

  pair_.host.fs.changes_allowed = true;
  EXPECT_TRUE(make_folder(dir_ / L"made"));
  EXPECT_TRUE(rename(dir_ / L"keep.txt", L"renamed.txt"));
  EXPECT_TRUE(exists(dir_ / L"renamed.txt"));
  EXPECT_TRUE(remove(dir_ / L"renamed.txt"));
  EXPECT_FALSE(exists(dir_ / L"renamed.txt"));
}

// A request already queued when the permission goes is not carried out: the
// one the worker holds is refused as it runs, the ones behind it leave the
// queue at once.
TEST_F(FsRemoteTest, WorkQueuedBeforeAPermissionChangeIsNotDone) {
  std::atomic<int> entered{0};
  const HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(gate, nullptr);
  pair_.host.fs.set_work_gate_for_tests([&] {
    ++entered;
    WaitForSingleObject(gate, 60000);
  });
  const struct {
    const char* what;
    bool files;
    bool changes;
  } cases[] = {{"the file permission removed", false, false}, {"view-only", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pair_.host.fs.allow(true, true);
    ResetEvent(gate);
    entered = 0;
    ASSERT_TRUE(kvtest::write_file(dir_ / L"a.txt", "a"));
    ASSERT_TRUE(kvtest::write_file(dir_ / L"b.txt", "b"));
    FsRemote& fs = pair_.controller.fs;
    const uint32_t held = fs.remove(dir_ / L"a.txt");
    const uint32_t queued = fs.rename(dir_ / L"b.txt", L"c.txt");
    ASSERT_TRUE(wait_until([&] { return entered.load() == 1; }));
    // The host answers a folder it may not make on its engine thread, in
    // order: once that answer is back, the rename is in the queue.
    EXPECT_FALSE(make_folder(dir_ / L"what?"));
    pair_.host.fs.allow(c.files, c.changes);
    SetEvent(gate);
    bool ok = true;
    ASSERT_TRUE(answers_.wait_for(answers_.changes, held, &ok));
    EXPECT_FALSE(ok);
    ASSERT_TRUE(answers_.wait_for(answers_.changes, queued, &ok));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(exists(dir_ / L"a.txt"));
    EXPECT_TRUE(exists(dir_ / L"b.txt"));
    EXPECT_FALSE(exists(dir_ / L"c.txt"));
    EXPECT_EQ(entered.load(), 1) << "the queued rename was taken out of the queue";
  }
  pair_.host.fs.set_work_gate_for_tests(nullptr);
  CloseHandle(gate);
}

TEST_F(FsRemoteTest, PathsThePeerMayNotNameFailWithNothingOnDisk) {
  const std::wstring elsewhere = dir_ / L"elsewhere";
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(elsewhere + L"\\victim.txt", "v"));
  kvtest::Symlink link(dir_ / L"linked", elsewhere, true);
  ASSERT_TRUE(link.ok());
  const std::wstring bad[] = {
      dir_ / L"..\\escaped",       dir_ / L"x:stream",       L"\\\\server\\share\\made",
      dir_ / L"what?",             L"C:\\" + std::wstring(4094, L'a'), dir_ / L"NUL",
      dir_ / L"linked\\made",
  };
  for (const std::wstring& path : bad) {
    const std::string shown(path.begin(), path.begin() + std::min<size_t>(path.size(), 60));
    EXPECT_FALSE(list(path).ok) << shown;
    EXPECT_FALSE(make_folder(path)) << shown;
    EXPECT_FALSE(rename(path, L"other")) << shown;
    EXPECT_FALSE(remove(path)) << shown;
  }
  EXPECT_FALSE(exists(elsewhere + L"\\made"));
  EXPECT_FALSE(exists(dir_ / L"NUL"));
  EXPECT_FALSE(exists(dir_ / L"x"));
  EXPECT_FALSE(remove(dir_ / L"linked\\victim.txt"));
  EXPECT_FALSE(rename(dir_ / L"linked\\victim.txt", L"moved.txt"));
  EXPECT_FALSE(list(dir_ / L"linked").ok);
  EXPECT_TRUE(exists(elsewhere + L"\\victim.txt")) << "nothing behind the link was touched";
}

// Nothing the peer does puts a folder of its own in the Startup folder's
// place: no create, rename or delete in it, no rename or delete of it or of a
// folder above it (which would free its name for a folder filled before), and
// no rename of another folder to its name.
TEST_F(FsRemoteTest, TheStartupFolderAndTheFoldersAboveItStayAsTheyAre) {
  const std::wstring startup = user_known_folder(FOLDERID_Startup);
  ASSERT_FALSE(startup.empty());
  ASSERT_TRUE(exists(startup)) << wide_to_utf8(startup);
  const size_t cut = startup.find_last_of(L'\\');
  const std::wstring above = startup.substr(0, cut);
  const std::wstring sibling = above + L"\\Filled";
  ASSERT_TRUE(CreateDirectoryW(sibling.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(sibling + L"\\run.lnk", "x"));
  ASSERT_TRUE(kvtest::write_file(startup + L"\\kept.lnk", "k"));
  const struct {
    const char* what;
    std::function<bool()> change;
  } cases[] = {
      {"a folder made in it", [&] { return make_folder(startup + L"\\made"); }},
      {"a file in it renamed", [&] { return rename(startup + L"\\kept.lnk", L"other.lnk"); }},
      {"a file in it deleted", [&] { return remove(startup + L"\\kept.lnk"); }},
      {"the folder deleted", [&] { return remove(startup); }},
      {"the folder renamed", [&] { return rename(startup, L"Later"); }},
      {"the folder above deleted", [&] { return remove(above); }},
      {"the folder above renamed", [&] { return rename(above, L"Moved"); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.change()) << c.what;
    EXPECT_EQ(kvtest::read_file(startup + L"\\kept.lnk"), "k") << c.what;
    EXPECT_FALSE(exists(startup + L"\\made")) << c.what;
    EXPECT_FALSE(exists(startup + L"\\run.lnk")) << c.what;
    EXPECT_TRUE(exists(sibling + L"\\run.lnk")) << c.what;
    // Put back what a case did, so that the next one starts the same.
    if (!exists(startup)) {
      MoveFileW((above + L"\\Later").c_str(), startup.c_str());
      const std::wstring moved = above.substr(0, above.find_last_of(L'\\')) + L"\\Moved";
      MoveFileW(moved.c_str(), above.c_str());
      SHCreateDirectoryExW(nullptr, startup.c_str(), nullptr);
    }
    RemoveDirectoryW((startup + L"\\made").c_str());
    if (!exists(startup + L"\\kept.lnk")) {
      ASSERT_TRUE(kvtest::write_file(startup + L"\\kept.lnk", "k"));
    }
    DeleteFileW((startup + L"\\other.lnk").c_str());
  }
  // With the Startup folder gone, a filled sibling renamed to its name would
  // become it.
  const std::wstring away = above + L"\\Away";
  ASSERT_TRUE(MoveFileW(startup.c_str(), away.c_str()));
  const std::wstring startup_name = startup.substr(cut + 1);
  EXPECT_FALSE(rename(sibling, startup_name)) << "a sibling renamed to the Startup folder's name";
  EXPECT_FALSE(exists(startup + L"\\run.lnk"));
  EXPECT_TRUE(exists(sibling + L"\\run.lnk"));
  if (exists(startup)) MoveFileW(startup.c_str(), sibling.c_str());
  ASSERT_TRUE(MoveFileW(away.c_str(), startup.c_str()));

  DeleteFileW((startup + L"\\kept.lnk").c_str());
  DeleteFileW((sibling + L"\\run.lnk").c_str());
  RemoveDirectoryW(sibling.c_str());
}

TEST_F(FsRemoteTest, APullLandsInTheGrantedFolder) {
  const std::wstring remote = dir_ / L"remote";
  CreateDirectoryW(remote.c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(remote + L"\\report.txt", "the report"));
  const std::wstring local = dir_ / L"local\\incoming";
  uint32_t pull = 0;
  pair_.call([&] { pull = pair_.controller.fs.pull(*pair_.controller.bridge, remote + L"\\report.txt", local, 0); });
  TransferTask task;
  ASSERT_TRUE(wait_until([&] {
    task = kvtest::find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.pull_id == pull; });
    return transfer_final(task.state);
  }));
  EXPECT_EQ(task.state, static_cast<uint32_t>(kTransferDone));
  EXPECT_EQ(task.code, kStatusReceived);
  EXPECT_EQ(task.target, local + L"\\report.txt");
  EXPECT_EQ(kvtest::read_file(local + L"\\report.txt"), "the report");
  // The host's sender marks its task a moment after it sends the end of the file.
  TransferTask sent;
  EXPECT_TRUE(wait_until([&] {
    sent = kvtest::find_task(*pair_.host.bridge, [&](const TransferTask& t) { return t.outgoing && t.pull_id == pull; });
    return transfer_final(sent.state);
  }));
  EXPECT_EQ(sent.state, static_cast<uint32_t>(kTransferDone));

  // A pull of a path that is not there is refused and its task fails.
  uint32_t missing = 0;
  pair_.call([&] { missing = pair_.controller.fs.pull(*pair_.controller.bridge, remote + L"\\gone.txt", local, 0); });
  ASSERT_TRUE(wait_until([&] {
    return kvtest::find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.pull_id == missing; })
               .code == kStatusCannotOpen;
  }));
}

// On a privileged host the peer's requests touch the disk only while the
// serving thread holds the console user's token: a marker file that exists
// only while the token is held shows up in what the peer gets, and each change
// is made between taking the token and giving it back.
TEST_F(FsRemoteTest, APrivilegedHostServesThePeerAsTheConsoleUser) {
  kvtest::TestBridgeEnv& env = pair_.host.env;
  const std::wstring remote = dir_ / L"remote";
  ASSERT_TRUE(CreateDirectoryW(remote.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(remote + L"\\a.txt", "a"));
  const std::wstring marker = remote + L"\\inside.txt";
  std::mutex mutex;
  std::vector<std::string> seen;  // what lay in the folder as the token was taken and given back
  int holders = 0;                // threads holding the token: a pull's walk and its sender may overlap
  env.on_impersonation = [&](bool taking) {
    std::lock_guard<std::mutex> lock(mutex);
    if (taking && holders++ == 0) kvtest::write_file(marker, "inside");
    if (!taking && --holders == 0) DeleteFileW(marker.c_str());
    std::string state = taking ? "take:" : "back:";
    for (const wchar_t* name : {L"a.txt", L"b.txt", L"made"}) {
      if (exists(remote + L"\\" + name)) state += wide_to_utf8(name) + " ";
    }
    seen.push_back(state);
  };
  auto take_seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(seen, {});
  };

  // Unprivileged, nothing is impersonated.
  ASSERT_TRUE(list(remote).ok);
  EXPECT_TRUE(take_seen().empty());

  env.privileged = true;
  const FsListResult listing = list(remote);
  ASSERT_TRUE(listing.ok);
  bool marker_listed = false;
  for (const FsEntry& e : listing.entries) marker_listed = marker_listed || e.name == L"inside.txt";
  EXPECT_TRUE(marker_listed) << "the folder was listed as the console user";
  EXPECT_EQ(take_seen(), (std::vector<std::string>{"take:a.txt ", "back:a.txt "}));

  EXPECT_TRUE(make_folder(remote + L"\\made"));
  EXPECT_EQ(take_seen(), (std::vector<std::string>{"take:a.txt ", "back:a.txt made "}));
  EXPECT_TRUE(rename(remote + L"\\a.txt", L"b.txt"));
  EXPECT_EQ(take_seen(), (std::vector<std::string>{"take:a.txt made ", "back:b.txt made "}));
  EXPECT_TRUE(remove(remote + L"\\b.txt"));
  EXPECT_EQ(take_seen(), (std::vector<std::string>{"take:b.txt made ", "back:made "}));

  // A pull walks the folder and opens each file as the console user: the
  // marker, there only while the token is held, arrives.
  const std::wstring local = dir_ / L"local";
  uint32_t pull = 0;
  pair_.call([&] { pull = pair_.controller.fs.pull(*pair_.controller.bridge, remote, local, 0); });
  ASSERT_TRUE(wait_until([&] { return kvtest::read_file(local + L"\\remote\\inside.txt") == "inside"; }));
  EXPECT_TRUE(wait_until([&] {
    return kvtest::find_task(*pair_.host.bridge, [&](const TransferTask& t) {
             return t.outgoing && t.pull_id == pull && t.name == L"inside.txt";
           }).state == kTransferDone;
  }));
  EXPECT_EQ(env.impersonating.load(), 0) << "every token taken was given back";
  env.on_impersonation = nullptr;
  env.privileged = false;
}

// Where the console user's token cannot be had, a privileged host refuses
// every request as it refuses one without the file permission, and touches
// nothing; a pulled file whose token goes before the sender opens it fails.
TEST_F(FsRemoteTest, APrivilegedHostWithoutTheUsersTokenRefusesThePeer) {
  kvtest::TestBridgeEnv& env = pair_.host.env;
  ASSERT_TRUE(kvtest::write_file(dir_ / L"keep.txt", "k"));
  env.privileged = true;
  env.user_token = false;
  const FsListResult refused = list(dir_.path());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.refusal, kFsRefusedNoUserToken) << "the controller learns why";
  EXPECT_FALSE(make_folder(dir_ / L"made"));
  EXPECT_FALSE(rename(dir_ / L"keep.txt", L"renamed.txt"));
  EXPECT_FALSE(remove(dir_ / L"keep.txt"));
  EXPECT_FALSE(exists(dir_ / L"made"));
  EXPECT_FALSE(exists(dir_ / L"renamed.txt"));
  EXPECT_EQ(kvtest::read_file(dir_ / L"keep.txt"), "k");
  for (uint32_t sub : {kFsFolderResult, kFsChangeResult}) {
    for (const kvtest::SeenMessage& m : pair_.controller.of(12, sub)) EXPECT_EQ(m.b, 1u) << "refusal code";
  }
  uint32_t pull = 0;
  pair_.call([&] { pull = pair_.controller.fs.pull(*pair_.controller.bridge, dir_ / L"keep.txt", dir_ / L"in", 0); });
  ASSERT_TRUE(wait_until([&] {
    return kvtest::find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.pull_id == pull; })
               .code == kStatusCannotOpen;
  }));
  EXPECT_TRUE(pair_.host.bridge->tasks().empty()) << "nothing was queued for the peer";

  // The token is there for the walk and gone when the sender opens the file.
  // It goes as soon as the walk has taken it: the walk's scope may still be
  // open when the sender starts, so its end is no mark to wait for.
  env.user_token = true;
  std::atomic<bool> walked{false};
  env.on_impersonation = [&](bool taking) {
    if (taking && !walked.exchange(true)) env.user_token = false;
  };
  pair_.call([&] { pull = pair_.controller.fs.pull(*pair_.controller.bridge, dir_ / L"keep.txt", dir_ / L"in", 0); });
  TransferTask sent;
  ASSERT_TRUE(wait_until([&] {
    sent = kvtest::find_task(*pair_.host.bridge, [&](const TransferTask& t) { return t.outgoing && t.pull_id == pull; });
    return transfer_final(sent.state);
  }));
  EXPECT_EQ(sent.state, static_cast<uint32_t>(kTransferFailed));
  EXPECT_EQ(sent.code, kStatusCannotOpen);
  EXPECT_FALSE(exists(dir_ / L"in\\keep.txt"));
  env.on_impersonation = nullptr;
  env.privileged = false;
}

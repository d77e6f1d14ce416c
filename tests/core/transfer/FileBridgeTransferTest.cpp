/*
 * Sends real files between two FileBridges, a controller and a host, joined by a link inside the
 * test process. The test side queues paths or hand-made packets, waits for the tasks to end, then
 * checks the files on the disk, the tasks of both bridges and the messages each side saw. Large
 * files leave a partial (.kvpart) and a side file (.info) behind when the link is cut, and a later
 * offer resumes from them. Environment switches play a privileged host or the system agent, and
 * hooks drop or change packets on the way. Transfers run beside the test, so results are awaited,
 * not read at once.
 */
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <mutex>
#include <set>

#include "core/base/ByteOrder.h"
#include "core/base/Hash.h"
#include "core/base/Hex.h"
#include "core/base/KnownFolders.h"
#include "core/base/Text.h"
#include "core/transfer/TransferText.h"
#include "support/HeldFile.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/TransferTestSupport.h"

using namespace kelvaron;
using kvtest::BridgePair;
using kvtest::find_task;
using kvtest::wait_until;

namespace {

constexpr uint64_t kMiB = 1u << 20;
// A fixed modification time. A partial is matched to an offer by size and time, so a file that is
// to resume needs the same time in both offers.
constexpr uint64_t kFixedTime = 0x01D9A1B2C3D4E5F6ull;

// Repeatable bytes that differ by seed. The top byte of each step is taken because the low bits of
// such a generator repeat after a few steps, which would make different parts of a file look
// alike.
std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Writing a file stamps it with the current time, so tests call this after each write of a source
// that has to keep its identity. Only the right to write attributes is asked for, and the 64-bit
// value is split into FILETIME's two halves.
bool set_mtime(const std::wstring& path, uint64_t filetime) {
  HANDLE f = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  FILETIME t{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)};
  const bool ok = SetFileTime(f, nullptr, nullptr, &t);
  CloseHandle(f);
  return ok;
}

// In the "\\?\" form, so that a name such as NUL is looked up as a file, not
// as the device.
bool exists(const std::wstring& path) {
  return GetFileAttributesW((L"\\\\?\\" + path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string payload_text(const kvtest::SeenMessage& m) { return std::string(m.payload.begin(), m.payload.end()); }

// The receiving task of the bridge whose source (offered name) is `name`,
// once it is finished.
TransferTask finished_receive(FileBridge& bridge, const std::wstring& name, int timeout_ms = 30000) {
  TransferTask found;
  // The result of the wait is not passed on. After a timeout the caller gets the task as last
  // seen, or an empty one, and its own check of state or code fails.
  wait_until(
      [&] {
        found = find_task(bridge, [&](const TransferTask& t) { return !t.outgoing && t.source == name; });
        return found.id != 0 && transfer_final(found.state);
      },
      timeout_ms);
  return found;
}

// An offer made by hand, with the wire id chosen by the test. Without a folder the host puts the
// file on its Desktop.
Packet offer(uint32_t wire, uint64_t size, const std::string& name, const std::string& folder = {}) {
  return make_file_offer(wire, size, name, folder, 0, {true, 0, kFixedTime});
}

// Gives each test a connected pair and an empty inbox. Members are destroyed in reverse order, so
// pair_, declared last, goes before the directory its bridges write into.
class FileBridgeTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok());
    inbox_ = dir_ / L"inbox";
    CreateDirectoryW(inbox_.c_str(), nullptr);
  }

  // Returns how many items send_paths queued; a folder counts by what the walk found in it, not as
  // one. Reading `queued` afterwards needs call() to have finished the lambda when it returns.
  size_t send(const std::vector<std::wstring>& paths, const std::wstring& dest, uint32_t options = 0) {
    size_t queued = 0;
    pair_.call([&] { queued = pair_.controller.bridge->send_paths(pair_.controller_link(), paths, dest, 0, options); });
    return queued;
  }

  // Sends `path` and cuts the link once the host holds at least 2 MiB of it.
  void send_and_cut(const std::wstring& path) {
    // The 2 MiB matter to the callers: the tail compared on resuming is 1 MiB, so at least as much
    // again lies before it. The source must be large enough to be still on its way when the link
    // is cut.
    ASSERT_EQ(send({path}, inbox_), 1u);
    ASSERT_TRUE(wait_until([&] {
      const TransferTask t = find_task(*pair_.host.bridge, [](const TransferTask& t) { return !t.outgoing; });
      return t.done >= 2 * kMiB;
    }));
    pair_.cut();
    // The callers' next send needs a link, and their checks on answers and chunks expect the
    // records to start with this new one.
    pair_.reconnect();
  }

  kvtest::TempDir dir_;
  std::wstring inbox_;
  BridgePair pair_;
};

}  // namespace

TEST_F(FileBridgeTransfer, SendsAFolderTreeEmptyFoldersFirst) {
  const std::wstring tree = dir_ / L"tree";
  CreateDirectoryW(tree.c_str(), nullptr);
  CreateDirectoryW((tree + L"\\empty").c_str(), nullptr);
  CreateDirectoryW((tree + L"\\sub").c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(tree + L"\\a.txt", "aaa"));
  ASSERT_TRUE(kvtest::write_file(tree + L"\\sub\\b.txt", "bb"));
  ASSERT_TRUE(kvtest::write_file(dir_ / L"c.txt", "c"));
  // Four items: the empty folder, the two files in the tree and c.txt. "sub" is not counted, since
  // the file inside it brings the folder along.
  ASSERT_EQ(send({tree, dir_ / L"c.txt"}, inbox_), 4u);
  ASSERT_TRUE(wait_until([&] {
    return kvtest::read_file(inbox_ + L"\\tree\\sub\\b.txt") == "bb" && kvtest::read_file(inbox_ + L"\\c.txt") == "c";
  }));
  EXPECT_EQ(kvtest::read_file(inbox_ + L"\\tree\\a.txt"), "aaa");
  EXPECT_TRUE(exists(inbox_ + L"\\tree\\empty"));
  const std::vector<kvtest::SeenMessage> offers = pair_.host.of(7, 1);
  ASSERT_EQ(offers.size(), 4u);
  FileOffer first;
  // The recorded message is put back into a packet so that the product's own parser reads it.
  ASSERT_TRUE(parse_file_offer(Packet{0, 7, offers[0].a, 0, 1, 0, offers[0].payload}, &first));
  // Names travel relative to what was sent, top folder included, with forward slashes. The empty
  // folder goes first and carries the folder option, as there is no content to show what it is.
  EXPECT_EQ(first.name, "tree/empty");
  EXPECT_EQ(first.options & kOfferFolder, kOfferFolder);
  ASSERT_TRUE(wait_until([&] { return status_text(pair_.controller.bridge->status()) == L"已发送全部 4 个文件"; }));
  const TransferTask received = finished_receive(*pair_.host.bridge, L"tree/sub/b.txt");
  EXPECT_EQ(received.code, kStatusReceived);
  EXPECT_EQ(received.target, inbox_ + L"\\tree\\sub\\b.txt");

  // A late abort for a file whose completion went out still reaches its task.
  const TransferTask sent = find_task(*pair_.controller.bridge, [](const TransferTask& t) { return t.name == L"c.txt"; });
  // The task is already done when the host's error is sent, so the next wait shows that a finished
  // task can still turn into a failed one.
  ASSERT_EQ(sent.state, static_cast<uint32_t>(kTransferDone));
  pair_.host_link()->send(make_file_error(sent.wire_id, kRoleReceiver, "checksum mismatch"));
  ASSERT_TRUE(wait_until([&] { return pair_.controller.bridge->is_stopped(sent.id); }));
  EXPECT_EQ(find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.id == sent.id; }).code,
            kStatusPeerAborted);
}

TEST_F(FileBridgeTransfer, SizeLimitFreeSpaceAndBusySlots) {
  // 200 GiB, well above the largest offer, so that the size limit alone decides about the first
  // two.
  pair_.host.env.free_bytes = 200ull << 30;
  // Filtered by wire id because the aborts of several offers arrive in the same record.
  auto aborts = [&](uint32_t wire) {
    std::vector<std::string> out;
    for (const kvtest::SeenMessage& m : pair_.controller.of(7, kFileSubAbort)) {
      if (m.a == wire) out.push_back(payload_text(m));
    }
    return out;
  };
  auto host_task = [&](uint32_t wire) {
    return find_task(*pair_.host.bridge, [&](const TransferTask& t) { return t.wire_id == wire; });
  };
  const std::shared_ptr<Link> link = pair_.controller_link();
  // 68719476736 is 64 GiB, the largest size accepted; the next offer is one byte more.
  link->send(offer(101, 68719476736ull, "huge.bin"));
  link->send(offer(102, 68719476737ull, "huger.bin"));
  ASSERT_TRUE(wait_until([&] { return !aborts(102).empty(); }));
  EXPECT_EQ(aborts(102), std::vector<std::string>{"too large"});
  EXPECT_EQ(host_task(102).code, kStatusCannotWrite);
  EXPECT_TRUE(aborts(101).empty()) << "exactly 64 GiB is accepted";
  EXPECT_EQ(host_task(101).state, static_cast<uint32_t>(kTransferRunning));

  // The 64 GiB offer still runs, so these three fill the remaining places of four and the next one
  // is refused as busy.
  for (uint32_t wire : {103u, 104u, 105u}) link->send(offer(wire, 10, "f" + std::to_string(wire)));
  link->send(offer(106, 10, "fifth"));
  ASSERT_TRUE(wait_until([&] { return !aborts(106).empty(); }));
  EXPECT_EQ(aborts(106), std::vector<std::string>{"busy"});
  EXPECT_EQ(host_task(106).id, 0u) << "no task for a refused fifth offer";

  // Frees all four places, so that the last offer is judged by the disk space and not turned away
  // as busy.
  for (uint32_t wire : {101u, 103u, 104u, 105u}) link->send(Packet{0, 7, wire, kRoleSender, kFileSubCancel, 0, {}});
  ASSERT_TRUE(wait_until([&] { return host_task(105).state == kTransferCancelled; }));
  EXPECT_FALSE(exists(pair_.host.env.desktop + L"\\huge.bin.kvpart")) << "a cancel deletes the partial file";

  // Ten bytes would fit into 100 MiB. The refusal shows that the host keeps a reserve free beyond
  // the size of the file.
  pair_.host.env.free_bytes = 100 * kMiB;
  link->send(offer(107, 10, "tight.bin"));
  ASSERT_TRUE(wait_until([&] { return !aborts(107).empty(); }));
  EXPECT_EQ(aborts(107), std::vector<std::string>{"no space"});
  EXPECT_EQ(host_task(107).code, kStatusWriteFailed);
}

TEST_F(FileBridgeTransfer, CollisionsRenameOrSkip) {
  ASSERT_TRUE(kvtest::write_file(inbox_ + L"\\a.txt", "old"));
  ASSERT_TRUE(kvtest::write_file(inbox_ + L"\\a (2).txt", "older"));
  ASSERT_TRUE(kvtest::write_file(dir_ / L"a.txt", "new"));
  // a.txt and a (2).txt are taken, so the new file becomes a (3).txt and the old ones keep their
  // contents.
  ASSERT_EQ(send({dir_ / L"a.txt"}, inbox_), 1u);
  ASSERT_TRUE(wait_until([&] { return kvtest::read_file(inbox_ + L"\\a (3).txt") == "new"; }));
  EXPECT_EQ(kvtest::read_file(inbox_ + L"\\a.txt"), "old");

  // With the skip policy the peer answers "skipped".
  ASSERT_EQ(send({dir_ / L"a.txt"}, inbox_, kOfferSkip), 1u);
  ASSERT_TRUE(wait_until([&] { return pair_.controller.count(7, kFileSubSkipped) == 1; }));
  ASSERT_TRUE(wait_until([&] {
    return find_task(*pair_.controller.bridge, [](const TransferTask& t) { return t.code == kStatusSkipped; }).id != 0;
  }));
  // (4) is the name that renaming would have picked by now, so its absence shows that the skip
  // wrote nothing.
  EXPECT_FALSE(exists(inbox_ + L"\\a (4).txt"));
}

// A partial file on the disk, with or without its side file, or a side file
// alone, holds another transfer's bytes: a new file of that name takes the
// next free name and leaves them alone, also when it fails; a file sent to
// replace that name writes its bytes elsewhere before it takes the name.
TEST_F(FileBridgeTransfer, APartialOfAnotherTransferKeepsItsName) {
  struct Case {
    const wchar_t* folder;
    bool partial;
    bool side;
    bool overwrite;
  };
  // Five mixes of partial, side file and overwrite. Each gets a folder of its own, so the
  // leftovers of one cannot influence the next.
  for (const Case& c : {Case{L"with", true, true, false}, Case{L"alone", true, false, false},
                        Case{L"lone-side", false, true, false}, Case{L"replace-with", true, true, true},
                        Case{L"replace-lone-side", false, true, true}}) {
    SCOPED_TRACE(wide_to_utf8(c.folder));
    const std::wstring folder = inbox_ + L"\\" + c.folder;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring partial = folder + L"\\a.txt.kvpart";
    // The first line of a side file holds a tag, the size of the whole file and its time. 9437184
    // bytes are 9 MiB and the file sent has 3, so this note cannot belong to it.
    const std::string side = "kvpart1 9437184 " + std::to_string(kFixedTime) + "\n";
    if (c.partial) {
      ASSERT_TRUE(kvtest::write_file(partial, "bytes of another transfer"));
    }
    if (c.side) {
      ASSERT_TRUE(kvtest::write_file(partial + L".info", side));
    }
    if (c.overwrite) {
      ASSERT_TRUE(kvtest::write_file(folder + L"\\a.txt", "old"));
    }
    ASSERT_TRUE(kvtest::write_file(dir_ / L"a.txt", "new"));
    ASSERT_EQ(send({dir_ / L"a.txt"}, folder, c.overwrite ? kOfferOverwrite : 0), 1u);
    // Overwriting takes the name itself. Otherwise the partial alone is enough to count a.txt as
    // taken, although no file of that name exists, and the new one becomes a (2).txt.
    const std::wstring landed = folder + (c.overwrite ? L"\\a.txt" : L"\\a (2).txt");
    ASSERT_TRUE(wait_until([&] { return kvtest::read_file(landed) == "new"; }));
    if (!c.overwrite) {
      EXPECT_FALSE(exists(folder + L"\\a.txt"));
    }
    EXPECT_EQ(exists(partial), c.partial);
    if (c.partial) {
      EXPECT_EQ(kvtest::read_file(partial), "bytes of another transfer");
    }
    EXPECT_EQ(exists(partial + L".info"), c.side);
    if (c.side) {
      EXPECT_EQ(kvtest::read_file(partial + L".info"), side);
    }
  }
  // A transfer that ends without its file deletes its own partial only.
  const std::wstring desktop_partial = pair_.host.env.desktop + L"\\b.bin.kvpart";
  // Offers 201 names no folder and so goes to the Desktop, where this file blocks b.bin. The
  // transfer works under b (2).bin instead, and cancelling it may remove that partial alone.
  ASSERT_TRUE(kvtest::write_file(desktop_partial, "kept"));
  const std::shared_ptr<Link> link = pair_.controller_link();
  link->send(offer(201, 10, "b.bin"));
  ASSERT_TRUE(wait_until([&] {
    return find_task(*pair_.host.bridge, [](const TransferTask& t) { return t.wire_id == 201; }).state == kTransferRunning;
  }));
  link->send(Packet{0, 7, 201, kRoleSender, kFileSubCancel, 0, {}});
  ASSERT_TRUE(wait_until([&] {
    return find_task(*pair_.host.bridge, [](const TransferTask& t) { return t.wire_id == 201; }).state == kTransferCancelled;
  }));
  // The task shows as cancelled just before its slot deletes its partial.
  EXPECT_TRUE(wait_until([&] { return !exists(pair_.host.env.desktop + L"\\b (2).bin.kvpart"); }));
  EXPECT_EQ(kvtest::read_file(desktop_partial), "kept");
}

TEST_F(FileBridgeTransfer, ResumesACutTransferWhereItStopped) {
  const std::string content = pattern(24 * kMiB, 1);
  const std::wstring source = dir_ / L"big.bin";
  ASSERT_TRUE(kvtest::write_file(source, content));
  // The time is part of what identifies the file on resuming. It is not touched again before the
  // second send.
  ASSERT_TRUE(set_mtime(source, kFixedTime));
  send_and_cut(source);

  const std::wstring partial = inbox_ + L"\\big.bin.kvpart";
  const std::wstring side = partial + L".info";
  ASSERT_TRUE(exists(partial));
  const int64_t kept = kvtest::file_size(partial);
  ASSERT_GE(kept, static_cast<int64_t>(2 * kMiB));
  // Less than the whole file, or there would be nothing left to resume and the checks below would
  // prove nothing.
  ASSERT_LT(kept, static_cast<int64_t>(24 * kMiB));
  // The second line notes how many bytes were kept and the hash over all of them. With it the host
  // can tell on its own whether the partial is still what it received.
  EXPECT_EQ(kvtest::read_file(side), "kvpart1 25165824 " + std::to_string(kFixedTime) + "\nsha256 " +
                                         std::to_string(kept) + " " + sha256_hex(content.data(), kept) + "\n");
  EXPECT_TRUE(GetFileAttributesW(side.c_str()) & FILE_ATTRIBUTE_HIDDEN);

  kvtest::LogCapture log;
  ASSERT_EQ(send({source}, inbox_), 1u);
  ASSERT_TRUE(wait_until([&] { return exists(inbox_ + L"\\big.bin") && !exists(partial); }, 60000));
  EXPECT_EQ(kvtest::sha256_of_file(inbox_ + L"\\big.bin"), sha256_hex(content.data(), content.size()));
  EXPECT_FALSE(exists(side));
  const std::vector<kvtest::SeenMessage> answers = pair_.controller.of(7, kFileSubAnswer);
  ASSERT_EQ(answers.size(), 1u);
  // 44 bytes are 8 for the offset, 4 for the length of the tail and 32 for its SHA-256. The sender
  // hashes the same stretch of its own file to see whether the two sides agree.
  ASSERT_EQ(answers[0].payload.size(), 44u);
  EXPECT_EQ(get_u64(answers[0].payload.data()), static_cast<uint64_t>(kept));
  EXPECT_EQ(get_u32(answers[0].payload.data() + 8), 1048576u);
  // The tail is the last 1 MiB before the kept offset, so its hash is taken from kept - 1 MiB up
  // to kept.
  EXPECT_EQ(to_hex(answers[0].payload.data() + 12, 32), sha256_hex(content.data() + kept - kMiB, kMiB));
  const std::vector<kvtest::SeenMessage> chunks = pair_.host.of(7, kFileSubChunk);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().offset, static_cast<uint64_t>(kept)) << "only the rest is sent";
  // Both ends run in this process and write to the same log, so each contributes one line.
  EXPECT_EQ(log.count("file transfer: resuming at " + std::to_string(kept) + " of 25165824 bytes"), 2u);
  const TransferTask received = finished_receive(*pair_.host.bridge, L"big.bin");
  EXPECT_EQ(received.resumed_from, static_cast<uint64_t>(kept));
}

TEST_F(FileBridgeTransfer, ASideFileOfAnotherTimeIsAnotherTransfersPartial) {
  const std::string content = pattern(24 * kMiB, 2);
  const std::wstring source = dir_ / L"big.bin";
  ASSERT_TRUE(kvtest::write_file(source, content));
  ASSERT_TRUE(set_mtime(source, kFixedTime));
  send_and_cut(source);
  const std::wstring partial = inbox_ + L"\\big.bin.kvpart";
  ASSERT_TRUE(exists(partial));
  const int64_t kept = kvtest::file_size(partial);
  // File times count in steps of 100 ns, so this is one second later. The content is unchanged:
  // the time alone makes it another transfer.
  ASSERT_TRUE(set_mtime(source, kFixedTime + 10000000));
  ASSERT_EQ(send({source}, inbox_), 1u);
  // big.bin itself does not exist, but its partial reserves the name, so the file lands as big
  // (2).bin.
  ASSERT_TRUE(wait_until([&] { return exists(inbox_ + L"\\big (2).bin"); }, 60000));
  EXPECT_EQ(kvtest::sha256_of_file(inbox_ + L"\\big (2).bin"), sha256_hex(content.data(), content.size()));
  EXPECT_FALSE(exists(inbox_ + L"\\big.bin"));
  EXPECT_EQ(kvtest::file_size(partial), kept) << "the other partial is left as it was";
  EXPECT_EQ(kvtest::read_file(partial + L".info"), "kvpart1 25165824 " + std::to_string(kFixedTime) +
                                                     "\nsha256 " + std::to_string(kept) + " " +
                                                     sha256_hex(content.data(), kept) + "\n");
  const std::vector<kvtest::SeenMessage> answers = pair_.controller.of(7, kFileSubAnswer);
  ASSERT_EQ(answers.size(), 1u);
  // Offset 0 in the answer means that nothing is kept for this file, so it is sent from its start.
  EXPECT_EQ(get_u64(answers[0].payload.data()), 0u);
  EXPECT_EQ(pair_.host.of(7, kFileSubChunk).front().offset, 0u);
}

// A cut transfer offered again after a byte changed: in the partial file
// before its tail, which only this side's note of what it received shows
// (the sender compares the tail alone), or in the sender's file where the
// tail was kept, size and time unchanged, which the sender's tail check
// shows. Either way the file goes again from its start and the final name
// holds the sender's bytes.
TEST_F(FileBridgeTransfer, AChangedByteSendsTheFileAgainFromTheStart) {
  struct Case {
    const char* what;
    bool sender_sees;  // the sender's file changed, else the partial
  };
  const Case cases[] = {{"the partial before its tail", false}, {"the sender's file in the kept tail", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round has its own bytes and its own file name, so the second cannot meet what the first
    // left in the inbox.
    std::string content = pattern(10 * kMiB, 30 + round);
    const std::wstring name = L"changed" + std::to_wstring(round++) + L".bin";
    const std::wstring source = dir_ / name;
    ASSERT_TRUE(kvtest::write_file(source, content));
    ASSERT_TRUE(set_mtime(source, kFixedTime));
    send_and_cut(source);
    const std::wstring partial = inbox_ + L"\\" + name + L".kvpart";
    const int64_t kept = kvtest::file_size(partial);
    ASSERT_GE(kept, static_cast<int64_t>(2 * kMiB));
    ASSERT_LT(kept, static_cast<int64_t>(10 * kMiB));
    if (c.sender_sees) {
      // Ten bytes before the end of the kept part, inside the 1 MiB tail. Size and time stay the
      // same, so the offer still matches the partial and only the tail's hash can tell the
      // difference.
      content[kept - 10] ^= 0x5A;
      ASSERT_TRUE(kvtest::write_file(source, content));
      ASSERT_TRUE(set_mtime(source, kFixedTime));
    } else {
      std::string held = kvtest::read_file(partial);
      // At least 2 MiB were kept, so the tail starts at 1 MiB or later and byte 100 lies outside
      // it. The sender would not notice; the hash in the host's side file does.
      held[100] ^= 0x5A;
      ASSERT_TRUE(kvtest::write_file(partial, held));
    }

    kvtest::LogCapture log;
    ASSERT_EQ(send({source}, inbox_), 1u);
    const TransferTask received = finished_receive(*pair_.host.bridge, name, 60000);
    EXPECT_EQ(received.code, kStatusReceived);
    EXPECT_EQ(kvtest::sha256_of_file(inbox_ + L"\\" + name), sha256_hex(content.data(), content.size()));
    EXPECT_FALSE(exists(partial));
    const bool sender_sees = c.sender_sees;
    const std::vector<kvtest::SeenMessage> answers = pair_.controller.of(7, kFileSubAnswer);
    ASSERT_EQ(answers.size(), 1u);
    // When the sender's file changed, the host still offers what it kept and the sender declines.
    // When the partial changed, the host finds out first and asks for the whole file. In both
    // cases the first chunk starts at 0.
    EXPECT_EQ(get_u64(answers[0].payload.data()), sender_sees ? static_cast<uint64_t>(kept) : 0u);
    EXPECT_EQ(pair_.host.of(7, kFileSubChunk).at(0).offset, 0u);
    // The log tells which side noticed. The host reports a partial that fails its own note; a tail
    // that differs is reported by both ends.
    EXPECT_EQ(log.count("file transfer: the kept part is not what this side received, starting over"),
              sender_sees ? 0u : 1u);
    EXPECT_EQ(log.count("file transfer: the part the peer kept does not match this file, sending it from the start"),
              sender_sees ? 1u : 0u);
    EXPECT_EQ(log.count("file transfer: the kept part does not match the sender's file, starting over"),
              sender_sees ? 1u : 0u);
    // The next round again expects a single answer, so its records have to begin afresh.
    pair_.reconnect();
  }
}

// Damage on the way: a chunk lost, the last chunk lost, a changed byte. The
// receiver fails with its own code, the final name never appears, nothing is
// kept, and the sender hears why.
TEST_F(FileBridgeTransfer, DamagedChunksNeverReachTheFinalName) {
  struct Case {
    const char* what;
    int chunk;  // which chunk is damaged
    bool change;  // a byte changed, else the chunk dropped
    uint32_t code;
    const char* reason;
  };
  // Dropping chunk 1 lets chunk 2 arrive where the host expects chunk 1, hence an offset error.
  // Dropping the last one goes unnoticed until the end, which comes 1000 bytes too early. A
  // changed byte leaves offsets and length right, so only the checksum catches it.
  const Case cases[] = {
      {"a chunk dropped", 1, false, kStatusReceiveError, "recv offset"},
      {"the last chunk dropped", 2, false, kStatusIncomplete, "incomplete"},
      {"a byte of a chunk changed", 1, true, kStatusChecksumFailed, "checksum mismatch"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = L"damaged" + std::to_wstring(round) + L".bin";
    // Two full chunks and 1000 bytes make three chunks, numbered 0 to 2.
    const std::string content = pattern(2 * kFileChunkBytes + 1000, 40 + round++);
    ASSERT_TRUE(kvtest::write_file(dir_ / name, content));
    std::atomic<int> chunks{0};
    pair_.call([&] {
      pair_.host.drop = [&c, &chunks](Packet& p) {
        // The order of the tests matters: the counter moves only for chunk messages, so it numbers
        // chunks and not packets. Returning true drops the packet, while false lets it through,
        // changed or not.
        if (p.type != 7 || p.sub != kFileSubChunk || chunks++ != c.chunk) return false;
        if (!c.change) return true;
        p.payload[8 + 100] ^= 0x5A;
        return false;
      };
    });
    ASSERT_EQ(send({dir_ / name}, inbox_), 1u);
    const TransferTask received = finished_receive(*pair_.host.bridge, name);
    EXPECT_EQ(received.state, static_cast<uint32_t>(kTransferFailed));
    EXPECT_EQ(received.code, c.code);
    TransferTask sent;
    // The sender may already have finished when the host's abort arrives, so the final code is
    // awaited and not read at once.
    EXPECT_TRUE(wait_until([&] {
      sent = find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.outgoing && t.name == name; });
      return sent.code == kStatusPeerAborted;
    })) << "sender's code " << sent.code;
    EXPECT_EQ(sent.state, static_cast<uint32_t>(kTransferFailed));
    std::vector<std::string> heard;
    for (const kvtest::SeenMessage& m : pair_.controller.of(7, kFileSubAbort))
      if (m.a == sent.wire_id) heard.push_back(payload_text(m));
    EXPECT_EQ(heard, std::vector<std::string>{c.reason});
    EXPECT_FALSE(exists(inbox_ + L"\\" + name));
    EXPECT_FALSE(exists(inbox_ + L"\\" + name + L".kvpart"));
    // The hook refers to variables of this round, so it has to be removed before they go out of
    // scope.
    pair_.call([&] { pair_.host.drop = nullptr; });
  }
}

TEST_F(FileBridgeTransfer, NoAnswerToAResumableOfferFails) {
  // The wait is static and so shared by the bridges of this process, which is why it is set back
  // as soon as the task has ended.
  FileBridge::set_answer_wait_ms_for_tests(500);
  // The host never sees the offer, so no answer can come.
  pair_.call([&] { pair_.host.drop = [](const Packet& p) { return p.type == 7 && p.sub == kFileSubOffer; }; });
  const std::wstring source = dir_ / L"nine.bin";
  // A 9 MiB file is large enough to be resumable, and for such a file the sender waits for the
  // host's offset before it sends the first chunk.
  ASSERT_TRUE(kvtest::write_file(source, pattern(9 * kMiB, 3)));
  ASSERT_EQ(send({source}, inbox_), 1u);
  TransferTask task;
  ASSERT_TRUE(wait_until([&] {
    task = find_task(*pair_.controller.bridge, [](const TransferTask& t) { return t.outgoing; });
    return transfer_final(task.state);
  }));
  FileBridge::set_answer_wait_ms_for_tests(0);
  EXPECT_EQ(task.state, static_cast<uint32_t>(kTransferFailed));
  EXPECT_EQ(task.code, kStatusNoResponse);
  // The sender thread marks the task before it writes the status line.
  EXPECT_TRUE(wait_until([&] { return status_text(pair_.controller.bridge->status()) == L"对方无响应，发送失败"; }))
      << "status: " << wide_to_utf8(status_text(pair_.controller.bridge->status()));
  ASSERT_TRUE(wait_until([&] { return pair_.host.count(7, kFileSubAbort) == 1; }));
  // Giving up is still announced, so that a host that did receive the offer would not go on
  // waiting for chunks.
  const kvtest::SeenMessage abort = pair_.host.of(7, kFileSubAbort)[0];
  EXPECT_EQ(payload_text(abort), "send aborted");
  EXPECT_EQ(abort.b, kRoleSender);
  EXPECT_EQ(pair_.host.count(7, kFileSubChunk), 0u);
}

TEST_F(FileBridgeTransfer, AVerifiedFileThatCannotTakeItsNameIsKeptForResume) {
  const std::string content = pattern(9 * kMiB, 4);
  const std::wstring source = dir_ / L"held.bin";
  ASSERT_TRUE(kvtest::write_file(source, content));
  ASSERT_TRUE(set_mtime(source, kFixedTime));
  const std::wstring target = inbox_ + L"\\held.bin";
  {
    // Holds the final name, so every byte can arrive and pass the checksum and only the last step,
    // the rename, fails.
    kvtest::HeldFile held(target);
    ASSERT_TRUE(held.held());
    ASSERT_EQ(send({source}, inbox_, kOfferOverwrite), 1u);
    ASSERT_TRUE(wait_until([&] {
      for (const kvtest::SeenMessage& m : pair_.controller.of(7, kFileSubAbort)) {
        if (payload_text(m) == "recv rename failed") return true;
      }
      return false;
    }));
    // Unlike a damaged transfer, which leaves nothing behind, a complete one whose rename failed
    // keeps its partial and side file, and the next offer can finish it.
    EXPECT_TRUE(exists(target + L".kvpart"));
    EXPECT_TRUE(exists(target + L".kvpart.info"));
    EXPECT_EQ(finished_receive(*pair_.host.bridge, L"held.bin").code, kStatusCannotWrite);
    held.release();
  }
  pair_.reconnect();
  ASSERT_EQ(send({source}, inbox_, kOfferOverwrite), 1u);
  ASSERT_TRUE(wait_until([&] { return finished_receive(*pair_.host.bridge, L"held.bin").state == kTransferDone; }));
  EXPECT_EQ(kvtest::sha256_of_file(target), sha256_hex(content.data(), content.size()));
  // The whole 9 MiB are reported as kept, so the second send consists of the offer, the check and
  // the rename.
  EXPECT_EQ(get_u64(pair_.controller.of(7, kFileSubAnswer).at(0).payload.data()), 9 * kMiB) << "all of it was kept";
  EXPECT_EQ(pair_.host.count(7, kFileSubChunk), 0u) << "nothing had to be sent again";
  EXPECT_FALSE(exists(target + L".kvpart"));
}

TEST_F(FileBridgeTransfer, FoldersThePeerMayNotNameFallBackToTheDesktop) {
  const std::wstring elsewhere = dir_ / L"elsewhere";
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  kvtest::Symlink link(dir_ / L"linked", elsewhere, true);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(kvtest::write_file(dir_ / L"f.txt", "f"));
  // Each is refused for its own reason: a climb with "..", a stream, a network share, a character
  // no name may hold, a path of 4097 characters, a device name and a link to another folder. The
  // file is still delivered, but to the Desktop.
  const std::wstring folders[] = {
      inbox_ + L"\\..\\elsewhere", inbox_ + L":stream", L"\\\\server\\share", inbox_ + L"\\what?",
      L"C:\\" + std::wstring(4094, L'a'), inbox_ + L"\\NUL", dir_ / L"linked",
  };
  size_t delivered = 0;
  for (const std::wstring& folder : folders) {
    ASSERT_EQ(send({dir_ / L"f.txt"}, folder), 1u);
    ++delivered;
    std::vector<TransferTask> done;
    ASSERT_TRUE(wait_until([&] {
      done.clear();
      for (const TransferTask& t : pair_.host.bridge->tasks()) {
        if (!t.outgoing && transfer_final(t.state)) done.push_back(t);
      }
      // All tasks carry the same source name, so the number of finished ones tells that this
      // round's has arrived.
      return done.size() == delivered;
    }));
    EXPECT_EQ(done.back().code, kStatusReceivedToFallback) << std::string(folder.begin(), folder.begin() + 40);
    // Compared only up to "f", because from the second delivery on the Desktop already holds f.txt
    // and the name gets a number.
    EXPECT_EQ(done.back().target.rfind(pair_.host.env.desktop + L"\\f", 0), 0u);
  }
  EXPECT_FALSE(exists(elsewhere + L"\\f.txt")) << "nothing went through the link";
  EXPECT_FALSE(exists(inbox_ + L"\\NUL"));
}

TEST_F(FileBridgeTransfer, HostGuardsTheFoldersTheControllerNames) {
  ASSERT_TRUE(kvtest::write_file(dir_ / L"g.txt", "g"));
  // A privileged host uses a named folder only where the console user may write.
  pair_.host.env.privileged = true;
  pair_.host.env.user_may_write = false;
  ASSERT_EQ(send({dir_ / L"g.txt"}, inbox_), 1u);
  EXPECT_EQ(finished_receive(*pair_.host.bridge, L"g.txt").code, kStatusReceivedToFallback);
  EXPECT_FALSE(exists(inbox_ + L"\\g.txt"));
  pair_.host.env.user_may_write = true;
  // Clears the finished task. Otherwise finished_receive would find the earlier g.txt by its name
  // and return before the new one arrives.
  pair_.call([&] { pair_.host.bridge->reset(); });
  ASSERT_EQ(send({dir_ / L"g.txt"}, inbox_), 1u);
  EXPECT_EQ(finished_receive(*pair_.host.bridge, L"g.txt").code, kStatusReceived);
  EXPECT_TRUE(exists(inbox_ + L"\\g.txt"));

  // Never into a Startup folder, on the host as on the controller.
  const std::wstring startup = user_known_folder(FOLDERID_Startup);
  ASSERT_FALSE(startup.empty());
  // Makes sure that the folder exists, so that the refusal cannot come from a missing folder. What
  // lies in Startup is run when the user signs in.
  SHCreateDirectoryExW(nullptr, startup.c_str(), nullptr);
  pair_.call([&] { pair_.host.bridge->reset(); });
  ASSERT_EQ(send({dir_ / L"g.txt"}, startup), 1u);
  const TransferTask refused = finished_receive(*pair_.host.bridge, L"g.txt");
  // The transfer fails outright here; it does not fall back to the Desktop as it does for a folder
  // the user may not write.
  EXPECT_EQ(refused.state, static_cast<uint32_t>(kTransferFailed));
  EXPECT_EQ(refused.code, kStatusCannotWrite);
  EXPECT_FALSE(exists(startup + L"\\g.txt"));

  // A received file never passes a link below the folder.
  const std::wstring elsewhere = dir_ / L"elsewhere";
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  const std::wstring tree = dir_ / L"sub";
  CreateDirectoryW(tree.c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(tree + L"\\x.txt", "x"));
  // The inbox itself is a plain folder, but the offered name "sub/x.txt" would lead through this
  // link to elsewhere. That ends the transfer and does not send it to the Desktop.
  kvtest::Symlink link(inbox_ + L"\\sub", elsewhere, true);
  ASSERT_TRUE(link.ok());
  pair_.call([&] { pair_.host.bridge->reset(); });
  ASSERT_EQ(send({tree}, inbox_), 1u);
  EXPECT_EQ(finished_receive(*pair_.host.bridge, L"sub/x.txt").code, kStatusCannotWrite);
  EXPECT_FALSE(exists(elsewhere + L"\\x.txt"));
}

// Every path below `root`, folders and files, hidden ones too.
std::set<std::wstring> tree_of(const std::wstring& root) {
  std::set<std::wstring> out;
  // Folders still to be listed. A list of work instead of recursion keeps the walk flat however
  // deep the tree is.
  std::vector<std::wstring> folders{root};
  while (!folders.empty()) {
    const std::wstring folder = folders.back();
    folders.pop_back();
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    // A folder that cannot be listed, for example because it has just gone, adds nothing and the
    // walk goes on.
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring name = data.cFileName;
      // Following these two entries would list the same folders again without end.
      if (name == L"." || name == L"..") continue;
      out.insert(folder + L"\\" + name);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) folders.push_back(folder + L"\\" + name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  return out;
}

// On a privileged host what is received for the console user is made as that
// user, not only checked: a folder swapped for a link between the check and
// the write would otherwise get this process's rights. Every folder, the
// partial, its side file and the final name come into being while the
// user's token is taken.
TEST_F(FileBridgeTransfer, HostMakesWhatItReceivesAsTheConsoleUser) {
  pair_.host.env.privileged = true;
  const std::wstring tree = dir_ / L"made";
  ASSERT_TRUE(CreateDirectoryW(tree.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((tree + L"\\inner").c_str(), nullptr));
  // Just above the resumable size, so that a side file is written and can be checked as well.
  ASSERT_TRUE(kvtest::write_file(tree + L"\\inner\\f.txt", std::string(kResumableBytes + 1000, 'f')));
  std::mutex mutex;
  // What is there before the transfer belongs to neither set.
  std::set<std::wstring> known = tree_of(inbox_);
  std::set<std::wstring> outside;  // appeared while the token was not taken
  std::set<std::wstring> as_user;  // appeared while it was
  pair_.host.env.on_impersonation = [&](bool taking) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::wstring& p : tree_of(inbox_)) {
      if (!known.insert(p).second) continue;
      (taking ? outside : as_user).insert(p);
    }
  };
  ASSERT_EQ(send({tree}, inbox_), 1u);
  EXPECT_EQ(finished_receive(*pair_.host.bridge, L"made/inner/f.txt").code, kStatusReceived);
  pair_.call([&] { pair_.host.env.on_impersonation = nullptr; });
  std::lock_guard<std::mutex> lock(mutex);
  // After the last time the token was given back no hook ran, so whatever is new in this final
  // look was also made without it.
  for (const std::wstring& p : tree_of(inbox_)) {
    if (known.insert(p).second) outside.insert(p);
  }
  for (const std::wstring& p : outside) ADD_FAILURE() << "made with this process's rights: " << kelvaron::wide_to_utf8(p);
  // Compares the ends of the paths, because the temporary directory in front differs from run to
  // run.
  const auto seen = [&](const std::wstring& tail) {
    for (const std::wstring& p : as_user)
      if (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
  };
  EXPECT_TRUE(seen(L"\\made\\inner")) << "the folders";
  EXPECT_TRUE(seen(L"f.txt.kvpart")) << "the partial";
  EXPECT_TRUE(seen(L"f.txt.kvpart.info")) << "its side file";
  EXPECT_TRUE(seen(L"\\inner\\f.txt")) << "the final name";
}

// On a privileged host the console user's right to write is asked of where
// the file really lands: an existing folder of the offered name below the
// named one, and the file an overwrite replaces, which the user must also be
// allowed to delete.
TEST_F(FileBridgeTransfer, HostHoldsWhatLandsBelowTheNamedFolderToTheConsoleUser) {
  pair_.host.env.privileged = true;
  const std::wstring tree = dir_ / L"locked";
  CreateDirectoryW(tree.c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(tree + L"\\x.txt", "new"));
  ASSERT_TRUE(kvtest::write_file(dir_ / L"g.txt", "new"));
  ASSERT_TRUE(kvtest::write_file(dir_ / L"h.txt", "new"));
  ASSERT_TRUE(CreateDirectoryW((inbox_ + L"\\locked").c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(inbox_ + L"\\g.txt", "theirs"));
  ASSERT_TRUE(kvtest::write_file(inbox_ + L"\\h.txt", "theirs"));
  // The inbox stays writable for the user. Only the existing subfolder and one file are denied,
  // and h.txt may be written but not replaced, so a check of the named folder alone would let all
  // three through.
  pair_.host.env.deny_user(inbox_ + L"\\locked");
  pair_.host.env.deny_user(inbox_ + L"\\g.txt");
  pair_.host.env.deny_replace(inbox_ + L"\\h.txt");
  const struct {
    std::wstring path;
    std::wstring source;
    std::wstring landed;
    uint32_t options;
  } cases[] = {{tree, L"locked/x.txt", inbox_ + L"\\locked\\x.txt", 0},
               {dir_ / L"g.txt", L"g.txt", inbox_ + L"\\g.txt", kOfferOverwrite},
               {dir_ / L"h.txt", L"h.txt", inbox_ + L"\\h.txt", kOfferOverwrite}};
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.source));
    // Empties the host's list, so that finished_receive finds this round's task and not an earlier
    // one with the same source.
    pair_.call([&] { pair_.host.bridge->reset(); });
    ASSERT_EQ(send({c.path}, inbox_, c.options), 1u);
    const TransferTask task = finished_receive(*pair_.host.bridge, c.source);
    EXPECT_EQ(task.state, static_cast<uint32_t>(kTransferFailed));
    EXPECT_EQ(task.code, kStatusCannotWrite);
  }
  EXPECT_FALSE(exists(inbox_ + L"\\locked\\x.txt"));
  EXPECT_EQ(kvtest::read_file(inbox_ + L"\\g.txt"), "theirs");
  EXPECT_EQ(kvtest::read_file(inbox_ + L"\\h.txt"), "theirs") << "writable but not deletable: not replaced";
  // Where the console user may write, the same offers go through.
  pair_.host.env.privileged = false;
  for (const auto& c : cases) {
    pair_.call([&] { pair_.host.bridge->reset(); });
    ASSERT_EQ(send({c.path}, inbox_, c.options), 1u);
    EXPECT_EQ(finished_receive(*pair_.host.bridge, c.source).code, kStatusReceived) << wide_to_utf8(c.source);
    EXPECT_EQ(kvtest::read_file(c.landed), "new");
  }
}

// In the service's agent the person at the keyboard is not the system
// account: what that user sends is walked and opened only while the thread
// holds the console user's token (a file there only while it is held is
// found and sent), and without the token nothing is sent. Outside the agent
// an elevated side sends with its own rights.
TEST_F(FileBridgeTransfer, TheAgentSendsOnlyWhatTheConsoleUserMayRead) {
  kvtest::TestBridgeEnv& env = pair_.controller.env;
  const std::wstring tree = dir_ / L"mine";
  ASSERT_TRUE(CreateDirectoryW(tree.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(tree + L"\\a.txt", "a"));
  const std::wstring marker = tree + L"\\inside.txt";
  std::mutex mutex;
  int holders = 0;
  int takes = 0;
  // The marker exists exactly while at least one thread holds the token. Holders are counted
  // because several may overlap: the first makes the file and the last deletes it.
  env.on_impersonation = [&](bool taking) {
    std::lock_guard<std::mutex> lock(mutex);
    takes += taking ? 1 : 0;
    if (taking && holders++ == 0) kvtest::write_file(marker, "inside");
    if (!taking && --holders == 0) DeleteFileW(marker.c_str());
  };
  env.privileged = true;
  env.system_agent = true;
  // a.txt and the marker. A walk without the token would find one file.
  ASSERT_EQ(send({tree}, inbox_), 2u);
  // The file is opened later than it was found, so its arrival shows that the token was held for
  // reading as well.
  ASSERT_TRUE(wait_until([&] { return kvtest::read_file(inbox_ + L"\\mine\\inside.txt") == "inside"; }));
  EXPECT_TRUE(wait_until([&] { return kvtest::read_file(inbox_ + L"\\mine\\a.txt") == "a"; }));
  EXPECT_TRUE(wait_until([&] { return env.impersonating.load() == 0; })) << "every token taken was given back";

  env.user_token = false;
  EXPECT_EQ(send({tree}, inbox_), 0u) << "nothing is found without the user's token";
  // A file named directly needs no walk, yet it is not queued either.
  EXPECT_EQ(send({tree + L"\\a.txt"}, inbox_), 0u);

  env.user_token = true;
  // Still privileged but no longer the agent, which separates the two settings: being elevated
  // alone must not cause a token to be taken.
  env.system_agent = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Counting starts anew, so that the takes of the first part do not show up in the last check.
    takes = 0;
  }
  ASSERT_TRUE(kvtest::write_file(dir_ / L"b.txt", "b"));
  ASSERT_EQ(send({dir_ / L"b.txt"}, inbox_), 1u);
  ASSERT_TRUE(wait_until([&] { return kvtest::read_file(inbox_ + L"\\b.txt") == "b"; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(takes, 0) << "an elevated side's own send keeps its rights";
  }
  // The hook refers to local variables that end with this function, while the bridges live on in
  // the fixture until later.
  env.on_impersonation = nullptr;
  env.privileged = false;
}

// A pull lands in the folder this side's user chose; in the agent only where
// the console user may write. A chosen folder the user may not write, or one
// still to be made below such a folder, is not used: the file goes to the
// user's Desktop and nothing is made there.
TEST_F(FileBridgeTransfer, TheAgentPullsOnlyWhereTheConsoleUserMayWrite) {
  ASSERT_TRUE(kvtest::write_file(dir_ / L"remote.txt", "pulled"));
  kvtest::TestBridgeEnv& env = pair_.controller.env;
  env.privileged = true;
  env.system_agent = true;
  const std::wstring denied = dir_ / L"denied";
  ASSERT_TRUE(CreateDirectoryW(denied.c_str(), nullptr));
  env.deny_user(denied);
  const struct {
    const char* what;
    // The second folder does not exist yet, so the right to make it has to be judged by its
    // nearest existing parent, which is denied. The third is made on the way, both levels of it.
    std::wstring folder;
    bool lands;
  } cases[] = {{"a folder the user may not write", denied, false},
               {"a folder to be made below it", denied + L"\\new", false},
               {"a folder to be made where the user may write", dir_ / L"mine\\new", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t pull = 0;
    pair_.call([&] { pull = pair_.controller.fs.pull(*pair_.controller.bridge, dir_ / L"remote.txt", c.folder, 0); });
    TransferTask task;
    ASSERT_TRUE(wait_until([&] {
      // Found by the id of the pull, since all three rounds fetch the same file name.
      task = find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.pull_id == pull; });
      return transfer_final(task.state);
    }));
    EXPECT_EQ(task.state, static_cast<uint32_t>(kTransferDone));
    if (c.lands) {
      EXPECT_EQ(task.code, kStatusReceived);
      EXPECT_EQ(kvtest::read_file(c.folder + L"\\remote.txt"), "pulled");
    } else {
      EXPECT_EQ(task.code, kStatusReceivedToFallback);
      // A refused folder does not fail the pull: the file lands on the Desktop of the controller's
      // own user, and the code tells of the fallback.
      EXPECT_EQ(task.target.rfind(env.desktop + L"\\", 0), 0u) << wide_to_utf8(task.target);
      EXPECT_FALSE(exists(c.folder + L"\\remote.txt"));
    }
  }
  EXPECT_FALSE(exists(denied + L"\\new")) << "no folder was made where the user may not write";
  env.privileged = false;
  env.system_agent = false;
}

// A scripted offer's name is the peer's to choose: whatever it says, the file
// lands below the folder named, under a name the disk takes as a plain file,
// or it is refused.
TEST_F(FileBridgeTransfer, HostileOfferedNamesLandInsideTheFolderOrNowhere) {
  // Climbing, absolute, network and device paths, a stream, a device name, and endings that
  // Windows drops from a name.
  const std::string names[] = {"..\\..\\x", "C:\\x",  "\\\\server\\share\\x", "\\\\.\\C:\\x",
                               "\\\\?\\C:\\x", "a:stream", "CON", "x.", "x "};
  const std::string folder = wide_to_utf8(inbox_);
  const uint8_t byte = 'h';
  uint8_t digest[32] = {};
  // The chunk and its digest are correct for every name, so a transfer that fails can have failed
  // only over its name.
  ASSERT_TRUE(sha256(&byte, 1, digest));
  uint32_t wire = 700;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ++wire;
    // The chunk and the completion follow without waiting for the host, so they also arrive for an
    // offer that was refused.
    pair_.controller_link()->send(offer(wire, 1, name, folder));
    pair_.controller_link()->send(make_file_chunk(wire, 0, &byte, 1));
    pair_.controller_link()->send(make_file_done(wire, digest));
    TransferTask task;
    ASSERT_TRUE(wait_until([&] {
      task = find_task(*pair_.host.bridge, [&](const TransferTask& t) { return !t.outgoing && t.wire_id == wire; });
      return task.id != 0 && transfer_final(task.state);
    }));
    if (task.state != kTransferDone) continue;  // refused: nothing was written
    EXPECT_EQ(task.target.rfind(inbox_ + L"\\", 0), 0u) << wide_to_utf8(task.target);
    // Besides comparing the text, both paths are put through final_path, so that a target that
    // merely reads as being inside the inbox does not pass.
    EXPECT_TRUE(path_is_within(final_path(task.target), final_path(inbox_))) << wide_to_utf8(task.target);
    const std::wstring leaf = path_file_name(task.target);
    // A name that the cleaning leaves unchanged has nothing in it that still needed cleaning.
    EXPECT_EQ(leaf, sanitize_file_name(leaf)) << "a plain name: no stream, device, dot or blank at its end";
    EXPECT_EQ(kvtest::read_file(task.target), "h");
  }
  // Nothing but the folder named came to be beside it or above it.
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((dir_.path() + L"\\*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> beside;
  do {
    const std::wstring entry = found.cFileName;
    if (entry != L"." && entry != L"..") beside.push_back(entry);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  // The test's directory held only the inbox before, so any other entry would be a file that got
  // out of it.
  EXPECT_EQ(beside, std::vector<std::wstring>{L"inbox"});
  const std::wstring above = dir_.path().substr(0, dir_.path().find_last_of(L'\\'));
  // Two steps up from the inbox is the parent of the test's directory, which is where "..\\..\\x"
  // would lead.
  EXPECT_FALSE(exists(above + L"\\x"));
  EXPECT_FALSE(exists(L"C:\\x"));
  EXPECT_FALSE(exists(inbox_ + L"\\CON"));
}

TEST_F(FileBridgeTransfer, NamesAndWalksTooLargeAreSaidNotCut) {
  kvtest::LogCapture log;
  const std::wstring tree = dir_ / L"tree";
  // 85 characters of three UTF-8 bytes each are 255 bytes, a valid name on the disk. Used for
  // folder and file, "tree/" and both parts with a slash between come to 5 + 255 + 1 + 255 = 516
  // bytes on the wire.
  const std::wstring wide = std::wstring(85, L'中');
  CreateDirectoryW(tree.c_str(), nullptr);
  CreateDirectoryW((tree + L"\\" + wide).c_str(), nullptr);
  ASSERT_TRUE(kvtest::write_file(tree + L"\\" + wide + L"\\" + wide, "long"));
  ASSERT_TRUE(kvtest::write_file(tree + L"\\short.txt", "short"));
  std::wstring deep = tree;
  for (int i = 0; i < 34; ++i) {
    deep += L"\\d";
    CreateDirectoryW(deep.c_str(), nullptr);
  }
  ASSERT_TRUE(kvtest::write_file(deep + L"\\deep.txt", "deep"));
  // Two are queued, the short file and the one with the long name. The latter is turned away only
  // when its turn to be sent comes.
  ASSERT_EQ(send({tree}, inbox_), 2u) << "the file 34 levels down is beyond the walk";
  ASSERT_TRUE(wait_until([&] { return kvtest::read_file(inbox_ + L"\\tree\\short.txt") == "short"; }));
  const TransferTask too_long =
      find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.name == wide; });
  // The name is not shortened to fit: the task fails with a code of its own and the rest of the
  // tree is still sent.
  ASSERT_TRUE(wait_until([&] { return pair_.controller.bridge->is_stopped(too_long.id); }));
  EXPECT_EQ(find_task(*pair_.controller.bridge, [&](const TransferTask& t) { return t.id == too_long.id; }).code,
            kStatusNameTooLong);
  EXPECT_EQ(log.count("is longer than the peer takes"), 1u);
  EXPECT_EQ(log.count("only part of them is sent"), 1u);
  ASSERT_TRUE(wait_until([&] { return pair_.controller.bridge->status().kind == kStatusWalkCut; }));
  // The status line names the folder and says that only part of its content is sent, so a walk cut
  // short is not taken for a complete one.
  EXPECT_EQ(status_text(pair_.controller.bridge->status()), L"tree 中的项目过多，只发送其中一部分");
  // Not even the folder for the long name was made on the host.
  EXPECT_FALSE(exists(inbox_ + L"\\tree\\" + wide));
}
